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
// observer calls meet under one mutex (mu_); turn calls, resets and the end
// of a session are serialised by lockWhileRunning. Calls that wait run on
// threads of the assistant's own, never on gRPC's callback threads.
#pragma once

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/turn_plan.h"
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

namespace kavex::assistant {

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
  virtual rules::Gamer& Players() = 0;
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
                                                const botclient::SnapshotInspector& inspector);

  Assistant& assistant_;
  const Team::Side side_;
  const uint32_t number_;
  const base::Logger logger_;
  std::unique_ptr<botclient::Client> client;
  std::thread player_;  // runs PlayAsBot

  // Guarded by the assistant's mu_.
  std::condition_variable cv_;
  bool waiting_ = false;    // inside responder, orders not yet taken
  bool delivered_ = false;  // orders delivered for the wait in progress
  uint64_t deliveredGen_ = 0;
  uint64_t inFlightGen_ = 0;  // the turn call whose orders the kit is sending
  std::vector<botclient::PlayerOrder> orders;
  const botclient::SnapshotInspector* currentInspector = nullptr;  // valid while waiting_
  std::string state = "initialized";
};

class Assistant final : public RLAssistant::CallbackService, public rules::MatchObserver {
 public:
  // `grpc_port` is the match's gRPC port, which the bots and the assistant's
  // own Broadcast and Remote clients dial. `logger` is the assistant's log,
  // `dev_logger` the parent of the bots' loggers.
  Assistant(uint16_t grpc_port, base::Logger logger, base::Logger dev_logger, AssistantOptions options = {});
  // Stops the bots of a session still open. Destroy the assistant only after
  // the gRPC server that serves it has shut down.
  ~Assistant() override;
  Assistant(const Assistant&) = delete;
  Assistant& operator=(const Assistant&) = delete;

  // The match of this process; set before the server serves. Borrowed.
  void Attach(Match& match);

  // Lets a stopping match end: in the "remote" listening mode a stop is
  // seen only once the listening phase is resumed, so the phase is resumed
  // until the match is over or `ctx` ends. Call it when the program stops.
  void ReleaseMatch(const base::ContextPtr& ctx);

  grpc::ServerWriteReactor<GameSnapshot>* StartSession(grpc::CallbackServerContext* context,
                                                       const RLSessionConfig* request) override;
  grpc::ServerUnaryReactor* SendPlayersOrders(grpc::CallbackServerContext* context, const PlayersOrders* request,
                                              TurnOutcome* response) override;
  grpc::ServerUnaryReactor* ResetEnv(grpc::CallbackServerContext* context, const RLResetConfig* request,
                                     TurnOutcome* response) override;

  // rules::MatchObserver, on the match thread.
  void OnStateChange(GameSnapshot::State state) override;
  void OnTurnPlayed(bool goal, bool goal_zone_cleared) override;

 private:
  friend class BotWrapper;
  friend class DirectPlayer;
  class SessionCall;

  struct TurnFailure {
    grpc::StatusCode code;
    base::Error error;
  };

  void runSession(SessionCall* call, RLSessionConfig config);
  base::Result<GameSnapshot> validateInitialization(const base::ContextPtr& token);
  base::Result<GameSnapshot> waitForStatus(const base::ContextPtr& token, const std::function<base::Error()>& pre_action,
                                           GameSnapshot::State wanted);
  base::Error startAllBots();
  // Registers the 22 players of a direct session with the match.
  base::Error registerDirectPlayers(const base::ContextPtr& token);
  // Hands the checked orders of one turn to the match (direct sessions).
  void deliverDirect(TurnPlan& plan);
  // Drops the players of a direct session from the match.
  void stopDirectPlayers();
  base::Result<std::unique_ptr<BotWrapper>> startBots(uint32_t number, Team::Side side);
  void stopBots();
  std::optional<TurnFailure> playTurn(const base::ContextPtr& token, const PlayersOrders& request, TurnOutcome& answer);
  base::Error resetEnv(const RLResetConfig& config, TurnOutcome& answer);
  // Waits on cv_ until `done` holds or `token` ends; false when it ended.
  bool waitLocked(std::unique_lock<std::mutex>& lock, const base::ContextPtr& token, const std::function<bool()>& done);
  // With the lock held: waits until `players` snapshots of the next turn have
  // arrived (or the match is over), fills `answer` and releases the lock.
  std::optional<TurnFailure> awaitTurnEnd(std::unique_lock<std::mutex>& lock, const base::ContextPtr& token,
                                          size_t players, TurnOutcome& answer);
  size_t botCountLocked() const;
  // Every bot of both maps.
  template <typename F>
  void forEachBotLocked(F&& f) {
    for (auto& [n, bot] : homeTeamClients) f(*bot);
    for (auto& [n, bot] : awayTeamClients) f(*bot);
  }
  // Called by the direct players' streams, on the match thread.
  void directSnapshot(const GameSnapshot& snapshot);
  // Called by the bots.
  void botSent(BotWrapper& bot);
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

  std::mutex lockWhileRunning;  // serialises turns, resets and the end of a session

  std::mutex mu_;
  std::condition_variable cv_;  // the assistant's waits
  std::map<uint32_t, std::unique_ptr<BotWrapper>> homeTeamClients;  // guarded by mu_ (changed under lockWhileRunning too)
  std::map<uint32_t, std::unique_ptr<BotWrapper>> awayTeamClients;  // likewise
  bool sessionOpen_ = false;          // guarded by mu_
  bool direct_ = false;               // guarded by mu_: the open session is direct
  // Guarded by mu_ (changed under lockWhileRunning too): the players of a
  // direct session, home 1..11 then away 1..11.
  std::vector<std::shared_ptr<DirectPlayer>> directPlayers_;
  uint32_t directTurn_ = 0;           // guarded by mu_: the turn of the last LISTENING snapshot
  size_t botsWaiting_ = 0;            // guarded by mu_: bots inside responder, orders not taken
  size_t botsAwaited_ = 2 * kBotsPerSide;  // guarded by mu_: how many the assistant waits for
  size_t workGroupWaitOrderBeSent = 0;  // guarded by mu_: deliveries whose SendOrders is unanswered
  uint64_t gen_ = 0;                  // guarded by mu_: the turn call in progress
  std::vector<GameSnapshot::State> statesSeen_;  // guarded by mu_: while watchingStates_
  bool watchingStates_ = false;                  // guarded by mu_
  bool over_ = false;                            // guarded by mu_: the match told OVER
  uint64_t stateChanges_ = 0;                    // guarded by mu_
  bool releasing_ = false;                       // guarded by mu_: ReleaseMatch runs
  bool goal_ = false, shotClockExpired_ = false, goalZoneCleared_ = false;  // guarded by mu_: this turn

  std::mutex sessionsMu_;
  std::condition_variable sessionsDone_;
  int sessions_ = 0;  // guarded by sessionsMu_: session threads still running
};

}  // namespace kavex::assistant
