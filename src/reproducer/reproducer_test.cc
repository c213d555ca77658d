/*
 * Runs a Reproducer on a second thread against an in-memory record and checks what reaches the
 * broadcaster, when it gets there, and how Start ends. Events go from FakeRecord through the
 * Reproducer to RecordingBroadcaster, which notes the time and the state of the audience signal.
 * The fixture gives that same signal to both, so a test lets the replay begin by firing audience_.
 * A test calls Make first, then waits on the log sink, the broadcaster or the future of Start, and
 * takes the result from that future once.
 */
#include "reproducer/reproducer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "recorder/files.h"

namespace kavex::reproducer {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine is shared

GameEvent StateChange(uint32_t turn, GameSnapshot::State next) {
  GameEvent e;
  e.mutable_game_snapshot()->set_turn(turn);
  e.mutable_game_snapshot()->set_state(next);
  e.mutable_state_change()->set_new_state(next);
  return e;
}

// A record already open: its events, then the end of the file or `failure`.
class FakeRecord : public recorder::GameRecordReader {
 public:
  // With an empty `failure` the record ends in the end-of-file error. A set one is returned after
  // the last event, and again on further reads.
  FakeRecord(std::vector<GameEvent> events, base::Error failure = {})
      : events_(events.begin(), events.end()), failure_(std::move(failure)) {}
  const recorder::FileHeader& GetFileHeader() const override { return header_; }
  const GameSetup& GetGameSetup() const override { return setup_; }
  base::Result<GameEvent> ReadNextEvent() override {
    if (events_.empty()) {
      if (failure_) return failure_;
      // Wrapped rather than bare, so the code under test has to look through the wrapping to
      // recognise the end of the file.
      return base::Wrap(recorder::ErrEOF(), "file to read the next line");
    }
    GameEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
  }
  base::Error Close(const base::ContextPtr&) override { return {}; }

 private:
  recorder::FileHeader header_;
  GameSetup setup_;
  std::deque<GameEvent> events_;
  base::Error failure_;
};

// Keeps what it is sent, when, and whether the audience had arrived then.
class RecordingBroadcaster : public diffuser::EventBroadcaster {
 public:
  struct Sent {
    GameEvent event;
    base::TimePoint at;
    bool audience;
  };
  explicit RecordingBroadcaster(base::SignalPtr audience) : audience_(std::move(audience)) {}
  void Send(diffuser::EventFramePtr event) override {
    std::lock_guard lock(mu_);
    // Time and audience flag are taken under the lock, so the order of sent_ agrees with the order
    // of its times. Without a signal the audience counts as present.
    sent_.push_back({event->Message(), base::Clock::now(), !audience_ || audience_->Fired()});
    cv_.notify_all();
  }
  // False when fewer than `n` events came within kWait. More than `n` also satisfies it, so an
  // exact number has to be checked through Events().
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return sent_.size() >= n; });
  }
  // Returns a copy, so a test can walk the list while the replay thread may still be adding to it.
  std::vector<Sent> Events() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  const base::SignalPtr audience_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Sent> sent_;
};

class ReproducerTest : public ::testing::Test {
 protected:
  void Make(std::vector<GameEvent> events, base::Error failure = {}, base::Duration listening = 1ms) {
    reproducer_ = std::make_unique<Reproducer>(broadcaster_, std::make_unique<FakeRecord>(std::move(events), failure),
                                               listening, tarnex::NewProcess(), audience_, base::Logger(sink_));
    // The Reproducer has to exist before this line, because the lambda reads reproducer_ from the
    // new thread.
    result_ = std::async(std::launch::async, [this] { return reproducer_->Start(); });
  }
  // Stops the task and returns what its Start returned.
  base::Error StopAndWait() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWait);
    EXPECT_FALSE(reproducer_->Stop(ctx));
    EXPECT_FALSE(ctx->IsDone()) << "Stop returned at its deadline, not when Start ended";
    cancel();
    EXPECT_EQ(result_.wait_for(kWait), std::future_status::ready);
    // get() empties the future, so this helper works once per Make, and not after a test has taken
    // the result itself.
    return result_.get();
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::SignalPtr audience_ = base::NewSignal();
  // Built from audience_, so it must stay declared after it.
  RecordingBroadcaster broadcaster_{audience_};
  std::unique_ptr<Reproducer> reproducer_;
  // Declared last and so destroyed first: a future from std::async blocks until Start has
  // returned, while the members that thread uses still exist. A test must therefore bring Start to
  // an end before it leaves.
  std::future<base::Error> result_;
};

TEST_F(ReproducerTest, SendsEveryEventInOrderOnceTheAudienceArrivesThenWaitsForTheStop) {
  Make({StateChange(0, GameSnapshot::WAITING), StateChange(0, GameSnapshot::GET_READY),
        StateChange(0, GameSnapshot::LISTENING), StateChange(0, GameSnapshot::PLAYING)});
  EXPECT_EQ(reproducer_->Name(), "game-reproducer");
  audience_->Fire();
  ASSERT_TRUE(sink_->WaitFor("replay finished", kWait));

  const auto sent = broadcaster_.Events();
  ASSERT_EQ(sent.size(), 4u);
  const GameSnapshot::State order[] = {GameSnapshot::WAITING, GameSnapshot::GET_READY, GameSnapshot::LISTENING,
                                       GameSnapshot::PLAYING};
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].event.state_change().new_state(), order[i]) << i;
    EXPECT_TRUE(sent[i].audience) << "event " << i << " left before anybody watched";
  }
  EXPECT_EQ(reproducer_->Sent(), 4u);
  const auto records = sink_->Records();
  for (const auto& r : records) {
    if (r.message == "replay finished") {
      // The default of -1 cannot be a real count, so a record without the field fails here.
      EXPECT_EQ(r.fields.value("events", -1), 4) << r.fields.dump();
    }
  }

  // The end of the file is not the end of the task.
  EXPECT_NE(result_.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(StopAndWait());
}

TEST_F(ReproducerTest, AStopBeforeAnyoneWatchesEndsTheTaskWithoutSending) {
  // The audience signal stays unfired, so the stop has to end the task without it.
  Make({StateChange(0, GameSnapshot::WAITING)});
  EXPECT_FALSE(StopAndWait());
  EXPECT_TRUE(broadcaster_.Events().empty());
}

TEST_F(ReproducerTest, AnUnreadableLineEndsTheTaskWithItsErrorAfterTheEventsBeforeIt) {
  const base::Error corrupt = base::Wrap(base::Error::New("illegal base64 data at input byte 4"),
                                         "file corrupted: could not decode a line");
  Make({StateChange(0, GameSnapshot::WAITING), StateChange(0, GameSnapshot::GET_READY)}, corrupt);
  audience_->Fire();
  // Start ends by itself here, so the test takes the result directly and does not use StopAndWait.
  ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
  const base::Error err = result_.get();
  EXPECT_TRUE(base::Is(err, corrupt)) << err.Message();
  EXPECT_EQ(broadcaster_.Events().size(), 2u);
  EXPECT_FALSE(sink_->Contains("replay finished"));
  // Stop after the end returns at once.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(reproducer_->Stop(ctx));
  EXPECT_FALSE(ctx->IsDone());
  cancel();
}

// The first event of each new turn leaves no sooner than one listening
// duration per turn change after the first event sent.
TEST_F(ReproducerTest, TurnsAreSpacedByTheListeningDuration) {
  constexpr auto kListening = 40ms;
  // The turn changes at indexes 3, 5, 8 and 9, which sets lower bounds of 40, 80, 120 and 160 ms.
  // The jump from 2 to 7 and the step back from 7 to 3 count as one change each.
  const uint32_t turns[] = {0, 0, 0, 1, 1, 2, 2, 2, 7, 3};
  std::vector<GameEvent> events;
  for (uint32_t t : turns) events.push_back(StateChange(t, GameSnapshot::LISTENING));
  Make(events, {}, kListening);
  audience_->Fire();
  ASSERT_TRUE(sink_->WaitFor("replay finished", kWait));

  const auto sent = broadcaster_.Events();
  ASSERT_EQ(sent.size(), std::size(turns));
  int changes = 0;
  for (size_t i = 1; i < sent.size(); i++) {
    if (turns[i] == turns[i - 1]) continue;
    changes++;
    // The bound is one-sided, so a busy machine may send late without failing the test.
    EXPECT_GE(sent[i].at - sent[0].at, changes * kListening) << "event " << i << " (turn " << turns[i] << ")";
  }
  EXPECT_EQ(changes, 4);
  EXPECT_FALSE(StopAndWait());
}

TEST_F(ReproducerTest, AStopWhileWaitingForTheNextTurnEndsTheTask) {
  // An hour is far beyond kWait, so the test can pass only if the stop breaks into the wait
  // between the two turns.
  Make({StateChange(1, GameSnapshot::LISTENING), StateChange(2, GameSnapshot::LISTENING)}, {}, 1h);
  audience_->Fire();
  // Without this wait the stop could land before the first event and exercise the wait for the
  // audience instead.
  ASSERT_TRUE(broadcaster_.WaitFor(1));
  EXPECT_FALSE(StopAndWait());
  EXPECT_EQ(broadcaster_.Events().size(), 1u);
}

}  // namespace
}  // namespace kavex::reproducer
