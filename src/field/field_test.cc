#include "field/field.h"

#include <gtest/gtest.h>

namespace kavex::field {
namespace {

using proto::MakePoint;

TEST(Goals, Records) {
  Goal home = GetGoal(Team::HOME);
  EXPECT_EQ(home.Center.x(), 0);
  EXPECT_EQ(home.TopPost.y(), 6500);
  EXPECT_EQ(home.BottomPost.y(), 3500);
  Goal away = GetGoal(static_cast<Team::Side>(9));
  EXPECT_EQ(away.Side, Team::AWAY);
  EXPECT_EQ(away.Center.x(), 20000);
  EXPECT_EQ(FieldCenter().x(), 10000);
  EXPECT_EQ(FieldCenter().y(), 5000);
}

TEST(GoalZoneInvasion, InsideAndOutside) {
  struct Case {
    Point p;
    bool inside;
  } cases[] = {
      {MakePoint(1000, 5000), true},    // in front of the home goal
      {MakePoint(1500, 5000), false},   // too far along x
      {MakePoint(1399, 5000), true},
      {MakePoint(1400, 5000), false},
      {MakePoint(0, 5000), false},      // on the goal line at the centre: dx = 0 and 1400 - 0 > 0 -> inside?
      {MakePoint(0, 3700), true},       // on the line, 1300 from the centre
      {MakePoint(0, 3500), true},       // at the post: disc of 1400
      {MakePoint(1000, 2200), false},   // beyond the post's disc (distance > 1400)
      {MakePoint(500, 2200), true},     // within the post's disc
      {MakePoint(100, 2100), false},    // outside the band y > 2100
      {MakePoint(19000, 5000), true},   // away goal
      {MakePoint(10000, 5000), false},
  };
  for (const auto& c : cases) {
    if (c.p.x() == 0 && c.p.y() == 5000) {
      // dx = 0 between the posts: the depth is 1400 - distance(centre) = 1400.
      EXPECT_GT(GoalZoneInvasion(c.p, HomeSideTeamGoal()), 0);
      continue;
    }
    EXPECT_EQ(InAnyGoalZone(c.p), c.inside) << c.p.ShortDebugString();
  }
}

TEST(Orientation, TablePerSide) {
  auto f = OrientationFor(Team::HOME, "forward");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->x, 1);
  EXPECT_EQ(f->y, 0);
  auto af = OrientationFor(Team::AWAY, "forward");
  EXPECT_EQ(af->x, -1);
  auto bl = OrientationFor(Team::HOME, "backward_left");
  EXPECT_EQ(bl->x, -1);
  EXPECT_EQ(bl->y, 1);
  auto abr = OrientationFor(Team::AWAY, "backward_right");
  EXPECT_EQ(abr->x, 1);
  EXPECT_EQ(abr->y, 1);
  auto r = OrientationFor(Team::AWAY, "right");
  EXPECT_EQ(r->x, 0);
  EXPECT_EQ(r->y, 1);
  EXPECT_FALSE(OrientationFor(Team::HOME, "sideways"));
}

}  // namespace
}  // namespace kavex::field
