// Snapshots shared by the bot kit's tests.
#pragma once

#include <chrono>

#include "proto/geometry.h"
#include "server.pb.h"

namespace kavex::botclient::testkit {

constexpr auto kLong = std::chrono::seconds(20);  // generous bound of every wait

// Sets no velocity, so these players have no facing of their own.
inline Player MakePlayer(Team::Side side, uint32_t number, int32_t x, int32_t y) {
  Player p;
  p.set_team_side(side);
  p.set_number(number);
  *p.mutable_position() = proto::MakePoint(x, y);
  return p;
}

// The ball lies in the middle of the field, free and at rest: its velocity is present, with a
// direction along +x, but the speed is 0.
inline GameSnapshot MakeSnapshot(GameSnapshot::State state, uint32_t turn) {
  GameSnapshot s;
  s.set_state(state);
  s.set_turn(turn);
  *s.mutable_home_team()->add_players() = MakePlayer(Team::HOME, 1, 0, 5000);
  *s.mutable_home_team()->add_players() = MakePlayer(Team::HOME, 7, 5000, 5000);
  s.mutable_away_team()->set_side(Team::AWAY);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 1, 20000, 5000);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 9, 8000, 3000);
  *s.mutable_ball()->mutable_position() = proto::MakePoint(10000, 5000);
  *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(100, 0, 0);
  return s;
}

// Works on its own copy, so the caller's snapshot stays as it was. The holder is placed at (0, 0),
// not where the team's player stands; only its side and number are meaningful.
inline GameSnapshot WithHolder(GameSnapshot s, Team::Side side, uint32_t number) {
  *s.mutable_ball()->mutable_holder() = MakePlayer(side, number, 0, 0);
  return s;
}

}  // namespace kavex::botclient::testkit
