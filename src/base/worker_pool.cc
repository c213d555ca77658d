/*
 * Splits each batch into items of shared state and job index, on one queue that all workers drain.
 * A job can be reached twice, by a worker popping its item and by RunAll's caller walking the
 * batch, so RunOne lets a per-job claim decide who runs it. The state's count of remaining jobs
 * releases the waiters when it reaches zero.
 */
#include "base/worker_pool.h"

#include <absl/time/time.h>

#include <atomic>
#include <optional>

#include "base/runtime.h"

namespace kavex::base {

struct WorkerPool::Batch::State {
  // jobs must stay declared before claimed and done, whose sizes are read from it once it has been
  // filled.
  explicit State(std::vector<std::function<void()>> j) : jobs(std::move(j)), claimed(jobs.size()), done(jobs.size()) {
    for (auto& c : claimed) c.store(false);
    for (auto& d : done) d.store(false);
    remaining = jobs.size();
  }
  std::vector<std::function<void()>> jobs;
  std::vector<std::atomic<bool>> claimed;
  std::vector<std::atomic<bool>> done;
  bool AllFinished() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return remaining == 0; }
  absl::Mutex mu;
  size_t remaining ABSL_GUARDED_BY(mu);
};

void WorkerPool::Batch::Wait() {
  if (!state_) return;
  absl::MutexLock lock(&state_->mu, absl::Condition(state_.get(), &State::AllFinished));
}

bool WorkerPool::Batch::WaitFor(Duration timeout) {
  if (!state_) return true;
  absl::MutexLock lock(&state_->mu);
  return state_->mu.AwaitWithTimeout(absl::Condition(state_.get(), &State::AllFinished), absl::FromChrono(timeout));
}

bool WorkerPool::Batch::Finished(size_t index) const { return state_ && state_->done[index].load(); }

WorkerPool::WorkerPool(size_t threads, Threads kind, std::string name) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this, kind, name] { Loop(kind, name); });
}

// Jobs already queued still run: Loop returns only once stopping_ is set and the queue is empty.
WorkerPool::~WorkerPool() {
  {
    absl::MutexLock lock(&mu_);
    stopping_ = true;
  }
  queued_.SignalAll();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::RunOne(const Item& item) {
  auto& s = *item.batch;
  bool expected = false;
  if (!s.claimed[item.index].compare_exchange_strong(expected, true)) return false;
  s.jobs[item.index]();
  // Set before the count drops, so once Wait returns, Finished is true for every job.
  s.done[item.index].store(true);
  {
    absl::MutexLock lock(&s.mu);
    s.remaining--;
  }
  return true;
}

void WorkerPool::Loop(Threads kind, const std::string& name) {
  if (kind == Threads::kBackground) RunInBackground();
  std::optional<CatchUpPriority> priority;
  if (kind == Threads::kIdle) priority.emplace(&hurry_);
  if (!name.empty()) NameThisThread(name.c_str());
  for (;;) {
    Item item;
    size_t waiting;
    if (priority && QueueEmpty()) priority->CaughtUp();
    {
      absl::MutexLock lock(&mu_);
      while (!stopping_ && queue_.empty()) queued_.Wait(&mu_);
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      waiting = queue_.size();
    }
    // The job just taken is not counted: with 6 queued, 5 remain and the thread counts as behind;
    // with 5 queued, 4 remain and its policy stays as it is. Once behind, it stays so until it
    // finds the queue empty.
    if (priority && waiting > kIdleBacklog) priority->Behind();
    RunOne(item);
  }
}

bool WorkerPool::QueueEmpty() {
  absl::MutexLock lock(&mu_);
  return queue_.empty();
}

WorkerPool::Batch WorkerPool::Submit(std::vector<std::function<void()>> jobs) {
  Batch batch;
  batch.state_ = std::make_shared<Batch::State>(std::move(jobs));
  const size_t n = batch.state_->jobs.size();
  if (n == 0) return batch;
  {
    absl::MutexLock lock(&mu_);
    for (size_t i = 0; i < n; i++) queue_.push_back(Item{batch.state_, i});
  }
  // Wake one worker per job: waking them all for a batch smaller than the
  // pool costs a context switch per idle worker, for nothing.
  if (n >= threads_.size()) {
    queued_.SignalAll();
  } else {
    for (size_t i = 0; i < n; i++) queued_.Signal();
  }
  return batch;
}

void WorkerPool::RunAll(std::vector<std::function<void()>> jobs) {
  Batch batch = Submit(std::move(jobs));
  if (!batch.state_) return;
  // Help: claim whatever the workers have not started yet.
  for (size_t i = 0; i < batch.state_->jobs.size(); i++) RunOne(Item{batch.state_, i});
  // Only jobs claimed by other threads can still be unfinished here. Items whose jobs the caller
  // ran may still be queued; a worker that pops one finds it claimed and drops it.
  batch.Wait();
}

}  // namespace kavex::base
