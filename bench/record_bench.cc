// The cost of one record file line (JSON of the record form, gzip member,
// Base64) for an event carrying a full 22-player snapshot, and of one JSON
// document of the web viewer's frame form.
#include <benchmark/benchmark.h>

#include "broadcast.pb.h"
#include "jsonform/proto_json.h"
#include "recorder/line_codec.h"

namespace {

using namespace kavex;

GameEvent FullEvent() {
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_state(GameSnapshot::LISTENING);
  s->set_turn(2345);
  s->set_turns_ball_in_goal_zone(3);
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    Team* team = side == Team::HOME ? s->mutable_home_team() : s->mutable_away_team();
    team->set_name(side == Team::HOME ? "Home team" : "Away team");
    team->set_score(side == Team::HOME ? 2 : 1);
    team->set_side(side);
    for (uint32_t n = 1; n <= 11; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(side);
      p->mutable_position()->set_x(static_cast<int32_t>(n * 1713 % 20000));
      p->mutable_position()->set_y(static_cast<int32_t>(n * 877 % 10000));
      p->mutable_velocity()->mutable_direction()->set_x(70.71067811865476 - n * 3.3);
      p->mutable_velocity()->mutable_direction()->set_y(-70.71067811865476 + n * 4.1);
      p->mutable_velocity()->set_speed(n * 7.3);
      p->mutable_init_position()->set_x(static_cast<int32_t>(n * 900));
      p->mutable_init_position()->set_y(static_cast<int32_t>(1000 + n * 700));
    }
  }
  s->mutable_ball()->mutable_position()->set_x(3401);
  s->mutable_ball()->mutable_position()->set_y(1600);
  s->mutable_ball()->mutable_velocity()->mutable_direction()->set_x(99.5);
  s->mutable_ball()->mutable_velocity()->mutable_direction()->set_y(9.98);
  s->mutable_ball()->mutable_velocity()->set_speed(12.5);
  *s->mutable_ball()->mutable_holder() = s->home_team().players(1);
  s->mutable_shot_clock()->set_team_side(Team::HOME);
  s->mutable_shot_clock()->set_remaining_turns(288);
  e.mutable_state_change()->set_previous_state(GameSnapshot::GET_READY);
  e.mutable_state_change()->set_new_state(GameSnapshot::LISTENING);
  return e;
}

void BM_RecordLine(benchmark::State& state) {
  const GameEvent event = FullEvent();
  const jsonform::Options form = jsonform::RecordForm();
  size_t bytes = 0;
  for (auto _ : state) {
    auto line = recorder::compressLine(jsonform::Write(event, form));
    if (!line.ok()) state.SkipWithError(line.error().Message().c_str());
    bytes = line->size();
    benchmark::DoNotOptimize(line);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["line_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RecordLine);

void BM_RecordFormJson(benchmark::State& state) {
  const GameEvent event = FullEvent();
  const jsonform::Options form = jsonform::RecordForm();
  for (auto _ : state) benchmark::DoNotOptimize(jsonform::Write(event, form));
}
BENCHMARK(BM_RecordFormJson);

// The gzip and Base64 part of a line alone.
void BM_CompressLine(benchmark::State& state) {
  const std::string json = jsonform::Write(FullEvent(), jsonform::RecordForm());
  for (auto _ : state) benchmark::DoNotOptimize(recorder::compressLine(json));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_CompressLine);

void BM_FrameFormJson(benchmark::State& state) {
  const GameEvent event = FullEvent();
  const jsonform::Options form = jsonform::FrameForm();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = jsonform::Write(event, form);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FrameFormJson);

}  // namespace
