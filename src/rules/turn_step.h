// One turn of the game: the PLAYING step the match plays every turn, and the
// same step for the referee's harness, its fuzz target and its benchmark, so
// that they run the code a match runs. In this order:
//   1. the ball moves;
//   2. the shot clock, when it is set and above 0, counts one turn down (at 0
//      it stays there: the next LISTENING step finds it exhausted and sends
//      the match to SHIFTING, where the referee hands possession over);
//   3. the turn's order sets, in the order given, each by ApplyOrderSet;
//   4. the goal test (the referee adds the goal to the score);
//   5. the turn counter moves on (TurnAfter);
//   6. without a goal: the count of turns the ball has ended in a goal zone,
//      and its clearance once it stayed there too long.
// After a goal the match goes to GET_READY, where the referee puts everyone
// back in the kick-off positions.
//
// The caller keeps what is its own: finding each set's player (and its jump
// counter), what it announces, counts and logs (TurnHooks, TurnOutcome).
//
// Thread-safety: call with no snapshot guard held, on one thread per
// snapshot. The referee's operations take the snapshot lock themselves; the
// step takes it for its own reads and writes of the snapshot. The hooks are
// called on the calling thread, with no guard held.
#pragma once

#include <absl/functional/function_ref.h>

#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "rules/contracts.h"
#include "server.pb.h"

namespace kavex::rules {

// One order set queued for a turn, and whose it is.
struct QueuedOrderSet {
  uint32_t playerNumber = 0;
  Team::Side teamSide = Team::HOME;
  OrderSet order;
};

// Applies the set at hand to a player: its record in the snapshot, its turns
// of jump still to come (kept by the caller from one turn to the next) and
// the logger for the set.
using OrderSetApplier = absl::FunctionRef<void(Player& player, uint8_t& jump_counter, const base::Logger& logger)>;

// What the caller of a turn step does between the game's own changes.
class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  // For every order set, in order: finds the set's player and calls `apply`
  // once with it, or not at all when the player is gone.
  virtual void WithPlayerOf(const QueuedOrderSet& set, OrderSetApplier apply) = 0;
  // Once the goal test and the turn counter are done, before the goal-zone
  // count (which a goal skips).
  virtual void OnTurnCounted(bool goal) {}
};

// What a turn brought about.
struct TurnOutcome {
  uint32_t played = 0;  // the number of the turn just played
  bool goal = false;
  Team::Side scorer = Team::AWAY;  // meaningful only with a goal
  bool goal_zone_cleared = false;  // the ball, too long in a goal zone, was cleared
};

// Plays one turn of `snapshot` with `sets` in the order given. `logger` is
// the turn's own (the sets log through the loggers the hooks give).
TurnOutcome PlayTurn(Mutator& referee, GameSnapshot& snapshot, std::span<const QueuedOrderSet> sets, TurnHooks& hooks,
                     const base::Logger& logger);

// What happened before a turn of a match played in lock-step.
struct TurnOpening {
  std::optional<StopRequest> end;  // the match ends here, for this reason
  uint32_t shifts = 0;             // possession shifts made
  base::Error error;               // a shift the referee refused: the clock is still exhausted
};

// For a match played in lock-step, without the match's loop, its clock or
// its players' streams (the referee's harness and benchmark): what the loop
// does between two PLAYING steps before it takes the next turn's order sets.
// The LISTENING step's skip test decides (ShouldSkipListening, as at the
// very start of the match: no knockout before its time limit); an exhausted
// shot clock sends the match to SHIFTING, where the referee hands possession
// to the other side, and the test is taken again.
TurnOpening OpenTurn(Mutator& referee, GameSnapshot& snapshot, const config::Configuration& config,
                     const base::Logger& logger);

}  // namespace kavex::rules
