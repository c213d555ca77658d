// The example team's players: a simple strategy that plays real soccer, and
// a sparring partner that stands still.
//
// The strategy:
//   - the goalkeeper follows the ball's y on its goal line, catches the ball
//     when it comes close and clears it to a free team-mate;
//   - when nobody holds the ball, or an opponent does, the player of the team
//     nearest to it runs to where the ball will be and catches it;
//   - the holder dribbles towards the opponent's goal and shoots when close,
//     or passes to a free team-mate when an opponent blocks the way;
//   - everybody else keeps the team's formation, which follows the ball.
#pragma once

#include <kavex/botclient.h>

#include <memory>

namespace example {

// The example strategy. It keeps no state, so one bot may serve every player.
std::unique_ptr<kavex::botclient::Bot> NewExampleBot();
// Players that stand still: every turn they send an empty order set.
std::unique_ptr<kavex::botclient::RawBot> NewStillBot();
// Where player `number` of team `side` starts: a 4-4-2 in its own half.
kavex::Point StartingPosition(kavex::Team::Side side, uint32_t number);

}  // namespace example
