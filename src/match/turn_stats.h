// TurnStats: the timings of every played turn of a match, for performance
// measurements.
//
// A Match given one (MatchOptions::Stats) records, at the end of
// each PLAYING step, two durations of that turn: from the start of the
// LISTENING snapshot fan-out to the moment the turn's last order set was
// queued, and the whole PLAYING step as the loop runs it (its state-change
// event, the ball, the order sets, the goal test). Entries go into an array
// reserved at construction, so recording never allocates; turns beyond its
// capacity are only counted. A server without one does a pointer test per
// turn and per queued order set, and nothing else.
//
// The program records when the environment variable KAVEX_TURN_STATS names a
// file; it writes the file when the match server shuts down.
//
// File form: text lines. "# kavex turn stats" first, then
// "span_ns <first fan-out start to last PLAYING end> dropped <turns not kept>",
// then one line per turn: "<turn> <fan-out to last order ns> <PLAYING ns>
// <order sets>"; the first duration is -1 for a turn without any order set.
//
// Thread-safety: Record is called by one thread (the match loop); read the
// entries once that thread is done with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"
#include "field/match.h"

namespace kavex::match {

struct TurnTiming {
  uint32_t turn = 0;
  int64_t fanout_to_last_order_ns = -1;  // -1: no order set was queued
  int64_t playing_ns = 0;
  uint32_t orders = 0;  // order sets applied
};

class TurnStats {
 public:
  // Room for `capacity` turns (a whole match by default).
  explicit TurnStats(size_t capacity = field::GameDurationTurns);

  // One played turn; `fanout_start` and `playing_end` bound the span.
  void Record(const TurnTiming& timing, base::TimePoint fanout_start, base::TimePoint playing_end);

  const std::vector<TurnTiming>& Entries() const { return entries_; }
  size_t Dropped() const { return dropped_; }
  // From the first recorded fan-out start to the last PLAYING end; zero
  // before any turn.
  base::Duration Span() const;

  base::Error WriteFile(const std::string& path) const;

  // What a file holds.
  struct Contents {
    base::Duration span{};
    size_t dropped = 0;
    std::vector<TurnTiming> turns;
  };
  static base::Result<Contents> ReadFile(const std::string& path);

 private:
  std::vector<TurnTiming> entries_;
  size_t dropped_ = 0;
  std::optional<base::TimePoint> first_;
  base::TimePoint last_{};
};

// The p-th percentile (0..100, nearest rank) of `values`; 0 when empty.
int64_t Percentile(std::vector<int64_t> values, double p);

}  // namespace kavex::match
