/*
 * Checks ValidateTurn from both ends: one test feeds it turn calls that must fail and compares the
 * full error text, the other feeds it one mixed call that must pass and inspects the resulting
 * plan. Both build their requests with Entry and answer the bot lookup with HasBot, so no match or
 * running bot is involved.
 */
#include "gym/assistant.h"

#include <gtest/gtest.h>

#include "field/match.h"

namespace kavex::gym {
namespace {

// The speeds start at 10 and rise by one, so that the place of a move can be read back from the
// plan: two moves carry 10 and 11. With zero moves the entry names a player but holds no orders.
PlayerOrdersOnRLSession Entry(Team::Side side, uint32_t number, int moves) {
  PlayerOrdersOnRLSession entry;
  entry.set_team_side(side);
  entry.set_number(number);
  for (int i = 0; i < moves; i++) entry.add_orders()->mutable_move()->mutable_velocity()->set_speed(10 + i);
  return entry;
}

// Bots exist for numbers 1..11 on both sides.
bool HasBot(Team::Side, uint32_t number) { return number >= 1 && number <= field::MaxShirtNumber; }

TEST(ValidateTurn, RefusesTheWholeCall) {
  struct Case {
    const char* name;
    std::vector<PlayerOrdersOnRLSession> entries;
    std::string error;
  };
  PlayerOrdersOnRLSession no_action = Entry(Team::AWAY, 3, 1);
  no_action.add_orders();  // an Order without action, after a good one
  // In three of the cases valid entries stand before the bad one, which shows that one bad entry
  // fails the whole call. In the repeated player case away-5 does not clash with home-5, and the
  // second home-5 entry fails although it has no orders.
  const std::vector<Case> cases = {
      {"order without action", {Entry(Team::HOME, 2, 1), no_action},
       "could not send the bot order for bot away-3: could not determine bot order type: <nil>"},
      {"same player twice", {Entry(Team::HOME, 5, 1), Entry(Team::AWAY, 5, 1), Entry(Team::HOME, 5, 0)},
       "could not send the bot order for bot home-5: RL assistant lost synchrony with the game server - orders has "
       "already been sent"},
      {"no bot with that number", {Entry(Team::HOME, 1, 1), Entry(Team::HOME, 12, 1)},
       "could not find bot for team home 12"},
      {"away number 0", {Entry(Team::AWAY, 0, 0)}, "could not find bot for team away 0"},
  };
  for (const Case& c : cases) {
    PlayersOrders request;
    for (const auto& entry : c.entries) *request.add_players_orders() = entry;
    auto plan = ValidateTurn(request, HasBot);
    ASSERT_FALSE(plan.ok()) << c.name;
    EXPECT_EQ(plan.error().Message(), c.error) << c.name;
  }
}

TEST(ValidateTurn, PlansNamedPlayersKeepsOrderAndSkipsOtherSides) {
  PlayersOrders request;
  *request.add_players_orders() = Entry(Team::HOME, 5, 2);
  *request.add_players_orders() = Entry(static_cast<Team::Side>(2), 5, 1);  // skipped, even when repeated
  *request.add_players_orders() = Entry(static_cast<Team::Side>(2), 99, 1);
  *request.add_players_orders() = Entry(Team::AWAY, 5, 0);
  PlayerOrdersOnRLSession kinds = Entry(Team::AWAY, 7, 0);
  kinds.add_orders()->mutable_kick()->mutable_velocity()->set_speed(3);
  kinds.add_orders()->mutable_catch_();
  kinds.add_orders()->mutable_jump()->mutable_velocity()->set_speed(4);
  *request.add_players_orders() = kinds;

  auto plan = ValidateTurn(request, HasBot);
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  ASSERT_EQ(plan->home.size(), 1u);
  const auto& home5 = plan->home.at(5);
  ASSERT_EQ(home5.size(), 2u);
  EXPECT_EQ(std::get<Move>(home5[0]).velocity().speed(), 10);
  EXPECT_EQ(std::get<Move>(home5[1]).velocity().speed(), 11);
  ASSERT_EQ(plan->away.size(), 2u);
  // at() throws for a missing key, so this tells a player named with no orders apart from one left
  // out of the plan.
  EXPECT_TRUE(plan->away.at(5).empty());
  const auto& away7 = plan->away.at(7);
  ASSERT_EQ(away7.size(), 3u);
  EXPECT_EQ(std::get<Kick>(away7[0]).velocity().speed(), 3);
  EXPECT_TRUE(std::holds_alternative<Catch>(away7[1]));
  EXPECT_EQ(std::get<Jump>(away7[2]).velocity().speed(), 4);
}

}  // namespace
}  // namespace kavex::gym
