// Test doubles of the state machine's collaborators: the referee, the
// diffuser, the debugger and the start trigger; the player stream and the
// harness that runs a Match on them are in match_harness_test.h.
// Test-only.
//
// The fake referee guards the snapshot with a binary semaphore, as the real
// one does, and takes it inside its own operations and inside the fake
// diffuser: a machine that calls either while holding the guard blocks, and
// the fake then fails the test instead of hanging.
#pragma once

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>  // std::call_once
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "match/states.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "rules/contracts.h"

namespace kavex::match {

using namespace std::chrono_literals;

// Generous bound for anything a test waits for.
inline constexpr base::Duration kPatience = 60s;

// What the state machine can see of its private parts, for tests.
class MatchInspector {
 public:
  explicit MatchInspector(Match& server) : server_(server) {}
  // Ids of the connection records, HOME first, by number.
  std::vector<std::string> RecordIds() {
    absl::MutexLock lock(&server_.playerRegistrationMu_);
    std::vector<std::string> ids;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (auto& [number, record] : server_.playersMap_[side]) ids.push_back(record.id);
    }
    return ids;
  }
  // Whether every record points at the player of its side and number in the
  // live snapshot, and every listed player has a record.
  bool RecordsMatchTeams() {
    absl::MutexLock lock(&server_.playerRegistrationMu_);
    rules::SnapshotGuard guard = server_.referee_.GuardSnapshot();
    size_t listed = 0;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      const Team& team = proto::GetTeam(*server_.snapshot_, side);
      listed += team.players_size();
      for (const Player& p : team.players()) {
        auto it = server_.playersMap_[side].find(p.number());
        if (it == server_.playersMap_[side].end() || it->second.player != &p) return false;
      }
    }
    return listed == server_.playersMap_[Team::HOME].size() + server_.playersMap_[Team::AWAY].size();
  }
  uint8_t JumpCounter(Team::Side side, uint32_t number) {
    absl::MutexLock lock(&server_.playerRegistrationMu_);
    return server_.playersMap_[side].at(number).JumpCounter;
  }

 private:
  Match& server_;
};

// The referee: records every operation and changes only what a test needs.
class FakeMutator : public rules::Mutator {
 public:
  struct Call {
    std::string op;
    Team::Side side = Team::HOME;
    uint32_t number = 0;
    double speed = 0;  // the player's speed when the call began
  };

  rules::SnapshotGuard GuardSnapshot() override {
    std::function<void()> hook;
    {
      absl::MutexLock lock(&mu_);
      if (before_guard_ && std::this_thread::get_id() == hook_thread_) hook = std::exchange(before_guard_, nullptr);
    }
    if (hook) hook();
    Acquire();
    return rules::SnapshotGuard([this] { lock_.release(); });
  }

  std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger&) override {
    Record({"CheckGoal"});
    rules::SnapshotGuard guard = GuardSnapshot();
    absl::MutexLock lock(&mu_);
    if (check_goal_) return check_goal_(snapshot);
    return {false, Team::AWAY};
  }
  bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch&, const base::Logger&) override {
    Record(CallOf("Catch", player));
    const bool caught = catch_succeeds.load();
    if (caught) {
      rules::SnapshotGuard guard = GuardSnapshot();
      *snapshot.mutable_ball()->mutable_holder() = player;
    }
    return caught;
  }
  base::Error ExecuteJumpOrder(Player& player, Ball&, const Jump& order, const base::Logger&) override {
    Record(CallOf("Jump", player));
    if (!order.has_velocity()) return base::Error::New("jump without velocity");
    if (player.number() == 1) {
      rules::SnapshotGuard guard = GuardSnapshot();
      *player.mutable_velocity() = order.velocity();
    }
    return {};
  }
  base::Error ExecuteKickOrder(Ball&, Player& player, const Kick& order, const base::Logger&) override {
    Record(CallOf("Kick", player));
    if (!order.has_velocity()) return base::Error::New("kick without velocity");
    return {};
  }
  base::Error ExecuteMoveOrder(Player& player, Ball&, const Move& order, const base::Logger&) override {
    Record(CallOf("Move", player));
    if (!order.has_velocity()) return base::Error::New("move without velocity");
    rules::SnapshotGuard guard = GuardSnapshot();
    *player.mutable_velocity() = order.velocity();
    return {};
  }
  std::function<void()> LockSnapshotForReading(const base::ContextPtr&) override {
    Acquire();
    auto once = std::make_shared<std::once_flag>();
    return [this, once] { std::call_once(*once, [this] { lock_.release(); }); };
  }
  void MoveBall(Ball&) override {
    Record({"MoveBall"});
    rules::SnapshotGuard guard = GuardSnapshot();
  }
  void ResetElementPositions(GameSnapshot&, const base::Logger&) override {
    Record({"ResetElementPositions"});
    rules::SnapshotGuard guard = GuardSnapshot();
  }
  bool SetPlayerPosition(Player&, const Point&, const base::Logger&) override { return false; }
  std::optional<bool> SetPlayerPositionOf(GameSnapshot&, Team::Side, uint32_t, const Point&,
                                          const base::Logger&) override {
    return std::nullopt;
  }
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger&) override {
    Record({"ShiftPossession"});
    rules::SnapshotGuard guard = GuardSnapshot();
    if (!snapshot.has_shot_clock()) return base::Error::New("no shot clock");
    ShotClock* clock = snapshot.mutable_shot_clock();
    clock->set_team_side(proto::GetOpponentSide(clock->team_side()));
    clock->set_remaining_turns(300);
    return {};
  }
  void UpdatePlayerPosition(Player& player, Ball&, const base::Logger&) override {
    Record(CallOf("Update", player));
    rules::SnapshotGuard guard = GuardSnapshot();
  }
  uint32_t WatchBallInGoalZone(Ball&, uint32_t turns) override {
    Record({"WatchBallInGoalZone"});
    rules::SnapshotGuard guard = GuardSnapshot();
    return turns + 1;
  }

  // Decides CheckGoal, under the snapshot lock.
  void OnCheckGoal(std::function<std::pair<bool, Team::Side>(GameSnapshot&)> f) {
    absl::MutexLock lock(&mu_);
    check_goal_ = std::move(f);
  }
  // Runs `hook` once, on `thread`, when it next asks for the snapshot lock.
  void BeforeNextGuard(std::thread::id thread, std::function<void()> hook) {
    absl::MutexLock lock(&mu_);
    hook_thread_ = thread;
    before_guard_ = std::move(hook);
  }
  // The calls made since the last TakeCalls.
  std::vector<Call> TakeCalls() {
    absl::MutexLock lock(&mu_);
    return std::exchange(calls_, {});
  }
  int Count(const std::string& op) {
    absl::MutexLock lock(&mu_);
    int n = 0;
    for (const Call& c : all_) n += c.op == op;
    return n;
  }

  std::atomic<bool> catch_succeeds{true};

 private:
  Call CallOf(std::string op, Player& player) {
    rules::SnapshotGuard guard = GuardSnapshot();
    return {std::move(op), player.team_side(), player.number(), player.velocity().speed()};
  }
  void Record(Call call) {
    absl::MutexLock lock(&mu_);
    calls_.push_back(call);
    all_.push_back(std::move(call));
  }
  void Acquire() {
    if (!lock_.try_acquire_for(kPatience)) {
      ADD_FAILURE() << "the snapshot lock was never released (held across a call?)";
      std::abort();
    }
  }

  std::binary_semaphore lock_{1};
  absl::Mutex mu_;
  std::vector<Call> calls_;
  std::vector<Call> all_;
  std::function<std::pair<bool, Team::Side>(GameSnapshot&)> check_goal_;
  std::function<void()> before_guard_;
  std::thread::id hook_thread_;
};

// The diffuser: keeps every event, copying what it needs under the snapshot
// lock like the real one.
class FakeDiffuser : public rules::EventDiffuser {
 public:
  enum class Kind { kStateChange, kGameOver, kGoal, kNewPlayer, kLostPlayer, kBreakpoint, kReleased };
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

  explicit FakeDiffuser(rules::Mutator& referee) : referee_(referee) {}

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
    e.previous = previous;
    Push(e);
  }

  std::vector<Event> Events() {
    absl::MutexLock lock(&mu_);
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
    absl::MutexLock lock(&mu_);
    const auto seen = [&] {
      for (const Event& e : events_) {
        if (pred(e)) return true;
      }
      return false;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&seen), absl::FromChrono(timeout));
  }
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
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    Event e;
    e.kind = kind;
    e.state = s.state();
    e.turn = s.turn();
    e.at = base::Clock::now();
    return e;
  }
  void Push(const Event& e) {
    absl::MutexLock lock(&mu_);
    events_.push_back(e);
  }

  rules::Mutator& referee_;
  absl::Mutex mu_;
  std::vector<Event> events_;
};

// The debugger: no breakpoint is ever waited for unless `hold` names one;
// resets and remote resumes are driven by the test.
class FakeDebugger : public rules::Debugger {
 public:
  base::Error Close() override { return {}; }
  void OnResumeListeningPhase(const base::ContextPtr& ctx, std::function<void()> resume) override {
    absl::MutexLock lock(&mu_);
    resume_ctx_ = ctx;
    resume_ = std::move(resume);
  }
  void ResumeListeningPhase() override {
    base::ContextPtr ctx;
    std::function<void()> resume;
    {
      absl::MutexLock lock(&mu_);
      ctx = resume_ctx_;
      resume = resume_;
    }
    if (!resume) return;
    ctx->Wait();
    resume();
  }
  bool ShouldReset() override { return reset_.exchange(false); }
  bool StopAt(const base::ContextPtr&, EventDebugBreakpoint::Breakpoint) override { return false; }
  base::Error Wait(EventDebugBreakpoint::Breakpoint breakpoint, base::Duration longest,
                   const std::function<void()>& on_pause) override {
    std::function<void()> while_held;
    {
      absl::MutexLock lock(&mu_);
      longest_ = longest;
      if (!hold_ || *hold_ != breakpoint) return base::Error::New("debugger is closed");
      hold_.reset();
      while_held = std::move(while_held_);
    }
    on_pause();
    if (while_held) while_held();
    return {};
  }
  void WaitResetGame(const base::ContextPtr&) override {}

  // Holds the match once at the next breakpoint of this kind; `while_held`
  // runs on the match's thread during the hold, which then ends.
  void HoldOnce(EventDebugBreakpoint::Breakpoint b, std::function<void()> while_held = {}) {
    absl::MutexLock lock(&mu_);
    hold_ = b;
    while_held_ = std::move(while_held);
  }
  void RequestReset() { reset_.store(true); }
  base::Duration LastLongest() {
    absl::MutexLock lock(&mu_);
    return longest_;
  }

 private:
  absl::Mutex mu_;
  base::ContextPtr resume_ctx_;
  std::function<void()> resume_;
  std::optional<EventDebugBreakpoint::Breakpoint> hold_;
  std::function<void()> while_held_;
  base::Duration longest_{};
  std::atomic<bool> reset_{false};
};

class FakeStarter : public rules::MatchStartTrigger {
 public:
  FakeStarter() { signal_->Fire(); }
  base::SignalPtr StartPlaying() override {
    absl::MutexLock lock(&mu_);
    return signal_;
  }
  // Makes StartPlaying return a signal that fires only on Fire().
  void Hold() {
    absl::MutexLock lock(&mu_);
    signal_ = base::NewSignal();
  }

 private:
  absl::Mutex mu_;
  base::SignalPtr signal_ = base::NewSignal();
};

}  // namespace kavex::match
