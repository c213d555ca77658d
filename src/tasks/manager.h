// The service manager: runs the long-running components of one command as
// tasks, and stops all of them as soon as one ends or the process receives
// SIGINT, SIGTERM or SIGQUIT.
//
// Stop signals reach the manager through a signalfd, never through a signal
// handler: main calls BlockStopSignals() before any thread exists, so every
// thread inherits the blocked mask and the three signals stay pending until
// the manager's watcher reads them. Once a shutdown has begun the queue is
// closed: later signals stay pending and change nothing.
//
// Thread-safety: AddTask is called before Run; Run is called once; Shutdown
// may be called from any thread, any number of times (only the first call
// does anything).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/signal.h"

namespace kavex::tasks {

// A long-running component. Start blocks for the life of the component and
// returns when it ends; Stop asks it to end within the token's deadline.
class Task {
 public:
  virtual ~Task() = default;
  virtual std::string Name() const = 0;
  virtual base::Error Start() = 0;
  virtual base::Error Stop(const base::ContextPtr& ctx) = 0;
};
using TaskPtr = std::shared_ptr<Task>;

// The manager writes its messages with Infof and Errorf.
using Logger = base::Logger;

// Blocks SIGINT, SIGTERM and SIGQUIT in the calling thread. Called first
// thing in main, before any thread starts, so that every thread inherits it.
void BlockStopSignals();

// The manager's queue of stop signals: one reader waits for SIGINT, SIGTERM
// or SIGQUIT until the queue is closed.
class SignalQueue {
 public:
  SignalQueue();
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // Blocks until a stop signal arrives (returns its number) or the queue is
  // closed (returns 0). A closed queue returns 0 at once, even when a signal
  // is pending.
  int Receive();
  // Wakes the reader; from then on no signal is taken from the process.
  void Close();

 private:
  int signal_fd_ = -1;
  int wake_fd_ = -1;
  std::atomic<bool> closed_{false};
  base::Signal closed_signal_;  // for a queue whose descriptors could not be made
};

class Manager {
 public:
  explicit Manager(Logger logger);
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Time limit given to all Stop calls of a shutdown.
  base::Duration MaxWaitingStop = std::chrono::seconds(5);

  // Appends tasks, in order. Called before Run.
  void AddTask(std::vector<TaskPtr> tasks);
  template <typename... T>
  void AddTask(T... tasks) {
    AddTask(std::vector<TaskPtr>{std::move(tasks)...});
  }

  // Runs every task on a thread of its own plus the signal watcher; the end
  // of any task (with or without an error) or a stop signal shuts all of them
  // down. Returns once every task's Start has returned, with the first error
  // a Start returned, or none.
  base::Error Run();

  // Stops every task concurrently with `ctx` as their token and returns the
  // first error of a Stop. Only the first call does anything; later calls
  // return none.
  base::Error Shutdown(const base::ContextPtr& ctx);

 private:
  struct underlyingTask {
    TaskPtr task;
  };
  std::vector<underlyingTask> underlyingTasks_;
  const Logger logger_;
  std::once_flag stopOnce_;
  SignalQueue mainSignal_;
};

std::unique_ptr<Manager> NewManager(Logger logger);

}  // namespace kavex::tasks
