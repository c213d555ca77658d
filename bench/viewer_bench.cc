// What the web viewer costs: a whole rush match of the real program with
// 100 browsers following its event stream, against the same match headless.
//
//   viewer_bench --bin-dir build/bin [--runs 1] [--browsers 100]
//
// Each run plays three matches, one after the other: the program (`kavex
// play`, its own process, --quiet, rush mode, 20 ms listening duration) with
// 22 kit clients in this process that answer every snapshot at once, and one
// Broadcast watcher that tells when the match is over;
//   1. headless;
//   2. with the viewer and `--browsers` open event streams (normal mode: the
//      broker paces state changes to 40 a second and drops what it cannot
//      send in time);
//   3. the same in development mode, where every frame goes to every
//      browser at once.
// The server's CPU time and peak RSS come from wait4 after a SIGTERM that
// follows the game over. "CPU per frame per browser" is the server CPU the
// viewer adds (viewer run minus headless run) divided by the frames all
// browsers received. Figures are medians over the runs.
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "botclient/botclient.h"
#include "broadcast.grpc.pb.h"
#include "support/free_port.h"
#include "launch.h"

namespace kavex::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One browser: counts the frames (not the pings) of its event stream.
class Browser {
 public:
  Browser(int port, const std::string& id) {
    thread_ = std::thread([this, port, id] {
      httplib::Client client("127.0.0.1", port);
      client.set_read_timeout(60, 0);
      client.Get("/game-state/local/" + id, [this](const char* data, size_t length) {
        // "data:" lines that are not "data:ping", across chunk borders.
        tail_.append(data, length);
        size_t at = 0;
        while ((at = tail_.find("data:", at)) != std::string::npos) {
          if (tail_.size() < at + 6) break;
          if (tail_[at + 5] == '{') frames++;
          at += 5;
        }
        tail_.erase(0, tail_.size() > 6 ? tail_.size() - 6 : 0);
        return !stop_.load();
      });
    });
  }
  ~Browser() {
    stop_ = true;
    thread_.join();
  }
  std::atomic<long> frames{0};

 private:
  std::string tail_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Result {
  double turns_per_second = 0;
  double cpu_seconds = 0;
  double peak_rss_mb = 0;
  double frames_per_browser = 0;
  double frames_total = 0;
  double turns = 0;
};

enum class Mode { kHeadless, kViewer, kViewerDev };

std::optional<Result> RunMatch(const std::string& bin_dir, Mode mode, int browsers) {
  const int grpc = e2e::FreePort(), http = e2e::FreePort();
  std::vector<std::string> args = {bin_dir + "/kavex", "play", "--quiet", "--timer-mode", "rush",
                                   "--listening-duration", "20ms", "--get-ready-duration", "10ms",
                                   "--grpc-port", std::to_string(grpc), "--http-port", std::to_string(http),
                                   "--knockout-score-diff", "1000", "--waiting-duration", "1m"};
  if (mode == Mode::kHeadless) args.push_back("--headless");
  if (mode == Mode::kViewerDev) args.push_back("--dev-mode");
  Child server(args);
  if (!server.Started()) return std::nullopt;
  const std::string address = "127.0.0.1:" + std::to_string(grpc);
  if (!WaitForServer(address, 30s)) return std::nullopt;

  std::vector<std::unique_ptr<Browser>> viewers;
  if (mode != Mode::kHeadless) {
    // The broker must be following the match before it starts.
    const auto until = Clock::now() + 30s;
    for (;;) {
      httplib::Client probe("127.0.0.1", http);
      auto res = probe.Get("/setup/local/probe_1");
      if (res && res->status == 200 && res->body.find("\"connection_state\":\"up\"") != std::string::npos) break;
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(50ms);
    }
    for (int i = 0; i < browsers; i++) viewers.push_back(std::make_unique<Browser>(http, "b_" + std::to_string(i)));
  }

  // The watcher: the start of play and the game over.
  auto stub = Broadcast::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
  grpc::ClientContext watch;
  WatcherRequest request;
  request.set_uuid("viewer-bench");
  auto stream = stub->OnEvent(&watch, request);
  std::optional<Clock::time_point> started;
  Clock::time_point ended;
  uint32_t last_turn = 0;
  std::thread watcher([&] {
    GameEvent event;
    while (stream->Read(&event)) {
      if (!started && event.has_state_change() && event.state_change().new_state() == GameSnapshot::PLAYING) {
        started = Clock::now();
      }
      if (event.has_game_over()) {
        ended = Clock::now();
        last_turn = event.game_snapshot().turn();
        break;
      }
    }
  });

  Squad squad;
  if (!squad.Join(address)) {
    watch.TryCancel();
    watcher.join();
    return std::nullopt;
  }
  watcher.join();
  watch.TryCancel();
  stream->Finish();

  Result result;
  for (const auto& v : viewers) result.frames_total += static_cast<double>(v->frames.load());
  if (!viewers.empty()) result.frames_per_browser = result.frames_total / static_cast<double>(viewers.size());
  server.Signal(SIGTERM);
  auto usage = server.Wait(5min);
  squad.StopAndJoin();
  viewers.clear();
  if (!usage || !started) return std::nullopt;
  result.turns = last_turn;
  result.cpu_seconds = usage->cpu_seconds;
  result.peak_rss_mb = usage->peak_rss_mb;
  const double seconds = std::chrono::duration<double>(ended - *started).count();
  result.turns_per_second = seconds > 0 ? last_turn / seconds : 0;
  return result;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace
}  // namespace kavex::bench

int main(int argc, char** argv) {
  using namespace kavex::bench;
  std::string bin_dir = "build/bin";
  int runs = 1, browsers = 100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bin-dir") bin_dir = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--browsers") browsers = std::max(1, std::atoi(argv[i + 1]));
  }
  const Mode modes[] = {Mode::kHeadless, Mode::kViewer, Mode::kViewerDev};
  std::map<Mode, std::vector<Result>> results;
  for (int run = 0; run < runs; run++) {
    for (Mode mode : modes) {
      auto r = RunMatch(bin_dir, mode, browsers);
      if (!r) {
        std::fprintf(stderr, "viewer_bench: a match failed (mode %d)\n", static_cast<int>(mode));
        return 1;
      }
      results[mode].push_back(*r);
    }
  }
  auto median = [&](Mode mode, double Result::*field) {
    std::vector<double> v;
    for (const Result& r : results[mode]) v.push_back(r.*field);
    return Median(v);
  };
  const double base_cpu = median(Mode::kHeadless, &Result::cpu_seconds);
  const double base_rss = median(Mode::kHeadless, &Result::peak_rss_mb);
  const double base_rate = median(Mode::kHeadless, &Result::turns_per_second);
  std::printf("\nweb viewer: %d browsers, full rush matches, medians of %d run(s)\n\n", browsers, runs);
  std::printf("| %-42s | %12s | %12s | %12s |\n", "", "headless", "viewer", "viewer dev");
  std::printf("|--------------------------------------------|--------------|--------------|--------------|\n");
  auto row = [&](const char* name, auto value, const char* format) {
    std::printf("| %-42s |", name);
    for (Mode mode : modes) {
      char cell[32];
      std::snprintf(cell, sizeof cell, format, value(mode));
      std::printf(" %12s |", cell);
    }
    std::printf("\n");
  };
  row("turns played", [&](Mode m) { return median(m, &Result::turns); }, "%.0f");
  row("turns per second", [&](Mode m) { return median(m, &Result::turns_per_second); }, "%.0f");
  row("turn rate / headless", [&](Mode m) { return median(m, &Result::turns_per_second) / base_rate; }, "%.2f");
  row("server CPU seconds", [&](Mode m) { return median(m, &Result::cpu_seconds); }, "%.1f");
  row("server peak RSS (MB)", [&](Mode m) { return median(m, &Result::peak_rss_mb); }, "%.1f");
  row("peak RSS over headless (MB)", [&](Mode m) { return median(m, &Result::peak_rss_mb) - base_rss; }, "%.1f");
  row("frames received per browser", [&](Mode m) { return median(m, &Result::frames_per_browser); }, "%.0f");
  row("added CPU per frame per browser (us)",
      [&](Mode m) {
        const double frames = median(m, &Result::frames_total);
        return frames > 0 ? (median(m, &Result::cpu_seconds) - base_cpu) / frames * 1e6 : 0.0;
      },
      "%.1f");
  return 0;
}
