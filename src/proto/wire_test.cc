// Pins the parts of the wire contract that are easy to get wrong.
#include <gtest/gtest.h>

#include "broadcast.pb.h"
#include "remote.pb.h"
#include "rl_assistant.pb.h"
#include "server.grpc.pb.h"
#include "server.pb.h"

namespace kavex {
namespace {

TEST(Wire, ShotClockUsesFieldNumbersSixAndSeven) {
  ShotClock c;
  c.set_team_side(Team::AWAY);
  // 300 is 2 * 128 + 44, and a varint puts the low seven bits first: 44 | 0x80 = 0xac, then 0x02.
  c.set_remaining_turns(300);
  // tag (6 << 3 | 0) = 0x30, value 1; tag (7 << 3 | 0) = 0x38, value 300.
  EXPECT_EQ(c.SerializeAsString(), std::string("\x30\x01\x38\xac\x02", 5));
  EXPECT_EQ(ShotClock::descriptor()->FindFieldByName("team_side")->number(), 6);
  EXPECT_EQ(ShotClock::descriptor()->FindFieldByName("remaining_turns")->number(), 7);
}

TEST(Wire, TeamColorBlueIsFieldFour) {
  TeamColor c;
  c.set_blue(255);
  // The tag is 4 << 3 | 0 = 0x20; 255 is 1 * 128 + 127, which gives 0xff, then 0x01.
  EXPECT_EQ(c.SerializeAsString(), std::string("\x20\xff\x01", 3));
}

// Encoded messages carry field numbers, not names: closing the gap would move the two teams, and
// peers using the present numbers would misread them.
TEST(Wire, GameSetupHasNoFieldSeven) {
  EXPECT_EQ(GameSetup::descriptor()->FindFieldByNumber(7), nullptr);
  EXPECT_EQ(GameSetup::descriptor()->FindFieldByNumber(8)->name(), "home_team");
  EXPECT_EQ(GameSetup::descriptor()->FindFieldByNumber(9)->name(), "away_team");
}

TEST(Wire, HomeSideIsAbsentAwaySideIsPresent) {
  Team home;
  home.set_side(Team::HOME);
  // HOME is the zero value, which is not written for this field, so empty bytes must read back as
  // HOME below.
  EXPECT_EQ(home.SerializeAsString(), "");
  Team away;
  away.set_side(Team::AWAY);
  EXPECT_EQ(away.SerializeAsString(), std::string("\x20\x01", 2));
  Team read;
  ASSERT_TRUE(read.ParseFromString(""));
  EXPECT_EQ(read.side(), Team::HOME);
}

TEST(Wire, UnnamedStateMinusOneRoundTrips) {
  GameSnapshot s;
  // A negative enum value is written as a sign-extended ten-byte varint, and the parser must keep
  // a value the enum does not name.
  s.set_state(static_cast<GameSnapshot::State>(-1));
  GameSnapshot back;
  ASSERT_TRUE(back.ParseFromString(s.SerializeAsString()));
  EXPECT_EQ(static_cast<int>(back.state()), -1);
}

TEST(Wire, ServiceAndMethodNames) {
  // Clients address a call by its service and method names, so a rename breaks them even if the
  // messages stay the same.
  EXPECT_STREQ(Game::service_full_name(), "kavex.Game");
  const auto* game = GameSnapshot::descriptor()->file()->FindServiceByName("Game");
  ASSERT_NE(game, nullptr);
  EXPECT_TRUE(game->FindMethodByName("JoinATeam")->server_streaming());
  EXPECT_FALSE(game->FindMethodByName("SendOrders")->server_streaming());
  EXPECT_EQ(GameEvent::descriptor()->FindOneofByName("event")->field_count(), 7);
  EXPECT_EQ(GameSnapshot::descriptor()->FindFieldByName("shot_clock")->number(), 7);
}

}  // namespace
}  // namespace kavex
