/*
 * Connects the kit's Logger interface to the program's base::Logger. An adapter passes each
 * finished message on to the method for its level, and the factory functions differ only in the
 * sink they put underneath: the console, nothing, or whatever the caller's logger uses.
 */
#include "botclient/logger.h"

#include <utility>

#include "base/logger.h"
#include "botclient/structured_logger.h"

namespace kavex::botclient {
namespace {

class StructuredLogger final : public Logger {
 public:
  explicit StructuredLogger(base::Logger logger) : logger_(std::move(logger)) {}

  void Write(LogLevel level, const std::string& message) override {
    switch (level) {
      case LogLevel::kDebug:
        logger_.Debug(message);
        break;
      case LogLevel::kInfo:
        logger_.Info(message);
        break;
      case LogLevel::kWarn:
        logger_.Warn(message);
        break;
      case LogLevel::kError:
        logger_.Error(message);
        break;
      case LogLevel::kFatal:
        logger_.Fatal(message);
    }
  }

 private:
  const base::Logger logger_;
};

// Maps level by level instead of casting, so the two enums need not share their order or values.
base::Level ToBase(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug:
      return base::Level::kDebug;
    case LogLevel::kInfo:
      return base::Level::kInfo;
    case LogLevel::kWarn:
      return base::Level::kWarn;
    case LogLevel::kError:
      return base::Level::kError;
    case LogLevel::kFatal:
      return base::Level::kFatal;
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return base::Level::kInfo;
}

}  // namespace

std::shared_ptr<Logger> NewLogger(base::Logger logger) { return std::make_shared<StructuredLogger>(std::move(logger)); }

std::shared_ptr<Logger> DefaultLogger(std::string_view name, LogLevel min) {
  // The minimum level is given to the sink, so the adapter above passes on messages of every
  // level.
  return NewLogger(base::Logger(base::NewConsoleSink(stderr, ToBase(min), true)).Named(name));
}

std::shared_ptr<Logger> DiscardLogger() { return NewLogger(base::Logger(base::NewDiscardSink())); }

}  // namespace kavex::botclient
