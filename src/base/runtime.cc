#include "base/runtime.h"

#include <absl/synchronization/mutex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <cstring>
#include <string>
#include <thread>

namespace kavex::base {

void DisableLockCycleDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

bool RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  if (files.rlim_cur == files.rlim_max) return true;
  files.rlim_cur = files.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &files) == 0;
}

bool RunInBackground() {
  sched_param param{};
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;  // 0: the calling thread
}

bool RunWhenIdle() {
  sched_param param{};
  return sched_setscheduler(0, SCHED_IDLE, &param) == 0;
}

bool IdlePolicyIsReversible() {
  // Tried once, on a thread of its own: a thread that could not get out
  // would be of no further use.
  static const bool reversible = [] {
    bool ok = false;
    std::thread([&ok] { ok = RunWhenIdle() && RunInBackground(); }).join();
    return ok;
  }();
  return reversible;
}

CatchUpPriority::CatchUpPriority() : yielding_(IdlePolicyIsReversible() && RunWhenIdle()), idle_(yielding_) {
  if (!yielding_) RunInBackground();
}

void CatchUpPriority::Behind() {
  if (!yielding_ || !idle_) return;
  if (RunInBackground()) {
    idle_ = false;
  } else {
    yielding_ = false;  // refused after all: nothing better to do than stay
  }
}

void CatchUpPriority::CaughtUp() {
  if (yielding_ && !idle_) idle_ = RunWhenIdle();
}

void NameThisThread(const char* name) {
  const std::string kept(name, strnlen(name, 15));  // the kernel takes 15 characters and the terminator
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace kavex::base
