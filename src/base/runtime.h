// Process-wide settings a program makes once, at start.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <sys/types.h>

#include <atomic>
#include <vector>

namespace kavex::base {

// The Abseil libraries of this platform come with lock-cycle detection
// switched on: every absl::Mutex acquisition (gRPC's and our own) is recorded
// in a global graph, a few percent of a busy server's CPU, and a lock order
// that closes a cycle aborts the process. Programs turn the check off at
// start; tests keep it, so that they check the order of the locks they take.
void DisableLockCycleDetection();

// Makes the calling thread a background one: it keeps its fair share of the
// CPU, but its waking up never preempts a running thread (Linux's batch
// policy). A thread the match hands work to (record lines, watchers' writes)
// then costs the match the hand-over only, instead of taking its processor
// the moment it is woken. False when the system refused; the thread then
// runs as before.
bool RunInBackground();

// Makes the calling thread an idle one: Linux's idle policy, a weight far
// below even nice 19's, so that in effect it runs on a processor that has
// nothing else to run and its work hardly delays any other thread's. False
// when the system refused.
bool RunWhenIdle();

// Whether a thread of this process may leave the idle policy for the batch
// one (RunInBackground) once in it: the system lets any thread in, but out
// only with the right to raise its priority (CAP_SYS_NICE, or a nice
// resource limit that allows it). Found out once per process.
bool IdlePolicyIsReversible();

// Takes the threads of CatchUpPriority objects out of the idle policy for
// good, from any thread: their work is wanted now (the program is stopping,
// say). A thread at the idle policy may wait for a processor for as long as
// other threads keep them busy, so it cannot be asked to move by itself:
// Now changes its policy from outside, at once.
//
// Thread-safety: every operation may be called from any thread. The lock is
// only ever held by threads outside the idle policy, so Now never waits for
// a thread that is starved of processors.
class Hurry {
 public:
  // From now on every thread registered, and every thread registered later,
  // runs at the batch policy.
  void Now();
  bool Hurried() const { return hurried_.load(); }

 private:
  friend class CatchUpPriority;
  void Register(pid_t thread);
  void Unregister(pid_t thread);

  std::atomic<bool> hurried_{false};
  absl::Mutex mu_;
  std::vector<pid_t> threads_ ABSL_GUARDED_BY(mu_);
};

// The calling thread's share of the processors for work that is not urgent
// while it keeps up: it runs at the idle policy, in effect only on a
// processor that has nothing else to do, so that its work hardly takes a core
// from anyone. Once its owner says it has fallen behind it takes the batch
// policy (its fair share) until it says it has caught up. Where the system
// would not let a thread leave the idle policy (IdlePolicyIsReversible), it
// keeps the batch one throughout. A `hurry` (optional; it must outlive the
// object) takes the thread out of the idle policy for good. Construct it and
// use it on the thread itself.
class CatchUpPriority {
 public:
  explicit CatchUpPriority(Hurry* hurry = nullptr);
  ~CatchUpPriority();
  CatchUpPriority(const CatchUpPriority&) = delete;
  CatchUpPriority& operator=(const CatchUpPriority&) = delete;
  void Behind();
  void CaughtUp();

 private:
  Hurry* const hurry_;
  const pid_t thread_;
  bool yielding_;
  bool idle_;
};

// Raises the process's soft limit of open files to its hard limit, so that
// a server may hold as many connections as the system lets it (the soft
// limit is often 1024). False when the limit could not be read or set.
bool RaiseOpenFileLimit();

// Names the calling thread as `top -H`, `ps -L` and profilers show it (at
// most 15 characters are kept).
void NameThisThread(const char* name);

}  // namespace kavex::base
