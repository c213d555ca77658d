// Remote: the kavex.Remote gRPC service of development mode. Its commands hold
// and step the match through the debugger, move the ball and players, set the
// turn and the scores, reset the match, and read the live snapshot.
//
// Every change to the live snapshot, and the copy every answer carries, is
// made under the referee's snapshot lock (Mutator::GuardSnapshot); the lock
// is never held while calling a Mutator operation that takes it itself nor
// while waiting on the debugger.
//
// Threads. Commands that only touch the snapshot run on gRPC's callback
// threads (they wait at most for the snapshot lock). Commands that wait on
// the match (NextTurn, NextOrder, ResetGame) run on a thread of their own per
// call; each call's token ends when the call is cancelled or done.
//
// Lifetimes. The debugger and the referee are borrowed and must outlive the
// Remote. Destroy the Remote only after the gRPC server that serves it has
// shut down: the destructor waits for the calls still running.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <chrono>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/format.h"
#include "base/logger.h"
#include "proto/requests.h"
#include "remote.grpc.pb.h"
#include "remote.pb.h"
#include "rules/contracts.h"
#include "server.pb.h"

namespace kavex::dev {

// The detail texts of CommandResponse.
inline constexpr const char* kDetailsWaitedTooLong = "command waited too long until the game be interrupted.";
inline constexpr const char* kDetailsPlayerNotFound = "player not found";
inline constexpr const char* kDetailsHolderReplaced = "holder replaced";
inline constexpr const char* kDetailsHolderNotFound = "holder node found";
// SetBallProperties refuses a velocity with a number that is not finite.
inline constexpr const char* kDetailsInvalidVelocity = "velocity is not a finite number";

// Where ResetPlayerPositions puts the ball.
inline constexpr int32_t kResetBallX = 10000;
inline constexpr int32_t kResetBallY = 5000;
// The turn of a match after ResetGame.
inline constexpr uint32_t kTurnAfterReset = 1;

struct RemoteOptions {
  // Longest time NextTurn and NextOrder wait for the match to reach the
  // breakpoint.
  base::Duration StepLimit = std::chrono::seconds(50);
};

class Remote final : public proto::DecodingService<kavex::Remote::CallbackService> {
 public:
  // `snapshot` is the match's live snapshot; `debugger` the BreakpointDebugger given to the
  // match; `mutator` the referee given to the match. `logger` is handed to
  // the referee's operations.
  Remote(std::shared_ptr<GameSnapshot> snapshot, rules::Debugger& debugger, rules::Mutator& mutator,
         base::Logger logger = base::Logger(), RemoteOptions options = {});
  ~Remote() override ABSL_LOCKS_EXCLUDED(mu_);
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;

  grpc::ServerUnaryReactor* PauseOrResume(grpc::CallbackServerContext* context, const PauseResumeRequest* request,
                                          CommandResponse* response) override;
  grpc::ServerUnaryReactor* NextTurn(grpc::CallbackServerContext* context, const NextTurnRequest* request,
                                     CommandResponse* response) override;
  grpc::ServerUnaryReactor* NextOrder(grpc::CallbackServerContext* context, const NextOrderRequest* request,
                                      CommandResponse* response) override;
  grpc::ServerUnaryReactor* SetBallProperties(grpc::CallbackServerContext* context, const BallProperties* request,
                                              CommandResponse* response) override;
  grpc::ServerUnaryReactor* SetPlayerProperties(grpc::CallbackServerContext* context, const PlayerProperties* request,
                                                CommandResponse* response) override;
  grpc::ServerUnaryReactor* SetGameProperties(grpc::CallbackServerContext* context, const GameProperties* request,
                                              CommandResponse* response) override;
  grpc::ServerUnaryReactor* ResumeListeningPhase(grpc::CallbackServerContext* context,
                                                 const ResumeListeningRequest* request,
                                                 ResumeListeningResponse* response) override;
  grpc::ServerUnaryReactor* ResetPlayerPositions(grpc::CallbackServerContext* context,
                                                 const ResetPlayerPositionsRequest* request,
                                                 ResetPlayerPositionsResponse* response) override;
  grpc::ServerUnaryReactor* ResetGame(grpc::CallbackServerContext* context, const ResetGameRequest* request,
                                      CommandResponse* response) override;
  grpc::ServerUnaryReactor* GetGameSnapshot(grpc::CallbackServerContext* context, const GameSnapshotRequest* request,
                                            GameSnapshotResponse* response) override;

 private:
  // A step command: StopAt with the step limit, then the answer.
  void Step(const base::ContextPtr& call, EventDebugBreakpoint::Breakpoint breakpoint, CommandResponse* response);
  // Ball to the centre at rest, players to their initial positions, shot
  // clock removed. The caller holds the snapshot lock.
  void ResetPositionsLocked();
  // A copy of the live snapshot for an answer, taken under the lock.
  GameSnapshot CopySnapshot();
  // Runs `work` on a thread of its own, counted until it ends.
  void RunDetached(std::function<void()> work) ABSL_LOCKS_EXCLUDED(mu_);

  // Set at construction, never changed.
  const std::shared_ptr<GameSnapshot> snapshot_;
  rules::Debugger& debugger_;
  rules::Mutator& mutator_;
  const base::Logger logger_;
  const RemoteOptions options_;

  absl::Mutex mu_;
  int threads_ ABSL_GUARDED_BY(mu_) = 0;
};

}  // namespace kavex::dev
