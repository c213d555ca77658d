/*
 * Holds a task's life as two separate one-shot events, a cancellable context for the request to
 * end and a signal for the end of Start, which a Stop ties together by raising one and awaiting
 * the other.
 */
#include "tasks/life.h"

namespace kavex::tasks {

life::life() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  running_ = std::move(ctx);
  stop_ = std::move(cancel);
}

void life::Deceased() {
  std::call_once(decease_once_, [this] { stopping_.Fire(); });
}

void life::Die() { stop_(); }

const base::Signal& life::Died() const { return running_->DoneSignal(); }

const base::Signal& life::Dying() const { return stopping_; }

// Turns false at Die, even while Start is still running.
bool life::IsAlive() const { return !running_->DoneSignal().Fired(); }

std::unique_ptr<Process> NewProcess() { return std::make_unique<life>(); }

base::Error DefaultStopWithProcess(const base::ContextPtr& ctx, Process& process) {
  process.Die();
  // Waiting on `ctx` too bounds the wait when Start never returns; the caller is not told which of
  // the two ended it.
  base::WaitAny({process.Dying(), ctx});
  return {};
}

}  // namespace kavex::tasks
