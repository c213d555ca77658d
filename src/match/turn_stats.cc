/*
 * Keeps turn timings in memory while a match runs, then writes them as text and parses them back.
 * Record fills storage reserved by the constructor and moves the end of the span, which WriteFile
 * stores ahead of the turn lines. ReadFile expects the same layout and gives up at the first line
 * that does not fit. Percentile is independent of the class and works on any list of integers.
 */
#include "match/turn_stats.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavex::match {

namespace {
constexpr const char* kHeader = "# kavex turn stats";
}  // namespace

TurnStats::TurnStats(size_t capacity) { entries_.reserve(capacity); }

void TurnStats::Record(const TurnTiming& timing, base::TimePoint fanout_start, base::TimePoint playing_end) {
  // The span is updated before the capacity check, so turns that are dropped still extend it.
  if (!first_) first_ = fanout_start;
  last_ = playing_end;
  // A push_back at full capacity would reallocate, so the turn is only counted.
  if (entries_.size() == entries_.capacity()) {
    dropped_++;
    return;
  }
  entries_.push_back(timing);
}

base::Duration TurnStats::Span() const { return first_ ? last_ - *first_ : base::Duration::zero(); }

base::Error TurnStats::WriteFile(const std::string& path) const {
  std::ofstream out(path, std::ios::trunc);
  if (!out) return base::Errorf("cannot write the turn stats to %s: %s", path, std::strerror(errno));
  out << kHeader << "\n"
      << "span_ns " << Span().count() << " dropped " << dropped_ << "\n";
  for (const TurnTiming& t : entries_) {
    out << t.turn << ' ' << t.fanout_to_last_order_ns << ' ' << t.playing_ns << ' ' << t.orders << '\n';
  }
  // Output is buffered, so a full disk may show only after the flush; hence the second check.
  out.flush();
  if (!out) return base::Errorf("cannot write the turn stats to %s", path);
  return {};
}

base::Result<TurnStats::Contents> TurnStats::ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return base::Errorf("cannot read the turn stats %s: %s", path, std::strerror(errno));
  std::string line;
  if (!std::getline(in, line) || line != kHeader) return base::Errorf("%s is not a turn stats file", path);
  Contents contents;
  std::string span_key, dropped_key;
  int64_t span_ns = 0;
  if (!std::getline(in, line) ||
      !(std::istringstream(line) >> span_key >> span_ns >> dropped_key >> contents.dropped) || span_key != "span_ns" ||
      dropped_key != "dropped") {
    return base::Errorf("%s: bad span line", path);
  }
  contents.span = base::Duration(span_ns);
  while (std::getline(in, line)) {
    TurnTiming t;
    // A blank line or one with fewer than four numbers fails the whole read.
    if (!(std::istringstream(line) >> t.turn >> t.fanout_to_last_order_ns >> t.playing_ns >> t.orders)) {
      return base::Errorf("%s: bad turn line '%s'", path, line);
    }
    contents.turns.push_back(t);
  }
  return contents;
}

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Ranks count from 1: for three values and p = 50, ceil(1.5) = 2 gives index 1, the middle one.
  // p = 0 gives rank 0, which is raised to the first value.
  const double rank = std::ceil(p / 100.0 * static_cast<double>(values.size()));
  const size_t index = rank < 1 ? 0 : std::min(values.size() - 1, static_cast<size_t>(rank) - 1);
  return values[index];
}

}  // namespace kavex::match
