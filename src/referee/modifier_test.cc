/*
 * Drives each public operation of the referee on small hand-built snapshots and checks the
 * positions, velocities, holder, shot clock and log records it leaves behind. Players are written
 * straight into the snapshot and then passed by reference, so a case can start from any position,
 * even one the referee would not produce itself. Table tests build a fresh snapshot or ball per
 * row, while the other fixture tests run several operations in sequence on the shared snapshot,
 * each starting from the state the previous one left. The last group tests the lock alone, using a
 * second thread to find out whether it is free.
 */
#include "referee/modifier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "field/field.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::referee {
namespace {

using proto::MakePoint;
using proto::MakeVector;
using proto::MakeVelocity;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Appends a player to the team of `side` and returns its live record. The pointer stays valid when
// more players are added, because a repeated message field keeps its elements on the heap and
// moves only its pointers when it grows. The starting position is stored as init_position too,
// which is where a kick-off puts the player back.
Player* AddPlayer(GameSnapshot& s, Team::Side side, uint32_t number, Point position, Velocity velocity) {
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

// The direction (x, y) may have any length here: the order (3, 4) ends up on the player as (60,
// 80), which has length 100.
Move MoveOrder(double x, double y, double speed) {
  Move m;
  *m.mutable_velocity() = MakeVelocity(x, y, speed);
  return m;
}
Kick KickOrder(double x, double y, double speed) {
  Kick k;
  *k.mutable_velocity() = MakeVelocity(x, y, speed);
  return k;
}
Jump JumpOrder(double x, double y, double speed) {
  Jump j;
  *j.mutable_velocity() = MakeVelocity(x, y, speed);
  return j;
}

// Coordinates are compared exactly, so the expected values in the tables are the whole units left
// after the referee's rounding.
void ExpectAt(const Point& p, int32_t x, int32_t y) {
  EXPECT_EQ(p.x(), x) << p.ShortDebugString();
  EXPECT_EQ(p.y(), y) << p.ShortDebugString();
}

// Whether the snapshot lock can be taken within `wait`. The thread that tries
// owns the referee too, so a lock never freed cannot outlive it.
bool LockFreesWithin(const std::shared_ptr<Modifier>& judge, base::Duration wait) {
  // The signal and the referee are captured by value because the detached thread may still be
  // waiting after this function has returned false. Such a thread stays queued, takes the lock
  // once it is freed and gives it back when its guard goes out of scope. A true result can
  // therefore come an instant before the lock is free again, which does no harm because later
  // callers simply wait for it.
  auto taken = base::NewSignal();
  std::thread([judge, taken] {
    auto guard = judge->GuardSnapshot();
    taken->Fire();
  }).detach();
  return taken->WaitFor(wait);
}

// Gives every test a snapshot with two empty teams and a free ball resting at the field's centre,
// direction (0, 1) and speed 0. GoogleTest builds a new fixture for each test, so the log counts
// start at zero.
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
    // The ASSERT macros leave only this helper, not the calling test, and they stop a null record
    // from being dereferenced below. Comparing the serialized bytes covers every field of the
    // player, not just its position and velocity.
    ASSERT_TRUE(s.ball().has_holder());
    Player* record = proto::HolderRecord(s);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(s.ball().holder().SerializeAsString(), record->SerializeAsString());
  }

  // Must stay declared before `logger`, which the constructor builds from it: members are
  // initialized in the order of their declaration.
  std::shared_ptr<base::MemorySink> sink;
  base::Logger logger;
  // Built with a logger of its own, so what `sink` collects comes from the logger passed to each
  // operation.
  Modifier judge{base::Logger()};
  GameSnapshot s;
};

// --- move orders ----------------------------------------------------------

TEST_F(RefereeTest, MoveOrderCapsSpeedAndNormalizesDirection) {
  // The direction (3, 4) has length 5 and is scaled to (60, 80), so a speed of 100 moves x by 100
  // * 0.6 = 60 and a speed of 50 by 30. The cap has a small tolerance: 100.0001 is stored
  // unchanged, while 100.001 is cut to 100. Negative speeds are stored but do not move the player
  // backwards.
  struct Case {
    double speed;
    double stored;
    int32_t moved_x;  // from x = 5000 along (3, 4) normalized
  } cases[] = {
      {150, 100, 5060},
      {100.00005, 100.00005, 5060},
      {100.0001, 100.0001, 5060},
      {100.001, 100, 5060},
      {50, 50, 5030},
      {0, 0, 5000},
      {-50, -50, 5000},      // stored, the player stands still
      {-1e300, -100, 5000},  // negative speeds are kept within -100
  };
  for (const auto& c : cases) {
    GameSnapshot snap;
    Player* p = AddPlayer(snap, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(100, 0, 0));
    ASSERT_TRUE(judge.ExecuteMoveOrder(*p, *snap.mutable_ball(), MoveOrder(3, 4, c.speed), logger).ok());
    EXPECT_EQ(p->velocity().speed(), c.stored) << c.speed;
    EXPECT_DOUBLE_EQ(p->velocity().direction().x(), 60);
    EXPECT_DOUBLE_EQ(p->velocity().direction().y(), 80);
    EXPECT_EQ(p->position().x(), c.moved_x) << c.speed;
  }
  // One record for each of the eight rows: orders with a zero or negative speed count as executed
  // too.
  EXPECT_EQ(sink->Count("Move Order Executed"), 8);
}

TEST_F(RefereeTest, MoveOrderRefusedBeforeAnythingChanges) {
  // Covers a zero direction, including negative zero, which compares equal to zero, and a NaN or
  // infinity in either coordinate or in the speed. A refusal is reported as a warning and not as
  // an error, so the returned error is still ok.
  struct Case {
    Velocity velocity;
    const char* warning;
  } cases[] = {
      {MakeVelocity(0, 0, 50), "bot sent invalid move order, the velocity length is zero"},
      {MakeVelocity(-0.0, 0, 50), "bot sent invalid move order, the velocity length is zero"},
      {MakeVelocity(kNaN, 1, 50), "bot sent invalid move order, the velocity is not a finite number"},
      {MakeVelocity(1, -kInf, 50), "bot sent invalid move order, the velocity is not a finite number"},
      {MakeVelocity(1, 0, kNaN), "bot sent invalid move order, the velocity is not a finite number"},
      {MakeVelocity(1, 0, kInf), "bot sent invalid move order, the velocity is not a finite number"},
  };
  for (const auto& c : cases) {
    // A sink for this row alone, so that exactly one record can be demanded and read by index.
    auto memory = std::make_shared<base::MemorySink>();
    GameSnapshot snap;
    Player* p = AddPlayer(snap, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(0, 100, 30));
    const std::string before = p->SerializeAsString();
    Move move;
    *move.mutable_velocity() = c.velocity;
    EXPECT_TRUE(judge.ExecuteMoveOrder(*p, *snap.mutable_ball(), move, base::Logger(memory)).ok());
    EXPECT_EQ(p->SerializeAsString(), before) << "neither velocity nor position change";
    const auto records = memory->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::Level::kWarn);
    EXPECT_EQ(records[0].message, c.warning);
    // Both fields show the velocity the player keeps, because the refused one is never stored on
    // the record.
    EXPECT_EQ(records[0].fields["previous"], p->velocity().ShortDebugString());
    EXPECT_EQ(records[0].fields["new"], p->velocity().ShortDebugString());
  }
}

TEST_F(RefereeTest, OrdersWithoutVelocityAreErrors) {
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  Player* p = AddPlayer(s, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(100, 0, 0));
  const std::string before = s.SerializeAsString();
  // A velocity that carries a speed but no direction message counts as absent and gives an error.
  // This differs from a direction that is present but zero, which is only refused with a warning.
  Move no_direction;
  no_direction.mutable_velocity()->set_speed(10);
  EXPECT_TRUE(base::Is(judge.ExecuteMoveOrder(*p, ball(), Move(), logger), ErrOrderWithoutVelocity()));
  EXPECT_TRUE(base::Is(judge.ExecuteMoveOrder(*p, ball(), no_direction, logger), ErrOrderWithoutVelocity()));
  EXPECT_TRUE(base::Is(judge.ExecuteJumpOrder(*keeper, ball(), Jump(), logger), ErrOrderWithoutVelocity()));
  // Who gives the order is checked before what it contains: the same empty jump is an error from
  // the goalkeeper but is silently accepted as a no-op from a field player.
  EXPECT_TRUE(judge.ExecuteJumpOrder(*p, ball(), Jump(), logger).ok()) << "a field player's jump is ignored";
  EXPECT_TRUE(judge.ExecuteKickOrder(ball(), *p, Kick(), logger).ok()) << "a kick without the ball is ignored";
  EXPECT_EQ(s.SerializeAsString(), before);
}

// At speed 200 the player would go from x = 1500 to 1300, inside the home goal zone. It does not
// advance part of the way: the whole step is dropped and its speed becomes 0. Placing it at the
// same spot directly is refused too, and there `true` means blocked.
TEST_F(RefereeTest, FieldPlayerStopsAtTheGoalZone) {
  Player* p = AddPlayer(s, Team::AWAY, 9, MakePoint(1500, 5000), MakeVelocity(-100, 0, 200));
  judge.UpdatePlayerPosition(*p, ball(), logger);
  ExpectAt(p->position(), 1500, 5000);
  EXPECT_EQ(p->velocity().speed(), 0);
  EXPECT_TRUE(judge.SetPlayerPosition(*p, MakePoint(1300, 5000), logger));
  ExpectAt(p->position(), 1500, 5000);
}

TEST_F(RefereeTest, SetPlayerPositionTable) {
  // `blocked` is the expected return value, true only when the target is rejected and the player
  // stays at `from`. Pulling a target back to the field's edge or to the goal line is not
  // blocking: the away goalkeeper sent to (15000, 9000) ends at (20000, 6300) with false. For a
  // field player the target is first clamped to the field and only then tested against the goal
  // zone, and the two rows with x = -60 depend on that order. Number 1 is the goalkeeper.
  struct Case {
    Team::Side side;
    uint32_t number;
    Point from, target;
    bool blocked;
    int32_t x, y;
  } cases[] = {
      // Goalkeepers stay on their goal line within 3700..6300.
      {Team::AWAY, 1, MakePoint(20000, 5000), MakePoint(15000, 9000), false, 20000, 6300},
      {Team::HOME, 1, MakePoint(0, 5000), MakePoint(-50, 100), false, 0, 3700},
      {Team::HOME, 1, MakePoint(0, 5000), MakePoint(900, 5100), false, 0, 5100},
      // Field players: inside the field, never inside a goal zone.
      {Team::HOME, 4, MakePoint(5000, 5000), MakePoint(25000, 12000), false, 20000, 10000},
      {Team::HOME, 4, MakePoint(5000, 5000), MakePoint(-7, -9), false, 0, 0},
      {Team::HOME, 4, MakePoint(5000, 5000), MakePoint(19000, 5000), true, 5000, 5000},
      {Team::HOME, 4, MakePoint(5000, 5000), MakePoint(500, 2200), true, 5000, 5000},  // a post's disc
      // Beyond the goal line the player would stand on the line: inside the
      // post's disc at (0, 2101), though (-60, 2101) itself is not.
      {Team::HOME, 4, MakePoint(0, 2050), MakePoint(-60, 2101), true, 0, 2050},
      {Team::HOME, 4, MakePoint(0, 2050), MakePoint(-60, 2000), false, 0, 2000},
      {Team::HOME, 4, MakePoint(5000, 5000), MakePoint(5000, 5000), false, 5000, 5000},
  };
  for (const auto& c : cases) {
    GameSnapshot snap;
    Player* p = AddPlayer(snap, c.side, c.number, c.from, MakeVelocity(100, 0, 0));
    EXPECT_EQ(judge.SetPlayerPosition(*p, c.target, logger), c.blocked) << c.target.ShortDebugString();
    ExpectAt(p->position(), c.x, c.y);
  }
}

TEST_F(RefereeTest, MovedLogsOldAndNewPositionWithVelocity) {
  Player* p = AddPlayer(s, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(100, 0, 40));
  judge.UpdatePlayerPosition(*p, ball(), logger);
  ExpectAt(p->position(), 5040, 5000);
  // The expected text is built with the same formatting as the log, so the tab and the printed
  // form of the positions and velocity must match exactly. One turn at speed 40 along x takes the
  // player from 5000 to 5040.
  EXPECT_EQ(sink->Count(base::Sprintf("Moved from %s to %s \tVel: %s", MakePoint(5000, 5000), MakePoint(5040, 5000),
                                      p->velocity())),
            1);
}

// --- jumps -----------------------------------------------------------------

TEST_F(RefereeTest, JumpOnlyForGoalkeepersCappedAt200) {
  // The field player's jump returns ok and changes nothing. The goalkeeper's 250 is capped at 200,
  // taking y from 5000 to 5200. The second jump, at 200.00005, is within the tolerance of the cap,
  // so its speed is stored as given, and y goes on to 5400, still short of the 6300 limit.
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  Player* p = AddPlayer(s, Team::HOME, 2, MakePoint(5000, 5000), MakeVelocity(100, 0, 0));
  ASSERT_TRUE(judge.ExecuteJumpOrder(*p, ball(), JumpOrder(0, 1, 150), logger).ok());
  EXPECT_EQ(p->velocity().speed(), 0);
  ExpectAt(p->position(), 5000, 5000);

  ASSERT_TRUE(judge.ExecuteJumpOrder(*keeper, ball(), JumpOrder(0, 1, 250), logger).ok());
  EXPECT_EQ(keeper->velocity().speed(), 200);
  EXPECT_DOUBLE_EQ(keeper->velocity().direction().y(), 100);
  ExpectAt(keeper->position(), 0, 5200);
  ASSERT_TRUE(judge.ExecuteJumpOrder(*keeper, ball(), JumpOrder(0, 1, 200.00005), logger).ok());
  EXPECT_EQ(keeper->velocity().speed(), 200.00005);
  ExpectAt(keeper->position(), 0, 5400);

  const std::string before = keeper->SerializeAsString();
  // One zero direction and two numbers that are not finite, which gives the counts of 1 and 2
  // checked below. `before` is taken after the valid jumps, so a refused one must also leave their
  // result alone.
  for (const Velocity& v : {MakeVelocity(0, 0, 100), MakeVelocity(kNaN, 1, 100), MakeVelocity(0, 1, -kInf)}) {
    Jump jump;
    *jump.mutable_velocity() = v;
    EXPECT_TRUE(judge.ExecuteJumpOrder(*keeper, ball(), jump, logger).ok());
    EXPECT_EQ(keeper->SerializeAsString(), before) << v.ShortDebugString();
  }
  EXPECT_EQ(sink->Count("bot sent invalid jump order, the velocity length is zero"), 1);
  EXPECT_EQ(sink->Count("bot sent invalid jump order, the velocity is not a finite number"), 2);
}

// --- catches and the shot clock ----------------------------------------------

TEST_F(RefereeTest, CatchDistanceTable) {
  // The ball lies at the centre, (10000, 5000). For a field player the distance is rounded to a
  // whole number before it is compared with 300: offsets of 212 on both axes give 299.8 and are
  // caught, 213 on both give 301.2 and are not. The goalkeeper's reach is a box, so its corner at
  // (300, 560) still catches although it is about 635 units away.
  struct Case {
    uint32_t number;
    Point player;
    bool caught;
  } cases[] = {
      {5, MakePoint(10300, 5000), true},   // exactly 300
      {5, MakePoint(10301, 5000), false},  // 301
      {5, MakePoint(10212, 5212), true},   // 299.8 rounds to 300
      {5, MakePoint(10213, 5213), false},  // 301.2 rounds to 301
      {1, MakePoint(10300, 5560), true},   // the goalkeeper's box: 300 along x, 560 along y
      {1, MakePoint(10301, 5000), false}, {1, MakePoint(10000, 5561), false},
      {6, MakePoint(10000, 5500), false},  // a field player has no box
  };
  for (const auto& c : cases) {
    GameSnapshot snap;
    *snap.mutable_ball()->mutable_position() = field::FieldCenter();
    *snap.mutable_ball()->mutable_velocity() = MakeVelocity(0, 1, 0);
    Player* p = AddPlayer(snap, Team::AWAY, c.number, c.player, MakeVelocity(-100, 0, 0));
    EXPECT_EQ(judge.ExecuteCatchOrder(snap, *p, Catch(), logger), c.caught) << c.player.ShortDebugString();
    // A successful catch sets the holder and starts the shot clock together, and a failed one must
    // leave both absent.
    EXPECT_EQ(snap.ball().has_holder(), c.caught);
    EXPECT_EQ(snap.has_shot_clock(), c.caught);
  }
}

TEST_F(RefereeTest, CatchPlacesTheBallAndRunsTheShotClock) {
  // Each catch starts from the place the previous one left the ball. The first player is 200 from
  // the centre and puts the ball at (9800, 5200). The second is about 141 from there and puts it
  // at (10100, 5300). The opponent is exactly 200 from that point.
  Player* home = AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(0, 100, 30));
  Player* home2 = AddPlayer(s, Team::HOME, 8, MakePoint(9900, 5300), MakeVelocity(100, 0, 0));
  Player* away = AddPlayer(s, Team::AWAY, 7, MakePoint(10100, 5100), MakeVelocity(-100, 0, 0));
  *ball().mutable_velocity() = MakeVelocity(100, 0, 250);

  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *home, Catch(), logger));
  ExpectAt(s.ball().position(), 9800, 5200);  // 200 in front, along its direction
  EXPECT_EQ(s.ball().velocity().speed(), 30) << "a held ball moves with its holder";
  ExpectHolderCopyIsCurrent();
  EXPECT_EQ(s.shot_clock().team_side(), Team::HOME);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);

  // A value other than the initial 300, so that a clock wrongly restarted by a catch within the
  // same team would show up.
  s.mutable_shot_clock()->set_remaining_turns(120);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *home2, Catch(), logger));
  EXPECT_EQ(s.ball().holder().number(), 8u);
  ExpectAt(s.ball().position(), 10100, 5300);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 120u) << "the same team keeps its clock";

  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *away, Catch(), logger)) << "an opponent's ball can be taken";
  EXPECT_EQ(s.ball().holder().team_side(), Team::AWAY);
  ExpectAt(s.ball().position(), 9900, 5100);
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  ExpectHolderCopyIsCurrent();
}

// The catch itself succeeds and returns true, yet the ball ends up free. Placing it 200 in front
// of the player gives y = 10100, and the bounce off the edge brings it back to 9900, turns its
// direction round and clears the holder.
TEST_F(RefereeTest, HeldBallOutsideTheFieldBouncesInAndIsLost) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(9900, 9900), MakeVelocity(0, 100, 0));
  *ball().mutable_position() = MakePoint(9900, 9800);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));
  ExpectAt(s.ball().position(), 9900, 9900);  // 10100 reflected off y = 10000
  EXPECT_FALSE(s.ball().has_holder());
  EXPECT_DOUBLE_EQ(s.ball().velocity().direction().y(), -100);
}

// --- the holder's identity ------------------------------------------------

TEST_F(RefereeTest, EveryCopyCarriesTheHoldersCurrentRecord) {
  // The player catches from 200 away and then moves 70 along (0, -1) to y = 4930. The ball follows
  // 200 in front at 4730, which shows that a move order refreshes both the ball's place and the
  // holder copy.
  Player* p = AddPlayer(s, Team::AWAY, 9, MakePoint(10200, 5000), MakeVelocity(-100, 0, 0));
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));

  ASSERT_TRUE(judge.ExecuteMoveOrder(*p, ball(), MoveOrder(0, -1, 70), logger).ok());
  ExpectAt(p->position(), 10200, 4930);
  ExpectAt(s.ball().position(), 10200, 4730);
  ExpectHolderCopyIsCurrent();

  judge.UpdatePlayerPosition(*p, ball(), logger);
  ExpectHolderCopyIsCurrent();

  // A value of false means the player was found and not blocked, while an empty result, checked at
  // the end of this test, means that no such player exists.
  ASSERT_EQ(judge.SetPlayerPositionOf(s, Team::AWAY, 9, MakePoint(12000, 3000), logger), std::optional<bool>(false));
  // The held ball goes with a holder moved by the remote control.
  ExpectAt(s.ball().position(), 12000, 2800);
  ExpectHolderCopyIsCurrent();

  // A change the referee does not see (the record only) still reaches every
  // copy that leaves the engine.
  {
    // A direct write to the record needs the lock like any operation does, and the guard ends with
    // this block. Afterwards the live Ball.holder is stale, because no operation has refreshed it.
    // The output copy must therefore take the holder from the player's record.
    auto guard = judge.GuardSnapshot();
    p->set_is_jumping(true);
    p->mutable_velocity()->set_speed(0);
  }
  const GameSnapshot out = proto::CopyForOutput(s);
  EXPECT_EQ(out.ball().holder().SerializeAsString(), proto::GetPlayer(out, Team::AWAY, 9)->SerializeAsString());
  EXPECT_TRUE(out.ball().holder().is_jumping());
  EXPECT_EQ(judge.SetPlayerPositionOf(s, Team::AWAY, 10, MakePoint(1, 1), logger), std::nullopt);
}

// --- kicks -----------------------------------------------------------------

TEST_F(RefereeTest, KickSpeedTable) {
  // The holder faces along x and stands still, so only the angle of the kick reduces its speed. Of
  // 400 it keeps all straight ahead, 300 sideways and 200 straight back. The ball starts at 10200
  // and covers the speed minus 5 in its first turn, while the speed drops by 10: 400 gives 10200 +
  // 395 = 10595 and leaves 390. The direction 1e-320 guards the length computation, since its
  // square underflows to zero.
  struct Case {
    Velocity kick;
    double speed_after_move;  // the kick's speed minus 10 for its first turn
    int32_t x, y;             // the ball after its first turn
  } cases[] = {
      {MakeVelocity(100, 0, 400), 390, 10595, 5000},   // straight ahead
      {MakeVelocity(0, 100, 400), 290, 10200, 5295},   // square: three quarters
      {MakeVelocity(-100, 0, 400), 190, 10005, 5000},  // straight back: half
      {MakeVelocity(1, 0, 1000), 390, 10595, 5000},    // capped at 400
      {MakeVelocity(1, 0, -1000), 390, 10595, 5000},   // the magnitude counts, capped too
      {MakeVelocity(1, 0, -100), 90, 10295, 5000},
      {MakeVelocity(1e-320, 0, 100), 90, 10295, 5000},  // a tiny direction is still a direction
  };
  for (const auto& c : cases) {
    GameSnapshot snap;
    Player* p = AddPlayer(snap, Team::HOME, 7, MakePoint(10000, 5000), MakeVelocity(100, 0, 0));
    Ball& b = *snap.mutable_ball();
    *b.mutable_position() = MakePoint(10200, 5000);
    *b.mutable_velocity() = MakeVelocity(0, 1, 0);
    ASSERT_TRUE(judge.ExecuteCatchOrder(snap, *p, Catch(), logger));
    Kick kick;
    *kick.mutable_velocity() = c.kick;
    ASSERT_TRUE(judge.ExecuteKickOrder(b, *p, kick, logger).ok());
    EXPECT_FALSE(b.has_holder());
    EXPECT_NEAR(b.velocity().speed(), c.speed_after_move, 1e-9) << c.kick.ShortDebugString();
    EXPECT_NEAR(proto::Length(b.velocity().direction()), 100, 1e-9);
    ExpectAt(b.position(), c.x, c.y);
  }
  // Only the two rows with a speed of 1000 and -1000 exceed the limit; a kick at exactly 400 is
  // not reported.
  EXPECT_EQ(sink->Count("Requested ball speed is greater than the limit, setting to max (400.00)"), 2);
}

TEST_F(RefereeTest, KickFromARunningHolderAddsItsVelocity) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(10000, 5000), MakeVelocity(100, 0, 100));
  *ball().mutable_position() = MakePoint(10200, 5000);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));
  // Kicked straight up: 300 across plus the running 100 along x.
  ASSERT_TRUE(judge.ExecuteKickOrder(ball(), *p, KickOrder(0, 1, 400), logger).ok());
  // The sideways kick keeps 300 of its 400 and the holder adds 100 along x, so the ball leaves at
  // about 316.2, or 306.2 after its first turn. The x part of its direction is 100 / 316.2 * 100,
  // about 31.6.
  EXPECT_NEAR(s.ball().velocity().speed(), std::hypot(100, 300) - 10, 1e-9);
  EXPECT_NEAR(s.ball().velocity().direction().x(), 100 / std::hypot(100, 300) * 100, 1e-9);
}

TEST_F(RefereeTest, KickRefusedOrIgnoredLeavesTheBallHeld) {
  Player* holder = AddPlayer(s, Team::HOME, 7, MakePoint(10000, 5000), MakeVelocity(100, 0, 0));
  Player* other = AddPlayer(s, Team::AWAY, 7, MakePoint(11000, 5000), MakeVelocity(-100, 0, 0));
  *ball().mutable_position() = MakePoint(10200, 5000);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *holder, Catch(), logger));
  const std::string before = s.SerializeAsString();
  // The first velocity has a zero direction and the other four contain a NaN or an infinity, which
  // matches the counts of 1 and 4 below. Comparing the whole serialized snapshot shows that the
  // ball is not released before the order is validated.
  for (const Velocity& v : {MakeVelocity(0, 0, 300), MakeVelocity(kNaN, 0, 300), MakeVelocity(1, 0, kInf),
                            MakeVelocity(1, 0, kNaN), MakeVelocity(-kInf, 1, 300)}) {
    Kick kick;
    *kick.mutable_velocity() = v;
    EXPECT_TRUE(judge.ExecuteKickOrder(ball(), *holder, kick, logger).ok());
    EXPECT_EQ(s.SerializeAsString(), before) << v.ShortDebugString();
  }
  EXPECT_EQ(sink->Count("bot sent invalid kick order, the velocity length is zero"), 1);
  EXPECT_EQ(sink->Count("bot sent invalid kick order, the velocity is not a finite number"), 4);

  // The number of records so far, used to show that a kick by a player without the ball is dropped
  // without a log entry.
  const size_t logged = sink->Records().size();
  EXPECT_TRUE(judge.ExecuteKickOrder(ball(), *other, KickOrder(1, 0, 300), logger).ok());
  EXPECT_EQ(s.SerializeAsString(), before) << "only the holder kicks";
  EXPECT_EQ(sink->Records().size(), logged) << "silently";
  // From the holder a missing velocity is an error, whereas the same empty kick from a player
  // without the ball is ignored.
  EXPECT_TRUE(base::Is(judge.ExecuteKickOrder(ball(), *holder, Kick(), logger), ErrOrderWithoutVelocity()));
  EXPECT_EQ(s.SerializeAsString(), before);
}

// --- the ball --------------------------------------------------------------

TEST_F(RefereeTest, MoveBallTable) {
  // In one turn the ball covers its speed minus 5 and then loses 10, but never drops below 0.
  // Speed 100 covers 95 and leaves 90; speed 3 gives a step of -2, so the ball goes back 2 units,
  // turns round and rests. At an edge the overshoot is mirrored: from x = 200 at speed 300 the
  // ball reaches -95 and bounces to 95. In front of the goal mouth it stops on the goal line
  // instead and keeps its direction.
  struct Case {
    Point from;
    Velocity velocity;
    int32_t x, y;
    double speed;
    double dx, dy;  // the direction afterwards
  } cases[] = {
      {MakePoint(10000, 5000), MakeVelocity(100, 0, 100), 10095, 5000, 90, 100, 0},
      {MakePoint(10095, 5000), MakeVelocity(100, 0, 90), 10180, 5000, 80, 100, 0},
      {MakePoint(10000, 5000), MakeVelocity(100, 0, 3), 9998, 5000, 0, -100, 0},  // back 2 units, reversed
      {MakePoint(10000, 5000), MakeVelocity(100, 0, 5), 10000, 5000, 0, 100, 0},  // step 0: stays
      {MakePoint(200, 5000), MakeVelocity(-100, 0, 300), 0, 5000, 290, -100, 0},  // into the home goal
      {MakePoint(200, 2000), MakeVelocity(-100, 0, 300), 95, 2000, 290, 100, 0},  // bounced off x = 0
      {MakePoint(19900, 6400), MakeVelocity(100, 100, 300), 20000, 6609, 290, 70.71067811865476,
       70.71067811865476},                                                     // the path's box touches the away mouth
      {MakePoint(5000, 50), MakeVelocity(0, -100, 85), 5000, 30, 75, 0, 100},  // y = -30 bounced
      {MakePoint(19990, 9990), MakeVelocity(100, 100, 100), 19943, 9943, 90, -70.71067811865476,
       -70.71067811865476},                                                      // a corner: both axes
      {MakePoint(10000, 5000), MakeVelocity(0, 0, 100), 10000, 5000, 90, 0, 0},  // no direction: no move, no NaN
  };
  for (const auto& c : cases) {
    Ball b;
    *b.mutable_position() = c.from;
    *b.mutable_velocity() = c.velocity;
    judge.MoveBall(b);
    ExpectAt(b.position(), c.x, c.y);
    EXPECT_DOUBLE_EQ(b.velocity().speed(), c.speed) << c.from.ShortDebugString();
    EXPECT_NEAR(b.velocity().direction().x(), c.dx, 1e-9) << c.from.ShortDebugString();
    EXPECT_NEAR(b.velocity().direction().y(), c.dy, 1e-9) << c.from.ShortDebugString();
  }
}

TEST_F(RefereeTest, HeldOrRestingBallDoesNotMove) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(100, 0, 50));
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));
  // The holder runs at speed 50, so the ball has a speed as well; it must stay put because a held
  // ball is moved only together with its holder.
  const std::string held = s.ball().SerializeAsString();
  judge.MoveBall(ball());
  EXPECT_EQ(s.ball().SerializeAsString(), held);
  Ball resting;
  *resting.mutable_position() = MakePoint(3, 4);
  judge.MoveBall(resting);
  ExpectAt(resting.position(), 3, 4);
  // Moving a ball that has no velocity must not create an empty one as a side effect.
  EXPECT_FALSE(resting.has_velocity());
}

// --- goals, the goal zone, possession, kick-off ------------------------------

TEST_F(RefereeTest, CheckGoalTable) {
  // A ball on x = 0 scores for AWAY and one on x = 20000 for HOME, with both posts, y = 3500 and y
  // = 6500, counted as in. A held ball does not score. Without a goal the returned side is AWAY,
  // so it means something only when the first value is true.
  struct Case {
    Point ball;
    bool held;
    bool goal;
    Team::Side side;
  } cases[] = {
      {MakePoint(0, 3500), false, true, Team::AWAY},      {MakePoint(0, 6500), false, true, Team::AWAY},
      {MakePoint(0, 3499), false, false, Team::AWAY},     {MakePoint(20000, 5000), false, true, Team::HOME},
      {MakePoint(20000, 5000), true, false, Team::AWAY},  {MakePoint(20000, 6501), false, false, Team::AWAY},
      {MakePoint(19999, 5000), false, false, Team::AWAY},
  };
  for (const auto& c : cases) {
    GameSnapshot snap;
    snap.mutable_home_team()->set_score(2);
    snap.mutable_away_team()->set_score(3);
    *snap.mutable_ball()->mutable_position() = c.ball;
    if (c.held) snap.mutable_ball()->mutable_holder()->set_number(1);
    const auto [goal, side] = judge.CheckGoal(snap, logger);
    EXPECT_EQ(goal, c.goal) << c.ball.ShortDebugString();
    EXPECT_EQ(side, c.side);
    // The comparison adds 1 for the scoring side and 0 otherwise, so each row also checks that the
    // other team's score is untouched.
    EXPECT_EQ(snap.home_team().score(), 2u + (c.goal && c.side == Team::HOME));
    EXPECT_EQ(snap.away_team().score(), 3u + (c.goal && c.side == Team::AWAY));
  }
}

TEST_F(RefereeTest, WatchBallInGoalZoneTable) {
  // `turns` is the count before this call and `result` the count after it. The ball may stay for
  // 39 turns; the fortieth kicks it towards the centre at 400, so x = 1000 becomes 1395 with speed
  // 390, and the count starts again at 0. Outside the zones the count also returns to 0. The row
  // with the largest uint32_t makes sure that a count which would wrap round to 0 still clears the
  // ball.
  struct Case {
    Point ball;
    uint32_t turns;
    uint32_t result;
    int32_t x;  // the ball afterwards
    double speed;
  } cases[] = {
      {MakePoint(1000, 5000), 38, 39, 1000, 0},
      {MakePoint(1000, 5000), 39, 0, 1395, 390},  // cleared towards the centre
      {MakePoint(19000, 5000), 0, 1, 19000, 0},
      {MakePoint(19000, 5000), 39, 0, 18605, 390},
      {MakePoint(1500, 5000), 25, 0, 1500, 0},  // outside both zones
      {MakePoint(1000, 5000), std::numeric_limits<uint32_t>::max(), 0, 1395, 390},
  };
  for (const auto& c : cases) {
    Ball b;
    *b.mutable_position() = c.ball;
    *b.mutable_velocity() = MakeVelocity(0, 1, 0);
    EXPECT_EQ(judge.WatchBallInGoalZone(b, c.turns), c.result) << c.ball.ShortDebugString() << " " << c.turns;
    EXPECT_EQ(b.position().x(), c.x);
    EXPECT_EQ(b.position().y(), 5000);
    EXPECT_DOUBLE_EQ(b.velocity().speed(), c.speed);
    EXPECT_FALSE(b.has_holder());
  }
}

TEST_F(RefereeTest, GoalkeeperHoldingTooLongLosesTheBall) {
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  *ball().mutable_position() = MakePoint(150, 5000);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *keeper, Catch(), logger));
  ExpectAt(s.ball().position(), 200, 5000);
  uint32_t turns = 0;
  // The caller carries the count from call to call. Calls 1 to 39 return their own number and
  // leave the ball with the goalkeeper; the fortieth, after the loop, takes it away and sends it
  // from x = 200 to 595.
  for (int turn = 1; turn < 40; turn++) {
    turns = judge.WatchBallInGoalZone(ball(), turns);
    ASSERT_EQ(turns, static_cast<uint32_t>(turn));
    ASSERT_TRUE(s.ball().has_holder());
  }
  EXPECT_EQ(judge.WatchBallInGoalZone(ball(), turns), 0u);
  EXPECT_FALSE(s.ball().has_holder());
  ExpectAt(s.ball().position(), 595, 5000);
  EXPECT_DOUBLE_EQ(s.ball().velocity().speed(), 390);
}

TEST_F(RefereeTest, ShiftPossessionToTheOtherGoalkeeper) {
  // The goalkeeper receives the ball from the other half of the field, so the hand-over does not
  // depend on its distance. The ball goes 200 in front of it, from x = 20000 to 19800, and takes
  // over its speed of 0.
  AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(100, 0, 0));
  AddPlayer(s, Team::AWAY, 1, MakePoint(20000, 5400), MakeVelocity(-100, 0, 0));
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *proto::MutablePlayer(s, Team::HOME, 7), Catch(), logger));
  s.mutable_shot_clock()->set_remaining_turns(0);

  ASSERT_TRUE(judge.ShiftPossession(s, logger).ok());
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  EXPECT_EQ(s.ball().holder().number(), 1u);
  EXPECT_EQ(s.ball().holder().team_side(), Team::AWAY);
  ExpectAt(s.ball().position(), 19800, 5400);
  EXPECT_EQ(s.ball().velocity().speed(), 0);
  ExpectHolderCopyIsCurrent();
  const auto records = sink->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "ball possetion shiftted");
  EXPECT_EQ(records.back().fields["team_granted"], "AWAY");
}

TEST_F(RefereeTest, ShiftPossessionWithoutClockOrGoalkeeper) {
  AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  Player* p = AddPlayer(s, Team::AWAY, 7, MakePoint(10200, 5000), MakeVelocity(-100, 0, 30));
  const std::string before = s.SerializeAsString();
  // No catch has happened yet, so there is no shot clock, and the call must fail before it changes
  // anything.
  const base::Error err = judge.ShiftPossession(s, logger);
  EXPECT_TRUE(base::Is(err, ErrShotClockNotSet()));
  EXPECT_EQ(err.Message(), "wrong state: it cannot shit possetiong when shot clock is not set ");
  EXPECT_EQ(s.SerializeAsString(), before);

  // HOME holds; the clock passes to AWAY, which has no goalkeeper: the ball
  // stays free, at rest, where it is.
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));
  // The side that loses the ball is read from the shot clock and not from the holder. AWAY's
  // number 7 made the catch, so the clock is set to HOME by hand to make AWAY the side that is
  // granted the ball.
  s.mutable_shot_clock()->set_team_side(Team::HOME);
  const Point where = s.ball().position();
  ASSERT_TRUE(judge.ShiftPossession(s, logger).ok());
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  EXPECT_FALSE(s.ball().has_holder());
  EXPECT_EQ(s.ball().velocity().speed(), 0);
  ExpectAt(s.ball().position(), where.x(), where.y());
}

TEST_F(RefereeTest, ResetElementPositionsForTheKickOff) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(3000, 2000), MakeVelocity(100, 0, 60));
  Player* a = AddPlayer(s, Team::AWAY, 7, MakePoint(17000, 8000), MakeVelocity(-100, 0, 0));
  a->set_is_jumping(true);
  // Moves the player from its starting place to x = 3060, so the reset has to restore
  // init_position and cannot pass by leaving the position alone. The direct write after it puts
  // the player 100 from the ball for the catch.
  judge.UpdatePlayerPosition(*p, ball(), logger);
  *p->mutable_position() = MakePoint(10100, 5000);
  ASSERT_TRUE(judge.ExecuteCatchOrder(s, *p, Catch(), logger));
  *a->mutable_position() = MakePoint(12000, 1000);

  judge.ResetElementPositions(s, logger);
  EXPECT_FALSE(s.has_shot_clock());
  EXPECT_FALSE(s.ball().has_holder());
  ExpectAt(s.ball().position(), 10000, 5000);
  EXPECT_EQ(s.ball().velocity().speed(), 0);
  EXPECT_EQ(s.ball().velocity().direction().x(), 0);
  EXPECT_EQ(s.ball().velocity().direction().y(), 1);
  ExpectAt(p->position(), 3000, 2000);
  ExpectAt(a->position(), 17000, 8000);
  EXPECT_EQ(p->velocity().speed(), 60) << "velocities are kept";
  EXPECT_TRUE(a->is_jumping());
}

// --- the snapshot lock -------------------------------------------------------

TEST(SnapshotLock, ReleasedByTheFunctionOnceAndOnlyOnce) {
  auto judge = std::make_shared<Modifier>(base::Logger());
  // A background token has no deadline and cannot be cancelled, so only the returned function can
  // end this hold.
  auto release = judge->LockSnapshotForReading(base::Context::Background());
  EXPECT_FALSE(LockFreesWithin(judge, std::chrono::milliseconds(50)));  // the taker waits; it gets it below
  release();
  // If the second call freed the lock again, the guard taken below and the thread started after it
  // could both hold the lock at once.
  release();  // harmless
  // The waiting taker got the lock: it is not free twice over.
  auto guard = judge->GuardSnapshot();
  EXPECT_FALSE(LockFreesWithin(judge, std::chrono::milliseconds(50)));
  // Lets the thread left waiting by the check above take the lock and finish.
  guard.Release();
}

TEST(SnapshotLock, ReleasedWhenTheTokenEnds) {
  auto judge = std::make_shared<Modifier>(base::Logger());
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // The token has already ended at the time of the call, and the returned function is dropped, so
  // nothing but the token can give the lock back.
  judge->LockSnapshotForReading(cancelled);
  EXPECT_TRUE(LockFreesWithin(judge, std::chrono::seconds(30))) << "an ended token gives the lock back at once";

  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto release = judge->LockSnapshotForReading(ctx);
  stop();
  EXPECT_TRUE(LockFreesWithin(judge, std::chrono::seconds(30)));
  // A late call of the release function must not free someone else's hold.
  auto guard = judge->GuardSnapshot();
  // The hold this function belongs to ended with stop(), and the lock now belongs to `guard`. The
  // call must recognize that its own hold is over and do nothing.
  release();
  EXPECT_FALSE(LockFreesWithin(judge, std::chrono::milliseconds(50)));
  guard.Release();
}

TEST(SnapshotLock, ReleasedAtTheTokensDeadline) {
  auto judge = std::make_shared<Modifier>(base::Logger());
  // Nobody cancels or looks at this token, so the lock comes free only if the referee itself
  // watches the deadline. The 30 seconds below are an upper bound: the wait returns as soon as the
  // lock is taken.
  auto [timed, unused] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  judge->LockSnapshotForReading(timed);
  EXPECT_TRUE(LockFreesWithin(judge, std::chrono::seconds(30))) << "the deadline alone ends the hold";
  // Holds after it work the same way, with and without deadlines.
  auto [again, unused2] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  // A second deadline on the same referee checks that the thread watching deadlines keeps serving
  // after its first one.
  judge->LockSnapshotForReading(again);
  EXPECT_TRUE(LockFreesWithin(judge, std::chrono::seconds(30)));
  judge->LockSnapshotForReading(base::Context::Background())();
  EXPECT_TRUE(LockFreesWithin(judge, std::chrono::seconds(30)));
}

TEST(SnapshotLock, OperationsWaitForAReader) {
  auto judge = std::make_shared<Modifier>(base::Logger());
  auto release = judge->LockSnapshotForReading(base::Context::Background());
  auto moved = base::NewSignal();
  Ball ball;
  *ball.mutable_position() = MakePoint(10000, 5000);
  *ball.mutable_velocity() = MakeVelocity(100, 0, 100);
  // The thread captures the ball and the signal's handle by reference, so it has to be joined
  // before they go out of scope. The checks before the join are EXPECTs for the same reason: an
  // ASSERT would return early and destroy a joinable thread, which ends the process.
  std::thread mover([&] {
    judge->MoveBall(ball);
    moved->Fire();
  });
  EXPECT_FALSE(moved->WaitFor(std::chrono::milliseconds(50)));
  // Reading the ball here does not race with the mover, which is still waiting for the lock and
  // has not touched the ball.
  EXPECT_EQ(ball.position().x(), 10000);
  release();
  EXPECT_TRUE(moved->WaitFor(std::chrono::seconds(30)));
  mover.join();
  EXPECT_EQ(ball.position().x(), 10095);
}

}  // namespace
}  // namespace kavex::referee
