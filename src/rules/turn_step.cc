/*
 * Runs a turn, and the checks ahead of it, on a snapshot guarded by the referee's lock. PlayTurn
 * takes a guard just for its own reads and writes and drops it before it calls the referee or a
 * hook, since those run with no guard held. OpenTurn repeats the skip test until the turn may
 * start, the match ends or a shift fails.
 */
#include "rules/turn_step.h"

#include <tuple>

#include "field/field.h"
#include "rules/match_end.h"
#include "rules/order_set_rules.h"

namespace kavex::rules {

TurnOutcome PlayTurn(Mutator& referee, GameSnapshot& snapshot, std::span<const QueuedOrderSet> sets, TurnHooks& hooks,
                     const base::Logger& logger) {
  // The ball message lives as long as the snapshot; taking its address needs
  // no lock.
  Ball& ball = *snapshot.mutable_ball();
  referee.MoveBall(ball);
  {
    SnapshotGuard guard = referee.GuardSnapshot();
    if (snapshot.has_shot_clock() && snapshot.shot_clock().remaining_turns() > 0) {
      ShotClock* clock = snapshot.mutable_shot_clock();
      clock->set_remaining_turns(clock->remaining_turns() - 1);
    }
  }

  for (const QueuedOrderSet& set : sets) {
    hooks.WithPlayerOf(set, [&](Player& player, uint8_t& jump_counter, const base::Logger& set_logger) {
      ApplyOrderSet(referee, snapshot, player, set.order, jump_counter, set_logger);
    });
  }

  TurnOutcome outcome;
  std::tie(outcome.goal, outcome.scorer) = referee.CheckGoal(snapshot, logger);
  uint32_t in_zone;
  bool ball_in_zone;
  {
    SnapshotGuard guard = referee.GuardSnapshot();
    outcome.played = snapshot.turn();
    snapshot.set_turn(TurnAfter(outcome.played));
    in_zone = snapshot.turns_ball_in_goal_zone();
    // Read before WatchBallInGoalZone, which may clear the ball: its position afterwards would no
    // longer tell that it was in a zone.
    ball_in_zone = field::InAnyGoalZone(ball.position());
  }
  hooks.OnTurnCounted(outcome.goal);
  if (outcome.goal) return outcome;

  const uint32_t turns = referee.WatchBallInGoalZone(ball, in_zone);
  outcome.goal_zone_cleared = ball_in_zone && field::GoalZoneClearanceDue(in_zone);
  // Taken only now, as the referee's operation above takes the lock itself.
  SnapshotGuard guard = referee.GuardSnapshot();
  snapshot.set_turns_ball_in_goal_zone(turns);
  return outcome;
}

TurnOpening OpenTurn(Mutator& referee, GameSnapshot& snapshot, const config::Configuration& config,
                     const base::Logger& logger) {
  TurnOpening opening;
  for (;;) {
    SkipDecision decision;
    {
      SnapshotGuard guard = referee.GuardSnapshot();
      const base::TimePoint now = base::Clock::now();
      decision = ShouldSkipListening(logger, snapshot, config, now, now);
    }
    if (!decision.skip) return opening;
    if (decision.next != GameSnapshot::SHIFTING) {
      opening.end = decision.request;
      return opening;
    }
    // A refused shift leaves the clock exhausted, so going round again would ask for the same
    // shift without end.
    if (base::Error err = referee.ShiftPossession(snapshot, logger)) {
      opening.error = err;
      return opening;
    }
    opening.shifts++;
  }
}

}  // namespace kavex::rules
