/*
 * Runs a program as a child process so that a test can signal it, wait for it and search its
 * standard error. Ordinarily posix_spawn points the child's output straight at files; with a file
 * size limit, fork and exec are used and a thread copies standard error from a pipe to its file.
 * Both ways end in WatchExit, whose background task alone reaps the child and collects its
 * resource usage. WaitExit takes that result once and keeps it for later calls.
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
#include <set>
#include <sstream>

#include "support/wait.h"

extern char** environ;

namespace kavex::e2e {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `tmpl` holds the real name only after this call.
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is not thrown, which in a destructor would end the test
  // process.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The text "a\n\nb\n" gives "a", "" and "b": blank lines are kept, but the final newline adds
  // none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool ExitedWith(std::optional<int> status, int code) {
  // False for a program still running or killed by a signal, whatever `code` is.
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string DescribeStatus(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

namespace {

constexpr const char* kVersionHost = "KAVEX_VERSION_HOST";

// `extra` ("NAME=value") first, then this process's environment less the
// names `extra` sets and less the version host.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& extra) {
  std::set<std::string> names = {kVersionHost};
  // The name is what stands before the first '=', so "A=1" displaces an inherited "A=2" but leaves
  // "AB=3".
  for (const auto& e : extra) names.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env = extra;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (names.count(entry.substr(0, entry.find('='))) == 0) env.push_back(entry);
  }
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged while they are used. The
// null at the end is how exec finds the end of the list.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& t : texts) pointers.push_back(t.data());
  pointers.push_back(nullptr);
  return pointers;
}

// fork and exec, for what posix_spawn cannot set; standard error goes to
// `err_pipe`. Between the two the child makes only async-signal-safe calls.
pid_t StartLimited(const char* binary, char* const argv[], char* const envp[], int err_pipe, rlim_t file_size) {
  // A signal mask survives fork and exec, so the child sets this empty one; otherwise signals
  // blocked in the test's thread would stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  const pid_t pid = ::fork();
  // The parent leaves here, also with -1 when fork failed; errno is then still set for the caller.
  if (pid != 0) return pid;
  const int out = ::open("/dev/null", O_WRONLY);
  // Descriptors made by dup2 do not inherit close-on-exec, so 1 and 2 stay open in the program
  // while the pipe's own descriptors close. A failed step shows up to the parent as exit status
  // 127.
  if (out < 0 || ::dup2(err_pipe, 2) < 0 || ::dup2(out, 1) < 0) ::_exit(127);
  const struct rlimit limit = {file_size, file_size};
  // The limit carries over exec. It applies to files and not to pipes, so standard error sent
  // through the pipe is not cut short by it.
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(127);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(binary, argv, envp);
  ::_exit(127);
}

const char* KavexBinary() {
  const char* binary = std::getenv("KAVEX_BINARY");
  if (binary == nullptr) ADD_FAILURE() << "KAVEX_BINARY is not set (ctest sets it)";
  return binary;
}

}  // namespace

void Program::UseOwnDirectory(const std::string& stderr_path, const std::string& stdout_path) {
  stderr_path_ = stderr_path;
  stdout_path_ = stdout_path;
  // With a path given for standard error no directory is made, and an empty standard output path
  // stays empty, which Spawn turns into /dev/null.
  if (!stderr_path_.empty()) return;
  own_dir_ = std::make_unique<TempDir>("kavex-program");
  stderr_path_ = own_dir_->Path("stderr");
  if (stdout_path_.empty()) stdout_path_ = own_dir_->Path("stdout");
}

Program::Program(const std::vector<std::string>& args, const std::string& stderr_path,
                 std::optional<rlim_t> file_size_limit, const std::string& stdout_path,
                 const std::vector<std::string>& env) {
  const char* binary = KavexBinary();
  if (binary == nullptr) return;
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  if (!file_size_limit) {
    UseOwnDirectory(stderr_path, stdout_path);
    Spawn(argv_text, env, /*search_path=*/false);
    return;
  }
  stderr_path_ = stderr_path;
  // Built before the fork, because the child may not allocate memory.
  std::vector<std::string> env_text = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(argv_text), envp = Pointers(env_text);
  int fds[2];
  // Close-on-exec keeps the ends out of other programs started meanwhile; a stray write end there
  // would keep the drain thread from seeing end of file.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = StartLimited(binary, argv.data(), envp.data(), fds[1], *file_size_limit);
  // errno is saved before close can change it. The parent's write end must go, or the drain
  // thread's read would never return 0.
  const int rc = pid_ < 0 ? errno : 0;
  ::close(fds[1]);
  drain_ = std::thread([in = fds[0], path = stderr_path_] {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(in, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.write(buffer, n);
      // Flushed after each chunk so that WaitForStderr can find the text while the program still
      // runs.
      out.flush();
    }
    ::close(in);
  });
  // The drain thread is already running here, but with no write end left it reads end of file and
  // finishes; the destructor joins it.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  WatchExit();
}

Program::Program(const Binary& binary, const std::vector<std::string>& args, const std::string& stderr_path,
                 const std::string& stdout_path) {
  UseOwnDirectory(stderr_path, stdout_path);
  std::vector<std::string> argv_text = {binary.path};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  Spawn(argv_text, {}, /*search_path=*/false);
}

std::unique_ptr<Program> Program::Command(const std::vector<std::string>& command, const std::string& stderr_path,
                                          const std::vector<std::string>& env) {
  std::unique_ptr<Program> program(new Program());
  if (command.empty()) {
    ADD_FAILURE() << "no command";
    return program;
  }
  program->UseOwnDirectory(stderr_path, "");
  program->Spawn(command, env, /*search_path=*/true);
  return program;
}

void Program::Spawn(const std::vector<std::string>& argv_text, const std::vector<std::string>& env,
                    bool search_path) {
  // Copied because exec takes pointers to mutable characters.
  std::vector<std::string> args = argv_text, env_text = ChildEnvironment(env);
  std::vector<char*> argv = Pointers(args), envp = Pointers(env_text);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.empty() ? "/dev/null" : stdout_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Without this flag the mask set above would be ignored.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  // These calls return the error number instead of setting errno.
  const int rc = search_path ? posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data())
                             : posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv_text[0] << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  WatchExit();
}

void Program::WatchExit() {
  // Captures the pid by value, so the task does not touch the Program. Waiting with wait4 yields
  // the usage of this one child along with its status.
  exit_ = std::async(std::launch::async, [pid = pid_] {
    int status = 0;
    rusage ru{};
    while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
    }
    Usage usage;
    // User plus system time: 1 s 200000 us and 0 s 300000 us make 1.5 seconds.
    usage.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    usage.peak_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
    usage.context_switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
    return std::make_pair(status, usage);
  });
}

Program::~Program() {
  // The future from std::async blocks in its destructor until the child is reaped, so a program
  // still running is killed first. Once WaitExit has taken the result, exit_ is no longer valid
  // and no signal is sent.
  if (pid_ > 0 && exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ::kill(pid_, SIGKILL);
    exit_.wait();
  }
  if (drain_.joinable()) drain_.join();
}

void Program::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Program::WaitExit(std::chrono::milliseconds limit) {
  // A future gives its result only once, so later calls answer from the stored status.
  if (status_) return status_;
  // A timeout leaves the future untouched, so the caller may wait again. A program that never
  // started gives nullopt without waiting.
  if (!exit_.valid() || exit_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  const auto [status, usage] = exit_.get();
  status_ = status;
  usage_ = usage;
  if (drain_.joinable()) drain_.join();  // the whole standard error is in its file
  return status_;
}

std::optional<int> Program::Stop(int sig, std::chrono::milliseconds limit) {
  Signal(sig);
  return WaitExit(limit);
}

bool Program::WaitForStderr(const std::string& text, std::chrono::milliseconds limit) {
  // Also stops polling once the program has exited or if it never started, instead of using up the
  // whole limit.
  Eventually([&] {
    return Stderr().find(text) != std::string::npos || !exit_.valid() ||
           exit_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }, limit);
  // Searched again because the poll may have ended on the exit, and text written just before it
  // still counts.
  return Stderr().find(text) != std::string::npos;
}

}  // namespace kavex::e2e
