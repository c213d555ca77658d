// Where a player may start, and how a new player is placed: the checks of a
// join request, the field player's starting area, the goalkeeper's start at
// its goal and the direction a new player faces. Registration uses them, and
// so does the referee's harness when it lines teams up.
//
// Thread-safety: pure functions; validateJoinRequest reads the snapshot only
// (the caller holds the snapshot lock on a live one).
#pragma once

#include "base/error.h"
#include "server.pb.h"

namespace kavex::rules {

// Whether a join request is acceptable, checked in this order: its side, its
// number not taken on that side, the number in 1..11, an initial position,
// and, for a field player, a valid start (FieldPlayerMayStartAt). The
// goalkeeper may ask for any position: it starts at its goal.
base::Error validateJoinRequest(const GameSnapshot& snapshot, const JoinRequest& request);

// Whether a field player of `side` may start at `at`: in its own half (HOME
// below x = 10000, AWAY from it on), not inside the centre circle, on the
// field and outside both goal zones.
bool FieldPlayerMayStartAt(Team::Side side, const Point& at);

// Fills `player` as registration places the accepted `request`: its number
// and side, at the requested position (a goalkeeper at the centre of its
// goal) which is also its initial position, at rest, not jumping, facing
// from the requested position towards the centre of the field (a goalkeeper
// that asked for the centre itself faces the opponent's goal).
void PlaceNewPlayer(Player& player, const JoinRequest& request);

}  // namespace kavex::rules
