/*
 * Runs a replay as one loop on Start's thread that alternates between queued controls and whole
 * turns: Next picks which comes now, then Execute or PlayTurn does it. PlayTurn and SeekTo share
 * next_, a lookahead of one event that shows where a turn ends and is left for the following call.
 * Apply, on other threads, only queues a control with a promise and waits for its answer. What
 * those threads and the loop share is position_, pending_ and ended_ under mu_, plus the atomic
 * sent_.
 */
#include "replay/replayer.h"

#include <absl/time/time.h>

#include <utility>

#include "proto/snapshot.h"
#include "recorder/files.h"

namespace kavex::replay {

namespace {

// The error is never deleted, so the references handed out stay valid until the process ends, even
// while other statics are being destroyed.
const base::Error& Fixed(const char* text) {
  // Each caller keeps its own static; this only builds it.
  return *new base::Error(base::Error::New(text));
}

}  // namespace

const base::Error& ErrSpeedOutOfRange() {
  static const base::Error& err = Fixed("speed must be between 0.1 and 8");
  return err;
}
const base::Error& ErrCannotSeek() {
  static const base::Error& err = Fixed("this replay cannot seek");
  return err;
}
const base::Error& ErrTurnOutOfRange() {
  static const base::Error& err = Fixed("turn out of range");
  return err;
}
const base::Error& ErrNoLaterGoal() {
  static const base::Error& err = Fixed("no later goal");
  return err;
}
const base::Error& ErrNoEarlierGoal() {
  static const base::Error& err = Fixed("no earlier goal");
  return err;
}
const base::Error& ErrReplayEnded() {
  static const base::Error& err = Fixed("the replay has ended");
  return err;
}
const base::Error& ErrReplayBusy() {
  static const base::Error& err = Fixed("the replay did not answer in time");
  return err;
}

// options.Speed is stored without Apply's range check, and Next divides by it, so the caller must
// pass a value in range. metrics_ is never null after this, which spares later code a check.
Replayer::Replayer(rules::EventBroadcaster& broadcaster, std::unique_ptr<recorder::GameRecordReader> record,
                       base::Duration listeningDuration, std::unique_ptr<tasks::Process> process,
                       base::SignalPtr audience, base::Logger logger, ReplayOptions options)
    : broadcaster_(broadcaster),
      record_(std::move(record)),
      listeningDuration_(listeningDuration),
      process_(std::move(process)),
      audience_(std::move(audience)),
      logger_(std::move(logger)),
      index_(std::move(options.Index)),
      fromTurn_(options.FromTurn),
      metrics_(options.Metrics ? options.Metrics : std::make_shared<metrics::ReplayMetrics>()) {
  position_.Paused = options.Paused;
  position_.Speed = options.Speed;
}

base::Error Replayer::Start() {
  // Next checks its conditions and starts to wait under mu_; signalling under the same lock keeps
  // a wake-up from slipping in between and being lost.
  auto wake = [this] {
    absl::MutexLock lock(&mu_);
    changed_.SignalAll();
  };
  const uint64_t died = process_->Died().Subscribe(wake);
  const uint64_t arrived = audience_ ? audience_->Subscribe(wake) : 0;

  base::Error err = Replay();

  process_->Died().Unsubscribe(died);
  if (audience_) audience_->Unsubscribe(arrived);
  std::deque<std::unique_ptr<Pending>> left;
  {
    // Setting ended_ and taking the queue under one lock leaves no gap: an Apply that queued
    // earlier is answered below, and a later one sees ended_ and returns at once.
    absl::MutexLock lock(&mu_);
    ended_ = true;
    left.swap(pending_);
  }
  for (auto& p : left) p->done.set_value(ErrReplayEnded());
  process_->Deceased();
  return err;
}

base::Error Replayer::Stop(const base::ContextPtr& ctx) { return tasks::DefaultStopWithProcess(ctx, *process_); }

ReplayPosition Replayer::Position() const {
  absl::MutexLock lock(&mu_);
  return position_;
}

// Must not be called on the task's own thread, which would be waiting for itself until the
// timeout. The queue owns the pending control, so giving up on the wait neither cancels it nor
// leaves its promise dangling.
base::Result<ReplayPosition> Replayer::Apply(const ReplayControl& control, base::Duration timeout) {
  // Written as a negated range so that NaN, for which both comparisons are false, is refused too.
  if (control.kind == ReplayControl::Kind::kSpeed && !(control.speed >= kMinSpeed && control.speed <= kMaxSpeed)) {
    return ErrSpeedOutOfRange();
  }
  auto pending = std::make_unique<Pending>();
  pending->control = control;
  auto done = pending->done.get_future();
  {
    absl::MutexLock lock(&mu_);
    if (ended_) return ErrReplayEnded();
    pending_.push_back(std::move(pending));
    changed_.SignalAll();
  }
  if (done.wait_for(timeout) != std::future_status::ready) return ErrReplayBusy();
  return done.get();
}

base::Error Replayer::Replay() {
  if (fromTurn_) {
    base::Error fatal;
    // Any failure of the opening seek ends the task, even one such as a turn out of range that
    // would only be reported to the caller of a control.
    if (base::Error err = SeekTo(*fromTurn_, fatal)) return fatal ? fatal : err;
  }
  for (;;) {
    std::unique_ptr<Pending> control;
    const std::optional<bool> next = Next(control);
    if (!next) return {};
    if (*next) {
      base::Error fatal;
      // The caller gets its answer before a fatal error ends the loop; an error that is not fatal
      // goes to the caller alone and the replay carries on.
      control->done.set_value(Execute(control->control, fatal));
      if (fatal) return fatal;
      continue;
    }
    if (base::Error err = PlayTurn()) return err;
  }
}

std::optional<bool> Replayer::Next(std::unique_ptr<Pending>& control) {
  absl::MutexLock lock(&mu_);
  bool waited = false;
  for (;;) {
    // A stop wins over waiting controls, which Start then answers with ErrReplayEnded; controls in
    // turn come before the playing check, so they work while paused or finished.
    if (!process_->IsAlive()) return std::nullopt;
    if (!pending_.empty()) {
      control = std::move(pending_.front());
      pending_.pop_front();
      return true;
    }
    const bool playing = (!audience_ || audience_->Fired()) && !position_.Paused && !position_.Finished;
    if (!playing) {
      changed_.Wait(&mu_);
      waited = false;
      continue;
    }
    const base::TimePoint now = base::Clock::now();
    if (!paced_) {
      paced_ = true;
      turnBegan_ = now;
      return false;
    }
    // Computed afresh on each pass, so a new speed applies to the interval under way. With a
    // listening duration of 100 ms, speed 2 makes the turn due 50 ms after turnBegan_; a change to
    // speed 4 after 30 ms makes it due at 25 ms, hence at once.
    const base::TimePoint due =
        turnBegan_ + std::chrono::duration_cast<base::Duration>(listeningDuration_ / position_.Speed);
    // After a wait the planned time becomes the new start, so small wake-up delays do not add up
    // over the record.
    if (due <= now) {
      // On time after a wait; behind otherwise, and no catching up.
      turnBegan_ = waited ? due : now;
      return false;
    }
    changed_.WaitWithTimeout(&mu_, absl::FromChrono(due - base::Clock::now()));
    waited = true;
  }
}

void Replayer::Send(rules::EventFramePtr event) {
  // fetch_add returns the count before this event, so the wait comes after the 64th event (63 % 64
  // == 63), the 128th and so on.
  broadcaster_.Send(std::move(event));
  // Reading may be faster than the watchers' writes: every so many events
  // the replay lets them catch up to a bounded backlog, so that the events
  // queued for them (and the memory they take) stay bounded whatever the
  // length of the record, while their writes never wait for the reading.
  if (sent_.fetch_add(1) % kFlushEvery == kFlushEvery - 1) broadcaster_.WaitBacklog(kBacklog, kFlushWait);
}

// The read error leaves the building callback through err; on failure the frame built around it is
// dropped.
base::Result<rules::EventFramePtr> Replayer::ReadFrame() {
  base::Error err;
  auto frame = proto::FreezeBuilt<GameEvent>([&](GameEvent& event) { err = record_->ReadNextEventInto(event); });
  if (err) return err;
  return frame;
}

// Overwrites next_, so the event in it must have been sent or be meant to be dropped.
// toldFinished_ keeps the log line to one even if a seek back makes the replay reach the end
// again.
void Replayer::ReadAhead() {
  next_ = ReadFrame();
  if (next_->ok() || !base::Is(next_->error(), recorder::ErrEOF())) return;
  {
    absl::MutexLock lock(&mu_);
    position_.Finished = true;
  }
  if (!toldFinished_) {
    toldFinished_ = true;
    logger_.Info("replay finished", {{"events", Sent()}});
  }
}

base::Error Replayer::PlayTurn() {
  if (!next_) ReadAhead();
  if (!next_->ok()) return base::Is(next_->error(), recorder::ErrEOF()) ? base::Error() : next_->error();
  const uint32_t turn = (**next_)->Message().game_snapshot().turn();
  {
    absl::MutexLock lock(&mu_);
    position_.Turn = turn;
    metrics_->turn.Set(turn);
  }
  Send(std::move(**next_));
  for (;;) {
    ReadAhead();
    if (!next_->ok()) return base::Is(next_->error(), recorder::ErrEOF()) ? base::Error() : next_->error();
    // The turn's end shows only in the first event of another turn; that event stays in next_ and
    // opens the next PlayTurn.
    if ((**next_)->Message().game_snapshot().turn() != turn) return {};
    Send(std::move(**next_));
  }
}

base::Error Replayer::SeekTo(uint32_t turn, base::Error& fatal) {
  if (!index_) return ErrCannotSeek();
  // If the index covers turns up to 40, turn 50 is refused when the whole file was indexed. When
  // the index stopped early, Find falls back to turn 40 and the reading below runs on into the
  // line that stopped it.
  if (index_->Empty() || (turn > index_->LastTurn() && !index_->Stopped())) {
    return base::Errorf("%w: %d is after the last turn %d", ErrTurnOutOfRange(), turn, index_->LastTurn());
  }
  const TurnStart* entry = index_->Find(turn);
  if (base::Error err = record_->Seek(entry->offset)) {
    fatal = err;
    return err;
  }
  // The snapshot of the turn's last event: the picture at the end of it.
  auto first = ReadFrame();
  if (!first.ok()) {
    fatal = first.error();
    return fatal;
  }
  rules::EventFramePtr last = std::move(first).value();
  for (;;) {
    ReadAhead();
    // Comparing with > counts a line with a lower turn as part of the target turn, as the index
    // does. On leaving the loop next_ holds the following turn's first event, the end or an error.
    if (!next_->ok() || (**next_)->Message().game_snapshot().turn() > entry->turn) break;
    last = std::move(**next_);
  }
  // The snapshot is copied first because both states are then read back from it.
  auto shown = proto::FreezeBuilt<GameEvent>([&last](GameEvent& event) {
    *event.mutable_game_snapshot() = last->Message().game_snapshot();
    event.mutable_state_change()->set_previous_state(event.game_snapshot().state());
    event.mutable_state_change()->set_new_state(event.game_snapshot().state());
  });
  {
    absl::MutexLock lock(&mu_);
    position_.Turn = entry->turn;
    metrics_->turn.Set(entry->turn);
    // Assigned both ways: a finished replay that goes back has an event in next_ and becomes
    // playable again, while a seek to the last turn meets the end and stays finished.
    position_.Finished = !next_->ok() && base::Is(next_->error(), recorder::ErrEOF());
  }
  Send(std::move(shown));
  // The shown turn counts as one that has just begun, so the next follows a full interval later
  // instead of at once.
  paced_ = true;
  turnBegan_ = base::Clock::now();
  // A damaged line right after the target (a seek past the index of a
  // damaged file stops there) ends the replay as playing through would.
  if (!next_->ok() && !base::Is(next_->error(), recorder::ErrEOF())) {
    fatal = next_->error();
    return fatal;
  }
  return {};
}

base::Result<ReplayPosition> Replayer::Execute(const ReplayControl& control, base::Error& fatal) {
  using Kind = ReplayControl::Kind;
  auto set = [this](auto change) {
    absl::MutexLock lock(&mu_);
    change(position_);
  };
  base::Error err;
  switch (control.kind) {
    case Kind::kPause:
      set([](ReplayPosition& p) { p.Paused = true; });
      break;
    case Kind::kResume:
      set([](ReplayPosition& p) { p.Paused = false; });
      // Without this the time spent paused would count towards the interval and the next turn
      // would leave immediately.
      turnBegan_ = base::Clock::now();
      break;
    case Kind::kSpeed:
      set([&](ReplayPosition& p) { p.Speed = control.speed; });
      break;
    case Kind::kSeek:
      err = SeekTo(control.turn, fatal);
      break;
    case Kind::kStepForward:
      set([](ReplayPosition& p) { p.Paused = true; });
      // Position takes mu_ itself, so it may only be called once set has released the lock.
      if (!Position().Finished) {
        err = PlayTurn();
        if (err) fatal = err;
        turnBegan_ = base::Clock::now();
      }
      break;
    case Kind::kStepBack: {
      set([](ReplayPosition& p) { p.Paused = true; });
      if (!index_) {
        err = ErrCannotSeek();
        break;
      }
      const uint32_t turn = Position().Turn;
      const TurnStart* entry = index_->Find(turn);
      if (entry == nullptr) {
        err = ErrTurnOutOfRange();
        break;
      }
      // With entries for turns 10, 12 and 15, a step back from 12 finds 12 and moves to 10, and
      // from 10 it shows 10 again. From a turn without an entry, such as 13, Find already gives
      // the earlier 12, so nothing is subtracted.
      if (entry != &index_->Turns().front() && entry->turn >= turn) entry--;
      err = SeekTo(entry->turn, fatal);
      break;
    }
    case Kind::kNextGoal:
    case Kind::kPreviousGoal: {
      if (!index_) {
        err = ErrCannotSeek();
        break;
      }
      const uint32_t turn = Position().Turn;
      const bool later = control.kind == Kind::kNextGoal;
      // Both searches leave out the current turn, so repeated jumps move on: with goals at 20 and
      // 50, next goal from 20 gives 50, and previous goal from 20 finds none.
      const std::optional<uint32_t> goal = later ? index_->NextGoal(turn) : index_->PreviousGoal(turn);
      if (!goal) {
        err = later ? ErrNoLaterGoal() : ErrNoEarlierGoal();
        break;
      }
      err = SeekTo(*goal, fatal);
      break;
    }
  }
  if (err) return err;
  return Position();
}

}  // namespace kavex::replay
