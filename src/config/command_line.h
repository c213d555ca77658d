// The command line of the program "kavex": the root command with the flags
// every sub-command inherits (and --version), and the sub-commands play,
// replay, gym, version and help. Every flag writes straight into one field of
// a Configuration. A sub-command's help lists its own flags and, of the
// inherited ones, only those it uses.
//
// Thread-safety: none; the command line is built, parsed and used on the
// main thread at start-up.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/configuration.h"

namespace kavex::config {

// Each Define* returns a sub-command whose flags are bound to `config`'s
// fields; `config` must outlive it. The caller attaches it to the root.
std::shared_ptr<CLI::App> DefinePlayCommand(Configuration& config);
// The record file (the one positional argument) goes to ReplaySource.
std::shared_ptr<CLI::App> DefineReplayCommand(Configuration& config);
std::shared_ptr<CLI::App> DefineRLAssistantCommand(Configuration& config);
// The record file (the one positional argument) goes to ExportSource.
std::shared_ptr<CLI::App> DefineExportCommand(Configuration& config);

// What the league command is given: the league file (its one positional
// argument), --output, --executor and, for one task of a Slurm job array,
// --task.
struct LeagueArgs {
  std::string file;
  std::string output;
  std::string executor = "local";
  int task = -1;
};
std::shared_ptr<CLI::App> DefineLeagueCommand(LeagueArgs& args);

enum class Command { kNone, kPlay, kReplay, kGym, kVersion, kLeague, kExport };

// The root command and its sub-commands, in the order play, replay, gym,
// version, help, league, export.
struct CommandLine {
  std::unique_ptr<CLI::App> root;
  CLI::App* play = nullptr;
  CLI::App* replay = nullptr;
  CLI::App* gym = nullptr;
  CLI::App* version = nullptr;
  CLI::App* help = nullptr;  // "help [command]": the help of a command
  std::shared_ptr<bool> show_version = std::make_shared<bool>(false);  // --version
  CLI::App* league = nullptr;
  std::unique_ptr<LeagueArgs> league_args = std::make_unique<LeagueArgs>();
  CLI::App* export_ = nullptr;
};
CommandLine DefineCommandLine(Configuration& config);

struct ParseOutcome {
  // The sub-command to run; kNone when there is nothing to run (help).
  Command command = Command::kNone;
  // Text to print on standard output and end with success: the help asked
  // for, or the root's help when no sub-command was given.
  std::string help;
  // The parser's refusal (unknown flag or command, malformed value, wrong
  // number of arguments, flags that exclude each other).
  base::Error error;
  // With an error: one line that tells where the usage is explained
  // ("Run 'kavex help play' for usage.").
  std::string hint;
};

// The hint line for a usage error of `command` ("play"; empty for the root).
std::string UsageHint(const std::string& command);

// Parses `args` (without the program's name) into the configuration the
// command line was defined on. A CommandLine is parsed once.
ParseOutcome ParseCommandLine(CommandLine& cl, const std::vector<std::string>& args);

// Loads the access tokens named by `config.TokensFile` (a JSON object whose
// keys are "HOME-7"-style player keys or "HOME"/"AWAY", each mapped to a
// non-empty string) into `config.PlayerToken`. Nothing to do when no file is
// given. Error texts never contain a token.
base::Error LoadPlayerTokens(Configuration& config);

}  // namespace kavex::config
