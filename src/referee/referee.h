// The referee: the one place where the match changes by the rules of the
// game. Executes the players' orders, moves players and the ball, keeps a
// held ball at its holder's feet, bounces the ball off the field's edges,
// counts goals, clears a ball that lingers in a goal zone, hands possession
// over when the shot clock runs out and puts everything back in place for a
// kick-off.
//
// Invariants kept on the live snapshot (for the records it is given):
//   - every direction stored for a player or a moving ball has length 100;
//     speeds stay within their caps (|speed| <= 100 for a move, 200 for a
//     goalkeeper's jump, 400 for the ball);
//   - no value that is not a finite number is ever stored: orders carrying
//     NaN or infinite numbers are refused with a warning before anything
//     changes;
//   - positions stay inside the field, a field player never stands inside a
//     goal zone and a goalkeeper stands on its own goal line, y in 3700..6300;
//   - the ball has at most one holder, designated by (team_side, number);
//     while held, the ball lies 200 units in front of the holder's record and
//     Ball.holder is refreshed from that record by every operation that
//     touches the holder.
//
// Thread-safety: the snapshot lock is a binary semaphore (it may be released
// by another thread than the one that took it). Every public
// operation takes it exactly once for its whole run and never calls another
// public operation; the internal steps assume it is held. It is not
// reentrant: a caller holding GuardSnapshot() or a LockSnapshotForReading()
// hold must not call an operation. Records passed by reference must belong
// to the live snapshot the lock guards and outlive the call.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "rules/contracts.h"
#include "server.pb.h"

namespace kavex::referee {

// A lock with one permit that any thread may release, like
// std::binary_semaphore, but whose uncontended acquire and release stay in
// user space (libstdc++'s semaphore makes a futex call on every release).
class ABSL_LOCKABLE SnapshotLock {
 public:
  void acquire() ABSL_EXCLUSIVE_LOCK_FUNCTION() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return;
    if (expected != kContended) expected = state_.exchange(kContended, std::memory_order_acquire);
    while (expected != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      expected = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void release() ABSL_UNLOCK_FUNCTION() {
    if (state_.exchange(kFree, std::memory_order_release) == kContended) state_.notify_one();
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kTaken = 1;      // taken, nobody waits
  static constexpr int kContended = 2;  // taken, someone may wait
  std::atomic<int> state_{kFree};
};

// "wrong state: it cannot shit possetiong when shot clock is not set ".
const base::Error& ErrShotClockNotSet();
// An order (move, kick from the holder, jump from a goalkeeper) whose
// velocity or direction is absent: "order velocity is not set".
const base::Error& ErrOrderWithoutVelocity();

class Referee final : public rules::Mutator {
 public:
  // `logger` is kept for the referee's own messages; the operations log
  // through the logger passed to each call.
  explicit Referee(base::Logger logger);
  ~Referee() override ABSL_LOCKS_EXCLUDED(deadlineMu_);
  Referee(const Referee&) = delete;
  Referee& operator=(const Referee&) = delete;

  // SnapshotLocker. Takes the snapshot lock and hands it to the guard, which
  // the lock checks cannot follow.
  rules::SnapshotGuard GuardSnapshot() override ABSL_NO_THREAD_SAFETY_ANALYSIS;

  // Mutator.
  std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch& order,
                         const base::Logger& logger) override ABSL_LOCKS_EXCLUDED(locker_);
  base::Error ExecuteJumpOrder(Player& player, Ball& ball, const Jump& order, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  base::Error ExecuteKickOrder(Ball& ball, Player& player, const Kick& order, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  base::Error ExecuteMoveOrder(Player& player, Ball& ball, const Move& order, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  // Returns with the snapshot lock taken; it is given back by the function
  // returned or by the end of `ctx`, whichever comes first (a hand-over the
  // lock checks cannot follow).
  std::function<void()> LockSnapshotForReading(const base::ContextPtr& ctx) override
      ABSL_LOCKS_EXCLUDED(holdMu_) ABSL_NO_THREAD_SAFETY_ANALYSIS;
  void MoveBall(Ball& ball) override ABSL_LOCKS_EXCLUDED(locker_);
  void ResetElementPositions(GameSnapshot& snapshot, const base::Logger& logger) override ABSL_LOCKS_EXCLUDED(locker_);
  bool SetPlayerPosition(Player& player, const Point& target, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  std::optional<bool> SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number, const Point& target,
                                          const base::Logger& logger) override ABSL_LOCKS_EXCLUDED(locker_);
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger& logger) override ABSL_LOCKS_EXCLUDED(locker_);
  void UpdatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) override
      ABSL_LOCKS_EXCLUDED(locker_);
  uint32_t WatchBallInGoalZone(Ball& ball, uint32_t turns) override ABSL_LOCKS_EXCLUDED(locker_);

 private:
  // The internal steps.
  void updatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);
  bool setPlayerPosition(Player& player, const Point& target) ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);
  void moveBall(Ball& ball) ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);
  bool fixBallPosition(Ball& ball) ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);
  // Makes `holder` (a record of the live snapshot) the ball's holder: the
  // ball goes 200 in front of it with its velocity, Ball.holder becomes a copy
  // of the record, and a ball that would lie outside the field bounces in and
  // is free.
  void syncBallPositionWithHolder(Ball& ball, const Player& holder) ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);
  void applyKickProperties(Ball& ball, Velocity velocity) ABSL_EXCLUSIVE_LOCKS_REQUIRED(locker_);

  // Observes the deadline of a reading hold's token so that the hold ends
  // when the deadline passes even if nobody else looks at the token.
  void watchDeadline(base::ContextPtr token) ABSL_LOCKS_EXCLUDED(deadlineMu_);
  void deadlineLoop() ABSL_LOCKS_EXCLUDED(deadlineMu_);
  // A deadline to watch, or the referee stops.
  bool deadlineLoopHasWork() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(deadlineMu_) {
    return stopping_ || pending_deadline_ != nullptr;
  }

  const base::Logger logger_;
  SnapshotLock locker_;

  absl::Mutex holdMu_;
  base::ContextPtr held_token_ ABSL_GUARDED_BY(holdMu_);  // the token of the latest reading hold

  absl::Mutex deadlineMu_;
  base::ContextPtr pending_deadline_ ABSL_GUARDED_BY(deadlineMu_);
  bool stopping_ ABSL_GUARDED_BY(deadlineMu_) = false;
  base::Signal stop_;
  // Started with the first hold whose token has a deadline.
  std::thread deadline_waiter_ ABSL_GUARDED_BY(deadlineMu_);
};

std::unique_ptr<Referee> NewMutator(base::Logger logger);

}  // namespace kavex::referee
