/*
 * Tests the lookups, the refreshing of the ball's holder and the frozen messages, on a small
 * snapshot with one player on each side. Where the refresh is tested, the player's record changes
 * after it was copied into the ball, so a stale copy would show. The frozen messages are checked
 * for caching their bytes and for serializing alike whether built on the heap or on an arena.
 */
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
  // Both players have number 7, so a lookup that ignored the side could find the wrong one; this
  // one's team_side stays at its default, HOME.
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

  // The ball's copy still says x 15000 here; only the refresh can bring 16000 into the output.
  GameSnapshot out = CopyForOutput(live);
  EXPECT_EQ(out.ball().holder().position().x(), 16000);
  EXPECT_EQ(out.ball().holder().position().y(), 900);
  EXPECT_EQ(out.ball().holder().velocity().speed(), 55);
  EXPECT_EQ(out.ball().holder().SerializeAsString(), GetPlayer(out, Team::AWAY, 7)->SerializeAsString());
  // The result must point into the live snapshot's team list, not at Ball.holder.
  EXPECT_EQ(HolderRecord(live), record);
  EXPECT_TRUE(IsHoldingTheBall(*record, live.ball()));
  EXPECT_FALSE(IsHoldingTheBall(*GetPlayer(live, Team::HOME, 7), live.ball())) << "same number, other side";
}

TEST(Frozen, SerializesOnceAndSharesTheBytes) {
  auto frozen = Freeze(TwoPlayers());
  const std::string& a = frozen->Bytes();
  const std::string& b = frozen->Bytes();
  // Equal addresses show that both calls return the one cached string.
  EXPECT_EQ(&a, &b);
  GameSnapshot back;
  ASSERT_TRUE(back.ParseFromString(a));
  EXPECT_EQ(back.away_team().players(0).position().x(), 15000);
}

// A frame built in place on its arena is the heap copy's twin, whatever its
// size: a snapshot far bigger than the arena's first block grows the arena,
// and frames released and built again (reusing blocks) stay whole.
TEST(Frozen, BuiltInPlaceMatchesTheCopyAtAnySize) {
  for (int extra : {0, 400}) {
    GameSnapshot live = TwoPlayers();
    *live.mutable_ball()->mutable_holder() = *GetPlayer(live, Team::HOME, 7);
    // Set after the holder was copied with x 100, so the 321 expected below can come only from the
    // refresh.
    MutablePlayer(live, Team::HOME, 7)->mutable_position()->set_x(321);
    for (int i = 0; i < extra; i++) {
      Player* p = live.mutable_home_team()->add_players();
      // Numbers from 100 up never collide with the holder's 7.
      p->set_number(100 + i);
      *p->mutable_position() = MakePoint(i, i);
      *p->mutable_velocity() = MakeVelocity(1, 0, i);
    }
    const std::string expected = Freeze(CopyForOutput(live))->Bytes();
    for (int round = 0; round < 3; round++) {
      // Each round's frame is destroyed before the next is built, so later rounds start on a block
      // that still has old bytes.
      auto built = FreezeBuilt<GameSnapshot>([&](GameSnapshot& copy) { CopyForOutput(live, copy); });
      EXPECT_EQ(built->Bytes(), expected) << extra << " extra players, round " << round;
      EXPECT_EQ(built->Message().ball().holder().position().x(), 321);
    }
  }
}

}  // namespace
}  // namespace kavex::proto
