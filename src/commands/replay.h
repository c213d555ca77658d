// The start-up of the replay command: a record file played back to watchers.
// No match runs: the record reader feeds a broadcaster through the
// Replayer task, and a gRPC server serves the Broadcast service only, with
// the web viewer on the HTTP port unless the configuration is headless. The
// replay starts when the first spectator arrives (see replay/replayer.h): a gRPC
// watcher other than the viewer's own broker, or a browser opening the
// viewer's event stream.
//
// Thread-safety: Replay and RunReplay run on the main thread; the tasks run
// on the service manager's threads.
#pragma once

#include <string>

#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"

namespace kavex::commands {

// Builds the replay of the record file at `path` and runs it until the
// process is told to stop (no error) or the replay fails. Errors of the
// build: "failed to create the file reader: …", "failed to create the game
// reproducer: …", "failed on listen grpc port: …"; after that, the first
// error of a task (a line of the file that cannot be read). The stop signals
// are watched by the service manager.
base::Error Replay(config::Configuration config, const base::Logger& logger, const std::string& path);

// The replay run action: Replay of config.ReplaySource with the global
// logger. A failure is fatal: "game service could not be initialised" with
// the error. Returns the exit status of an orderly stop (0).
int RunReplay(config::Configuration config, const base::Logger& global);

}  // namespace kavex::commands
