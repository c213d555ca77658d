/*
 * Exercises the inspector through its public interface, on one small match whose coordinates make
 * the expected answers easy to work out by hand. MakePlayer feeds MakeSnapshot, and Inspect moves
 * the result into a shared const snapshot and builds the inspector over it. An inspector's
 * snapshot is const, so a test that needs another state edits its own copy first and builds the
 * inspector afterwards. Directions are compared within a tolerance because normalising them
 * involves a square root; speeds and integer coordinates are compared exactly.
 */
#include "botclient/snapshot_inspector.h"

#include <gtest/gtest.h>

#include <cmath>

#include "botclient/errors.h"
#include "proto/geometry.h"

namespace kavex::botclient {
namespace {

// Leaves the velocity unset. The stop test relies on this: home 1 and away 9 have no facing of
// their own, so the order must fall back to the side's forward.
Player MakePlayer(Team::Side side, uint32_t number, int32_t x, int32_t y) {
  Player p;
  p.set_team_side(side);
  p.set_number(number);
  *p.mutable_position() = proto::MakePoint(x, y);
  return p;
}

// Home 1 and 7, away 1 and 9; the ball at (1000, 1000) moving along +x.
GameSnapshot MakeSnapshot() {
  // The ball gets no holder, so it reads as free until a test sets one.
  GameSnapshot s;
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(12);
  s.mutable_home_team()->set_side(Team::HOME);
  *s.mutable_home_team()->add_players() = MakePlayer(Team::HOME, 1, 0, 5000);
  // Seven is the one player with a velocity, and it points along +y, not along the home side's
  // forward +x. That lets the stop test tell a kept facing from the forward fallback.
  Player seven = MakePlayer(Team::HOME, 7, 5000, 5000);
  *seven.mutable_velocity() = proto::MakeVelocity(0, 100, 30);
  *s.mutable_home_team()->add_players() = seven;
  s.mutable_away_team()->set_side(Team::AWAY);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 1, 20000, 5000);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 9, 8000, 3000);
  *s.mutable_ball()->mutable_position() = proto::MakePoint(1000, 1000);
  *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(100, 0, 20);
  return s;
}

// The function returns a value, so gtest's ASSERT macros cannot be used in it. A failure is
// recorded with EXPECT and yields nullptr.
std::shared_ptr<const SnapshotInspector> Inspect(GameSnapshot s, Team::Side side, uint32_t number) {
  auto inspector = NewGameSnapshotInspector(side, number, std::make_shared<const GameSnapshot>(std::move(s)));
  // gtest evaluates the streamed message only when the expectation fails, so error() is not called
  // on a successful result.
  EXPECT_TRUE(inspector.ok()) << inspector.error().Message();
  return inspector.ok() ? *inspector : nullptr;
}

void ExpectDirection(const Vector& v, double x, double y) {
  EXPECT_NEAR(v.x(), x, 1e-9);
  EXPECT_NEAR(v.y(), y, 1e-9);
}

TEST(NewGameSnapshotInspector, FailsForAPlayerMissingFromItsTeam) {
  auto snapshot = std::make_shared<const GameSnapshot>(MakeSnapshot());
  // Number 7 exists, but only in the home team. A lookup that ignored the side would find it and
  // fail this test.
  auto missing = NewGameSnapshotInspector(Team::AWAY, 7, snapshot);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "could not to find the player AWAY-7");
  // A null snapshot must come back as an error before anything reads from it.
  EXPECT_FALSE(NewGameSnapshotInspector(Team::HOME, 7, nullptr).ok());
}

TEST(SnapshotInspector, LooksUpPlayersTeamsAndTheBall) {
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  EXPECT_EQ(inspector->GetMe().number(), 7u);
  EXPECT_EQ(inspector->GetMe().position().x(), 5000);
  EXPECT_EQ(inspector->GetMyTeamPlayers().size(), 2);
  EXPECT_EQ(inspector->GetOpponentPlayers().size(), 2);
  EXPECT_EQ(inspector->GetOpponentTeam().side(), Team::AWAY);
  ASSERT_NE(inspector->GetMyTeamGoalkeeper(), nullptr);
  EXPECT_EQ(inspector->GetMyTeamGoalkeeper()->position().x(), 0);
  ASSERT_NE(inspector->GetOpponentGoalkeeper(), nullptr);
  EXPECT_EQ(inspector->GetOpponentGoalkeeper()->position().x(), 20000);
  EXPECT_EQ(inspector->GetPlayer(Team::AWAY, 9)->position().y(), 3000);
  EXPECT_EQ(inspector->GetPlayer(Team::AWAY, 7), nullptr);
  ASSERT_NE(inspector->GetBall(), nullptr);
  EXPECT_EQ(inspector->GetBallHolder(), nullptr);
  // With a free ball nobody is the holder, not even the inspector's own player.
  EXPECT_FALSE(inspector->IsBallHolder(inspector->GetMe()));

  // The away side's view is the mirror.
  auto away = Inspect(MakeSnapshot(), Team::AWAY, 9);
  EXPECT_EQ(away->GetMyTeam().side(), Team::AWAY);
  EXPECT_EQ(away->GetOpponentGoalkeeper()->position().x(), 0);
}

TEST(SnapshotInspector, AnySideOtherThanHomeMeansAway) {
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  // Protobuf enums may carry a number without a declared name; 7 stands for such a side here.
  const auto odd = static_cast<Team::Side>(7);
  // Comparing addresses shows that both calls return the same team inside the snapshot, not two
  // equal copies.
  EXPECT_EQ(&inspector->GetTeam(odd), &inspector->GetTeam(Team::AWAY));
  ASSERT_NE(inspector->GetPlayer(odd, 9), nullptr);
  EXPECT_EQ(inspector->GetPlayer(odd, 9)->position().x(), 8000);

  // A player of an odd side is looked up in the away team, and its
  // opponents are the home team.
  auto oddly = NewGameSnapshotInspector(odd, 9, std::make_shared<const GameSnapshot>(MakeSnapshot()));
  ASSERT_TRUE(oddly.ok());
  EXPECT_EQ((*oddly)->GetOpponentTeam().side(), Team::HOME);
  // A side without a name is printed as its number, hence "7-7". Player 7 is in the home team,
  // while the odd side is searched in the away team, so the lookup fails.
  EXPECT_EQ(NewGameSnapshotInspector(odd, 7, std::make_shared<const GameSnapshot>(MakeSnapshot())).error().Message(),
            "could not to find the player 7-7");
}

TEST(SnapshotInspector, AbsentTeamsAndBallReadAsEmpty) {
  GameSnapshot s = MakeSnapshot();
  // The getters return references, so an absent team must still give an empty list to refer to,
  // while the pointer getters answer nullptr.
  s.clear_away_team();
  s.clear_ball();
  auto inspector = Inspect(s, Team::HOME, 7);
  EXPECT_TRUE(inspector->GetOpponentPlayers().empty());
  EXPECT_EQ(inspector->GetOpponentGoalkeeper(), nullptr);
  EXPECT_EQ(inspector->GetBall(), nullptr);
  EXPECT_EQ(inspector->GetBallHolder(), nullptr);
  auto kick = inspector->MakeOrderKick(proto::MakePoint(0, 0), 100);
  ASSERT_FALSE(kick.ok());
  EXPECT_TRUE(base::Is(kick.error(), ErrNoBall()));
}

TEST(SnapshotInspector, TellsTheHolderBySideAndNumber) {
  GameSnapshot s = MakeSnapshot();
  *s.mutable_ball()->mutable_holder() = MakePlayer(Team::AWAY, 9, 8000, 3000);
  auto inspector = Inspect(s, Team::HOME, 7);
  ASSERT_NE(inspector->GetBallHolder(), nullptr);
  EXPECT_EQ(inspector->GetBallHolder()->number(), 9u);
  // The ball carries its own copy of the holder, separate from the entry in the team's list. The
  // match therefore has to go by side and number; comparing addresses would say no here.
  EXPECT_TRUE(inspector->IsBallHolder(*inspector->GetPlayer(Team::AWAY, 9)));
  // Same number, other side.
  EXPECT_FALSE(inspector->IsBallHolder(MakePlayer(Team::HOME, 9, 8000, 3000)));
}

TEST(SnapshotInspector, MoveOrdersNormaliseTheirDirection) {
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  auto move = inspector->MakeOrderMove(proto::MakePoint(5003, 5004), 42);
  ASSERT_TRUE(move.ok());
  // From (5000, 5000) the aim is (3, 4) with length 5; scaling it by 20 gives (60, 80), whose
  // length is 100.
  ExpectDirection(move->velocity().direction(), 60, 80);
  EXPECT_EQ(move->velocity().speed(), 42);

  // The speed is passed as given; the server applies its limits.
  EXPECT_EQ(inspector->MakeOrderMove(proto::MakePoint(0, 0), 250)->velocity().speed(), 250);
  EXPECT_EQ(inspector->MakeOrderMoveMaxSpeed(proto::MakePoint(0, 0))->velocity().speed(), 100);

  // The target is the player's own position, so the aim is (0, 0) and has no direction to
  // normalise.
  auto nowhere = inspector->MakeOrderMove(proto::MakePoint(5000, 5000), 50);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_TRUE(base::Is(nowhere.error(), proto::ErrZeroLength()));
  EXPECT_EQ(nowhere.error().Message(), "vector can not have zero length");

  // The origin is given, so the player's own position plays no part: (0, -7) becomes (0, -100).
  auto from = inspector->MakeOrderMoveFromPoint(proto::MakePoint(0, 0), proto::MakePoint(0, -7), 10);
  ASSERT_TRUE(from.ok());
  ExpectDirection(from->velocity().direction(), 0, -100);

  // Player 7 is not the goalkeeper, yet the order is made: the maker does not look at the number.
  auto jump = inspector->MakeOrderJump(proto::MakePoint(5000, 6000), 200);
  ASSERT_TRUE(jump.ok());
  ExpectDirection(jump->velocity().direction(), 0, 100);
  EXPECT_EQ(jump->velocity().speed(), 200);
  EXPECT_FALSE(inspector->MakeOrderJump(proto::MakePoint(5000, 5000), 200).ok());
}

TEST(SnapshotInspector, MoveFromVectorGivesNoneWhenItLeadsNowhere) {
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  // Starting at (5000, 5000), the vector leads to (4998, 5000), and the aim (-2, 0) is stretched
  // to (-100, 0).
  auto move = inspector->MakeOrderMoveFromVector(proto::MakeVector(-2, 0), 30);
  ASSERT_TRUE(move.has_value());
  ExpectDirection(move->velocity().direction(), -100, 0);
  // (0.4, -0.4) rounds to the player's own position.
  EXPECT_FALSE(inspector->MakeOrderMoveFromVector(proto::MakeVector(0.4, -0.4), 30).has_value());
}

TEST(SnapshotInspector, MoveByDirectionFollowsTheSide) {
  // About 70.71, the size of each component of a diagonal of length 100.
  const double d = 100 / std::sqrt(2.0);
  struct Case {
    Team::Side side;
    uint32_t number;
    Direction direction;
    double x, y;
  } cases[] = {
      {Team::HOME, 7, kForward, 100, 0},       {Team::AWAY, 9, kForward, -100, 0},
      {Team::HOME, 7, kBackward, -100, 0},     {Team::AWAY, 9, kBackward, 100, 0},
      {Team::HOME, 7, kLeft, 0, 100},          {Team::AWAY, 9, kLeft, 0, -100},
      {Team::HOME, 7, kRight, 0, -100},        {Team::AWAY, 9, kRight, 0, 100},
      {Team::HOME, 7, kForwardLeft, d, d},     {Team::AWAY, 9, kForwardLeft, -d, -d},
      {Team::HOME, 7, kBackwardRight, -d, -d}, {Team::AWAY, 9, kBackwardRight, d, d},
      {Team::HOME, 7, kForwardRight, d, -d},   {Team::AWAY, 9, kBackwardLeft, d, -d},
  };
  // The table names each of the eight directions at least once. Forward and left both change sign
  // between the sides, so an away player's left is -y.
  for (const Case& c : cases) {
    // The cases share the same expectation lines, so the trace is what names the failing one.
    SCOPED_TRACE(std::string(c.direction) + " " + Team::Side_Name(c.side));
    auto move = Inspect(MakeSnapshot(), c.side, c.number)->MakeOrderMoveByDirection(c.direction, 50);
    ASSERT_TRUE(move.has_value());
    EXPECT_NEAR(move->velocity().direction().x(), c.x, 1e-9);
    EXPECT_NEAR(move->velocity().direction().y(), c.y, 1e-9);
    EXPECT_EQ(move->velocity().speed(), 50);
  }
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  EXPECT_FALSE(inspector->MakeOrderMoveByDirection("upwards", 50).has_value());
  EXPECT_FALSE(inspector->MakeOrderMoveByDirection("", 50).has_value());
}

TEST(SnapshotInspector, MoveToStopKeepsTheFacing) {
  // Home 7 moves along +y.
  auto moving = Inspect(MakeSnapshot(), Team::HOME, 7)->MakeOrderMoveToStop();
  ASSERT_TRUE(moving.has_value());
  // The stored direction survives while the speed drops from 30 to 0.
  ExpectDirection(moving->velocity().direction(), 0, 100);
  EXPECT_EQ(moving->velocity().speed(), 0);

  // Without a velocity the player faces forward.
  auto home = Inspect(MakeSnapshot(), Team::HOME, 1)->MakeOrderMoveToStop();
  ASSERT_TRUE(home.has_value());
  ExpectDirection(home->velocity().direction(), 100, 0);
  auto away = Inspect(MakeSnapshot(), Team::AWAY, 9)->MakeOrderMoveToStop();
  ASSERT_TRUE(away.has_value());
  ExpectDirection(away->velocity().direction(), -100, 0);
  EXPECT_EQ(away->velocity().speed(), 0);
}

// A ball on the target must fail even though subtracting its direction would leave (-100, 0), so
// the plain aim has to be checked before the subtraction as well as the result after it.
TEST(SnapshotInspector, KickAimsFromTheBallAllowingForItsMotion) {
  auto inspector = Inspect(MakeSnapshot(), Team::HOME, 7);
  // From the ball at (1000, 1000) the plain aim is (0, 1000). Measured from the player it would be
  // (-4000, -3000), so the test tells the two origins apart.
  auto kick = inspector->MakeOrderKick(proto::MakePoint(1000, 2000), 250);
  ASSERT_TRUE(kick.ok());
  // (0, 1000) minus the ball's direction (100, 0) is (-100, 1000).
  Vector expected = proto::MakeVector(-100, 1000);
  // Gives about (-9.95, 99.50). The ball's speed of 20 does not enter: scaling the motion by it
  // would give (-20, 1000) and another direction.
  proto::Normalize(expected);
  ExpectDirection(kick->velocity().direction(), expected.x(), expected.y());
  EXPECT_EQ(kick->velocity().speed(), 250);
  EXPECT_EQ(inspector->MakeOrderKickMaxSpeed(proto::MakePoint(0, 0))->velocity().speed(), 400);

  // The ball on the target.
  EXPECT_TRUE(base::Is(inspector->MakeOrderKick(proto::MakePoint(1000, 1000), 100).error(), proto::ErrZeroLength()));
  // The aim cancelled by the ball's motion.
  EXPECT_TRUE(base::Is(inspector->MakeOrderKick(proto::MakePoint(1100, 1000), 100).error(), proto::ErrZeroLength()));

  // A ball at rest without a velocity: the plain aim.
  GameSnapshot s = MakeSnapshot();
  s.mutable_ball()->clear_velocity();
  auto plain = Inspect(s, Team::HOME, 7)->MakeOrderKick(proto::MakePoint(1000, 2000), 100);
  ASSERT_TRUE(plain.ok());
  ExpectDirection(plain->velocity().direction(), 0, 100);
}

}  // namespace
}  // namespace kavex::botclient
