// How fast "kavex replay" plays a record back, and how much memory it needs.
//
//   replay_bench --bin-dir build/bin --record FILE [--runs 3] [--short-lines 200]
//
// Each run starts the real program (`kavex replay --headless
// --listening-duration 1ns`, its own process) on the record, subscribes one
// gRPC watcher (which starts the replay) and reads every event. Figures:
// events per second from the first event read to the last, and the
// program's peak RSS (VmHWM) once the last event has arrived. The same runs
// on a copy of the record cut to its first `--short-lines` lines show that
// the memory does not grow with the file. Beside them: the record reader
// alone, protobuf's JSON parser in its place, "kavex export --format csv"
// (events per second), and whether the reader and protobuf's parser agree
// on every event of the record. Medians over the runs.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "recorder/reference_reader.h"
#include "support/channel.h"
#include "support/free_port.h"
#include "support/program.h"
#include "support/watcher.h"

namespace {

using namespace std::chrono_literals;

struct Figures {
  size_t events = 0;
  double seconds = 0;
  double events_per_second = 0;
  double peak_rss_mb = 0;
};

// VmHWM of a running process, in MB; 0 when it cannot be read.
double PeakRssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // kB
  }
  return 0;
}

size_t CountLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n++;
  return n;
}

std::optional<Figures> ReplayOnce(const std::string& record, size_t events, const std::string& log) {
  const int port = kavex::e2e::FreePort();
  kavex::e2e::Program replay({"replay", "--headless", "--grpc-port", std::to_string(port), "--listening-duration",
                              "1ns", record},
                             log);
  if (!replay.started()) return std::nullopt;
  if (!kavex::e2e::WaitForServer(kavex::e2e::LocalAddress(port))) {
    std::fprintf(stderr, "the replay did not come up:\n%s\n", kavex::e2e::ReadFile(log).c_str());
    return std::nullopt;
  }
  // Only the moments of the first and the last event are kept.
  std::mutex mu;
  std::chrono::steady_clock::time_point first, last;
  Figures f;
  {
    kavex::e2e::Watcher watcher(kavex::e2e::LocalAddress(port),
                                {.uuid = "replay-bench", .keep = false, .on_event = [&](const kavex::GameEvent&) {
                                   std::lock_guard lock(mu);
                                   last = std::chrono::steady_clock::now();
                                   if (first == std::chrono::steady_clock::time_point()) first = last;
                                 }});
    watcher.WaitReceived(events, std::chrono::hours(1));
    f.events = watcher.Received();
    f.peak_rss_mb = PeakRssMb(replay.pid());
  }
  const auto status = replay.Stop(SIGTERM, 30s);
  if (f.events != events || !kavex::e2e::ExitedWith(status, 0)) {
    std::fprintf(stderr, "replay of %s: %zu of %zu events, %s\n%s\n", record.c_str(), f.events, events,
                 status ? "ended" : "did not end", kavex::e2e::ReadFile(log).c_str());
    return std::nullopt;
  }
  std::lock_guard lock(mu);
  f.seconds = std::chrono::duration<double>(last - first).count();
  f.events_per_second = f.seconds > 0 ? static_cast<double>(f.events - 1) / f.seconds : 0;
  return f;
}

// Events per second of "kavex export --format csv" on the whole record (the
// program's own process, from its start to its end), 0 on a failure.
double ExportRate(const std::string& record, size_t events, const std::string& output, const std::string& log) {
  const auto start = std::chrono::steady_clock::now();
  kavex::e2e::Program exporter({"export", record, "--format", "csv", "--output", output}, log);
  const auto status = exporter.WaitExit(600s);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove(output);
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::fprintf(stderr, "export of %s failed:\n%s\n", record.c_str(), kavex::e2e::ReadFile(log).c_str());
    return 0;
  }
  return seconds > 0 ? static_cast<double>(events) / seconds : 0;
}

// Events per second of the plain reading with protobuf's own JSON parser,
// the record reader's reference (the replay's old way), in this process.
double ReferenceRate(const std::string& record) {
  std::ifstream in(record, std::ios::binary);
  std::string line;
  for (int i = 0; i < 2 && std::getline(in, line); i++) {
  }
  const auto start = std::chrono::steady_clock::now();
  size_t n = 0;
  while (std::getline(in, line) && kavex::recorder::ReferenceReadEvent(line).ok()) n++;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

// Events per second of the record reader alone (read, decode, parse), in
// this process: the ceiling of the replay.
double DecodeRate(const std::string& record) {
  auto file = kavex::recorder::NewLocalFileReader(record);
  if (!file.ok()) return 0;
  auto reader = kavex::recorder::NewKavexGameRecordReader(std::move(file).value());
  if (!reader.ok()) return 0;
  const auto start = std::chrono::steady_clock::now();
  size_t n = 0;
  while ((*reader)->ReadNextEvent().ok()) n++;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds > 0 ? static_cast<double>(n) / seconds : 0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::string bin_dir = "build/bin", record;
  int runs = 3;
  size_t short_lines = 200;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--bin-dir") bin_dir = value;
    if (flag == "--record") record = value;
    if (flag == "--runs") runs = std::max(1, std::atoi(value.c_str()));
    if (flag == "--short-lines") short_lines = std::max<size_t>(3, std::strtoul(value.c_str(), nullptr, 10));
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: replay_bench --bin-dir DIR --record FILE [--runs N] [--short-lines N]\n");
    return 2;
  }
  ::setenv("KAVEX_BINARY", (std::filesystem::path(bin_dir) / "kavex").c_str(), 1);
  kavex::e2e::TempDir dir("kavex-replay-bench");

  // The same record cut short: its header, its setup and its first events.
  const std::string cut = dir.Path("short.kavex");
  {
    std::ifstream in(record, std::ios::binary);
    std::ofstream out(cut, std::ios::binary);
    std::string line;
    for (size_t n = 0; n < short_lines && std::getline(in, line); n++) out << line << '\n';
  }

  struct Subject {
    const char* name;
    std::string path;
  };
  const Subject subjects[] = {{"whole record", record}, {"first lines only", cut}};
  std::printf("\nReplay (kavex replay --headless --listening-duration 1ns, one gRPC watcher), median of %d runs\n",
              runs);
  std::printf("  %-18s %10s %8s %10s %10s %12s %14s\n", "record", "size (MB)", "lines", "events", "seconds",
              "events/s", "peak RSS (MB)");
  int failures = 0;
  for (const Subject& s : subjects) {
    const size_t lines = CountLines(s.path);
    if (lines < 3) {
      std::fprintf(stderr, "%s holds no event\n", s.path.c_str());
      return 1;
    }
    std::vector<double> seconds, rate, rss;
    size_t events = 0;
    for (int r = 0; r < runs; r++) {
      auto f = ReplayOnce(s.path, lines - 2, dir.Path("replay.stderr"));
      if (!f) {
        failures++;
        continue;
      }
      events = f->events;
      seconds.push_back(f->seconds);
      rate.push_back(f->events_per_second);
      rss.push_back(f->peak_rss_mb);
    }
    std::printf("  %-18s %10.1f %8zu %10zu %10.2f %12.0f %14.1f\n", s.name,
                static_cast<double>(std::filesystem::file_size(s.path)) / 1e6, lines, events, Median(seconds),
                Median(rate), Median(rss));
  }
  const size_t events = CountLines(record) - 2;
  std::vector<double> decode, reference, exported;
  for (int r = 0; r < runs; r++) {
    decode.push_back(DecodeRate(record));
    reference.push_back(ReferenceRate(record));
    const double rate = ExportRate(record, events, dir.Path("export.csv"), dir.Path("export.stderr"));
    if (rate == 0) failures++;
    exported.push_back(rate);
  }
  std::printf("  record reader alone (read, decode, parse the whole record): %.0f events/s\n", Median(decode));
  std::printf("  protobuf's JSON parser instead (the reader's reference):    %.0f events/s\n", Median(reference));
  std::printf("  kavex export --format csv (the whole program run):           %.0f events/s\n", Median(exported));
  auto compared = kavex::recorder::CompareReaders(record);
  if (!compared.ok() || !compared->disagreement.empty()) {
    std::fprintf(stderr, "the record reader disagrees with its reference: %s\n",
                 compared.ok() ? compared->disagreement.c_str() : compared.error().Message().c_str());
    failures++;
  } else {
    std::printf("  the reader and protobuf's parser agree on all %llu events (%llu handed to protobuf's parser)\n",
                static_cast<unsigned long long>(compared->events),
                static_cast<unsigned long long>(compared->handovers));
  }
  std::printf("  goal: at least 20000 events/s, peak RSS under 40 MB whatever the size of the file\n");
  return failures == 0 ? 0 : 1;
}
