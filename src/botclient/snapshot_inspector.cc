/*
 * Gives a bot a read-only view of one snapshot from its player's side and builds orders from it.
 * The factory finds the player first, so the methods can use `me` without a check. Lookups return
 * pointers or references into the snapshot, which the inspector keeps alive through a shared
 * pointer. The move makers come down to one function that turns origin, target and speed into a
 * velocity; a jump uses the same helper, while a kick also takes the ball's movement into account.
 */
#include "botclient/snapshot_inspector.h"

#include <utility>

#include "base/format.h"
#include "botclient/errors.h"
#include "field/field.h"
#include "field/match.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::botclient {

// The kit's public headers carry the game's numbers and direction names
// without the field module: they must stay the field's own.
static_assert(PlayerMaxSpeed == field::PlayerMaxSpeed && BallMaxSpeed == field::BallMaxSpeed);
static_assert(kForward == field::kForward && kBackward == field::kBackward && kLeft == field::kLeft &&
              kRight == field::kRight && kForwardLeft == field::kForwardLeft && kForwardRight == field::kForwardRight &&
              kBackwardLeft == field::kBackwardLeft && kBackwardRight == field::kBackwardRight);
namespace {

std::string SideName(Team::Side side) {
  // Protobuf gives an empty name for a value outside the enum; the number then stands in, so the
  // error message still tells which side was asked for.
  const std::string& name = Team::Side_Name(side);
  return name.empty() ? std::to_string(static_cast<int>(side)) : name;
}

// The target sets only the direction, which is normalised, so its distance does not change the
// speed. An error from NewVector goes back to the caller, and the speed is taken as given.
base::Result<Velocity> VelocityTowards(const Point& origin, const Point& target, double speed) {
  base::Result<Vector> direction = proto::NewVector(origin, target);
  if (!direction.ok()) return direction.error();
  Velocity velocity;
  *velocity.mutable_direction() = proto::Normalize(*direction);
  velocity.set_speed(speed);
  return velocity;
}

}  // namespace

base::Result<std::shared_ptr<const SnapshotInspector>> NewGameSnapshotInspector(
    Team::Side side, uint32_t number, std::shared_ptr<const GameSnapshot> snapshot) {
  // A null snapshot and a missing player end in the same error. This check is what guarantees a
  // non-null `me` to the inspector.
  const Player* me = snapshot ? proto::GetPlayer(*snapshot, side, number) : nullptr;
  if (me == nullptr) {
    return base::Error::New(base::Sprintf("could not to find the player %s-%d", SideName(side), number));
  }
  // `me` points into the snapshot. Moving the shared pointer hands over ownership but leaves the
  // snapshot where it is, so `me` stays valid.
  return std::shared_ptr<const SnapshotInspector>(std::make_shared<inspector>(side, number, me, std::move(snapshot)));
}

// `me` must belong to `snapshot`, because holding the snapshot is all that keeps it alive. In the
// initialisers the names in parentheses are the parameters, not the members.
inspector::inspector(Team::Side side, uint32_t number, const Player* me, std::shared_ptr<const GameSnapshot> snapshot)
    : mySide(side), myNumber(number), me(me), snapshot(std::move(snapshot)) {}

Team::Side inspector::GetOpponentSide() const { return proto::GetOpponentSide(mySide); }

const Ball* inspector::GetBall() const { return snapshot->has_ball() ? &snapshot->ball() : nullptr; }

const Player* inspector::GetBallHolder() const {
  // Reading an unset protobuf field gives a default object, not null, so without these checks a
  // free ball would appear to have a holder.
  if (!snapshot->has_ball() || !snapshot->ball().has_holder()) return nullptr;
  return &snapshot->ball().holder();
}

bool inspector::IsBallHolder(const Player& player) const {
  const Player* holder = GetBallHolder();
  // Compares side and number, not addresses: the holder inside the ball is a separate message from
  // the player in the team's list. With a free ball the answer is false for everyone.
  return holder != nullptr && holder->team_side() == player.team_side() && holder->number() == player.number();
}

const Team& inspector::GetTeam(Team::Side side) const { return proto::GetTeam(*snapshot, side); }
const Team& inspector::GetMyTeam() const { return GetTeam(mySide); }
const Team& inspector::GetOpponentTeam() const { return GetTeam(GetOpponentSide()); }

const Player* inspector::GetPlayer(Team::Side side, uint32_t number) const {
  return proto::GetPlayer(*snapshot, side, number);
}

const google::protobuf::RepeatedPtrField<Player>& inspector::GetMyTeamPlayers() const { return GetMyTeam().players(); }
const google::protobuf::RepeatedPtrField<Player>& inspector::GetOpponentPlayers() const {
  return GetOpponentTeam().players();
}

// Null if the snapshot has no such player, as with GetPlayer.
const Player* inspector::GetMyTeamGoalkeeper() const { return GetPlayer(mySide, field::GoalkeeperNumber); }
const Player* inspector::GetOpponentGoalkeeper() const { return GetPlayer(GetOpponentSide(), field::GoalkeeperNumber); }

// Here the caller chooses the origin; the other move makers pass the player's own position.
base::Result<Move> inspector::MakeOrderMoveFromPoint(const Point& origin, const Point& target, double speed) const {
  base::Result<Velocity> velocity = VelocityTowards(origin, target, speed);
  if (!velocity.ok()) return velocity.error();
  Move move;
  *move.mutable_velocity() = std::move(*velocity);
  return move;
}

base::Result<Move> inspector::MakeOrderMove(const Point& target, double speed) const {
  return MakeOrderMoveFromPoint(me->position(), target, speed);
}

base::Result<Move> inspector::MakeOrderMoveMaxSpeed(const Point& target) const {
  return MakeOrderMoveFromPoint(me->position(), target, PlayerMaxSpeed);
}

// Turns the vector into a target point seen from the player, so that it takes the same path as the
// other moves. The reason for a failure is dropped: the caller sees only std::nullopt.
std::optional<Move> inspector::MakeOrderMoveFromVector(const Vector& vector, double speed) const {
  const Point target = proto::TargetFrom(vector, me->position());
  base::Result<Move> move = MakeOrderMoveFromPoint(me->position(), target, speed);
  if (!move.ok()) return std::nullopt;
  return std::move(*move);
}

std::optional<Move> inspector::MakeOrderMoveByDirection(Direction direction, double speed) const {
  // Directions are relative to the player's side, so mySide takes part in the lookup. One that has
  // no orientation falls back to a default Orientation.
  const field::Orientation orientation = field::OrientationFor(mySide, direction).value_or(field::Orientation{});
  return MakeOrderMoveFromVector(proto::MakeVector(orientation.x, orientation.y), speed);
}

// A stop is a move with speed 0, but it still needs a direction. The player keeps its current one,
// or faces forward for its side if the snapshot has none.
std::optional<Move> inspector::MakeOrderMoveToStop() const {
  Vector direction;
  if (me->has_velocity() && me->velocity().has_direction()) {
    direction = me->velocity().direction();
  } else {
    const field::Orientation forward = field::OrientationFor(mySide, kForward).value_or(field::Orientation{});
    direction = proto::MakeVector(forward.x, forward.y);
  }
  return MakeOrderMoveFromVector(direction, 0);
}

// Builds the jump for any player and does not check that it is the goalkeeper.
base::Result<Jump> inspector::MakeOrderJump(const Point& target, double speed) const {
  base::Result<Velocity> velocity = VelocityTowards(me->position(), target, speed);
  if (!velocity.ok()) return velocity.error();
  Jump jump;
  *jump.mutable_velocity() = std::move(*velocity);
  return jump;
}

base::Result<Kick> inspector::MakeOrderKick(const Point& target, double speed) const {
  const Ball* ball = GetBall();
  if (ball == nullptr) return ErrNoBall();
  // Aims from the ball, not from the player. The ball's current direction is then subtracted,
  // which has to happen before Normalize so that the order carries the corrected direction at unit
  // length.
  base::Result<Vector> direction = proto::NewVector(ball->position(), target);
  if (!direction.ok()) return direction.error();
  // A ball without a velocity is at rest: nothing to allow for.
  if (base::Error err = proto::Sub(*direction, ball->velocity().direction()); !err.ok()) return err;
  Kick kick;
  *kick.mutable_velocity()->mutable_direction() = proto::Normalize(*direction);
  // The speed is the caller's value; only the direction is corrected for the ball's movement.
  kick.mutable_velocity()->set_speed(speed);
  return kick;
}

base::Result<Kick> inspector::MakeOrderKickMaxSpeed(const Point& target) const {
  return MakeOrderKick(target, BallMaxSpeed);
}

}  // namespace kavex::botclient
