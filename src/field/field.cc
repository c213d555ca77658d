/*
 * Works out the goals' geometry and the named move directions. The two sides share constants and
 * one table: the away goal sits at the other end of x, and an away orientation is the home one
 * negated. GoalZoneInvasion measures a point against one goal, and InAnyGoalZone asks it about
 * either.
 */
#include "field/field.h"

#include <algorithm>

namespace kavex::field {
namespace {

struct Entry {
  Direction name;
  Orientation home;
};

// The home orientations; the away team's are their opposites.
constexpr std::array<Entry, 8> kOrientationTable = {{
    {kForward, {1, 0}},
    {kBackward, {-1, 0}},
    {kLeft, {0, 1}},
    {kRight, {0, -1}},
    {kForwardLeft, {1, 1}},
    {kForwardRight, {1, -1}},
    {kBackwardLeft, {-1, 1}},
    {kBackwardRight, {-1, -1}},
}};

}  // namespace

Point FieldCenter() { return proto::MakePoint(FieldWidth / 2, FieldHeight / 2); }

Goal HomeSideTeamGoal() {
  return Goal{proto::MakePoint(0, 5000), Team::HOME, proto::MakePoint(0, GoalTopY), proto::MakePoint(0, GoalBottomY)};
}

Goal AwaySideTeamGoal() {
  return Goal{proto::MakePoint(FieldWidth, 5000), Team::AWAY, proto::MakePoint(FieldWidth, GoalTopY),
              proto::MakePoint(FieldWidth, GoalBottomY)};
}

Goal GetGoal(Team::Side side) { return side == Team::HOME ? HomeSideTeamGoal() : AwaySideTeamGoal(); }

double GoalZoneInvasion(const Point& point, const Goal& goal) {
  // Widened before subtracting, so that no pair of coordinates can overflow int32_t.
  const double dx = std::abs(static_cast<double>(goal.Center.x()) - point.x());
  const double y = point.y();
  if (!(GoalBottomY - GoalZoneRange < y && y < GoalTopY + GoalZoneRange)) return 0;
  if (!(dx < GoalZoneRange)) return 0;
  if (GoalBottomY < y && y < GoalTopY) {
    return std::max(dx, GoalZoneRange - proto::DistanceTo(point, goal.Center));
  }
  // Level with a post or beyond it, the nearer post's disc decides: at the home goal (500, 2200)
  // is about 1393 from the bottom post, leaving 7, while (1000, 2200) is about 1640 away and gives
  // -240.
  return GoalZoneRange -
         std::min(proto::DistanceTo(point, goal.TopPost), proto::DistanceTo(point, goal.BottomPost));
}

bool InAnyGoalZone(const Point& point) {
  // Built once: this runs for every move of every player.
  static const Goal home = HomeSideTeamGoal();
  static const Goal away = AwaySideTeamGoal();
  return GoalZoneInvasion(point, home) > 0 || GoalZoneInvasion(point, away) > 0;
}

bool OnField(const Point& point) {
  return point.x() >= 0 && point.x() <= FieldWidth && point.y() >= 0 && point.y() <= FieldHeight;
}

std::optional<Orientation> OrientationFor(Team::Side side, Direction direction) {
  for (const auto& e : kOrientationTable) {
    if (e.name == direction) {
      if (side == Team::HOME) return e.home;
      // Forward for AWAY becomes {-1, -0.0}, whose y still compares equal to 0. Diagonals such as
      // {1, 1} have length √2, not 1.
      return Orientation{-e.home.x, -e.home.y};
    }
  }
  return std::nullopt;
}

}  // namespace kavex::field
