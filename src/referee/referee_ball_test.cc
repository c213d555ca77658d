// The referee's ball, goals, goal zone, possession, kick-off and snapshot lock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <thread>

#include "field/field.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "referee/referee_fixture_test.h"

namespace kavex::referee {
namespace {

// --- the ball --------------------------------------------------------------

TEST_F(RefereeTest, MoveBallTable) {
  // The rows pin one call of MoveBall: the ball travels its speed less 5, then loses 10 of speed,
  // with 0 as the floor. From x = 10000 at speed 100 it goes 95 to 10095 and keeps 90; the second
  // row carries on from there, 85 further to 10180. At speed 3 the step is -2, so the ball moves
  // backwards and its direction turns round.
  struct Case {
    Point from;
    Velocity velocity;
    // A goal mouth stops the ball where a wall reflects it. From x = 200 at speed 300 the step of
    // 295 would end at -95: at y = 5000 that becomes 0, while at y = 2000 it is folded back to 95.
    int32_t x, y;
    double speed;
    // Directions come back scaled to length 100, so (100, 100) turns into 70.71 on both axes. A
    // bounce flips the sign of the axis that was crossed, and the corner row crosses both: 95
    // along the diagonal is 67 per axis, so 19990 reaches 20057 and folds back to 19943.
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
    referee.MoveBall(b);
    ExpectAt(b.position(), c.x, c.y);
    EXPECT_DOUBLE_EQ(b.velocity().speed(), c.speed) << c.from.ShortDebugString();
    // Scaling the direction rounds, hence the tolerance here while the speed is compared as a
    // double without one. EXPECT_NEAR also fails on NaN, which is what the row with the zero
    // direction relies on.
    EXPECT_NEAR(b.velocity().direction().x(), c.dx, 1e-9) << c.from.ShortDebugString();
    EXPECT_NEAR(b.velocity().direction().y(), c.dy, 1e-9) << c.from.ShortDebugString();
  }
}

TEST_F(RefereeTest, HeldOrRestingBallDoesNotMove) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(100, 0, 50));
  // The catch works because the ball lies at the centre, 200 in front of a player at x = 9800 who
  // faces it.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));
  // Comparing the serialized bytes covers the position, velocity and holder at once, so a held
  // ball must not even lose speed.
  const std::string held = s.ball().SerializeAsString();
  referee.MoveBall(ball());
  EXPECT_EQ(s.ball().SerializeAsString(), held);
  // Only the position is set. MoveBall has to leave the velocity absent, since touching it through
  // a mutable accessor would already create it.
  Ball resting;
  *resting.mutable_position() = MakePoint(3, 4);
  referee.MoveBall(resting);
  ExpectAt(resting.position(), 3, 4);
  EXPECT_FALSE(resting.has_velocity());
}

// --- goals, the goal zone, possession, kick-off ------------------------------

TEST_F(RefereeTest, CheckGoalTable) {
  // The mouth runs from y = 3500 to 6500 with both ends included, and x must have reached the goal
  // line: 19999 is one unit short. A ball at x = 0 scores for AWAY and one at x = 20000 for HOME.
  // Where there is no goal, the returned side is still pinned, as AWAY.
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
    // Setting one field is enough to make has_holder() true, and a held ball on the goal line is
    // no goal.
    if (c.held) snap.mutable_ball()->mutable_holder()->set_number(1);
    const auto [goal, side] = referee.CheckGoal(snap, logger);
    EXPECT_EQ(goal, c.goal) << c.ball.ShortDebugString();
    EXPECT_EQ(side, c.side);
    // The condition converts to 0 or 1, so a row without a goal demands that both scores stay at 2
    // and 3.
    EXPECT_EQ(snap.home_team().score(), 2u + (c.goal && c.side == Team::HOME));
    EXPECT_EQ(snap.away_team().score(), 3u + (c.goal && c.side == Team::AWAY));
  }
}

TEST_F(RefereeTest, WatchBallInGoalZoneTable) {
  struct Case {
    Point ball;
    // The caller keeps this count and passes it back in on the next call. Given 38 the method
    // returns 39; given 39 the fortieth turn is reached, the ball is cleared and the count starts
    // again at 0. The row with the largest uint32_t would wrap to 0 if one were simply added, yet
    // it must still clear the ball.
    uint32_t turns;
    uint32_t result;
    int32_t x;  // the ball afterwards
    // A cleared ball has already made its first step: 395 along x with 390 left, the same as a
    // ball moved once at speed 400.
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
    EXPECT_EQ(referee.WatchBallInGoalZone(b, c.turns), c.result) << c.ball.ShortDebugString() << " " << c.turns;
    EXPECT_EQ(b.position().x(), c.x);
    // The ball starts with the direction (0, 1), so an unchanged y shows that the clearance sets a
    // direction of its own.
    EXPECT_EQ(b.position().y(), 5000);
    EXPECT_DOUBLE_EQ(b.velocity().speed(), c.speed);
    EXPECT_FALSE(b.has_holder());
  }
}

TEST_F(RefereeTest, GoalkeeperHoldingTooLongLosesTheBall) {
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  *ball().mutable_position() = MakePoint(150, 5000);
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *keeper, Catch(), logger));
  // The catch itself moves the ball, from 150 to the holding distance of 200 in front of the goal
  // line.
  ExpectAt(s.ball().position(), 200, 5000);
  uint32_t turns = 0;
  // Thirty-nine calls count up from 1 to 39 while the goalkeeper keeps the ball; the call after
  // the loop is the fortieth and takes it away.
  for (int turn = 1; turn < 40; turn++) {
    turns = referee.WatchBallInGoalZone(ball(), turns);
    ASSERT_EQ(turns, static_cast<uint32_t>(turn));
    ASSERT_TRUE(s.ball().has_holder());
  }
  EXPECT_EQ(referee.WatchBallInGoalZone(ball(), turns), 0u);
  EXPECT_FALSE(s.ball().has_holder());
  // The clearance starts from where the ball was held: 200 + 395 = 595.
  ExpectAt(s.ball().position(), 595, 5000);
  EXPECT_DOUBLE_EQ(s.ball().velocity().speed(), 390);
}

TEST_F(RefereeTest, ShiftPossessionToTheOtherGoalkeeper) {
  AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(100, 0, 0));
  AddPlayer(s, Team::AWAY, 1, MakePoint(20000, 5400), MakeVelocity(-100, 0, 0));
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *proto::MutablePlayer(s, Team::HOME, 7), Catch(), logger));
  // The catch started the clock for HOME; 0 turns left is the state in which possession is due to
  // pass on.
  s.mutable_shot_clock()->set_remaining_turns(0);

  ASSERT_TRUE(referee.ShiftPossession(s, logger).ok());
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  EXPECT_EQ(s.ball().holder().number(), 1u);
  EXPECT_EQ(s.ball().holder().team_side(), Team::AWAY);
  // The AWAY goalkeeper stands at x = 20000 and holds the ball 200 towards the field, hence 19800
  // at its own y of 5400.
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
  // The failing call must leave the snapshot byte for byte as it was, so the error has to come
  // before any change.
  const std::string before = s.SerializeAsString();
  const base::Error err = referee.ShiftPossession(s, logger);
  EXPECT_TRUE(base::Is(err, ErrShotClockNotSet()));
  EXPECT_EQ(err.Message(), "wrong state: it cannot shit possetiong when shot clock is not set ");
  EXPECT_EQ(s.SerializeAsString(), before);

  // HOME holds; the clock passes to AWAY, which has no goalkeeper: the ball
  // stays free, at rest, where it is.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));
  // The catch was made by AWAY's number 7, so the side is set by hand: a shift away from HOME goes
  // to AWAY, the team without a number 1. HOME's goalkeeper is in the match and must not be given
  // the ball instead.
  s.mutable_shot_clock()->set_team_side(Team::HOME);
  const Point where = s.ball().position();
  ASSERT_TRUE(referee.ShiftPossession(s, logger).ok());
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
  // Both players are taken away from the places AddPlayer stored as their initial positions, so
  // the reset has something to restore. The jump at (10100, 5000) also brings number 7 close
  // enough to the ball to catch it, which gives the reset a holder and a clock to remove.
  referee.UpdatePlayerPosition(*p, ball(), logger);
  *p->mutable_position() = MakePoint(10100, 5000);
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));
  *a->mutable_position() = MakePoint(12000, 1000);

  referee.ResetElementPositions(s, logger);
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
  auto referee = std::make_shared<Referee>(base::Logger());
  auto release = referee->LockSnapshotForReading(base::Context::Background());
  // The helper's thread stays blocked after this returns false. It takes the lock once release()
  // runs and gives it back when its guard ends, so GuardSnapshot below may have to wait for it.
  EXPECT_FALSE(LockFreesWithin(referee, std::chrono::milliseconds(50)));  // the taker waits; it gets it below
  release();
  release();  // harmless
  // The waiting taker got the lock: it is not free twice over.
  auto guard = referee->GuardSnapshot();
  // With the guard held, a second release that had counted would let this taker in.
  EXPECT_FALSE(LockFreesWithin(referee, std::chrono::milliseconds(50)));
  guard.Release();
}

TEST(SnapshotLock, ReleasedWhenTheTokenEnds) {
  auto referee = std::make_shared<Referee>(base::Logger());
  auto [cancelled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  referee->LockSnapshotForReading(cancelled);
  // The 30 seconds are an upper limit, not a delay: the wait ends as soon as the lock is taken.
  // The returned release function was dropped, so only the ended token can have freed the lock.
  EXPECT_TRUE(LockFreesWithin(referee, std::chrono::seconds(30))) << "an ended token gives the lock back at once";

  auto [ctx, stop] = base::Context::WithCancel(base::Context::Background());
  auto release = referee->LockSnapshotForReading(ctx);
  stop();
  EXPECT_TRUE(LockFreesWithin(referee, std::chrono::seconds(30)));
  // A late call of the release function must not free someone else's hold.
  auto guard = referee->GuardSnapshot();
  // This hold already ended with its token, so the function must notice that and leave the new
  // guard alone.
  release();
  EXPECT_FALSE(LockFreesWithin(referee, std::chrono::milliseconds(50)));
  guard.Release();
}

TEST(SnapshotLock, ReleasedAtTheTokensDeadline) {
  auto referee = std::make_shared<Referee>(base::Logger());
  // The cancel function stays bound to a name and is not called, which leaves the deadline as the
  // only thing that can end the hold.
  auto [timed, unused] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(100));
  referee->LockSnapshotForReading(timed);
  EXPECT_TRUE(LockFreesWithin(referee, std::chrono::seconds(30))) << "the deadline alone ends the hold";
  // Holds after it work the same way, with and without deadlines.
  auto [again, unused2] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(10));
  referee->LockSnapshotForReading(again);
  EXPECT_TRUE(LockFreesWithin(referee, std::chrono::seconds(30)));
  referee->LockSnapshotForReading(base::Context::Background())();
  EXPECT_TRUE(LockFreesWithin(referee, std::chrono::seconds(30)));
}

TEST(SnapshotLock, OperationsWaitForAReader) {
  auto referee = std::make_shared<Referee>(base::Logger());
  auto release = referee->LockSnapshotForReading(base::Context::Background());
  auto moved = base::NewSignal();
  Ball ball;
  *ball.mutable_position() = MakePoint(10000, 5000);
  *ball.mutable_velocity() = MakeVelocity(100, 0, 100);
  // The thread works on locals by reference, so it has to be joined before the test returns.
  std::thread mover([&] {
    referee->MoveBall(ball);
    moved->Fire();
  });
  // MoveBall takes the snapshot lock itself and waits as long as the reader holds it; until then
  // the ball has not changed.
  EXPECT_FALSE(moved->WaitFor(std::chrono::milliseconds(50)));
  EXPECT_EQ(ball.position().x(), 10000);
  release();
  EXPECT_TRUE(moved->WaitFor(std::chrono::seconds(30)));
  mover.join();
  EXPECT_EQ(ball.position().x(), 10095);
}

}  // namespace
}  // namespace kavex::referee
