/*
 * Keeps the armed functions in a map ordered by deadline and ticket, beside an index from ticket
 * to deadline; the two change together under one mutex. Arm fills both, while Disarm and TakeDue
 * remove from both, so whichever reaches an entry first decides whether its function runs. Run
 * sleeps until the first deadline and then leaves the work to RunDue.
 */
#include "stream/watchdog.h"

#include "base/runtime.h"

namespace kavex::stream {

Watchdog::Watchdog() {
  thread_ = std::thread([this] {
    base::NameThisThread("kavex-watchdog");
    Run();
  });
}

Watchdog::Watchdog(Manual) {}

Watchdog::~Watchdog() {
  {
    // Set under mu_, so that the thread cannot find stopping_ false, miss the notify and then
    // sleep on. A batch already taken still runs to its end before the join returns.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Watchdog> Watchdog::Shared() {
  static std::mutex mu;
  static std::weak_ptr<Watchdog> current;
  std::lock_guard lock(mu);
  std::shared_ptr<Watchdog> dog = current.lock();
  if (!dog) {
    dog = std::make_shared<Watchdog>();
    current = dog;
  }
  return dog;
}

uint64_t Watchdog::Arm(base::TimePoint deadline, std::function<void()> expired) {
  std::lock_guard lock(mu_);
  const uint64_t ticket = next_++;
  armed_.emplace(std::make_pair(deadline, ticket), std::move(expired));
  tickets_.emplace(ticket, deadline);
  if (deadline < wake_at_) {
    wake_at_ = deadline;
    cv_.notify_one();
  }
  return ticket;
}

bool Watchdog::Disarm(uint64_t ticket) {
  if (ticket == 0) return false;
  std::lock_guard lock(mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  armed_.erase(std::make_pair(it->second, ticket));
  tickets_.erase(it);
  return true;
}

size_t Watchdog::Armed() const {
  std::lock_guard lock(mu_);
  return armed_.size();
}

std::vector<std::function<void()>> Watchdog::TakeDue(base::TimePoint now) {
  std::vector<std::function<void()>> due;
  std::lock_guard lock(mu_);
  while (!armed_.empty() && armed_.begin()->first.first <= now) {
    auto node = armed_.extract(armed_.begin());
    tickets_.erase(node.key().second);
    due.push_back(std::move(node.mapped()));
  }
  return due;
}

size_t Watchdog::RunDue(base::TimePoint now) {
  std::vector<std::function<void()>> due = TakeDue(now);
  for (auto& f : due) f();
  return due.size();
}

void Watchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      wake_at_ = base::TimePoint::max();
      cv_.wait(lock);
      continue;
    }
    // A disarmed deadline is not taken out of the wait: the thread wakes at
    // it and looks again.
    const base::TimePoint first = armed_.begin()->first.first;
    if (first > base::Clock::now()) {
      wake_at_ = first;
      cv_.wait_until(lock, first);
      continue;
    }
    // Unlocked because the functions may arm and disarm. wake_at_ keeps its past value meanwhile,
    // so arming a later deadline does not notify; the loop looks at armed_ again before it sleeps.
    lock.unlock();
    RunDue(base::Clock::now());
    lock.lock();
  }
}

}  // namespace kavex::stream
