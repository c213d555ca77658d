// The cost of one record file line (JSON of the record form, gzip member,
// Base64) for an event carrying a full 22-player snapshot, what the match's
// thread pays for it in the recorder's OnSend, the cost of one JSON document
// of the web viewer's frame form, and the cost of reading a line back.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.pb.h"
#include "field/match.h"
#include "protojson/proto_json.h"
#include "proto/snapshot.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_writer.h"
#include "recorder/record_reader.h"
#include "recorder/recorder.h"
#include "recorder/reference_reader.h"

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
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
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
  const protojson::Options form = protojson::RecordForm();
  size_t bytes = 0;
  for (auto _ : state) {
    auto line = recorder::compressLine(protojson::Write(event, form));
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
  const protojson::Options form = protojson::RecordForm();
  for (auto _ : state) benchmark::DoNotOptimize(protojson::Write(event, form));
}
BENCHMARK(BM_RecordFormJson);

// The gzip and Base64 part of a line alone.
void BM_CompressLine(benchmark::State& state) {
  const std::string json = protojson::Write(FullEvent(), protojson::RecordForm());
  for (auto _ : state) benchmark::DoNotOptimize(recorder::compressLine(json));
  state.counters["json_bytes"] = static_cast<double>(json.size());
}
BENCHMARK(BM_CompressLine);

// What the match's thread pays for one recorded event: the recorder's OnSend
// on a real file. /0: bursts of 256 events, back to back (within the
// recorder's queue). /1: 64 events 300 us apart, as in a match, where the
// recorder's thread has written the line before the next event comes and has
// to be woken for each. Per event: "OnSend_us" the mean time, "OnSend_p50_us"
// the median (a loaded machine's preemptions stay out of it), "OnSend_cpu_us"
// the calling thread's CPU time (less what reading that clock costs). Only the OnSend calls are timed: making the
// recorder and closing it (which writes what is queued) are left out.
double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void BM_RecorderOnSend(benchmark::State& state) {
  const bool paced = state.range(0) == 1;
  const int events = paced ? 64 : 256;
  const auto event = proto::Freeze(FullEvent());
  std::string dir = (std::filesystem::temp_directory_path() / "kavex-record-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("no temporary directory");
    return;
  }
  int n = 0;
  double seconds = 0;
  double cpu_seconds = 0;
  std::vector<double> calls;  // seconds of each OnSend
  for (auto _ : state) {
    const std::string path = dir + "/" + std::to_string(n++) + ".kavex";
    auto writer = recorder::NewLocalFileWriter(path);
    if (!writer.ok()) {
      state.SkipWithError(writer.error().Message().c_str());
      break;
    }
    auto rec = recorder::NewKavexEventRecorder(std::move(writer).value(), GameSetup());
    if (!rec.ok()) {
      state.SkipWithError(rec.error().Message().c_str());
      break;
    }
    std::chrono::duration<double> took{0};
    for (int i = 0; i < events; i++) {
      if (paced) std::this_thread::sleep_for(std::chrono::microseconds(300));
      const double cpu_start = ThreadCpuSeconds();
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize((*rec)->OnSend(event));
      const std::chrono::duration<double> call = std::chrono::steady_clock::now() - start;
      cpu_seconds += ThreadCpuSeconds() - cpu_start;
      took += call;
      calls.push_back(call.count());
    }
    (*rec)->Close(base::Context::Background());
    ::unlink(path.c_str());
    state.SetIterationTime(took.count());
    seconds += took.count();
  }
  std::filesystem::remove_all(dir);
  if (calls.empty()) return;
  // Reading the thread's CPU clock is a system call: its own cost, the
  // median of many empty readings, is taken off.
  std::vector<double> empty;
  for (int i = 0; i < 1001; i++) {
    const double a = ThreadCpuSeconds();
    empty.push_back(ThreadCpuSeconds() - a);
  }
  std::sort(empty.begin(), empty.end());
  cpu_seconds -= empty[empty.size() / 2] * static_cast<double>(calls.size());
  std::sort(calls.begin(), calls.end());
  state.counters["OnSend_us"] = seconds * 1e6 / static_cast<double>(calls.size());
  state.counters["OnSend_p50_us"] = calls[calls.size() / 2] * 1e6;
  state.counters["OnSend_cpu_us"] = cpu_seconds * 1e6 / static_cast<double>(calls.size());
}
BENCHMARK(BM_RecorderOnSend)->Arg(0)->Arg(1)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_FrameFormJson(benchmark::State& state) {
  const GameEvent event = FullEvent();
  const protojson::Options form = protojson::FrameForm();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string json = protojson::Write(event, form);
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["docs/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["doc_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FrameFormJson);

// Reading one line of a full event back: the record reader (/0) against the
// plain reading with protobuf's own JSON parser (/1), the replay's old way.
void BM_ReadLine(benchmark::State& state) {
  auto line = recorder::compressLine(protojson::Write(FullEvent(), protojson::RecordForm()));
  if (!line.ok()) {
    state.SkipWithError(line.error().Message().c_str());
    return;
  }
  recorder::EventLineReader reader;
  for (auto _ : state) {
    auto event = state.range(0) == 0 ? reader.Read(*line) : recorder::ReferenceReadEvent(*line);
    if (!event.ok()) state.SkipWithError(event.error().Message().c_str());
    benchmark::DoNotOptimize(event);
  }
  state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadLine)->Arg(0)->Arg(1);

}  // namespace
