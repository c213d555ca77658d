// One turn of a match through the referee, by the match's own turn step
// (rules/turn_step.h): the ball moves, the shot clock counts down, 22 order
// sets of a few orders each (as plain bots send them: run to the ball and
// catch it, run with it or shoot) are applied, then the goal test and the
// goal-zone count.
//
// The bots' orders are decided beforehand: a match of kTurns turns is played
// once untimed and its order sets recorded; the benchmark replays them on the
// same start, which the referee turns into the same match again. The rare
// kick-off after a goal and possession shift are part of the timed turns.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "proto/snapshot.h"
#include "referee/referee.h"
#include "referee/referee_harness.h"
#include "rules/turn_step.h"

namespace kavex::referee {
namespace {

constexpr int kTurns = 2000;

struct Match {
  GameSnapshot start;
  std::vector<std::vector<rules::QueuedOrderSet>> turns;
};

// One turn: SHIFTING when the clock ran out, then PLAYING, then GET_READY
// after a goal.
void PlayOne(LockStepMatch& play, const std::vector<rules::QueuedOrderSet>& sets) {
  play.OpenTurn();
  play.PlayTurn(sets);
}

Match RecordMatch() {
  Match match;
  ByteReader formation({});
  const base::Logger logger;
  Referee referee(logger);
  match.start = NewTestMatch(formation);
  referee.ResetElementPositions(match.start, logger);

  std::vector<uint8_t> choices(1 << 20);
  std::mt19937_64 random(7);
  for (auto& c : choices) c = static_cast<uint8_t>(random());
  ByteReader bots(choices);
  LockStepMatch play(match.start, /*check=*/false);
  for (int turn = 0; turn < kTurns; turn++) {
    // The bots decide on the snapshot of the turn's start, possession
    // shifted.
    play.OpenTurn();
    std::vector<rules::QueuedOrderSet> sets;
    GameSnapshot& s = play.Snapshot();
    for (const Team* team : {&s.home_team(), &s.away_team()}) {
      for (const Player& p : team->players()) sets.push_back({p.number(), p.team_side(), PlainOrders(bots, p, s)});
    }
    play.PlayTurn(sets);
    match.turns.push_back(std::move(sets));
  }
  return match;
}

void BM_PlayingStep(benchmark::State& state) {
  static const Match match = RecordMatch();
  // Its logger discards, as a production logger does below its level.
  auto play = std::make_unique<LockStepMatch>(match.start, /*check=*/false);
  ScenarioStats stats;
  size_t turn = 0;
  int64_t orders = 0;
  for (auto _ : state) {
    if (turn == match.turns.size()) {
      state.PauseTiming();
      stats.Add(play->Stats());
      play = std::make_unique<LockStepMatch>(match.start, /*check=*/false);
      turn = 0;
      state.ResumeTiming();
    }
    const auto& sets = match.turns[turn++];
    PlayOne(*play, sets);
    for (const rules::QueuedOrderSet& set : sets) orders += set.order.orders_size();
    benchmark::DoNotOptimize(play->Snapshot().ball().position().x());
  }
  stats.Add(play->Stats());
  const auto per_step = benchmark::Counter::kAvgIterations;
  state.counters["orders/step"] = benchmark::Counter(static_cast<double>(orders), per_step);
  state.counters["catches/step"] = benchmark::Counter(static_cast<double>(stats.catches), per_step);
  state.counters["kicks/step"] = benchmark::Counter(static_cast<double>(stats.kicks), per_step);
  state.counters["goals/step"] = benchmark::Counter(static_cast<double>(stats.goals), per_step);
  state.counters["shifts/step"] = benchmark::Counter(static_cast<double>(stats.shifts), per_step);
  state.counters["clearances/step"] = benchmark::Counter(static_cast<double>(stats.clearances), per_step);
}
BENCHMARK(BM_PlayingStep);

}  // namespace
}  // namespace kavex::referee
