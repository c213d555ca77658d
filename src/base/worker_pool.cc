/*
 * Runs queued jobs on a fixed set of threads and tracks each batch in a state shared by its handle
 * and its queue items. Submit queues one item per job; Loop takes items from the front and passes
 * them to RunOne, which claims a job before running it. RunAll also claims jobs of its own batch
 * directly, so a worker may later take an item whose job is already claimed and skip it.
 */
#include "base/worker_pool.h"

#include <atomic>
#include <optional>

#include "base/runtime.h"

namespace kavex::base {

struct WorkerPool::Batch::State {
  explicit State(std::vector<std::function<void()>> j) : jobs(std::move(j)), claimed(jobs.size()), done(jobs.size()) {
    for (auto& c : claimed) c.store(false);
    for (auto& d : done) d.store(false);
    remaining = jobs.size();
  }
  std::vector<std::function<void()>> jobs;
  std::vector<std::atomic<bool>> claimed;
  std::vector<std::atomic<bool>> done;
  std::mutex mu;
  std::condition_variable cv;
  size_t remaining;  // guarded by mu
};

void WorkerPool::Batch::Wait() {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [this] { return state_->remaining == 0; });
}

bool WorkerPool::Batch::WaitFor(Duration timeout) {
  if (!state_) return true;
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [this] { return state_->remaining == 0; });
}

bool WorkerPool::Batch::Finished(size_t index) const { return state_ && state_->done[index].load(); }

WorkerPool::WorkerPool(size_t threads, Threads kind, std::string name) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; i++) threads_.emplace_back([this, kind, name] { Loop(kind, name); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool WorkerPool::RunOne(const Item& item) {
  auto& s = *item.batch;
  bool expected = false;
  if (!s.claimed[item.index].compare_exchange_strong(expected, true)) return false;
  s.jobs[item.index]();
  // Set before remaining drops, so once Wait returns, Finished is true for every job of the batch.
  s.done[item.index].store(true);
  {
    std::lock_guard lock(s.mu);
    if (--s.remaining == 0) s.cv.notify_all();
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
    {
      std::unique_lock lock(mu_);
      if (priority && queue_.empty()) {
        // The policy changes without the queue lock, so Submit is not held up by it; the wait
        // below tests the queue again and sees jobs added meanwhile.
        lock.unlock();
        priority->CaughtUp();
        lock.lock();
      }
      cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue is empty here only when stopping, so jobs still queued at destruction run before
      // the threads exit.
      if (queue_.empty()) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      waiting = queue_.size();
    }
    // The job just taken is not counted: with six queued, taking the first leaves five and calls
    // Behind, taking the second leaves four and does not.
    if (priority && waiting > kIdleBacklog) priority->Behind();
    RunOne(item);
  }
}

WorkerPool::Batch WorkerPool::Submit(std::vector<std::function<void()>> jobs) {
  Batch batch;
  batch.state_ = std::make_shared<Batch::State>(std::move(jobs));
  const size_t n = batch.state_->jobs.size();
  if (n == 0) return batch;
  {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < n; i++) queue_.push_back(Item{batch.state_, i});
  }
  // Wake one worker per job: waking them all for a batch smaller than the
  // pool costs a context switch per idle worker, for nothing.
  if (n >= threads_.size()) {
    cv_.notify_all();
  } else {
    for (size_t i = 0; i < n; i++) cv_.notify_one();
  }
  return batch;
}

void WorkerPool::RunAll(std::vector<std::function<void()>> jobs) {
  Batch batch = Submit(std::move(jobs));
  if (!batch.state_) return;
  // Help: claim whatever the workers have not started yet.
  for (size_t i = 0; i < batch.state_->jobs.size(); i++) RunOne(Item{batch.state_, i});
  // Every job is claimed by now, so this waits only for those other threads have taken, even when
  // the caller is itself a worker.
  batch.Wait();
}

}  // namespace kavex::base
