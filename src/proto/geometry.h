// Operations on the protocol's Point, Vector and Velocity messages.
//
// Two conventions hold everywhere: a real value becomes a coordinate by
// rounding half away from zero into a 32-bit integer, and a normalized vector
// has length 100, not 1. Operations that can fail return the one error
// ErrZeroLength() ("vector can not have zero length") and leave their
// receiver unchanged unless said otherwise.
//
// Thread-safety: free functions on values; callers own the messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "physics.pb.h"

namespace kavex::proto {

// "vector can not have zero length".
const base::Error& ErrZeroLength();

// Rounds half away from zero into int32 (2.5 -> 3, -2.5 -> -3). Values beyond
// the int32 range saturate and NaN gives 0: no non-number ever becomes a
// coordinate.
int32_t RoundToInt32(double v);

Point MakePoint(int32_t x, int32_t y);
Vector MakeVector(double x, double y);
Velocity MakeVelocity(double x, double y, double speed);

// Point operations.
double DistanceTo(const Point& from, const Point& to);
// The larger coordinate of each axis: min plus the absolute difference.
Point MiddlePointTo(const Point& a, const Point& b);
bool SamePoint(const Point& a, const Point& b);

// Vector operations.
base::Result<Vector> NewVector(const Point& from, const Point& to);
Vector Perpendicular(const Vector& v);  // (y, -x)
double Length(const Vector& v);
// Scales to length 100, also when the length of finite components overflows
// or underflows a double; a zero vector, or one with a component that is not
// finite, stays as it is.
Vector& Normalize(Vector& v);
// Fails, leaving `v` unchanged, when the factor length / Length(v) is 0 or not
// finite (a zero vector has no direction to scale).
base::Error SetLength(Vector& v, double length);
base::Error Scale(Vector& v, double factor);
base::Error SetX(Vector& v, double x);
base::Error SetY(Vector& v, double y);
Vector& Invert(Vector& v);
base::Error Add(Vector& v, const Vector& other);
base::Error Sub(Vector& v, const Vector& other);
double Sin(const Vector& v);
double Cos(const Vector& v);
double Angle(const Vector& v);         // radians, (-pi, pi]
double AngleDegrees(const Vector& v);  // degrees
double OppositeAngle(const Vector& v);
Vector& AddAngleDegree(Vector& v, double degrees);
Point TargetFrom(const Vector& v, const Point& from);
bool IsEqualTo(const Vector& a, const Vector& b);
// Signed angle in degrees from `a` to `b`, rounded to two decimals, in
// [-180, 180]; positive when `b` points counter-clockwise from `a`.
double AngleWith(const Vector& a, const Vector& b);
// Whether `obstacle` lies on the segment from `from` to `from` moved by `v`.
bool IsObstacle(const Vector& v, const Point& from, const Point& obstacle);
// The general-purpose JSON form: {"ang":<degrees>,"x":<x>,"y":<y>}.
std::string MarshalJSON(const Vector& v);
// Reads "x" and "y" (absent members read as 0); stores both and then fails
// with ErrZeroLength() when both are 0. A syntax error leaves `v` unchanged.
base::Error UnmarshalJSON(Vector& v, std::string_view json);

// Velocity operations.
// The point reached after one turn: `from` when the speed is 0 (or the
// direction has no length), else from + round(speed * (cos, sin)).
Point GetNextPoint(const Velocity& v, const Point& from);
// Vector sum of two velocities; the result's direction is normalized.
void Add(Velocity& v, const Velocity& other);

}  // namespace kavex::proto
