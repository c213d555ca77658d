// Start-up helpers shared by the sub-commands: the global logger, the two
// loggers of a run, and the check for a newer server version.
//
// Thread-safety: every function may be called from any thread; a
// VersionCheck is owned by one thread.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "base/context.h"
#include "base/logger.h"
#include "config/configuration.h"

namespace kavex::commands {

// The server's version.
inline constexpr const char* kVersion = "v2.4";

// The environment variable naming the host of the maker's version endpoint.
// Unset or empty: no version check is made. A value starting with "http://"
// or "https://" is taken as the base address as it stands.
inline constexpr const char* kVersionHostVariable = "KAVEX_VERSION_HOST";

// JSON lines on `out`, info and above, identical messages thinned out after
// 100 in a second.
base::Logger NewGlobalLogger(std::FILE* out = stderr);

// Whether readable lines on `out` get colours: only on a terminal, and only
// while the environment variable NO_COLOR is unset or empty.
bool ColourWanted(std::FILE* out);

// The global logger once the command line is read: `global` (JSON lines)
// unless the configuration asks for text, then readable lines on `out` at
// the same level.
base::Logger GlobalLoggerFor(const config::Configuration& config, const base::Logger& global,
                             std::FILE* out = stderr);

// The first logger (what bot developers follow) and the second (internal
// messages) of a run; the level comes from Quiet and VerboseLog, the form
// from LogFormat. Quiet: both discard. Verbose: both write every entry from
// info up, JSON lines (`global`) unless the form is text. Otherwise the first
// writes from debug up, readable lines unless the form is json, and the
// second discards. Readable lines on `out` are coloured as ColourWanted says.
std::pair<base::Logger, base::Logger> InitializeLoggers(const config::Configuration& config,
                                                        const base::Logger& global, std::FILE* out = stderr);

// Asks the maker's version endpoint whether `version` is the latest, and
// logs a warning "new version available" on `logger` when it is not. Takes
// at most about 3 s, less when `ctx` ends; never fails and logs nothing
// else.
void CheckNerVersion(const std::string& version, const base::Logger& logger,
                     const base::ContextPtr& ctx = base::Context::Background());

// The same against the given base address ("https://host", "http://127.0.0.1:8000").
void CheckVersionAt(const std::string& base_url, const std::string& version, const base::Logger& logger,
                    const base::ContextPtr& ctx = base::Context::Background());

// The base address of the version endpoint from the environment, or empty.
std::string VersionEndpoint();

// CheckNerVersion on a thread of its own. Destroying it abandons a check
// still under way at once.
class VersionCheck {
 public:
  VersionCheck(std::string version, base::Logger logger);
  ~VersionCheck();
  VersionCheck(const VersionCheck&) = delete;
  VersionCheck& operator=(const VersionCheck&) = delete;

  // Waits until the check has ended.
  void Wait();

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

}  // namespace kavex::commands
