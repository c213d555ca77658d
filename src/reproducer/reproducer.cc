/*
 * Start runs the loop in Replay, which reads an event, lets Pace hold it until its turn is due,
 * then freezes it and hands it to the broadcaster. The waits also watch the process's Died signal,
 * so a stop cuts them short. Once the loop has ended, with or without an error, Start marks the
 * process as deceased.
 */
#include "reproducer/reproducer.h"

#include <utility>

#include "proto/snapshot.h"
#include "recorder/files.h"

namespace kavex::reproducer {

Reproducer::Reproducer(diffuser::EventBroadcaster& broadcaster, std::unique_ptr<recorder::GameRecordReader> reproducer,
                       base::Duration listenningDuration, std::unique_ptr<tarnex::Process> process,
                       base::SignalPtr audience, base::Logger logger)
    : broadcaster_(broadcaster),
      reproducer_(std::move(reproducer)),
      listenningDuration_(listenningDuration),
      process_(std::move(process)),
      audience_(std::move(audience)),
      logger_(std::move(logger)) {}

base::Error Reproducer::Start() {
  base::Error err = Replay();
  process_->Deceased();
  return err;
}

base::Error Reproducer::Stop(const base::ContextPtr& ctx) { return tarnex::DefaultStopWithProcess(ctx, *process_); }

base::Error Reproducer::Replay() {
  // Died has index 0, so a result of 0 means that the stop came before the audience.
  if (audience_ && base::WaitAny({process_->Died(), *audience_}) == 0) return {};
  for (;;) {
    if (!process_->IsAlive()) return {};
    base::Result<GameEvent> event = reproducer_->ReadNextEvent();
    if (!event.ok()) {
      if (!base::Is(event.error(), recorder::ErrEOF())) return event.error();
      logger_.Info("replay finished", {{"events", Sent()}});
      process_->Died().Wait();
      return {};
    }
    if (!Pace(event->game_snapshot().turn())) return {};
    broadcaster_.Send(proto::Freeze(std::move(event).value()));
    sent_.fetch_add(1);
  }
}

bool Reproducer::Pace(uint32_t turn) {
  const base::TimePoint now = base::Clock::now();
  if (!paced_) {
    paced_ = true;
    turn_ = turn;
    turnBegan_ = now;
    return true;
  }
  if (turn == turn_) return true;
  turn_ = turn;
  const base::TimePoint due = turnBegan_ + listenningDuration_;
  if (due <= now) {
    turnBegan_ = now;  // behind: no catching up
    return true;
  }
  if (base::WaitAny({process_->Died()}, due - now) == 0) return false;
  // Counts from the due time, not the wake-up, so small delays do not add up: with 40 ms turns,
  // waking at 41 still makes the next turn due at 80.
  turnBegan_ = due;
  return true;
}

}  // namespace kavex::reproducer
