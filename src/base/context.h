// Cancellation contexts: a token that ends once, by cancellation (with a
// cause) or by its deadline, and whose children end with it.
//
// Deadlines need no timer thread: a context past its deadline counts as done
// whenever it is looked at (IsDone, Err, WaitAny), and waits wake up at the
// earliest deadline involved.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/error.h"
#include "base/signal.h"

namespace kavex::base {

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error)>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The errors of a context that has ended.
  static const Error& Canceled();          // "context canceled"
  static const Error& DeadlineExceeded();  // "context deadline exceeded"

  // A context that never ends by itself.
  static ContextPtr Background();
  static std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelCauseFunc> WithCancelCause(const ContextPtr& parent);
  static std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent, Duration timeout);

  ~Context();

  // True once cancelled or past the deadline.
  bool IsDone() ABSL_LOCKS_EXCLUDED(mu_);
  // Canceled or DeadlineExceeded once done, else no error.
  Error Err() ABSL_LOCKS_EXCLUDED(mu_);
  // The cause given to the cancellation (or the parent's cause), else Err().
  Error Cause() ABSL_LOCKS_EXCLUDED(mu_);
  std::optional<TimePoint> Deadline() const { return deadline_; }

  // Blocks until done; with a timeout, returns false when it passed first.
  bool Wait(std::optional<Duration> timeout = std::nullopt);

  // Fires when the context is cancelled; a deadline fires it only once
  // observed (prefer WaitAny or Wait, which observe deadlines).
  const Signal& DoneSignal() const { return done_; }

 private:
  struct Private {};

 public:
  Context(Private, std::optional<TimePoint> deadline) : deadline_(deadline) {}

 private:
  static ContextPtr NewChild(const ContextPtr& parent, std::optional<TimePoint> deadline);
  void Cancel(Error err, Error cause) ABSL_LOCKS_EXCLUDED(mu_);

  const std::optional<TimePoint> deadline_;
  absl::Mutex mu_;
  Error err_ ABSL_GUARDED_BY(mu_);
  Error cause_ ABSL_GUARDED_BY(mu_);
  Signal done_;
  std::weak_ptr<Context> parent_;
  uint64_t parent_subscription_ = 0;
};

// Sleeps for `d` unless `ctx` ends first; returns false when it ended.
bool SleepFor(Duration d, const ContextPtr& ctx);

}  // namespace kavex::base
