// The match state machine's contracts: the interfaces it consumes (Mutator,
// EventDiffuser, Debugger, MatchStartTrigger, MatchObserver), the player
// stream it sends snapshots on, the PlayerFacingMatch operations it offers to the Game
// endpoint, and StopRequest, why a match ended. The modules around the match
// see it only through these.
//
// The snapshot lock (Mutator::GuardSnapshot, LockSnapshotForReading) guards
// the live snapshot: Mutator operations take it themselves, so a caller
// holds no guard when it calls one, nor while delivering an event. It is the
// innermost lock but one of the match (machine/states.h lists them all).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/signal.h"
#include "broadcast.pb.h"
#include "proto/snapshot.h"
#include "server.pb.h"

namespace kavex::rules {

using SnapshotFrame = proto::Frozen<GameSnapshot>;
using SnapshotFramePtr = std::shared_ptr<const SnapshotFrame>;

// Why a match ended; also an error value reading
// "stoped due to <reason> (blame <blame>)".
struct StopRequest {
  EventGameOver::EndingReason Reason = EventGameOver::TIME_IS_OVER;
  EventGameOver::BlameStop Blame = EventGameOver::NORMAL;
  std::string ErrorText() const;
  base::Error AsError() const { return base::Error::New(ErrorText()); }
};

// The name of an ending reason or a blame, or its number when it has none.
std::string ReasonName(EventGameOver::EndingReason reason);
std::string BlameName(EventGameOver::BlameStop blame);

// Releases a lock when destroyed; movable, not copyable.
class SnapshotGuard {
 public:
  SnapshotGuard() = default;
  explicit SnapshotGuard(std::function<void()> release) : release_(std::move(release)) {}
  SnapshotGuard(SnapshotGuard&& o) noexcept : release_(std::exchange(o.release_, nullptr)) {}
  SnapshotGuard& operator=(SnapshotGuard&& o) noexcept {
    Release();
    release_ = std::exchange(o.release_, nullptr);
    return *this;
  }
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;
  ~SnapshotGuard() { Release(); }
  void Release() {
    if (release_) std::exchange(release_, nullptr)();
  }

 private:
  std::function<void()> release_;
};

// Exclusive access to the live snapshot for a short critical section.
class SnapshotLocker {
 public:
  virtual ~SnapshotLocker() = default;
  virtual SnapshotGuard GuardSnapshot() = 0;
};

// The referee: every change of the match by the rules of the game. Each
// operation takes the snapshot lock itself where it touches shared state;
// callers hold no guard when they call one.
class Mutator : public SnapshotLocker {
 public:
  // Adds the goal to the scoring team's score itself. The side is meaningful
  // only when a goal was scored.
  virtual std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger& logger) = 0;
  virtual bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch& order,
                                 const base::Logger& logger) = 0;
  // An error when the order's velocity (or its direction) is absent; nothing
  // has changed then.
  virtual base::Error ExecuteJumpOrder(Player& player, Ball& ball, const Jump& order, const base::Logger& logger) = 0;
  virtual base::Error ExecuteKickOrder(Ball& ball, Player& player, const Kick& order, const base::Logger& logger) = 0;
  virtual base::Error ExecuteMoveOrder(Player& player, Ball& ball, const Move& order, const base::Logger& logger) = 0;
  // Takes the lock and returns the function that releases it; the lock is
  // also released when `ctx` ends. Releasing twice is harmless.
  virtual std::function<void()> LockSnapshotForReading(const base::ContextPtr& ctx) = 0;
  virtual void MoveBall(Ball& ball) = 0;
  virtual void ResetElementPositions(GameSnapshot& snapshot, const base::Logger& logger) = 0;
  // Returns whether the move was blocked (a field player at a goal zone).
  virtual bool SetPlayerPosition(Player& player, const Point& target, const base::Logger& logger) = 0;
  // Finds the player by side and number and moves it, in one critical
  // section; none when there is no such player, else whether it was blocked.
  virtual std::optional<bool> SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number,
                                                  const Point& target, const base::Logger& logger) = 0;
  virtual base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger& logger) = 0;
  virtual void UpdatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) = 0;
  // The new count of consecutive turns the ball ended inside a goal zone.
  virtual uint32_t WatchBallInGoalZone(Ball& ball, uint32_t turns) = 0;
};

// Announces every happening of the match to the watchers. Each operation
// copies what it needs from the live snapshot before it returns.
class EventDiffuser {
 public:
  virtual ~EventDiffuser() = default;
  virtual void DiffuseDebugBreakpoint(GameSnapshot& snapshot, EventDebugBreakpoint::Breakpoint breakpoint) = 0;
  virtual void DiffuseDebugReleased(GameSnapshot& snapshot) = 0;
  virtual void DiffuseGameOver(GameSnapshot& snapshot, EventGameOver::EndingReason reason,
                               EventGameOver::BlameStop blame) = 0;
  virtual void DiffuseGoal(GameSnapshot& snapshot, Team::Side side) = 0;
  virtual void DiffuseLostPlayer(GameSnapshot& snapshot, const Player& player) = 0;
  virtual void DiffuseNewPlayer(GameSnapshot& snapshot, const Player& player) = 0;
  // The snapshot already holds the new state.
  virtual void DiffuseStateChange(GameSnapshot& snapshot, GameSnapshot::State previous) = 0;
};

// Development breakpoints, reset requests and the remote end of a listening
// phase.
class Debugger {
 public:
  virtual ~Debugger() = default;
  virtual base::Error Close() = 0;
  virtual void OnResumeListeningPhase(const base::ContextPtr& ctx, std::function<void()> resume) = 0;
  virtual void ResumeListeningPhase() = 0;
  // Never blocks; true exactly when a reset was requested and not yet taken.
  virtual bool ShouldReset() = 0;
  virtual bool StopAt(const base::ContextPtr& ctx, EventDebugBreakpoint::Breakpoint breakpoint) = 0;
  // When a developer asked to stop at exactly this breakpoint: calls
  // `on_pause` once and blocks until released (no error) or `longest` passed
  // (error). Otherwise returns an error at once.
  virtual base::Error Wait(EventDebugBreakpoint::Breakpoint breakpoint, base::Duration longest,
                           const std::function<void()>& on_pause) = 0;
  virtual void WaitResetGame(const base::ContextPtr& ctx) = 0;
};

// Tells when the match may kick off.
class MatchStartTrigger {
 public:
  virtual ~MatchStartTrigger() = default;
  virtual base::SignalPtr StartPlaying() = 0;
};

// Told, on the match thread, of every state the match enters and of what a
// played turn brought about. The training assistant keeps its controller in
// step with the match through it. Calls must be short and must not call back
// into the match.
class MatchObserver {
 public:
  virtual ~MatchObserver() = default;
  // The snapshot already holds `state`; called before the state's event goes
  // out.
  virtual void OnStateChange(GameSnapshot::State state) = 0;
  // At the end of every PLAYING step: whether a goal was scored, and whether
  // the ball, too long in a goal zone, was cleared.
  virtual void OnTurnPlayed(bool goal, bool goal_zone_cleared) = 0;
};

// A player's open JoinATeam stream, as the match sees it.
class SnapshotStream {
 public:
  virtual ~SnapshotStream() = default;
  // Sends one snapshot; returns once the transport has taken it or failed.
  virtual base::Error Send(const SnapshotFramePtr& snapshot) = 0;
  // Starts sending one snapshot and may return before the transport has
  // taken it: `done` is called exactly once, on any thread, with what Send
  // would have returned. One send at a time per stream. This default sends
  // at once and then calls `done`.
  virtual void StartSend(const SnapshotFramePtr& snapshot, std::function<void(base::Error)> done) {
    done(Send(snapshot));
  }
  // The stream's own token: done when the call ends (the bot left or its
  // connection broke).
  virtual base::ContextPtr Context() = 0;
};

// What RegisterPlayer gives the Game endpoint: the player token (done when
// the match stops serving the player) and the player id ("HOME-7").
struct Registration {
  base::ContextPtr token;
  std::string id;
};

// The match as the Game endpoint sees it.
class PlayerFacingMatch {
 public:
  virtual ~PlayerFacingMatch() = default;
  virtual base::Error DropPlayer(Team::Side side, uint32_t number) = 0;
  // Refusals come as codes; the error is always none.
  virtual std::pair<OrderResponse::StatusCode, base::Error> ProcessOrder(const JoinRequest& request,
                                                                         OrderSet orders) = 0;
  virtual base::Result<Registration> RegisterPlayer(const JoinRequest& request,
                                                    std::shared_ptr<SnapshotStream> stream) = 0;
  virtual GameSnapshot::State State() = 0;
};

}  // namespace kavex::rules
