/*
 * Lets one thread stop another at a chosen point and let it go again. StopAt installs a window and
 * a Step, then blocks on the step. Wait marks that step reached, finishes it, and blocks on the
 * window until StopAt or Close cancels it or the time runs out. Resets run the other way:
 * WaitResetGame queues a signal and ShouldReset fires it. Methods copy or move shared state out
 * under mu_ and act on it after unlocking.
 */
#include "dev/debugger.h"

#include <algorithm>
#include <utility>

namespace kavex::dev {

base::Error NewError(std::string text) { return base::Error::Fixed("dev", std::move(text)); }

const base::Error& ErrDebuggerIsClosed() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const base::Error kErr = NewError("debugger is closed");
  return kErr;
}

const base::Error& ErrPointNotBeingWaited() {
  static const base::Error kErr = NewError("point not being waited");
  return kErr;
}

const base::Error& ErrDebuggerExceededTime() {
  static const base::Error kErr = NewError("Bug exceeded the time");
  return kErr;
}

const base::Error& ErrDebuggerAlreadyClosed() {
  static const base::Error kErr = NewError("debugger already closed");
  return kErr;
}

base::Error BreakpointDebugger::Close() {
  std::shared_ptr<Step> pending;
  base::CancelFunc stopper;
  {
    absl::MutexLock lock(&mu_);
    if (!ctx_) return ErrDebuggerAlreadyClosed();
    stopper = std::exchange(stopper_, nullptr);
    ctx_ = nullptr;
    pending = std::exchange(onGoing_, nullptr);
  }
  stopper();
  if (pending) pending->done();
  return {};
}

void BreakpointDebugger::OnResumeListeningPhase(const base::ContextPtr& ctx, std::function<void()> resume) {
  bool reset_offered;
  {
    absl::MutexLock lock(&mu_);
    callbackOnResumeListeningPhase_ = resume;
    rushModeCtx_ = ctx;
    reset_offered = !resetGame_.empty();
  }
  if (reset_offered && resume && (!ctx || ctx->IsDone())) resume();
}

void BreakpointDebugger::ResumeListeningPhase() {
  std::function<void()> resume;
  base::ContextPtr ctx;
  {
    absl::MutexLock lock(&mu_);
    resume = callbackOnResumeListeningPhase_;
    ctx = rushModeCtx_;
  }
  if (!resume) return;
  if (ctx) ctx->Wait();
  // Runs unlocked because the function may call back into the debugger, for example ShouldReset,
  // which takes mu_ itself.
  resume();
}

bool BreakpointDebugger::ShouldReset() {
  std::vector<base::SignalPtr> offers;
  {
    absl::MutexLock lock(&mu_);
    // The swap leaves the list empty, so two pending offers yield one true and the next call
    // returns false.
    offers.swap(resetGame_);
  }
  for (const auto& offer : offers) offer->Fire();
  return !offers.empty();
}

bool BreakpointDebugger::StopAt(const base::ContextPtr& ctx, EventDebugBreakpoint::Breakpoint breakpoint) {
  auto step = std::make_shared<Step>();
  std::tie(step->ctx, step->done) = base::Context::WithCancel(ctx);
  // The window has no parent, so the end of `ctx` ends the step but leaves the window open.
  auto [window, stopper] = base::Context::WithCancel(nullptr);
  base::CancelFunc previous_stopper;
  std::shared_ptr<Step> superseded;
  {
    absl::MutexLock lock(&mu_);
    current_ = breakpoint;
    previous_stopper = std::exchange(stopper_, std::move(stopper));
    ctx_ = window;
    superseded = std::exchange(onGoing_, step);
  }
  // Released only after the new window is in place: a match that runs straight on to its next
  // breakpoint is then checked against the new kind, not the old one.
  if (previous_stopper) previous_stopper();
  if (superseded) superseded->done();

  step->ctx->Wait();
  absl::MutexLock lock(&mu_);
  return step->reached;
}

base::Error BreakpointDebugger::Wait(EventDebugBreakpoint::Breakpoint breakpoint, base::Duration longest,
                      const std::function<void()>& on_pause) {
  base::ContextPtr window;
  std::shared_ptr<Step> step;
  {
    absl::MutexLock lock(&mu_);
    if (!ctx_) return ErrDebuggerIsClosed();
    if (breakpoint != current_) return ErrPointNotBeingWaited();
    window = ctx_;
    step = onGoing_;
    // A step whose command already gave up is not told it was reached.
    if (step && !step->ctx->IsDone()) step->reached = true;
  }
  // Must precede done(): a StopAt woken by this step can then rely on on_pause having finished.
  if (on_pause) on_pause();
  if (step) step->done();
  if (!window->Wait(longest)) return ErrDebuggerExceededTime();
  return {};
}

void BreakpointDebugger::WaitResetGame(const base::ContextPtr& ctx) {
  auto taken = base::NewSignal();
  {
    absl::MutexLock lock(&mu_);
    resetGame_.push_back(taken);
  }
  // After the offer: a match released before it could pass its next look
  // for a reset and hold the next listening phase, which nobody resumes.
  ResumeListeningPhase();
  base::WaitAny({taken, ctx});
  absl::MutexLock lock(&mu_);
  // Withdraw the offer if the match has not taken it (ShouldReset removes
  // the offers it takes under the same lock, so it cannot take it later).
  std::erase(resetGame_, taken);
}

}  // namespace kavex::dev
