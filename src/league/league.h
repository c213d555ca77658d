// "kavex league LEAGUE.json": plays every match of a league that has no
// result yet and writes its table.
//
// Executors:
//   local  (default) the matches on this machine, "parallel" at a time;
//   slurm  one Slurm job array (sbatch), one task per match, each task
//          running "kavex league LEAGUE.json --output DIR --task N" on its
//          node; the runner follows the array with squeue, asks sacct how
//          the tasks without a result ended, and writes the same table. The
//          output folder must be on a file system the nodes share.
//
// Output: one folder per match (see match_play.h), standings.json and
// standings.md (see standings.h), and on standard output a line for every
// finished match with how many are done, the time so far and an estimate of
// what is left. Runs are resumable: a match with a settled result is never
// played again. SIGINT, SIGTERM or SIGQUIT stop the matches in progress in
// order (their servers end them, then their teams are ended) and keep what
// is finished; the table is written from it. One runner at a time per
// output folder (a lock file, <output>/.lock).
//
// Exit status: 0 when every match has a result, 1 when some failed, 2 for a
// refused league file or output folder, 130 when interrupted.
//
// Thread-safety: runs on the main thread; the local executor plays each
// match on a thread of its own.
#pragma once

#include <string>

#include "base/logger.h"

namespace kavex::league {

struct LeagueCommand {
  std::string file;
  std::string output;              // replaces the file's "output" when set
  std::string executor = "local";  // "local" or "slurm"
  int task = -1;                   // a Slurm task: play only this match of the schedule
};

int RunLeague(const LeagueCommand& command, const base::Logger& global);

}  // namespace kavex::league
