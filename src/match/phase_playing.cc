// PLAYING: the turn step (rules/turn_step.h) on this turn's order sets,
// taken out of the intake and applied in arrival order, or by side and
// number when the options say so, with the match's own work around it: the
// debugger's breakpoints, the events, the observer, the metrics.
#include "match/states.h"

#include <algorithm>
#include <atomic>

namespace kavex::match {

// The debugger's ORDERS breakpoint before every set, the player found in the
// connection records, and the release of a debugger hold announced once the
// turn is counted.
class Match::PlayingHooks final : public rules::TurnHooks {
 public:
  PlayingHooks(Match& server, const base::Logger& logger, std::atomic<bool>& held)
      : server_(server), logger_(logger), held_(held) {}

  void WithPlayerOf(const rules::QueuedOrderSet& set, rules::OrderSetApplier apply) override {
    base::Error wait_err = server_.debugger_.Wait(EventDebugBreakpoint::ORDERS, server_.options_.BreakpointWait, [&] {
      server_.diffuser_.DiffuseDebugBreakpoint(*server_.snapshot_, EventDebugBreakpoint::ORDERS);
      held_.store(true);
    });
    if (wait_err && logger_.Enabled(base::Level::kDebug)) {
      logger_.Debug(base::Sprintf("break point '%s' not used", "next-order"), {{"error", wait_err}});
    }
    server_.ProcessPlayerRequest(set, apply);
  }

  void OnTurnCounted(bool goal) override {
    if (held_.load()) server_.diffuser_.DiffuseDebugReleased(*server_.snapshot_);
  }

 private:
  Match& server_;
  const base::Logger& logger_;
  std::atomic<bool>& held_;
};

Match::StepResult Match::GotoPlaying() {
  const base::TimePoint started = options_.Stats ? base::Clock::now() : base::TimePoint{};
  base::TimePoint last_order{};
  base::Logger logger = changeState(GameSnapshot::PLAYING);
  std::atomic<bool> held{false};

  base::Error err = debugger_.Wait(EventDebugBreakpoint::TURN, options_.BreakpointWait, [&] {
    logger.Info("waiting debug");
    held.store(true);
    diffuser_.DiffuseDebugBreakpoint(*snapshot_, EventDebugBreakpoint::TURN);
  });
  if (err && logger.Enabled(base::Level::kDebug)) {
    logger.Debug(base::Sprintf("break point '%s' not used", "next-turn"), {{"error", err}});
  }

  // The state is PLAYING already and the intake checks it under orderMu_:
  // nothing more joins this turn's list. It is taken out whole and applied
  // without holding the intake up, debugger pauses included.
  std::vector<rules::QueuedOrderSet> orders;
  {
    absl::MutexLock lock(&orderMu_);
    last_order = lastOrderQueued_;
    orders.swap(orders_);
  }
  if (options_.OrderedApplication) {
    std::stable_sort(orders.begin(), orders.end(), [](const rules::QueuedOrderSet& a, const rules::QueuedOrderSet& b) {
      return std::pair(a.teamSide != Team::HOME, a.playerNumber) < std::pair(b.teamSide != Team::HOME, b.playerNumber);
    });
  }
  const size_t applied = orders.size();
  PlayingHooks hooks(*this, logger, held);
  const rules::TurnOutcome turn = rules::PlayTurn(referee_, *snapshot_, orders, hooks, logger_);
  {
    // The list's room goes back for the next turn (nothing joins it before
    // the next listening phase).
    orders.clear();
    absl::MutexLock lock(&orderMu_);
    if (orders_.empty()) orders_.swap(orders);
  }

  if (turn.goal) {
    if (options_.Observer) options_.Observer->OnTurnPlayed(true, false);
    diffuser_.DiffuseGoal(*snapshot_, turn.scorer);
    countTurn(true, turn.scorer);
    recordTurn(turn.played, started, last_order, applied);
    return {GameSnapshot::GET_READY, std::nullopt};
  }
  if (options_.Observer) options_.Observer->OnTurnPlayed(false, turn.goal_zone_cleared);
  countTurn(false, turn.scorer);
  recordTurn(turn.played, started, last_order, applied);
  return {GameSnapshot::LISTENING, std::nullopt};
}

void Match::countTurn(bool goal, Team::Side side) {
  metrics_->turns.Add();
  if (goal) (side == Team::AWAY ? metrics_->goals_away : metrics_->goals_home).Add();
  if (windowOpened_ != base::TimePoint{}) metrics_->turn_duration.Observe(base::Clock::now() - windowOpened_);
}

void Match::recordTurn(uint32_t turn, base::TimePoint playing_start, base::TimePoint last_order, size_t orders) {
  if (!options_.Stats) return;
  const base::TimePoint end = base::Clock::now();
  TurnTiming timing;
  timing.turn = turn;
  timing.fanout_to_last_order_ns = last_order == base::TimePoint{} ? -1 : (last_order - fanOutStart_).count();
  timing.playing_ns = (end - playing_start).count();
  timing.orders = static_cast<uint32_t>(orders);
  options_.Stats->Record(timing, fanOutStart_, end);
}

}  // namespace kavex::match
