#include "proto/snapshot.h"

#include <gtest/gtest.h>

#include "proto/geometry.h"

namespace kavex::proto {
namespace {

GameSnapshot TwoPlayers() {
  GameSnapshot s;
  s.mutable_home_team()->set_side(Team::HOME);
  s.mutable_away_team()->set_side(Team::AWAY);
  Player* h = s.mutable_home_team()->add_players();
  h->set_number(7);
  *h->mutable_position() = MakePoint(100, 200);
  Player* a = s.mutable_away_team()->add_players();
  a->set_number(7);
  a->set_team_side(Team::AWAY);
  *a->mutable_position() = MakePoint(15000, 200);
  return s;
}

TEST(Lookups, TeamPlayerOpponent) {
  GameSnapshot s = TwoPlayers();
  EXPECT_EQ(&GetTeam(s, Team::HOME), &s.home_team());
  EXPECT_EQ(&GetTeam(s, static_cast<Team::Side>(7)), &s.away_team()) << "any non-HOME side is away";
  EXPECT_EQ(GetPlayer(s, Team::AWAY, 7)->position().x(), 15000);
  EXPECT_EQ(GetPlayer(s, Team::AWAY, 8), nullptr);
  EXPECT_EQ(GetOpponentSide(Team::HOME), Team::AWAY);
  EXPECT_EQ(GetOpponentSide(static_cast<Team::Side>(5)), Team::HOME);
  GameSnapshot empty;
  EXPECT_EQ(GetPlayer(empty, Team::HOME, 1), nullptr);
}

TEST(Holder, CopiesLeavingTheEngineCarryTheHoldersCurrentRecord) {
  GameSnapshot live = TwoPlayers();
  *live.mutable_ball()->mutable_holder() = *GetPlayer(live, Team::AWAY, 7);
  // The holder moves after it caught the ball.
  Player* record = MutablePlayer(live, Team::AWAY, 7);
  *record->mutable_position() = MakePoint(16000, 900);
  *record->mutable_velocity() = MakeVelocity(0, 100, 55);

  GameSnapshot out = CopyForOutput(live);
  EXPECT_EQ(out.ball().holder().position().x(), 16000);
  EXPECT_EQ(out.ball().holder().position().y(), 900);
  EXPECT_EQ(out.ball().holder().velocity().speed(), 55);
  EXPECT_EQ(out.ball().holder().SerializeAsString(), GetPlayer(out, Team::AWAY, 7)->SerializeAsString());
  EXPECT_EQ(HolderRecord(live), record);
  EXPECT_TRUE(IsHoldingTheBall(*record, live.ball()));
  EXPECT_FALSE(IsHoldingTheBall(*GetPlayer(live, Team::HOME, 7), live.ball())) << "same number, other side";
}

TEST(Frozen, SerializesOnceAndSharesTheBytes) {
  auto frozen = Freeze(TwoPlayers());
  const std::string& a = frozen->Bytes();
  const std::string& b = frozen->Bytes();
  EXPECT_EQ(&a, &b);
  GameSnapshot back;
  ASSERT_TRUE(back.ParseFromString(a));
  EXPECT_EQ(back.away_team().players(0).position().x(), 15000);
}

}  // namespace
}  // namespace kavex::proto
