// The structured logger: a fixed message plus named fields, at the levels
// debug, info, warning, error and fatal, with named children and a printf-like
// form (Infof, Errorf, ... with the verbs of base/format.h).
//
// A Logger writes to one Sink: JSON lines (the global logger), the coloured
// console form (what bot developers follow), or nowhere. A fatal entry ends
// the process with a failure status once written.
//
// Thread-safety: Logger is an immutable value, cheap to copy; sinks serialise
// their writes. Every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kavex::base {

enum class Level { kDebug = -1, kInfo = 0, kWarn = 1, kError = 2, kFatal = 5 };

std::string_view LevelName(Level level);  // "debug", "info", "warn", "error", "fatal"

// A named value attached to a log entry.
struct Field {
  template <typename T>
  Field(std::string k, const T& v) : key(std::move(k)), value(ToJson(v)) {}
  // A protobuf message is rendered only when the entry is written (a
  // disabled level costs nothing): it is kept by address, and an argument of
  // the logging call outlives it. Logger::With renders at once.
  template <HasShortDebugString T>
  Field(std::string k, const T& m)
      : key(std::move(k)), deferred_(&m), render_([](const void* p) -> nlohmann::json {
          return static_cast<const T*>(p)->ShortDebugString();
        }) {}

  // Fills `value` of a deferred field.
  void Render() {
    if (render_ == nullptr) return;
    value = render_(deferred_);
    render_ = nullptr;
    deferred_ = nullptr;
  }

  std::string key;
  nlohmann::json value;

 private:
  const void* deferred_ = nullptr;
  nlohmann::json (*render_)(const void*) = nullptr;

  static nlohmann::json ToJson(const char* v) { return v ? std::string(v) : std::string(); }
  static nlohmann::json ToJson(std::string_view v) { return std::string(v); }
  static nlohmann::json ToJson(const std::string& v) { return v; }
  static nlohmann::json ToJson(const Error& v) { return v.Message(); }
  static nlohmann::json ToJson(Duration v) { return FormatDuration(v); }
  static nlohmann::json ToJson(const nlohmann::json& v) { return v; }
  template <typename T>
    requires std::is_arithmetic_v<T>
  static nlohmann::json ToJson(T v) {
    return v;
  }
  template <std::size_t N>
  static nlohmann::json ToJson(const char (&v)[N]) {
    return std::string(v);
  }
};

struct LogEntry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string_view logger;  // the logger's name, may be empty
  std::string_view message;
  const std::vector<Field>& fields;
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Write(const LogEntry& entry) = 0;
};

// JSON lines: {"level":"info","ts":"<ISO 8601>","logger":"...","msg":"...",<fields>}.
// Entries below `min` are dropped. With `thin_repeats`, an identical message
// at one level passes 100 times per second, then one time in 100.
std::shared_ptr<Sink> NewJsonSink(std::FILE* out, Level min, bool thin_repeats);
// Human-readable lines: time, level in capitals (coloured), name, message,
// fields as a JSON object.
std::shared_ptr<Sink> NewConsoleSink(std::FILE* out, Level min, bool colour);
std::shared_ptr<Sink> NewDiscardSink();
// Keeps every entry in memory; for tests, which can also wait for an entry
// written by another thread.
class MemorySink : public Sink {
 public:
  struct Record {
    Level level;
    std::string logger;
    std::string message;
    nlohmann::json fields;
  };
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& entry) override ABSL_LOCKS_EXCLUDED(mu_);
  std::vector<Record> Records() const ABSL_LOCKS_EXCLUDED(mu_);
  // Whether some entry's message contains `text`.
  bool Contains(std::string_view text) const ABSL_LOCKS_EXCLUDED(mu_);
  // How many entries have exactly this message.
  int Count(std::string_view message) const ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until `count` entries (counting those written already) have a
  // message containing `text`, or until `timeout` has passed. Whether they
  // came.
  bool WaitFor(std::string_view text, Duration timeout, int count = 1) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  int CountContaining(std::string_view text) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable absl::Mutex mu_;
  std::vector<Record> records_ ABSL_GUARDED_BY(mu_);
};

class Logger {
 public:
  Logger();  // discards everything
  explicit Logger(std::shared_ptr<Sink> sink);

  // A child logger; names join with a dot ("match.sub").
  Logger Named(std::string_view name) const;
  // A child logger that adds these fields to every entry.
  Logger With(std::vector<Field> fields) const;

  bool Enabled(Level level) const;
  // Whether it writes nothing at any level: a caller may skip building the
  // fields of With and of its entries.
  bool Silent() const { return !Enabled(Level::kFatal); }
  const std::string& Name() const { return name_; }

  void Log(Level level, std::string_view message, std::vector<Field> fields = {}) const;
  void Debug(std::string_view m, std::vector<Field> f = {}) const { Log(Level::kDebug, m, std::move(f)); }
  void Info(std::string_view m, std::vector<Field> f = {}) const { Log(Level::kInfo, m, std::move(f)); }
  void Warn(std::string_view m, std::vector<Field> f = {}) const { Log(Level::kWarn, m, std::move(f)); }
  void Error(std::string_view m, std::vector<Field> f = {}) const { Log(Level::kError, m, std::move(f)); }
  [[noreturn]] void Fatal(std::string_view m, std::vector<Field> f = {}) const;

  template <typename... A>
  void Debugf(std::string_view format, const A&... args) const {
    if (Enabled(Level::kDebug)) Log(Level::kDebug, Sprintf(format, args...));
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... args) const {
    if (Enabled(Level::kInfo)) Log(Level::kInfo, Sprintf(format, args...));
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... args) const {
    if (Enabled(Level::kWarn)) Log(Level::kWarn, Sprintf(format, args...));
  }
  template <typename... A>
  void Errorf(std::string_view format, const A&... args) const {
    if (Enabled(Level::kError)) Log(Level::kError, Sprintf(format, args...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... args) const {
    Fatal(Sprintf(format, args...));
  }

 private:
  std::shared_ptr<Sink> sink_;
  std::string name_;
  std::vector<Field> fields_;
};

}  // namespace kavex::base
