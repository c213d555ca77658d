// The training assistant: the RLAssistant gRPC service, through which one
// outside program (the controller) drives all 22 players of a match turn by
// turn.
//
// A session starts 22 in-process bots (BotWrapper), each an ordinary bot kit
// client on a gRPC connection of its own to the match's Game service. The
// bots do not think: each waits in its turn handler until the controller's
// orders for it arrive, and the kit sends them. The match runs in the
// "remote" listening mode, so a turn is played only when the assistant
// resumes the listening phase. One turn call:
//   1. is checked whole before anything is delivered (ValidateTurn);
//   2. hands every bot its orders (an empty list to those not named) and
//      waits until all 22 SendOrders calls have been answered;
//   3. resumes the listening phase and waits until all 22 bots wait again in
//      their next turn, or the match is over;
//   4. answers the live snapshot, with what the turn brought about (goal,
//      shot clock, goal-zone clearance) as the match told it (Observer).
// Session start-up and the reset of the match go through the Broadcast and
// Remote services on the server's own port; the per-turn path talks to the
// match in-process (Match), which changes nothing a controller sees.
//
// A direct session (RLSessionConfig.direct) has no bots: the assistant
// registers the 22 players with the match in-process (DirectPlayer), hands
// each turn's order sets to the match itself, in the order home 1..11 then
// away 1..11, and waits for the next turn's snapshot on the players' own
// streams. The match plays the same turns as with bots (it applies a turn's
// order sets by side and number in the gym either way), without the 44
// messages a turn costs on the bots' connections.
//
// Thread-safety: the gRPC handlers, the bots' turn tasks and the match's
// observer calls meet under one mutex (sessionMu_); turn calls, resets and
// the end of a session are serialised by runningMu_. Calls that wait run on
// threads of the assistant's own, never on gRPC's callback threads.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gym/turn_plan.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/worker_pool.h"
#include "botclient/client.h"
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "metrics/server_metrics.h"
#include "remote.grpc.pb.h"
#include "rl_assistant.grpc.pb.h"
#include "rules/contracts.h"

namespace kavex::gym {

inline constexpr uint32_t kBotsPerSide = field::MaxShirtNumber;

// The starting position the player of `side` with `number` asks for, bot or
// direct.
Point PlayerInitialPosition(Team::Side side, uint32_t number);

// The match of this process, as the assistant's turn path sees it.
class Match {
 public:
  virtual ~Match() = default;
  virtual GameSnapshot::State State() = 0;
  // A copy of the live snapshot, fit to leave the engine.
  virtual GameSnapshot Snapshot() = 0;
  // Ends the listening phase held open in the "remote" listening mode.
  virtual void ResumeListeningPhase() = 0;
  // The match's random choices start again from `seed`.
  virtual void SeedShuffle(uint64_t seed) = 0;
  // The match's player operations, for direct sessions.
  virtual rules::PlayerFacingMatch& Players() = 0;
};

struct AssistantOptions {
  // Longest wait for the match to reach a state (session start-up).
  base::Duration StatusTimeout = std::chrono::seconds(5);
  // Longest wait, after the first LISTENING, for all bots to wait for orders
  // before the first snapshot goes to the controller.
  base::Duration FirstSnapshotPause = std::chrono::seconds(1);
  // Where the turn calls are counted and timed; none: into a set nobody reads.
  std::shared_ptr<metrics::GymMetrics> Metrics;
};

class Assistant;
class BotWrapper;

// One player of a direct session: registered with the match in-process, its
// snapshot stream tells the assistant of every LISTENING snapshot.
class DirectPlayer final : public rules::SnapshotStream {
 public:
  DirectPlayer(Assistant& assistant, Team::Side side, uint32_t number);
  base::Error Send(const rules::SnapshotFramePtr& snapshot) override;
  base::ContextPtr Context() override { return ctx_; }
  // Ends the stream's token (the session is over).
  void Close() { cancel_(); }
  const JoinRequest& Join() const { return join_; }

 private:
  Assistant& assistant_;
  JoinRequest join_;
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

class Assistant final : public RLAssistant::CallbackService, public rules::MatchObserver {
 public:
  // `grpc_port` is the match's gRPC port, which the bots and the assistant's
  // own Broadcast and Remote clients dial. `logger` is the assistant's log,
  // `dev_logger` the parent of the bots' loggers.
  Assistant(uint16_t grpc_port, base::Logger logger, base::Logger dev_logger, AssistantOptions options = {});
  // Stops the bots of a session still open. Destroy the assistant only after
  // the gRPC server that serves it has shut down.
  ~Assistant() override ABSL_LOCKS_EXCLUDED(runningMu_, sessionMu_, threadsMu_);
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // The match of this process; set before the server serves. Borrowed.
  void Attach(Match& match);

  // Lets a stopping match end: in the "remote" listening mode a stop is
  // seen only once the listening phase is resumed, so the phase is resumed
  // until the match is over or `ctx` ends. Call it when the program stops.
  void ReleaseMatch(const base::ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(sessionMu_);

  grpc::ServerWriteReactor<GameSnapshot>* StartSession(grpc::CallbackServerContext* context,
                                                       const RLSessionConfig* request) override
      ABSL_LOCKS_EXCLUDED(threadsMu_);
  grpc::ServerUnaryReactor* SendPlayersOrders(grpc::CallbackServerContext* context, const PlayersOrders* request,
                                              TurnOutcome* response) override;
  grpc::ServerUnaryReactor* ResetEnv(grpc::CallbackServerContext* context, const RLResetConfig* request,
                                     TurnOutcome* response) override;

  // rules::MatchObserver, on the match thread.
  void OnStateChange(GameSnapshot::State state) override ABSL_LOCKS_EXCLUDED(sessionMu_);
  void OnTurnPlayed(bool goal, bool goal_zone_cleared) override ABSL_LOCKS_EXCLUDED(sessionMu_);

 private:
  friend class BotWrapper;
  friend class DirectPlayer;
  class SessionCall;

  struct TurnFailure {
    grpc::StatusCode code;
    base::Error error;
  };

  void runSession(SessionCall* call, RLSessionConfig config) ABSL_LOCKS_EXCLUDED(runningMu_, sessionMu_);
  base::Result<GameSnapshot> validateInitialization(const base::ContextPtr& token);
  base::Result<GameSnapshot> waitForStatus(const base::ContextPtr& token,
                                           const std::function<base::Error()>& pre_action, GameSnapshot::State wanted)
      ABSL_LOCKS_EXCLUDED(sessionMu_);
  base::Error startAllBots() ABSL_LOCKS_EXCLUDED(sessionMu_);
  // Registers the 22 players of a direct session with the match.
  base::Error registerDirectPlayers(const base::ContextPtr& token) ABSL_LOCKS_EXCLUDED(sessionMu_);
  // Hands the checked orders of one turn to the match (direct sessions).
  void deliverDirect(TurnPlan& plan) ABSL_LOCKS_EXCLUDED(sessionMu_);
  // Drops the players of a direct session from the match.
  void stopDirectPlayers() ABSL_LOCKS_EXCLUDED(sessionMu_);
  base::Result<std::unique_ptr<BotWrapper>> startBots(uint32_t number, Team::Side side);
  void stopBots() ABSL_EXCLUSIVE_LOCKS_REQUIRED(runningMu_) ABSL_LOCKS_EXCLUDED(sessionMu_);
  std::optional<TurnFailure> playTurn(const base::ContextPtr& token, const PlayersOrders& request, TurnOutcome& answer)
      ABSL_LOCKS_EXCLUDED(runningMu_, sessionMu_);
  // Hands every waiting bot its orders of `plan`; returns the bots to wake.
  std::vector<BotWrapper*> deliverToBots(TurnPlan& plan) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_);
  base::Error resetEnv(const RLResetConfig& config, TurnOutcome& answer) ABSL_LOCKS_EXCLUDED(runningMu_, sessionMu_);
  // Waits on cv_ until `done` holds or `token` ends; false when it ended.
  // `done` is called with the lock held.
  bool waitLocked(const base::ContextPtr& token, const std::function<bool()>& done)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_);
  // Waits until `players` snapshots of the next turn have arrived (or the
  // match is over) and fills `answer`.
  std::optional<TurnFailure> awaitTurnEnd(const base::ContextPtr& token, size_t players, TurnOutcome& answer)
      ABSL_LOCKS_EXCLUDED(sessionMu_);
  size_t botCountLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_);
  // Every bot of both maps.
  template <typename F>
  void forEachBotLocked(F&& f) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) {
    for (auto& [n, bot] : homeTeamClients) f(*bot);
    for (auto& [n, bot] : awayTeamClients) f(*bot);
  }
  // Called by the direct players' streams, on the match thread.
  void directSnapshot(const GameSnapshot& snapshot) ABSL_LOCKS_EXCLUDED(sessionMu_);
  // Called by the bots.
  void botSent(BotWrapper& bot) ABSL_LOCKS_EXCLUDED(sessionMu_);
  void botEnded(BotWrapper& bot, const base::Error& why);

  // Set at construction, never changed.
  [[maybe_unused]] const uint16_t grpcPort_;
  const std::string grpcAddress;
  const base::Logger logger;
  const base::Logger devLogger;
  const AssistantOptions options_;
  const std::shared_ptr<metrics::GymMetrics> metrics_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Broadcast::Stub> broadcaster;
  std::unique_ptr<kavex::Remote::Stub> remote;
  base::WorkerPool turnWorker_{1};
  Match* match_ = nullptr;  // set by Attach before serving

  // Serialises turns, resets and the end of a session.
  absl::Mutex runningMu_ ABSL_ACQUIRED_BEFORE(sessionMu_);

  absl::Mutex sessionMu_;
  absl::CondVar cv_;  // the assistant's waits
  // Changed under runningMu_ too.
  std::map<uint32_t, std::unique_ptr<BotWrapper>> homeTeamClients ABSL_GUARDED_BY(sessionMu_);
  std::map<uint32_t, std::unique_ptr<BotWrapper>> awayTeamClients ABSL_GUARDED_BY(sessionMu_);
  bool sessionOpen_ ABSL_GUARDED_BY(sessionMu_) = false;
  bool direct_ ABSL_GUARDED_BY(sessionMu_) = false;  // the open session is direct
  // The players of a direct session, home 1..11 then away 1..11; changed
  // under runningMu_ too.
  std::vector<std::shared_ptr<DirectPlayer>> directPlayers_ ABSL_GUARDED_BY(sessionMu_);
  uint32_t directTurn_ ABSL_GUARDED_BY(sessionMu_) = 0;                // the turn of the last LISTENING snapshot
  size_t botsWaiting_ ABSL_GUARDED_BY(sessionMu_) = 0;                 // bots inside responder, orders not taken
  size_t botsAwaited_ ABSL_GUARDED_BY(sessionMu_) = 2 * kBotsPerSide;  // how many the assistant waits for
  size_t workGroupWaitOrderBeSent ABSL_GUARDED_BY(sessionMu_) = 0;     // deliveries whose SendOrders is unanswered
  uint64_t gen_ ABSL_GUARDED_BY(sessionMu_) = 0;                       // the turn call in progress
  std::vector<GameSnapshot::State> statesSeen_ ABSL_GUARDED_BY(sessionMu_);  // while watchingStates_
  bool watchingStates_ ABSL_GUARDED_BY(sessionMu_) = false;
  bool over_ ABSL_GUARDED_BY(sessionMu_) = false;  // the match told OVER
  uint64_t stateChanges_ ABSL_GUARDED_BY(sessionMu_) = 0;
  bool releasing_ ABSL_GUARDED_BY(sessionMu_) = false;  // ReleaseMatch runs
  // What this turn brought about.
  bool goal_ ABSL_GUARDED_BY(sessionMu_) = false;
  bool shotClockExpired_ ABSL_GUARDED_BY(sessionMu_) = false;
  bool goalZoneCleared_ ABSL_GUARDED_BY(sessionMu_) = false;

  absl::Mutex threadsMu_;
  int sessions_ ABSL_GUARDED_BY(threadsMu_) = 0;  // session threads still running
};

// One in-process bot: the Bot of its kit client. Its turn handlers wait for
// the controller's orders (responder).
class BotWrapper final : public botclient::Bot {
 public:
  BotWrapper(Assistant& assistant, Team::Side side, uint32_t number, base::Logger logger);
  ~BotWrapper() override;

  base::Result<botclient::TurnOrders> AsGoalkeeper(const base::ContextPtr& token,
                                                   const botclient::SnapshotInspector& inspector,
                                                   botclient::PlayerState state) override {
    return responder(token, inspector);
  }
  base::Result<botclient::TurnOrders> OnDefending(const base::ContextPtr& token,
                                                  const botclient::SnapshotInspector& inspector) override {
    return responder(token, inspector);
  }
  base::Result<botclient::TurnOrders> OnDisputing(const base::ContextPtr& token,
                                                  const botclient::SnapshotInspector& inspector) override {
    return responder(token, inspector);
  }
  base::Result<botclient::TurnOrders> OnHolding(const base::ContextPtr& token,
                                                const botclient::SnapshotInspector& inspector) override {
    return responder(token, inspector);
  }
  base::Result<botclient::TurnOrders> OnSupporting(const base::ContextPtr& token,
                                                   const botclient::SnapshotInspector& inspector) override {
    return responder(token, inspector);
  }
  void OnGetReady(const base::ContextPtr&, const botclient::SnapshotInspector&) override {}

 private:
  friend class Assistant;
  class ConfirmingSender;

  base::Result<botclient::TurnOrders> responder(const base::ContextPtr& token,
                                                const botclient::SnapshotInspector& inspector)
      ABSL_LOCKS_EXCLUDED(assistant_.sessionMu_);
  // The assistant touches a bot's fields under its own sessionMu_, the very
  // lock that guards them; the lock checks cannot see that the two names are
  // one lock, so the assistant asserts it.
  void AssertAssistantLockHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK(assistant_.sessionMu_) {
    assistant_.sessionMu_.AssertHeld();
  }

  Assistant& assistant_;
  const Team::Side side_;
  const uint32_t number_;
  const base::Logger logger_;
  std::unique_ptr<botclient::Client> client;
  std::thread player_;  // runs PlayAsBot

  absl::CondVar cv_;  // with the assistant's lock: orders were delivered, or the turn's token ended
  bool waiting_ ABSL_GUARDED_BY(assistant_.sessionMu_) = false;    // inside responder, orders not yet taken
  bool delivered_ ABSL_GUARDED_BY(assistant_.sessionMu_) = false;  // orders delivered for the wait in progress
  uint64_t deliveredGen_ ABSL_GUARDED_BY(assistant_.sessionMu_) = 0;
  uint64_t inFlightGen_ ABSL_GUARDED_BY(assistant_.sessionMu_) = 0;  // the turn call whose orders the kit is sending
  std::vector<botclient::PlayerOrder> orders ABSL_GUARDED_BY(assistant_.sessionMu_);
  // Valid while waiting_.
  const botclient::SnapshotInspector* currentInspector ABSL_GUARDED_BY(assistant_.sessionMu_) = nullptr;
  std::string state ABSL_GUARDED_BY(assistant_.sessionMu_) = "initialized";
};

}  // namespace kavex::gym
