// A counter of unfinished work that can be waited for.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include "base/format.h"

namespace kavex::base {

class WaitGroup {
 public:
  void Add(int n = 1) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    count_ += n;
  }
  void Done() { Add(-1); }
  void Wait() ABSL_LOCKS_EXCLUDED(mu_) { absl::MutexLock lock(&mu_, absl::Condition(this, &WaitGroup::Finished)); }
  // False when the timeout passed with work still unfinished.
  bool WaitFor(Duration timeout) ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return mu_.AwaitWithTimeout(absl::Condition(this, &WaitGroup::Finished), absl::FromChrono(timeout));
  }

 private:
  bool Finished() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return count_ <= 0; }

  absl::Mutex mu_;
  int count_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace kavex::base
