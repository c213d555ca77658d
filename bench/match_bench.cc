// The performance baseline: how fast a whole match runs on this machine,
// against the floor of the same message pattern over the same gRPC stack.
//
//   match_bench --bin-dir build/bin [--runs 3] [--micro-repetitions 3]
//               [--only match|floor|micro] [--perf-record FILE]
//               [--bare-match yes|no-watcher|no-record]
//
// It runs, and prints one table:
//   1. `--runs` pairs of a full match and its floor run, the match between
//      the floor run's two halves (floor, match, floor):
//      - the match: the real program (`kavex play`, its own
//      process, --quiet, rush mode) with 22 kit clients in this process, each
//      on its own connection and answering every snapshot at once with a
//      small order set (move towards the ball, catch), one Broadcast watcher
//      and a record file. The server times every turn (KAVEX_TURN_STATS); its
//      CPU time and peak RSS come from wait4, its threads' from /proc.
//      - the floor run: `floor_server` (bench/floor_server.cc) with the same
//      22 kit clients, as many turns as a match plays, in two halves whose
//      figures are taken together.
//      The ratio of a pair is the match's turns per second over its floor's.
//   2. The microbenchmarks (Google Benchmark) of the pieces of a turn, each
//      with `--micro-repetitions` repetitions.
// Every figure is the median over the runs (or repetitions). `--only` runs
// one part; `--perf-record` samples the server of every match with
// `perf record -e cpu-clock --call-graph dwarf` (attached to its process) into FILE.<n>.
// `--bare-match yes` plays the matches without the watcher and the record
// file, `no-watcher` or `no-record` without one of them, to tell what they
// cost (not the baseline).
// `--scrape-metrics both` plays two matches in each pair, one as above and
// one whose metrics port (`--metrics-port`) is scraped every second the way
// Prometheus does, and prints both against the floor: what counting and
// serving the metrics cost the match.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "botclient/botclient.h"
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "full_snapshot.h"
#include "match/turn_stats.h"
#include "support/channel.h"
#include "support/free_port.h"
#include "support/kit_squad.h"
#include "support/program.h"
#include "support/watcher.h"

namespace kavex::bench {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kPlayedTurns = 5999;  // a match plays turns 1 to 5999

// ---- Helpers ----

using e2e::FreePort;
using e2e::ReadFile;
using e2e::TempDir;

std::string Tail(const std::string& text, size_t n = 2000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

double CpuSecondsOfThisProcess() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

std::string LoadAverage() {
  std::string text = ReadFile("/proc/loadavg");
  std::istringstream in(text);
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPU seconds of a running process's threads so far, by part of the
// server (the threads' names tell them apart; see base::NameThisThread).
struct ThreadCpu {
  double match = 0, grpc = 0, recorder = 0, feeder = 0, named = 0;
};

ThreadCpu ThreadCpuSeconds(pid_t pid) {
  ThreadCpu cpu;
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = ReadFile((task.path() / "stat").string());
    // "tid (name) state ...": a name may hold spaces and parentheses, so the
    // fields are counted from the last ')'; utime and stime are the 14th and
    // 15th, the 12th and 13th after it.
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string name = stat.substr(open + 1, close - open - 1);
    std::istringstream rest(stat.substr(close + 1));
    std::string skipped;
    for (int i = 0; i < 11; i++) rest >> skipped;
    unsigned long long utime = 0, stime = 0;
    if (!(rest >> utime >> stime)) continue;
    const double seconds = static_cast<double>(utime + stime) / tick;
    if (name == "kavex-match" || name == "floor_server") {  // the floor's turns run on its main thread
      cpu.match += seconds;
    } else if (name == "kavex-recorder") {
      cpu.recorder += seconds;
    } else if (name == "kavex-feeder") {
      cpu.feeder += seconds;
    } else if (name.rfind("nexting", 0) == 0 || name.rfind("grpc", 0) == 0 || name.rfind("default-execut", 0) == 0) {
      cpu.grpc += seconds;
    } else {
      continue;
    }
    cpu.named += seconds;
  }
  return cpu;
}

// ---- One run ----

struct RunResult {
  bool ok = false;
  double turns_per_second = 0;
  std::vector<int64_t> fanout_ns, playing_ns;  // per turn, from the turn stats
  double fanout_p50_us = 0, fanout_p99_us = 0;
  double playing_p50_us = 0, playing_p99_us = 0;
  double cpu_seconds = 0, peak_rss_mb = 0;
  double cpu_us_per_turn = 0;  // the server's CPU time over the played turns
  double switches_per_turn = 0;  // the server's context switches
  double clients_cpu_seconds = 0;
  // The server's CPU per turn by thread: the match's thread (the floor's
  // turn loop), gRPC's own threads (the transport), the recorder, the
  // watchers' feeder, and the rest (the process's total minus these).
  double match_us = -1, grpc_us = -1, recorder_us = -1, feeder_us = -1, other_us = -1;
  size_t turns = 0;
  size_t incomplete_turns = 0;  // turns with fewer than 22 order sets
  int goals = 0;
  int events = 0;
  double record_mb = 0;
  int scrapes = 0;  // of the metrics port, when scraped
};

void SetPercentiles(RunResult& r) {
  r.fanout_p50_us = static_cast<double>(match::Percentile(r.fanout_ns, 50)) / 1e3;
  r.fanout_p99_us = static_cast<double>(match::Percentile(r.fanout_ns, 99)) / 1e3;
  r.playing_p50_us = static_cast<double>(match::Percentile(r.playing_ns, 50)) / 1e3;
  r.playing_p99_us = static_cast<double>(match::Percentile(r.playing_ns, 99)) / 1e3;
}

// Fills the timing figures from a turn stats file.
bool ReadTimings(const std::string& path, RunResult& r) {
  auto stats = match::TurnStats::ReadFile(path);
  if (!stats.ok()) {
    std::fprintf(stderr, "%s\n", stats.error().Message().c_str());
    return false;
  }
  for (const match::TurnTiming& t : stats->turns) {
    if (t.fanout_to_last_order_ns >= 0) r.fanout_ns.push_back(t.fanout_to_last_order_ns);
    r.playing_ns.push_back(t.playing_ns);
    if (t.orders < field::FullMatchPlayers) r.incomplete_turns++;
  }
  r.turns = stats->turns.size() + stats->dropped;
  const double span = std::chrono::duration<double>(stats->span).count();
  r.turns_per_second = span > 0 ? static_cast<double>(r.turns) / span : 0;
  SetPercentiles(r);
  return true;
}

// One floor run made of two: `b` played after `a`. Rates and per-turn figures
// are over the turns of both, percentiles over all their turns.
RunResult Combine(const RunResult& a, const RunResult& b) {
  RunResult r;
  r.ok = a.ok && b.ok;
  r.turns = a.turns + b.turns;
  if (!r.ok || r.turns == 0 || a.turns_per_second <= 0 || b.turns_per_second <= 0) return r;
  const double na = static_cast<double>(a.turns), nb = static_cast<double>(b.turns), n = na + nb;
  r.turns_per_second = n / (na / a.turns_per_second + nb / b.turns_per_second);
  r.fanout_ns = a.fanout_ns;
  r.fanout_ns.insert(r.fanout_ns.end(), b.fanout_ns.begin(), b.fanout_ns.end());
  r.playing_ns = a.playing_ns;
  r.playing_ns.insert(r.playing_ns.end(), b.playing_ns.begin(), b.playing_ns.end());
  SetPercentiles(r);
  const auto per_turn = [&](double RunResult::*field) { r.*field = (a.*field * na + b.*field * nb) / n; };
  for (double RunResult::*field : {&RunResult::cpu_us_per_turn, &RunResult::switches_per_turn, &RunResult::match_us,
                                   &RunResult::grpc_us, &RunResult::recorder_us, &RunResult::feeder_us,
                                   &RunResult::other_us}) {
    per_turn(field);
  }
  r.cpu_seconds = a.cpu_seconds + b.cpu_seconds;
  r.clients_cpu_seconds = a.clients_cpu_seconds + b.clients_cpu_seconds;
  r.peak_rss_mb = std::max(a.peak_rss_mb, b.peak_rss_mb);
  r.incomplete_turns = a.incomplete_turns + b.incomplete_turns;
  return r;
}

// Fills the server's CPU per turn by thread, over `turns`; r.cpu_us_per_turn
// is set.
void SplitCpu(const ThreadCpu& threads, uint32_t turns, RunResult& r) {
  const auto per_turn = [turns](double seconds) { return seconds * 1e6 / turns; };
  r.match_us = per_turn(threads.match);
  r.grpc_us = per_turn(threads.grpc);
  r.recorder_us = per_turn(threads.recorder);
  r.feeder_us = per_turn(threads.feeder);
  r.other_us = std::max(0.0, r.cpu_us_per_turn - per_turn(threads.named));
}

// What a match is played with: the baseline has both.
struct MatchExtras {
  bool watcher = true;
  bool record = true;
  bool scrape = false;  // the metrics port, GET /metrics every second
};

// GETs http://127.0.0.1:<port>/metrics every second, as a Prometheus server
// with a 1 s scrape interval would, until destroyed; counts the scrapes that
// returned the match's metrics.
class Scraper {
 public:
  explicit Scraper(int port) : thread_([this, port] {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(5, 0);
    std::unique_lock lock(mu_);
    while (!stop_) {
      lock.unlock();
      auto res = client.Get("/metrics");
      if (res && res->status == 200 && res->body.find("kavex_turns_total ") != std::string::npos) ok_++;
      lock.lock();
      stopped_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; });
    }
  }) {}
  ~Scraper() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
  }
  int Scrapes() const { return ok_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stop_ = false;  // guarded by mu_
  std::atomic<int> ok_{0};
  std::thread thread_;
};

RunResult RunMatch(const std::string& bin_dir, const std::string& perf_out, MatchExtras extras) {
  RunResult r;
  TempDir dir("kavex-bench");
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string stats = dir.Path("turns.txt");
  const std::string record = dir.Path("match.kavex");
  const double clients_cpu = CpuSecondsOfThisProcess();
  std::vector<std::string> args = {bin_dir + "/kavex",
                                   "play",
                                   "--headless",
                                   "--quiet",
                                   "--grpc-port",
                                   std::to_string(port),
                                   "--http-port",
                                   std::to_string(FreePort()),
                                   "--timer-mode",
                                   "rush",
                                   "--listening-duration",
                                   "1s",
                                   "--get-ready-duration",
                                   "10ms",
                                   "--waiting-duration",
                                   "60s",
                                   "--knockout-time-limit",
                                   "10h"};
  if (extras.record) args.insert(args.end(), {"--record-path", record});
  const int metrics_port = extras.scrape ? FreePort() : 0;
  if (extras.scrape) args.insert(args.end(), {"--metrics-port", std::to_string(metrics_port)});
  auto server = e2e::Program::Command(args, dir.Path("stderr"), {"KAVEX_TURN_STATS=" + stats});
  if (!server->started()) return r;
  if (!e2e::WaitForServer(address, 30s)) {
    std::fprintf(stderr, "the server did not come up:\n%s\n", Tail(ReadFile(dir.Path("stderr"))).c_str());
    return r;
  }
  std::unique_ptr<e2e::Program> perf;
  if (!perf_out.empty()) {
    perf = e2e::Program::Command({"/usr/bin/perf", "record", "-e", "cpu-clock", "-F", "1000", "--call-graph", "dwarf",
                                  "-p", std::to_string(server->pid()), "-o", perf_out},
                                 perf_out + ".log");
  }
  std::optional<Scraper> scraper;
  if (extras.scrape) scraper.emplace(metrics_port);
  // The watcher counts the goals it reads and keeps no event.
  std::atomic<int> goals{0};
  std::optional<e2e::Watcher> watcher;
  if (extras.watcher) {
    watcher.emplace(address, e2e::WatcherOptions{.uuid = "match-bench", .keep = false, .on_event = [&goals](const GameEvent& e) {
                                                   if (e.has_goal()) goals++;
                                                 }});
    if (!watcher->WaitSubscribed(30s)) {
      std::fprintf(stderr, "the watcher could not subscribe\n");
      return r;
    }
  }
  {
    e2e::NoThinkBot bot;  // stateless: one for all
    e2e::KitSquad squad;
    if (base::Error err = squad.Start(address, bot)) {
      std::fprintf(stderr, "a player could not connect: %s\n", err.Message().c_str());
      return r;
    }
    if (watcher && !watcher->WaitGameOver(900s)) {
      std::fprintf(stderr, "the match did not end:\n%s\n", Tail(ReadFile(dir.Path("stderr"))).c_str());
      return r;
    }
    // The players' streams end with the match.
    if (!squad.WaitEnded(watcher ? 30s : 900s)) std::fprintf(stderr, "some players were still connected at the end\n");
  }
  r.clients_cpu_seconds = CpuSecondsOfThisProcess() - clients_cpu;
  if (scraper) {
    r.scrapes = scraper->Scrapes();
    scraper.reset();
    if (r.scrapes == 0) {
      std::fprintf(stderr, "no scrape of the metrics port returned the match's metrics\n");
      return r;
    }
  }
  if (perf) perf->Stop(SIGINT, 60s);
  const ThreadCpu threads = ThreadCpuSeconds(server->pid());
  if (!e2e::ExitedWith(server->Stop(SIGTERM, 30s), 0)) {
    std::fprintf(stderr, "the server did not stop cleanly:\n%s\n", Tail(ReadFile(dir.Path("stderr"))).c_str());
    return r;
  }
  const std::optional<e2e::Usage> usage = server->ResourceUsage();
  r.cpu_seconds = usage->cpu_seconds;
  r.cpu_us_per_turn = usage->cpu_seconds * 1e6 / kPlayedTurns;
  r.peak_rss_mb = usage->peak_rss_mb;
  r.switches_per_turn = usage->context_switches / kPlayedTurns;
  SplitCpu(threads, kPlayedTurns, r);
  struct stat st {};
  if (::stat(record.c_str(), &st) == 0) r.record_mb = static_cast<double>(st.st_size) / (1024.0 * 1024.0);
  if (watcher) {
    r.goals = goals;
    r.events = static_cast<int>(watcher->Received());
    const GameEvent over = watcher->GameOver().value_or(GameEvent());
    const std::string reason = EventGameOver::EndingReason_Name(over.game_over().reason());
    if (!over.has_game_over() || over.game_over().reason() != EventGameOver::TIME_IS_OVER ||
        over.game_snapshot().turn() != kPlayedTurns + 1) {
      std::fprintf(stderr, "the match ended early: %s at turn %u\n", reason.c_str(), over.game_snapshot().turn());
      return r;
    }
  }
  r.ok = ReadTimings(stats, r);
  if (r.ok && r.turns != kPlayedTurns) {
    std::fprintf(stderr, "the match played %zu turns\n", r.turns);
    r.ok = false;
  }
  return r;
}

RunResult RunFloor(const std::string& bin_dir, uint32_t turns) {
  RunResult r;
  TempDir dir("kavex-bench");
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string stats = dir.Path("turns.txt");
  const double clients_cpu = CpuSecondsOfThisProcess();
  auto floor = e2e::Program::Command({bin_dir + "/floor_server", "--port", std::to_string(port), "--turns",
                                      std::to_string(turns), "--stats", stats, "--hold", "yes"},
                                     dir.Path("stderr"));
  if (!floor->started()) return r;
  if (!e2e::WaitForServer(address, 30s)) {
    std::fprintf(stderr, "the floor server did not come up:\n%s\n", Tail(ReadFile(dir.Path("stderr"))).c_str());
    return r;
  }
  {
    e2e::NoThinkBot bot;  // stateless: one for all
    e2e::KitSquad squad;
    if (base::Error err = squad.Start(address, bot)) {
      std::fprintf(stderr, "a player could not connect: %s\n", err.Message().c_str());
      return r;
    }
    if (!squad.WaitEnded(900s)) std::fprintf(stderr, "the floor run did not end\n");
  }
  r.clients_cpu_seconds = CpuSecondsOfThisProcess() - clients_cpu;
  const ThreadCpu threads = ThreadCpuSeconds(floor->pid());
  if (!e2e::ExitedWith(floor->Stop(SIGTERM, 30s), 0)) {
    std::fprintf(stderr, "the floor server failed:\n%s\n", Tail(ReadFile(dir.Path("stderr"))).c_str());
    return r;
  }
  const std::optional<e2e::Usage> usage = floor->ResourceUsage();
  r.cpu_seconds = usage->cpu_seconds;
  r.cpu_us_per_turn = usage->cpu_seconds * 1e6 / turns;
  r.peak_rss_mb = usage->peak_rss_mb;
  r.switches_per_turn = usage->context_switches / turns;
  SplitCpu(threads, turns, r);
  r.ok = ReadTimings(stats, r);
  return r;
}

// ---- Microbenchmarks ----

struct Micro {
  std::string label;
  std::string binary;
  std::string run_name;  // the benchmark's run name in the JSON report
  double median_us = -1;
};

// Runs one benchmark binary on `filter` and fills the medians of `wanted`.
void RunMicro(const std::string& bin_dir, const std::string& binary, const std::string& filter, int repetitions,
              std::vector<Micro*> wanted) {
  TempDir dir("kavex-bench");
  const std::string out = dir.Path("out.json");
  auto child = e2e::Program::Command(
      {bin_dir + "/" + binary, "--benchmark_filter=" + filter, "--benchmark_repetitions=" + std::to_string(repetitions),
       "--benchmark_report_aggregates_only=true", "--benchmark_out=" + out, "--benchmark_out_format=json"},
      dir.Path("stderr"));
  if (!e2e::ExitedWith(child->WaitExit(600s), 0)) {
    std::fprintf(stderr, "%s failed:\n%s\n", binary.c_str(), Tail(ReadFile(dir.Path("stderr"))).c_str());
    return;
  }
  // Counters that are not numbers (the spread of a counter that is always
  // zero) come out as nan, which is not JSON.
  static const std::regex not_a_number(R"(:\s*-?(nan|inf|infinity)\b)", std::regex::icase);
  const std::string text = std::regex_replace(ReadFile(out), not_a_number, ": null");
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (report.is_discarded() || !report.contains("benchmarks")) return;
  for (const auto& b : report["benchmarks"]) {
    // One repetition has no aggregates: its single run is the figure.
    const bool figure = repetitions == 1 ? b.value("run_type", "") == "iteration"
                                         : b.value("aggregate_name", "") == "median";
    if (!figure) continue;
    const std::string name = b.value("run_name", "");
    const std::string unit = b.value("time_unit", "ns");
    const double scale = unit == "ns" ? 1e-3 : unit == "us" ? 1 : unit == "ms" ? 1e3 : 1e6;
    for (Micro* m : wanted) {
      if (m->run_name == name) m->median_us = b.value("real_time", 0.0) * scale;
    }
  }
}

// ---- The table ----

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

template <typename T>
double MedianOf(const std::vector<RunResult>& runs, T RunResult::*field) {
  std::vector<double> v;
  for (const RunResult& r : runs) v.push_back(static_cast<double>(r.*field));
  return Median(v);
}

size_t FullSnapshotBytes() { return FullSnapshot(kPlayedTurns).ByteSizeLong(); }

std::string Fixed(double v, int decimals) {
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*f", decimals, v);
  return buf;
}

int Main(int argc, char** argv) {
  base::DisableLockCycleDetection();
  std::string bin_dir;
  int runs = 3;
  int repetitions = 3;
  std::string only;
  std::string perf_out;
  MatchExtras extras;
  bool scrape_both = false;
  bool usage = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bin-dir") {
      bin_dir = argv[i + 1];
    } else if (flag == "--runs") {
      runs = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--micro-repetitions") {
      repetitions = std::max(1, std::atoi(argv[i + 1]));
    } else if (flag == "--only") {
      only = argv[i + 1];
    } else if (flag == "--perf-record") {
      perf_out = argv[i + 1];
    } else if (flag == "--bare-match") {
      const std::string bare = argv[i + 1];
      extras.watcher = bare != "yes" && bare != "no-watcher";
      extras.record = bare != "yes" && bare != "no-record";
      usage = usage || (bare != "yes" && bare != "no-watcher" && bare != "no-record");
    } else if (flag == "--scrape-metrics") {
      scrape_both = std::string(argv[i + 1]) == "both";
      usage = usage || (!scrape_both && std::string(argv[i + 1]) != "no");
    }
  }
  if (bin_dir.empty() || usage) {
    std::fprintf(stderr,
                 "usage: match_bench --bin-dir DIR [--runs N] [--micro-repetitions N] [--only match|floor|micro]\n"
                 "                   [--perf-record FILE] [--bare-match yes|no-watcher|no-record]\n"
                 "                   [--scrape-metrics no|both]\n");
    return 2;
  }
  const std::string load_before = LoadAverage();

  std::vector<RunResult> matches, scraped, floors;
  const auto wanted = [&](const char* part) { return only.empty() || only == part; };
  // Each match runs between two halves of its floor run (floor, match,
  // floor), so that a machine whose speed drifts during the pair (these
  // shared machines do, over minutes) weighs on both alike.
  const auto report = [](const RunResult& r) {
    std::fprintf(stderr, "  %.0f turns/s, server %.1f s CPU, %.1f MB peak RSS, %.0f context switches per turn\n",
                 r.turns_per_second, r.cpu_seconds, r.peak_rss_mb, r.switches_per_turn);
  };
  const auto floor_half = [&](int i, uint32_t turns) {
    std::fprintf(stderr, "floor %d/%d (%u turns) ...\n", i, runs, turns);
    RunResult r = RunFloor(bin_dir, turns);
    if (r.ok) report(r);
    return r;
  };
  for (int i = 1; i <= runs; i++) {
    std::optional<RunResult> before;
    if (wanted("floor")) {
      before = floor_half(i, kPlayedTurns / 2);
      if (!before->ok) return 1;
    }
    if (wanted("match")) {
      std::fprintf(stderr, "match %d/%d ...\n", i, runs);
      RunResult r = RunMatch(bin_dir, perf_out.empty() ? "" : perf_out + "." + std::to_string(i), extras);
      if (!r.ok) return 1;
      report(r);
      matches.push_back(r);
      if (scrape_both) {
        std::fprintf(stderr, "match %d/%d, metrics scraped every second ...\n", i, runs);
        MatchExtras with_scrapes = extras;
        with_scrapes.scrape = true;
        RunResult s = RunMatch(bin_dir, "", with_scrapes);
        if (!s.ok) return 1;
        report(s);
        scraped.push_back(s);
      }
    }
    if (wanted("floor")) {
      RunResult r = Combine(*before, floor_half(i, kPlayedTurns - kPlayedTurns / 2));
      if (!r.ok) return 1;
      floors.push_back(r);
    }
  }

  std::fprintf(stderr, "microbenchmarks ...\n");
  Micro playing{"PLAYING step (referee, 22 order sets)", "referee_bench", "BM_PlayingStep"};
  Micro serialize{"snapshot serialization (22 players)", "snapshot_bench", "BM_SnapshotSerialize"};
  Micro freeze{"snapshot copy + freeze for the fan-out", "snapshot_bench", "BM_SnapshotFreezeForFanOut"};
  Micro send1{"Send to 1 gRPC watcher", "broadcast_bench", "BM_SendToGrpcWatchers/1/real_time"};
  Micro send4{"Send to 4 gRPC watchers", "broadcast_bench", "BM_SendToGrpcWatchers/4/real_time"};
  Micro send16{"Send to 16 gRPC watchers", "broadcast_bench", "BM_SendToGrpcWatchers/16/real_time"};
  Micro line{"record line (JSON + gzip + Base64)", "record_bench", "BM_RecordLine"};
  Micro frame{"frame-form JSON document", "record_bench", "BM_FrameFormJson"};
  if (wanted("micro")) {
    RunMicro(bin_dir, "referee_bench", "^BM_PlayingStep$", repetitions, {&playing});
    RunMicro(bin_dir, "snapshot_bench", "^BM_Snapshot", repetitions, {&serialize, &freeze});
    RunMicro(bin_dir, "broadcast_bench", "^BM_SendToGrpcWatchers", repetitions, {&send1, &send4, &send16});
    RunMicro(bin_dir, "record_bench", "^(BM_RecordLine|BM_FrameFormJson)$", repetitions, {&line, &frame});
  }
  const std::string load_after = LoadAverage();

  const auto row = [](const std::string& label, const std::string& match, const std::string& floor) {
    std::printf("| %-48s | %12s | %12s |\n", label.c_str(), match.c_str(), floor.c_str());
  };
  const auto both = [&](const std::string& label, auto field, int decimals) {
    row(label, Fixed(MedianOf(matches, field), decimals), Fixed(MedianOf(floors, field), decimals));
  };

  char date[64];
  const std::time_t now = std::time(nullptr);
  std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M", std::localtime(&now));
  std::printf("Kavex performance baseline, %s, %u CPUs, load average %s before / %s after\n", date,
              std::thread::hardware_concurrency(), load_before.c_str(), load_after.c_str());
  std::printf(
      "Medians of %d pairs of a full match and a floor run (%u turns each; each match ran between the two halves "
      "of its floor run; the ratio is the median of the pairs' ratios); microbenchmarks: medians of %d "
      "repetitions.\n\n",
      runs, kPlayedTurns, repetitions);
  row("", "match", "floor");
  std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str());
  both("turns per second", &RunResult::turns_per_second, 0);
  // The ratio is the median of each match over its floor run.
  std::vector<double> ratios;
  for (size_t i = 0; i < std::min(matches.size(), floors.size()); i++) {
    if (floors[i].turns_per_second > 0) ratios.push_back(matches[i].turns_per_second / floors[i].turns_per_second);
  }
  row("match throughput / floor", Fixed(Median(ratios), 2), "1.00");
  std::vector<double> scraped_ratios;
  for (size_t i = 0; i < std::min(scraped.size(), floors.size()); i++) {
    if (floors[i].turns_per_second > 0) {
      scraped_ratios.push_back(scraped[i].turns_per_second / floors[i].turns_per_second);
    }
  }
  if (!scraped.empty()) {
    row("turns per second, metrics scraped every second", Fixed(MedianOf(scraped, &RunResult::turns_per_second), 0),
        "-");
    row("match (metrics scraped every second) / floor", Fixed(Median(scraped_ratios), 2), "1.00");
    row("  scrapes of the metrics port per match", Fixed(MedianOf(scraped, &RunResult::scrapes), 0), "-");
    row("  server CPU per turn, metrics scraped (us)", Fixed(MedianOf(scraped, &RunResult::cpu_us_per_turn), 0),
        "-");
  }
  both("fan-out start -> last order set queued p50 (us)", &RunResult::fanout_p50_us, 0);
  both("fan-out start -> last order set queued p99 (us)", &RunResult::fanout_p99_us, 0);
  row("PLAYING step p50 (us)", Fixed(MedianOf(matches, &RunResult::playing_p50_us), 0), "-");
  row("PLAYING step p99 (us)", Fixed(MedianOf(matches, &RunResult::playing_p99_us), 0), "-");
  both("server CPU seconds", &RunResult::cpu_seconds, 1);
  both("server CPU per turn (us)", &RunResult::cpu_us_per_turn, 0);
  for (const auto& [label, field] : {std::pair{"  of which the match's thread", &RunResult::match_us},
                                     std::pair{"  of which gRPC's threads (transport)", &RunResult::grpc_us},
                                     std::pair{"  of which the recorder's thread", &RunResult::recorder_us},
                                     std::pair{"  of which the watchers' feeder", &RunResult::feeder_us},
                                     std::pair{"  of which the other threads", &RunResult::other_us}}) {
    both(std::string(label) + " (us)", field, 0);
  }
  both("server peak RSS (MB)", &RunResult::peak_rss_mb, 1);
  both("server context switches per turn", &RunResult::switches_per_turn, 0);
  both("22 kit clients + watcher CPU seconds", &RunResult::clients_cpu_seconds, 1);
  both("turns short of 22 order sets", &RunResult::incomplete_turns, 0);
  row("goals (GET_READY pauses of 10 ms)", Fixed(MedianOf(matches, &RunResult::goals), 0), "-");
  row("events seen by the watcher", Fixed(MedianOf(matches, &RunResult::events), 0), "-");
  row("record file (MB)", Fixed(MedianOf(matches, &RunResult::record_mb), 1), "-");
  std::printf("|%s|%s|%s|\n", std::string(50, '-').c_str(), std::string(14, '-').c_str(), std::string(14, '-').c_str());
  for (const Micro* m : {&playing, &serialize, &freeze, &send1, &send4, &send16, &line, &frame}) {
    row(m->label + " (us)",
        m->median_us < 0 ? (wanted("micro") ? "failed" : "not run") : Fixed(m->median_us, m->median_us < 10 ? 2 : 1),
        "");
  }
  std::printf("\npairs, match / floor turns per second:");
  for (size_t i = 0; i < std::min(matches.size(), floors.size()); i++) {
    std::printf("%s %.0f/%.0f = %.2f", i == 0 ? "" : ",", matches[i].turns_per_second, floors[i].turns_per_second,
                floors[i].turns_per_second > 0 ? matches[i].turns_per_second / floors[i].turns_per_second : 0.0);
  }
  std::printf("\n");
  if (!scraped.empty()) {
    std::printf("pairs, match with metrics scraped every second / floor turns per second:");
    for (size_t i = 0; i < std::min(scraped.size(), floors.size()); i++) {
      std::printf("%s %.0f/%.0f = %.2f", i == 0 ? "" : ",", scraped[i].turns_per_second, floors[i].turns_per_second,
                  floors[i].turns_per_second > 0 ? scraped[i].turns_per_second / floors[i].turns_per_second : 0.0);
    }
    std::printf("\n");
  }
  if (!extras.watcher || !extras.record) {
    std::printf("\nNOT THE BASELINE: the matches ran without %s.\n",
                !extras.watcher && !extras.record ? "the watcher and the record file"
                : !extras.watcher                 ? "the watcher"
                                                  : "the record file");
  }
  std::printf(
      "\nmatch: `kavex play --quiet --timer-mode rush --listening-duration 1s --get-ready-duration 10ms "
      "--record-path <tmp>`\n"
      "  (logging is off: its cost is not measured), 22 kit clients in one process (move to the ball + catch, "
      "answered at once),\n"
      "  one Broadcast watcher. Latencies are measured inside the server (KAVEX_TURN_STATS); the PLAYING step is "
      "the whole step\n"
      "  with its state-change event to the watcher and the record file. CPU and peak RSS: wait4 of the server "
      "process;\n  CPU by thread: the server's /proc just before it is stopped, by the threads' names.\n"
      "floor: bench/floor_server, the same 22 clients; each turn one 22-player snapshot (%zu bytes) written to "
      "22 streams,\n"
      "  22 SendOrders calls taken, no game; half the turns before the match, half after. Turns per second: "
      "played turns /\n  (first fan-out start .. last turn end).\n",
      FullSnapshotBytes());
  return 0;
}

}  // namespace
}  // namespace kavex::bench

int main(int argc, char** argv) { return kavex::bench::Main(argc, argv); }
