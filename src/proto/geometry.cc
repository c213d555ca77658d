/*
 * Does the arithmetic behind the protocol's points, vectors and velocities. Points hold 32-bit
 * integers while the calculations use doubles, so integer differences are widened first and
 * results return to coordinates through RoundToInt32. The vector functions that refuse a zero
 * result compute it before writing, so a failure leaves the vector as it was; UnmarshalJSON
 * differs in that it stores first. The velocity functions build on the vector ones, treating a
 * velocity as its direction stretched to its speed.
 */
#include "proto/geometry.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <numbers>

#include "base/format.h"

namespace kavex::proto {

// Built once, on the first call, even if several threads arrive together; later calls return the
// same object.
const base::Error& ErrZeroLength() {
  static const base::Error kErr = base::Error::New("vector can not have zero length");
  return kErr;
}

int32_t RoundToInt32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined behaviour.
  if (r >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(r);
}

Point MakePoint(int32_t x, int32_t y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

Vector MakeVector(double x, double y) {
  Vector v;
  v.set_x(x);
  v.set_y(y);
  return v;
}

Velocity MakeVelocity(double x, double y, double speed) {
  Velocity v;
  *v.mutable_direction() = MakeVector(x, y);
  v.set_speed(speed);
  return v;
}

double DistanceTo(const Point& from, const Point& to) {
  return std::hypot(static_cast<double>(to.x()) - from.x(), static_cast<double>(to.y()) - from.y());
}

Point MiddlePointTo(const Point& a, const Point& b) {
  auto axis = [](int32_t p, int32_t q) {
    const double lo = std::min(p, q);
    // The smaller value plus the distance gives the larger one: 9 and 1 give 1 + 8 = 9. The
    // subtraction is done in doubles because the difference of two int32 values may not fit in an
    // int32.
    return RoundToInt32(lo + std::fabs(static_cast<double>(p) - q));
  };
  return MakePoint(axis(a.x(), b.x()), axis(a.y(), b.y()));
}

bool SamePoint(const Point& a, const Point& b) { return a.x() == b.x() && a.y() == b.y(); }

base::Result<Vector> NewVector(const Point& from, const Point& to) {
  const double x = static_cast<double>(to.x()) - from.x();
  const double y = static_cast<double>(to.y()) - from.y();
  if (x == 0 && y == 0) return ErrZeroLength();
  return MakeVector(x, y);
}

Vector Perpendicular(const Vector& v) { return MakeVector(v.y(), -v.x()); }

double Length(const Vector& v) { return std::hypot(v.x(), v.y()); }

Vector& Normalize(Vector& v) {
  double x = v.x();
  double y = v.y();
  if (!std::isfinite(x) || !std::isfinite(y)) return v;
  double factor = 100 / Length(v);
  // An overflowing length is infinite and makes the factor 0; a zero or extremely small one makes
  // it infinite. Dividing by the larger component brings that component to 1 or -1, so the new
  // length lies between 1 and about 1.41 and the factor is usable.
  if (factor == 0 || !std::isfinite(factor)) {
    // Finite components whose length overflows (or underflows) a double:
    // bring them into range first. A zero vector stays as it is.
    const double m = std::max(std::fabs(x), std::fabs(y));
    if (m == 0) return v;
    x /= m;
    y /= m;
    factor = 100 / std::hypot(x, y);
  }
  v.set_x(x * factor);
  v.set_y(y * factor);
  return v;
}

base::Error SetLength(Vector& v, double length) {
  // A negative length gives a negative factor and turns the vector round: (3, 4) set to -10 has
  // factor -2 and becomes (-6, -8). A requested length of 0 gives factor 0 and is refused.
  const double factor = length / Length(v);
  // A zero (or non-finite) current length has no direction to keep.
  if (factor == 0 || !std::isfinite(factor)) return ErrZeroLength();
  v.set_x(v.x() * factor);
  v.set_y(v.y() * factor);
  return {};
}

base::Error Scale(Vector& v, double factor) {
  if (factor == 0) return ErrZeroLength();
  v.set_x(v.x() * factor);
  v.set_y(v.y() * factor);
  return {};
}

base::Error SetX(Vector& v, double x) {
  if (x == 0 && v.y() == 0) return ErrZeroLength();
  v.set_x(x);
  return {};
}

base::Error SetY(Vector& v, double y) {
  if (v.x() == 0 && y == 0) return ErrZeroLength();
  v.set_y(y);
  return {};
}

Vector& Invert(Vector& v) {
  v.set_x(-v.x());
  v.set_y(-v.y());
  return v;
}

base::Error Add(Vector& v, const Vector& other) {
  const double x = v.x() + other.x();
  const double y = v.y() + other.y();
  if (x == 0 && y == 0) return ErrZeroLength();
  v.set_x(x);
  v.set_y(y);
  return {};
}

base::Error Sub(Vector& v, const Vector& other) {
  const double x = v.x() - other.x();
  const double y = v.y() - other.y();
  if (x == 0 && y == 0) return ErrZeroLength();
  v.set_x(x);
  v.set_y(y);
  return {};
}

// Sin and Cos divide by the length, so a zero vector gives NaN; callers such as GetNextPoint check
// for that first.
double Sin(const Vector& v) { return v.y() / Length(v); }
double Cos(const Vector& v) { return v.x() / Length(v); }
double Angle(const Vector& v) { return std::atan2(v.y(), v.x()); }
double AngleDegrees(const Vector& v) { return Angle(v) * 180 / std::numbers::pi; }
// Equals the arc cosine of x over the length: an unsigned angle from the x axis, from 0 to pi, the
// same for (x, y) and (x, -y).
double OppositeAngle(const Vector& v) { return std::numbers::pi / 2 - std::asin(v.x() / Length(v)); }

// Goes through polar form: the angle grows by `degrees`, counter-clockwise when positive, and the
// old length is applied again.
Vector& AddAngleDegree(Vector& v, double degrees) {
  const double a = Angle(v) * 180 / std::numbers::pi;
  const double length = Length(v);
  const double rad = (a + degrees) * 0.017453292519943295;
  v.set_x(std::cos(rad) * length);
  v.set_y(std::sin(rad) * length);
  return v;
}

Point TargetFrom(const Vector& v, const Point& from) {
  // The offset is rounded before it is added, so ties go away from the start, not from zero: 10
  // with -2.5 gives 10 - 3 = 7, while rounding the sum 7.5 would give 8. The outer call saturates
  // at the int32 range.
  return MakePoint(RoundToInt32(from.x() + std::round(v.x())), RoundToInt32(from.y() + std::round(v.y())));
}

bool IsEqualTo(const Vector& a, const Vector& b) { return a.x() == b.x() && a.y() == b.y(); }

double AngleWith(const Vector& receiver, const Vector& other) {
  Vector a = receiver;
  Vector b = other;
  Normalize(a);
  Normalize(b);
  double cosine = (a.x() * b.x() + a.y() * b.y()) / (Length(a) * Length(b));
  // Rounding can push the cosine of (anti)parallel vectors just past 1.
  cosine = std::clamp(cosine, -1.0, 1.0);
  double angle = (std::numbers::pi / 2 - std::asin(cosine)) * 57.29577951308232;
  angle = std::round(angle * 100) / 100;
  // The arc cosine has no sign, so the cross product supplies it: negative means `other` lies
  // clockwise. From (1, 1) to (1, 0) the angle is 45 and the product is negative, giving -45.
  // Exactly opposite vectors have product 0 and stay at 180.
  if (a.x() * b.y() - b.x() * a.y() < 0) angle = -angle;
  return angle;
}

bool IsObstacle(const Vector& v, const Point& from, const Point& obstacle) {
  const Point target = TargetFrom(v, from);
  const double detour = DistanceTo(from, obstacle) + DistanceTo(obstacle, target) - DistanceTo(from, target);
  // The detour is the extra distance of passing through the obstacle. Rounding accepts anything
  // under 0.5, so the test has some width: halfway along a move of 100, an obstacle 5 to the side
  // adds about 0.499 and still counts, while one 10 to the side adds about 1.98 and does not.
  return std::round(detour) < 0.1;
}

std::string MarshalJSON(const Vector& v) {
  auto number = [](double d) {
    if (!std::isfinite(d)) return std::string("null");
    return base::FormatJsonNumber(d);
  };
  return "{\"ang\":" + number(AngleDegrees(v)) + ",\"x\":" + number(v.x()) + ",\"y\":" + number(v.y()) + "}";
}

base::Error UnmarshalJSON(Vector& v, std::string_view json) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json);
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  if (!doc.is_object()) return base::Error::New("json: cannot unmarshal into a vector: not an object");
  // Values are collected in locals, so a member of the wrong type leaves `v` untouched. "ang" is
  // ignored, as it follows from x and y.
  double x = 0, y = 0;
  try {
    if (doc.contains("x") && !doc["x"].is_null()) x = doc["x"].get<double>();
    if (doc.contains("y") && !doc["y"].is_null()) y = doc["y"].get<double>();
  } catch (const nlohmann::json::exception& e) {
    return base::Error::New(e.what());
  }
  v.set_x(x);
  v.set_y(y);
  if (x == 0 && y == 0) return ErrZeroLength();
  return {};
}

Point GetNextPoint(const Velocity& v, const Point& from) {
  const double length = Length(v.direction());
  if (v.speed() == 0 || length == 0 || !std::isfinite(length)) return from;
  return MakePoint(RoundToInt32(from.x() + std::round(v.speed() * Cos(v.direction()))),
                   RoundToInt32(from.y() + std::round(v.speed() * Sin(v.direction()))));
}

// Each direction is scaled to its speed, the two are added, and the sum's length becomes the speed
// before the direction is normalized. Speeds 30 along x and 40 along y sum to (30, 40): speed 50,
// direction (60, 80).
void Add(Velocity& v, const Velocity& other) {
  Velocity o = other;
  SetLength(*o.mutable_direction(), o.speed());
  SetLength(*v.mutable_direction(), v.speed());
  Vector inverted = o.direction();
  Invert(inverted);
  // Exact opposites would sum to a zero vector, which has no direction. The result instead stands
  // still, facing the way `other` was going.
  if (IsEqualTo(v.direction(), inverted)) {
    Invert(*v.mutable_direction());
    v.set_speed(0);
  } else {
    Vector sum = v.direction();
    base::Error err = Add(sum, o.direction());
    if (err.ok()) *v.mutable_direction() = sum;
    v.set_speed(err.ok() ? Length(sum) : 0);
  }
  Normalize(*v.mutable_direction());
}

}  // namespace kavex::proto
