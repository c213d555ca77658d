// A fixed set of worker threads for fan-outs on hot paths (delivering an
// event to the listeners that need a thread of their own): no thread is
// created per job.
//
// A batch is released as a whole: every job of it is queued in one step, so
// no job of a batch starts before all of them are queued, and they start in
// the order given (shuffle it first for fairness).
//
// Thread-safety: every operation may be called from any thread, including
// from a job of the same pool.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/runtime.h"

namespace kavex::base {

class WorkerPool {
 public:
  // A batch in flight, to wait for.
  class Batch {
   public:
    // Blocks until every job of the batch has finished.
    void Wait();
    // False when the timeout passed with jobs still running or queued.
    bool WaitFor(Duration timeout);
    // Whether job `index` has finished.
    bool Finished(size_t index) const;

   private:
    friend class WorkerPool;
    struct State;
    std::shared_ptr<State> state_;
  };

  // kBackground: see RunInBackground. kIdle: for work that may wait while
  // the machine is busy; each thread keeps a CatchUpPriority and counts as
  // behind when more than kIdleBacklog jobs wait in the queue as it takes one,
  // caught up when it finds the queue empty.
  enum class Threads { kNormal, kBackground, kIdle };
  static constexpr size_t kIdleBacklog = 4;
  // `name`: the threads' name (see NameThisThread); empty keeps the creator's.
  explicit WorkerPool(size_t threads, Threads kind = Threads::kNormal, std::string name = {});
  ~WorkerPool() ABSL_LOCKS_EXCLUDED(mu_);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues every job and returns at once.
  Batch Submit(std::vector<std::function<void()>> jobs) ABSL_LOCKS_EXCLUDED(mu_);

  // Runs every job and returns when all have finished. The calling thread
  // runs jobs of its own batch too, so a full pool never stalls it.
  void RunAll(std::vector<std::function<void()>> jobs);

  size_t Size() const { return threads_.size(); }

  // For a kIdle pool: its threads leave the idle policy for good, at once
  // (see base::Hurry). Nothing for the other kinds.
  void Hurry() { hurry_.Now(); }

 private:
  struct Item {
    std::shared_ptr<Batch::State> batch;
    size_t index;
  };
  void Loop(Threads kind, const std::string& name) ABSL_LOCKS_EXCLUDED(mu_);
  bool QueueEmpty() ABSL_LOCKS_EXCLUDED(mu_);
  static bool RunOne(const Item& item);

  absl::Mutex mu_;
  absl::CondVar queued_;  // a job was queued, or the pool stops
  std::deque<Item> queue_ ABSL_GUARDED_BY(mu_);
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  base::Hurry hurry_;
  std::vector<std::thread> threads_;
};

}  // namespace kavex::base
