// Child processes of the league runner: the match servers, the teams and the
// Slurm commands. Each is started from an argument vector (never through a
// shell), with its standard input on /dev/null, in a process group of its
// own (so that ending it ends what it started, and a Ctrl-C at the terminal
// reaches only the runner, which stops the matches in order), with the
// signals the runner blocks unblocked, and with SIGTERM sent to it should the
// thread that started it die (the runner killed without a chance to clean
// up).
//
// Thread-safety: a ChildProcess is used by the thread that started it (Wait
// and Terminate may also come from one other thread at a time); different
// children are independent.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"

namespace kavex::league {

struct SpawnOptions {
  std::vector<std::string> argv;           // argv[0] without a slash is looked up in PATH
  std::map<std::string, std::string> env;  // added to (or replacing in) the runner's environment
  std::string cwd;                         // empty: the runner's
  std::string log_path;                    // standard output and error appended there; empty: /dev/null
};

class ChildProcess {
 public:
  // Starts the program. Fails when it cannot be started (no such file, not
  // executable, the log cannot be opened), with the reason.
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const SpawnOptions& options);
  // Ends the process group if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the process to end, at most `timeout` (none: for ever); its
  // wait status, or nothing while it still runs.
  std::optional<int> Wait(std::optional<base::Duration> timeout = std::nullopt);
  bool Exited() { return Wait(base::Duration::zero()).has_value(); }
  // Sends `sig` to the whole process group.
  void Signal(int sig);
  // SIGTERM to the group, `grace` for the process to end, then SIGKILL to
  // the group. Returns the wait status. The rest of the group gets SIGKILL
  // in any case: nothing it started outlives it.
  int Terminate(base::Duration grace);

 private:
  explicit ChildProcess(pid_t pid);
  pid_t pid_;
  int pidfd_ = -1;
  std::optional<int> status_;
};

// Runs a command to its end and returns (wait status, standard output and
// error, in the order written). For short commands (sbatch, squeue).
struct CommandOutput {
  int status = 0;
  std::string out;
  bool Succeeded() const;
};
base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv);

// "exit status 2", "killed by signal 9".
std::string DescribeStatus(int status);

}  // namespace kavex::league
