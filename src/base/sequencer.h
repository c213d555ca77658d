// Lets work that was ordered under one lock run in that order without it.
//
// A caller takes a ticket while it holds the lock that orders the work, lets
// the lock go, and runs the work with RunInTurn, which waits for every
// earlier ticket's work to have run. Every ticket taken must be run exactly
// once, or the later ones wait for ever.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>

namespace kavex::base {

class Sequencer {
 public:
  uint64_t Take() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    return taken_++;
  }

  template <typename Work>
  void RunInTurn(uint64_t ticket, Work&& work) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      absl::MutexLock lock(&mu_);
      const auto my_turn = [this, ticket]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return next_ == ticket; };
      mu_.Await(absl::Condition(&my_turn));
    }
    struct Next {
      Sequencer& s;
      ~Next() { s.Advance(); }
    } next{*this};
    work();
  }

 private:
  void Advance() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    next_++;
  }

  absl::Mutex mu_;
  uint64_t taken_ ABSL_GUARDED_BY(mu_) = 0;
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;  // the ticket whose turn it is
};

}  // namespace kavex::base
