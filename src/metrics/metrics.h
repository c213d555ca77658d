// Metrics for Prometheus: counters, gauges and histograms that the program's
// components update as they work, and the registry that writes them in the
// Prometheus text exposition format (version 0.0.4) when scraped.
//
// Counting is lock-free: a Counter, Gauge or Histogram is a few atomics
// updated with relaxed ordering, so a component on a hot path (the match's
// turn, the order intake on gRPC's threads) pays an atomic add and nothing
// else. Only registration and exposition take the registry's lock; the
// exposition reads every value without stopping the writers, so a scrape sees
// each value as it was at some moment during the scrape (a histogram's count
// is always the sum of its buckets).
//
// Counters only go up: nothing in this module lowers or resets one, so a
// counter never goes down while the program runs, whatever the match does
// (a reset from the remote control included).
//
// The text format is written by prometheus-cpp's serializer (label-value and
// help escaping, +Inf/NaN, the _bucket/_sum/_count series of a histogram).
//
// Thread-safety: every operation of every type may be called from any
// thread at any time.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kavex::metrics {

// The Content-Type of an exposition.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> value_{0};
};

class Gauge {
 public:
  void Set(int64_t v) { value_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Observations sorted into buckets with fixed upper bounds (a bucket holds
// the values v with previous bound < v <= its bound; the last, implicit,
// bucket is +Inf).
class Histogram {
 public:
  // `bounds` in increasing order.
  explicit Histogram(std::vector<double> bounds);
  Histogram(const Histogram&) = delete;
  Histogram& operator=(const Histogram&) = delete;

  void Observe(double value);
  void Observe(base::Duration d) { Observe(std::chrono::duration<double>(d).count()); }

  struct Reading {
    std::vector<double> bounds;       // as given; +Inf not included
    std::vector<uint64_t> cumulative;  // one per bound, then one for +Inf (= count)
    double sum = 0;
  };
  Reading Read() const;

 private:
  const std::vector<double> bounds_;
  const std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // bounds_.size() + 1, not cumulative
  std::atomic<double> sum_{0};
};

// Upper bounds in seconds for the durations of a turn and its parts, from a
// rush match's few hundred microseconds to a slow listening window.
const std::vector<double>& TurnBuckets();

using Labels = std::vector<std::pair<std::string, std::string>>;

// The metrics one program exposes. Samples that share a name form one family
// (one HELP and TYPE), in the order the names were first added.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each Add keeps the metric alive as long as the registry. Errors: an
  // invalid metric or label name, a name already added with another type or
  // help, or the same name and labels twice.
  base::Error AddCounter(const std::string& name, const std::string& help, Labels labels,
                         std::shared_ptr<const Counter> counter);
  base::Error AddGauge(const std::string& name, const std::string& help, Labels labels,
                       std::shared_ptr<const Gauge> gauge);
  base::Error AddHistogram(const std::string& name, const std::string& help, Labels labels,
                           std::shared_ptr<const Histogram> histogram);
  // Values read at each scrape; `read` must be quick, take no lock that a
  // hot path holds, and is called on the scraping thread.
  base::Error AddCounterFunction(const std::string& name, const std::string& help, Labels labels,
                                 std::function<double()> read);
  base::Error AddGaugeFunction(const std::string& name, const std::string& help, Labels labels,
                               std::function<double()> read);

  // The text exposition of every metric.
  std::string Expose() const;

 private:
  enum class Type { kCounter, kGauge, kHistogram };
  struct Sample {
    Labels labels;
    std::function<double()> value;                      // counters and gauges
    std::shared_ptr<const Histogram> histogram;         // histograms
  };
  struct Family {
    std::string name;
    std::string help;
    Type type;
    std::vector<Sample> samples;
  };
  base::Error Add(const std::string& name, const std::string& help, Type type, Sample sample);

  mutable absl::Mutex mu_;
  std::vector<Family> families_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavex::metrics
