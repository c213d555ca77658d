/*
 * Runs training sessions and plays their turns against the match. StartSession gives each session
 * a thread, which checks the server, brings the match to LISTENING, writes one snapshot and then
 * sleeps until the controller ends the call. Turns and resets arrive as separate calls and queue
 * on a single worker; a turn delivers orders, resumes the listening phase and waits on counters
 * under sessionMu_. The match reports back through OnStateChange and OnTurnPlayed, which update
 * the state those waits test. Attach must come before any of this, as match_ is used without a
 * null test.
 */
#include "gym/assistant.h"

#include <absl/time/time.h>

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "proto/calls.h"

namespace kavex::gym {

namespace {

// Limits each of the two queries in validateInitialization; the game reset uses StatusTimeout
// instead.
constexpr auto kCallTimeout = std::chrono::seconds(3);

// Protobuf returns an empty name for a number the enum does not define, so such a state is shown
// by its digits, for example "42".
std::string StateName(GameSnapshot::State state) {
  const std::string& name = GameSnapshot::State_Name(state);
  return name.empty() ? std::to_string(static_cast<int>(state)) : name;
}

// gRPC takes a point in time, not a duration, so call this right before the request it limits. The
// cast is needed where the two clocks count in different ticks.
void SetDeadline(grpc::ClientContext& context, base::Duration timeout) {
  context.set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(timeout));
}

base::Error StatusError(const grpc::Status& status) { return botclient::StatusError(status); }

}  // namespace

// The session stream. Its token ends when the controller ends the call.
class Assistant::SessionCall final : public proto::CallWithToken<grpc::ServerWriteReactor<GameSnapshot>> {
 public:
  using CallWithToken::CallWithToken;

  // Writes one snapshot; false when the stream is broken.
  bool Write(const GameSnapshot& snapshot) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      // Cleared before StartWrite, because OnWriteDone may run on another thread before StartWrite
      // returns. Clearing it afterwards could wipe out that completion and leave the wait below
      // hanging.
      absl::MutexLock lock(&mu_);
      writeDone_ = false;
    }
    StartWrite(&snapshot);
    // Blocks until OnWriteDone has run. This also keeps the caller's snapshot alive for the whole
    // write, since StartWrite receives only a pointer to it. The mutex re-tests the condition by
    // itself, so no signal is needed.
    absl::MutexLock lock(&mu_, absl::Condition(&writeDone_));
    return writeOk_;
  }

  void OnWriteDone(bool ok) override ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    writeDone_ = true;
    writeOk_ = ok;
  }

 private:
  absl::Mutex mu_;
  bool writeDone_ ABSL_GUARDED_BY(mu_) = false;
  bool writeOk_ ABSL_GUARDED_BY(mu_) = false;
};

// Without a metrics set in the options a private one is created, so metrics_ is never null and the
// turn path uses it untested. Bots and stubs dial the loopback address.
Assistant::Assistant(uint16_t grpc_port, base::Logger logger, base::Logger dev_logger, AssistantOptions options)
    : grpcPort_(grpc_port),
      grpcAddress(base::Sprintf("127.0.0.1:%d", grpc_port)),
      logger(std::move(logger)),
      devLogger(std::move(dev_logger)),
      options_(options),
      metrics_(options.Metrics ? options.Metrics : std::make_shared<metrics::GymMetrics>()) {
  // Not waiting for the connection: the server is not serving yet.
  channel_ = grpc::CreateChannel(grpcAddress, grpc::InsecureChannelCredentials());
  broadcaster = Broadcast::NewStub(channel_);
  remote = kavex::Remote::NewStub(channel_);
}

Assistant::~Assistant() {
  {
    // Session threads are detached and use this object, so destruction must wait for the count to
    // reach zero; each thread lowers it as its last step.
    const auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(threadsMu_) { return sessions_ == 0; };
    absl::MutexLock lock(&threadsMu_, absl::Condition(&none));
  }
  // stopBots needs this lock, which also lets a turn in progress finish first.
  absl::MutexLock running(&runningMu_);
  stopBots();
}

void Assistant::Attach(Match& match) { match_ = &match; }

// Resumes in a loop, because the match may enter another listening phase before it notices the
// stop.
void Assistant::ReleaseMatch(const base::ContextPtr& ctx) {
  absl::MutexLock lock(&sessionMu_);
  // Makes OnStateChange signal every change while the loop below waits; otherwise it signals only
  // for a watcher or at OVER.
  releasing_ = true;
  while (!over_ && !ctx->IsDone()) {
    // Read before the lock is dropped, so a change during the resume is not missed: with 7 seen
    // and 8 reached meanwhile, the wait below ends at once.
    const uint64_t seen = stateChanges_;
    // The match thread needs sessionMu_ in OnStateChange, so the lock must not be held while the
    // match is being resumed.
    sessionMu_.Unlock();
    match_->ResumeListeningPhase();
    sessionMu_.Lock();
    // The match moves on (and sees the stop between two steps) or is over.
    const auto moved = [this, seen]()
                           ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) { return over_ || stateChanges_ != seen; };
    if (!waitLocked(ctx, moved)) break;
  }
  releasing_ = false;
}

void Assistant::OnStateChange(GameSnapshot::State state) {
  absl::MutexLock lock(&sessionMu_);
  if (watchingStates_) statesSeen_.push_back(state);
  if (state == GameSnapshot::SHIFTING) shotClockExpired_ = true;
  // Assigned on each change rather than only set, so a match that leaves OVER after a reset counts
  // as running again.
  over_ = state == GameSnapshot::OVER;
  stateChanges_++;
  if (watchingStates_ || over_ || releasing_) cv_.SignalAll();
}

void Assistant::OnTurnPlayed(bool goal, bool goal_zone_cleared) {
  absl::MutexLock lock(&sessionMu_);
  // Flags accumulate over the calls within one turn, so a later false does not erase a goal;
  // playTurn clears them for the next turn.
  goal_ = goal_ || goal;
  goalZoneCleared_ = goalZoneCleared_ || goal_zone_cleared;
}

// The lock is held on entry and on return but free in between, so callers must read guarded state
// again afterwards. The condition is tested before the token, so it wins when both hold.
bool Assistant::waitLocked(const base::ContextPtr& token, const std::function<bool()>& done) {
  if (done()) return true;
  auto ended = std::make_shared<bool>(false);  // guarded by sessionMu_
  // A token that has ended already calls back at once, on this thread.
  sessionMu_.Unlock();
  // The callback shares ownership of the flag, so the flag outlives this frame if the callback
  // still holds it.
  const uint64_t subscription = token->DoneSignal().Subscribe([this, ended] {
    absl::MutexLock l(&sessionMu_);
    *ended = true;
    cv_.SignalAll();
  });
  sessionMu_.Lock();
  const auto deadline = token->Deadline();
  bool ok = true;
  while (!done()) {
    if (*ended) {
      ok = false;
      break;
    }
    if (deadline) {
      // The remaining time is worked out anew on each pass: a 5 second limit woken after 2 seconds
      // waits 3 more, so signals for other waiters do not extend it.
      const bool timed_out = cv_.WaitWithTimeout(&sessionMu_, absl::FromChrono(*deadline - base::Clock::now()));
      if (timed_out && !done()) {
        ok = false;
        break;
      }
    } else {
      cv_.Wait(&sessionMu_);
    }
  }
  // Dropped again because the callback itself takes this lock.
  sessionMu_.Unlock();
  token->DoneSignal().Unsubscribe(subscription);
  sessionMu_.Lock();
  // The condition may have come true while the lock was free, and that still counts as success
  // after a timeout or an ended token.
  return ok || done();
}

// Counts bots only; the players of a direct session are kept in directPlayers_ and give 0 here.
size_t Assistant::botCountLocked() const { return homeTeamClients.size() + awayTeamClients.size(); }


// ---- sessions ----

grpc::ServerWriteReactor<GameSnapshot>* Assistant::StartSession(grpc::CallbackServerContext* context,
                                                                const RLSessionConfig* request) {
  auto* call = new SessionCall(context);
  {
    absl::MutexLock lock(&threadsMu_);
    // Counted before the thread exists, so the destructor cannot see zero while a session is about
    // to start.
    sessions_++;
  }
  // The configuration is copied so that the thread does not depend on how long gRPC keeps the
  // request.
  std::thread([this, call, config = *request] {
    runSession(call, config);
    absl::MutexLock lock(&threadsMu_);
    sessions_--;
  }).detach();
  return call;
}

// Checks the server's mode first, then returns the current snapshot, from which runSession decides
// whether a reset is needed.
base::Result<GameSnapshot> Assistant::validateInitialization(const base::ContextPtr&) {
  GameSetup setup;
  {
    grpc::ClientContext context;
    SetDeadline(context, kCallTimeout);
    WatcherRequest request;
    const grpc::Status status = broadcaster->GetGameSetup(&context, request, &setup);
    if (!status.ok()) return base::Errorf("RL assistent failed to get the game setup: %w", StatusError(status));
  }
  if (!setup.dev_mode()) return base::Error::New("the game server was not started on dev mode");
  if (setup.listening_mode() != GameSetup::REMOTE) {
    return base::Error::New("the game server listening mode was not set to 'remote'");
  }
  // A ClientContext serves one call only, so the second query gets its own, with a fresh deadline.
  grpc::ClientContext context;
  SetDeadline(context, kCallTimeout);
  GameSnapshotRequest request;
  GameSnapshotResponse response;
  const grpc::Status status = remote->GetGameSnapshot(&context, request, &response);
  if (!status.ok()) return base::Errorf("RL assistent failed to get the game snapshot: %w", StatusError(status));
  return response.game_snapshot();
}

base::Result<GameSnapshot> Assistant::waitForStatus(const base::ContextPtr& token,
                                                    const std::function<base::Error()>& pre_action,
                                                    GameSnapshot::State wanted) {
  auto [limit, cancel] = base::Context::WithTimeout(token, options_.StatusTimeout);
  {
    absl::MutexLock lock(&sessionMu_);
    statesSeen_.clear();
    // Recording starts before the action runs, so a state the match only passes through briefly is
    // still noticed.
    watchingStates_ = true;
  }
  // Ends the recording and the timer on each way out. It takes sessionMu_, so it must be called
  // with that lock free.
  auto finish = [&, cancel = cancel](base::Result<GameSnapshot> result) {
    absl::MutexLock lock(&sessionMu_);
    watchingStates_ = false;
    statesSeen_.clear();
    cancel();
    return result;
  };
  if (pre_action) {
    if (base::Error err = pre_action()) {
      return finish(base::Errorf("pre-action failed before it be able to listen for the state changes: %w", err));
    }
  }
  // Covers a match that is already in the wanted state, for which no further change might be
  // reported.
  if (match_->State() == wanted) return finish(match_->Snapshot());

  bool over_first = false;
  bool reached = false;
  {
    absl::MutexLock lock(&sessionMu_);
    reached = waitLocked(limit, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) {
      // Order decides: LISTENING then OVER succeeds when LISTENING is wanted, while OVER then
      // LISTENING reports that the game ended first.
      for (GameSnapshot::State seen : statesSeen_) {
        if (seen == wanted) return true;
        if (seen == GameSnapshot::OVER) {
          over_first = true;
          return true;
        }
      }
      return false;
    });
  }
  if (!reached) {
    // Tells this function's own time limit from the end of the caller's token, whose error is
    // passed on unchanged.
    if (base::Is(limit->Err(), base::Context::DeadlineExceeded()) && !token->IsDone()) {
      return finish(base::Errorf("the state was not reached after timeout: %w", limit->Err()));
    }
    return finish(token->Err());
  }
  if (over_first) return finish(base::Error::New("game is over before the expected event to happen"));
  // This is the live snapshot, so the match may already have moved past the wanted state.
  return finish(match_->Snapshot());
}


void Assistant::runSession(SessionCall* call, RLSessionConfig config) {
  const base::ContextPtr& token = call->Context();
  auto fail = [call](const base::Error& err) { call->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, err.Message())); };

  {
    // A session that has just been closed may still be stopping its bots.
    auto [limit, cancel] = base::Context::WithTimeout(token, options_.StatusTimeout);
    absl::ReleasableMutexLock lock(&sessionMu_);
    // Waits up to StatusTimeout for the previous session to close before the call is refused.
    const bool free = waitLocked(limit, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) { return !sessionOpen_; });
    cancel();
    if (!free) {
      lock.Release();
      call->Finish(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "a training session is already open"));
      return;
    }
    sessionOpen_ = true;
    direct_ = config.direct();
  }
  // Signals so that a session waiting at the start of runSession can go on.
  auto close = [this] {
    absl::MutexLock lock(&sessionMu_);
    sessionOpen_ = false;
    cv_.SignalAll();
  };

  auto current = validateInitialization(token);
  if (!current.ok()) {
    close();
    return fail(base::Errorf("RL assistent cannot be started: %w", current.error()));
  }
  if (current->state() != GameSnapshot::WAITING) {
    auto reset = waitForStatus(
        token,
        [this] {
          grpc::ClientContext context;
          SetDeadline(context, options_.StatusTimeout);
          ResetGameRequest request;
          CommandResponse response;
          const grpc::Status status = remote->ResetGame(&context, request, &response);
          return status.ok() ? base::Error() : StatusError(status);
        },
        GameSnapshot::WAITING);
    if (!reset.ok()) {
      close();
      return fail(base::Errorf("RL assistent cannot be reset the game state: %w", reset.error()));
    }
  }

  // Seeded before the first snapshot of the session goes out.
  if (config.has_seed()) match_->SeedShuffle(config.seed());
  auto first = waitForStatus(
      token, [&] { return config.direct() ? registerDirectPlayers(token) : startAllBots(); },
      GameSnapshot::LISTENING);
  // Only logged: the session continues, and the controller gets whichever snapshot the choice
  // below finds.
  if (!first.ok()) logger.Warn("the match did not reach the listening state", {{"error", first.error()}});

  // The first snapshot goes out once every bot waits for orders (or after
  // the pause, whichever comes first).
  {
    auto [pause, cancel] = base::Context::WithTimeout(token, options_.FirstSnapshotPause);
    absl::MutexLock lock(&sessionMu_);
    botsAwaited_ = 2 * kBotsPerSide;
    // The result is ignored on purpose, since a full count and an expired pause both lead on to
    // the snapshot.
    waitLocked(pause, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) { return botsWaiting_ >= 2 * kBotsPerSide; });
    cancel();
  }
  // Prefers the live snapshot while the match is listening, then the one taken when LISTENING was
  // reached, and last the live one in whatever state it is.
  const GameSnapshot snapshot = match_->State() == GameSnapshot::LISTENING ? match_->Snapshot()
                                : first.ok()                                ? *first
                                                                            : match_->Snapshot();
  base::Error end;
  if (!call->Write(snapshot)) {
    end = base::Error::New("could not send the first snapshot of the session");
  } else {
    // Keeps the stream open; turns and resets arrive as calls of their own meanwhile.
    token->Wait();
    logger.Info("session closed by the training side", {{"error", token->Err()}});
  }
  {
    // Waits for a running turn or reset, so bots are not removed underneath it.
    absl::MutexLock running(&runningMu_);
    stopBots();
  }
  // Comes after the bots are stopped, so the next session does not meet them, and before Finish,
  // so a controller that sees the end can open a new session.
  close();
  if (end) return fail(end);
  call->Finish(grpc::Status::OK);
}

// ---- turns ----

grpc::ServerUnaryReactor* Assistant::SendPlayersOrders(grpc::CallbackServerContext* context,
                                                       const PlayersOrders* request, TurnOutcome* response) {
  auto* call = new proto::UnaryCall(context);
  // The pool has one worker, so turns run one after another. Request and response are captured as
  // pointers and must not be used after Finish.
  turnWorker_.Submit({[this, call, request, response] {
    const base::TimePoint started = base::Clock::now();
    std::optional<TurnFailure> failure = playTurn(call->Context(), *request, *response);
    // Only turns that succeeded are counted and timed, so failures do not distort the durations.
    if (!failure) {
      metrics_->steps.Add();
      metrics_->step_duration.Observe(base::Clock::now() - started);
    }
    if (failure) {
      call->Finish(grpc::Status(failure->code, failure->error.Message()));
    } else {
      call->Finish(grpc::Status::OK);
    }
  }});
  return call;
}

std::optional<Assistant::TurnFailure> Assistant::playTurn(const base::ContextPtr& token, const PlayersOrders& request,
                                                          TurnOutcome& answer) {
  absl::MutexLock running(&runningMu_);
  if (match_->State() != GameSnapshot::LISTENING) {
    return TurnFailure{grpc::StatusCode::UNKNOWN,
                       base::Errorf("got new orders when the server was not in listening state, current state: %s",
                                    StateName(match_->State()))};
  }

  absl::ReleasableMutexLock lock(&sessionMu_);
  // The callback answers whether that player exists in the open session, looking in the direct
  // list or in the side's bot map.
  auto plan = ValidateTurn(request, [this](Team::Side side, uint32_t number) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) {
    if (direct_) {
      return std::any_of(directPlayers_.begin(), directPlayers_.end(), [&](const auto& p) {
        return p->Join().team_side() == side && p->Join().number() == number;
      });
    }
    return (side == Team::HOME ? homeTeamClients : awayTeamClients).count(number) != 0;
  });
  // Nothing has been changed or delivered yet, so the turn is still open for a corrected set of
  // orders.
  if (!plan.ok()) return TurnFailure{grpc::StatusCode::INVALID_ARGUMENT, plan.error()};

  gen_++;
  // Cleared before the phase resumes, so the answer reports only what this turn causes.
  goal_ = shotClockExpired_ = goalZoneCleared_ = false;
  if (direct_) {
    const size_t players = directPlayers_.size();
    // Set to zero before delivery, so that awaitTurnEnd counts only snapshots that arrive from
    // here on.
    botsWaiting_ = 0;
    botsAwaited_ = players;
    lock.Release();
    deliverDirect(*plan);
    match_->ResumeListeningPhase();
    return awaitTurnEnd(token, players, answer);
  }
  const std::vector<BotWrapper*> woken = deliverToBots(*plan);
  lock.Release();
  // Woken once the lock is free, so that they do not wake only to wait for it.
  for (BotWrapper* bot : woken) bot->cv_.Signal();
  size_t bots = 0;
  {
    absl::MutexLock relock(&sessionMu_);
    // Resuming before every delivered bot has had its SendOrders answered could close the phase
    // while orders are still on their way.
    if (!waitLocked(token,
                    [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) { return workGroupWaitOrderBeSent == 0; })) {
      return TurnFailure{grpc::StatusCode::CANCELLED, token->Err()};
    }
    bots = botCountLocked();
    botsAwaited_ = bots;
  }

  match_->ResumeListeningPhase();

  return awaitTurnEnd(token, bots, answer);
}

std::vector<BotWrapper*> Assistant::deliverToBots(TurnPlan& plan) {
  // Drops any remainder from an earlier turn whose wait was broken off.
  workGroupWaitOrderBeSent = 0;
  std::vector<BotWrapper*> woken;
  woken.reserve(2 * kBotsPerSide);
  auto deliver =
      [&](std::map<uint32_t, std::unique_ptr<BotWrapper>>& bots,
          std::map<uint32_t, std::vector<botclient::PlayerOrder>>& planned) ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) {
        for (auto& [number, bot] : bots) {
          bot->AssertAssistantLockHeld();
          auto found = planned.find(number);
          if (bot->waiting_ && !bot->delivered_) {
            // A bot the plan does not name gets an empty list, so that it still answers and the
            // turn can complete.
            bot->orders = found == planned.end() ? std::vector<botclient::PlayerOrder>{} : std::move(found->second);
            bot->delivered_ = true;
            bot->deliveredGen_ = gen_;
            bot->waiting_ = false;
            // Moves the bot from one count to the other: with 22 bots waiting and orders for 3,
            // botsWaiting_ falls to 0 and workGroupWaitOrderBeSent rises to 22.
            botsWaiting_--;
            workGroupWaitOrderBeSent++;
            woken.push_back(bot.get());
          } else {
            bot->logger_.Warn(
                "the bot was not synched to the game server - if this warning persist for more than one turn in a row, "
                "please re-start the game server");
          }
        }
      };
  deliver(homeTeamClients, plan.home);
  deliver(awayTeamClients, plan.away);
  return woken;
}

std::optional<Assistant::TurnFailure> Assistant::awaitTurnEnd(const base::ContextPtr& token, size_t players,
                                                              TurnOutcome& answer) {
  {
    absl::MutexLock lock(&sessionMu_);
    // A finished match brings no next turn, so OVER ends the wait even when fewer players are
    // counted.
    if (!waitLocked(token, [this, players]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(sessionMu_) {
          return botsWaiting_ >= players || over_;
        })) {
      return TurnFailure{
          grpc::StatusCode::DEADLINE_EXCEEDED,
          base::Errorf("failed to get the game snapshot after send the players orders: %w", token->Err())};
    }
    answer.set_score_changed(goal_);
    answer.set_shot_clock_expired(shotClockExpired_);
    answer.set_goal_zone_timer_expired(goalZoneCleared_);
  }
  *answer.mutable_game_snapshot() = match_->Snapshot();
  return std::nullopt;
}

// ---- reset ----

grpc::ServerUnaryReactor* Assistant::ResetEnv(grpc::CallbackServerContext* context, const RLResetConfig* request,
                                              TurnOutcome* response) {
  auto* call = new proto::UnaryCall(context);
  // Uses the same single worker as the turns, so a reset runs between two turns, not during one.
  turnWorker_.Submit({[this, call, request, response] {
    if (base::Error err = resetEnv(*request, *response)) {
      call->Finish(grpc::Status(grpc::StatusCode::UNKNOWN, err.Message()));
    } else {
      call->Finish(grpc::Status::OK);
    }
  }});
  return call;
}

base::Error Assistant::resetEnv(const RLResetConfig& config, TurnOutcome& answer) {
  absl::MutexLock running(&runningMu_);
  if (config.has_seed()) match_->SeedShuffle(config.seed());
  // Taken before sessionMu_, so the match is not called with that lock held.
  GameSnapshot snapshot = match_->Snapshot();
  absl::MutexLock lock(&sessionMu_);
  // A direct session's next order sets name the turn the match is at now.
  directTurn_ = snapshot.turn();
  base::Error missing;
  // The loop cannot be left early, so once an error is set the remaining bots are skipped. Bots
  // visited before it keep the new snapshot. A direct session has no bots here, and only
  // directTurn_ changes.
  forEachBotLocked([&](BotWrapper& bot) {
    bot.AssertAssistantLockHeld();
    if (missing || !bot.client) return;
    if (bot.currentInspector == nullptr) {
      missing = base::Error::New("out of sync - the bot does not have a inspector yet");
      return;
    }
    // The kit's turn task holds this very snapshot object and reads its turn
    // when it sends the orders; the object itself was made mutable by the kit.
    const_cast<GameSnapshot&>(bot.currentInspector->GetSnapshot()).CopyFrom(snapshot);
  });
  if (missing) return missing;
  *answer.mutable_game_snapshot() = std::move(snapshot);
  return {};
}

}  // namespace kavex::gym
