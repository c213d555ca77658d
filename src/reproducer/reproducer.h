// Reproducer: the task "game-reproducer" that plays a record file back. It
// reads the file event by event and hands each event to a broadcaster, which
// delivers it to the watchers of the replay.
//
// Pacing. Nothing is sent before the audience signal fires (the first
// spectator has arrived): a replay sent to nobody would leave a late watcher
// only the last frame. After that, the events of one turn (the snapshot's
// turn) go back to back, and the first event of each new turn leaves one
// listening duration after the first event of the previous turn, so that the
// replay takes about as long as the match took at that listening duration.
// A replay that falls behind (a slow watcher) does not try to catch up.
//
// At the end of the file the task logs "replay finished" with the number of
// events sent and stays alive until it is stopped; a read or parse failure
// ends the task with that error.
//
// Thread-safety: Start runs on one thread (the service manager's); Stop and
// Sent may be called from any thread while it runs. The broadcaster is
// borrowed and must outlive the task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/signal.h"
#include "diffuser/listener.h"
#include "recorder/record_reader.h"
#include "tarnex/life.h"
#include "tarnex/manager.h"

namespace kavex::reproducer {

inline constexpr const char* kTaskName = "game-reproducer";

class Reproducer : public tarnex::Task {
 public:
  // `reproducer` is the open record, positioned after its first two lines.
  // `audience` fires when the first spectator has arrived; a null one means
  // "send at once".
  Reproducer(diffuser::EventBroadcaster& broadcaster, std::unique_ptr<recorder::GameRecordReader> reproducer,
             base::Duration listenningDuration, std::unique_ptr<tarnex::Process> process, base::SignalPtr audience,
             base::Logger logger);
  Reproducer(const Reproducer&) = delete;
  Reproducer& operator=(const Reproducer&) = delete;

  std::string Name() const override { return kTaskName; }
  // Runs the replay until the task is told to stop (no error) or a line of
  // the file cannot be read (that error).
  base::Error Start() override;
  // Tells the task to stop and waits until Start has returned or `ctx` ends.
  // Always no error.
  base::Error Stop(const base::ContextPtr& ctx) override;

  // Events handed to the broadcaster so far.
  uint64_t Sent() const { return sent_.load(); }

 private:
  // Waits until the first event of turn `turn` may leave; false when the
  // task was told to stop meanwhile.
  bool Pace(uint32_t turn);
  base::Error Replay();

  // Never change after construction.
  diffuser::EventBroadcaster& broadcaster_;
  const std::unique_ptr<recorder::GameRecordReader> reproducer_;
  const base::Duration listenningDuration_;
  const std::unique_ptr<tarnex::Process> process_;
  const base::SignalPtr audience_;
  const base::Logger logger_;

  // Used by Start's thread only.
  bool paced_ = false;         // a turn has begun
  uint32_t turn_ = 0;          // the turn of the last event sent
  base::TimePoint turnBegan_;  // when the first event of that turn left

  std::atomic<uint64_t> sent_{0};
};

}  // namespace kavex::reproducer
