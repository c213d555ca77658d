/*
 * Turns log calls into entries and writes them as JSON lines, console lines, in-memory records or
 * nothing. Logger::Log asks the sink whether the level is enabled, joins the logger's own fields
 * with those of the call, and passes a LogEntry to Write. The entry only refers to its texts and
 * fields, so a sink that keeps them has to copy. Named and With return changed copies that share
 * the sink. Each sink that writes or stores guards its output with its own mutex.
 */
#include "base/logger.h"

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace kavex::base {
namespace {

// "2006-01-02T15:04:05.000Z0700" in local time.
std::string Iso8601(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::system_clock::to_time_t(t);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  char zone[24];
  if (tm.tm_gmtoff == 0) {
    std::snprintf(zone, sizeof zone, "Z");
  } else {
    // Offset in minutes, with the sign handled apart so that it survives an hour part of zero:
    // -1800 seconds give -30 and print as "-0030", while 19800 give 330 and "+0530".
    const long off = tm.tm_gmtoff / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  }
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03d%s", date, static_cast<int>(millis), zone);
  return out;
}

nlohmann::json FieldsObject(const std::vector<Field>& fields) {
  nlohmann::json obj = nlohmann::json::object();
  for (const auto& f : fields) obj[f.key] = f.value;
  return obj;
}

class JsonSink : public Sink {
 public:
  JsonSink(std::FILE* out, Level min, bool thin) : out_(out), min_(min), thin_(thin) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(const LogEntry& e) override {
    if (!Enabled(e.level)) return;
    // Fatal entries skip the thinning, so the last words of a process are not dropped. Admit takes
    // and releases mu_ itself, hence the call before the lock below.
    if (thin_ && e.level < Level::kFatal && !Admit(e)) return;
    // The ordered type keeps insertion order, so level, time and message lead the line; plain json
    // would sort the keys.
    nlohmann::ordered_json line;
    line["level"] = LevelName(e.level);
    line["ts"] = Iso8601(e.time);
    if (!e.logger.empty()) line["logger"] = e.logger;
    line["msg"] = e.message;
    for (const auto& f : e.fields) line[f.key] = f.value;
    // Bytes that are not UTF-8 are replaced; by default dump() would throw on them.
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    text += '\n';
    absl::MutexLock lock(&mu_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  // 100 identical entries per second pass, then one in 100.
  bool Admit(const LogEntry& e) ABSL_LOCKS_EXCLUDED(mu_) {
    // Counts per level and message text, ignoring logger name and fields, and starts over when the
    // entry's second changes. Of 250 equal entries in one second, numbers 1 to 100 and number 200
    // pass, 101 in all.
    const auto tick = std::chrono::duration_cast<std::chrono::seconds>(e.time.time_since_epoch()).count();
    absl::MutexLock lock(&mu_);
    auto& c = counts_[std::make_pair(static_cast<int>(e.level), std::string(e.message))];
    if (c.tick != tick) {
      c.tick = tick;
      c.n = 0;
    }
    c.n++;
    return c.n <= 100 || (c.n - 100) % 100 == 0;
  }

  struct Counter {
    int64_t tick = 0;
    uint64_t n = 0;
  };
  absl::Mutex mu_;  // also keeps the lines whole
  std::FILE* const out_ ABSL_PT_GUARDED_BY(mu_);
  const Level min_;
  const bool thin_;
  absl::flat_hash_map<std::pair<int, std::string>, Counter> counts_ ABSL_GUARDED_BY(mu_);
};

class ConsoleSink : public Sink {
 public:
  ConsoleSink(std::FILE* out, Level min, bool colour) : out_(out), min_(min), colour_(colour) {}
  bool Enabled(Level level) const override { return level >= min_; }
  void Write(const LogEntry& e) override {
    if (!Enabled(e.level)) return;
    std::string level(LevelName(e.level));
    for (auto& c : level) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (colour_) {
      const char* code = "35";
      switch (e.level) {
        case Level::kDebug: code = "35"; break;
        case Level::kInfo: code = "34"; break;
        case Level::kWarn: code = "33"; break;
        default: code = "31"; break;
      }
      level = std::string("\x1b[") + code + "m" + level + "\x1b[0m";
    }
    std::string text = Iso8601(e.time) + "\t" + level;
    if (!e.logger.empty()) text += "\t" + std::string(e.logger);
    text += "\t";
    text += e.message;
    if (!e.fields.empty()) {
      text += "\t";
      // Keys come out sorted here, and of two fields with the same key the later one remains.
      text += FieldsObject(e.fields).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    text += '\n';
    absl::MutexLock lock(&mu_);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
  }

 private:
  absl::Mutex mu_;  // keeps the lines whole
  std::FILE* const out_ ABSL_PT_GUARDED_BY(mu_);
  const Level min_;
  const bool colour_;
};

class DiscardSink : public Sink {
 public:
  // False even for kFatal, which is what makes Logger::Silent() true and lets Log return before
  // rendering fields.
  bool Enabled(Level) const override { return false; }
  void Write(const LogEntry&) override {}
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
  }
  // Reached only by a value outside the enumerators, such as a cast from 3.
  return "info";
}

std::shared_ptr<Sink> NewJsonSink(std::FILE* out, Level min, bool thin_repeats) {
  return std::make_shared<JsonSink>(out, min, thin_repeats);
}
std::shared_ptr<Sink> NewConsoleSink(std::FILE* out, Level min, bool colour) {
  return std::make_shared<ConsoleSink>(out, min, colour);
}
std::shared_ptr<Sink> NewDiscardSink() { return std::make_shared<DiscardSink>(); }

void MemorySink::Write(const LogEntry& e) {
  // Copies the views and renders the fields to JSON before taking the lock, as the entry's data
  // need not outlive this call.
  Record r{e.level, std::string(e.logger), std::string(e.message), FieldsObject(e.fields)};
  absl::MutexLock lock(&mu_);
  records_.push_back(std::move(r));
}

std::vector<MemorySink::Record> MemorySink::Records() const {
  absl::MutexLock lock(&mu_);
  return records_;
}

bool MemorySink::Contains(std::string_view text) const {
  absl::MutexLock lock(&mu_);
  return CountContaining(text) > 0;
}

int MemorySink::CountContaining(std::string_view text) const {
  int n = 0;
  for (const auto& r : records_) n += r.message.find(text) != std::string::npos ? 1 : 0;
  return n;
}

bool MemorySink::WaitFor(std::string_view text, Duration timeout, int count) const {
  absl::MutexLock lock(&mu_);
  const auto came = [this, text, count]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return CountContaining(text) >= count; };
  // The mutex re-evaluates the condition when other threads release it, so Write needs no explicit
  // signal. The condition runs with mu_ held, as CountContaining requires, and it points at
  // `came`, which must live until the wait returns.
  return mu_.AwaitWithTimeout(absl::Condition(&came), absl::FromChrono(timeout));
}

int MemorySink::Count(std::string_view message) const {
  absl::MutexLock lock(&mu_);
  int n = 0;
  for (const auto& r : records_) n += r.message == message ? 1 : 0;
  return n;
}

Logger::Logger() : sink_(NewDiscardSink()) {}
// A null sink becomes a discarding one, so the methods can use sink_ without a check.
Logger::Logger(std::shared_ptr<Sink> sink) : sink_(sink ? std::move(sink) : NewDiscardSink()) {}

Logger Logger::Named(std::string_view name) const {
  Logger child = *this;
  if (name.empty()) return child;
  child.name_ = name_.empty() ? std::string(name) : name_ + "." + std::string(name);
  return child;
}

Logger Logger::With(std::vector<Field> fields) const {
  Logger child = *this;
  for (auto& f : fields) {
    // Rendered now because the child keeps the field for later entries, when the message it points
    // to may be gone.
    f.Render();
    child.fields_.push_back(std::move(f));
  }
  return child;
}

bool Logger::Enabled(Level level) const { return sink_->Enabled(level); }

void Logger::Log(Level level, std::string_view message, std::vector<Field> fields) const {
  if (!sink_->Enabled(level)) return;
  std::vector<Field> all;
  all.reserve(fields_.size() + fields.size());
  // The logger's own fields go first, so a field of the call with the same key overrides them in
  // the sinks' JSON objects.
  all.insert(all.end(), fields_.begin(), fields_.end());
  for (auto& f : fields) {
    f.Render();
    all.push_back(std::move(f));
  }
  sink_->Write(LogEntry{level, std::chrono::system_clock::now(), name_, message, all});
}

void Logger::Fatal(std::string_view message, std::vector<Field> fields) const {
  Log(Level::kFatal, message, std::move(fields));
  // _Exit runs no destructors or exit handlers and may leave stdio buffers unwritten, so both
  // streams are flushed by hand. The process ends with status 1 even if the sink drops the entry.
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace kavex::base
