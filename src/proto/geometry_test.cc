/*
 * Pins down the numeric behaviour of the geometry functions with small hand-checkable values and
 * with extremes of the double range. Most tests call one function and compare its components,
 * exactly where the arithmetic allows and with a tolerance where trigonometry or square roots
 * round. Failure cases also check what the vector holds afterwards, since callers may go on using
 * it. The tests share no state and can run in any order.
 */
#include "proto/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavex::proto {
namespace {

TEST(Round, HalfAwayFromZeroSaturatingAndNeverNaN) {
  EXPECT_EQ(RoundToInt32(2.5), 3);
  EXPECT_EQ(RoundToInt32(-2.5), -3);
  // Just below the tie it rounds down, so the two results above come from the tie rule and not
  // from rounding up.
  EXPECT_EQ(RoundToInt32(2.4999), 2);
  EXPECT_EQ(RoundToInt32(1e300), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(RoundToInt32(-1e300), std::numeric_limits<int32_t>::min());
  EXPECT_EQ(RoundToInt32(std::nan("")), 0);
}

TEST(Vector, Normalize) {
  Vector v = MakeVector(3, 4);
  Normalize(v);
  // The length of (3, 4) is 5, so the factor is 20.
  EXPECT_DOUBLE_EQ(v.x(), 60);
  EXPECT_DOUBLE_EQ(v.y(), 80);
  Vector d = MakeVector(-1, -1);
  Normalize(d);
  EXPECT_NEAR(d.x(), -70.71, 0.01);
  EXPECT_NEAR(d.y(), -70.71, 0.01);
  EXPECT_NEAR(Length(d), 100, 1e-9);
  Vector zero = MakeVector(0, 0);
  Normalize(zero);
  EXPECT_EQ(zero.x(), 0) << "a zero vector stays as it is";
  EXPECT_EQ(zero.y(), 0);
}

TEST(Vector, NormalizeExtremeComponents) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double x, y;
    double want_x, want_y;  // NaN: only the length is checked
  } finite[] = {
      {kMax, kMax, 70.71067811865476, 70.71067811865476},  // the length overflows
      {-1e308, 0, -100, 0},
      {kTiny, 0, 100, 0},  // the length underflows
      {kTiny, -kTiny, 70.71067811865476, -70.71067811865476},
      {1e-310, 3e-310, std::nan(""), std::nan("")},
  };
  for (const auto& c : finite) {
    Vector v = MakeVector(c.x, c.y);
    Normalize(v);
    EXPECT_NEAR(Length(v), 100, 1e-9) << c.x << "," << c.y;
    if (!std::isnan(c.want_x)) {
      EXPECT_NEAR(v.x(), c.want_x, 1e-9);
      EXPECT_NEAR(v.y(), c.want_y, 1e-9);
    }
  }
  // Vectors with a component that is not finite must come back untouched. NaN differs from itself,
  // so it is checked with isnan and the other components by equality.
  const double kept[][2] = {{std::nan(""), 1}, {kInf, 0}, {1, -kInf}};
  for (const auto& k : kept) {
    Vector v = MakeVector(k[0], k[1]);
    Normalize(v);
    EXPECT_EQ(std::isnan(v.x()), std::isnan(k[0]));
    if (!std::isnan(k[0])) {
      EXPECT_EQ(v.x(), k[0]);
    }
    EXPECT_EQ(v.y(), k[1]);
  }
}

TEST(Vector, SetLengthOfZeroVectorFailsWithoutNaN) {
  Vector zero = MakeVector(0, 0);
  EXPECT_TRUE(base::Is(SetLength(zero, 200), ErrZeroLength()));
  EXPECT_EQ(zero.x(), 0);
  EXPECT_EQ(zero.y(), 0);
  Vector v = MakeVector(3, 4);
  // An infinite or NaN length makes the factor non-finite, and the refusal must leave (3, 4) in
  // place.
  EXPECT_FALSE(SetLength(v, std::numeric_limits<double>::infinity()).ok());
  EXPECT_FALSE(SetLength(v, std::nan("")).ok());
  EXPECT_EQ(v.x(), 3);
  EXPECT_EQ(v.y(), 4);
  EXPECT_TRUE(SetLength(v, -10).ok()) << "a negative length turns the vector round";
  EXPECT_DOUBLE_EQ(v.x(), -6);
}

TEST(Vector, TargetFromRoundsEachComponent) {
  const Point from = MakePoint(10, 10);
  // Shows that the offset is rounded before it is added: -0.5 becomes -1 and gives 9, whereas
  // rounding the sum 9.5 would give 10. Likewise -2.5 becomes -3 and gives 7 below.
  Point a = TargetFrom(MakeVector(0.5, -0.5), from);
  EXPECT_EQ(a.x(), 11);
  EXPECT_EQ(a.y(), 9);
  Point b = TargetFrom(MakeVector(-2.5, 2.5), from);
  EXPECT_EQ(b.x(), 7);
  EXPECT_EQ(b.y(), 13);
}

TEST(Vector, AngleWithTable) {
  struct Case {
    Vector a, b;
    double want;
  } cases[] = {
      {MakeVector(1, 0), MakeVector(0, 1), 90},
      {MakeVector(0, 1), MakeVector(1, 0), -90},
      {MakeVector(1, 0), MakeVector(-1, 0), 180},
      {MakeVector(1, 0), MakeVector(1, 0), 0},
      {MakeVector(0.1, 0.7), MakeVector(0.1, 0.7), 0},  // cosine may round above 1
      {MakeVector(1, 1), MakeVector(1, 0), -45},
  };
  for (const auto& c : cases) {
    const double got = AngleWith(c.a, c.b);
    EXPECT_FALSE(std::isnan(got));
    EXPECT_DOUBLE_EQ(std::fabs(got), std::fabs(c.want)) << c.a.ShortDebugString() << " / " << c.b.ShortDebugString();
    // The size is checked for every case but the sign only here, because at 0 and 180 degrees
    // either direction of turn describes the same angle.
    if (c.want != 0 && c.want != 180) {
      EXPECT_DOUBLE_EQ(got, c.want);
    }
  }
}

TEST(Vector, IsObstacleTable) {
  const Vector v = MakeVector(100, 0);
  const Point from = MakePoint(0, 0);
  EXPECT_TRUE(IsObstacle(v, from, MakePoint(50, 0)));
  EXPECT_TRUE(IsObstacle(v, from, MakePoint(50, 1))) << "detour 0.02 rounds to 0";
  // Ten to the side, the way through the obstacle is about 101.98 against 100, and the detour
  // rounds to 2.
  EXPECT_FALSE(IsObstacle(v, from, MakePoint(50, 10)));
}

TEST(Vector, SettersRefuseZeroLength) {
  Vector a = MakeVector(0, 5);
  // Setting x to 0 is allowed while y is 5; only a result with both components 0 is refused.
  EXPECT_TRUE(SetX(a, 0).ok());
  Vector b = MakeVector(3, 0);
  EXPECT_TRUE(base::Is(SetX(b, 0), ErrZeroLength()));
  EXPECT_EQ(b.x(), 3);
  EXPECT_EQ(ErrZeroLength().Message(), "vector can not have zero length");

  Vector c = MakeVector(3, 4);
  EXPECT_FALSE(SetLength(c, 0).ok());
  EXPECT_EQ(c.x(), 3);
  // From here on `c` is (6, 8), and the refused Scale, Add and Sub calls must leave it so; each
  // would have produced (0, 0).
  EXPECT_TRUE(SetLength(c, 10).ok());
  EXPECT_DOUBLE_EQ(c.x(), 6);
  EXPECT_FALSE(Scale(c, 0).ok());
  EXPECT_FALSE(Add(c, MakeVector(-6, -8)).ok());
  EXPECT_DOUBLE_EQ(c.x(), 6);
  EXPECT_FALSE(Sub(c, MakeVector(6, 8)).ok());
  EXPECT_FALSE(NewVector(MakePoint(1, 1), MakePoint(1, 1)).ok());
  auto n = NewVector(MakePoint(1, 1), MakePoint(4, 5));
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->x(), 3);
  EXPECT_EQ(n->y(), 4);
}

TEST(Vector, AnglesAndRotation) {
  EXPECT_DOUBLE_EQ(AngleDegrees(MakeVector(0, 1)), 90);
  EXPECT_DOUBLE_EQ(AngleDegrees(MakeVector(-1, 0)), 180);
  Vector v = MakeVector(100, 0);
  AddAngleDegree(v, 90);
  // The cosine of 90 degrees is not exactly 0 in doubles, hence the tolerance.
  EXPECT_NEAR(v.x(), 0, 1e-9);
  EXPECT_NEAR(v.y(), 100, 1e-9);
  Vector p = Perpendicular(MakeVector(1, 2));
  EXPECT_EQ(p.x(), 2);
  EXPECT_EQ(p.y(), -1);
  EXPECT_NEAR(OppositeAngle(MakeVector(0, 1)), M_PI / 2, 1e-12);
}

TEST(Vector, GeneralJsonForm) {
  EXPECT_EQ(MarshalJSON(MakeVector(0, 1)), R"({"ang":90,"x":0,"y":1})");
  EXPECT_EQ(MarshalJSON(MakeVector(0.5, -0.5)), R"({"ang":-45,"x":0.5,"y":-0.5})");
  Vector v = MakeVector(7, 7);
  // The given "ang" has no effect, and the absent "y" overwrites the old 7 with 0 instead of
  // keeping it.
  EXPECT_TRUE(UnmarshalJSON(v, R"({"ang": 12, "x": 3})").ok());
  EXPECT_EQ(v.x(), 3);
  EXPECT_EQ(v.y(), 0);
  // The vector held (3, 0) before, so the check below proves that the zeros were written although
  // the call failed.
  EXPECT_TRUE(base::Is(UnmarshalJSON(v, R"({"x":0,"y":0})"), ErrZeroLength()));
  EXPECT_EQ(v.x(), 0) << "the zero components stay stored";
  Vector keep = MakeVector(1, 2);
  EXPECT_FALSE(UnmarshalJSON(keep, "{not json").ok());
  EXPECT_EQ(keep.x(), 1);
}

TEST(Velocity, GetNextPoint) {
  const Point origin = MakePoint(0, 0);
  Point still = GetNextPoint(MakeVelocity(100, 0, 0), origin);
  EXPECT_EQ(still.x(), 0);
  Point moved = GetNextPoint(MakeVelocity(100, 0, 7.5), origin);
  // The step of 7.5 along x is a tie and rounds away from zero to 8.
  EXPECT_EQ(moved.x(), 8);
  EXPECT_EQ(moved.y(), 0);
  // Without a direction the sine and cosine would be 0 / 0, so the starting point is returned
  // despite the speed of 50.
  Point no_direction = GetNextPoint(MakeVelocity(0, 0, 50), MakePoint(3, 4));
  EXPECT_EQ(no_direction.x(), 3);
}

TEST(Velocity, AddOppositeVelocitiesCancel) {
  Velocity a = MakeVelocity(100, 0, 10);
  Add(a, MakeVelocity(-100, 0, 10));
  EXPECT_EQ(a.speed(), 0);
  // The scaled directions (10, 0) and (-10, 0) cancel: the speed is 0 and the direction is the
  // first one turned round, normalized to length 100.
  EXPECT_DOUBLE_EQ(a.direction().x(), -100);
  EXPECT_DOUBLE_EQ(a.direction().y(), 0);
}

TEST(Velocity, AddCombinesAsVectorsAndNormalizes) {
  Velocity a = MakeVelocity(100, 0, 30);
  Add(a, MakeVelocity(0, 100, 40));
  // The scaled vectors (30, 0) and (0, 40) add up to (30, 40), whose length 50 is the speed;
  // normalizing doubles it to (60, 80).
  EXPECT_DOUBLE_EQ(a.speed(), 50);
  EXPECT_DOUBLE_EQ(a.direction().x(), 60);
  EXPECT_DOUBLE_EQ(a.direction().y(), 80);
  Velocity still = MakeVelocity(0, 1, 0);
  Add(still, MakeVelocity(1, 0, 20));
  EXPECT_NEAR(Length(still.direction()), 100, 1e-9);
}

TEST(Point, DistanceAndMiddle) {
  EXPECT_DOUBLE_EQ(DistanceTo(MakePoint(0, 0), MakePoint(3, 4)), 5);
  Point m = MiddlePointTo(MakePoint(2, 9), MakePoint(8, 1));
  // Despite the name, the result is the larger coordinate on each axis, 2 + 6 = 8 and 1 + 8 = 9,
  // not the midpoint (5, 5).
  EXPECT_EQ(m.x(), 8);
  EXPECT_EQ(m.y(), 9);
}

}  // namespace
}  // namespace kavex::proto
