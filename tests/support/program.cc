/*
 * Runs a program as a child process for a test and collects its wait status and standard error.
 * Both constructors go through Start, which uses posix_spawn, or fork and exec when a file size
 * limit must be set first; Command spawns by itself. Each successful start ends in WatchExit,
 * whose background task reaps the child and hands the status to exit_. WaitExit and the destructor
 * wait on that future first and join the drain thread after it, since the drain ends only once the
 * pipe's write ends are closed.
 */
#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavex::e2e {

TempDir::TempDir(const std::string& prefix) {
  // mkdtemp overwrites the six X's in place, so it needs this writable copy, which then holds the
  // real name.
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all reports failure instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// fork and exec, for what posix_spawn cannot set; standard error goes to
// `err_pipe`. Between the two the child makes only async-signal-safe calls.
pid_t StartLimited(const char* binary, char* const argv[], int err_pipe, rlim_t file_size) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  const int out = ::open("/dev/null", O_WRONLY);
  // dup2 leaves close-on-exec off on descriptors 1 and 2, so they survive the exec while the
  // pipe's own ends close. A failure here shows up as exit code 127, not as a failed start.
  if (out < 0 || ::dup2(err_pipe, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
  const struct rlimit limit = {file_size, file_size};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  ::execve(binary, argv, environ);
  ::_exit(127);
}

}  // namespace

Program::Program(const std::vector<std::string>& args, const std::string& stderr_path,
                 std::optional<rlim_t> file_size_limit, const std::string& stdout_path) {
  const char* binary = std::getenv("KAVEX_BINARY");
  if (binary == nullptr) {
    ADD_FAILURE() << "KAVEX_BINARY is not set (ctest sets it)";
    return;
  }
  Start(binary, args, stderr_path, file_size_limit, stdout_path);
}

Program::Program(const Binary& binary, const std::vector<std::string>& args, const std::string& stderr_path,
                 const std::string& stdout_path) {
  Start(binary.path.c_str(), args, stderr_path, std::nullopt, stdout_path);
}

void Program::Start(const char* binary, const std::vector<std::string>& args, const std::string& stderr_path,
                    std::optional<rlim_t> file_size_limit, const std::string& stdout_path) {
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers are taken once argv_text is complete, because growing it could move the strings.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = 0;
  if (file_size_limit) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << std::strerror(errno);
      return;
    }
    pid_ = StartLimited(binary, argv.data(), fds[1], *file_size_limit);
    // errno is saved before close can change it.
    if (pid_ < 0) rc = errno;
    ::close(fds[1]);
    // Reads until end of file, which comes only because the parent has closed its own write end
    // above.
    drain_ = std::thread([in = fds[0], stderr_path] {
      std::ofstream out(stderr_path, std::ios::binary | std::ios::trunc);
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.write(buffer, n);
        // Flushed per read so that a test can follow the file while the program runs.
        out.flush();
      }
      ::close(in);
    });
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (stdout_path.empty()) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    // posix_spawn returns the error number itself, so errno is not consulted.
    rc = posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
  }
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  WatchExit();
}

std::unique_ptr<Program> Program::Command(const std::vector<std::string>& command, const std::string& stderr_path,
                                          const std::vector<std::string>& env) {
  std::unique_ptr<Program> program(new Program());
  if (command.empty()) {
    ADD_FAILURE() << "no command";
    return program;
  }
  std::vector<std::string> argv_text = command, env_text = env;
  // The caller's entries go first, so a lookup from the front, like glibc's getenv, finds "A=1"
  // before an inherited "A=2".
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&program->pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << command[0] << ": " << std::strerror(rc);
    program->pid_ = -1;
    return program;
  }
  program->WatchExit();
  return program;
}

void Program::WatchExit() {
  exit_ = std::async(std::launch::async, [pid = pid_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // This is the raw wait status: on Linux exit code 3 gives 768 and death by SIGKILL gives 9, so
    // callers need WIFEXITED and WEXITSTATUS.
    return status;
  });
}

Program::~Program() {
  // After WaitExit has taken the status, exit_ is no longer valid and nothing is killed.
  if (pid_ > 0 && exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ::kill(pid_, SIGKILL);
    exit_.wait();
  }
  if (drain_.joinable()) drain_.join();
}

void Program::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Program::WaitExit(std::chrono::seconds limit) {
  // A future yields its value once, so later calls answer from status_.
  if (status_) return status_;
  // A program that never started also gives nothing, at once; started() tells the two cases apart.
  if (!exit_.valid() || exit_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  status_ = exit_.get();
  if (drain_.joinable()) drain_.join();  // the whole standard error is in its file
  return status_;
}

}  // namespace kavex::e2e
