// The league file ("kavex league LEAGUE.json"): the teams, how many rounds,
// how many matches at once, where the results go and what every match
// server is given.
//
//   {"teams": [{"name": "Foxes", "command": ["build/bin/example_team"]}, ...],
//    "rounds": 1, "parallel": 2, "output": "league-out",
//    "play_args": ["--timer-mode", "rush"],
//    "slurm": {"partition": "short", "sbatch_args": ["--time=00:30:00"]}}
//
// Only "teams" is required. Relative paths are relative to the league file's
// folder: "output", a team program given with a slash, and, since every team
// and server runs in that folder, any path in a command or in "play_args".
// A malformed file is refused with a message that names the key.
//
// Thread-safety: plain values.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace kavex::league {

struct TeamEntry {
  std::string name;
  // The program and its arguments; the runner appends
  // "--server host:port --side home|away".
  std::vector<std::string> command;
};

struct SlurmSettings {
  std::string partition;                 // empty: the cluster's default
  std::vector<std::string> sbatch_args;  // given to sbatch as they are
};

struct League {
  std::string file;      // the league file, absolute
  std::string base_dir;  // its folder: where every child runs
  std::vector<TeamEntry> teams;
  int rounds = 1;
  int parallel = 1;
  std::string output;  // absolute
  std::vector<std::string> play_args;
  SlurmSettings slurm;
};

// The flags the runner gives every match server itself; "play_args" may not
// hold them.
const std::vector<std::string>& RunnerPlayFlags();

// Reads and checks the league file. `output` (the --output flag), when not
// empty, replaces the file's "output" (relative to the working directory);
// `default_parallel` applies when the file gives no "parallel".
base::Result<League> LoadLeague(const std::string& path, const std::string& output, int default_parallel);

// Parses the text of a league file found at `path` (used for messages and
// relative paths).
base::Result<League> ParseLeague(const std::string& text, const std::string& path, const std::string& output,
                                 int default_parallel);

// A team's name as it may stand in a folder name: letters, digits, '-', '_'
// and '.', everything else '_'.
std::string FolderSafe(const std::string& name);

}  // namespace kavex::league
