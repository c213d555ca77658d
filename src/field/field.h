// The field's measures, its named places and the named move directions. The
// match's own numbers (length, team size, the goalkeeper) are in
// field/match.h.
//
// Positions are integer field units: x along the field from 0 to FieldWidth
// (the home goal lies on x = 0), y across it from 0 to FieldHeight. Speeds
// are field units per turn. None of these numbers is configurable.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "server.pb.h"

namespace kavex::field {

inline constexpr int32_t FieldWidth = 20000;
inline constexpr int32_t FieldHeight = 10000;
inline constexpr double CenterCircleRadius = 1200;
inline constexpr double GoalZoneRange = 1400;
inline constexpr double PlayerMaxSpeed = 100;
inline constexpr double JumpMaxSpeed = 200;
inline constexpr double BallMaxSpeed = 400;
inline constexpr double BallDeceleration = 10;
inline constexpr double BallMinSpeed = 2;
inline constexpr double CatchMaxDistance = 300;
inline constexpr double GoalkeeperReachX = 300;
inline constexpr double GoalkeeperReachY = 560;
inline constexpr double BallHoldingDistance = 200;
inline constexpr int32_t GoalkeeperMinY = 3700;
inline constexpr int32_t GoalkeeperMaxY = 6300;
inline constexpr uint32_t ShotClockTurns = 300;
inline constexpr uint32_t BallTimeInGoalZone = 40;
inline constexpr uint8_t JumpDurationTurns = 3;
inline constexpr int32_t GoalBottomY = 3500;
inline constexpr int32_t GoalTopY = 6500;

Point FieldCenter();  // (10000, 5000)

// Whether a ball that has ended `turns` turns in a row in a goal zone, and
// ends this one there too, is cleared out of it now: at its
// BallTimeInGoalZone-th turn there.
constexpr bool GoalZoneClearanceDue(uint32_t turns) { return static_cast<uint64_t>(turns) + 1 >= BallTimeInGoalZone; }

struct Goal {
  Point Center;
  Team::Side Side;  // the team that defends it
  Point TopPost;     // the post with the larger y
  Point BottomPost;  // the post with the smaller y
};

Goal HomeSideTeamGoal();  // on x = 0
Goal AwaySideTeamGoal();  // on x = 20000
// HomeSideTeamGoal for HOME, AwaySideTeamGoal for any other value.
Goal GetGoal(Team::Side side);

// Depth of `point` inside the goal's zone; only its sign is meaningful:
// greater than 0 means inside. The zone is the band of half-width 1400 along
// the goal line between the posts, plus a disc of radius 1400 around each
// post.
double GoalZoneInvasion(const Point& point, const Goal& goal);
// Whether `point` lies in either goal zone: the one goal-zone test of the
// game (placement, moves, the ball's time in a zone).
bool InAnyGoalZone(const Point& point);
// Whether `point` lies on the field, edges included.
bool OnField(const Point& point);

// A named move direction relative to the team's attacking direction, and its
// orientation on the unit grid for each side.
using Direction = std::string_view;
struct Orientation {
  double x = 0;
  double y = 0;
};
inline constexpr Direction kForward = "forward";
inline constexpr Direction kBackward = "backward";
inline constexpr Direction kLeft = "left";
inline constexpr Direction kRight = "right";
inline constexpr Direction kForwardLeft = "forward_left";
inline constexpr Direction kForwardRight = "forward_right";
inline constexpr Direction kBackwardLeft = "backward_left";
inline constexpr Direction kBackwardRight = "backward_right";
// The orientation of `direction` for `side` (AWAY for any non-HOME value), or
// none for a name that is not in the table.
std::optional<Orientation> OrientationFor(Team::Side side, Direction direction);

using proto::GetOpponentSide;
using proto::GetPlayer;
using proto::GetTeam;

}  // namespace kavex::field
