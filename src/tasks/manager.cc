/*
 * Runs each task on its own thread beside a watcher thread that waits for a stop signal. Whichever
 * thread finishes first enters Shutdown, which closes the signal queue and calls every task's Stop
 * in parallel; the other threads then pass through the same call without effect. Run joins them
 * all, so it returns only after every Start has returned and the stops are done.
 */
#include "tasks/manager.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

namespace kavex::tasks {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  return set;
}

// The first error that any of several threads reports.
class FirstError {
 public:
  // Later errors are dropped, so the order of the calls decides which one is reported.
  void Keep(const base::Error& err) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    if (!first_) first_ = err;
  }
  base::Error Get() const ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return first_;
  }

 private:
  mutable absl::Mutex mu_;
  base::Error first_ ABSL_GUARDED_BY(mu_);
};

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalQueue::SignalQueue() {
  const sigset_t set = StopSignals();
  // Blocking here too keeps the calling thread from taking the signals
  // itself; main has blocked them for every thread already.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so a read that finds no signal after poll returns an error and Receive goes
  // round again instead of hanging.
  signal_fd_ = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SignalQueue::~SignalQueue() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

int SignalQueue::Receive() {
  // Without the eventfd nothing could interrupt a poll, so this reader waits for Close alone and
  // takes no signals.
  if (wake_fd_ < 0) {
    closed_signal_.Wait();
    return 0;
  }
  while (!closed_.load()) {
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    // With no signalfd, only the wake descriptor is polled and the queue can still be closed.
    const nfds_t n = signal_fd_ >= 0 ? 2 : 1;
    if (poll(fds, n, -1) < 0 && errno != EINTR) return 0;
    // Checked again after poll, so that when a signal and Close arrive together, Close wins and
    // the signal stays pending.
    if (closed_.load()) break;
    if (n == 2 && (fds[1].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        return static_cast<int>(info.ssi_signo);
      }
    }
  }
  return 0;
}

void SignalQueue::Close() {
  // Setting the flag before waking the reader guarantees that the woken reader sees it. The
  // eventfd is never read back, so it stays readable and a later poll would return at once too.
  if (closed_.exchange(true)) return;
  closed_signal_.Fire();
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  }
}

Manager::Manager(Logger logger) : logger_(std::move(logger)) {}

void Manager::AddTask(std::vector<TaskPtr> tasks) {
  for (auto& t : tasks) underlyingTasks_.push_back(underlyingTask{std::move(t)});
}

base::Error Manager::Run() {
  // The time limit starts when a thread enters here and covers the Stop calls, not the Starts: a
  // Start that never returns keeps Run waiting. The error of Shutdown is dropped, as each failed
  // Stop has been logged by then.
  const auto shutdown = [this] {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), MaxWaitingStop);
    Shutdown(ctx);
    cancel();
  };

  FirstError first;
  std::vector<std::thread> runners;
  // One thread per task plus the watcher: three tasks make four threads.
  runners.reserve(underlyingTasks_.size() + 1);
  for (const auto& entry : underlyingTasks_) {
    runners.emplace_back([this, &shutdown, &first, task = entry.task] {
      const std::string name = task->Name();
      logger_.Infof("[%s]: starting task", name);
      base::Error err = task->Start();
      if (err) {
        logger_.Infof("[%s] interrupted: %s", name, err);
        // Kept before the shutdown runs, so the task that ended first is the
        // one reported, not one that failed because it was being stopped.
        first.Keep(err);
      }
      shutdown();
    });
  }
  runners.emplace_back([this, &shutdown] {
    if (mainSignal_.Receive() != 0) logger_.Infof("external request to stop");
    shutdown();
  });
  for (auto& r : runners) r.join();
  return first.Get();
}

base::Error Manager::Shutdown(const base::ContextPtr& ctx) {
  FirstError result;
  // call_once also makes concurrent callers wait until the first has finished, so no runner leaves
  // before all stops are done. A caller that comes later finds its own `result` empty.
  std::call_once(stopOnce_, [&] {
    // Releases the watcher when a task's end began the shutdown; otherwise Run would wait in join
    // for a signal that may never come.
    mainSignal_.Close();
    std::vector<std::thread> stops;
    stops.reserve(underlyingTasks_.size());
    for (const auto& entry : underlyingTasks_) {
      stops.emplace_back([&, task = entry.task] {
        const std::string name = task->Name();
        logger_.Infof("[%s]: stopping task", name);
        base::Error err = task->Stop(ctx);
        if (err) {
          logger_.Errorf("[%s] error stopping task: %s", name, err);
          result.Keep(err);
          return;
        }
        logger_.Infof("[%s]: task stopped", name);
      });
    }
    // The stop threads refer to `ctx` and `result`, so they must end before this call returns.
    for (auto& s : stops) s.join();
  });
  return result.Get();
}

std::unique_ptr<Manager> NewManager(Logger logger) { return std::make_unique<Manager>(std::move(logger)); }

}  // namespace kavex::tasks
