/*
 * Checks a join request against the snapshot and fills in the record of the player it admits.
 * Placement does no checking of its own and relies on the request having passed validation first.
 */
#include "rules/placement_rules.h"

#include "field/field.h"
#include "field/match.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "rules/errors.h"

namespace kavex::rules {

base::Error validateJoinRequest(const GameSnapshot& snapshot, const JoinRequest& request) {
  if (request.team_side() != Team::HOME && request.team_side() != Team::AWAY) return ErrInvalidTeamSide();
  if (proto::GetPlayer(snapshot, request.team_side(), request.number()) != nullptr) {
    return ErrPositionNotAvailable();
  }
  if (request.number() == 0 || request.number() > field::MaxShirtNumber) return ErrInvalidPlayerNumber();
  if (!request.has_init_position()) return ErrInvalidInitialPosition();
  // Leaves after the presence check, because a goalkeeper's requested position still sets the
  // direction it faces.
  if (field::IsGoalkeeper(request.number())) return {};
  if (!FieldPlayerMayStartAt(request.team_side(), request.init_position())) return ErrInvalidInitialPosition();
  return {};
}

bool FieldPlayerMayStartAt(Team::Side side, const Point& at) {
  // The halves share no point: x = 9999 is HOME's, x = 10000 is AWAY's.
  const bool own_half = side == Team::HOME ? at.x() < field::FieldWidth / 2 : at.x() >= field::FieldWidth / 2;
  if (!own_half) return false;
  // Strictly less, so a player may stand exactly on the circle.
  if (proto::DistanceTo(at, field::FieldCenter()) < field::CenterCircleRadius) return false;
  return field::OnField(at) && !field::InAnyGoalZone(at);
}

void PlaceNewPlayer(Player& player, const JoinRequest& request) {
  const Team::Side side = request.team_side();
  const Point placement = field::IsGoalkeeper(request.number()) ? field::GetGoal(side).Center : request.init_position();
  base::Result<Vector> towards = proto::NewVector(request.init_position(), field::FieldCenter());
  // No vector can be built between two equal points, hence the fallback along x; its length of 100
  // is irrelevant, as the direction is normalized below.
  Vector direction = towards.ok() ? *towards : proto::MakeVector(side == Team::HOME ? 100 : -100, 0);

  player.set_number(request.number());
  player.set_team_side(side);
  *player.mutable_position() = placement;
  *player.mutable_init_position() = placement;
  *player.mutable_velocity()->mutable_direction() = proto::Normalize(direction);
  player.mutable_velocity()->set_speed(0);
  player.set_is_jumping(false);
}

}  // namespace kavex::rules
