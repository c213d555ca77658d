// A snapshot of a full match in play, as the players receive it: 22 players
// moving, the ball held, the shot clock running. Shared by the benchmarks
// that need a realistic snapshot size.
#pragma once

#include "field/match.h"
#include "server.pb.h"

namespace kavex::bench {

// Everything but the turn number is fixed, so two calls with the same turn build equal messages. A
// caller that plays many turns can build one snapshot and then change only the turn with set_turn
// before each serialization.
inline GameSnapshot FullSnapshot(uint32_t turn) {
  GameSnapshot s;
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(turn);
  s.set_turns_ball_in_goal_zone(0);
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    Team* team = side == Team::HOME ? s.mutable_home_team() : s.mutable_away_team();
    team->set_name(side == Team::HOME ? "Home" : "Away");
    team->set_score(side == Team::HOME ? 2 : 1);
    team->set_side(side);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      // The home side is laid out upwards from 0 and the away side downwards from 20000: number 1
      // starts at 800 and 19200. The n * 37 added to the position below moves each player off the
      // initial one, here to 837 and 19237.
      const int32_t x = side == Team::HOME ? static_cast<int32_t>(800 * n) : static_cast<int32_t>(20000 - 800 * n);
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(side);
      p->mutable_position()->set_x(x + static_cast<int32_t>(n * 37));
      p->mutable_position()->set_y(static_cast<int32_t>(600 + 800 * n));
      p->mutable_init_position()->set_x(x);
      p->mutable_init_position()->set_y(static_cast<int32_t>(600 + 800 * n));
      p->mutable_velocity()->mutable_direction()->set_x(70.71067811865476 - n * 3.3);
      p->mutable_velocity()->mutable_direction()->set_y(-70.71067811865476 + n * 4.1);
      p->mutable_velocity()->set_speed(n * 7.3);
    }
  }
  // Filled after the loop because the holder is a copy of a home player. Players were added from
  // number 1 up, so index 1 is shirt number 2.
  Ball* ball = s.mutable_ball();
  ball->mutable_position()->set_x(3401);
  ball->mutable_position()->set_y(1600);
  ball->mutable_velocity()->mutable_direction()->set_x(99.5);
  ball->mutable_velocity()->mutable_direction()->set_y(9.98);
  ball->mutable_velocity()->set_speed(12.5);
  *ball->mutable_holder() = s.home_team().players(1);
  s.mutable_shot_clock()->set_team_side(Team::HOME);
  s.mutable_shot_clock()->set_remaining_turns(288);
  return s;
}

}  // namespace kavex::bench
