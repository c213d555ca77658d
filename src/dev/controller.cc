/*
 * Carries out the remote commands that hold, step, edit and reset a running match. A handler wraps
 * its call in a UnaryCall, works on the shared snapshot or the debugger, writes the answer and
 * calls Finish last; gRPC keeps the response only until then. Quick commands do all this before
 * they return the reactor, while NextTurn, NextOrder and ResetGame return it at once and finish
 * from a thread started by RunDetached. Failures such as an unknown player travel in the code of
 * the response, so the gRPC status set here is OK even then. The destructor waits for the counted
 * threads, since they use this object.
 */
#include "dev/controller.h"

#include <chrono>
#include <cmath>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include "dev/debugger.h"
#include "proto/calls.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::dev {

namespace {

// The team a remote request names: home for HOME, away for any other value.
Team::Side SideOf(Team::Side side) { return side == Team::HOME ? Team::HOME : Team::AWAY; }

// False for NaN and for both infinities, in either part of the direction or in the speed.
bool IsFinite(const Velocity& v) {
  return std::isfinite(v.direction().x()) && std::isfinite(v.direction().y()) && std::isfinite(v.speed());
}

}  // namespace

Remote::Remote(std::shared_ptr<GameSnapshot> snapshot, rules::Debugger& debugger, rules::Mutator& mutator,
               base::Logger logger, RemoteOptions options)
    : snapshot_(std::move(snapshot)),
      debugger_(debugger),
      mutator_(mutator),
      logger_(std::move(logger)),
      options_(options) {
  // Pairs each method name of the service with its handler; the ten overrides of the class are all
  // listed here.
  const std::string_view service = kavex::Remote::service_full_name();
  DecodeUnary(service, "PauseOrResume", this, &Remote::PauseOrResume);
  DecodeUnary(service, "NextTurn", this, &Remote::NextTurn);
  DecodeUnary(service, "NextOrder", this, &Remote::NextOrder);
  DecodeUnary(service, "SetBallProperties", this, &Remote::SetBallProperties);
  DecodeUnary(service, "SetPlayerProperties", this, &Remote::SetPlayerProperties);
  DecodeUnary(service, "SetGameProperties", this, &Remote::SetGameProperties);
  DecodeUnary(service, "ResumeListeningPhase", this, &Remote::ResumeListeningPhase);
  DecodeUnary(service, "ResetPlayerPositions", this, &Remote::ResetPlayerPositions);
  DecodeUnary(service, "ResetGame", this, &Remote::ResetGame);
  DecodeUnary(service, "GetGameSnapshot", this, &Remote::GetGameSnapshot);
}

// The threads are detached and cannot be joined, so the count stands in for a join. The lock is
// granted only once the count is zero, and it is taken under the same mutex that guards the count.
Remote::~Remote() {
  const auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return threads_ == 0; };
  absl::MutexLock lock(&mu_, absl::Condition(&none));
}

void Remote::RunDetached(std::function<void()> work) {
  {
    // Counted before the thread starts: if the thread counted itself, the destructor could see
    // zero while a thread was about to run.
    absl::MutexLock lock(&mu_);
    threads_++;
  }
  std::thread([this, work = std::move(work)]() mutable {
    work();
    // Destroys the closure and what it captured, such as the call's token, before the count drops,
    // so none of it outlives the Remote. This is why the lambda is mutable.
    work = nullptr;
    absl::MutexLock lock(&mu_);
    threads_--;
  }).detach();
}

// The copy is complete before the guard goes out of scope. It takes the lock itself, so a caller
// that already holds the guard must use CopyForOutput directly.
GameSnapshot Remote::CopySnapshot() {
  rules::SnapshotGuard guard = mutator_.GuardSnapshot();
  return proto::CopyForOutput(*snapshot_);
}

// Leaves the turn, the scores, the match state and the players' velocities as they are; ResetGame
// adds the turn and the scores on its own.
void Remote::ResetPositionsLocked() {
  Ball* ball = snapshot_->mutable_ball();
  ball->mutable_position()->set_x(kResetBallX);
  ball->mutable_position()->set_y(kResetBallY);
  Velocity* velocity = ball->mutable_velocity();
  // Clear drops whatever the old velocity held, so the result depends only on the three values set
  // next: direction (0, 1) and speed 0.
  velocity->Clear();
  velocity->mutable_direction()->set_x(0);
  velocity->mutable_direction()->set_y(1);
  velocity->set_speed(0);
  ball->clear_holder();
  snapshot_->clear_shot_clock();
  for (Team* team : {snapshot_->mutable_away_team(), snapshot_->mutable_home_team()}) {
    for (Player& player : *team->mutable_players()) *player.mutable_position() = player.init_position();
  }
}

// Blocks the calling thread for up to StepLimit, so it belongs on a thread of RunDetached. The
// derived token ends at the limit or with the call, whichever comes first. The snapshot is copied
// after the wait, so on success it shows the match as held at the breakpoint.
void Remote::Step(const base::ContextPtr& call, EventDebugBreakpoint::Breakpoint breakpoint,
                  CommandResponse* response) {
  auto [ctx, cancel] = base::Context::WithTimeout(call, options_.StepLimit);
  const bool reached = debugger_.StopAt(ctx, breakpoint);
  cancel();
  if (reached) {
    response->set_code(CommandResponse::SUCCESS);
  } else {
    // Running out of time does not withdraw the request: the window stays open, and the match is
    // still held when it next reaches that breakpoint.
    response->set_code(CommandResponse::DEADLINE_EXCEEDED);
    response->set_details(kDetailsWaitedTooLong);
  }
  *response->mutable_game_snapshot() = CopySnapshot();
}

grpc::ServerUnaryReactor* Remote::PauseOrResume(grpc::CallbackServerContext* context, const PauseResumeRequest*,
                                                CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  // The result of Close decides which half of the toggle runs. If a window was open, closing it
  // has released the match and nothing more is needed; if none was open, the command is a pause.
  if (base::Is(debugger_.Close(), ErrDebuggerAlreadyClosed())) {
    // The match runs freely: hold it at its next turn. This is the work of
    // NextTurn bound to this call, whose wait would end with the call; the
    // window for TURN it opens stays open after the answer. Running it with
    // the call's token already ended opens the window before the answer is
    // sent, so a second PauseOrResume always finds it and releases the match.
    auto [ended, end] = base::Context::WithCancel(call->Context());
    // Must come before StopAt: with a live token, StopAt would block this callback thread until
    // the match reached its next turn.
    end();
    debugger_.StopAt(ended, EventDebugBreakpoint::TURN);
  }
  response->set_code(CommandResponse::SUCCESS);
  *response->mutable_game_snapshot() = CopySnapshot();
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::NextTurn(grpc::CallbackServerContext* context, const NextTurnRequest*,
                                           CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  // The token is taken here, before the thread starts, and moves into the closure. Finish comes
  // after Step because Step still writes to the response.
  RunDetached([this, call, ctx = call->Context(), response] {
    Step(ctx, EventDebugBreakpoint::TURN, response);
    call->Finish(grpc::Status::OK);
  });
  return call;
}

grpc::ServerUnaryReactor* Remote::NextOrder(grpc::CallbackServerContext* context, const NextOrderRequest*,
                                            CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  // Same course as NextTurn, but the match is held at the ORDERS breakpoint.
  RunDetached([this, call, ctx = call->Context(), response] {
    Step(ctx, EventDebugBreakpoint::ORDERS, response);
    call->Finish(grpc::Status::OK);
  });
  return call;
}

grpc::ServerUnaryReactor* Remote::SetBallProperties(grpc::CallbackServerContext* context, const BallProperties* request,
                                                    CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  rules::SnapshotGuard guard = mutator_.GuardSnapshot();
  // Tested before anything is written, so a refused request changes nothing, not even a valid
  // position sent along with it.
  if (request->has_velocity() && !IsFinite(request->velocity())) {
    // Such numbers would reach the ball's position at its next move.
    response->set_code(CommandResponse::INVALID_VALUE);
    response->set_details(kDetailsInvalidVelocity);
  } else {
    Ball* ball = snapshot_->mutable_ball();
    // Without a position (or a velocity) the ball keeps its own.
    if (request->has_position()) *ball->mutable_position() = request->position();
    if (request->has_velocity()) {
      *ball->mutable_velocity() = request->velocity();
      // Only the direction is scaled, to length 100; the speed stays as sent. A direction of (3,
      // 4) has length 5 and becomes (60, 80).
      proto::Normalize(*ball->mutable_velocity()->mutable_direction());
    }
    // The ball is freed first, so a request without a holder, or with one that is not on the team,
    // leaves it free.
    ball->clear_holder();
    if (request->has_holder()) {
      // Set in advance and replaced below once the player is found. Either way the code is
      // SUCCESS, so the details alone tell the two apart.
      response->set_details(kDetailsHolderNotFound);
      const Player& wanted = request->holder();
      // The request only names the holder by side and number; what goes into the ball is the full
      // record from the snapshot.
      if (const Player* holder = proto::GetPlayer(*snapshot_, SideOf(wanted.team_side()), wanted.number())) {
        *ball->mutable_holder() = *holder;
        response->set_details(kDetailsHolderReplaced);
      }
    }
    response->set_code(CommandResponse::SUCCESS);
  }
  *response->mutable_game_snapshot() = proto::CopyForOutput(*snapshot_);
  // Ends the lock before the answer is sent; the response already has its own copy.
  guard.Release();
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::SetPlayerProperties(grpc::CallbackServerContext* context,
                                                      const PlayerProperties* request, CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  const Team::Side side = SideOf(request->side());
  // The lookup has two routes, but both only decide whether the player exists. The velocity of the
  // request is not read.
  bool found = false;
  if (request->has_position()) {
    // The referee finds and moves the player in one critical section; it may
    // refuse the position, which is not reported.
    found = mutator_.SetPlayerPositionOf(*snapshot_, side, request->number(), request->position(), logger_).has_value();
  } else {
    // Without a position the player stays where it is.
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    // The guard ends with this block; CopySnapshot below takes the lock again and would otherwise
    // wait for it forever.
    found = proto::GetPlayer(*snapshot_, side, request->number()) != nullptr;
  }
  if (found) {
    response->set_code(CommandResponse::SUCCESS);
  } else {
    response->set_code(CommandResponse::INVALID_VALUE);
    response->set_details(kDetailsPlayerNotFound);
  }
  *response->mutable_game_snapshot() = CopySnapshot();
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::SetGameProperties(grpc::CallbackServerContext* context, const GameProperties* request,
                                                    CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  {
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    // Written without a presence check: a field left out of the request arrives as 0 and sets the
    // turn or score to 0. Other fields of the request are not read.
    snapshot_->set_turn(request->turn());
    snapshot_->mutable_home_team()->set_score(request->home_score());
    snapshot_->mutable_away_team()->set_score(request->away_score());
    response->set_code(CommandResponse::SUCCESS);
    *response->mutable_game_snapshot() = proto::CopyForOutput(*snapshot_);
  }
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::ResumeListeningPhase(grpc::CallbackServerContext* context,
                                                       const ResumeListeningRequest*, ResumeListeningResponse*) {
  auto* call = new proto::UnaryCall(context);
  // The match registers an already ended token with its resume function, so
  // this does not wait.
  debugger_.ResumeListeningPhase();
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::ResetPlayerPositions(grpc::CallbackServerContext* context,
                                                       const ResetPlayerPositionsRequest*,
                                                       ResetPlayerPositionsResponse* response) {
  auto* call = new proto::UnaryCall(context);
  {
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    ResetPositionsLocked();
    *response->mutable_game_snapshot() = proto::CopyForOutput(*snapshot_);
  }
  call->Finish(grpc::Status::OK);
  return call;
}

grpc::ServerUnaryReactor* Remote::ResetGame(grpc::CallbackServerContext* context, const ResetGameRequest*,
                                            CommandResponse* response) {
  auto* call = new proto::UnaryCall(context);
  // Waiting for the match can take long, so the work leaves the callback thread. The lock is held
  // in two separate blocks with the wait between them, because the match needs the lock to finish
  // its turn.
  RunDetached([this, call, ctx = call->Context(), response] {
    {
      rules::SnapshotGuard guard = mutator_.GuardSnapshot();
      ResetPositionsLocked();
    }
    debugger_.WaitResetGame(ctx);
    {
      rules::SnapshotGuard guard = mutator_.GuardSnapshot();
      // Again: the turn in progress when the reset was asked for may have
      // moved the ball and players before the match took the reset.
      ResetPositionsLocked();
      // Turn and scores change only now, after the wait, so the turn in progress keeps its own
      // number and scores.
      snapshot_->set_turn(kTurnAfterReset);
      snapshot_->mutable_home_team()->set_score(0);
      snapshot_->mutable_away_team()->set_score(0);
      response->set_code(CommandResponse::SUCCESS);
      *response->mutable_game_snapshot() = proto::CopyForOutput(*snapshot_);
    }
    call->Finish(grpc::Status::OK);
  });
  return call;
}

grpc::ServerUnaryReactor* Remote::GetGameSnapshot(grpc::CallbackServerContext* context, const GameSnapshotRequest*,
                                                  GameSnapshotResponse* response) {
  auto* call = new proto::UnaryCall(context);
  *response->mutable_game_snapshot() = CopySnapshot();
  call->Finish(grpc::Status::OK);
  return call;
}

}  // namespace kavex::dev
