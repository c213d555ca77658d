// What one player may do in one turn: the rules that turn one order set into
// calls of the referee. The PLAYING step applies every queued set with it;
// the referee's harness, its fuzz target and its benchmark apply their sets
// with it too, so they exercise the code that runs in a match.
//
// In one set, in the order given:
//   - one movement order (move or jump); later ones are ignored;
//   - one successful catch; later catches are ignored;
//   - every kick;
//   - a goalkeeper's jump goes on for JumpDurationTurns turns after its
//     order: during them the set's movement order only carries the jump on,
//     and when the last one ends the goalkeeper stops;
//   - a set without a movement order lets the player run on at its velocity;
//   - an order the referee refuses with an error drops the rest of the set.
//
// Thread-safety: call with no snapshot guard held (the referee's operations
// take the lock themselves; the jump's own changes take it here). `player`
// is a record of `snapshot`, which must not lose it during the call.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/logger.h"
#include "rules/contracts.h"
#include "server.pb.h"

namespace kavex::rules {

// Applies `orders` of `player`. `jump_counter` is the player's turns of jump
// still to come, kept by the caller from one turn to the next. Returns the
// error that dropped the rest of the set, or none.
base::Error ApplyOrderSet(Mutator& referee, GameSnapshot& snapshot, Player& player, const OrderSet& orders,
                          uint8_t& jump_counter, const base::Logger& logger);

}  // namespace kavex::rules
