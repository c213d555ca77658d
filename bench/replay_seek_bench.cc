// How fast a replay can be studied: the time to index a record (one
// streaming pass at start-up) and the time of a seek from the start to the
// end and back, and to a few turns in between, through the replay's own
// controls (the Replayer, in process, with a broadcaster that keeps
// nothing).
//
//   replay_seek_bench --record FILE [--runs 5]
//
// Medians and maxima over the runs, in milliseconds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/signal.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "replay/record_index.h"
#include "replay/replayer.h"
#include "rules/event_listener.h"
#include "tasks/life.h"

namespace {

using Clock = std::chrono::steady_clock;

// Converts to fractional milliseconds, so a 250 microsecond span gives 0.25 rather than being cut
// to 0.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class NoWatcher : public kavex::rules::EventBroadcaster {
 public:
  // The frame is dropped as soon as the call returns, so the timings include no delivery to
  // viewers.
  void Send(kavex::rules::EventFramePtr) override {}
};

// Takes its own copy because it sorts, leaving the caller's samples in run order. For an even
// count it picks the upper of the two middle values: of 4 samples, the third smallest. An empty
// list gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
double Max(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  std::string record;
  int runs = 5;
  // Arguments are read in pairs, and the bound guarantees that argv[i + 1] exists. A last flag
  // without a value is ignored, as are unknown flags.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--record") record = argv[i + 1];
    // atoi gives 0 for text that is not a number, which the clamp turns into 1. At least one run
    // is needed: the index used further down is set only inside the loop.
    if (flag == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (record.empty()) {
    std::fprintf(stderr, "usage: replay_seek_bench --record FILE [--runs 5]\n");
    return 2;
  }

  std::vector<double> index_ms;
  std::shared_ptr<const kavex::replay::RecordIndex> index;
  for (int r = 0; r < runs; r++) {
    const auto t0 = Clock::now();
    auto built = kavex::replay::BuildRecordIndex(record);
    // The clock stops before the result is checked and moved, so only the build is measured.
    index_ms.push_back(Ms(Clock::now() - t0));
    if (!built.ok()) {
      std::fprintf(stderr, "replay_seek_bench: %s\n", built.error().Message().c_str());
      return 1;
    }
    index = std::make_shared<const kavex::replay::RecordIndex>(std::move(built).value());
  }

  auto file = kavex::recorder::NewLocalFileReader(record);
  if (!file.ok()) return 1;
  auto reader = kavex::recorder::NewKavexGameRecordReader(std::move(file).value());
  if (!reader.ok()) return 1;
  NoWatcher watcher;
  kavex::replay::ReplayOptions options;
  options.Index = index;
  options.Paused = true;
  auto replay = std::make_shared<kavex::replay::Replayer>(
      watcher, std::move(reader).value(), std::chrono::milliseconds(50), kavex::tasks::NewProcess(), nullptr,
      kavex::base::Logger(kavex::base::NewDiscardSink()), options);
  // Start gets its own thread so that this one can issue seeks meanwhile. From here to the join
  // there must be no early return: destroying a joinable std::thread terminates the program.
  std::thread task([&] { replay->Start(); });

  using Kind = kavex::replay::ReplayControl::Kind;
  // Times one Apply call until it returns. A failed seek is reported on stderr, yet its time still
  // enters the figures.
  auto seek = [&](uint32_t turn) {
    const auto t0 = Clock::now();
    auto at = replay->Apply({Kind::kSeek, 1, turn});
    const double ms = Ms(Clock::now() - t0);
    if (!at.ok()) std::fprintf(stderr, "replay_seek_bench: seek %u: %s\n", turn, at.error().Message().c_str());
    return ms;
  };
  const uint32_t first = index->FirstTurn(), last = index->LastTurn();
  std::vector<double> to_end, to_start, anywhere;
  for (int r = 0; r < runs; r++) {
    to_end.push_back(seek(last));
    to_start.push_back(seek(first));
    // Steps of 7 modulo 10 visit each tenth from 1 to 9 once, out of order: 7, 4, 1, 8, 5, 2, 9,
    // 6, 3. The seeks therefore jump both forwards and backwards. With turns 1 to 101, the first
    // goes to 1 + 100 * 7 / 10 = 71. Multiplying before dividing keeps short records from rounding
    // down to the first turn.
    for (int k = 1; k < 10; k++) anywhere.push_back(seek(first + (last - first) * ((k * 7) % 10) / 10));
  }
  (void)replay->Stop(kavex::base::Context::Background());
  task.join();

  std::printf("\nReplay study (%s): %zu event lines, turns %u to %u, %zu goals\n", record.c_str(),
              static_cast<size_t>(index->Events()), first, last, index->Goals().size());
  std::printf("%-34s %10s %10s\n", "", "median ms", "max ms");
  std::printf("%-34s %10.1f %10.1f\n", "index the record", Median(index_ms), Max(index_ms));
  std::printf("%-34s %10.2f %10.2f\n", "seek start -> end", Median(to_end), Max(to_end));
  std::printf("%-34s %10.2f %10.2f\n", "seek end -> start", Median(to_start), Max(to_start));
  std::printf("%-34s %10.2f %10.2f\n", "seek to turns in between", Median(anywhere), Max(anywhere));
  return 0;
}
