/*
 * Starts programs in process groups of their own and collects their wait status. Spawn and
 * RunCommand both resolve the program with FindProgram and hand it to StartChild, which forks,
 * execs and learns of a failed start through a close-on-exec pipe. Spawn returns an object whose
 * Wait, Signal and Terminate work on the stored pid, while RunCommand reads the output to its end
 * and reaps the child itself. ChildProcess keeps the status from the first successful reap,
 * because the kernel hands it out only once.
 */
#include "league/child_process.h"

#include <absl/strings/str_split.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/signal.h"

extern char** environ;

namespace kavex::league {
namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  // Leaves -1 behind, so an early call is fine and the destructor then closes nothing.
  void Reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The program to execute: argv[0] itself when it holds a slash, else the
// first executable file of that name in PATH.
base::Result<std::string> FindProgram(const std::string& name) {
  if (name.empty()) return base::Error::New("empty program name");
  // Not checked here: if the path is bad, execve fails in the child and that error is reported.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  const std::vector<std::string> dirs = absl::StrSplit(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin", ':');
  for (const std::string& dir : dirs) {
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    struct stat st;
    // The regular-file test is needed because X_OK also succeeds on a directory that may be
    // searched.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return base::Errorf("%s: no such program in PATH", name);
}

// The runner's environment with `extra` added or replaced.
std::vector<std::string> Environment(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) {
    const std::string entry(*e);
    const std::string key = entry.substr(0, entry.find('='));
    if (extra.count(key) == 0) env.push_back(entry);
  }
  for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
  return env;
}

// Builds the null-terminated array that execve expects. The pointers lead into `texts`, which must
// outlive the result and stay unchanged.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// What failed in the child before the program ran: a step and its errno.
struct ChildFailure {
  // Index into kSteps.
  int step;
  int err;
};
constexpr const char* kSteps[] = {"could not enter the working directory", "could not start the program"};

// fork and exec. Between the two the child makes only async-signal-safe
// calls; everything it needs is prepared here beforehand.
base::Result<pid_t> StartChild(const std::string& program, std::vector<std::string> argv_text,
                               const std::map<std::string, std::string>& env_extra, const std::string& cwd, int in_fd,
                               int out_fd, int err_fd) {
  std::vector<std::string> env_text = Environment(env_extra);
  std::vector<char*> argv = Pointers(argv_text);
  std::vector<char*> envp = Pointers(env_text);
  int report[2];
  // O_CLOEXEC is how success shows: a successful execve closes the child's write end, and the
  // parent reads end of file.
  if (::pipe2(report, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  Fd report_in(report[0]), report_out(report[1]);
  // Taken before the fork, so that the child can notice a parent that died before PR_SET_PDEATHSIG
  // was set; that death would send no signal.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);  // the runner is gone already
    // The signal mask survives fork and execve, so what the runner blocks would stay blocked in
    // the program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    // execve returns only when it fails, so the write below is reached only after a failed step.
    ChildFailure failure{0, 0};
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      failure = {0, errno};
    } else {
      ::execve(program.c_str(), argv.data(), envp.data());
      failure = {1, errno};
    }
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that it holds before the caller signals the group
  // While the parent holds a write end too, the read below would never see end of file.
  report_out.Reset();
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report_in.fd, &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  // Reaped here because the caller gets no pid for this child, which would otherwise stay a
  // zombie.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::Errorf("%s %s: %s", kSteps[failure.step], failure.step == 0 ? cwd : program,
                        std::strerror(failure.err));
  }
  return pid;
}

}  // namespace

// A pidfd becomes readable when the process ends, which lets Wait sleep in poll. If pidfd_open
// fails, pidfd_ is -1 and Wait asks at intervals instead.
ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}

ChildProcess::~ChildProcess() {
  if (!status_) Terminate(base::Duration::zero());
  if (pidfd_ >= 0) ::close(pidfd_);
}

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return base::Error::New("no command");
  auto program = FindProgram(options.argv[0]);
  if (!program.ok()) return program.error();
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Fd log(options.log_path.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (null_in.fd < 0 || log.fd < 0) {
    return base::Errorf("could not open the log %s: %s", options.log_path, std::strerror(errno));
  }
  auto pid = StartChild(*program, options.argv, options.env, options.cwd, null_in.fd, log.fd, log.fd);
  if (!pid.ok()) return pid.error();
  return std::unique_ptr<ChildProcess>(new ChildProcess(*pid));
}

std::optional<int> ChildProcess::Wait(std::optional<base::Duration> timeout) {
  if (status_) return status_;
  // Fixed once, so that repeated polls do not lengthen the wait.
  const auto deadline = timeout ? std::optional(base::Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
      status_ = got == pid_ ? status : 0;
      return status_;
    }
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now());
      // waitpid has already been asked by now, so a zero timeout is a plain check, as Exited
      // needs.
      if (left.count() <= 0) return std::nullopt;
      // The cast drops the fraction, so one is added: with 5.7 ms left the poll gets 6 and does
      // not wake just short of the deadline. The cap keeps the value within an int.
      wait_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60000));
    }
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, wait_ms < 0 ? 60000 : wait_ms);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms < 0 ? 20 : std::min(wait_ms, 20)));
    }
  }
}

void ChildProcess::Signal(int sig) {
  // Nothing is sent once the status is known, since a reaped pid may be given to another process.
  if (!status_) ::kill(-pid_, sig);
}

int ChildProcess::Terminate(base::Duration grace) {
  if (!status_) {
    ::kill(-pid_, SIGTERM);
    if (grace > base::Duration::zero() && pidfd_ >= 0) {
      // Waits for the end without reaping it: the group keeps its id until
      // the rest of it is killed below.
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()));
    } else if (grace > base::Duration::zero()) {
      Wait(grace);
    }
  }
  ::kill(-pid_, SIGKILL);
  // Without a timeout Wait returns only with a status, so the dereference always has a value.
  return *Wait();
}

// A command killed by a signal has no exit status and does not count as success.
bool CommandOutput::Succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("no command");
  auto program = FindProgram(argv[0]);
  if (!program.ok()) return program.error();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Errorf("pipe: %s", std::strerror(errno));
  Fd out_read(out[0]), out_write(out[1]);
  Fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  auto pid = StartChild(*program, argv, {}, "", null_in.fd, out_write.fd, out_write.fd);
  if (!pid.ok()) return pid.error();
  out_write.Reset();
  CommandOutput result;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(out_read.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes when the last holder of the write end closes it, so a background process
    // that the command leaves with its output open delays the return.
    if (n <= 0) break;
    result.out.append(buffer, static_cast<size_t>(n));
  }
  // Reaped only after the pipe is drained: in the other order, a command with more output than the
  // pipe holds would block in write and never end.
  while (::waitpid(*pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

// Takes the raw wait status: on Linux 768 is 3 << 8 and gives "exit status 3", while 9 gives
// "killed by signal 9".
std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return base::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return base::Sprintf("killed by signal %d", WTERMSIG(status));
  return base::Sprintf("wait status %d", status);
}

}  // namespace kavex::league
