// The turn step against a referee that only records what it is asked: the
// order of the steps, the shot clock, the goal and the goal-zone count.
#include "rules/turn_step.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/format.h"
#include "field/field.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::rules {
namespace {

// Appends a short text to `calls` for the operations the tests follow, and answers from `goal`,
// `zone_count` and `shift_error`, which a test sets beforehand. It leaves the snapshot as it is,
// except that a granted shift refills the shot clock, so the other changes a test sees come from
// the step itself.
class RecordingJudge final : public Mutator {
 public:
  std::vector<std::string> calls;
  std::pair<bool, Team::Side> goal{false, Team::AWAY};
  uint32_t zone_count = 0;  // what WatchBallInGoalZone returns
  base::Error shift_error;

  SnapshotGuard GuardSnapshot() override {
    // Nothing to release: each test uses its snapshot from one thread.
    return SnapshotGuard([] {});
  }
  std::pair<bool, Team::Side> CheckGoal(GameSnapshot&, const base::Logger&) override {
    calls.push_back("goal test");
    return goal;
  }
  bool ExecuteCatchOrder(GameSnapshot&, Player& player, const Catch&, const base::Logger&) override {
    calls.push_back("catch " + Id(player));
    return false;
  }
  // Jumps and kicks leave no entry, as the sets built by SetOf hold a move or nothing.
  base::Error ExecuteJumpOrder(Player&, Ball&, const Jump&, const base::Logger&) override { return {}; }
  base::Error ExecuteKickOrder(Ball&, Player&, const Kick&, const base::Logger&) override { return {}; }
  base::Error ExecuteMoveOrder(Player& player, Ball&, const Move&, const base::Logger&) override {
    calls.push_back("move " + Id(player));
    return {};
  }
  std::function<void()> LockSnapshotForReading(const base::ContextPtr&) override {
    return [] {};
  }
  void MoveBall(Ball&) override { calls.push_back("ball"); }
  void ResetElementPositions(GameSnapshot&, const base::Logger&) override { calls.push_back("kick-off"); }
  bool SetPlayerPosition(Player&, const Point&, const base::Logger&) override { return false; }
  std::optional<bool> SetPlayerPositionOf(GameSnapshot&, Team::Side, uint32_t, const Point&,
                                          const base::Logger&) override {
    return std::nullopt;
  }
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger&) override {
    calls.push_back("shift");
    // OpenTurn tests the clock again after a granted shift, so a clock left at 0 here would keep
    // it looping. A refused shift must leave it at 0.
    if (!shift_error) snapshot.mutable_shot_clock()->set_remaining_turns(field::ShotClockTurns);
    return shift_error;
  }
  // In the expected calls this comes for the set without orders, and not for the one with a move.
  void UpdatePlayerPosition(Player& player, Ball&, const base::Logger&) override {
    calls.push_back("run on " + Id(player));
  }
  uint32_t WatchBallInGoalZone(Ball&, uint32_t turns) override {
    // Records the count handed in, not the one returned, so a test can tell that the step passes
    // on the stored value.
    calls.push_back(base::Sprintf("goal zone after %d", turns));
    return zone_count;
  }

 private:
  static std::string Id(const Player& p) { return base::Sprintf("%s-%d", Team::Side_Name(p.team_side()), p.number()); }
};

// Writes to the referee's own `calls`, so that a single list shows how hooks and referee
// operations interleave.
class RecordingHooks final : public TurnHooks {
 public:
  explicit RecordingHooks(GameSnapshot& s, RecordingJudge& referee) : s_(s), referee_(referee) {}
  void WithPlayerOf(const QueuedOrderSet& set, OrderSetApplier apply) override {
    referee_.calls.push_back(base::Sprintf("set %s-%d", Team::Side_Name(set.teamSide), set.playerNumber));
    // Null for a player who is not in the snapshot; `apply` is then skipped, and "set HOME-9" is
    // followed by no entry of a player's action.
    Player* player = proto::MutablePlayer(s_, set.teamSide, set.playerNumber);
    if (player != nullptr) apply(*player, jump_counter_, base::Logger());
  }
  // The turn is read from the snapshot during the call, so "counted turn 42" after a start at 41
  // proves that the counter had already moved.
  void OnTurnCounted(bool goal) override { referee_.calls.push_back(base::Sprintf("counted turn %d", s_.turn())); }

 private:
  GameSnapshot& s_;
  RecordingJudge& referee_;
  // One counter serves all players, which is enough while no set holds a jump.
  uint8_t jump_counter_ = 0;
};

// A match at turn 41 with HOME-3 and AWAY-1, the ball in the centre, outside the goal zones, and 7
// turns already counted in a zone. It has no shot clock; a test that needs one adds it.
GameSnapshot SmallMatch() {
  GameSnapshot s;
  s.set_turn(41);
  s.set_turns_ball_in_goal_zone(7);
  for (auto [side, number] : {std::pair{Team::HOME, 3u}, {Team::AWAY, 1u}}) {
    Player* p = proto::MutableTeam(s, side)->add_players();
    // Side and number are set on the player itself because Id builds names such as "AWAY-1" from
    // them.
    p->set_team_side(side);
    p->set_number(number);
  }
  *s.mutable_ball()->mutable_position() = field::FieldCenter();
  return s;
}

// Without `move` the order set stays empty, which takes the other path through ApplyOrderSet.
QueuedOrderSet SetOf(Team::Side side, uint32_t number, bool move) {
  QueuedOrderSet set{number, side, {}};
  if (move) *set.order.add_orders()->mutable_move()->mutable_velocity() = proto::MakeVelocity(1, 0, 50);
  return set;
}

// The sets come with AWAY first, so the expected list also shows that the caller's order is kept
// and not sorted by side. `played` is the number before the counter moves: 41 played, 42 stored.
TEST(PlayTurn, RunsTheStepsInTheMatchOrder) {
  GameSnapshot s = SmallMatch();
  RecordingJudge referee;
  referee.zone_count = 8;
  RecordingHooks hooks(s, referee);
  const std::vector<QueuedOrderSet> sets = {SetOf(Team::AWAY, 1, true), SetOf(Team::HOME, 3, false),
                                      SetOf(Team::HOME, 9, true)};
  const TurnOutcome outcome = PlayTurn(referee, s, sets, hooks, base::Logger());
  const std::vector<std::string> want = {"ball",       "set AWAY-1",      "move AWAY-1",
                                         "set HOME-3", "run on HOME-3",   "set HOME-9",
                                         "goal test",  "counted turn 42", "goal zone after 7"};
  EXPECT_EQ(referee.calls, want);
  EXPECT_EQ(outcome.played, 41u);
  EXPECT_FALSE(outcome.goal);
  EXPECT_EQ(s.turn(), 42u);
  EXPECT_EQ(s.turns_ball_in_goal_zone(), 8u) << "the referee's new count is stored";
}

TEST(PlayTurn, AGoalEndsTheTurnBeforeTheGoalZoneCount) {
  GameSnapshot s = SmallMatch();
  RecordingJudge referee;
  referee.goal = {true, Team::HOME};
  RecordingHooks hooks(s, referee);
  const TurnOutcome outcome = PlayTurn(referee, s, {}, hooks, base::Logger());
  EXPECT_EQ(referee.calls, (std::vector<std::string>{"ball", "goal test", "counted turn 42"}));
  EXPECT_TRUE(outcome.goal);
  // HOME differs from the default scorer in TurnOutcome, so it must have come from the referee's
  // answer.
  EXPECT_EQ(outcome.scorer, Team::HOME);
  EXPECT_FALSE(outcome.goal_zone_cleared);
  EXPECT_EQ(s.turn(), 42u);
  // The fake's `zone_count` is 0 here, so a store after the goal would have turned the 7 into 0.
  EXPECT_EQ(s.turns_ball_in_goal_zone(), 7u);
}

// The counter stops at its highest value; adding one would wrap it to 0.
TEST(PlayTurn, TheLastTurnNumberStays) {
  GameSnapshot s = SmallMatch();
  s.set_turn(UINT32_MAX);
  RecordingJudge referee;
  RecordingHooks hooks(s, referee);
  EXPECT_EQ(PlayTurn(referee, s, {}, hooks, base::Logger()).played, UINT32_MAX);
  EXPECT_EQ(s.turn(), UINT32_MAX);
}

TEST(PlayTurn, TheShotClockCountsDownToZeroAndStaysThere) {
  // No value means no shot clock, before the turn or after it. Such a match must not gain a clock
  // from the step, which is why presence is compared before the numbers.
  struct Case {
    std::optional<uint32_t> before, after;
  } cases[] = {{std::nullopt, std::nullopt}, {300, 299}, {2, 1}, {1, 0}, {0, 0}};
  for (const Case& c : cases) {
    GameSnapshot s = SmallMatch();
    if (c.before) {
      s.mutable_shot_clock()->set_team_side(Team::AWAY);
      s.mutable_shot_clock()->set_remaining_turns(*c.before);
    }
    RecordingJudge referee;
    RecordingHooks hooks(s, referee);
    PlayTurn(referee, s, {}, hooks, base::Logger());
    ASSERT_EQ(s.has_shot_clock(), c.after.has_value()) << (c.before ? *c.before : -1);
    if (c.after) {
      EXPECT_EQ(s.shot_clock().remaining_turns(), *c.after) << *c.before;
      EXPECT_EQ(s.shot_clock().team_side(), Team::AWAY) << "the turn step never shifts possession";
    }
    // Even the turn that takes the clock from 1 to 0 asks for no shift; that is left to OpenTurn.
    EXPECT_EQ(std::count(referee.calls.begin(), referee.calls.end(), "shift"), 0);
  }
}

// `in_zone` is the count stored before the turn. One below BallTimeInGoalZone, the turn being
// played is the last one allowed and the ball is cleared; two below, it is not. UINT32_MAX must
// still count as due, though adding one to it would wrap to 0. The last row has a count that is
// due but a ball in the centre, so the position decides.
TEST(PlayTurn, TheBallIsClearedAtItsLastTurnInAGoalZone) {
  struct Case {
    const char* name;
    Point ball;
    uint32_t in_zone;
    bool cleared;
  } cases[] = {
      {"in a zone at its last turn", proto::MakePoint(500, 5000), field::BallTimeInGoalZone - 1, true},
      {"in a zone long past it", proto::MakePoint(19500, 5000), UINT32_MAX, true},
      {"in a zone a turn before", proto::MakePoint(500, 5000), field::BallTimeInGoalZone - 2, false},
      {"out of the zones", field::FieldCenter(), field::BallTimeInGoalZone - 1, false},
  };
  for (const Case& c : cases) {
    GameSnapshot s = SmallMatch();
    *s.mutable_ball()->mutable_position() = c.ball;
    s.set_turns_ball_in_goal_zone(c.in_zone);
    RecordingJudge referee;
    RecordingHooks hooks(s, referee);
    // The fake neither moves the ball nor reports a clearance, so the flag rests on what PlayTurn
    // works out from position and count.
    EXPECT_EQ(PlayTurn(referee, s, {}, hooks, base::Logger()).goal_zone_cleared, c.cleared) << c.name;
  }
}

// A clock at 1 still allows the turn; at 0 it leads to one shift, after which the refilled clock
// lets the turn start. At turn 6000 the clock is out as well, but the end of the match wins and no
// shift is made. A refused shift is reported as an error and not counted in `shifts`.
TEST(OpenTurn, ShiftsPossessionOnlyWhenTheClockRanOutAndTheMatchGoesOn) {
  struct Case {
    const char* name;
    uint32_t turn;
    std::optional<uint32_t> clock;
    bool refuse_shift;
    uint32_t shifts;
    std::optional<EventGameOver::EndingReason> end;
    bool error;
  } cases[] = {
      {"no clock", 10, std::nullopt, false, 0, std::nullopt, false},
      {"clock running", 10, 1, false, 0, std::nullopt, false},
      {"clock out", 10, 0, false, 1, std::nullopt, false},
      {"time over first", 6000, 0, false, 0, EventGameOver::TIME_IS_OVER, false},
      {"shift refused", 10, 0, true, 0, std::nullopt, true},
  };
  for (const Case& c : cases) {
    GameSnapshot s = SmallMatch();
    s.set_turn(c.turn);
    if (c.clock) s.mutable_shot_clock()->set_remaining_turns(*c.clock);
    RecordingJudge referee;
    if (c.refuse_shift) referee.shift_error = base::Error::New("refused");
    config::Configuration config;
    config.DevMode = true;
    const TurnOpening opening = OpenTurn(referee, s, config, base::Logger());
    EXPECT_EQ(opening.shifts, c.shifts) << c.name;
    EXPECT_EQ(opening.end.has_value(), c.end.has_value()) << c.name;
    // Both sides are checked first because a mismatch in the line above does not stop the test,
    // and reading an empty optional is undefined.
    if (opening.end && c.end) EXPECT_EQ(opening.end->Reason, *c.end) << c.name;
    EXPECT_EQ(static_cast<bool>(opening.error), c.error) << c.name;
  }
}

}  // namespace
}  // namespace kavex::rules
