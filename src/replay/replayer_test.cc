/*
 * Runs a Replayer on a second thread and checks what reaches a recording broadcaster: the order
 * and spacing of events, the reaction to stops and read errors, and the moves a viewer can ask
 * for. The ReplayerTest cases feed it events from memory, while the index and control cases write
 * a small record file to a temporary directory and read it back. Both fixtures start the task in
 * Make, release it by firing the audience signal, and end it through Stop. The test thread learns
 * of progress from the log sink, the broadcaster's counters or the future of Start, since it
 * shares no other state with the running task.
 */
#include "replay/replayer.h"

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <thread>
#include <vector>

#include "protojson/proto_json.h"
#include "recorder/files.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/test_util.h"

namespace kavex::replay {
namespace {

using namespace std::chrono_literals;
// An upper limit for waits that normally end much sooner, so a large value costs time only when a
// test fails.
constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine is shared

// The state goes into both the snapshot and the change, so an event agrees with itself whichever
// of the two a check reads.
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
  // The default `failure` is an empty error, which tests false and stands for a record that ends
  // normally.
  FakeRecord(std::vector<GameEvent> events, base::Error failure = {})
      : events_(events.begin(), events.end()), failure_(std::move(failure)) {}
  const recorder::FileHeader& GetFileHeader() const override { return header_; }
  const GameSetup& GetGameSetup() const override { return setup_; }
  // Events are handed out first; once they are used up, each further call gives the same failure
  // or end of file.
  base::Result<GameEvent> ReadNextEvent() override {
    if (events_.empty()) {
      if (failure_) return failure_;
      // The end of file arrives wrapped, so the code under test has to recognise it with base::Is.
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
class RecordingBroadcaster : public rules::EventBroadcaster {
 public:
  // `at` is taken when Send runs, which is what the spacing test measures.
  struct Sent {
    GameEvent event;
    base::TimePoint at;
    bool audience;
  };
  explicit RecordingBroadcaster(base::SignalPtr audience) : audience_(std::move(audience)) {}
  void Send(rules::EventFramePtr event) override {
    absl::MutexLock lock(&mu_);
    // Without an audience signal the flag is true, because there is nobody to wait for.
    sent_.push_back({event->Message(), base::Clock::now(), !audience_ || audience_->Fired()});
  }
  // Notes how many events had been sent when the replay waited for its
  // watchers, and for how small a backlog.
  bool WaitBacklog(size_t left, base::Duration) override {
    absl::MutexLock lock(&mu_);
    // The pair is (events sent so far, backlog asked for), so {kFlushEvery, kBacklog} means that
    // the first wait came right after kFlushEvery events. Returning true at once keeps the replay
    // from blocking here.
    waits_.push_back({sent_.size(), left});
    return true;
  }
  // Returns a copy made under the lock, so the caller can go through it while the replay thread
  // goes on adding.
  std::vector<std::pair<size_t, size_t>> Waits() {
    absl::MutexLock lock(&mu_);
    return waits_;
  }
  // Blocks until at least `n` events have arrived and returns false if kWait passes first. More
  // than `n` may be there on return, so a test that needs an exact count has to know that the
  // replay is held or finished.
  bool WaitFor(size_t n) {
    absl::MutexLock lock(&mu_);
    // absl::Condition keeps a pointer to this lambda, so it must be a named local that outlives
    // the wait. The mutex evaluates it with mu_ held, hence the annotation.
    const auto sent = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return sent_.size() >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&sent), absl::FromChrono(kWait));
  }
  std::vector<Sent> Events() {
    absl::MutexLock lock(&mu_);
    return sent_;
  }

 private:
  // May be null; Send then treats the audience as present.
  const base::SignalPtr audience_;
  absl::Mutex mu_;
  std::vector<Sent> sent_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<size_t, size_t>> waits_ ABSL_GUARDED_BY(mu_);
};

class ReplayerTest : public ::testing::Test {
 protected:
  // Builds the replayer and starts it at once on another thread; nothing is sent until the test
  // fires audience_. The default listening time of 1ms keeps tests that do not care about pacing
  // short.
  void Make(std::vector<GameEvent> events, base::Error failure = {}, base::Duration listening = 1ms) {
    replayer_ = std::make_unique<Replayer>(broadcaster_, std::make_unique<FakeRecord>(std::move(events), failure),
                                               listening, tasks::NewProcess(), audience_, base::Logger(sink_));
    // std::launch::async forces a real thread. With the default policy Start could be deferred
    // until get(), and the wait_for calls would never see it become ready.
    result_ = std::async(std::launch::async, [this] { return replayer_->Start(); });
  }
  // Stops the task and returns what its Start returned.
  base::Error StopAndWait() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWait);
    EXPECT_FALSE(replayer_->Stop(ctx));
    // Tested before cancel(), so a finished context here can only mean that the deadline passed.
    EXPECT_FALSE(ctx->IsDone()) << "Stop returned at its deadline, not when Start ended";
    cancel();
    EXPECT_EQ(result_.wait_for(kWait), std::future_status::ready);
    return result_.get();
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::SignalPtr audience_ = base::NewSignal();
  // Declared after audience_, which its initializer reads.
  RecordingBroadcaster broadcaster_{audience_};
  std::unique_ptr<Replayer> replayer_;
  // Declared last and so destroyed first: a future from std::async blocks in its destructor until
  // Start has returned, and the replayer, broadcaster and sink must still exist until then.
  std::future<base::Error> result_;
};

TEST_F(ReplayerTest, SendsEveryEventInOrderOnceTheAudienceArrivesThenWaitsForTheStop) {
  Make({StateChange(0, GameSnapshot::WAITING), StateChange(0, GameSnapshot::GET_READY),
        StateChange(0, GameSnapshot::LISTENING), StateChange(0, GameSnapshot::PLAYING)});
  EXPECT_EQ(replayer_->Name(), "game-reproducer");
  audience_->Fire();
  // This message is logged after the last event was sent, so the list read below is complete.
  ASSERT_TRUE(sink_->WaitFor("replay finished", kWait));

  const auto sent = broadcaster_.Events();
  ASSERT_EQ(sent.size(), 4u);
  const GameSnapshot::State order[] = {GameSnapshot::WAITING, GameSnapshot::GET_READY, GameSnapshot::LISTENING,
                                       GameSnapshot::PLAYING};
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(sent[i].event.state_change().new_state(), order[i]) << i;
    EXPECT_TRUE(sent[i].audience) << "event " << i << " left before anybody watched";
  }
  EXPECT_EQ(replayer_->Sent(), 4u);
  const auto records = sink_->Records();
  for (const auto& r : records) {
    if (r.message == "replay finished") {
      // The fallback of -1 makes a missing field fail the check as well as a wrong count.
      EXPECT_EQ(r.fields.value("events", -1), 4) << r.fields.dump();
    }
  }

  // The end of the file is not the end of the task.
  EXPECT_NE(result_.wait_for(0s), std::future_status::ready);
  EXPECT_FALSE(StopAndWait());
}

// Unpaced, the replay reads faster than watchers take events: it lets them
// catch up every so many events, so that what waits for them stays bounded.
TEST_F(ReplayerTest, AnUnpacedReplayBoundsWhatWaitsForItsWatchers) {
  std::vector<GameEvent> events;
  // Three full groups and 10 events more: the waits are expected after each full group, and the
  // remaining 10 must not cause a fourth.
  for (uint32_t turn = 1; turn <= 3 * kFlushEvery + 10; turn++) events.push_back(StateChange(turn, GameSnapshot::PLAYING));
  // One nanosecond per turn has practically always passed by the next read, so pacing does not
  // slow the replay down.
  Make(events, {}, 1ns);
  audience_->Fire();
  ASSERT_TRUE(sink_->WaitFor("replay finished", kWait));
  EXPECT_EQ(broadcaster_.Waits(), (std::vector<std::pair<size_t, size_t>>{
                                      {kFlushEvery, kBacklog}, {2 * kFlushEvery, kBacklog}, {3 * kFlushEvery, kBacklog}}));
  EXPECT_FALSE(StopAndWait());
}

// The audience never fires here, so Start is still in its first wait when the stop arrives; the
// stop alone must end that wait.
TEST_F(ReplayerTest, AStopBeforeAnyoneWatchesEndsTheTaskWithoutSending) {
  Make({StateChange(0, GameSnapshot::WAITING)});
  EXPECT_FALSE(StopAndWait());
  EXPECT_TRUE(broadcaster_.Events().empty());
}

TEST_F(ReplayerTest, AnUnreadableLineEndsTheTaskWithItsErrorAfterTheEventsBeforeIt) {
  // Wrapped in the same way as a real decoding error, so the base::Is check below shows that the
  // replayer passes the cause on.
  const base::Error corrupt =
      base::Wrap(base::Error::New("illegal base64 data at input byte 4"), "file corrupted: could not decode a line");
  Make({StateChange(0, GameSnapshot::WAITING), StateChange(0, GameSnapshot::GET_READY)}, corrupt);
  audience_->Fire();
  // No stop is requested before this wait: the read error alone has to end the task.
  ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
  const base::Error err = result_.get();
  EXPECT_TRUE(base::Is(err, corrupt)) << err.Message();
  EXPECT_EQ(broadcaster_.Events().size(), 2u);
  EXPECT_FALSE(sink_->Contains("replay finished"));
  // Stop after the end returns at once.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWait);
  EXPECT_FALSE(replayer_->Stop(ctx));
  EXPECT_FALSE(ctx->IsDone());
  cancel();
}

// The first event of each new turn leaves no sooner than one listening
// duration per turn change after the replay began (which is after the
// audience arrived).
TEST_F(ReplayerTest, TurnsAreSpacedByTheListeningDuration) {
  constexpr auto kListening = 40ms;
  // The turn changes at events 3, 5, 8 and 9. The jump from 2 to 7 and the drop from 7 to 3 each
  // count as one change, so those events may leave no sooner than 40, 80, 120 and 160 ms after the
  // arrival.
  const uint32_t turns[] = {0, 0, 0, 1, 1, 2, 2, 2, 7, 3};
  std::vector<GameEvent> events;
  for (uint32_t t : turns) events.push_back(StateChange(t, GameSnapshot::LISTENING));
  Make(events, {}, kListening);
  // Read before the signal fires, so it is no later than the start of the replay and the lower
  // bounds below hold. There is no upper bound, since a busy machine may delay any event.
  const base::TimePoint arrived = base::Clock::now();
  audience_->Fire();
  ASSERT_TRUE(sink_->WaitFor("replay finished", kWait));

  const auto sent = broadcaster_.Events();
  ASSERT_EQ(sent.size(), std::size(turns));
  int changes = 0;
  for (size_t i = 1; i < sent.size(); i++) {
    if (turns[i] == turns[i - 1]) continue;
    changes++;
    EXPECT_GE(sent[i].at - arrived, changes * kListening) << "event " << i << " (turn " << turns[i] << ")";
  }
  // Guards the loop above, which would check nothing if it found no changes.
  EXPECT_EQ(changes, 4);
  EXPECT_FALSE(StopAndWait());
}

TEST_F(ReplayerTest, AStopWhileWaitingForTheNextTurnEndsTheTask) {
  // With an hour between turns the second event cannot leave during the test, so only the stop can
  // end the wait for turn 2.
  Make({StateChange(1, GameSnapshot::LISTENING), StateChange(2, GameSnapshot::LISTENING)}, {}, 1h);
  audience_->Fire();
  // Makes sure that the replay has got past the audience wait, so that the stop meets it in the
  // wait between turns.
  ASSERT_TRUE(broadcaster_.WaitFor(1));
  EXPECT_FALSE(StopAndWait());
  EXPECT_EQ(broadcaster_.Events().size(), 1u);
}

// ---- Moving about a record file ----

// One event of a record: its turn, its kind, and a ball position that tells
// the events of a turn apart (x = 100 × turn + its place in the turn).
GameEvent Event(uint32_t turn, int place, const char* kind) {
  // A kind other than "goal", "kick-off" or "over" becomes a plain change to PLAYING; the callers
  // write "change" for it.
  GameEvent e;
  e.mutable_game_snapshot()->set_turn(turn);
  e.mutable_game_snapshot()->set_state(GameSnapshot::PLAYING);
  e.mutable_game_snapshot()->mutable_ball()->mutable_position()->set_x(static_cast<int32_t>(100 * turn + place));
  const std::string k = kind;
  if (k == "goal") {
    e.mutable_goal()->set_side(Team::HOME);
  } else if (k == "kick-off") {
    // Overrides the PLAYING set above. A state change to GET_READY is what the index counts as a
    // kick-off.
    e.mutable_game_snapshot()->set_state(GameSnapshot::GET_READY);
    e.mutable_state_change()->set_new_state(GameSnapshot::GET_READY);
  } else if (k == "over") {
    e.mutable_game_over();
  } else {
    e.mutable_state_change()->set_new_state(GameSnapshot::PLAYING);
  }
  return e;
}

// Identifies an event of the test record by one number: 1502 is the third event of turn 15, 2000
// the first of turn 20.
int32_t BallX(const GameEvent& e) { return e.game_snapshot().ball().position().x(); }

// A record file of turns 0 to 20: two events a turn, a goal and a kick-off
// at turns 7 and 15, the game over at 20. `damaged_turn` replaces the first
// line of that turn with text that is not Base64.
std::string WriteRecord(const recorder::testing::TempDir& dir, const std::string& name, int damaged_turn = -1) {
  // The file header and the game setup take the first two lines, which BuildRecordIndex reads past
  // before it notes any turn.
  std::vector<std::string> lines = {*recorder::compressLine(recorder::MarshalFileHeader({})),
                                    *recorder::compressLine(protojson::Write(GameSetup(), protojson::RecordForm()))};
  for (uint32_t turn = 0; turn <= 20; turn++) {
    std::vector<GameEvent> events = {Event(turn, 0, "change"), Event(turn, 1, "change")};
    // Replaces the usual two events instead of adding to them, so places in the turn still run 0,
    // 1, 2 and the turn's last event has x = 702 or 1502.
    if (turn == 7 || turn == 15)
      events = {Event(turn, 0, "change"), Event(turn, 1, "goal"), Event(turn, 2, "kick-off")};
    if (turn == 20) events.push_back(Event(turn, 2, "over"));
    for (size_t i = 0; i < events.size(); i++) {
      // The cast makes this a signed comparison, so the default of -1 matches no turn. The later
      // lines of a damaged turn stay readable.
      if (static_cast<int>(turn) == damaged_turn && i == 0) {
        lines.push_back("@@not base64@@");
        continue;
      }
      lines.push_back(*recorder::compressLine(protojson::Write(events[i], protojson::RecordForm())));
    }
  }
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  const std::string path = dir.Path(name);
  recorder::testing::WriteFile(path, content);
  return path;
}

// Uses EXPECT because the ASSERT macros return without a value and so do not compile in a function
// that returns one.
std::unique_ptr<recorder::GameRecordReader> Open(const std::string& path) {
  auto file = recorder::NewLocalFileReader(path);
  EXPECT_TRUE(file.ok());
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  EXPECT_TRUE(reader.ok()) << reader.error().Message();
  return std::move(reader).value();
}

TEST(RecordIndex, KeepsTheStartOfEveryTurnAndTheTurnsWorthJumpingTo) {
  recorder::testing::TempDir dir;
  const std::string path = WriteRecord(dir, "match.rec");
  auto index = BuildRecordIndex(path);
  ASSERT_TRUE(index.ok()) << index.error().Message();
  ASSERT_EQ(index->Turns().size(), 21u);
  // 45 events: two for each of the 21 turns, one more at turns 7 and 15, and the game over.
  EXPECT_EQ(index->Events(), 21u * 2 + 2 + 1);
  EXPECT_EQ(index->Goals(), (std::vector<uint32_t>{7, 15}));
  EXPECT_EQ(index->KickOffs(), (std::vector<uint32_t>{7, 15}));
  EXPECT_EQ(index->GameOver(), 20u);
  EXPECT_FALSE(index->Stopped());
  // Both searches are strict: from turn 7 the next goal is at 15, and the goal at 7 itself does
  // not count as an earlier one.
  EXPECT_EQ(index->NextGoal(7), 15u);
  EXPECT_EQ(index->PreviousGoal(7), std::nullopt);
  EXPECT_EQ(index->NextGoal(15), std::nullopt);

  // Each offset is where the turn's first line starts.
  auto file = recorder::NewLocalFileReader(path);
  ASSERT_TRUE(file.ok());
  for (const TurnStart& entry : index->Turns()) {
    // Jumps straight to the recorded offset. An offset taken after its line was read would land on
    // the following line and fail the position check below.
    ASSERT_FALSE((*file)->Seek(entry.offset));
    auto line = (*file)->ReadLine();
    ASSERT_TRUE(line.ok());
    GameEvent e;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(*recorder::decompress(*line), &e).ok());
    EXPECT_EQ(e.game_snapshot().turn(), entry.turn);
    EXPECT_EQ(BallX(e), static_cast<int32_t>(100 * entry.turn)) << "not the turn's first line";
  }
}

TEST(RecordIndex, StopsAtADamagedLineAndKeepsTheTurnsBeforeIt) {
  recorder::testing::TempDir dir;
  auto index = BuildRecordIndex(WriteRecord(dir, "damaged.rec", 12));
  ASSERT_TRUE(index.ok()) << index.error().Message();
  // The first line of turn 12 is the bad one, so no event of that turn is indexed, and the goal at
  // turn 15 is out of reach.
  EXPECT_EQ(index->LastTurn(), 11u);
  EXPECT_EQ(index->Goals(), (std::vector<uint32_t>{7}));
  EXPECT_FALSE(base::Is(index->Stopped(), recorder::ErrEOF()));
  EXPECT_NE(index->Stopped().Message().find("file corrupted: could not decode a line"), std::string::npos)
      << index->Stopped().Message();

  // A file that cannot be opened gives an error, whereas a damaged line still gives an index.
  EXPECT_FALSE(BuildRecordIndex(dir.Path("missing.rec")).ok());
}

// A paused replay's options, shown from `from` when given.
ReplayOptions PausedAt(std::optional<uint32_t> from = std::nullopt) {
  ReplayOptions options;
  options.FromTurn = from;
  options.Paused = true;
  return options;
}

// Like ReplayerTest, but on a real file with an index, which the moves between turns need.
class ReplayControlTest : public ::testing::Test {
 protected:
  void Make(const std::string& path, ReplayOptions options, base::Duration listening = 1ms) {
    // Builds the index from its own reading of the path; the replayer gets a separate reader from
    // Open, so neither moves the other's place in the file.
    auto index = BuildRecordIndex(path);
    ASSERT_TRUE(index.ok()) << index.error().Message();
    options.Index = std::make_shared<const RecordIndex>(std::move(index).value());
    replayer_ = std::make_unique<Replayer>(broadcaster_, Open(path), listening, tasks::NewProcess(), audience_,
                                               base::Logger(sink_), options);
    result_ = std::async(std::launch::async, [this] { return replayer_->Start(); });
  }
  // Applies a control that must succeed; returns the events it sent.
  std::vector<GameEvent> Do(ReplayControl control, uint32_t expected_turn) {
    const size_t before = broadcaster_.Events().size();
    auto position = replayer_->Apply(control);
    EXPECT_TRUE(position.ok()) << position.error().Message();
    // The EXPECT above does not leave the function, so the result is checked again before it is
    // read.
    if (position.ok()) {
      EXPECT_EQ(position->Turn, expected_turn);
    }
    std::vector<GameEvent> sent;
    const auto all = broadcaster_.Events();
    for (size_t i = before; i < all.size(); i++) sent.push_back(all[i].event);
    return sent;
  }
  // Leaves the result in the future, so a test can still call get() after it.
  void Stop() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kWait);
    EXPECT_FALSE(replayer_->Stop(ctx));
    cancel();
    EXPECT_EQ(result_.wait_for(kWait), std::future_status::ready);
  }

  recorder::testing::TempDir dir_;
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  base::SignalPtr audience_ = base::NewSignal();
  RecordingBroadcaster broadcaster_{audience_};
  std::unique_ptr<Replayer> replayer_;
  std::future<base::Error> result_;
};

// A move to a turn sends one state change that carries the snapshot of the
// turn's last event; steps and goals move from where the replay stands.
TEST_F(ReplayControlTest, MovesShowTheTargetTurnsLastSnapshotFirst) {
  using Kind = ReplayControl::Kind;
  Make(WriteRecord(dir_, "match.rec"), PausedAt(5));
  // Waits before the audience fires, which proves that the starting turn is shown to nobody in
  // particular and not held back.
  ASSERT_TRUE(broadcaster_.WaitFor(1));
  audience_->Fire();

  // The steps run in order, each from where the one before left the replay. From turn 5, a step
  // forward plays 600 and 601, a step back shows 501, and the next goal after turn 4 is at 7,
  // shown as 702. A step back at turn 0 stays there and shows it again. In a seek the last value
  // is the turn.
  const struct {
    ReplayControl control;
    uint32_t turn;
    int32_t shown;  // ball x of the one state change sent; -1: the events of a played turn
  } steps[] = {
      {{Kind::kStepForward}, 6, -1},  {{Kind::kStepBack}, 5, 501},   {{Kind::kStepBack}, 4, 401},
      {{Kind::kNextGoal}, 7, 702},    {{Kind::kNextGoal}, 15, 1502}, {{Kind::kPreviousGoal}, 7, 702},
      {{Kind::kSeek, 1, 0}, 0, 1},    {{Kind::kStepBack}, 0, 1},     {{Kind::kSeek, 1, 19}, 19, 1901},
      {{Kind::kStepForward}, 20, -1},
  };
  auto first = broadcaster_.Events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].event.has_state_change());
  EXPECT_EQ(BallX(first[0].event), 501) << "--from-turn shows turn 5 at once, before the audience";
  for (const auto& step : steps) {
    const auto sent = Do(step.control, step.turn);
    if (step.shown < 0) {
      ASSERT_GE(sent.size(), 2u);
      // A step forward plays the turn's events from its first, so the positions count up from 100
      // × turn: 600 and 601, or 2000 to 2002.
      for (size_t i = 0; i < sent.size(); i++) EXPECT_EQ(BallX(sent[i]), static_cast<int32_t>(100 * step.turn + i));
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << "to turn " << step.turn;
    ASSERT_TRUE(sent[0].has_state_change());
    EXPECT_EQ(sent[0].game_snapshot().turn(), step.turn);
    EXPECT_EQ(BallX(sent[0]), step.shown);
    // Also holds for turn 7, whose last snapshot is in GET_READY, so the change sent must take its
    // state from the snapshot.
    EXPECT_EQ(sent[0].state_change().new_state(), sent[0].game_snapshot().state());
  }
  // The last step played turn 20, the final one of the file.
  EXPECT_TRUE(replayer_->Position().Finished);
  EXPECT_TRUE(replayer_->Position().Paused) << "steps leave the replay paused";

  // Refusals leave the position where it was.
  const struct {
    ReplayControl control;
    const base::Error& error;
  } refusals[] = {
      {{Kind::kNextGoal}, ErrNoLaterGoal()},
      {{Kind::kSeek, 1, 21}, ErrTurnOutOfRange()},
      {{Kind::kSpeed, 0.05}, ErrSpeedOutOfRange()},
      {{Kind::kSpeed, 8.5}, ErrSpeedOutOfRange()},
  };
  for (const auto& r : refusals) {
    auto answer = replayer_->Apply(r.control);
    ASSERT_FALSE(answer.ok());
    EXPECT_TRUE(base::Is(answer.error(), r.error)) << answer.error().Message();
  }
  EXPECT_EQ(replayer_->Position().Turn, 20u);
  // Turn 0 has no goal before it. This move also sends one event, which is why the count below is
  // taken after it.
  ASSERT_TRUE(replayer_->Apply({Kind::kSeek, 1, 0}).ok());
  auto earlier = replayer_->Apply({Kind::kPreviousGoal});
  ASSERT_FALSE(earlier.ok());
  EXPECT_TRUE(base::Is(earlier.error(), ErrNoEarlierGoal()));

  // Resumed after a seek, the replay plays on from the turn after it.
  const size_t before = broadcaster_.Events().size();
  ASSERT_TRUE(replayer_->Apply({Kind::kResume}).ok());
  // Turns 1 to 20 hold 43 events: two each, one more at turns 7 and 15, and the game over. The
  // first has x = 100 and the last 2002.
  ASSERT_TRUE(broadcaster_.WaitFor(before + 20 * 2 + 2 + 1));
  const auto all = broadcaster_.Events();
  EXPECT_EQ(BallX(all[before].event), 100);
  EXPECT_EQ(BallX(all.back().event), 2002);
  Stop();
  EXPECT_TRUE(base::Is(replayer_->Apply({Kind::kPause}).error(), ErrReplayEnded()));
}

TEST_F(ReplayControlTest, PausedStartShowsNothingUntilAskedAndPauseHoldsPlay) {
  using Kind = ReplayControl::Kind;
  Make(WriteRecord(dir_, "match.rec"), PausedAt(), 20ms);
  audience_->Fire();
  // With nothing shown yet, the first step forward plays turn 0, not turn 1.
  const auto shown = Do({Kind::kStepForward}, 0);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_TRUE(broadcaster_.Events().size() == 2u);

  ASSERT_TRUE(replayer_->Apply({Kind::kResume}).ok());
  // Two events from the step and at least four from normal play, so turns 1 and 2 have been sent
  // by now.
  ASSERT_TRUE(broadcaster_.WaitFor(6));
  auto paused = replayer_->Apply({Kind::kPause});
  ASSERT_TRUE(paused.ok());
  // The replay may have gone beyond turn 2 before the pause took effect, so the checks below use
  // this count and the turn the pause reported instead of fixed numbers.
  const size_t held = broadcaster_.Events().size();
  // A step forward while paused plays exactly the next turn.
  const auto next = Do({Kind::kStepForward}, paused->Turn + 1);
  // Any event sent during the pause, apart from those of the step, would make the total larger.
  EXPECT_EQ(broadcaster_.Events().size(), held + next.size());
  EXPECT_EQ(next.front().game_snapshot().turn(), paused->Turn + 1);
  Stop();
}

// Going past the index of a damaged file meets the damaged line: the task
// ends with the error a replay that plays through reports.
TEST_F(ReplayControlTest, ASeekPastADamagedLineEndsWithTheErrorOfPlayingThrough) {
  const std::string path = WriteRecord(dir_, "damaged.rec", 12);
  // Reads the file without a replayer to learn the error that playing through meets, so the test
  // does not depend on its wording.
  auto through = Open(path);
  base::Error expected;
  for (;;) {
    auto e = through->ReadNextEvent();
    if (!e.ok()) {
      expected = e.error();
      break;
    }
  }
  // Makes sure that the damage was found; a plain end of file would make the comparison below
  // meaningless.
  ASSERT_FALSE(base::Is(expected, recorder::ErrEOF()));

  Make(path, PausedAt());
  // Turn 18 exists in the file, but the index ends at turn 11, so the move has to read on and
  // meets the bad line of turn 12.
  auto seek = replayer_->Apply({ReplayControl::Kind::kSeek, 1, 18});
  ASSERT_FALSE(seek.ok());
  ASSERT_EQ(result_.wait_for(kWait), std::future_status::ready);
  const base::Error err = result_.get();
  EXPECT_EQ(err.Message(), expected.Message());
  const auto sent = broadcaster_.Events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(BallX(sent[0].event), 1101) << "the last turn before the damaged line is shown";
}

}  // namespace
}  // namespace kavex::replay
