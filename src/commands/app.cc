#include "commands/app.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/runtime.h"
#include "config/command_line.h"
#include "config/configuration.h"
#include "commands/export.h"
#include "commands/gym.h"
#include "commands/initialisers.h"
#include "commands/play.h"
#include "commands/replay.h"
#include "league/league.h"
#include "tasks/manager.h"

namespace kavex::commands {
namespace {

int RunVersion(const base::Logger& global) {
  // Nothing runs the service manager here: the stop signals keep their usual
  // effect while the check runs.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  CheckNerVersion(kVersion, global);
  std::printf("Server version: %s\n", kVersion);
  std::fflush(stdout);
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  base::DisableLockCycleDetection();
  // The web viewer holds a connection per browser.
  base::RaiseOpenFileLimit();
  // Before any thread exists, so that every thread inherits the mask and the
  // stop signals reach only the service manager.
  tasks::BlockStopSignals();

  base::Logger global = NewGlobalLogger();

  auto defaults = config::GetDefaultConfig();
  if (!defaults.ok()) global.Fatal("bad configuration", {{"error", defaults.error()}});
  config::Configuration config = std::move(defaults).value();

  config::CommandLine command_line = config::DefineCommandLine(config);
  const config::ParseOutcome outcome =
      config::ParseCommandLine(command_line, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (outcome.error) FatalUsage(global, "failure executing arguments", outcome.error, outcome.hint);
  global = GlobalLoggerFor(config, global);

  switch (outcome.command) {
    case config::Command::kNone:
      std::fputs(outcome.help.c_str(), stdout);
      return 0;
    case config::Command::kPlay:
      return RunPlay(config, global);
    case config::Command::kReplay:
      return RunReplay(config, global);
    case config::Command::kGym:
      return RunGym(config, global);
    case config::Command::kVersion:
      return RunVersion(global);
    case config::Command::kLeague: {
      const config::LeagueArgs& args = *command_line.league_args;
      return league::RunLeague({args.file, args.output, args.executor, args.task}, global);
    }
    case config::Command::kExport:
      return RunExport(config, global);
  }
  return 0;
}

}  // namespace kavex::commands
