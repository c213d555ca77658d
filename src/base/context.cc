/*
 * Builds a tree of tokens that end once, each child holding only a weak link to its parent and a
 * subscription to the parent's signal. NewChild does the linking for the With functions, and every
 * ending goes through Cancel, which records the error and then fires the signal. Deadlines are
 * noticed lazily: IsDone turns a passed one into a Cancel, so Err and Cause call it before
 * reading.
 */
#include "base/context.h"

#include <thread>

namespace kavex::base {

const Error& Context::Canceled() {
  static const Error kErr = Error::New("context canceled");
  return kErr;
}

const Error& Context::DeadlineExceeded() {
  static const Error kErr = Error::New("context deadline exceeded");
  return kErr;
}

ContextPtr Context::Background() { return std::make_shared<Context>(Private{}, std::nullopt); }

ContextPtr Context::NewChild(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  // The earlier deadline wins: with a parent ending at second 5 and a request for second 10, the
  // child gets 5. As it is copied, it holds even after the parent is gone.
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
  auto child = std::make_shared<Context>(Private{}, deadline);
  if (!parent) return child;
  child->parent_ = parent;
  std::weak_ptr<Context> weak = child;
  std::weak_ptr<Context> weak_parent = parent;
  child->parent_subscription_ = parent->done_.Subscribe([weak, weak_parent] {
    auto c = weak.lock();
    auto p = weak_parent.lock();
    if (c && p) c->Cancel(p->Err(), p->Cause());
  });
  return child;
}

std::pair<ContextPtr, CancelFunc> Context::WithCancel(const ContextPtr& parent) {
  auto child = NewChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(Canceled(), Canceled());
          }};
}

std::pair<ContextPtr, CancelCauseFunc> Context::WithCancelCause(const ContextPtr& parent) {
  auto child = NewChild(parent, std::nullopt);
  std::weak_ptr<Context> weak = child;
  return {child, [weak](Error cause) {
            // A cause that is "no error" becomes Canceled, so Cause() is not empty after a
            // cancellation.
            if (auto c = weak.lock()) c->Cancel(Canceled(), cause.ok() ? Canceled() : cause);
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) {
  auto child = NewChild(parent, deadline);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->Cancel(Canceled(), Canceled());
          }};
}

std::pair<ContextPtr, CancelFunc> Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context::~Context() {
  if (auto p = parent_.lock()) p->done_.Unsubscribe(parent_subscription_);
}

void Context::Cancel(Error err, Error cause) {
  {
    absl::MutexLock lock(&mu_);
    // The first ending wins; later calls leave its error and cause alone.
    if (!err_.ok()) return;
    err_ = std::move(err);
    cause_ = std::move(cause);
  }
  if (auto p = parent_.lock()) p->done_.Unsubscribe(parent_subscription_);
  // Fired after mu_ is released, because a child's callback calls Err() here, which locks mu_
  // again.
  done_.Fire();
}

bool Context::IsDone() {
  if (done_.Fired()) return true;
  if (deadline_ && Clock::now() >= *deadline_) {
    Cancel(DeadlineExceeded(), DeadlineExceeded());
    return true;
  }
  return false;
}

Error Context::Err() {
  IsDone();
  absl::MutexLock lock(&mu_);
  return err_;
}

Error Context::Cause() {
  IsDone();
  absl::MutexLock lock(&mu_);
  return cause_;
}

bool Context::Wait(std::optional<Duration> timeout) {
  return WaitAny({shared_from_this()}, timeout) == 0;
}

bool SleepFor(Duration d, const ContextPtr& ctx) {
  if (!ctx) {
    std::this_thread::sleep_for(d);
    return true;
  }
  return WaitAny({ctx}, d) == kTimedOut;
}

}  // namespace kavex::base
