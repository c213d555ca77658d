/*
 * Holds back the kick-off signal until the gate opens, with one thread for each StartPlaying call
 * that has to wait. Each thread waits on opened_ and life_ together and logs a reminder on every
 * timeout. The destructor cancels life_ to end them.
 */
#include "events/kickoff_gate.h"

namespace kavex::events {

KickOffGate::KickOffGate(base::Logger logger, bool wait_mode, base::Duration reminder_period)
    : logger_(std::move(logger)),
      reminder_period_(reminder_period),
      life_(base::Context::WithCancel(base::Context::Background())) {
  if (wait_mode) std::tie(opened_, open_) = base::Context::WithCancel(base::Context::Background());
}

KickOffGate::~KickOffGate() {
  life_.second();
  std::vector<std::thread> reminders;
  {
    absl::MutexLock lock(&mu_);
    reminders.swap(reminders_);
  }
  // The threads use logger_ and the contexts through this, so they must finish before the members
  // go.
  for (auto& t : reminders) t.join();
}

void KickOffGate::Open() {
  if (open_) open_();
}

base::SignalPtr KickOffGate::StartPlaying() {
  base::SignalPtr signal = base::NewSignal();
  if (!WaitMode() || opened_->IsDone()) {
    signal->Fire();
    return signal;
  }
  absl::MutexLock lock(&mu_);
  reminders_.emplace_back([this, signal] {
    for (;;) {
      const int which = base::WaitAny({opened_, life_.first}, reminder_period_);
      if (which == 0) {
        signal->Fire();
        return;
      }
      if (which == 1) return;
      logger_.Infof("waiting master watcher request starting the game");
    }
  });
  return signal;
}

}  // namespace kavex::events
