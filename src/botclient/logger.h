// The logger the bot client kit writes through.
//
// The kit never decides where its messages go: it talks to a Logger, and a
// bot program picks the implementation. DefaultLogger() gives the coloured
// console form most bot developers want, and a bot with its own logging
// implements Logger::Write. (Inside the server, botclient/structured_logger.h
// adapts the program's own structured logger.)
//
//   auto logger = botclient::DefaultLogger("home-7", botclient::LogLevel::kInfo);
//   logger->Infof("kicking towards (%d, %d)", target.x(), target.y());
//
// Thread-safety: the kit calls a Logger from several threads at once (the
// turn loop and the turn tasks); implementations must allow that.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/format.h"

namespace kavex::botclient {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kFatal };

class Logger {
 public:
  virtual ~Logger() = default;

  // Writes one finished message. This is the only operation an
  // implementation has to provide; a fatal message must end the process (if
  // Write returns, Fatalf ends it).
  virtual void Write(LogLevel level, const std::string& message) = 0;

  // The values in their default form, separated by blanks.
  template <typename... A>
  void Debug(const A&... values) {
    Write(LogLevel::kDebug, Join(values...));
  }
  // printf-like forms with the verbs %s %d %v %w %.2f %02d ...
  template <typename... A>
  void Debugf(std::string_view format, const A&... values) {
    Write(LogLevel::kDebug, base::Sprintf(format, values...));
  }
  template <typename... A>
  void Errorf(std::string_view format, const A&... values) {
    Write(LogLevel::kError, base::Sprintf(format, values...));
  }
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view format, const A&... values) {
    Write(LogLevel::kFatal, base::Sprintf(format, values...));
    std::fflush(nullptr);
    std::_Exit(1);
  }
  template <typename... A>
  void Infof(std::string_view format, const A&... values) {
    Write(LogLevel::kInfo, base::Sprintf(format, values...));
  }
  template <typename... A>
  void Warnf(std::string_view format, const A&... values) {
    Write(LogLevel::kWarn, base::Sprintf(format, values...));
  }

 private:
  template <typename... A>
  static std::string Join(const A&... values) {
    std::string out;
    bool first = true;
    ((out += (first ? "" : " ") + base::Sprintf("%v", values), first = false), ...);
    return out;
  }
};

// Human-readable coloured lines on standard error, named `name`, dropping
// entries below `min`.
std::shared_ptr<Logger> DefaultLogger(std::string_view name, LogLevel min = LogLevel::kInfo);

// A Logger that drops everything.
std::shared_ptr<Logger> DiscardLogger();

}  // namespace kavex::botclient
