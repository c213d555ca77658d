// The cost of the snapshot the players receive every turn: one serialization
// of a full 22-player snapshot, and the whole preparation of the fan-out
// (the copy for output with the holder refreshed, frozen and serialized once).
#include <benchmark/benchmark.h>

#include "full_snapshot.h"
#include "proto/snapshot.h"

namespace kavex::bench {
namespace {

void BM_SnapshotSerialize(benchmark::State& state) {
  const GameSnapshot snapshot = FullSnapshot(1234);
  std::string bytes;
  for (auto _ : state) {
    bytes.clear();
    snapshot.SerializeToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.counters["snapshot_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_SnapshotSerialize);

void BM_SnapshotFreezeForFanOut(benchmark::State& state) {
  const GameSnapshot live = FullSnapshot(1234);
  for (auto _ : state) {
    auto frame = proto::FreezeBuilt<GameSnapshot>([&](GameSnapshot& copy) { proto::CopyForOutput(live, copy); });
    benchmark::DoNotOptimize(frame->Bytes().data());
  }
}
BENCHMARK(BM_SnapshotFreezeForFanOut);

}  // namespace
}  // namespace kavex::bench
