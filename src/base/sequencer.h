// Lets work that was ordered under one lock run in that order without it.
//
// A caller takes a ticket while it holds the lock that orders the work, lets
// the lock go, and runs the work with RunInTurn, which waits for every
// earlier ticket's work to have run. Every ticket taken must be run exactly
// once, or the later ones wait for ever.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kavex::base {

class Sequencer {
 public:
  uint64_t Take() {
    std::lock_guard lock(mu_);
    return taken_++;
  }

  template <typename Work>
  void RunInTurn(uint64_t ticket, Work&& work) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return next_ == ticket; });
    }
    struct Next {
      Sequencer& s;
      ~Next() {
        {
          std::lock_guard lock(s.mu_);
          s.next_++;
        }
        s.cv_.notify_all();
      }
    } next{*this};
    work();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t taken_ = 0;  // guarded by mu_
  uint64_t next_ = 0;   // guarded by mu_: the ticket whose turn it is
};

}  // namespace kavex::base
