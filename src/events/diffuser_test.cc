// The Diffuser and the Broadcaster with in-memory listeners.
#include "events/diffuser.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <set>
#include <thread>

#include "events/broadcaster.h"

namespace kavex::events {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine is shared

// ---------------------------------------------------------------------------
// Diffuser

// Records the events it is given, and whether the snapshot lock was free.
class RecordingBroadcaster : public rules::EventBroadcaster {
 public:
  explicit RecordingBroadcaster(const std::atomic<bool>& locked) : locked_(locked) {}
  void Send(rules::EventFramePtr event) override {
    events.push_back(event);
    // Sticky: a single send under the lock keeps this true for the rest of the test, so one check
    // at the end covers all events.
    sent_while_locked |= locked_.load();
  }
  std::vector<rules::EventFramePtr> events;
  bool sent_while_locked = false;

 private:
  const std::atomic<bool>& locked_;
};

// Excludes nobody; it only makes the guard's lifetime visible. The flag is true from GuardSnapshot
// until the guard runs its release callback, which is the span in which a Send would be a mistake.
class FlagLocker : public rules::SnapshotLocker {
 public:
  rules::SnapshotGuard GuardSnapshot() override {
    locked = true;
    guards++;
    return rules::SnapshotGuard([this] { locked = false; });
  }
  std::atomic<bool> locked{false};
  // Counts guards taken, so a test can tell that a copy was made under the lock and not merely
  // that the lock was free afterwards.
  int guards = 0;
};

GameSnapshot LiveSnapshot() {
  GameSnapshot s;
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(17);
  Player* p = s.mutable_home_team()->add_players();
  p->set_number(7);
  p->mutable_position()->set_x(4000);
  // The holder field is a stale copy; the event must carry the current record.
  s.mutable_ball()->mutable_holder()->set_number(7);
  // Differs from the 4000 in the team's player list, so an event that carried the holder as it
  // stands here would show 1 and fail the check.
  s.mutable_ball()->mutable_holder()->mutable_position()->set_x(1);
  return s;
}

TEST(Diffuser, EveryOperationSendsOneEventWithItsOwnCopyMadeUnderTheLock) {
  FlagLocker locker;
  RecordingBroadcaster broadcaster(locker.locked);
  Diffuser diffuser(broadcaster);
  // The diffuser was built without a locker, so this covers the path where the lock is supplied
  // later.
  diffuser.SetSnapshotLocker(&locker);
  GameSnapshot live = LiveSnapshot();
  Player player;
  player.set_number(9);
  player.set_team_side(Team::AWAY);

  // One row for each operation: the call, the event member it must set, and a check of that
  // member's fields.
  struct Case {
    std::function<void()> call;
    GameEvent::EventCase member;
    std::function<void(const GameEvent&)> check;
  };
  const Case cases[] = {
      {[&] { diffuser.DiffuseNewPlayer(live, player); }, GameEvent::kNewPlayer,
       [](const GameEvent& e) { EXPECT_EQ(e.new_player().player().number(), 9u); }},
      {[&] { diffuser.DiffuseLostPlayer(live, player); }, GameEvent::kLostPlayer,
       [](const GameEvent& e) { EXPECT_EQ(e.lost_player().player().team_side(), Team::AWAY); }},
      {[&] { diffuser.DiffuseStateChange(live, GameSnapshot::GET_READY); }, GameEvent::kStateChange,
       [](const GameEvent& e) {
         EXPECT_EQ(e.state_change().previous_state(), GameSnapshot::GET_READY);
         // Compared with the event's own snapshot rather than a constant: both must be LISTENING,
         // the state of the live snapshot.
         EXPECT_EQ(e.state_change().new_state(), e.game_snapshot().state());
       }},
      {[&] { diffuser.DiffuseGoal(live, Team::AWAY); }, GameEvent::kGoal,
       [](const GameEvent& e) { EXPECT_EQ(e.goal().side(), Team::AWAY); }},
      {[&] { diffuser.DiffuseGameOver(live, EventGameOver::KNOCKOUT, EventGameOver::HOME_TEAM); }, GameEvent::kGameOver,
       [](const GameEvent& e) {
         EXPECT_EQ(e.game_over().reason(), EventGameOver::KNOCKOUT);
         EXPECT_EQ(e.game_over().blame(), EventGameOver::HOME_TEAM);
       }},
      {[&] { diffuser.DiffuseDebugBreakpoint(live, EventDebugBreakpoint::TURN); }, GameEvent::kBreakpoint,
       [](const GameEvent& e) { EXPECT_EQ(e.breakpoint().breakpoint(), EventDebugBreakpoint::TURN); }},
      {[&] { diffuser.DiffuseDebugReleased(live); }, GameEvent::kDebugReleased, [](const GameEvent&) {}},
  };
  for (const Case& c : cases) {
    const size_t before = broadcaster.events.size();
    c.call();
    // Must stop the test on failure, since back() on an empty vector is undefined.
    ASSERT_EQ(broadcaster.events.size(), before + 1);
    const GameEvent& event = broadcaster.events.back()->Message();
    EXPECT_EQ(event.event_case(), c.member);
    EXPECT_EQ(event.game_snapshot().turn(), 17u);
    EXPECT_EQ(event.game_snapshot().ball().holder().position().x(), 4000) << "holder refreshed";
    c.check(event);
  }
  // Seven cases with one guard each; a second lock per event, or an event built without it,
  // changes the count.
  EXPECT_EQ(locker.guards, 7);
  EXPECT_FALSE(broadcaster.sent_while_locked) << "the lock is released before sending";

  // The events do not follow later changes of the live snapshot.
  live.set_turn(18);
  // The first event was built while the turn was 17, so changing the live snapshot to 18 must not
  // show in it.
  EXPECT_EQ(broadcaster.events.front()->Message().game_snapshot().turn(), 17u);
}

// ---------------------------------------------------------------------------
// Broadcaster

// A listener that records what it gets; it can fail, or stall until aborted
// (or, when it may not be aborted, until released).
class FakeListener : public rules::EventListener {
 public:
  // kStall returns only after Abort and then reports an error; kSlowRecorder refuses Abort and
  // returns only once the test fires released.
  enum class Mode { kOk, kFail, kStall, kSlowRecorder };
  explicit FakeListener(Mode mode = Mode::kOk) : mode_(mode) {}

  base::Error OnSend(const rules::EventFramePtr& event) override {
    {
      // The lock covers the recording only. Held through the waits below, it would block Got() for
      // as long as the listener stalls.
      absl::MutexLock lock(&mu_);
      got.push_back(event);
      threads.insert(std::this_thread::get_id());
    }
    // Counts this delivery in and blocks until the latch reaches zero, which proves that the
    // expected number of deliveries were in progress at the same moment.
    if (arrive) arrive->arrive_and_wait();
    switch (mode_) {
      case Mode::kOk:
        std::this_thread::sleep_for(pause);
        return {};
      case Mode::kFail:
        return base::Error::New("boom");
      case Mode::kStall:
        aborted.Wait();
        return base::Error::New("aborted");
      case Mode::kSlowRecorder:
        released.Wait();
        return {};
    }
    return {};
  }
  Delivery HowToDeliver() const override { return delivery; }
  bool Abort(const std::string& reason) override {
    // Stored before aborted fires, so whoever wakes on that signal finds the reason already set.
    // It is stored for a refused Abort too.
    abort_reason = reason;
    if (mode_ == Mode::kSlowRecorder) return false;
    aborted.Fire();
    return true;
  }

  // Returns a copy, so the caller can look through it while further deliveries append to the
  // original.
  std::vector<rules::EventFramePtr> Got() {
    absl::MutexLock lock(&mu_);
    return got;
  }

  absl::Mutex mu_;
  std::vector<rules::EventFramePtr> got;
  std::set<std::thread::id> threads;
  // Not guarded by mu_: change it only while no delivery is running, before AddListener or between
  // two Sends.
  std::latch* arrive = nullptr;
  Delivery delivery = Delivery::kWorker;
  base::Duration pause{};  // before each kOk answer
  base::Signal aborted;
  base::Signal released;
  std::string abort_reason;

 private:
  const Mode mode_;
};

rules::EventFramePtr Event(uint32_t turn) {
  GameEvent e;
  e.mutable_game_snapshot()->set_turn(turn);
  e.mutable_debug_released();
  return proto::Freeze(std::move(e));
}

// The default of 5s is far beyond what a prompt listener needs, so it does not end healthy
// deliveries; tests about slowness pass 20ms or 50ms instead.
config::Configuration Config(base::Duration limit = 5s) {
  config::Configuration c;
  c.WatcherDeliveryLimit = limit;
  return c;
}

TEST(Broadcaster, SendDeliversTheSameFrameToEveryListenerTogetherOnThePool) {
  BroadcasterOptions options;
  // Matches the four listeners. With three threads, all three would sit in the latch and the
  // fourth delivery could not start to release them.
  options.DeliveryWorkers = 4;
  Broadcaster broadcaster(base::Logger(), Config(), options);
  std::vector<std::shared_ptr<FakeListener>> listeners;
  std::latch all_in(4);
  for (int i = 0; i < 4; i++) {
    listeners.push_back(std::make_shared<FakeListener>());
    listeners.back()->arrive = &all_in;  // each delivery waits for the other three
    broadcaster.AddListener(listeners.back());
  }
  auto first = Event(1);
  broadcaster.Send(first);  // would never return if deliveries ran one after another
  for (auto& l : listeners) {
    // The latch is used up once it reaches zero, and counting it down again is undefined, so it is
    // detached before the later Sends.
    l->arrive = nullptr;
    ASSERT_EQ(l->Got().size(), 1u);
    EXPECT_EQ(l->Got()[0], first) << "one frame shared by all";
  }

  for (uint32_t turn = 2; turn <= 50; turn++) broadcaster.Send(Event(turn));
  std::set<std::thread::id> threads;
  for (auto& l : listeners) {
    EXPECT_EQ(l->Got().size(), 50u);
    threads.insert(l->threads.begin(), l->threads.end());
  }
  // The set is the union over all four listeners, so 200 deliveries must have come from at most
  // four threads.
  EXPECT_LE(threads.size(), 4u) << "deliveries run on the pool's threads, none per event";
  EXPECT_EQ(broadcaster.LastEvent()->Message().game_snapshot().turn(), 50u);
}

TEST(Broadcaster, AFailingListenerStaysAndDoesNotStopTheOthers) {
  auto sink = std::make_shared<base::MemorySink>();
  Broadcaster broadcaster(base::Logger(sink), Config());
  auto failing = std::make_shared<FakeListener>(FakeListener::Mode::kFail);
  auto healthy = std::make_shared<FakeListener>();
  const std::string failing_id = broadcaster.AddListener(failing);
  broadcaster.AddListener(healthy);
  broadcaster.Send(Event(1));
  broadcaster.Send(Event(2));
  EXPECT_EQ(healthy->Got().size(), 2u);
  EXPECT_EQ(failing->Got().size(), 2u) << "still subscribed after a failure";
  EXPECT_EQ(broadcaster.ListenerCount(), 2u);
  // One line for each Send. Adding the listener logged nothing, because there was no last event to
  // give it yet.
  EXPECT_EQ(sink->Count("error sending message to a broadcast client " + failing_id + ": boom"), 2);

  broadcaster.DeleteListener(failing_id);
  broadcaster.DeleteListener("not-an-id");
  EXPECT_EQ(broadcaster.ListenerCount(), 1u);
}

TEST(Broadcaster, ANewListenerGetsTheLastEventFirst) {
  auto sink = std::make_shared<base::MemorySink>();
  Broadcaster broadcaster(base::Logger(sink), Config());
  auto early = std::make_shared<FakeListener>();
  broadcaster.AddListener(early);
  EXPECT_TRUE(early->Got().empty()) << "nothing before the first event";

  broadcaster.Send(Event(1));
  broadcaster.Send(Event(2));  // with no one else listening it is still kept
  auto late = std::make_shared<FakeListener>();
  broadcaster.AddListener(late);
  // Only turn 2 is kept for latecomers; turn 1 was replaced by it. The check can follow directly
  // because AddListener returns after the delivery.
  ASSERT_EQ(late->Got().size(), 1u);
  EXPECT_EQ(late->Got()[0]->Message().game_snapshot().turn(), 2u);

  auto failing = std::make_shared<FakeListener>(FakeListener::Mode::kFail);
  const std::string id = broadcaster.AddListener(failing);
  EXPECT_TRUE(sink->Contains("error sending last event message to a new broadcast client " + id + ": boom"));
  broadcaster.Send(Event(3));
  // Turn 2 came from AddListener and turn 3 from Send; failing on the first did not cost it the
  // second.
  EXPECT_EQ(failing->Got().size(), 2u) << "stays subscribed";
}

TEST(Broadcaster, AStalledListenerIsAbortedAfterTheLimitAndTheOthersGoOn) {
  auto sink = std::make_shared<base::MemorySink>();
  Broadcaster broadcaster(base::Logger(sink), Config(50ms));
  auto stalled = std::make_shared<FakeListener>(FakeListener::Mode::kStall);
  auto healthy = std::make_shared<FakeListener>();
  const std::string stalled_id = broadcaster.AddListener(stalled);
  broadcaster.AddListener(healthy);

  // The stalled listener has no timeout of its own and waits for Abort alone, so this call
  // returning at all depends on the 50ms limit being enforced.
  broadcaster.Send(Event(1));  // returns once the stalled listener was aborted
  EXPECT_TRUE(stalled->aborted.Fired());
  EXPECT_NE(stalled->abort_reason.find("event not delivered within 50ms"), std::string::npos) << stalled->abort_reason;
  EXPECT_TRUE(sink->Contains("watcher " + stalled_id + " took longer than 50ms to receive an event"));
  // The aborted listener is already gone when Send returns, which leaves the healthy one.
  EXPECT_EQ(broadcaster.ListenerCount(), 1u);

  broadcaster.Send(Event(2));
  EXPECT_EQ(stalled->Got().size(), 1u) << "no event after its subscription ended";
  EXPECT_EQ(healthy->Got().size(), 2u);
}

TEST(Broadcaster, ARecorderIsNeverDroppedForBeingSlow) {
  auto sink = std::make_shared<base::MemorySink>();
  Broadcaster broadcaster(base::Logger(sink), Config(20ms));
  auto recorder = std::make_shared<FakeListener>(FakeListener::Mode::kSlowRecorder);
  broadcaster.AddListener(recorder);
  // Needs its own thread: Send blocks until released fires, and the test must see the warning
  // before it fires it.
  std::thread send([&] { broadcaster.Send(Event(1)); });
  // An EXPECT, so that a missing warning still leads to the release and the join; leaving the test
  // with a joinable thread would terminate the process.
  EXPECT_TRUE(sink->WaitFor("is taking longer than 20ms to handle an event", kWait));
  recorder->released.Fire();
  send.join();
  EXPECT_EQ(broadcaster.ListenerCount(), 1u);
  // The released signal stays fired, so this delivery returns without waiting.
  broadcaster.Send(Event(2));
  EXPECT_EQ(recorder->Got().size(), 2u);
}

// The recorder's way: handled on the sending thread, after the others are
// under way, and never dropped however long it takes (a warning says so).
TEST(Broadcaster, ACallerListenerRunsOnTheSendingThreadAndIsNeverDropped) {
  auto sink = std::make_shared<base::MemorySink>();
  Broadcaster broadcaster(base::Logger(sink), Config(20ms));
  auto recorder = std::make_shared<FakeListener>();
  recorder->delivery = rules::EventListener::Delivery::kCaller;
  // Twice the 20ms limit, so each delivery overruns and must be reported. Set before AddListener,
  // as deliveries read it without a lock.
  recorder->pause = 40ms;
  auto watcher = std::make_shared<FakeListener>();
  const std::string id = broadcaster.AddListener(recorder);
  broadcaster.AddListener(watcher);

  broadcaster.Send(Event(1));
  // Compares the whole set, so a single delivery on another thread would fail it.
  EXPECT_EQ(recorder->threads, (std::set<std::thread::id>{std::this_thread::get_id()}));
  EXPECT_EQ(watcher->threads.count(std::this_thread::get_id()), 0u) << "workers serve the others";
  EXPECT_TRUE(sink->Contains("listener " + id + " took")) << "slow, so reported";
  // In kOk mode Abort would fire this signal, so finding it unfired shows that the recorder was
  // not even asked to stop.
  EXPECT_FALSE(recorder->aborted.Fired());
  broadcaster.Send(Event(2));
  EXPECT_EQ(recorder->Got().size(), 2u);
  EXPECT_EQ(watcher->Got().size(), 2u);
}

TEST(Broadcaster, StartPlayingFollowsTheStartingMode) {
  {
    Broadcaster no_wait(base::Logger(), Config());
    EXPECT_TRUE(no_wait.StartPlaying()->Fired());
  }
  auto sink = std::make_shared<base::MemorySink>();
  config::Configuration config = Config();
  config.StartingMode = config::kStartWait;
  BroadcasterOptions options;
  // Three reminders then take about 30ms; at the default period of 5s they would take about 15s,
  // close to the kWait bound.
  options.ReminderPeriod = 10ms;
  Broadcaster waiting(base::Logger(sink), config, options);
  base::SignalPtr first = waiting.StartPlaying();
  base::SignalPtr second = waiting.StartPlaying();
  EXPECT_TRUE(sink->WaitFor("waiting master watcher request starting the game", kWait, 3)) << "reminded periodically";
  // Checked after the reminders: logging them must not open the gate, and nobody here calls
  // StartGame.
  EXPECT_FALSE(first->Fired());
  EXPECT_FALSE(second->Fired());
}

}  // namespace
}  // namespace kavex::events
