/*
 * Keeps histograms, registers metrics under their names and writes them all as Prometheus text.
 * Each typed registration wraps its metric in a sample, either a function that yields a number or
 * a histogram, and passes it to one common Add that does the checks and files it under its family.
 * Expose walks the families, reads each sample at that moment and leaves the formatting to
 * prometheus-cpp. Updates to the metrics themselves go straight to their atomics and never pass
 * through the registry.
 */
#include "metrics/metrics.h"

#include <prometheus/check_names.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <sstream>

namespace kavex::metrics {

// The extra slot at the end counts values above the last bound. counts_ is sized from bounds_,
// which works because bounds_ is declared, and so initialized, first.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); i++) counts_[i].store(0, std::memory_order_relaxed);
}

// lower_bound finds the first bound not below the value. With bounds 0.01, 0.1 and 1, the value
// 0.01 goes to slot 0, 0.05 to slot 1 and 7 to slot 3, the +Inf slot. The order of the bounds
// matters, as this is a binary search.
void Histogram::Observe(double value) {
  const size_t bucket = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  counts_[bucket].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

// Adds up the slots as it goes: counts 2, 3, 1, 1 become 2, 5, 6, 7. The total comes from the
// slots and not from a counter of its own, so it agrees with the buckets even while other threads
// observe. The sum is read separately and may be ahead of or behind the counts by observations in
// progress.
Histogram::Reading Histogram::Read() const {
  Reading r;
  r.bounds = bounds_;
  r.cumulative.reserve(bounds_.size() + 1);
  uint64_t total = 0;
  for (size_t i = 0; i <= bounds_.size(); i++) {
    total += counts_[i].load(std::memory_order_relaxed);
    r.cumulative.push_back(total);
  }
  r.sum = sum_.load(std::memory_order_relaxed);
  return r;
}

// Allocated once and never freed, so the reference stays valid even for code that runs during
// program exit.
const std::vector<double>& TurnBuckets() {
  static const auto* buckets = new std::vector<double>{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,  5,     10};
  return *buckets;
}

base::Error Registry::AddCounter(const std::string& name, const std::string& help, Labels labels,
                                 std::shared_ptr<const Counter> counter) {
  if (!counter) return base::Error::New("metric " + name + ": no counter");
  // The closure shares ownership of the counter, which keeps it alive as long as the sample. A
  // double holds counts exactly up to 2^53.
  return Add(name, help, Type::kCounter,
             Sample{std::move(labels), [c = std::move(counter)] { return static_cast<double>(c->Value()); }, nullptr});
}

base::Error Registry::AddGauge(const std::string& name, const std::string& help, Labels labels,
                               std::shared_ptr<const Gauge> gauge) {
  if (!gauge) return base::Error::New("metric " + name + ": no gauge");
  return Add(name, help, Type::kGauge,
             Sample{std::move(labels), [g = std::move(gauge)] { return static_cast<double>(g->Value()); }, nullptr});
}

base::Error Registry::AddHistogram(const std::string& name, const std::string& help, Labels labels,
                                   std::shared_ptr<const Histogram> histogram) {
  if (!histogram) return base::Error::New("metric " + name + ": no histogram");
  // A histogram sample has no value function; Expose tells the two kinds apart by the histogram
  // pointer.
  return Add(name, help, Type::kHistogram, Sample{std::move(labels), nullptr, std::move(histogram)});
}

base::Error Registry::AddCounterFunction(const std::string& name, const std::string& help, Labels labels,
                                         std::function<double()> read) {
  if (!read) return base::Error::New("metric " + name + ": no function");
  return Add(name, help, Type::kCounter, Sample{std::move(labels), std::move(read), nullptr});
}

base::Error Registry::AddGaugeFunction(const std::string& name, const std::string& help, Labels labels,
                                       std::function<double()> read) {
  if (!read) return base::Error::New("metric " + name + ": no function");
  return Add(name, help, Type::kGauge, Sample{std::move(labels), std::move(read), nullptr});
}

// Names and labels are checked before the lock is taken, as they depend on the arguments alone. A
// refusal leaves the registry as it was: a family is created only for a new name, and with no
// samples yet it cannot fail the check for equal labels.
base::Error Registry::Add(const std::string& name, const std::string& help, Type type, Sample sample) {
  if (!prometheus::CheckMetricName(name)) return base::Error::New("invalid metric name " + name);
  // Sorting makes the order in which labels were given irrelevant, so {a, b} and {b, a} count as
  // the same set. It also puts equal names side by side for the duplicate check below.
  std::sort(sample.labels.begin(), sample.labels.end());
  for (size_t i = 0; i < sample.labels.size(); i++) {
    const std::string& label = sample.labels[i].first;
    // The histogram format uses "le" for the bucket bounds, so a label of that name would clash
    // there; other types may have it.
    if (!prometheus::CheckLabelName(label) || (type == Type::kHistogram && label == "le")) {
      return base::Error::New("metric " + name + ": invalid label name " + label);
    }
    if (i > 0 && sample.labels[i - 1].first == label) {
      return base::Error::New("metric " + name + ": label " + label + " given twice");
    }
  }
  absl::MutexLock lock(&mu_);
  auto family = std::find_if(families_.begin(), families_.end(), [&](const Family& f) { return f.name == name; });
  if (family == families_.end()) {
    families_.push_back(Family{name, help, type, {}});
    // Taken anew, because push_back may have moved the vector's storage.
    family = families_.end() - 1;
  } else if (family->type != type || family->help != help) {
    return base::Error::New("metric " + name + " was added before with another type or help");
  }
  for (const Sample& s : family->samples) {
    if (s.labels == sample.labels) return base::Error::New("metric " + name + " was added before with these labels");
  }
  family->samples.push_back(std::move(sample));
  return {};
}

namespace {

// HELP text escaped as the format wants it (backslash and line feed);
// prometheus-cpp 1.0's serializer writes it as it is.
std::string EscapeHelp(const std::string& help) {
  // A single pass over the input, so the backslash put in for a line feed is not escaped a second
  // time.
  std::string out;
  out.reserve(help.size());
  for (char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Registry::Expose() const {
  // The values are read without the lock: a function may take a component's
  // own lock, and the samples never change once added.
  struct Pending {
    prometheus::MetricFamily family;
    std::vector<const Sample*> samples;
  };
  std::vector<Pending> pending;
  {
    absl::MutexLock lock(&mu_);
    pending.reserve(families_.size());
    for (const Family& f : families_) {
      Pending p;
      p.family.name = f.name;
      p.family.help = EscapeHelp(f.help);
      p.family.type = f.type == Type::kCounter  ? prometheus::MetricType::Counter
                      : f.type == Type::kGauge ? prometheus::MetricType::Gauge
                                               : prometheus::MetricType::Histogram;
      for (const Sample& s : f.samples) p.samples.push_back(&s);
      pending.push_back(std::move(p));
    }
  }
  std::vector<prometheus::MetricFamily> families;
  families.reserve(pending.size());
  for (Pending& p : pending) {
    for (const Sample* s : p.samples) {
      prometheus::ClientMetric m;
      for (const auto& [key, value] : s->labels) m.label.push_back({key, value});
      if (s->histogram) {
        // One reading supplies the count, the sum and all the buckets, so the count written always
        // equals the +Inf bucket.
        const Histogram::Reading r = s->histogram->Read();
        m.histogram.sample_count = r.cumulative.back();
        m.histogram.sample_sum = r.sum;
        for (size_t i = 0; i < r.cumulative.size(); i++) {
          // There is one more cumulative count than there are bounds; the last one gets +Inf.
          const double bound = i < r.bounds.size() ? r.bounds[i] : std::numeric_limits<double>::infinity();
          m.histogram.bucket.push_back({r.cumulative[i], bound});
        }
      } else if (p.family.type == prometheus::MetricType::Counter) {
        m.counter.value = s->value();
      } else {
        m.gauge.value = s->value();
      }
      p.family.metric.push_back(std::move(m));
    }
    families.push_back(std::move(p.family));
  }
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, families);
  return out.str();
}

}  // namespace kavex::metrics
