#include "base/runtime.h"

#include <absl/synchronization/mutex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <unistd.h>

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

namespace {

bool BatchPolicyFor(pid_t thread) {
  sched_param param{};
  return sched_setscheduler(thread, SCHED_BATCH, &param) == 0;
}

}  // namespace

void Hurry::Now() {
  hurried_.store(true);
  absl::MutexLock lock(&mu_);
  for (pid_t thread : threads_) BatchPolicyFor(thread);
}

void Hurry::Register(pid_t thread) {
  absl::MutexLock lock(&mu_);
  threads_.push_back(thread);
}

void Hurry::Unregister(pid_t thread) {
  absl::MutexLock lock(&mu_);
  for (auto it = threads_.begin(); it != threads_.end(); ++it) {
    if (*it == thread) {
      threads_.erase(it);
      return;
    }
  }
}

// The thread registers with its hurry before it takes the idle policy, and
// leaves the idle policy before it unregisters: it never holds the hurry's
// lock at the idle policy.
CatchUpPriority::CatchUpPriority(Hurry* hurry)
    : hurry_(hurry), thread_(gettid()), yielding_(false), idle_(false) {
  if (hurry_ != nullptr) hurry_->Register(thread_);
  yielding_ = (hurry_ == nullptr || !hurry_->Hurried()) && IdlePolicyIsReversible() && RunWhenIdle();
  idle_ = yielding_;
  if (!yielding_) RunInBackground();
  // A hurry that came meanwhile may have found the thread batch already.
  if (hurry_ != nullptr && hurry_->Hurried()) Behind();
}

CatchUpPriority::~CatchUpPriority() {
  if (hurry_ == nullptr) return;
  Behind();
  hurry_->Unregister(thread_);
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
  if (!yielding_ || idle_ || (hurry_ != nullptr && hurry_->Hurried())) return;
  idle_ = RunWhenIdle();
  // A hurry between the check and the change found the thread at the batch
  // policy and left it there.
  if (idle_ && hurry_ != nullptr && hurry_->Hurried()) Behind();
}

void NameThisThread(const char* name) {
  const std::string kept(name, strnlen(name, 15));  // the kernel takes 15 characters and the terminator
  pthread_setname_np(pthread_self(), kept.c_str());
}

}  // namespace kavex::base
