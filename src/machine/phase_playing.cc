// PLAYING: the ball moves, the shot clock runs, the queued order sets are
// applied (in arrival order, or by side and number when the options say so),
// then the goal test and the goal-zone count.
#include "machine/states.h"

#include <algorithm>
#include <atomic>

#include "field/field.h"

namespace kavex::machine {

KavexServer::StepResult KavexServer::GotoPlaying() {
  const base::TimePoint started = options_.Stats ? base::Clock::now() : base::TimePoint{};
  base::TimePoint last_order{};
  size_t applied = 0;
  base::Logger logger = changeState(GameSnapshot::PLAYING);
  std::atomic<bool> held{false};

  base::Error err = bug_.Wait(EventDebugBreakpoint::TURN, options_.BreakpointWait, [&] {
    logger.Info("waiting debug");
    held.store(true);
    diffuser_.DiffuseDebugBreakpoint(*snapshot_, EventDebugBreakpoint::TURN);
  });
  if (err && logger.Enabled(base::Level::kDebug)) {
    logger.Debug(base::Sprintf("break point '%s' not used", "next-turn"), {{"error", err}});
  }

  judge_.MoveBall(*ball_);

  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    if (snapshot_->has_shot_clock() && snapshot_->shot_clock().remaining_turns() > 0) {
      ShotClock* clock = snapshot_->mutable_shot_clock();
      clock->set_remaining_turns(clock->remaining_turns() - 1);
    }
  }
  {
    // The state is PLAYING already and the intake checks it under orderMu_:
    // nothing more joins this turn's list. It is taken out whole and applied
    // without holding the intake up, debugger pauses included.
    std::vector<orderMap> orders;
    {
      absl::MutexLock lock(&orderMu_);
      last_order = lastOrderQueued_;
      orders.swap(orders_);
    }
    if (options_.OrderedApplication) {
      std::stable_sort(orders.begin(), orders.end(), [](const orderMap& a, const orderMap& b) {
        return std::pair(a.teamSide != Team::HOME, a.playerNumber) < std::pair(b.teamSide != Team::HOME, b.playerNumber);
      });
    }
    applied = orders.size();
    for (const orderMap& entry : orders) {
      base::Error wait_err = bug_.Wait(EventDebugBreakpoint::ORDERS, options_.BreakpointWait, [&] {
        diffuser_.DiffuseDebugBreakpoint(*snapshot_, EventDebugBreakpoint::ORDERS);
        held.store(true);
      });
      if (wait_err && logger.Enabled(base::Level::kDebug)) {
        logger.Debug(base::Sprintf("break point '%s' not used", "next-order"), {{"error", wait_err}});
      }
      ProcessPlayerRequest(entry);
    }
    // The list's room goes back for the next turn (nothing joins it before
    // the next listening phase).
    orders.clear();
    absl::MutexLock lock(&orderMu_);
    if (orders_.empty()) orders_.swap(orders);
  }

  const auto [goal, side] = judge_.CheckGoal(*snapshot_, logger_);
  uint32_t in_zone, played;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    played = snapshot_->turn();
    snapshot_->set_turn(TurnAfter(played));
    in_zone = snapshot_->turns_ball_in_goal_zone();
  }
  if (held.load()) diffuser_.DiffuseDebugReleased(*snapshot_);
  if (goal) {
    if (options_.Observer) options_.Observer->OnTurnPlayed(true, false);
    diffuser_.DiffuseGoal(*snapshot_, side);
    countTurn(true, side);
    recordTurn(played, started, last_order, applied);
    return {GameSnapshot::GET_READY, std::nullopt};
  }
  bool ball_in_zone = false;
  if (options_.Observer) {
    SnapshotGuard guard = judge_.GuardSnapshot();
    ball_in_zone = field::InAnyGoalZone(ball_->position());
  }
  const uint32_t turns = judge_.WatchBallInGoalZone(*ball_, in_zone);
  if (options_.Observer) {
    // The referee clears a ball that stays in a goal zone for too long.
    options_.Observer->OnTurnPlayed(false, ball_in_zone && static_cast<uint64_t>(in_zone) + 1 >= field::BallTimeInGoalZone);
  }
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    snapshot_->set_turns_ball_in_goal_zone(turns);
  }
  countTurn(false, side);
  recordTurn(played, started, last_order, applied);
  return {GameSnapshot::LISTENING, std::nullopt};
}

void KavexServer::countTurn(bool goal, Team::Side side) {
  metrics_->turns.Add();
  if (goal) (side == Team::AWAY ? metrics_->goals_away : metrics_->goals_home).Add();
  if (windowOpened_ != base::TimePoint{}) metrics_->turn_duration.Observe(base::Clock::now() - windowOpened_);
}

void KavexServer::recordTurn(uint32_t turn, base::TimePoint playing_start, base::TimePoint last_order, size_t orders) {
  if (!options_.Stats) return;
  const base::TimePoint end = base::Clock::now();
  TurnTiming timing;
  timing.turn = turn;
  timing.fanout_to_last_order_ns = last_order == base::TimePoint{} ? -1 : (last_order - fanOutStart_).count();
  timing.playing_ns = (end - playing_start).count();
  timing.orders = static_cast<uint32_t>(orders);
  options_.Stats->Record(timing, fanOutStart_, end);
}

}  // namespace kavex::machine
