// The debugger BreakpointDebugger: where the match loop and the remote control meet.
//
// The match offers a breakpoint at the start of every PLAYING step (TURN) and
// before every order set it applies (ORDERS) by calling Wait. A step command
// (StopAt) opens a debug window for one kind of breakpoint and waits until the
// match arrives at the next breakpoint of that kind; the match is then held
// there until the window is cancelled by the next step command or by Close,
// or until the longest pause given to Wait has passed. While no window is
// open every breakpoint is passed at once.
//
// BreakpointDebugger also carries two requests of the developer: ending a remote-controlled
// listening phase (OnResumeListeningPhase / ResumeListeningPhase) and
// resetting the game (WaitResetGame offers a reset; the match takes it
// through ShouldReset).
//
// Thread-safety: every operation may be called from any thread. The BreakpointDebugger's
// mutex is never held while waiting nor while calling back into the match.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/signal.h"
#include "broadcast.pb.h"
#include "rules/contracts.h"

namespace kavex::dev {

// The debugger's errors: fixed errors of the kind "dev" whose text is the
// message.
base::Error NewError(std::string text);
// Wait: no debug window is open.
const base::Error& ErrDebuggerIsClosed();
// Wait: the open debug window waits for the other kind of breakpoint.
const base::Error& ErrPointNotBeingWaited();
// Wait: the match was held for the longest pause and goes on by itself.
const base::Error& ErrDebuggerExceededTime();
// Close: no debug window was open.
const base::Error& ErrDebuggerAlreadyClosed();

class BreakpointDebugger : public rules::Debugger {
 public:
  // An idle debugger: no debug window, no listening callback, no reset offer.
  BreakpointDebugger() = default;
  ~BreakpointDebugger() override = default;
  BreakpointDebugger(const BreakpointDebugger&) = delete;
  BreakpointDebugger& operator=(const BreakpointDebugger&) = delete;

  // Cancels the open debug window (releasing a held match); an error when
  // none was open. A step command still waiting ends with false.
  base::Error Close() override ABSL_LOCKS_EXCLUDED(mu_);

  // Stores the function that ends the current remote-controlled listening
  // phase and the token ResumeListeningPhase waits for before calling it.
  // While a reset offer is pending (and the token has ended) the phase is
  // ended at once: the match opened it after its last look for a reset, and
  // the offer's resume may have gone to the phase before.
  void OnResumeListeningPhase(const base::ContextPtr& ctx, std::function<void()> resume) override
      ABSL_LOCKS_EXCLUDED(mu_);

  // Waits for the stored token, then calls the stored function; does nothing
  // when none was stored.
  void ResumeListeningPhase() override ABSL_LOCKS_EXCLUDED(mu_);

  // Never blocks: true when a reset offer was pending, which it takes (every
  // offer pending at that moment is answered by this one reset).
  bool ShouldReset() override ABSL_LOCKS_EXCLUDED(mu_);

  // Opens a new debug window for `breakpoint` (cancelling the open one, which
  // releases a held match) and waits until the match reaches a breakpoint of
  // that kind (true) or `ctx` ends first (false). The window stays open
  // whatever the result. A later StopAt or Close ends this wait with false.
  bool StopAt(const base::ContextPtr& ctx, EventDebugBreakpoint::Breakpoint breakpoint) override
      ABSL_LOCKS_EXCLUDED(mu_);

  // The match's side of a breakpoint: see rules::Debugger.
  base::Error Wait(EventDebugBreakpoint::Breakpoint breakpoint, base::Duration longest,
                   const std::function<void()>& on_pause) override ABSL_LOCKS_EXCLUDED(mu_);

  // Offers a reset, then resumes a remote-controlled listening phase (so the
  // match it releases finds the offer at its next look), and waits until the
  // match takes it or `ctx` ends. The offer is withdrawn on return.
  void WaitResetGame(const base::ContextPtr& ctx) override ABSL_LOCKS_EXCLUDED(mu_);

 private:
  // The wait of one step command.
  struct Step {
    base::ContextPtr ctx;  // derived from the command's token
    base::CancelFunc done;
    // Guarded by BreakpointDebugger::mu_ (an annotation on a nested type cannot name it).
    bool reached = false;
  };

  absl::Mutex mu_;
  // The current debug window; open while not null (only stopper_ ends it).
  base::ContextPtr ctx_ ABSL_GUARDED_BY(mu_);
  base::CancelFunc stopper_ ABSL_GUARDED_BY(mu_);
  EventDebugBreakpoint::Breakpoint current_ ABSL_GUARDED_BY(mu_) = EventDebugBreakpoint::ORDERS;
  // The pending step command, if any.
  std::shared_ptr<Step> onGoing_ ABSL_GUARDED_BY(mu_);
  std::function<void()> callbackOnResumeListeningPhase_ ABSL_GUARDED_BY(mu_);
  base::ContextPtr rushModeCtx_ ABSL_GUARDED_BY(mu_);
  // Reset offers not yet taken nor withdrawn; each fires when taken.
  std::vector<base::SignalPtr> resetGame_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavex::dev
