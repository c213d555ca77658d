// What the end-to-end tests and the benchmarks share to run programs: the
// program under test (or any other) as a child process with its output in
// files, a private temporary directory, whole-file reads, and how a wait
// status reads.
//
// Thread-safety: a Program and a TempDir belong to the thread that made them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/wait.h"

namespace kavex::e2e {

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kavex-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// The lines of a text, without their line feeds; empty lines are kept.
std::vector<std::string> Lines(const std::string& text);

// Whether a wait status is a normal exit with `code`.
bool ExitedWith(std::optional<int> status, int code);
// "exit status 1", "killed by signal 9", "still running".
std::string DescribeStatus(std::optional<int> status);

// What an ended child process used (from wait4).
struct Usage {
  double cpu_seconds = 0;
  double peak_rss_mb = 0;
  double context_switches = 0;  // voluntary and involuntary
};

// A child process, killed at the end if it still runs. Its standard error
// goes to a file (and standard output too, when a path is given; otherwise
// nowhere). Without a standard error path the program gets a temporary
// directory of its own, with both outputs kept there ("stderr", "stdout").
// The child starts with no signal blocked, and without KAVEX_VERSION_HOST
// unless `env` sets it: no test asks the outside world for a version by
// accident.
class Program {
 public:
  // "kavex <args>": the binary named by KAVEX_BINARY, which ctest sets. With
  // `file_size_limit` the program runs under that limit of bytes per file
  // (RLIMIT_FSIZE, set in the child before it starts the program; the signal
  // dispositions are left as they are); its standard error then goes through
  // a pipe, so that the limit does not cut it, and its standard output
  // nowhere. `env` entries ("NAME=value") come before this process's
  // environment.
  Program(const std::vector<std::string>& args, const std::string& stderr_path = "",
          std::optional<rlim_t> file_size_limit = std::nullopt, const std::string& stdout_path = "",
          const std::vector<std::string>& env = {});
  // Any other program: `command` is the program (looked up in PATH when it
  // has no slash) and its arguments.
  static std::unique_ptr<Program> Command(const std::vector<std::string>& command, const std::string& stderr_path = "",
                                          const std::vector<std::string>& env = {});
  // Another program of the build (example_team): `binary` is its path.
  struct Binary {
    std::string path;
  };
  Program(const Binary& binary, const std::vector<std::string>& args, const std::string& stderr_path = "",
          const std::string& stdout_path = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The wait status, or nothing when the program still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = kWait);
  // Signal `sig`, then the wait status within `limit` (nothing when it still
  // runs; the destructor kills it).
  std::optional<int> Stop(int sig, std::chrono::milliseconds limit = kWait);
  // What the ended program used; nothing while it runs.
  std::optional<Usage> ResourceUsage() const { return usage_; }

  // Its output so far, from the files.
  std::string Stderr() const { return ReadFile(stderr_path_); }
  std::string Stdout() const { return stdout_path_.empty() ? std::string() : ReadFile(stdout_path_); }
  const std::string& StderrPath() const { return stderr_path_; }
  // Whether standard error holds `text` before `limit` passes or the program
  // ends (then: whether it held it at the end).
  bool WaitForStderr(const std::string& text, std::chrono::milliseconds limit = kWait);

 private:
  Program() = default;
  void UseOwnDirectory(const std::string& stderr_path, const std::string& stdout_path);
  void Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool search_path);
  void WatchExit();

  std::unique_ptr<TempDir> own_dir_;  // when the caller gave no output paths
  std::string stderr_path_, stdout_path_;
  pid_t pid_ = -1;
  std::future<std::pair<int, Usage>> exit_;
  std::thread drain_;  // copies the pipe of standard error to its file
  std::optional<int> status_;
  std::optional<Usage> usage_;
};

}  // namespace kavex::e2e
