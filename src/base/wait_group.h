// A counter of unfinished work that can be waited for.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/format.h"

namespace kavex::base {

class WaitGroup {
 public:
  void Add(int n = 1) {
    std::lock_guard lock(mu_);
    count_ += n;
    if (count_ <= 0) cv_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return count_ <= 0; });
  }
  // False when the timeout passed with work still unfinished.
  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace kavex::base
