// The league runner's throughput: a small league (three teams, the example
// team twice and its still variant, one round: six whole 6000-turn matches
// in rush mode) played by "kavex league" with 1 and with 2 matches at a
// time, then with 2 at a time on a single-node Slurm cluster started on
// this machine (skipped when Slurm is not installed or not run as root).
// Prints matches per hour, the speed-up of 2 at a time over 1, the
// runner's own CPU per match (the runner process only, not the servers and
// teams it starts) and the Slurm run against the local one.
//
//   league_bench --bin-dir build/bin [--knockout] [--listening-duration 5ms]
//
// --listening-duration plays timed matches instead (6000 windows each), so
// that the matches last as long on any machine: it shows how much of the
// Slurm run's gap is a fixed cost per task.
// --knockout ends each match at its first goal after a second (much
// shorter matches, for a quick look; the figures then say little).
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"
#include "support/slurm_cluster.h"

namespace {

namespace fs = std::filesystem;
using kavex::e2e::Program;
using kavex::e2e::TempDir;

struct Run {
  bool ok = false;
  double seconds = 0;
  double runner_cpu_seconds = 0;
  int matches = 0;
};

// `window` empty: rush matches; otherwise timed matches with that listening
// window (each lasts 6000 windows, whatever the machine's speed).
void WriteLeague(const std::string& path, const std::string& bin, int parallel, bool knockout,
                 const std::string& window) {
  nlohmann::json play_args = {"--waiting-duration", "60s", "--quiet"};
  if (window.empty()) {
    for (const char* a : {"--timer-mode", "rush"}) play_args.push_back(a);
  } else {
    for (const std::string& a : {std::string("--listening-duration"), window}) play_args.push_back(a);
  }
  if (knockout) {
    for (const char* a : {"--knockout-time-limit", "1s", "--knockout-score-diff", "1"}) play_args.push_back(a);
  } else {
    for (const char* a : {"--knockout-time-limit", "1h"}) play_args.push_back(a);
  }
  const nlohmann::json league = {{"teams",
                                  {{{"name", "Foxes"}, {"command", {bin + "/example_team"}}},
                                   {{"name", "Herons"}, {"command", {bin + "/example_team"}}},
                                   {{"name", "Still"}, {"command", {bin + "/example_team", "--still"}}}}},
                                 {"rounds", 1},
                                 {"parallel", parallel},
                                 {"output", "out"},
                                 {"play_args", play_args}};
  std::ofstream(path, std::ios::trunc) << league.dump(2);
}

// The user and system CPU of a running process (its own, without its
// children's).
double OwnCpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string v; fields >> v;) f.push_back(v);
  // After the command: state is field 3; utime and stime are fields 14, 15.
  if (f.size() < 13) return 0;
  return (std::stod(f[11]) + std::stod(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

Run PlayLeague(const std::string& dir, const std::vector<std::string>& extra) {
  Run run;
  std::vector<std::string> args = {"league", dir + "/league.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const auto start = std::chrono::steady_clock::now();
  Program runner(args, dir + "/runner.err", std::nullopt, dir + "/runner.out");
  if (!runner.started()) return run;
  // The runner's own CPU, read from /proc while it runs (every 100 ms; it
  // does next to nothing after its last match).
  std::optional<int> status;
  while (!(status = runner.WaitExit(std::chrono::seconds(0)))) {
    run.runner_cpu_seconds = std::max(run.runner_cpu_seconds, OwnCpuSeconds(runner.pid()));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.ok = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  std::ifstream out(dir + "/runner.out");
  for (std::string line; std::getline(out, line);) {
    if (line.rfind("[", 0) == 0 && line.find("/6] ") != std::string::npos) run.matches++;
  }
  if (!run.ok) std::fprintf(stderr, "league_bench: the run in %s failed; see runner.err there\n", dir.c_str());
  return run;
}

std::string Cell(const std::optional<double>& v, const char* format) {
  if (!v) return "-";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, *v);
  return buffer;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"kavex league: matches per hour, 1 and 2 at a time, local and on Slurm"};
  std::string bin_dir = "build/bin";
  bool knockout = false;
  app.add_option("--bin-dir", bin_dir, "where kavex and example_team are");
  app.add_flag("--knockout", knockout, "end each match at its first goal after a second");
  std::string window;
  app.add_option("--listening-duration", window,
                 "play timed matches with this listening window (for example 5ms) instead of rush matches");
  CLI11_PARSE(app, argc, argv);
  bin_dir = fs::absolute(bin_dir).string();
  setenv("KAVEX_BINARY", (bin_dir + "/kavex").c_str(), 1);

  TempDir one("kavex-league-bench"), two("kavex-league-bench"), slurm("kavex-league-bench");
  WriteLeague(one.Path("league.json"), bin_dir, 1, knockout, window);
  WriteLeague(two.Path("league.json"), bin_dir, 2, knockout, window);
  WriteLeague(slurm.Path("league.json"), bin_dir, 2, knockout, window);

  std::fprintf(stderr, "league_bench: 6 matches, 1 at a time\n");
  const Run r1 = PlayLeague(fs::path(one.Path("league.json")).parent_path().string(), {});
  std::fprintf(stderr, "league_bench: 6 matches, 2 at a time\n");
  const Run r2 = PlayLeague(fs::path(two.Path("league.json")).parent_path().string(), {});
  std::optional<Run> rs;
  if (kavex::e2e::SlurmCluster::Available()) {
    std::fprintf(stderr, "league_bench: 6 matches, 2 at a time on Slurm\n");
    kavex::e2e::SlurmCluster cluster(slurm.Path("cluster"));
    if (cluster.WaitIdle(std::chrono::seconds(120))) {
      rs = PlayLeague(fs::path(slurm.Path("league.json")).parent_path().string(), {"--executor", "slurm"});
    } else {
      std::fprintf(stderr, "league_bench: the Slurm node did not come up\n");
    }
  } else {
    std::fprintf(stderr, "league_bench: Slurm run skipped (needs root, slurm-wlm and munge)\n");
  }

  auto per_hour = [](const Run& r) { return r.seconds > 0 ? r.matches * 3600.0 / r.seconds : 0.0; };
  auto cpu_ms = [](const Run& r) { return r.matches > 0 ? r.runner_cpu_seconds * 1000 / r.matches : 0.0; };
  std::optional<double> slurm_per_hour, slurm_cpu, slurm_ratio;
  if (rs && rs->ok) {
    slurm_per_hour = per_hour(*rs);
    slurm_cpu = cpu_ms(*rs);
    slurm_ratio = per_hour(*rs) / per_hour(r2);
  }
  const std::string kind = window.empty() ? "rush" : "timed (" + window + " windows)";
  std::printf("\nkavex league: 3 teams, 1 round (6 %s %s matches)\n\n", knockout ? "knockout" : "6000-turn",
              kind.c_str());
  std::printf("|                                     |  1 at a time |  2 at a time | Slurm, 2 at a time |\n");
  std::printf("|-------------------------------------|--------------|--------------|--------------------|\n");
  std::printf("| matches played                      | %12d | %12d | %18s |\n", r1.matches, r2.matches,
              rs ? std::to_string(rs->matches).c_str() : "-");
  std::printf("| wall time (s)                       | %12.1f | %12.1f | %18s |\n", r1.seconds, r2.seconds,
              Cell(rs ? std::optional(rs->seconds) : std::nullopt, "%.1f").c_str());
  std::printf("| matches per hour                    | %12.0f | %12.0f | %18s |\n", per_hour(r1), per_hour(r2),
              Cell(slurm_per_hour, "%.0f").c_str());
  std::printf("| matches per hour / 1 at a time      | %12.2f | %12.2f | %18s |\n", 1.0,
              per_hour(r1) > 0 ? per_hour(r2) / per_hour(r1) : 0.0,
              Cell(slurm_per_hour ? std::optional(*slurm_per_hour / per_hour(r1)) : std::nullopt, "%.2f").c_str());
  std::printf("| runner's own CPU per match (ms)     | %12.1f | %12.1f | %18s |\n", cpu_ms(r1), cpu_ms(r2),
              Cell(slurm_cpu, "%.1f").c_str());
  std::printf("| Slurm / local, 2 at a time          | %12s | %12s | %18s |\n", "", "",
              Cell(slurm_ratio, "%.2f").c_str());
  std::printf("\nGoals: 2 at a time >= 1.6 x 1 at a time on 2 cores; Slurm within 10 %% of local.\n");
  return r1.ok && r2.ok && (!rs || rs->ok) ? 0 : 1;
}
