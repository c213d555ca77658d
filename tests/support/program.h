// What the end-to-end tests share: the program under test run as a child
// process, a private temporary directory, whole-file reads.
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

// "kavex <args>" (the binary named by KAVEX_BINARY, which ctest sets), its
// standard error kept in a file and its standard output dropped. Killed at
// the end if it still runs. With `file_size_limit` the program runs under
// that limit of bytes per file (RLIMIT_FSIZE, set in the child before it
// starts the program; the signal dispositions are left as they are); its
// standard error then goes through a pipe, so that the limit does not cut it.
// With `stdout_path` (and no size limit) standard output goes to that file.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::string& stderr_path,
          std::optional<rlim_t> file_size_limit = std::nullopt, const std::string& stdout_path = "");
  // Any other program: `command` is the program (looked up in PATH when it
  // has no slash) and its arguments; `env` entries ("NAME=value") come
  // before this process's environment.
  static std::unique_ptr<Program> Command(const std::vector<std::string>& command, const std::string& stderr_path,
                                          const std::vector<std::string>& env = {});
  // Another program of the build (example_team): `binary` is its path.
  struct Binary {
    std::string path;
  };
  Program(const Binary& binary, const std::vector<std::string>& args, const std::string& stderr_path,
          const std::string& stdout_path = "");
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // The wait status, or nothing when the program still runs after `limit`.
  std::optional<int> WaitExit(std::chrono::seconds limit);

 private:
  Program() = default;
  void WatchExit();

  void Start(const char* binary, const std::vector<std::string>& args, const std::string& stderr_path,
             std::optional<rlim_t> file_size_limit, const std::string& stdout_path);
  pid_t pid_ = -1;
  std::future<int> exit_;
  std::thread drain_;  // copies the pipe of standard error to its file
  std::optional<int> status_;
};

}  // namespace kavex::e2e
