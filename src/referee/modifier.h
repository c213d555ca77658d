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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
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
class SnapshotLock {
 public:
  void acquire() {
    int expected = kFree;
    if (state_.compare_exchange_strong(expected, kTaken, std::memory_order_acquire)) return;
    if (expected != kContended) expected = state_.exchange(kContended, std::memory_order_acquire);
    while (expected != kFree) {
      state_.wait(kContended, std::memory_order_relaxed);
      expected = state_.exchange(kContended, std::memory_order_acquire);
    }
  }
  void release() {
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

class Modifier final : public rules::Mutator {
 public:
  // `logger` is kept for the referee's own messages; the operations log
  // through the logger passed to each call.
  explicit Modifier(base::Logger logger);
  ~Modifier() override;
  Modifier(const Modifier&) = delete;
  Modifier& operator=(const Modifier&) = delete;

  // SnapshotLocker.
  rules::SnapshotGuard GuardSnapshot() override;

  // Mutator.
  std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger& logger) override;
  bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch& order,
                         const base::Logger& logger) override;
  base::Error ExecuteJumpOrder(Player& player, Ball& ball, const Jump& order, const base::Logger& logger) override;
  base::Error ExecuteKickOrder(Ball& ball, Player& player, const Kick& order, const base::Logger& logger) override;
  base::Error ExecuteMoveOrder(Player& player, Ball& ball, const Move& order, const base::Logger& logger) override;
  std::function<void()> LockSnapshotForReading(const base::ContextPtr& ctx) override;
  void MoveBall(Ball& ball) override;
  void ResetElementPositions(GameSnapshot& snapshot, const base::Logger& logger) override;
  bool SetPlayerPosition(Player& player, const Point& target, const base::Logger& logger) override;
  std::optional<bool> SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number, const Point& target,
                                          const base::Logger& logger) override;
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger& logger) override;
  void UpdatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) override;
  uint32_t WatchBallInGoalZone(Ball& ball, uint32_t turns) override;

 private:
  // The internal steps; the lock is held by the caller.
  void updatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger);
  bool setPlayerPosition(Player& player, const Point& target);
  void moveBall(Ball& ball);
  bool fixBallPosition(Ball& ball);
  // Makes `holder` (a record of the live snapshot) the ball's holder: the
  // ball goes 200 in front of it with its velocity, Ball.holder becomes a copy
  // of the record, and a ball that would lie outside the field bounces in and
  // is free.
  void syncBallPositionWithHolder(Ball& ball, const Player& holder);
  void applyKickProperties(Ball& ball, Velocity velocity);

  // Observes the deadline of a reading hold's token so that the hold ends
  // when the deadline passes even if nobody else looks at the token.
  void watchDeadline(base::ContextPtr token);
  void deadlineLoop();

  const base::Logger logger_;
  SnapshotLock locker_;

  std::mutex hold_mu_;
  base::ContextPtr held_token_;  // guarded by hold_mu_; the token of the latest reading hold

  std::mutex deadline_mu_;
  std::condition_variable deadline_cv_;
  base::ContextPtr pending_deadline_;  // guarded by deadline_mu_
  bool stopping_ = false;              // guarded by deadline_mu_
  base::Signal stop_;
  std::thread deadline_waiter_;  // started with the first hold whose token has a deadline
};

std::unique_ptr<Modifier> NewMutator(base::Logger logger);

}  // namespace kavex::referee
