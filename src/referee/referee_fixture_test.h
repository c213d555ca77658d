// The referee tests' fixture: a snapshot with both teams and the ball at the
// centre, a referee, and small builders of players and orders. Test-only.
#pragma once

#include "referee/referee.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "field/field.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::referee {

using proto::MakePoint;
using proto::MakeVector;
using proto::MakeVelocity;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

inline Player* AddPlayer(GameSnapshot& s, Team::Side side, uint32_t number, Point position, Velocity velocity) {
  Team* team = proto::MutableTeam(s, side);
  team->set_side(side);
  Player* p = team->add_players();
  p->set_number(number);
  p->set_team_side(side);
  *p->mutable_position() = position;
  *p->mutable_init_position() = position;
  *p->mutable_velocity() = velocity;
  return p;
}

inline Move MoveOrder(double x, double y, double speed) {
  Move m;
  *m.mutable_velocity() = MakeVelocity(x, y, speed);
  return m;
}
inline Kick KickOrder(double x, double y, double speed) {
  Kick k;
  *k.mutable_velocity() = MakeVelocity(x, y, speed);
  return k;
}
inline Jump JumpOrder(double x, double y, double speed) {
  Jump j;
  *j.mutable_velocity() = MakeVelocity(x, y, speed);
  return j;
}

inline void ExpectAt(const Point& p, int32_t x, int32_t y) {
  EXPECT_EQ(p.x(), x) << p.ShortDebugString();
  EXPECT_EQ(p.y(), y) << p.ShortDebugString();
}

// Whether the snapshot lock can be taken within `wait`. The thread that tries
// owns the referee too, so a lock never freed cannot outlive it.
inline bool LockFreesWithin(const std::shared_ptr<Referee>& referee, base::Duration wait) {
  auto taken = base::NewSignal();
  std::thread([referee, taken] {
    auto guard = referee->GuardSnapshot();
    taken->Fire();
  }).detach();
  return taken->WaitFor(wait);
}

class RefereeTest : public ::testing::Test {
 protected:
  RefereeTest() : sink(std::make_shared<base::MemorySink>()), logger(sink) {
    s.mutable_home_team()->set_side(Team::HOME);
    s.mutable_away_team()->set_side(Team::AWAY);
    *s.mutable_ball()->mutable_position() = field::FieldCenter();
    *s.mutable_ball()->mutable_velocity() = MakeVelocity(0, 1, 0);
  }
  Ball& ball() { return *s.mutable_ball(); }
  // Does the live Ball.holder equal its holder's record?
  void ExpectHolderCopyIsCurrent() {
    ASSERT_TRUE(s.ball().has_holder());
    Player* record = proto::HolderRecord(s);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(s.ball().holder().SerializeAsString(), record->SerializeAsString());
  }

  std::shared_ptr<base::MemorySink> sink;
  base::Logger logger;
  Referee referee{base::Logger()};
  GameSnapshot s;
};

}  // namespace kavex::referee
