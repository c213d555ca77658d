// KavexServer runs one match: it owns the live GameSnapshot, moves it through
// WAITING, GET_READY, LISTENING, PLAYING, SHIFTING and OVER turn after turn,
// sends the snapshot to every player at GET_READY and at the start of every
// LISTENING window, registers players and queues their order sets, and
// applies the queued sets through the referee (Mutator) at PLAYING.
//
// Threads. The loop runs entirely in the thread that called Start (a task of
// the service manager) and blocks it for the whole match. RegisterPlayer,
// ProcessOrder, DropPlayer and State are called from gRPC handler threads at
// any time; Stop from the service manager's shutdown thread. The loop starts
// the snapshot sends of a fan-out itself (SnapshotStream::StartSend); they
// complete on the transport's threads.
//
// Locks, in the only order in which they may nest:
//   orderMu_ -> playerRegistrationMu_ -> the referee's snapshot lock
//   (Mutator::GuardSnapshot) -> windowMu_.
// - orderMu_ guards orders_. Held by the intake while it checks and appends,
//   and by the loop while it clears the list, reads its length, and takes the
//   list out at PLAYING (once the state is PLAYING nothing more is appended,
//   so the sets are then applied without it).
// - playerRegistrationMu_ guards playersMap_ (the connection records,
//   JumpCounter included) and the membership of both teams' players lists.
//   Held by RegisterPlayer and DropPlayer for their whole work (after the
//   late-join delay) except the announcement, which goes out without it in
//   the lock's order (announcements_), by the loop while it copies the snapshot and starts
//   the sends of a fan-out (not while they complete: the transport threads
//   that complete them also take order sets, which look up their records),
//   for the player count at the end of LISTENING and for the walk of the
//   records at OVER, and by the order applier for the application of one
//   order set, so that a drop can never free a Player being played.
// - The snapshot lock guards every read and write of the live snapshot made
//   here that another thread may see: the state, the turn, the shot clock
//   decrement, turns_ball_in_goal_zone, the players lists, the holder on a
//   drop, and every copy. It is taken only for such short sections; it is
//   never held while calling a Mutator operation (they take it themselves), an
//   EventDiffuser operation or a Debugger operation, nor while sending.
// - windowMu_ guards the two phase windows (ListeningTimeLife_,
//   WaitingTimeLife_); a window's Stop is called after the lock is released.
// - state_, stopRequest_ and isRunning_ are atomics. state_ is a copy of the
//   snapshot's state, written together with it, so State() takes no lock.
//
// Lifetimes. A connection record points at its Player inside the snapshot's
// team list (repeated message fields keep each element at a stable address);
// the Player is removed, under playerRegistrationMu_ and the snapshot lock,
// only by DropPlayer, which erases the record in the same critical section.
// The borrowed diffuser, referee, debugger and start trigger must outlive the
// server; the snapshot is shared.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "base/logger.h"
#include "base/sequencer.h"
#include "base/wait_group.h"
#include "config/configuration.h"
#include "machine/contracts.h"
#include "machine/errors.h"
#include "machine/match_end.h"
#include "machine/order_set_rules.h"
#include "machine/placement_rules.h"
#include "machine/turn_stats.h"
#include "server.pb.h"
#include "tarnex/life.h"

namespace kavex::machine {

// Order sets reserved for each turn.
inline constexpr size_t kOrderListRoom = 22;

// Told, on the match thread, of every state the match enters and of what a
// played turn brought about. The training assistant keeps its controller in
// step with the match through it. Calls must be short and must not call back
// into the match.
class MatchObserver {
 public:
  virtual ~MatchObserver() = default;
  // The snapshot already holds `state`; called before the state's event goes
  // out.
  virtual void OnStateChange(GameSnapshot::State state) = 0;
  // At the end of every PLAYING step: whether a goal was scored, and whether
  // the ball, too long in a goal zone, was cleared.
  virtual void OnTurnPlayed(bool goal, bool goal_zone_cleared) = 0;
};

struct KavexServerOptions {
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
  std::shared_ptr<MatchObserver> Observer;
};

// The window of one timed phase: Ctx ends it; Stop ends it early (or does
// nothing, depending on the listening mode).
struct stateTimeLife {
  base::ContextPtr Ctx;
  std::function<void()> Stop;
};

// One accepted order set.
struct orderMap {
  uint32_t playerNumber = 0;
  Team::Side teamSide = Team::HOME;
  OrderSet order;
};

// The connection record of one registered player.
struct playerRecord {
  Player* player = nullptr;  // in its side's players list of the live snapshot
  std::string id;            // "HOME-7"
  std::shared_ptr<SnapshotStream> stream;
  base::ContextPtr ctx;  // the player token, derived from the stream's own
  uint8_t JumpCounter = 0;
  base::CancelFunc stop;  // cancels ctx
};

// The name of a state, or its number when it has none (-1 before the start).
std::string StateName(int state);

// The initial snapshot of a match: state -1, turn 1, both teams empty and
// named from the configuration, the ball at rest at the centre.
std::shared_ptr<GameSnapshot> InitGameSnapShot(const config::Configuration& config);

class KavexServer : public Gamer {
 public:
  KavexServer(base::Logger logger, base::Logger dev_logger, std::shared_ptr<GameSnapshot> snapshot,
              EventDiffuser& diffuser, Mutator& judge, config::Configuration config, Debugger& bug,
              MatchStartTrigger& starter, KavexServerOptions options = {});
  ~KavexServer() override;
  KavexServer(const KavexServer&) = delete;
  KavexServer& operator=(const KavexServer&) = delete;

  // The task's name, "game".
  std::string Name() const { return "game"; }
  // Runs the whole match, then stays until Stop. Refuses a snapshot whose
  // state is not -1 (a machine already started).
  base::Error Start();
  // Ends the match (EXTERNAL_REQUEST unless it has already ended) and waits,
  // up to the end of `ctx`, for the loop to finish. Always no error.
  base::Error Stop(const base::ContextPtr& ctx);

  // Gamer.
  GameSnapshot::State State() override;
  base::Result<Registration> RegisterPlayer(const JoinRequest& request,
                                            std::shared_ptr<SnapshotStream> stream) override;
  std::pair<OrderResponse::StatusCode, base::Error> ProcessOrder(JoinRequest request, OrderSet orders) override;
  base::Error DropPlayer(Team::Side side, uint32_t number) override;

 private:
  friend class KavexServerInspector;  // tests

  struct StepResult {
    GameSnapshot::State next;
    std::optional<StopRequest> request;
  };

  void runMachine();
  base::Logger changeState(GameSnapshot::State state);
  StepResult GotoWaiting();
  StepResult GotoReady();
  StepResult GotoListening();
  StepResult GotoPlaying();
  StepResult GotoShifting();
  void GotoOver();

  void resetListeningTimeLife();
  static void stopWindow(std::mutex& mu, const stateTimeLife& window);
  // Sends one frozen copy of the snapshot to every player: starts every send
  // under playerRegistrationMu_ and waits for their completions without it.
  void sendSnapshotToPlayers(const base::Logger& logger);
  // Calls `callback` for every player of `snapshot`'s teams, in a random
  // order, one right after the other; each call must start its work without
  // waiting for it and call its done function exactly once, from any thread,
  // when the work is over. The group is done when every done function has
  // been called.
  std::shared_ptr<base::WaitGroup> forEachPlayerFairlyDistribuited(
      const GameSnapshot& snapshot,
      const std::function<void(const Player&, Team::Side, std::function<void()> done)>& callback);
  // Applies one queued order set (taken out of orders_ by the loop).
  // Applies one queued order set; the loop holds orderMu_.
  void ProcessPlayerRequest(const orderMap& entry);
  // Records the timings of the turn just played, when options_.Stats is set.
  void recordTurn(uint32_t turn, base::TimePoint playing_start, base::TimePoint last_order, size_t orders);

  bool tokenAccepted(const JoinRequest& request) const;
  playerRecord* findRecord(Team::Side side, uint32_t number);  // playerRegistrationMu_ held
  size_t countRecords();                                       // playerRegistrationMu_ held
  bool setStopRequestIfAbsent(StopRequest request);
  std::optional<StopRequest> loadStopRequest() const;
  uint32_t currentTurn();
  Ball& liveBall();

  // Never change after construction.
  const base::Logger logger_;
  const base::Logger devLogger_;
  const std::shared_ptr<GameSnapshot> snapshot_;
  EventDiffuser& diffuser_;
  const config::Configuration config_;
  Debugger& bug_;
  Mutator& judge_;
  MatchStartTrigger& starter_;
  const KavexServerOptions options_;
  const std::unique_ptr<tarnex::Process> serverLife_;

  // Joins and drops are announced in the order of playerRegistrationMu_.
  base::Sequencer announcements_;
  std::mutex orderMu_;
  std::vector<orderMap> orders_;     // guarded by orderMu_
  base::TimePoint lastOrderQueued_;  // guarded by orderMu_; kept only with options_.Stats

  std::mutex playerRegistrationMu_;
  std::map<Team::Side, std::map<uint32_t, playerRecord>> playersMap_;  // guarded by playerRegistrationMu_

  std::mutex windowMu_;
  stateTimeLife ListeningTimeLife_;  // guarded by windowMu_
  stateTimeLife WaitingTimeLife_;    // guarded by windowMu_

  std::atomic<int> state_;                // copy of the snapshot's state
  std::atomic<uint32_t> stopRequest_{0};  // 0: absent; else packed reason and blame
  std::atomic<bool> isRunning_{false};
  std::atomic<bool> started_{false};  // a Start has begun the loop

  // Used by the loop's thread only.
  std::optional<base::TimePoint> realStartTime_;
  base::TimePoint fanOutStart_;  // of the current LISTENING step; kept only with options_.Stats
  std::mt19937_64 shuffler_;
};

std::unique_ptr<KavexServer> NewGamer(base::Logger logger, base::Logger dev_logger,
                                      std::shared_ptr<GameSnapshot> snapshot, EventDiffuser& diffuser, Mutator& judge,
                                      config::Configuration config, Debugger& bug, MatchStartTrigger& starter,
                                      KavexServerOptions options = {});

}  // namespace kavex::machine
