// Replayer: the task "game-reproducer" that plays a record file back. It
// reads the file event by event and hands each event to a broadcaster, which
// delivers it to the watchers of the replay.
//
// Pacing. Nothing is played before the audience signal fires (the first
// spectator has arrived): a replay sent to nobody would leave a late watcher
// only the last frame. After that, the events of one turn (the snapshot's
// turn) go back to back, and the first event of each new turn leaves one
// listening duration divided by the speed after the first event of the
// previous turn, so that at speed 1 the replay takes about as long as the
// match took at that listening duration. A replay that falls behind (a slow
// watcher) does not try to catch up. Every kFlushEvery events it waits until
// no more than kBacklog events are still on their way to the watchers, so
// that a replay without pacing does not pile the record up in memory, while
// the watchers' writes always have the next events queued.
//
// Controls (Apply), for a replay made with a record index: pause, resume,
// speed (kMinSpeed to kMaxSpeed), seek to a turn, one step forward or back
// (a step pauses the replay first), next and previous goal. A move to a turn
// (seek, step back, goals) sends one state change whose snapshot is the one
// of the target turn's last event (previous and new state both its state),
// so that every watcher shows that turn at once; the turns after it follow.
// Controls are carried out on the task's own thread, between turns; they
// also work before the audience arrives (the replay then shows, but does not
// play).
//
// At the end of the file the task logs "replay finished" with the number of
// events sent and stays alive until it is stopped (a seek may go back); a
// read or parse failure ends the task with that error, a seek past the index
// of a damaged file included (it meets the same line).
//
// Thread-safety: Start runs on one thread (the service manager's); Stop,
// Sent, Position and Apply may be called from any thread while it runs. The
// broadcaster is borrowed and must outlive the task.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/signal.h"
#include "metrics/server_metrics.h"
#include "recorder/record_reader.h"
#include "replay/record_index.h"
#include "rules/event_listener.h"
#include "tasks/life.h"
#include "tasks/manager.h"

namespace kavex::replay {

inline constexpr const char* kTaskName = "game-reproducer";
inline constexpr double kMinSpeed = 0.1;
inline constexpr double kMaxSpeed = 8;
// Every kFlushEvery events the replay waits (at most kFlushWait) until no
// more than kBacklog events are still on their way to the watchers.
inline constexpr uint64_t kFlushEvery = 64;
inline constexpr size_t kBacklog = 256;
inline constexpr std::chrono::seconds kFlushWait{1};

// The errors of the controls.
const base::Error& ErrSpeedOutOfRange();  // "speed must be between 0.1 and 8"
const base::Error& ErrCannotSeek();       // "this replay cannot seek"
const base::Error& ErrTurnOutOfRange();   // "turn out of range"
const base::Error& ErrNoLaterGoal();      // "no later goal"
const base::Error& ErrNoEarlierGoal();    // "no earlier goal"
const base::Error& ErrReplayEnded();      // "the replay has ended"
const base::Error& ErrReplayBusy();       // "the replay did not answer in time"

// How a replay starts.
struct ReplayOptions {
  // The index of the record the reader reads; without one, the replay plays
  // straight through and refuses every move to a turn.
  std::shared_ptr<const RecordIndex> Index;
  std::optional<uint32_t> FromTurn;  // shown at once, before the audience arrives
  double Speed = 1;                  // kMinSpeed to kMaxSpeed
  bool Paused = false;
  // Where the replay shows its turn; none: into a set nobody reads.
  std::shared_ptr<metrics::ReplayMetrics> Metrics;
};

// Where a replay stands.
struct ReplayPosition {
  uint32_t Turn = 0;  // the turn of the last event sent (0 before any)
  bool Paused = false;
  double Speed = 1;
  bool Finished = false;  // the last line of the file has been sent
};

struct ReplayControl {
  enum class Kind { kPause, kResume, kSpeed, kSeek, kStepForward, kStepBack, kNextGoal, kPreviousGoal };
  Kind kind = Kind::kPause;
  double speed = 1;   // kSpeed
  uint32_t turn = 0;  // kSeek
};

class Replayer : public tasks::Task {
 public:
  // `record` is the open record, positioned after its first two lines.
  // `audience` fires when the first spectator has arrived; a null one means
  // "send at once". `options.Index` must describe the file `record`
  // reads.
  Replayer(rules::EventBroadcaster& broadcaster, std::unique_ptr<recorder::GameRecordReader> record,
             base::Duration listeningDuration, std::unique_ptr<tasks::Process> process, base::SignalPtr audience,
             base::Logger logger, ReplayOptions options = {});
  Replayer(const Replayer&) = delete;
  Replayer& operator=(const Replayer&) = delete;

  std::string Name() const override { return kTaskName; }
  // Runs the replay until the task is told to stop (no error) or a line of
  // the file cannot be read (that error).
  base::Error Start() override;
  // Tells the task to stop and waits until Start has returned or `ctx` ends.
  // Always no error.
  base::Error Stop(const base::ContextPtr& ctx) override;

  // Events handed to the broadcaster so far.
  uint64_t Sent() const { return sent_.load(); }
  ReplayPosition Position() const ABSL_LOCKS_EXCLUDED(mu_);
  // The index given at construction; may be null.
  const std::shared_ptr<const RecordIndex>& Index() const { return index_; }

  // Carries out one control on the task's thread and returns the position
  // after it. Errors: the ones above (ErrReplayBusy when the task did not
  // get to it within `timeout`, for instance because a watcher is slow; it
  // is still carried out later).
  base::Result<ReplayPosition> Apply(const ReplayControl& control, base::Duration timeout = std::chrono::seconds(10))
      ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Pending {
    ReplayControl control;
    std::promise<base::Result<ReplayPosition>> done;
  };

  base::Error Replay();
  // Waits for the next thing to do: a control (true, in `control`) or the
  // next turn's time (false). Nothing when the task was told to stop.
  std::optional<bool> Next(std::unique_ptr<Pending>& control) ABSL_LOCKS_EXCLUDED(mu_);
  // Sends every event of the next turn; an unreadable line is the error.
  base::Error PlayTurn();
  // Reads the event after the ones sent into next_; notes the end.
  void ReadAhead();
  // The next event of the file, built in place in the frame it is sent in.
  base::Result<rules::EventFramePtr> ReadFrame();
  // Shows turn `turn` (see the header); `fatal` receives an error that ends
  // the task.
  base::Error SeekTo(uint32_t turn, base::Error& fatal);
  // Carries out a control; `fatal` as for SeekTo.
  base::Result<ReplayPosition> Execute(const ReplayControl& control, base::Error& fatal);
  void Send(rules::EventFramePtr event);

  // Never change after construction.
  rules::EventBroadcaster& broadcaster_;
  const std::unique_ptr<recorder::GameRecordReader> record_;
  const base::Duration listeningDuration_;
  const std::unique_ptr<tasks::Process> process_;
  const base::SignalPtr audience_;
  const base::Logger logger_;
  const std::shared_ptr<const RecordIndex> index_;
  const std::optional<uint32_t> fromTurn_;
  const std::shared_ptr<metrics::ReplayMetrics> metrics_;

  // Used by Start's thread only.
  bool paced_ = false;                           // a turn has begun
  base::TimePoint turnBegan_;                    // when the first event of the current turn left
  std::optional<base::Result<rules::EventFramePtr>> next_;  // read, not sent yet
  bool toldFinished_ = false;                    // "replay finished" was logged

  mutable absl::Mutex mu_;
  absl::CondVar changed_;  // a control came, or the task or the audience changed
  ReplayPosition position_ ABSL_GUARDED_BY(mu_);
  std::deque<std::unique_ptr<Pending>> pending_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;  // Start has returned

  std::atomic<uint64_t> sent_{0};
};

}  // namespace kavex::replay
