// The names of states and the initial snapshot.
#include "match/states.h"

#include "field/field.h"

namespace kavex::match {

std::string StateName(int state) {
  // Needed for the -1 held before the start, which is no value of the enum: StateName(-1) gives
  // "-1".
  if (!GameSnapshot::State_IsValid(state)) return std::to_string(state);
  return GameSnapshot::State_Name(static_cast<GameSnapshot::State>(state));
}

std::shared_ptr<GameSnapshot> InitialSnapshot(const config::Configuration& config) {
  auto snapshot = std::make_shared<GameSnapshot>();
  // Cast because no enum value stands for "not started"; Start refuses a snapshot in which this is
  // anything else.
  snapshot->set_state(static_cast<GameSnapshot::State>(-1));
  snapshot->set_turn(1);
  Team* home = snapshot->mutable_home_team();
  // Room for a full side from the outset, so that joins do not grow the list.
  home->mutable_players()->Reserve(field::FullTeamPlayers);
  home->set_name(config.HomeTeam.Name);
  home->set_score(0);
  home->set_side(Team::HOME);
  Team* away = snapshot->mutable_away_team();
  away->mutable_players()->Reserve(field::FullTeamPlayers);
  away->set_name(config.AwayTeam.Name);
  away->set_score(0);
  away->set_side(Team::AWAY);
  Ball* ball = snapshot->mutable_ball();
  *ball->mutable_position() = field::FieldCenter();
  ball->mutable_velocity()->mutable_direction()->set_x(0);
  // The direction keeps length 1 even at rest; only the zero speed holds the ball still.
  ball->mutable_velocity()->mutable_direction()->set_y(1);
  ball->mutable_velocity()->set_speed(0);
  snapshot->set_turns_ball_in_goal_zone(0);
  return snapshot;
}

}  // namespace kavex::match
