// The referee's orders: moves, jumps, catches, the holder, kicks.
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

// --- move orders ----------------------------------------------------------

TEST_F(RefereeTest, MoveOrderCapsSpeedAndNormalizesDirection) {
  // The direction (3, 4) has length 5 and is stored scaled to length 100 as (60, 80). A step along
  // x is therefore 60% of the speed: 150 is capped to 100 and gives 5060, while 50 gives 5030.
  struct Case {
    double speed;
    // The cap has a small tolerance: 100.0001 is stored unchanged, but 100.001 is cut to exactly
    // 100. Code that compares a stored speed with the cap has to allow for that margin.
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
    ASSERT_TRUE(referee.ExecuteMoveOrder(*p, *snap.mutable_ball(), MoveOrder(3, 4, c.speed), logger).ok());
    EXPECT_EQ(p->velocity().speed(), c.stored) << c.speed;
    EXPECT_DOUBLE_EQ(p->velocity().direction().x(), 60);
    EXPECT_DOUBLE_EQ(p->velocity().direction().y(), 80);
    EXPECT_EQ(p->position().x(), c.moved_x) << c.speed;
  }
  // The sink is shared by all the cases, so this is one record for each of the eight rows,
  // including those where the player stays in place.
  EXPECT_EQ(sink->Count("Move Order Executed"), 8);
}

// Negative zero counts as zero here, and one non-finite component or speed is enough to refuse the
// whole order.
TEST_F(RefereeTest, MoveOrderRefusedBeforeAnythingChanges) {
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
    // A sink for each case lets the test demand exactly one record, so a refusal that also logged
    // a movement would fail.
    auto memory = std::make_shared<base::MemorySink>();
    GameSnapshot snap;
    Player* p = AddPlayer(snap, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(0, 100, 30));
    // Comparing serialized bytes also notices a stored NaN or a changed sign of zero, which a
    // comparison of single numbers could misjudge.
    const std::string before = p->SerializeAsString();
    Move move;
    *move.mutable_velocity() = c.velocity;
    // A refused order still returns ok. The bot's bad input shows up only as a warning, while an
    // error is kept for an order that lacks its velocity.
    EXPECT_TRUE(referee.ExecuteMoveOrder(*p, *snap.mutable_ball(), move, base::Logger(memory)).ok());
    EXPECT_EQ(p->SerializeAsString(), before) << "neither velocity nor position change";
    const auto records = memory->Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::Level::kWarn);
    EXPECT_EQ(records[0].message, c.warning);
    // Both fields show the same velocity, because the refusal leaves the player's old one in
    // force; the rejected values do not appear under "new".
    EXPECT_EQ(records[0].fields["previous"], p->velocity().ShortDebugString());
    EXPECT_EQ(records[0].fields["new"], p->velocity().ShortDebugString());
  }
}

TEST_F(RefereeTest, OrdersWithoutVelocityAreErrors) {
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  Player* p = AddPlayer(s, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(100, 0, 0));
  const std::string before = s.SerializeAsString();
  // A velocity with a speed but no direction message is as incomplete as no velocity at all. It
  // differs from a direction of (0, 0), which is present and only draws a warning.
  Move no_direction;
  no_direction.mutable_velocity()->set_speed(10);
  EXPECT_TRUE(base::Is(referee.ExecuteMoveOrder(*p, ball(), Move(), logger), ErrOrderWithoutVelocity()));
  EXPECT_TRUE(base::Is(referee.ExecuteMoveOrder(*p, ball(), no_direction, logger), ErrOrderWithoutVelocity()));
  EXPECT_TRUE(base::Is(referee.ExecuteJumpOrder(*keeper, ball(), Jump(), logger), ErrOrderWithoutVelocity()));
  // The player's role is looked at before the velocity, so the same empty jump that is an error
  // for the keeper is ok here. The kick below likewise tests for the holder first.
  EXPECT_TRUE(referee.ExecuteJumpOrder(*p, ball(), Jump(), logger).ok()) << "a field player's jump is ignored";
  EXPECT_TRUE(referee.ExecuteKickOrder(ball(), *p, Kick(), logger).ok()) << "a kick without the ball is ignored";
  EXPECT_EQ(s.SerializeAsString(), before);
}

TEST_F(RefereeTest, FieldPlayerStopsAtTheGoalZone) {
  // x = 1500 is the last allowed spot in front of the goal at this height, and a step of 200 along
  // -x would lead to 1300, inside the zone. The player is not moved part of the way.
  Player* p = AddPlayer(s, Team::AWAY, 9, MakePoint(1500, 5000), MakeVelocity(-100, 0, 200));
  referee.UpdatePlayerPosition(*p, ball(), logger);
  ExpectAt(p->position(), 1500, 5000);
  // Being stopped by the zone in a movement also takes away the speed, so the player does not push
  // against the zone again next turn.
  EXPECT_EQ(p->velocity().speed(), 0);
  EXPECT_TRUE(referee.SetPlayerPosition(*p, MakePoint(1300, 5000), logger));
  ExpectAt(p->position(), 1500, 5000);
}

TEST_F(RefereeTest, SetPlayerPositionTable) {
  struct Case {
    Team::Side side;
    uint32_t number;
    Point from, target;
    // The expected return value: true only when a goal zone stopped the player and it kept its old
    // position. A target pulled back to the field's edge or to the goal line returns false,
    // although the player does not end up where it was sent.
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
  // Each row has its own snapshot, so no position carries over; from is where a blocked player
  // must still be afterwards.
  for (const auto& c : cases) {
    GameSnapshot snap;
    Player* p = AddPlayer(snap, c.side, c.number, c.from, MakeVelocity(100, 0, 0));
    EXPECT_EQ(referee.SetPlayerPosition(*p, c.target, logger), c.blocked) << c.target.ShortDebugString();
    ExpectAt(p->position(), c.x, c.y);
  }
}

TEST_F(RefereeTest, MovedLogsOldAndNewPositionWithVelocity) {
  Player* p = AddPlayer(s, Team::HOME, 5, MakePoint(5000, 5000), MakeVelocity(100, 0, 40));
  referee.UpdatePlayerPosition(*p, ball(), logger);
  ExpectAt(p->position(), 5040, 5000);
  // The text must match exactly, tab included. It holds the old position as well, so the referee
  // has to take that down before it writes the new one.
  EXPECT_EQ(sink->Count(base::Sprintf("Moved from %s to %s \tVel: %s", MakePoint(5000, 5000), MakePoint(5040, 5000),
                                      p->velocity())),
            1);
}

// --- jumps -----------------------------------------------------------------

TEST_F(RefereeTest, JumpOnlyForGoalkeepersCappedAt200) {
  Player* keeper = AddPlayer(s, Team::HOME, 1, MakePoint(0, 5000), MakeVelocity(100, 0, 0));
  Player* p = AddPlayer(s, Team::HOME, 2, MakePoint(5000, 5000), MakeVelocity(100, 0, 0));
  // A field player's jump is dropped with an ok result, and it does not turn into an ordinary
  // move: speed and position stay as they were.
  ASSERT_TRUE(referee.ExecuteJumpOrder(*p, ball(), JumpOrder(0, 1, 150), logger).ok());
  EXPECT_EQ(p->velocity().speed(), 0);
  ExpectAt(p->position(), 5000, 5000);

  // The cap for a jump is 200, twice that of a move, and it limits the distance too: 5000 becomes
  // 5200, not 5250.
  ASSERT_TRUE(referee.ExecuteJumpOrder(*keeper, ball(), JumpOrder(0, 1, 250), logger).ok());
  EXPECT_EQ(keeper->velocity().speed(), 200);
  EXPECT_DOUBLE_EQ(keeper->velocity().direction().y(), 100);
  ExpectAt(keeper->position(), 0, 5200);
  // The small tolerance applies to this cap as well. The stored speed keeps its excess, while the
  // position, a whole number, moves by 200 to 5400.
  ASSERT_TRUE(referee.ExecuteJumpOrder(*keeper, ball(), JumpOrder(0, 1, 200.00005), logger).ok());
  EXPECT_EQ(keeper->velocity().speed(), 200.00005);
  ExpectAt(keeper->position(), 0, 5400);

  // Taken after two successful jumps, so the refused ones below must preserve a moving keeper and
  // not merely a keeper at rest.
  const std::string before = keeper->SerializeAsString();
  for (const Velocity& v : {MakeVelocity(0, 0, 100), MakeVelocity(kNaN, 1, 100), MakeVelocity(0, 1, -kInf)}) {
    Jump jump;
    *jump.mutable_velocity() = v;
    EXPECT_TRUE(referee.ExecuteJumpOrder(*keeper, ball(), jump, logger).ok());
    EXPECT_EQ(keeper->SerializeAsString(), before) << v.ShortDebugString();
  }
  EXPECT_EQ(sink->Count("bot sent invalid jump order, the velocity length is zero"), 1);
  // Two records: one for the NaN component and one for the infinite speed. The zero direction has
  // a message of its own.
  EXPECT_EQ(sink->Count("bot sent invalid jump order, the velocity is not a finite number"), 2);
}

// --- catches and the shot clock ----------------------------------------------

TEST_F(RefereeTest, CatchDistanceTable) {
  // The distance is rounded to a whole number before it is compared with 300. At an offset of
  // (212, 212) it is about 299.8 and the catch succeeds; at (213, 213) it is about 301.2 and
  // fails.
  struct Case {
    // Number 1 is the goalkeeper, whose reach is a box with each axis tested by itself. Its corner
    // at (300, 560) lies about 635 from the ball, far outside a field player's reach.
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
    // The snapshot starts with neither holder nor shot clock, so the two checks below also show
    // that a failed catch creates neither.
    EXPECT_EQ(referee.ExecuteCatchOrder(snap, *p, Catch(), logger), c.caught) << c.player.ShortDebugString();
    EXPECT_EQ(snap.ball().has_holder(), c.caught);
    EXPECT_EQ(snap.has_shot_clock(), c.caught);
  }
}

TEST_F(RefereeTest, CatchPlacesTheBallAndRunsTheShotClock) {
  Player* home = AddPlayer(s, Team::HOME, 7, MakePoint(9800, 5000), MakeVelocity(0, 100, 30));
  Player* home2 = AddPlayer(s, Team::HOME, 8, MakePoint(9900, 5300), MakeVelocity(100, 0, 0));
  Player* away = AddPlayer(s, Team::AWAY, 7, MakePoint(10100, 5100), MakeVelocity(-100, 0, 0));
  *ball().mutable_velocity() = MakeVelocity(100, 0, 250);

  // The catch replaces the ball's own motion: the speed of 250 it had is gone and it takes the
  // holder's 30.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *home, Catch(), logger));
  ExpectAt(s.ball().position(), 9800, 5200);  // 200 in front, along its direction
  EXPECT_EQ(s.ball().velocity().speed(), 30) << "a held ball moves with its holder";
  ExpectHolderCopyIsCurrent();
  EXPECT_EQ(s.shot_clock().team_side(), Team::HOME);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);

  // Lowered by hand so that a clock kept by the same team (120) can be told from one started
  // afresh (300).
  s.mutable_shot_clock()->set_remaining_turns(120);
  // Reach is measured from where the ball is now, 200 in front of the first holder at (9800,
  // 5200), which is about 141 from this player.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *home2, Catch(), logger));
  EXPECT_EQ(s.ball().holder().number(), 8u);
  ExpectAt(s.ball().position(), 10100, 5300);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 120u) << "the same team keeps its clock";

  // A change of side is what restarts the clock: it goes to AWAY with the full 300, though 120
  // were left. The ball jumps to 200 in front of the new holder, from (10100, 5100) along -x to
  // 9900.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *away, Catch(), logger)) << "an opponent's ball can be taken";
  EXPECT_EQ(s.ball().holder().team_side(), Team::AWAY);
  ExpectAt(s.ball().position(), 9900, 5100);
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  ExpectHolderCopyIsCurrent();
}

TEST_F(RefereeTest, HeldBallOutsideTheFieldBouncesInAndIsLost) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(9900, 9900), MakeVelocity(0, 100, 0));
  *ball().mutable_position() = MakePoint(9900, 9800);
  // The catch returns true and yet leaves the ball free, because placing it in front of the player
  // carries it over the edge. A caller that needs to know who has the ball must look at the
  // holder, not at this result.
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));
  ExpectAt(s.ball().position(), 9900, 9900);  // 10100 reflected off y = 10000
  EXPECT_FALSE(s.ball().has_holder());
  EXPECT_DOUBLE_EQ(s.ball().velocity().direction().y(), -100);
}

// --- the holder's identity ------------------------------------------------

TEST_F(RefereeTest, EveryCopyCarriesTheHoldersCurrentRecord) {
  // The ball stores a copy of the holder's record, not a reference, so each way of changing the
  // player has to bring that copy up to date. The steps below go through them one by one.
  Player* p = AddPlayer(s, Team::AWAY, 9, MakePoint(10200, 5000), MakeVelocity(-100, 0, 0));
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));

  ASSERT_TRUE(referee.ExecuteMoveOrder(*p, ball(), MoveOrder(0, -1, 70), logger).ok());
  ExpectAt(p->position(), 10200, 4930);
  // The move turned the player to face -y, so the ball is placed 200 below it: 4930 - 200 = 4730.
  ExpectAt(s.ball().position(), 10200, 4730);
  ExpectHolderCopyIsCurrent();

  referee.UpdatePlayerPosition(*p, ball(), logger);
  ExpectHolderCopyIsCurrent();

  // The optional separates two outcomes: an empty one means that no such player is in the match,
  // while false means the player was found and no goal zone stopped it.
  ASSERT_EQ(referee.SetPlayerPositionOf(s, Team::AWAY, 9, MakePoint(12000, 3000), logger), std::optional<bool>(false));
  // The held ball goes with a holder moved by the remote control.
  ExpectAt(s.ball().position(), 12000, 2800);
  ExpectHolderCopyIsCurrent();

  // A change the referee does not see (the record only) still reaches every
  // copy that leaves the engine.
  {
    // The guard covers direct edits of the record and ends with the braces, before the snapshot is
    // copied. The edits go through p alone, so the holder inside the ball is out of date at that
    // point.
    auto guard = referee.GuardSnapshot();
    p->set_is_jumping(true);
    p->mutable_velocity()->set_speed(0);
  }
  const GameSnapshot out = proto::CopyForOutput(s);
  // The copy for output takes the holder from the player's record again, so both places in it
  // agree byte for byte even after an edit that bypassed the referee.
  EXPECT_EQ(out.ball().holder().SerializeAsString(), proto::GetPlayer(out, Team::AWAY, 9)->SerializeAsString());
  EXPECT_TRUE(out.ball().holder().is_jumping());
  EXPECT_EQ(referee.SetPlayerPositionOf(s, Team::AWAY, 10, MakePoint(1, 1), logger), std::nullopt);
}

// --- kicks -----------------------------------------------------------------

TEST_F(RefereeTest, KickSpeedTable) {
  struct Case {
    // The angle to the holder's direction sets how much of the requested speed is left: all of it
    // ahead, three quarters at a right angle, half straight back. For 400 that makes 400, 300 and
    // 200, before the first turn takes off 10.
    Velocity kick;
    double speed_after_move;  // the kick's speed minus 10 for its first turn
    // The ball covers the mean of its speeds before and after the turn. Kicked at 400 it slows to
    // 390 and moves 395, from 10200 to 10595; kicked back at 200 it moves 195, to 10005.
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
    // Only the holder can kick, so each row needs a catch first. It leaves the ball at (10200,
    // 5000), 200 in front of the player, which is the starting point for the expected positions.
    ASSERT_TRUE(referee.ExecuteCatchOrder(snap, *p, Catch(), logger));
    Kick kick;
    *kick.mutable_velocity() = c.kick;
    ASSERT_TRUE(referee.ExecuteKickOrder(b, *p, kick, logger).ok());
    EXPECT_FALSE(b.has_holder());
    EXPECT_NEAR(b.velocity().speed(), c.speed_after_move, 1e-9) << c.kick.ShortDebugString();
    // This matters most for the direction of 1e-320: its square underflows to 0, so a length taken
    // from plain squares would be zero and the kick would look like one without a direction.
    EXPECT_NEAR(proto::Length(b.velocity().direction()), 100, 1e-9);
    ExpectAt(b.position(), c.x, c.y);
  }
  // Only the rows with 1000 and -1000 exceed the limit; a request of exactly 400 is not logged.
  EXPECT_EQ(sink->Count("Requested ball speed is greater than the limit, setting to max (400.00)"), 2);
}

TEST_F(RefereeTest, KickFromARunningHolderAddsItsVelocity) {
  Player* p = AddPlayer(s, Team::HOME, 7, MakePoint(10000, 5000), MakeVelocity(100, 0, 100));
  *ball().mutable_position() = MakePoint(10200, 5000);
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *p, Catch(), logger));
  // Kicked straight up: 300 across plus the running 100 along x.
  ASSERT_TRUE(referee.ExecuteKickOrder(ball(), *p, KickOrder(0, 1, 400), logger).ok());
  // The right angle is judged against the holder's direction and reduces 400 to 300 before the
  // holder's running speed is added as a vector. (100, 300) has a length of about 316.2, and after
  // the first turn's loss of 10 about 306.2 is left.
  EXPECT_NEAR(s.ball().velocity().speed(), std::hypot(100, 300) - 10, 1e-9);
  EXPECT_NEAR(s.ball().velocity().direction().x(), 100 / std::hypot(100, 300) * 100, 1e-9);
}

TEST_F(RefereeTest, KickRefusedOrIgnoredLeavesTheBallHeld) {
  Player* holder = AddPlayer(s, Team::HOME, 7, MakePoint(10000, 5000), MakeVelocity(100, 0, 0));
  Player* other = AddPlayer(s, Team::AWAY, 7, MakePoint(11000, 5000), MakeVelocity(-100, 0, 0));
  *ball().mutable_position() = MakePoint(10200, 5000);
  ASSERT_TRUE(referee.ExecuteCatchOrder(s, *holder, Catch(), logger));
  // Taken after the catch, so the comparisons below cover the holder, the ball and the shot clock
  // together.
  const std::string before = s.SerializeAsString();
  for (const Velocity& v : {MakeVelocity(0, 0, 300), MakeVelocity(kNaN, 0, 300), MakeVelocity(1, 0, kInf),
                            MakeVelocity(1, 0, kNaN), MakeVelocity(-kInf, 1, 300)}) {
    Kick kick;
    *kick.mutable_velocity() = v;
    // A refused kick does not release the ball, so the holder still has it and may send a valid
    // kick later.
    EXPECT_TRUE(referee.ExecuteKickOrder(ball(), *holder, kick, logger).ok());
    EXPECT_EQ(s.SerializeAsString(), before) << v.ShortDebugString();
  }
  EXPECT_EQ(sink->Count("bot sent invalid kick order, the velocity length is zero"), 1);
  EXPECT_EQ(sink->Count("bot sent invalid kick order, the velocity is not a finite number"), 4);

  // Counting the records before the kick shows that an ignored order leaves no trace in the log,
  // unlike the refused kicks above, which warn each time.
  const size_t logged = sink->Records().size();
  EXPECT_TRUE(referee.ExecuteKickOrder(ball(), *other, KickOrder(1, 0, 300), logger).ok());
  EXPECT_EQ(s.SerializeAsString(), before) << "only the holder kicks";
  EXPECT_EQ(sink->Records().size(), logged) << "silently";
  // The same empty kick is an error when it comes from the holder, since only then is its velocity
  // needed. The ball stays held in this case too.
  EXPECT_TRUE(base::Is(referee.ExecuteKickOrder(ball(), *holder, Kick(), logger), ErrOrderWithoutVelocity()));
  EXPECT_EQ(s.SerializeAsString(), before);
}

}  // namespace
}  // namespace kavex::referee
