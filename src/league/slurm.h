// The Slurm executor of the league: the matches without a result go to the
// cluster as one job array, whose task i plays match i of the schedule with
// "kavex league LEAGUE.json --output DIR --task i" (server and teams on the
// task's node, on ports free there). The array runs at most "parallel"
// tasks at once ("--array=...%parallel"), one CPU each unless the league's
// "slurm.sbatch_args" say otherwise.
//
// The runner talks to Slurm only through its commands, found in PATH:
// sbatch submits (the batch script is written to <output>/slurm/, with
// every path in it quoted for the shell), squeue follows the tasks, sacct
// says how a task that left no result ended (with job-completion data,
// "sacct -c", when the cluster keeps no accounting), and scancel cancels
// the array when the league is interrupted. Each task writes its Slurm job
// id into its match folder (slurm_job) for sacct.
//
// Thread-safety: runs on the calling thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "league/league_file.h"
#include "league/match_play.h"
#include "league/standings.h"

namespace kavex::league {

struct SlurmOptions {
  std::string kavex_binary;
  base::ContextPtr interrupt;
  base::Duration poll = std::chrono::seconds(2);
  // Longest wait for the array to go once it was cancelled.
  base::Duration cancel_wait = std::chrono::seconds(60);
};

// The lines of the batch script for the league.
std::string BatchScript(const League& league, const std::string& kavex_binary);
// "0-3,5,7-8": the indices as Slurm array ranges.
std::string ArrayRanges(const std::vector<int>& indices);

// Submits `pending` and follows the array until every task has ended (or,
// once interrupted and cancelled, until it is gone or cancel_wait passed);
// `finished` is called on this thread for each task as it ends.
base::Error RunOnSlurm(const League& league, const std::vector<ScheduledMatch>& pending, const SlurmOptions& options,
                       const std::function<void(const ScheduledMatch&, const MatchOutcome&)>& finished);

}  // namespace kavex::league
