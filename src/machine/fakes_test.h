// Test doubles of the state machine's collaborators, and a harness that runs
// a KavexServer on them. Test-only.
//
// The fake referee guards the snapshot with a binary semaphore, as the real
// one does, and takes it inside its own operations and inside the fake
// diffuser: a machine that calls either while holding the guard blocks, and
// the fake then fails the test instead of hanging.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "machine/contracts.h"
#include "machine/states.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::machine {

using namespace std::chrono_literals;

// Generous bound for anything a test waits for.
inline constexpr base::Duration kPatience = 60s;

// What the state machine can see of its private parts, for tests.
class KavexServerInspector {
 public:
  // Tests reach the server's private state through this view; it holds only a reference, so the
  // server must outlive it.
  explicit KavexServerInspector(KavexServer& server) : server_(server) {}
  // Ids of the connection records, HOME first, by number.
  std::vector<std::string> RecordIds() {
    std::lock_guard lock(server_.playerRegistrationMu_);
    std::vector<std::string> ids;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (auto& [number, record] : server_.playersMap_[side]) ids.push_back(record.id);
    }
    return ids;
  }
  // Whether every record points at the player of its side and number in the
  // live snapshot, and every listed player has a record.
  bool RecordsMatchTeams() {
    std::lock_guard lock(server_.playerRegistrationMu_);
    // Both locks stay held for the whole comparison, so neither the records nor the teams can
    // change halfway. The guard comes from the judge, so a caller that already holds it would
    // block here.
    SnapshotGuard guard = server_.judge_.GuardSnapshot();
    size_t listed = 0;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      const Team& team = proto::GetTeam(*server_.snapshot_, side);
      listed += team.players_size();
      for (const Player& p : team.players()) {
        auto it = server_.playersMap_[side].find(p.number());
        // Addresses are compared, not contents: a record that points at an equal copy of the
        // player fails. A number listed twice fails too, since one record cannot point at both
        // players.
        if (it == server_.playersMap_[side].end() || it->second.player != &p) return false;
      }
    }
    // The loop proves that every listed player has a record; equal totals then prove that no
    // record is left over. With 21 players listed and 22 records the loop passes, but this returns
    // false.
    return listed == server_.playersMap_[Team::HOME].size() + server_.playersMap_[Team::AWAY].size();
  }
  uint8_t JumpCounter(Team::Side side, uint32_t number) {
    std::lock_guard lock(server_.playerRegistrationMu_);
    // Looks up with at, so asking for a number without a record fails instead of adding an empty
    // record to the map.
    return server_.playersMap_[side].at(number).JumpCounter;
  }

 private:
  KavexServer& server_;
};

// The referee: records every operation and changes only what a test needs.
class FakeMutator : public Mutator {
 public:
  // One recorded operation. Operations without a player, such as MoveBall, leave side, number and
  // speed at their defaults, so HOME and 0 mean nothing there.
  struct Call {
    std::string op;
    Team::Side side = Team::HOME;
    uint32_t number = 0;
    double speed = 0;  // the player's speed when the call began
  };

  SnapshotGuard GuardSnapshot() override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      // The exchange disarms the hook before it runs, so a hook that itself asks for the guard
      // does not start itself again.
      if (before_guard_ && std::this_thread::get_id() == hook_thread_) hook = std::exchange(before_guard_, nullptr);
    }
    // Runs with neither mu_ nor the snapshot lock held, so the hook may change the snapshot
    // through a guard of its own or call other operations of this fake. The caller gets its guard
    // only after the hook returns.
    if (hook) hook();
    Acquire();
    return SnapshotGuard([this] { lock_.release(); });
  }

  std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger&) override {
    Record({"CheckGoal"});
    // The guard must come before mu_: GuardSnapshot locks mu_ itself, and taking the two the other
    // way round would deadlock on a mutex that is not recursive.
    SnapshotGuard guard = GuardSnapshot();
    std::lock_guard lock(mu_);
    // The test's function runs with the snapshot lock and mu_ both held. It may read and change
    // the snapshot directly, but must not call back into this fake.
    if (check_goal_) return check_goal_(snapshot);
    return {false, Team::AWAY};
  }
  bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch&, const base::Logger&) override {
    Record(CallOf("Catch", player));
    // Read once, so that the returned answer and the change of holder agree even if a test flips
    // the flag during the call.
    const bool caught = catch_succeeds.load();
    if (caught) {
      SnapshotGuard guard = GuardSnapshot();
      *snapshot.mutable_ball()->mutable_holder() = player;
    }
    return caught;
  }
  base::Error ExecuteJumpOrder(Player& player, Ball&, const Jump& order, const base::Logger&) override {
    // Recorded before the order is checked, so a refused jump still shows up in TakeCalls and
    // Count.
    Record(CallOf("Jump", player));
    if (!order.has_velocity()) return base::Error::New("jump without velocity");
    // Only number 1 gets the jump's velocity. For any other player a jump with a velocity succeeds
    // and leaves the player as it was.
    if (player.number() == 1) {
      SnapshotGuard guard = GuardSnapshot();
      *player.mutable_velocity() = order.velocity();
    }
    return {};
  }
  // Neither the ball nor the player changes; a kick can be observed only through its record and
  // the returned error.
  base::Error ExecuteKickOrder(Ball&, Player& player, const Kick& order, const base::Logger&) override {
    Record(CallOf("Kick", player));
    if (!order.has_velocity()) return base::Error::New("kick without velocity");
    return {};
  }
  base::Error ExecuteMoveOrder(Player& player, Ball&, const Move& order, const base::Logger&) override {
    // CallOf reads the speed before the new velocity is written. A player at speed 0 given a move
    // of speed 50 is recorded as Move with 0, and an Update that follows is recorded with 50.
    Record(CallOf("Move", player));
    if (!order.has_velocity()) return base::Error::New("move without velocity");
    SnapshotGuard guard = GuardSnapshot();
    *player.mutable_velocity() = order.velocity();
    return {};
  }
  // Goes straight to Acquire, so a hook set with BeforeNextGuard does not run here. The lock stays
  // taken until the returned function is called; if it never is, the next Acquire gives up after
  // kPatience and aborts.
  std::function<void()> LockSnapshotForReading(const base::ContextPtr&) override {
    Acquire();
    // The flag makes a second call of the release function harmless, as a binary semaphore must
    // not be released above 1. It is shared because std::function needs a copyable callable and a
    // once_flag cannot be copied; all copies then release once between them.
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { lock_.release(); }); };
  }
  void MoveBall(Ball&) override {
    Record({"MoveBall"});
    // Taken and dropped with nothing in between: the ball does not move, but a caller that still
    // holds the guard is caught.
    SnapshotGuard guard = GuardSnapshot();
  }
  void ResetElementPositions(GameSnapshot&, const base::Logger&) override {
    Record({"ResetElementPositions"});
    SnapshotGuard guard = GuardSnapshot();
  }
  // Refuses every position. This method and SetPlayerPositionOf neither record a call nor take the
  // snapshot lock, so TakeCalls and Count do not show them.
  bool SetPlayerPosition(Player&, const Point&, const base::Logger&) override { return false; }
  std::optional<bool> SetPlayerPositionOf(GameSnapshot&, Team::Side, uint32_t, const Point&,
                                          const base::Logger&) override {
    return std::nullopt;
  }
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger&) override {
    Record({"ShiftPossession"});
    SnapshotGuard guard = GuardSnapshot();
    if (!snapshot.has_shot_clock()) return base::Error::New("no shot clock");
    ShotClock* clock = snapshot.mutable_shot_clock();
    // Possession passes to the other side with a full count: HOME with 12 turns left becomes AWAY
    // with 300. Without a shot clock the snapshot is left alone and only the record and the error
    // remain.
    clock->set_team_side(proto::GetOpponentSide(clock->team_side()));
    clock->set_remaining_turns(300);
    return {};
  }
  // Positions stay where they are; what a test can check is that the update was made, and with
  // which speed.
  void UpdatePlayerPosition(Player& player, Ball&, const base::Logger&) override {
    Record(CallOf("Update", player));
    SnapshotGuard guard = GuardSnapshot();
  }
  uint32_t WatchBallInGoalZone(Ball&, uint32_t turns) override {
    Record({"WatchBallInGoalZone"});
    SnapshotGuard guard = GuardSnapshot();
    // The ball is not looked at: every call adds one, so feeding the result back in gives 1, 2, 3
    // from a start of 0.
    return turns + 1;
  }

  // Decides CheckGoal, under the snapshot lock.
  void OnCheckGoal(std::function<std::pair<bool, Team::Side>(GameSnapshot&)> f) {
    std::lock_guard lock(mu_);
    check_goal_ = std::move(f);
  }
  // Runs `hook` once, on `thread`, when it next asks for the snapshot lock.
  void BeforeNextGuard(std::thread::id thread, std::function<void()> hook) {
    // There is one slot: arming again replaces a hook that has not run yet.
    std::lock_guard lock(mu_);
    hook_thread_ = thread;
    before_guard_ = std::move(hook);
  }
  // The calls made since the last TakeCalls.
  std::vector<Call> TakeCalls() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }
  // Counts over the whole life of the fake, whatever TakeCalls has removed. After three moves, a
  // TakeCalls and two more moves, Count("Move") is 5 while the next TakeCalls returns two.
  int Count(const std::string& op) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const Call& c : all_) n += c.op == op;
    return n;
  }

  std::atomic<bool> catch_succeeds{true};

 private:
  Call CallOf(std::string op, Player& player) {
    // Takes the snapshot lock and drops it on return, so an operation must call this before it
    // takes its own guard. Nesting the two would block until Acquire aborts.
    SnapshotGuard guard = GuardSnapshot();
    return {std::move(op), player.team_side(), player.number(), player.velocity().speed()};
  }
  void Record(Call call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    all_.push_back(std::move(call));
  }
  // The wait is bounded so that a guard held across a call ends in a message. The abort then ends
  // the whole test process, since the blocked thread has no lock to go on with.
  void Acquire() {
    if (!lock_.try_acquire_for(kPatience)) {
      ADD_FAILURE() << "the snapshot lock was never released (held across a call?)";
      std::abort();
    }
  }

  // The snapshot lock. A semaphore has no owning thread, so a guard may be released on another
  // thread than the one that took it, which a mutex would forbid.
  std::binary_semaphore lock_{1};
  // Guards the members below. It may be locked while lock_ is held, as CheckGoal does, but lock_
  // must never be waited for while it is held.
  std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<Call> all_;
  std::function<std::pair<bool, Team::Side>(GameSnapshot&)> check_goal_;
  std::function<void()> before_guard_;
  std::thread::id hook_thread_;
};

// The diffuser: keeps every event, copying what it needs under the snapshot
// lock like the real one.
class FakeDiffuser : public EventDiffuser {
 public:
  enum class Kind { kStateChange, kGameOver, kGoal, kNewPlayer, kLostPlayer, kBreakpoint, kReleased };
  // One diffused event. Fields that do not belong to its kind keep their defaults, so check kind
  // before reading reason, side or number.
  struct Event {
    Kind kind = Kind::kStateChange;
    int state = 0;     // the snapshot's state
    int previous = 0;  // state changes
    uint32_t turn = 0;
    EventGameOver::EndingReason reason = EventGameOver::TIME_IS_OVER;
    EventGameOver::BlameStop blame = EventGameOver::NORMAL;
    Team::Side side = Team::HOME;  // goals, players
    uint32_t number = 0;           // players
    EventDebugBreakpoint::Breakpoint breakpoint = EventDebugBreakpoint::ORDERS;
    base::TimePoint at;
  };

  explicit FakeDiffuser(Mutator& judge) : judge_(judge) {}

  // Like every method here that diffuses, this goes through From, which takes the snapshot lock,
  // and then Push. The caller must not hold the guard.
  void DiffuseDebugBreakpoint(GameSnapshot& s, EventDebugBreakpoint::Breakpoint b) override {
    Event e = From(Kind::kBreakpoint, s);
    e.breakpoint = b;
    Push(e);
  }
  void DiffuseDebugReleased(GameSnapshot& s) override { Push(From(Kind::kReleased, s)); }
  void DiffuseGameOver(GameSnapshot& s, EventGameOver::EndingReason r, EventGameOver::BlameStop b) override {
    Event e = From(Kind::kGameOver, s);
    e.reason = r;
    e.blame = b;
    Push(e);
  }
  void DiffuseGoal(GameSnapshot& s, Team::Side side) override {
    Event e = From(Kind::kGoal, s);
    e.side = side;
    Push(e);
  }
  void DiffuseLostPlayer(GameSnapshot& s, const Player& p) override {
    Event e = From(Kind::kLostPlayer, s);
    e.side = p.team_side();
    e.number = p.number();
    Push(e);
  }
  void DiffuseNewPlayer(GameSnapshot& s, const Player& p) override {
    Event e = From(Kind::kNewPlayer, s);
    e.side = p.team_side();
    e.number = p.number();
    Push(e);
  }
  void DiffuseStateChange(GameSnapshot& s, GameSnapshot::State previous) override {
    Event e = From(Kind::kStateChange, s);
    // The new state is read from the snapshot by From, so the machine must have written it before
    // diffusing; only the old one comes as an argument.
    e.previous = previous;
    Push(e);
  }

  // Returns a copy, so a test can walk through it while the match's thread keeps adding events.
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Event> OfKind(Kind kind) {
    std::vector<Event> out;
    for (const Event& e : Events()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits until some event satisfies `pred`; false after `timeout`.
  bool WaitFor(const std::function<bool(const Event&)>& pred, base::Duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    // Every wake-up scans all events from the first, so one that arrived before the call counts
    // and the wait returns at once. `pred` runs with mu_ held and must not call other methods of
    // this fake.
    return cv_.wait_for(lock, timeout, [&] {
      for (const Event& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    });
  }
  // Without a turn, any past entry into the state satisfies this. To wait for a later entry into
  // the same state, give its turn.
  bool WaitState(int state, std::optional<uint32_t> turn = std::nullopt, base::Duration timeout = kPatience) {
    return WaitFor(
        [&](const Event& e) { return e.kind == Kind::kStateChange && e.state == state && (!turn || e.turn == *turn); },
        timeout);
  }
  bool WaitGameOver(base::Duration timeout = kPatience) {
    return WaitFor([](const Event& e) { return e.kind == Kind::kGameOver; }, timeout);
  }

 private:
  Event From(Kind kind, GameSnapshot& s) {
    // Held until the event is filled, so state and turn belong together. It is released before
    // Push locks mu_, and the two are never nested here.
    SnapshotGuard guard = judge_.GuardSnapshot();
    Event e;
    e.kind = kind;
    e.state = s.state();
    e.turn = s.turn();
    e.at = base::Clock::now();
    return e;
  }
  void Push(const Event& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }

  Mutator& judge_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// The debugger: no breakpoint is ever waited for unless `hold` names one;
// resets and remote resumes are driven by the test.
class FakeDebugger : public Debugger {
 public:
  base::Error Close() override { return {}; }
  void OnResumeListeningPhase(const base::ContextPtr& ctx, std::function<void()> resume) override {
    std::lock_guard lock(mu_);
    resume_ctx_ = ctx;
    resume_ = std::move(resume);
  }
  void ResumeListeningPhase() override {
    base::ContextPtr ctx;
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      ctx = resume_ctx_;
      // Copied, not moved, so each later call runs the same callback again until another is
      // registered. The copies let the wait and the callback run without mu_. With nothing
      // registered the call does nothing.
      resume = resume_;
    }
    if (!resume) return;
    ctx->Wait();
    resume();
  }
  // Reading the request also clears it: one RequestReset gives one true, and several made before
  // the next check still give only one.
  bool ShouldReset() override { return reset_.exchange(false); }
  bool StopAt(const base::ContextPtr&, EventDebugBreakpoint::Breakpoint) override { return false; }
  base::Error Wait(EventDebugBreakpoint::Breakpoint breakpoint, base::Duration longest,
                   const std::function<void()>& on_pause) override {
    std::function<void()> while_held;
    {
      std::lock_guard lock(mu_);
      // Noted before the hold is checked, so LastLongest also reports waits that were turned down.
      longest_ = longest;
      // Without a matching hold the wait ends at once with an error and on_pause is not called. A
      // hold for another kind of breakpoint stays armed.
      if (!hold_ || *hold_ != breakpoint) return base::Error::New("debugger is closed");
      hold_.reset();
      while_held = std::move(while_held_);
    }
    // Runs after mu_ is released and the hold is cleared, so on_pause and while_held may use this
    // debugger, even to arm the next hold.
    on_pause();
    if (while_held) while_held();
    return {};
  }
  void WaitResetGame(const base::ContextPtr&) override {}

  // Holds the match once at the next breakpoint of this kind; `while_held`
  // runs on the match's thread during the hold, which then ends.
  void HoldOnce(EventDebugBreakpoint::Breakpoint b, std::function<void()> while_held = {}) {
    std::lock_guard lock(mu_);
    hold_ = b;
    while_held_ = std::move(while_held);
  }
  void RequestReset() { reset_.store(true); }
  base::Duration LastLongest() {
    std::lock_guard lock(mu_);
    return longest_;
  }

 private:
  std::mutex mu_;
  base::ContextPtr resume_ctx_;
  std::function<void()> resume_;
  std::optional<EventDebugBreakpoint::Breakpoint> hold_;
  std::function<void()> while_held_;
  base::Duration longest_{};
  std::atomic<bool> reset_{false};
};

// Lets the match start at once by default, as its first signal has already fired when the object
// is built; Hold swaps in one that has not.
class FakeStarter : public MatchStartTrigger {
 public:
  FakeStarter() { signal_->Fire(); }
  base::SignalPtr StartPlaying() override {
    std::lock_guard lock(mu_);
    return signal_;
  }
  // Makes StartPlaying return a signal that fires only on Fire().
  void Hold() {
    // Only later StartPlaying calls see the new signal; one handed out earlier stays fired. A test
    // gets the signal to fire from StartPlaying as well.
    std::lock_guard lock(mu_);
    signal_ = base::NewSignal();
  }

 private:
  std::mutex mu_;
  base::SignalPtr signal_ = base::NewSignal();
};

// A player's stream: keeps every frame it is sent.
class FakeStream : public SnapshotStream {
 public:
  FakeStream() { std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background()); }

  base::Error Send(const SnapshotFramePtr& frame) override {
    std::function<void(const SnapshotFramePtr&)> on_send;
    {
      std::lock_guard lock(mu_);
      // Recorded before fail is looked at, so a frame whose send returns an error still appears in
      // Frames and satisfies WaitFrame.
      frames_.push_back(frame);
      on_send = on_send_;
      cv_.notify_all();
    }
    // Runs without mu_, so the callback may call Frames, Hold or Release on this stream.
    if (on_send) on_send(frame);
    if (fail.load()) return base::Error::New("stream broken");
    return {};
  }
  // A held stream keeps its sends in flight (as a transport that has not
  // taken the bytes yet) until Release.
  void StartSend(const SnapshotFramePtr& frame, std::function<void(base::Error)> done) override {
    // Even on a held stream the frame is recorded and OnSend runs right away; only `done` is kept
    // back. The error is settled here too, so changing fail before Release does not alter it.
    base::Error err = Send(frame);
    {
      std::lock_guard lock(mu_);
      if (held_) {
        in_flight_.push_back([done = std::move(done), err] { done(err); });
        return;
      }
    }
    done(err);
  }
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    std::vector<std::function<void()>> pending;
    {
      std::lock_guard lock(mu_);
      held_ = false;
      // Emptying the queue under the lock lets the callbacks run without it, so a `done` may start
      // another send. They run on the releasing thread, in the order the sends were queued.
      pending.swap(in_flight_);
    }
    for (auto& complete : pending) complete();
  }

  base::ContextPtr Context() override { return ctx_; }

  // Only cancels the context the server sees; Send keeps recording frames and succeeds unless fail
  // is set.
  void Close() { cancel_(); }
  std::vector<SnapshotFramePtr> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits for a frame with this state (and turn).
  bool WaitFrame(int state, std::optional<uint32_t> turn = std::nullopt, base::Duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    // Frames received before the call count as well, so a frame that has already arrived ends the
    // wait at once.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& f : frames_) {
        if (f->Message().state() == state && (!turn || f->Message().turn() == *turn)) return true;
      }
      return false;
    });
  }
  // Called on the sending thread after each frame is recorded.
  void OnSend(std::function<void(const SnapshotFramePtr&)> f) {
    std::lock_guard lock(mu_);
    on_send_ = std::move(f);
  }

  std::atomic<bool> fail{false};

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<SnapshotFramePtr> frames_;
  std::function<void(const SnapshotFramePtr&)> on_send_;
  bool held_ = false;                              // guarded by mu_
  std::vector<std::function<void()>> in_flight_;  // guarded by mu_
};

// A valid initial position for a field player (numbers 2..11); goalkeepers
// may ask for anything.
inline Point FieldPosition(Team::Side side, uint32_t number) {
  // Three columns, filled row by row: number 7 gives 5 % 3 = 2 and 5 / 3 = 1, so x = 7000 and y =
  // 3500, mirrored to x = 13000 for AWAY. Numbers below 2 must not be passed, as the unsigned
  // subtraction would wrap.
  const int32_t x = 3000 + static_cast<int32_t>((number - 2) % 3) * 2000;
  const int32_t y = 1000 + static_cast<int32_t>((number - 2) / 3) * 2500;
  return proto::MakePoint(side == Team::HOME ? x : 20000 - x, y);
}

inline JoinRequest JoinOf(Team::Side side, uint32_t number, std::optional<Point> at = std::nullopt) {
  JoinRequest r;
  r.set_team_side(side);
  r.set_number(number);
  // A position given by the test wins and is not checked, so refused positions can be tried too.
  if (at) {
    *r.mutable_init_position() = *at;
  } else if (number >= 2 && number <= 11) {
    *r.mutable_init_position() = FieldPosition(side, number);
  } else {  // a goalkeeper, or a number that is refused anyway
    *r.mutable_init_position() = proto::MakePoint(side == Team::HOME ? 500 : 19500, 5000);
  }
  return r;
}

inline std::string Key(Team::Side side, uint32_t number) {
  // Gives keys such as "HOME-7", under which the harness files a player's stream and token.
  return base::Sprintf("%s-%d", Team::Side_Name(side), number);
}

inline OrderSet OrdersFor(uint32_t turn, std::vector<Order> orders = {}) {
  OrderSet set;
  set.set_turn(turn);
  // Orders keep the order of the vector; an empty one gives a set that carries only the turn.
  for (Order& o : orders) *set.add_orders() = std::move(o);
  return set;
}

inline Order MoveOrder(double speed = 50) {
  Order o;
  *o.mutable_move()->mutable_velocity() = proto::MakeVelocity(1, 0, speed);
  return o;
}
inline Order JumpOrder(double speed = 150) {
  Order o;
  *o.mutable_jump()->mutable_velocity() = proto::MakeVelocity(0, 1, speed);
  return o;
}
inline Order KickOrder(double speed = 200) {
  Order o;
  *o.mutable_kick()->mutable_velocity() = proto::MakeVelocity(1, 0, speed);
  return o;
}
inline Order CatchOrder() {
  Order o;
  // Calling the accessor is enough to mark the order as a catch, whose message stays empty.
  o.mutable_catch_();
  return o;
}

// One KavexServer on fakes, with short durations, its loop on a thread.
class MatchHarness {
 public:
  MatchHarness() {
    // Longer than kPatience, like the other one-hour limits here, so these phases do not run out
    // while a test waits; a test of a timeout must shorten the value first.
    config.WaitingDuration = 1h;
    config.ListeningDuration = 1ms;
    config.GetReadyDuration = 0ms;
    config.ListeningMode = config::kListeningWait;
    config.KnockoutTimeLimit = 1h;
    config.HomeTeam.Name = "home";
    config.AwayTeam.Name = "away";
    options.LateJoinDelay = 1h;
    options.BreakpointWait = 600s;
    options.StopPoll = 20ms;
    // Comes after the settings because the snapshot is made from them. Changing config later does
    // not rebuild it.
    snapshot = InitGameSnapShot(config);
  }
  ~MatchHarness() {
    // Destroying a thread that can still be joined would terminate the process, so a running loop
    // is stopped and joined first. Nothing is left to do if Run was never called or StopAndJoin
    // succeeded.
    if (loop_.joinable()) {
      server->Stop(Deadline(kPatience));
      loop_.join();
    }
  }

  // Builds the server; the snapshot may be prepared before.
  KavexServer& Build() {
    // Changes to config, options, log_target or snapshot have to be made before this call, and
    // therefore before Run, which builds the server when the test has not.
    server = NewGamer(base::Logger(log_target ? log_target : log_sink).Named("gamer"), base::Logger(dev_sink), snapshot,
                      diffuser, judge, config, bug, starter, options);
    return *server;
  }
  void Run() {
    if (!server) Build();
    loop_ = std::thread([this] {
      start_error = server->Start();
      // Set after start_error is written, so a test that sees it true can read start_error without
      // joining the thread.
      start_returned.store(true);
    });
  }
  void StopAndJoin() {
    // On failure this returns before the join and the loop stays joinable; the destructor then
    // tries to stop it again.
    ASSERT_TRUE(server->Stop(Deadline(kPatience)).ok());
    loop_.join();
  }
  // Meant for calls such as BeforeNextGuard; it names the loop only between Run and the join.
  std::thread::id LoopThread() const { return loop_.get_id(); }
  static base::ContextPtr Deadline(base::Duration d) {
    return base::Context::WithTimeout(base::Context::Background(), d).first;
  }

  base::Result<Registration> Register(const JoinRequest& request) {
    auto stream = std::make_shared<FakeStream>();
    auto result = server->RegisterPlayer(request, stream);
    // Only an accepted player is filed. A refused duplicate leaves the first stream and token in
    // place, while an accepted return replaces them.
    if (result.ok()) {
      std::lock_guard lock(mu_);
      streams[Key(request.team_side(), request.number())] = stream;
      tokens[Key(request.team_side(), request.number())] = result->token;
    }
    return result;
  }
  void RegisterTeam(Team::Side side, int players) {
    // Starts with the goalkeeper, number 1. The assertion leaves only this method, so after a
    // refusal the rest of the team is missing but the calling test goes on.
    for (int n = 1; n <= players; ++n) {
      auto r = Register(JoinOf(side, n));
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  void RegisterAll() {
    RegisterTeam(Team::HOME, 11);
    RegisterTeam(Team::AWAY, 11);
  }
  std::shared_ptr<FakeStream> Stream(Team::Side side, uint32_t number) {
    std::lock_guard lock(mu_);
    // Throws when the player was never accepted, so register before asking.
    return streams.at(Key(side, number));
  }
  OrderResponse::StatusCode Send(Team::Side side, uint32_t number, const OrderSet& set) {
    JoinRequest r = JoinOf(side, number);
    // Only the status code is passed on. The request serves to name the sender by side and number,
    // and need not match a registered player.
    return server->ProcessOrder(r, set).first;
  }
  uint32_t Turn() {
    // Must not be called while the same thread holds the snapshot guard, for instance from an
    // OnCheckGoal function.
    SnapshotGuard guard = judge.GuardSnapshot();
    return snapshot->turn();
  }

  config::Configuration config;
  KavexServerOptions options;
  std::shared_ptr<base::MemorySink> log_sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::MemorySink> dev_sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::Sink> log_target;  // replaces log_sink when set
  // The order of these members matters: the diffuser is built on the judge, and the server,
  // declared after all the fakes it is given, is destroyed before them.
  FakeMutator judge;
  FakeDiffuser diffuser{judge};
  FakeDebugger bug;
  FakeStarter starter;
  // Shared with the server, so once the loop runs, read or change it only under
  // judge.GuardSnapshot().
  std::shared_ptr<GameSnapshot> snapshot;
  std::unique_ptr<KavexServer> server;
  std::map<std::string, std::shared_ptr<FakeStream>> streams;
  std::map<std::string, base::ContextPtr> tokens;  // the player tokens
  std::atomic<bool> start_returned{false};
  base::Error start_error;

 private:
  std::mutex mu_;
  std::thread loop_;
};

}  // namespace kavex::machine
