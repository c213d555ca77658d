// What a bot's language costs: each starter team (C++, Python, Node.js) plays
// 11 players of a whole rush match against 11 still players of the C++
// example team (--still), on the real program.
//
//   bots_bench --bin-dir build/bin --source-dir . --python /usr/bin/python3 --node /usr/bin/node
//              [--runs 1] [--only cpp|python|node]
//
// Per team, the median over the runs of:
//   - fan-out -> last order set queued, p50 and p99: from the start of a
//     turn's snapshot fan-out to the moment the server queued that turn's
//     last order set (the server's KAVEX_TURN_STATS; the still players
//     answer at once, so the slower team sets it);
//   - snapshot arrival -> SendOrders answered, p50 and p99: measured in the
//     team's own process for every answered turn of every player, from the
//     moment the snapshot was read off the stream to the server's answer
//     (the order set is queued before the answer leaves; the Python and
//     Node.js teams record it when KAVEX_BOT_TIMINGS names a file; the C++
//     kit does not expose the moment of arrival, so "-" there);
//   - the team process's CPU time per played turn (wait4), for its 11
//     players;
//   - the turns short of 22 order sets (a turn whose window reached its 1 s
//     cap).
#include <CLI/CLI.hpp>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "field/match.h"
#include "match/turn_stats.h"
#include "support/channel.h"
#include "support/free_port.h"
#include "support/program.h"

namespace kavex::bench {
namespace {

struct TeamSpec {
  std::string name;
  std::vector<std::string> command;  // without --server and --side
  bool bot_timings = false;
};

struct Run {
  bool ok = false;
  size_t turns = 0, short_turns = 0;
  double fanout_p50_ms = 0, fanout_p99_ms = 0;
  double answer_p50_ms = -1, answer_p99_ms = -1;
  double cpu_us_per_turn = 0;
};

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

Run PlayOnce(const std::string& bin_dir, const TeamSpec& team) {
  Run run;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("kavex-bots-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string port = std::to_string(e2e::FreePort()), address = "localhost:" + port;
  const std::string stats_path = (dir / "turns").string(), timings_path = (dir / "timings").string();
  std::filesystem::remove(stats_path);
  std::filesystem::remove(timings_path);

  auto server = e2e::Program::Command(
      {bin_dir + "/kavex", "play", "--headless", "--quiet", "--grpc-port", port, "--timer-mode", "rush",
       "--listening-duration", "1s", "--get-ready-duration", "10ms", "--waiting-duration", "1m",
       "--knockout-time-limit", "60m"},
      (dir / "server.log").string(), {"KAVEX_TURN_STATS=" + stats_path});
  if (!server->started() || !e2e::WaitForServer(address, std::chrono::seconds(30))) {
    std::fprintf(stderr, "bots_bench: the server did not start\n");
    return run;
  }
  auto still = e2e::Program::Command({bin_dir + "/example_team", "--server", address, "--side", "away", "--still"},
                                     (dir / "still.log").string());
  std::vector<std::string> command = team.command;
  command.insert(command.end(), {"--server", address, "--side", "home"});
  std::vector<std::string> env;
  if (team.bot_timings) env.push_back("KAVEX_BOT_TIMINGS=" + timings_path);
  auto players = e2e::Program::Command(command, (dir / "team.log").string(), env);

  const std::optional<int> status = players->WaitExit(std::chrono::minutes(20));
  still->WaitExit(std::chrono::minutes(1));
  server->Stop(SIGTERM, std::chrono::minutes(1));
  if (!e2e::ExitedWith(status, 0)) {
    std::fprintf(stderr, "bots_bench: the %s team failed; its log: %s\n", team.name.c_str(),
                 (dir / "team.log").c_str());
    return run;
  }
  const e2e::Usage usage = players->ResourceUsage().value_or(e2e::Usage{});

  auto stats = match::TurnStats::ReadFile(stats_path);
  if (!stats.ok()) {
    std::fprintf(stderr, "bots_bench: %s\n", stats.error().Message().c_str());
    return run;
  }
  std::vector<int64_t> fanout;
  for (const match::TurnTiming& t : stats->turns) {
    if (t.fanout_to_last_order_ns >= 0) fanout.push_back(t.fanout_to_last_order_ns);
    if (t.orders < field::FullMatchPlayers) run.short_turns++;
  }
  run.turns = stats->turns.size() + stats->dropped;
  run.fanout_p50_ms = Ms(match::Percentile(fanout, 50));
  run.fanout_p99_ms = Ms(match::Percentile(fanout, 99));
  run.cpu_us_per_turn = run.turns > 0 ? usage.cpu_seconds * 1e6 / static_cast<double>(run.turns) : 0;
  if (team.bot_timings) {
    std::ifstream in(timings_path);
    std::vector<int64_t> answers;
    for (int64_t ns; in >> ns;) answers.push_back(ns);
    run.answer_p50_ms = Ms(match::Percentile(answers, 50));
    run.answer_p99_ms = Ms(match::Percentile(answers, 99));
  }
  std::filesystem::remove_all(dir);
  run.ok = true;
  return run;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace
}  // namespace kavex::bench

int main(int argc, char** argv) {
  using namespace kavex::bench;
  CLI::App app{"The starter teams' answer times and CPU per turn, 11 against 11 still C++ players, rush mode"};
  std::string bin_dir = "build/bin", source_dir = ".", python = "/usr/bin/python3", node = "node", only;
  int runs = 1;
  app.add_option("--bin-dir", bin_dir, "where kavex and example_team are");
  app.add_option("--source-dir", source_dir, "the source tree (bots/python, bots/node)");
  app.add_option("--python", python, "the Python interpreter (with grpcio and protobuf)");
  app.add_option("--node", node, "the Node.js interpreter (absolute path)");
  app.add_option("--runs", runs, "whole matches per team");
  app.add_option("--only", only, "one team: cpp, python or node");
  CLI11_PARSE(app, argc, argv);

  const std::vector<TeamSpec> teams = {
      {"cpp", {bin_dir + "/example_team"}, false},
      {"python", {python, source_dir + "/bots/python/team.py"}, true},
      {"node", {node, source_dir + "/bots/node/team.js"}, true},
  };
  std::printf("starter teams, 11 players against 11 still C++ players, rush mode, %d run(s) each (load %s)\n", runs,
              LoadAverage().c_str());
  std::printf(
      "| team   | turns | short | fan-out -> last order queued p50 / p99 (ms) | "
      "arrival -> SendOrders answered p50 / p99 (ms) | team CPU per turn (us) |\n");
  std::printf(
      "|--------|-------|-------|---------------------------------------------|"
      "-----------------------------------------------|------------------------|\n");
  int status = 0;
  for (const TeamSpec& team : teams) {
    if (!only.empty() && only != team.name) continue;
    std::vector<double> turns, short_turns, f50, f99, a50, a99, cpu;
    for (int i = 0; i < runs; i++) {
      const Run r = PlayOnce(bin_dir, team);
      if (!r.ok) {
        status = 1;
        continue;
      }
      turns.push_back(static_cast<double>(r.turns));
      short_turns.push_back(static_cast<double>(r.short_turns));
      f50.push_back(r.fanout_p50_ms);
      f99.push_back(r.fanout_p99_ms);
      a50.push_back(r.answer_p50_ms);
      a99.push_back(r.answer_p99_ms);
      cpu.push_back(r.cpu_us_per_turn);
    }
    if (turns.empty()) continue;
    char answers[64] = "-";
    if (team.bot_timings) std::snprintf(answers, sizeof answers, "%.2f / %.2f", Median(a50), Median(a99));
    std::printf("| %-6s | %5.0f | %5.0f | %43s | %45s | %22.0f |\n", team.name.c_str(), Median(turns),
                Median(short_turns),
                (std::to_string(Median(f50)).substr(0, 5) + " / " + std::to_string(Median(f99)).substr(0, 5)).c_str(),
                answers, Median(cpu));
    std::fflush(stdout);
  }
  return status;
}
