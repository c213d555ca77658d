/*
 * Keeps a one-way flag and a map of callbacks under one mutex. Callbacks are stored until the flag
 * flips; after that, Subscribe runs them itself. WaitAny builds on this: it subscribes one shared
 * wake-up flag to every item, then sleeps and rechecks the items until one is done or the timeout
 * passes.
 */
#include "base/signal.h"

#include <absl/time/time.h>

#include <vector>

#include "base/context.h"

namespace kavex::base {

bool Signal::Fire() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    absl::MutexLock lock(&mu_);
    if (fired_) return false;
    fired_ = true;
    callbacks.swap(callbacks_);
  }
  // Runs with the lock released, so a callback may use this signal without deadlock. Map order
  // runs earlier subscribers first.
  for (auto& [handle, callback] : callbacks) callback();
  return true;
}

bool Signal::Fired() const {
  absl::MutexLock lock(&mu_);
  return fired_;
}

void Signal::Wait() const { absl::MutexLock lock(&mu_, absl::Condition(&fired_)); }

bool Signal::WaitFor(Duration timeout) const {
  absl::MutexLock lock(&mu_);
  return mu_.AwaitWithTimeout(absl::Condition(&fired_), absl::FromChrono(timeout));
}

uint64_t Signal::Subscribe(std::function<void()> callback) const {
  {
    absl::MutexLock lock(&mu_);
    if (!fired_) {
      const uint64_t handle = next_handle_++;
      callbacks_.emplace(handle, std::move(callback));
      return handle;
    }
  }
  callback();
  return 0;
}

void Signal::Unsubscribe(uint64_t handle) const {
  if (handle == 0) return;
  absl::MutexLock lock(&mu_);
  callbacks_.erase(handle);
}

Waitable::Waitable(const ContextPtr& c) : signal_(&c->DoneSignal()), context_(c.get()) {}

namespace {
struct Waiter {
  absl::Mutex mu;
  bool woken ABSL_GUARDED_BY(mu) = false;
};
}  // namespace

int WaitAny(std::initializer_list<Waitable> items, std::optional<Duration> timeout) {
  const auto is_done = [](const Waitable& w) { return w.context_ ? w.context_->IsDone() : w.signal_->Fired(); };
  int index = 0;
  for (const Waitable& w : items) {
    if (is_done(w)) return index;
    index++;
  }
  std::optional<TimePoint> wake;
  std::optional<TimePoint> give_up;
  if (timeout) {
    give_up = Clock::now() + *timeout;
    wake = give_up;
  }
  for (const Waitable& w : items) {
    // Shortens only the sleep, not give_up: with a 100 ms timeout and a context deadline 30 ms
    // away, the loop wakes at 30 ms to recheck.
    if (w.context_ && w.context_->Deadline() && (!wake || *w.context_->Deadline() < *wake)) {
      wake = w.context_->Deadline();
    }
  }
  // Shared with the callbacks, since one that Fire has already swapped out may still run after
  // this function returns.
  auto waiter = std::make_shared<Waiter>();
  std::vector<uint64_t> handles;
  handles.reserve(items.size());
  for (const Waitable& w : items) {
    handles.push_back(w.signal_->Subscribe([waiter] {
      absl::MutexLock lock(&waiter->mu);
      waiter->woken = true;
    }));
  }
  int result = kTimedOut;
  for (;;) {
    index = 0;
    result = kTimedOut;
    for (const Waitable& w : items) {
      if (is_done(w)) {
        result = index;
        break;
      }
      index++;
    }
    if (result != kTimedOut) break;
    if (give_up && Clock::now() >= *give_up) break;
    absl::MutexLock lock(&waiter->mu);
    const absl::Condition woken(&waiter->woken);
    if (wake) {
      waiter->mu.AwaitWithTimeout(woken, absl::FromChrono(*wake - Clock::now()));
    } else {
      waiter->mu.Await(woken);
    }
    // Cleared before the items are checked again, so a signal firing during that check sets it
    // anew and the next wait returns at once.
    waiter->woken = false;
  }
  index = 0;
  for (const Waitable& w : items) w.signal_->Unsubscribe(handles[index++]);
  return result;
}

}  // namespace kavex::base
