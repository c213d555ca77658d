// KickOffGate: tells the match when it may kick off.
//
// In the "wait" starting mode the signal of StartPlaying fires only once the
// gate is opened (a watcher called StartGame); until then a reminder is
// logged every reminder period. In "no-wait" it fires at once. Signals asked
// for after the gate opened fire at once.
//
// Thread-safety: every operation may be called from any thread. The
// destructor ends the reminders' threads.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/signal.h"
#include "rules/contracts.h"

namespace kavex::events {

class KickOffGate : public rules::MatchStartTrigger {
 public:
  KickOffGate(base::Logger logger, bool wait_mode, base::Duration reminder_period);
  ~KickOffGate() override ABSL_LOCKS_EXCLUDED(mu_);
  KickOffGate(const KickOffGate&) = delete;
  KickOffGate& operator=(const KickOffGate&) = delete;

  base::SignalPtr StartPlaying() override ABSL_LOCKS_EXCLUDED(mu_);
  bool WaitMode() const { return opened_ != nullptr; }
  void Open();

 private:
  // Never change after construction.
  const base::Logger logger_;
  const base::Duration reminder_period_;
  base::ContextPtr opened_;  // set only in the "wait" mode
  base::CancelFunc open_;    // cancels opened_
  const std::pair<base::ContextPtr, base::CancelFunc> life_;

  absl::Mutex mu_;
  std::vector<std::thread> reminders_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavex::events
