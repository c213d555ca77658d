// One match of a league, played on this machine: a "kavex play" server on
// a free port with both teams' programs, in the match's own folder.
//
//   <output>/<match id>/match.kavex   the record
//                       result.json   the server's result
//                       server.log, home.log, away.log
//                       failed.json   when the match could not be played
//
// The server gets the league's "play_args" and then the runner's own flags
// (--headless --exit-when-over --grpc-port --record-path --result-path
// --uuid); its team names come from HOME_TEAM_NAME and AWAY_TEAM_NAME. Once
// its port answers, the teams start with "--server 127.0.0.1:<port> --side
// home|away" appended to their commands. Every child runs in the league
// file's folder. When the server ends, the teams get SIGTERM and, a few
// seconds later, SIGKILL, with everything they started.
//
// Faults are results: a team that cannot start or crashes is left to the
// server, whose result blames it. A server that cannot start, or ends
// without a result, is tried once more; after that the match is failed.
//
// Thread-safety: PlayMatch may run for several matches at once; PortPool is
// shared by them.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "league/league_file.h"
#include "league/standings.h"
#include "result/result_file.h"

namespace kavex::league {

struct MatchFolder {
  std::string dir, record, result, server_log, home_log, away_log, failed, slurm_job;
};
MatchFolder FolderOf(const League& league, const ScheduledMatch& match);

// The match's settled result in its folder, if any (a result stopped from
// outside does not count).
std::optional<result::MatchResult> FinalResult(const League& league, const ScheduledMatch& match);

// TCP ports for the match servers: free when taken, and never handed to two
// matches of this runner at once.
class PortPool {
 public:
  // A port nothing listens on now; 0 when none could be found.
  int Take() ABSL_LOCKS_EXCLUDED(mu_);
  void Give(int port) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  absl::Mutex mu_;
  std::set<int> taken_ ABSL_GUARDED_BY(mu_);
};

struct PlayEnvironment {
  std::string kavex_binary;    // this program, absolute
  base::ContextPtr interrupt;  // done: stop the match in order
  PortPool* ports = nullptr;
  base::Duration server_ready_limit = std::chrono::seconds(30);
  base::Duration server_stop_grace = std::chrono::seconds(10);
  base::Duration team_grace = std::chrono::seconds(5);
};

enum class MatchStatus { kPlayed, kFailed, kInterrupted };

struct MatchOutcome {
  MatchStatus status = MatchStatus::kFailed;
  std::optional<result::MatchResult> result;  // kPlayed
  std::string error;                          // kFailed
};

MatchOutcome PlayMatch(const League& league, const ScheduledMatch& match, const PlayEnvironment& env);

// The absolute path of the running program.
std::string ThisProgram();

}  // namespace kavex::league
