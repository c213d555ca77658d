// The start-up of the play command: every component of a match server, built
// in order and wired together, handed to one service manager.
//
// Thread-safety: Play and RunPlay run on the main thread; the service they
// build runs its tasks on the manager's threads.
#pragma once

#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "metrics/metrics.h"
#include "tasks/grpc_server.h"
#include "tasks/manager.h"

namespace grpc {
class Service;
}
namespace kavex {
class GameSnapshot;
}
namespace kavex::match {
class Match;
}  // namespace kavex::match
namespace kavex::rules {
class Debugger;
class MatchObserver;
class Mutator;
}  // namespace kavex::rules

namespace kavex::commands {

// What a command built on the play start-up adds to it (the gym).
struct PlayOptions {
  // Served on the match's gRPC server after its own services. Borrowed: they
  // must outlive the PlayService.
  std::vector<grpc::Service*> ExtraServices;
  // Told of the match's states and turns.
  std::shared_ptr<rules::MatchObserver> Observer;
  // The turn's order sets applied by side and number, not in arrival order.
  bool OrderedApplication = false;
};

// The match server of one play command. It owns every component; destroying
// it after the manager's Run has returned takes them down in the reverse
// order of their construction.
class PlayService {
 public:
  ~PlayService();
  PlayService(const PlayService&) = delete;
  PlayService& operator=(const PlayService&) = delete;

  tasks::Manager& Manager();
  tasks::GrpcServer& GrpcServer();
  // The metrics the server exposes (on the viewer's GET /metrics and the
  // metrics port); a command built on it may add its own before Run.
  const std::shared_ptr<metrics::Registry>& Metrics();
  // Closes the game recorder, when the match is recorded; none otherwise.
  base::Error CloseRecorder(const base::ContextPtr& ctx);
  // The write error that ended the record before the match did; none when
  // the record is whole or the match is not recorded.
  base::Error RecordError() const;
  // Writes the result file now if the match ended without a game-over event
  // (it could not end within the stop limit); returns why the result file
  // could not be written, none when it was or none is asked for. Call it
  // once the manager's Run has returned.
  base::Error FinishResult();
  // Writes the timings of the played turns to the file named by
  // KAVEX_TURN_STATS at start-up; none when it was not set. Call it once the
  // manager's Run has returned.
  base::Error WriteTurnStats();

  // The match itself, for a command that drives it in the same process.
  match::Match& PlayerFacingMatch();
  rules::Debugger& Debugger();
  rules::Mutator& Judge();
  const std::shared_ptr<GameSnapshot>& Snapshot();

  struct Parts;

 private:
  friend base::Result<std::unique_ptr<PlayService>> Play(config::Configuration config, const base::Logger& global,
                                                         PlayOptions options);
  PlayService();
  std::unique_ptr<Parts> parts_;
};

// Builds the match server: loggers, version check, metrics, broadcaster (and
// the recorder), diffuser, referee, snapshot, debugger and remote control,
// the match, the Game endpoint, the gRPC server with its services, the gRPC
// listener, and the manager with the web viewer's tasks (unless headless),
// "metrics-server" (with a metrics port), "game", "grpc-server" and
// "exit-when-over" (with --exit-when-over; the result keeper follows the
// match with --result-path or --exit-when-over); then logs "starting
// service" with every address served. Nothing runs yet except the background
// version check. When the environment variable KAVEX_TURN_STATS names a file,
// the match times every turn (see machine/turn_stats.h).
base::Result<std::unique_ptr<PlayService>> Play(config::Configuration config, const base::Logger& global,
                                                PlayOptions options = {});

// The play run action: validates the configuration, builds the server, runs
// it until it is stopped, and closes the recording. Every failure is fatal
// on `global`; returns the exit status of an orderly stop: 0, or 1 when the
// record file could not be written to the end (an error on `global` says so).
int RunPlay(config::Configuration config, const base::Logger& global);

// Logs `message` at fatal level with the field `error` on `global`, writes
// `hint` on a line of its own on standard error, and ends the process with
// a failure status: a command line that could not be used.
[[noreturn]] void FatalUsage(const base::Logger& global, std::string_view message, const base::Error& error,
                             const std::string& hint);

}  // namespace kavex::commands
