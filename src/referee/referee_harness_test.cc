/*
 * Exercises the referee harness together with the rules it drives. Snapshots spoiled in one
 * respect each must be reported by CheckInvariants, whose verdict the random replay then relies
 * on: RunScenario has to return an empty string for fixed and seeded inputs, while the summed
 * counts must show that catches, goals and shifts took place. The last two tests go below the
 * scenario level, one stepping a LockStepMatch past the end of its shot clock, the other handing
 * order sets straight to rules::ApplyOrderSet.
 */
#include "referee/referee_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <vector>

#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "referee/referee.h"
#include "rules/order_set_rules.h"

namespace kavex::referee {
namespace {

// An empty reader counts as exhausted from the start, so each call builds the same formation. The
// snapshot is returned by value, which lets a test spoil its own.
GameSnapshot FixedMatch() {
  ByteReader none({});
  return NewTestMatch(none);
}

// The checker must see each kind of fault, or a green replay proves nothing.
TEST(Invariants, TheCheckerCatchesBrokenSnapshots) {
  // The unspoiled match must pass first; otherwise each EXPECT_NE below could succeed because of a
  // fault already in the formation.
  EXPECT_EQ(CheckInvariants(FixedMatch()), "");
  struct Case {
    const char* name;
    void (*spoil)(GameSnapshot&);
  } cases[] = {
      {"field player in a goal zone",
       [](GameSnapshot& s) {
         *proto::MutablePlayer(s, Team::HOME, 5)->mutable_position() = proto::MakePoint(1000, 5000);
       }},
      {"goalkeeper off its line",
       [](GameSnapshot& s) { proto::MutablePlayer(s, Team::AWAY, 1)->mutable_position()->set_x(19999); }},
      {"goalkeeper too high",
       [](GameSnapshot& s) { proto::MutablePlayer(s, Team::AWAY, 1)->mutable_position()->set_y(6301); }},
      {"player off the field",
       [](GameSnapshot& s) { proto::MutablePlayer(s, Team::HOME, 7)->mutable_position()->set_y(-1); }},
      {"NaN speed",
       [](GameSnapshot& s) { proto::MutablePlayer(s, Team::HOME, 7)->mutable_velocity()->set_speed(std::nan("")); }},
      {"speed above the cap",
       [](GameSnapshot& s) { proto::MutablePlayer(s, Team::HOME, 7)->mutable_velocity()->set_speed(100.01); }},
      {"direction not normalized",
       [](GameSnapshot& s) {
         *proto::MutablePlayer(s, Team::HOME, 7)->mutable_velocity()->mutable_direction() = proto::MakeVector(1, 0);
       }},
      {"ball too fast",
       [](GameSnapshot& s) { *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(100, 0, 401); }},
      {"ball off the field", [](GameSnapshot& s) { s.mutable_ball()->mutable_position()->set_x(20001); }},
      {"infinite ball direction",
       [](GameSnapshot& s) {
         *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(std::numeric_limits<double>::infinity(), 0, 1);
       }},
      {"held ball away from its holder",
       [](GameSnapshot& s) { *s.mutable_ball()->mutable_holder() = *proto::GetPlayer(s, Team::HOME, 7); }},
      {"holder not in the match", [](GameSnapshot& s) { s.mutable_ball()->mutable_holder()->set_number(12); }},
  };
  // Every case starts from a fresh match, so a reported fault can come only from that case's own
  // change and not from an earlier one.
  for (const auto& c : cases) {
    GameSnapshot s = FixedMatch();
    c.spoil(s);
    EXPECT_NE(CheckInvariants(s), "") << c.name;
  }
}

TEST(Invariants, ExtremeOrderSetsKeepThemTurnAfterTurn) {
  // A fixed sequence of random matches: the same scenarios as the fuzz
  // target, in every build, plus the degenerate inputs.
  std::vector<std::vector<uint8_t>> inputs = {{}, std::vector<uint8_t>(4096, 0), std::vector<uint8_t>(4096, 0xff)};
  // The seed is constant and the generator's sequence is set by the C++ standard, so a failing
  // scenario number names the same bytes on every run.
  std::mt19937_64 random(20240611);
  for (int scenario = 0; scenario < 150; scenario++) {
    // Lengths run from 512 to 6511 bytes. Once a scenario has used up its bytes, its further
    // choices read as 0.
    std::vector<uint8_t> data(512 + random() % 6000);
    for (auto& b : data) b = static_cast<uint8_t>(random());
    inputs.push_back(std::move(data));
  }
  ScenarioStats total;
  for (size_t i = 0; i < inputs.size(); i++) {
    ScenarioStats stats;
    // The index counts the three degenerate inputs first, so "scenario 10" is the random input
    // with scenario equal to 7. ASSERT ends the replay at the first broken invariant.
    ASSERT_EQ(RunScenario(inputs[i], &stats), "") << "scenario " << i;
    total.Add(stats);
  }
  // The scenarios reach every part of the game, not just its edges.
  EXPECT_GT(total.turns, 10000u);
  // These are lower bounds on the sums over all inputs, since a single short scenario may well see
  // no goal or shift.
  EXPECT_GT(total.catches, 100u);
  EXPECT_GT(total.kicks, 20u);
  EXPECT_GT(total.goals, 0u);
  EXPECT_GT(total.shifts, 0u);
  EXPECT_GT(total.clearances, 0u);
  std::cout << "turns " << total.turns << ", order sets " << total.order_sets << ", catches " << total.catches
            << ", kicks " << total.kicks << ", goals " << total.goals << ", shifts " << total.shifts << ", clearances "
            << total.clearances << "\n";
}

// The match's turn step on the referee: the clock runs down turn by turn and,
// once out, possession goes to the other side's goalkeeper before the next
// turn's orders.
TEST(LockStepMatch, TheShotClockRunsOutAndPossessionShifts) {
  LockStepMatch match(FixedMatch(), /*check=*/true);
  GameSnapshot& s = match.Snapshot();
  match.Ref().ResetElementPositions(s, base::Logger());
  s.mutable_shot_clock()->set_team_side(Team::HOME);
  s.mutable_shot_clock()->set_remaining_turns(2);
  // Each played turn takes one off the clock, 2 to 1 to 0. Reaching 0 does not yet move
  // possession: the side is still HOME after the second turn.
  for (uint32_t want : {1u, 0u}) {
    ASSERT_TRUE(match.OpenTurn());
    match.PlayTurn({});
    EXPECT_EQ(s.shot_clock().remaining_turns(), want);
    EXPECT_EQ(s.shot_clock().team_side(), Team::HOME);
  }
  EXPECT_EQ(match.Stats().shifts, 0u);
  // Opening the third turn finds the clock at 0 and makes the shift, so the new holder and the
  // full clock are in place before any order set is applied.
  ASSERT_TRUE(match.OpenTurn());
  EXPECT_EQ(match.Stats().shifts, 1u);
  EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY);
  EXPECT_EQ(s.shot_clock().remaining_turns(), 300u);
  ASSERT_TRUE(s.ball().has_holder());
  EXPECT_EQ(s.ball().holder().team_side(), Team::AWAY);
  EXPECT_EQ(s.ball().holder().number(), 1u);
  match.PlayTurn({});
  // The turn opened by the shift already counts against the new side: 300 becomes 299.
  EXPECT_EQ(s.shot_clock().remaining_turns(), 299u);
  EXPECT_EQ(s.turn(), 4u);
  EXPECT_EQ(match.Broken(), "");
}

TEST(OrderApplier, OneMovementAndOneCatchPerSetJumpsLastThreeMovements) {
  GameSnapshot s = FixedMatch();
  Referee referee{base::Logger()};
  const base::Logger logger;
  Player* keeper = proto::MutablePlayer(s, Team::HOME, 1);
  // The caller keeps this counter between sets and must pass the same one each time, as it carries
  // the progress of the jump from one call to the next.
  uint8_t jump_counter = 0;
  OrderSet set;
  auto* jump = set.add_orders()->mutable_jump()->mutable_velocity();
  *jump = proto::MakeVelocity(0, 1, 150);
  *set.add_orders()->mutable_move()->mutable_velocity() = proto::MakeVelocity(0, -1, 100);  // second movement: ignored
  rules::ApplyOrderSet(referee, s, *keeper, set, jump_counter, logger);
  // 5000 plus the jump's 150. Had the move in the same set counted too, the keeper would be at
  // 5050.
  EXPECT_EQ(keeper->position().y(), 5150);
  EXPECT_TRUE(keeper->is_jumping());
  OrderSet moves;
  *moves.add_orders()->mutable_move()->mutable_velocity() = proto::MakeVelocity(0, -1, 100);
  // The set asks for 100 downwards, yet the keeper goes on 150 upwards three more times, so one
  // jump covers 600 in four movements. All positions stay below the keeper's limit of 6300, so no
  // clamping hides a wrong step.
  for (int32_t want : {5300, 5450, 5600}) {
    rules::ApplyOrderSet(referee, s, *keeper, moves, jump_counter, logger);
    EXPECT_EQ(keeper->position().y(), want) << "the jump goes on";
  }
  EXPECT_FALSE(keeper->is_jumping());
  EXPECT_EQ(keeper->velocity().speed(), 0);
  rules::ApplyOrderSet(referee, s, *keeper, moves, jump_counter, logger);
  EXPECT_EQ(keeper->position().y(), 5500) << "then movement orders count again";
}

}  // namespace
}  // namespace kavex::referee
