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
// browsers received. Figures are medians over the runs; the CPU per frame
// is given twice: from the medians, and as the median of each run's figure
// against the headless match of the same run. Each match's figures go to
// the standard error as they come.
//
// Then the cost of idle browsers: the program without a match, headless,
// then with the viewer and `--idle-browsers` (default 1000) open event
// streams that receive only pings, held for a few seconds: peak RSS and
// threads of the server.
//
// The browsers are read by one thread of this process (epoll), as the
// streams of real browsers would be read by other processes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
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
#include "support/channel.h"
#include "support/free_port.h"
#include "support/kit_squad.h"
#include "support/proc_status.h"
#include "support/program.h"
#include "support/viewer_setup.h"
#include "support/watcher.h"

namespace kavex::bench {
namespace {

using e2e::NoThinkBot;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Browsers following the event stream, all read by one thread: each counts
// the frames (not the pings) it receives.
class Browsers {
 public:
  Browsers(int port, int count, const std::string& prefix) {
    epoll_ = ::epoll_create1(0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    streams_.resize(static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
      Stream& s = streams_[static_cast<size_t>(i)];
      s.fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) continue;
      const std::string request = "GET /game-state/local/" + prefix + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
      if (::send(s.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) continue;
      ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.ptr = &s;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &event);
    }
    thread_ = std::thread([this] { Read(); });
  }
  ~Browsers() {
    stop_ = true;
    thread_.join();
    for (auto& s : streams_) ::close(s.fd);
    ::close(epoll_);
  }
  long Frames() const { return frames_.load(); }
  // Streams that have received their first message.
  long Started() const { return started_.load(); }
  size_t Count() const { return streams_.size(); }

 private:
  struct Stream {
    int fd = -1;
    std::string tail;  // the last bytes that came, for a "data:" cut in two
    bool started = false;
  };

  void Read() {
    std::vector<char> buffer(1 << 16);
    epoll_event events[64];
    while (!stop_.load()) {
      const int n = ::epoll_wait(epoll_, events, 64, 50);
      for (int i = 0; i < n; i++) {
        Stream& s = *static_cast<Stream*>(events[i].data.ptr);
        for (;;) {
          const ssize_t got = ::recv(s.fd, buffer.data(), buffer.size(), 0);
          if (got <= 0) {
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, s.fd, nullptr);
            break;
          }
          Count(s, std::string_view(buffer.data(), static_cast<size_t>(got)));
        }
      }
    }
  }

  // "data:" lines that are not "data:ping", across reads: a "data:" is
  // counted once the byte after it has come.
  void Count(Stream& s, std::string_view chunk) {
    s.tail.append(chunk);
    const std::string& joined = s.tail;
    long frames = 0;
    for (size_t at = joined.find("data:"); at != std::string::npos && at + 5 < joined.size();
         at = joined.find("data:", at + 5)) {
      if (joined[at + 5] == '{') frames++;
      if (!s.started) {
        s.started = true;
        started_++;
      }
    }
    frames_ += frames;
    s.tail.erase(0, joined.size() > 5 ? joined.size() - 5 : 0);
  }

  int epoll_ = -1;
  std::vector<Stream> streams_;
  std::atomic<long> frames_{0};
  std::atomic<long> started_{0};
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
  auto server = e2e::Program::Command(args);
  if (!server->started()) return std::nullopt;
  const std::string address = e2e::LocalAddress(grpc);
  if (!e2e::WaitForServer(address, 30s)) return std::nullopt;

  std::unique_ptr<Browsers> viewers;
  if (mode != Mode::kHeadless) {
    // The broker must be following the match before it starts.
    const auto until = Clock::now() + 30s;
    if (e2e::ConnectedViewerSetup(http, 30s).value("connection_state", "") != "up") return std::nullopt;
    viewers = std::make_unique<Browsers>(http, browsers, "b_");
    // Every browser follows the whole match.
    while (viewers->Started() < browsers) {
      if (Clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
  }

  // The watcher: the start of play and the game over.
  std::mutex mu;
  std::optional<Clock::time_point> started;
  Clock::time_point ended;
  e2e::Watcher watcher(address, {.uuid = "viewer-bench", .keep = false, .on_event = [&](const GameEvent& event) {
                                   std::lock_guard lock(mu);
                                   if (!started && e2e::IsStateChangeTo(event, GameSnapshot::PLAYING)) {
                                     started = Clock::now();
                                   }
                                   if (event.has_game_over() && ended == Clock::time_point()) ended = Clock::now();
                                 }});
  if (!watcher.WaitSubscribed(30s)) return std::nullopt;
  NoThinkBot bot;  // stateless: one for all
  e2e::KitSquad squad;
  if (base::Error err = squad.Start(address, bot)) {
    std::fprintf(stderr, "a player could not connect: %s\n", err.Message().c_str());
    return std::nullopt;
  }
  const bool over = watcher.WaitGameOver(std::chrono::hours(1));
  watcher.Cancel();
  const uint32_t last_turn = over ? watcher.GameOver()->game_snapshot().turn() : 0;

  Result result;
  if (viewers) {
    result.frames_total = static_cast<double>(viewers->Frames());
    result.frames_per_browser = result.frames_total / static_cast<double>(viewers->Count());
  }
  server->Stop(SIGTERM, 5min);
  const std::optional<e2e::Usage> usage = server->ResourceUsage();
  squad.Stop();
  squad.Join();
  viewers.reset();
  std::lock_guard lock(mu);
  if (!usage || !started || !over) return std::nullopt;
  result.turns = last_turn;
  result.cpu_seconds = usage->cpu_seconds;
  result.peak_rss_mb = usage->peak_rss_mb;
  const double seconds = std::chrono::duration<double>(ended - *started).count();
  result.turns_per_second = seconds > 0 ? last_turn / seconds : 0;
  return result;
}

struct IdleResult {
  double peak_rss_mb = 0;
  double rss_mb = 0;  // at the end of the hold
  long threads = 0;
  long streaming = 0;
};

// The program waiting for players, headless or with `browsers` idle
// event streams held for `hold`.
std::optional<IdleResult> RunIdle(const std::string& bin_dir, int browsers, std::chrono::seconds hold) {
  const int grpc = e2e::FreePort(), http = e2e::FreePort();
  std::vector<std::string> args = {bin_dir + "/kavex", "play", "--quiet", "--grpc-port", std::to_string(grpc),
                                   "--http-port", std::to_string(http), "--waiting-duration", "10m"};
  if (browsers == 0) args.push_back("--headless");
  auto server = e2e::Program::Command(args);
  if (!server->started() || !e2e::WaitForServer(e2e::LocalAddress(grpc), 30s)) return std::nullopt;
  std::unique_ptr<Browsers> crowd;
  IdleResult result;
  if (browsers > 0) {
    const auto until = Clock::now() + 60s;
    if (e2e::ConnectedViewerSetup(http, 60s).value("connection_state", "") != "up") return std::nullopt;
    crowd = std::make_unique<Browsers>(http, browsers, "idle_");
    while (crowd->Started() < browsers && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(hold);
  if (crowd) result.streaming = crowd->Started();
  result.threads = e2e::ThreadCount(server->pid());
  result.rss_mb = static_cast<double>(e2e::StatusKB(server->pid(), "VmRSS")) / 1024.0;
  server->Stop(SIGTERM, 1min);
  const std::optional<e2e::Usage> usage = server->ResourceUsage();
  crowd.reset();
  if (!usage) return std::nullopt;
  result.peak_rss_mb = usage->peak_rss_mb;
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
  int runs = 1, browsers = 100, idle_browsers = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--bin-dir") bin_dir = argv[i + 1];
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--browsers") browsers = std::max(1, std::atoi(argv[i + 1]));
    if (flag == "--idle-browsers") idle_browsers = std::max(1, std::atoi(argv[i + 1]));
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
      static const char* const names[] = {"headless", "viewer", "viewer dev"};
      std::fprintf(stderr, "run %d, %s: server CPU %.2f s, %.0f turns/s, %.0f frames a browser\n", run + 1,
                   names[static_cast<int>(mode)], r->cpu_seconds, r->turns_per_second, r->frames_per_browser);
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
  // The same from each run's own headless match, played just before: the
  // machine's drift from one run to the next stays out of it.
  row("  the same, median of the runs' own (us)",
      [&](Mode m) {
        std::vector<double> added;
        for (size_t i = 0; i < results[m].size(); i++) {
          const Result& r = results[m][i];
          if (m == Mode::kHeadless || r.frames_total <= 0) continue;
          added.push_back((r.cpu_seconds - results[Mode::kHeadless][i].cpu_seconds) / r.frames_total * 1e6);
        }
        return Median(added);
      },
      "%.1f");

  auto headless = RunIdle(bin_dir, 0, 5s);
  auto idle = RunIdle(bin_dir, idle_browsers, 5s);
  if (!headless || !idle) {
    std::fprintf(stderr, "viewer_bench: the idle run failed\n");
    return 1;
  }
  std::printf("\nweb viewer: %d idle browsers (pings only, held 5 s) against the same program headless\n\n",
              idle_browsers);
  std::printf("| %-42s | %12s | %12s |\n", "", "headless", "viewer");
  std::printf("|--------------------------------------------|--------------|--------------|\n");
  std::printf("| %-42s | %12s | %12ld |\n", "browsers streaming", "-", idle->streaming);
  std::printf("| %-42s | %12ld | %12ld |\n", "server threads", headless->threads, idle->threads);
  std::printf("| %-42s | %12.1f | %12.1f |\n", "server RSS while held (MB)", headless->rss_mb, idle->rss_mb);
  std::printf("| %-42s | %12.1f | %12.1f |\n", "server peak RSS (MB)", headless->peak_rss_mb, idle->peak_rss_mb);
  std::printf("| %-42s | %12.1f | %12.1f |\n", "peak RSS over headless (MB)", 0.0,
              idle->peak_rss_mb - headless->peak_rss_mb);
  return 0;
}
