// Match runs one match: it owns the live GameSnapshot, moves it through
// WAITING, GET_READY, LISTENING, PLAYING, SHIFTING and OVER turn after turn,
// sends the snapshot to every player at GET_READY and at the start of every
// LISTENING window, registers players and queues their order sets, and
// applies the queued sets through the referee (Mutator) at PLAYING.
//
// Where its parts live:
//   loop.cc             Start, Stop, the loop that runs the phases, state changes
//   phase_waiting.cc    WAITING: the window for players to join
//   phase_get_ready.cc  GET_READY: kick-off trigger, snapshot, pause
//   phase_listening.cc  LISTENING: the skip test, the fan-out, the window
//   phase_playing.cc    PLAYING: ball, shot clock, order sets, goal, goal zone
//   phase_shifting.cc   SHIFTING: possession to the other side
//   phase_over.cc       OVER: the end of the match
//   player_registry.cc  RegisterPlayer, DropPlayer and the connection records
//   order_intake.cc     ProcessOrder, the listening window, ProcessPlayerRequest
// The rules they apply are in rules/ (order_set_rules.h, placement_rules.h,
// match_end.h, turn_step.h); the fixed numbers in field/match.h.
//
// Threads. The loop runs in the thread that called Start (a task of the
// service manager) and blocks it for the whole match. RegisterPlayer,
// ProcessOrder, DropPlayer and State are called from gRPC handler threads at
// any time; Stop from the service manager's shutdown thread. Snapshot sends
// started by the loop complete on the transport's threads.
//
// Locks, outermost first: orderMu_ or playerRegistrationMu_ (never both at
// once), then the referee's snapshot lock (Mutator::GuardSnapshot), then
// windowMu_. The snapshot lock guards every read and write of the live
// snapshot another thread may see; it is held only for short sections and
// never while calling a Mutator, EventDiffuser or Debugger operation. Each
// field below names its lock; clang checks them (make thread-safety).
//
// Lifetimes. A connection record points at its Player inside the snapshot's
// team list (repeated message fields keep each element at a stable address);
// only DropPlayer removes the Player, under playerRegistrationMu_ and the
// snapshot lock, and erases the record in the same section. The borrowed
// diffuser, referee, debugger and start trigger must outlive the server; the
// snapshot is shared.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sequencer.h"
#include "base/wait_group.h"
#include "config/configuration.h"
#include "field/match.h"
#include "match/turn_stats.h"
#include "metrics/server_metrics.h"
#include "rules/contracts.h"
#include "rules/errors.h"
#include "rules/match_end.h"
#include "rules/order_set_rules.h"
#include "rules/placement_rules.h"
#include "rules/turn_step.h"
#include "server.pb.h"
#include "tasks/life.h"

namespace kavex::match {

// Order sets reserved for each turn.
inline constexpr size_t kOrderListRoom = field::FullMatchPlayers;

// The durations that are not part of the configuration, and the hooks.
struct MatchOptions {
  // Added before a registration made while the match is not WAITING, outside
  // development mode.
  base::Duration LateJoinDelay = std::chrono::seconds(20);
  // Longest pause handed to Debugger::Wait.
  base::Duration BreakpointWait = std::chrono::seconds(600);
  // Period at which Stop looks again whether the loop has ended.
  base::Duration StopPoll = std::chrono::seconds(3);
  // Where the timings of every played turn go; none: nothing is timed.
  std::shared_ptr<TurnStats> Stats;
  // Told of states and turns; none: nobody is.
  std::shared_ptr<rules::MatchObserver> Observer;
  // The turn's order sets applied in a fixed order, home before away, then
  // by shirt number (a player's own sets in arrival order), instead of in
  // arrival order: the turn no longer depends on which bot answered first.
  bool OrderedApplication = false;
  // Where the match counts its turns, goals, players and order sets; none:
  // into a set of its own that nobody reads.
  std::shared_ptr<metrics::MatchMetrics> Metrics;
};

// The window of one timed phase: Ctx ends it; Stop ends it early (or does
// nothing, depending on the listening mode).
struct PhaseWindow {
  base::ContextPtr Ctx;
  std::function<void()> Stop;
};

// The connection record of one registered player.
struct PlayerRecord {
  Player* player = nullptr;  // in its side's players list of the live snapshot
  std::string id;            // "HOME-7"
  std::shared_ptr<rules::SnapshotStream> stream;
  base::ContextPtr ctx;  // the player token, derived from the stream's own
  uint8_t JumpCounter = 0;
  base::CancelFunc stop;  // cancels ctx
};

// The name of a state, or its number when it has none (-1 before the start).
std::string StateName(int state);

// The initial snapshot of a match: state -1, turn 1, both teams empty and
// named from the configuration, the ball at rest at the centre.
std::shared_ptr<GameSnapshot> InitialSnapshot(const config::Configuration& config);

class Match : public rules::PlayerFacingMatch {
 public:
  Match(base::Logger logger, base::Logger dev_logger, std::shared_ptr<GameSnapshot> snapshot,
              rules::EventDiffuser& diffuser, rules::Mutator& referee, config::Configuration config, rules::Debugger& debugger,
              rules::MatchStartTrigger& starter, MatchOptions options = {});
  ~Match() override;
  Match(const Match&) = delete;
  Match& operator=(const Match&) = delete;

  // The task's name, "game".
  std::string Name() const { return "game"; }
  // Runs the whole match, then stays until Stop. Refuses a snapshot whose
  // state is not -1 (a machine already started).
  base::Error Start();
  // Ends the match (EXTERNAL_REQUEST unless it has already ended) and waits,
  // up to the end of `ctx`, for the loop to finish. Always no error.
  base::Error Stop(const base::ContextPtr& ctx);

  // PlayerFacingMatch.
  GameSnapshot::State State() override;
  base::Result<rules::Registration> RegisterPlayer(const JoinRequest& request,
                                                   std::shared_ptr<rules::SnapshotStream> stream) override
      ABSL_LOCKS_EXCLUDED(playerRegistrationMu_, windowMu_);
  std::pair<OrderResponse::StatusCode, base::Error> ProcessOrder(const JoinRequest& request, OrderSet orders) override
      ABSL_LOCKS_EXCLUDED(orderMu_, playerRegistrationMu_, windowMu_);
  base::Error DropPlayer(Team::Side side, uint32_t number) override ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);

  // The match's random choices (the order of the snapshot sends) start again
  // from `seed` at the next send.
  void SeedShuffle(uint64_t seed) ABSL_LOCKS_EXCLUDED(seedMu_);

 private:
  friend class MatchInspector;  // tests

  struct StepResult {
    GameSnapshot::State next;
    std::optional<rules::StopRequest> request;
  };
  // The match's side of a turn step (phase_playing.cc).
  class PlayingHooks;

  // The loop (loop.cc).
  void runMachine();
  base::Logger changeState(GameSnapshot::State state);
  bool setStopRequestIfAbsent(rules::StopRequest request);
  std::optional<rules::StopRequest> loadStopRequest() const;
  uint32_t currentTurn();

  // One function per phase (phase_*.cc).
  StepResult GotoWaiting() ABSL_LOCKS_EXCLUDED(windowMu_);
  StepResult GotoReady() ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);
  StepResult GotoListening() ABSL_LOCKS_EXCLUDED(orderMu_, playerRegistrationMu_, windowMu_);
  StepResult GotoPlaying() ABSL_LOCKS_EXCLUDED(orderMu_, playerRegistrationMu_);
  StepResult GotoShifting();
  void GotoOver() ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);
  // Sends one frozen copy of the snapshot to every player: starts every send
  // under playerRegistrationMu_ and returns what to wait on for their
  // completions, which is done without it (the transport threads that
  // complete them also take order sets).
  std::shared_ptr<base::WaitGroup> startSnapshotSends(const base::Logger& logger)
      ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);
  // startSnapshotSends and the wait for the completions.
  void sendSnapshotToPlayers(const base::Logger& logger) ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);
  // Calls `callback` for every player of `snapshot`'s teams, in a random
  // order, one right after the other; each call must start its work without
  // waiting for it and call its done function exactly once, from any thread,
  // when the work is over. The group is done when every done function has
  // been called.
  std::shared_ptr<base::WaitGroup> forEachPlayerFairlyDistribuited(
      const GameSnapshot& snapshot,
      const std::function<void(const Player&, Team::Side, std::function<void()> done)>& callback);
  // Counts the turn just played (and its goal) in metrics_.
  void countTurn(bool goal, Team::Side side);
  // Counts the outcome of one order set in metrics_.
  std::pair<OrderResponse::StatusCode, base::Error> countOrderSet(std::pair<OrderResponse::StatusCode, base::Error> outcome,
                                                                  bool late);
  // Sets the players gauges from the records.
  void countPlayers() ABSL_EXCLUSIVE_LOCKS_REQUIRED(playerRegistrationMu_);
  // Records the timings of the turn just played, when options_.Stats is set.
  void recordTurn(uint32_t turn, base::TimePoint playing_start, base::TimePoint last_order, size_t orders);

  // The player registry (player_registry.cc).
  bool tokenAccepted(const JoinRequest& request) const;
  PlayerRecord* findRecord(Team::Side side, uint32_t number) ABSL_EXCLUSIVE_LOCKS_REQUIRED(playerRegistrationMu_);
  size_t countRecords() ABSL_EXCLUSIVE_LOCKS_REQUIRED(playerRegistrationMu_);
  size_t playerCount() ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);

  // The order intake and the phase windows (order_intake.cc).
  void resetListeningWindow() ABSL_LOCKS_EXCLUDED(windowMu_);
  void stopListeningWindow() ABSL_LOCKS_EXCLUDED(windowMu_);
  void stopWaitingWindow() ABSL_LOCKS_EXCLUDED(windowMu_);
  // Calls `apply` with the player of one order set taken out of orders_ by
  // the PLAYING step, under playerRegistrationMu_ so that the player cannot
  // be dropped meanwhile; logs and skips the set when the player is gone.
  void ProcessPlayerRequest(const rules::QueuedOrderSet& entry, rules::OrderSetApplier apply)
      ABSL_LOCKS_EXCLUDED(playerRegistrationMu_);

  // Never change after construction.
  const base::Logger logger_;
  const base::Logger devLogger_;
  const std::shared_ptr<GameSnapshot> snapshot_;
  rules::EventDiffuser& diffuser_;
  const config::Configuration config_;
  rules::Debugger& debugger_;
  rules::Mutator& referee_;
  rules::MatchStartTrigger& starter_;
  const MatchOptions options_;
  const std::shared_ptr<metrics::MatchMetrics> metrics_;
  const std::unique_ptr<tasks::Process> serverLife_;

  // The order sets of the current LISTENING window. The intake appends while
  // the state is LISTENING, checked again under this lock; the PLAYING step
  // takes the list out whole once the state is PLAYING.
  absl::Mutex orderMu_ ABSL_ACQUIRED_BEFORE(windowMu_);
  std::vector<rules::QueuedOrderSet> orders_ ABSL_GUARDED_BY(orderMu_);
  base::TimePoint lastOrderQueued_ ABSL_GUARDED_BY(orderMu_);  // kept only with options_.Stats

  // The connection records, and the membership of both teams' players lists
  // (changed only together with the records, under the snapshot lock too).
  absl::Mutex playerRegistrationMu_ ABSL_ACQUIRED_BEFORE(windowMu_);
  std::map<Team::Side, std::map<uint32_t, PlayerRecord>> playersMap_ ABSL_GUARDED_BY(playerRegistrationMu_);
  // Joins and drops are announced without the lock, in the order it gave them.
  base::Sequencer announcements_;

  // The two phase windows; a window's Stop is called after the lock is
  // released.
  absl::Mutex windowMu_;
  PhaseWindow ListeningWindow_ ABSL_GUARDED_BY(windowMu_);
  PhaseWindow WaitingWindow_ ABSL_GUARDED_BY(windowMu_);

  std::atomic<int> state_;                // the snapshot's state, written with it: State() takes no lock
  std::atomic<uint32_t> stopRequest_{0};  // 0: absent; else packed reason and blame
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> started_{false};  // a Start has begun the loop

  // Used by the loop's thread only.
  std::optional<base::TimePoint> realStartTime_;
  base::TimePoint fanOutStart_;  // of the current LISTENING step; kept only with options_.Stats
  base::TimePoint windowOpened_;  // of the current turn's listening window
  std::mt19937_64 shuffler_;

  // A seed for shuffler_, set by SeedShuffle, taken by the loop.
  absl::Mutex seedMu_;
  std::optional<uint64_t> pendingSeed_ ABSL_GUARDED_BY(seedMu_);
};

std::unique_ptr<Match> NewMatch(base::Logger logger, base::Logger dev_logger,
                                      std::shared_ptr<GameSnapshot> snapshot, rules::EventDiffuser& diffuser,
                                      rules::Mutator& referee, config::Configuration config, rules::Debugger& debugger,
                                      rules::MatchStartTrigger& starter, MatchOptions options = {});

}  // namespace kavex::match
