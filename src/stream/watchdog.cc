/*
 * Keeps callbacks ordered by deadline and runs each one not disarmed in time. Arm and Disarm
 * update two maps in step under mu_, one by deadline and one by ticket. The thread loops between
 * sleeping until the first deadline and running what is due; a Manual watchdog has no thread and
 * relies on RunDue.
 */
#include "stream/watchdog.h"

#include <absl/time/time.h>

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
    absl::MutexLock lock(&mu_);
    // Set under mu_, so the thread cannot check the flag and then miss the signal. Deadlines still
    // armed are dropped without running.
    stopping_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
}

std::shared_ptr<Watchdog> Watchdog::Shared() {
  ABSL_CONST_INIT static absl::Mutex mu(absl::kConstInit);
  static std::weak_ptr<Watchdog> current ABSL_GUARDED_BY(mu);
  absl::MutexLock lock(&mu);
  std::shared_ptr<Watchdog> dog = current.lock();
  if (!dog) {
    dog = std::make_shared<Watchdog>();
    current = dog;
  }
  return dog;
}

uint64_t Watchdog::Arm(base::TimePoint deadline, std::function<void()> expired) {
  absl::MutexLock lock(&mu_);
  const uint64_t ticket = next_++;
  armed_.emplace(std::make_pair(deadline, ticket), std::move(expired));
  tickets_.emplace(ticket, deadline);
  // With the thread asleep until 100, a deadline of 150 leaves it asleep, while 80 wakes it to
  // shorten its wait.
  if (deadline < wake_at_) {
    wake_at_ = deadline;
    wake_.Signal();
  }
  return ticket;
}

bool Watchdog::Disarm(uint64_t ticket) {
  if (ticket == 0) return false;
  absl::MutexLock lock(&mu_);
  auto it = tickets_.find(ticket);
  if (it == tickets_.end()) return false;
  armed_.erase(std::make_pair(it->second, ticket));
  tickets_.erase(it);
  return true;
}

size_t Watchdog::Armed() const {
  absl::MutexLock lock(&mu_);
  return armed_.size();
}

std::vector<std::function<void()>> Watchdog::TakeDue(base::TimePoint now) {
  std::vector<std::function<void()>> due;
  absl::MutexLock lock(&mu_);
  // Equal deadlines come out in arming order, since the ticket breaks the tie.
  while (!armed_.empty() && armed_.begin()->first.first <= now) {
    auto node = armed_.extract(armed_.begin());
    tickets_.erase(node.key().second);
    due.push_back(std::move(node.mapped()));
  }
  return due;
}

size_t Watchdog::RunDue(base::TimePoint now) {
  std::vector<std::function<void()>> due = TakeDue(now);
  // mu_ is free again here, so a callback can call Arm or Disarm without deadlocking.
  for (auto& f : due) f();
  return due.size();
}

void Watchdog::Run() {
  while (WaitUntilDue()) RunDue(base::Clock::now());
}

bool Watchdog::WaitUntilDue() {
  absl::MutexLock lock(&mu_);
  while (!stopping_) {
    if (armed_.empty()) {
      wake_at_ = base::TimePoint::max();
      wake_.Wait(&mu_);
      continue;
    }
    // A disarmed deadline is not taken out of the wait: the thread wakes at
    // it and looks again.
    const base::TimePoint first = armed_.begin()->first.first;
    if (first <= base::Clock::now()) return true;
    wake_at_ = first;
    wake_.WaitWithTimeout(&mu_, absl::FromChrono(first - base::Clock::now()));
  }
  return false;
}

}  // namespace kavex::stream
