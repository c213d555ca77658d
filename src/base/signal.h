// One-shot signals and "wait for whichever comes first".
//
// A Signal starts unfired and fires once; every waiter, including one that
// starts waiting after the fact, sees it fired. WaitAny waits on several
// signals and cancellation contexts at once, with an optional timeout, without
// polling.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>

#include "base/format.h"

namespace kavex::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Fires the signal. Returns true only for the call that fired it.
  bool Fire() ABSL_LOCKS_EXCLUDED(mu_);
  bool Fired() const ABSL_LOCKS_EXCLUDED(mu_);

  // Blocks until the signal fires.
  void Wait() const ABSL_LOCKS_EXCLUDED(mu_);
  // Blocks until the signal fires or the timeout passes; true when fired.
  bool WaitFor(Duration timeout) const ABSL_LOCKS_EXCLUDED(mu_);

  // Runs `callback` once when the signal fires: at once, on this thread, when
  // it has fired already, else on the firing thread. Returns a handle for
  // Unsubscribe (0 when the callback already ran). A callback may still run
  // once after Unsubscribe if the signal is firing at that moment.
  uint64_t Subscribe(std::function<void()> callback) const ABSL_LOCKS_EXCLUDED(mu_);
  void Unsubscribe(uint64_t handle) const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  mutable absl::Mutex mu_;
  bool fired_ ABSL_GUARDED_BY(mu_) = false;
  mutable uint64_t next_handle_ ABSL_GUARDED_BY(mu_) = 1;
  mutable std::map<uint64_t, std::function<void()>> callbacks_ ABSL_GUARDED_BY(mu_);
};

using SignalPtr = std::shared_ptr<Signal>;

inline SignalPtr NewSignal() { return std::make_shared<Signal>(); }

// Something WaitAny can wait on: a signal, or a context (done when cancelled
// or past its deadline).
class Waitable {
 public:
  Waitable(const Signal& s) : signal_(&s) {}         // NOLINT: implicit by design
  Waitable(const SignalPtr& s) : signal_(s.get()) {}  // NOLINT
  Waitable(const ContextPtr& c);                       // NOLINT

 private:
  friend int WaitAny(std::initializer_list<Waitable>, std::optional<Duration>);
  const Signal* signal_ = nullptr;
  Context* context_ = nullptr;
};

inline constexpr int kTimedOut = -1;

// Waits until one of `items` is done and returns its index (the lowest index
// when several are done), or kTimedOut when `timeout` passes first.
int WaitAny(std::initializer_list<Waitable> items, std::optional<Duration> timeout = std::nullopt);

}  // namespace kavex::base
