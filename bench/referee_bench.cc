// One PLAYING step of a match through the referee: the ball moves, the shot
// clock counts down, 22 order sets of a few orders each (as plain bots send
// them: run to the ball and catch it, run with it or shoot) are applied the
// way the order applier does, then the goal test and the goal-zone count.
//
// The bots' orders are decided beforehand: a match of kTurns turns is played
// once untimed and its order sets recorded; the benchmark replays them on the
// same start, which the referee turns into the same match again. The rare
// kick-off after a goal and possession shift are part of the timed turns.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "proto/snapshot.h"
#include "referee/modifier.h"
#include "referee/referee_harness.h"

namespace kavex::referee {
namespace {

constexpr int kTurns = 2000;

struct Recorded {
  Team::Side side;
  uint32_t number;
  OrderSet orders;
};

struct Match {
  GameSnapshot start;
  std::vector<std::vector<Recorded>> turns;
};

class Playing {
 public:
  explicit Playing(const base::Logger& logger) : logger_(logger), judge_(logger) {}

  void Start(const GameSnapshot& start) {
    s_ = start;
    for (auto& side : jump_counters_) std::fill(std::begin(side), std::end(side), 0);
  }

  // One turn: SHIFTING when the clock ran out, then PLAYING, then GET_READY
  // after a goal.
  void Turn(const std::vector<Recorded>& sets) {
    if (s_.has_shot_clock() && s_.shot_clock().remaining_turns() == 0) (void)judge_.ShiftPossession(s_, logger_);
    judge_.MoveBall(*s_.mutable_ball());
    {
      auto guard = judge_.GuardSnapshot();
      if (s_.has_shot_clock()) s_.mutable_shot_clock()->set_remaining_turns(s_.shot_clock().remaining_turns() - 1);
    }
    for (const Recorded& r : sets) {
      Player* player = proto::MutablePlayer(s_, r.side, r.number);
      ApplyOrderSet(judge_, s_, *player, r.orders, jump_counters_[r.side][r.number], logger_, &stats_);
    }
    const auto [goal, side] = judge_.CheckGoal(s_, logger_);
    s_.set_turn(s_.turn() + 1);
    if (goal) {
      stats_.goals++;
      judge_.ResetElementPositions(s_, logger_);
    } else {
      s_.set_turns_ball_in_goal_zone(judge_.WatchBallInGoalZone(*s_.mutable_ball(), s_.turns_ball_in_goal_zone()));
    }
  }

  GameSnapshot& Snapshot() { return s_; }
  const ScenarioStats& Stats() const { return stats_; }

 private:
  const base::Logger logger_;
  Modifier judge_;
  GameSnapshot s_;
  uint8_t jump_counters_[2][12] = {};
  ScenarioStats stats_;
};

Match RecordMatch() {
  Match match;
  ByteReader formation({});
  const base::Logger logger;
  Modifier judge(logger);
  match.start = NewTestMatch(formation);
  judge.ResetElementPositions(match.start, logger);

  std::vector<uint8_t> choices(1 << 20);
  std::mt19937_64 random(7);
  for (auto& c : choices) c = static_cast<uint8_t>(random());
  ByteReader bots(choices);
  Playing play(logger);
  play.Start(match.start);
  for (int turn = 0; turn < kTurns; turn++) {
    std::vector<Recorded> sets;
    GameSnapshot& s = play.Snapshot();
    for (const Team* team : {&s.home_team(), &s.away_team()}) {
      for (const Player& p : team->players()) sets.push_back({p.team_side(), p.number(), PlainOrders(bots, p, s)});
    }
    play.Turn(sets);
    match.turns.push_back(std::move(sets));
  }
  return match;
}

void BM_PlayingStep(benchmark::State& state) {
  static const Match match = RecordMatch();
  const base::Logger logger;  // discards, as a production logger does below its level
  Playing play(logger);
  play.Start(match.start);
  size_t turn = 0;
  int64_t orders = 0;
  for (auto _ : state) {
    if (turn == match.turns.size()) {
      state.PauseTiming();
      play.Start(match.start);
      turn = 0;
      state.ResumeTiming();
    }
    const auto& sets = match.turns[turn++];
    play.Turn(sets);
    for (const Recorded& r : sets) orders += r.orders.orders_size();
    benchmark::DoNotOptimize(play.Snapshot().ball().position().x());
  }
  const auto per_step = benchmark::Counter::kAvgIterations;
  state.counters["orders/step"] = benchmark::Counter(static_cast<double>(orders), per_step);
  state.counters["catches/step"] = benchmark::Counter(static_cast<double>(play.Stats().catches), per_step);
  state.counters["kicks/step"] = benchmark::Counter(static_cast<double>(play.Stats().kicks), per_step);
  state.counters["goals/step"] = benchmark::Counter(static_cast<double>(play.Stats().goals), per_step);
}
BENCHMARK(BM_PlayingStep);

}  // namespace
}  // namespace kavex::referee
