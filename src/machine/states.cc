/*
 * Runs one match as a state machine: runMachine calls the step for the current state, and the step
 * returns the next state plus, when it ends the match itself, a stop request. Whichever stop
 * request is stored first ends the loop, and GotoOver then announces the result and stops the
 * player streams. The steps and the outside callers share the snapshot, read and changed in place
 * under the judge's guard, the order list under orderMu_, the connection records under
 * playerRegistrationMu_ and the waiting and listening windows under windowMu_. A usual turn goes
 * from GotoListening, which empties the order list, sends the snapshot and waits for its window to
 * end, to GotoPlaying, which applies what arrived and advances the turn.
 */
#include "machine/states.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/signal.h"
#include "field/field.h"
#include "field/match.h"
#include "proto/snapshot.h"

namespace kavex::machine {

namespace {

// stopRequest_ packs (reason + 1) << 8 | blame; 0 means absent.
uint32_t PackStopRequest(const StopRequest& r) {
  // Reason 2 with blame 1 gives 3 << 8 | 1 = 769. The + 1 keeps reason 0 with blame 0 at 256,
  // apart from the 0 that means absent. The blame has to fit in the low 8 bits or it would spill
  // into the reason.
  return (static_cast<uint32_t>(r.Reason) + 1) << 8 | static_cast<uint32_t>(r.Blame);
}

// Expects a non-zero value, as loadStopRequest ensures: for 0 the subtraction below would wrap.
// 769 gives back reason 3 - 1 = 2 and blame 769 & 0xff = 1.
StopRequest UnpackStopRequest(uint32_t packed) {
  StopRequest r;
  r.Reason = static_cast<EventGameOver::EndingReason>((packed >> 8) - 1);
  r.Blame = static_cast<EventGameOver::BlameStop>(packed & 0xff);
  return r;
}

// A value without a name in the enum yields an empty name, so its number is printed instead and
// the log or error text still tells something.
std::string ReasonName(EventGameOver::EndingReason r) {
  const std::string& name = EventGameOver::EndingReason_Name(r);
  return name.empty() ? std::to_string(static_cast<int>(r)) : name;
}

std::string BlameName(EventGameOver::BlameStop b) {
  const std::string& name = EventGameOver::BlameStop_Name(b);
  return name.empty() ? std::to_string(static_cast<int>(b)) : name;
}

}  // namespace

std::string StopRequest::ErrorText() const {
  return base::Sprintf("stoped due to %s (blame %s)", ReasonName(Reason), BlameName(Blame));
}

// Takes an int because the state before the start, -1, is no named state; it comes out as "-1".
std::string StateName(int state) {
  if (!GameSnapshot::State_IsValid(state)) return std::to_string(state);
  return GameSnapshot::State_Name(static_cast<GameSnapshot::State>(state));
}

std::shared_ptr<GameSnapshot> InitGameSnapShot(const config::Configuration& config) {
  auto snapshot = std::make_shared<GameSnapshot>();
  // -1 marks a match that has not begun. Start refuses to run on a snapshot with any other state.
  snapshot->set_state(static_cast<GameSnapshot::State>(-1));
  // GotoReady waits for the kick-off signal on turn 1, so counting from another number would skip
  // that wait.
  snapshot->set_turn(1);
  Team* home = snapshot->mutable_home_team();
  // Reserve makes room but adds no player: players_size() stays 0, and GotoWaiting counts on it to
  // tell when a team is full.
  home->mutable_players()->Reserve(field::FullTeamPlayers);
  home->set_name(config.HomeTeam.Name);
  home->set_score(0);
  home->set_side(Team::HOME);
  Team* away = snapshot->mutable_away_team();
  away->mutable_players()->Reserve(field::FullTeamPlayers);
  away->set_name(config.AwayTeam.Name);
  away->set_score(0);
  away->set_side(Team::AWAY);
  Ball* ball = snapshot->mutable_ball();
  *ball->mutable_position() = field::FieldCenter();
  // The ball rests at speed 0 but still has the unit direction (0, 1), not a zero vector.
  ball->mutable_velocity()->mutable_direction()->set_x(0);
  ball->mutable_velocity()->mutable_direction()->set_y(1);
  ball->mutable_velocity()->set_speed(0);
  snapshot->set_turns_ball_in_goal_zone(0);
  return snapshot;
}

// The snapshot must not be null: its state is read here to set state_, the copy that State()
// returns.
KavexServer::KavexServer(base::Logger logger, base::Logger dev_logger, std::shared_ptr<GameSnapshot> snapshot,
                         EventDiffuser& diffuser, Mutator& judge, config::Configuration config, Debugger& bug,
                         MatchStartTrigger& starter, KavexServerOptions options)
    : logger_(std::move(logger)),
      devLogger_(std::move(dev_logger)),
      snapshot_(std::move(snapshot)),
      diffuser_(diffuser),
      config_(std::move(config)),
      bug_(bug),
      judge_(judge),
      starter_(starter),
      options_(options),
      serverLife_(tarnex::NewProcess()),
      state_(snapshot_->state()),
      shuffler_(std::random_device{}()) {
  orders_.reserve(kOrderListRoom);
  // Indexing creates an empty map for both sides. From then on countRecords, which also indexes,
  // adds no entry when it runs.
  playersMap_[Team::HOME];
  playersMap_[Team::AWAY];
}

KavexServer::~KavexServer() = default;

std::unique_ptr<KavexServer> NewGamer(base::Logger logger, base::Logger dev_logger,
                                      std::shared_ptr<GameSnapshot> snapshot, EventDiffuser& diffuser, Mutator& judge,
                                      config::Configuration config, Debugger& bug, MatchStartTrigger& starter,
                                      KavexServerOptions options) {
  return std::make_unique<KavexServer>(std::move(logger), std::move(dev_logger), std::move(snapshot), diffuser, judge,
                                       std::move(config), bug, starter, options);
}

// Reads the atomic copy, so callers need no snapshot guard. changeState keeps it in step with the
// snapshot.
GameSnapshot::State KavexServer::State() { return static_cast<GameSnapshot::State>(state_.load()); }

// Runs the whole match on the calling thread and returns after it. A second call, or one on a
// snapshot already in some state, gets an error and leaves the running match alone.
base::Error KavexServer::Start() {
  devLogger_.Info("starting KavexServer", {{"listening-duration", config_.ListeningDuration}});
  int current;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    current = snapshot_->state();
  }
  // Only one Start may run the loop, even when two arrive at once.
  if (current != -1 || started_.exchange(true)) {
    if (!started_.load()) serverLife_->Deceased();  // this task never ran: nothing to wait for
    return base::Errorf("cannot start the machine in start: %s", StateName(current == -1 ? state_.load() : current));
  }
  // runMachine can return because the match ended by itself. Start still holds here until
  // serverLife_ reports Died, and then marks its own task as finished.
  runMachine();
  serverLife_->Died().Wait();
  serverLife_->Deceased();
  return {};
}

// The request is stored before Die wakes the waiting steps. A step woken this way returns OVER
// without a request, and runMachine then finds the one set here. If the match already has a reason
// to end, that earlier one stays.
base::Error KavexServer::Stop(const base::ContextPtr& ctx) {
  setStopRequestIfAbsent(StopRequest{EventGameOver::EXTERNAL_REQUEST, EventGameOver::NORMAL});
  serverLife_->Die();
  const base::ContextPtr caller = ctx ? ctx : base::Context::Background();
  // Each StopPoll timeout leads to a fresh look at isRunning_, which GotoOver clears. A signal
  // from serverLife_ or from the caller's context ends the wait at once.
  while (isRunning_.load()) {
    const int which = base::WaitAny({serverLife_->Dying(), caller}, options_.StopPoll);
    if (which != base::kTimedOut) break;
  }
  return {};
}

// The first request wins, also between threads: the exchange succeeds only while the stored value
// is 0. Returns false when a request was there already, which stays unchanged.
bool KavexServer::setStopRequestIfAbsent(StopRequest request) {
  uint32_t absent = 0;
  return stopRequest_.compare_exchange_strong(absent, PackStopRequest(request));
}

std::optional<StopRequest> KavexServer::loadStopRequest() const {
  const uint32_t packed = stopRequest_.load();
  if (packed == 0) return std::nullopt;
  return UnpackStopRequest(packed);
}

uint32_t KavexServer::currentTurn() {
  SnapshotGuard guard = judge_.GuardSnapshot();
  return snapshot_->turn();
}

// The guard covers just the lookup, and the reference points into the live snapshot after it is
// released. Reading the ball's fields needs a new guard, as GotoPlaying takes for the position.
Ball& KavexServer::liveBall() {
  SnapshotGuard guard = judge_.GuardSnapshot();
  return *snapshot_->mutable_ball();
}

void KavexServer::runMachine() {
  isRunning_.store(true);
  realStartTime_ = base::Clock::now();

  GameSnapshot::State next = GameSnapshot::WAITING;
  std::optional<StopRequest> pending;
  // The loop has one exit, a stored request, checked between steps. When the waiting time expires,
  // GotoWaiting returns OVER with WAITING_EXPIRED, the next round stores it in the default case,
  // and the check here then leads to GotoOver.
  while (!loadStopRequest()) {
    StepResult result{next, std::nullopt};
    switch (next) {
      case GameSnapshot::WAITING:
        result = GotoWaiting();
        break;
      case GameSnapshot::GET_READY:
        result = GotoReady();
        break;
      case GameSnapshot::LISTENING:
        // The reset is tested before the step is entered, so the listening state is not announced
        // and no orders are cleared. PLAYING does the same below.
        if (bug_.ShouldReset()) {
          result = {GameSnapshot::WAITING, std::nullopt};
          break;
        }
        result = GotoListening();
        break;
      case GameSnapshot::PLAYING:
        if (bug_.ShouldReset()) {
          result = {GameSnapshot::WAITING, std::nullopt};
          break;
        }
        result = GotoPlaying();
        break;
      case GameSnapshot::SHIFTING:
        result = GotoShifting();
        break;
      default:  // OVER
        // A step returns OVER without a request only after Stop has set one;
        // should none be set, the match still ends as stopped from outside.
        setStopRequestIfAbsent(pending.value_or(StopRequest{EventGameOver::EXTERNAL_REQUEST, EventGameOver::NORMAL}));
        // Skips the update of next and pending; a request is surely stored by now, so the loop
        // condition ends the loop.
        continue;
    }
    next = result.next;
    // Kept for one round, since it is the default case of the next round that stores it. A Stop
    // arriving in between takes precedence.
    pending = result.request;
  }
  GotoOver();
  realStartTime_.reset();
}

// Moves the snapshot and state_ together under one guard, then tells the observer and the diffuser
// with the guard released. The logger it returns carries the new state and the turn read in that
// same guarded block.
base::Logger KavexServer::changeState(GameSnapshot::State state) {
  int previous;
  uint32_t turn;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    previous = snapshot_->state();
    snapshot_->set_state(state);
    state_.store(state);
    turn = snapshot_->turn();
  }
  base::Logger logger = logger_.With({{"state", StateName(state)}, {"turn", turn}});
  if (options_.Observer) options_.Observer->OnStateChange(state);
  diffuser_.DiffuseStateChange(*snapshot_, static_cast<GameSnapshot::State>(previous));
  return logger;
}

// Copies the function under the lock and calls it after the release, so whatever it wakes can take
// the same mutex. An empty Stop is skipped, because calling an empty std::function throws.
void KavexServer::stopWindow(std::mutex& mu, const stateTimeLife& window) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mu);
    stop = window.Stop;
  }
  if (stop) stop();
}

KavexServer::StepResult KavexServer::GotoWaiting() {
  // Fixed once for the whole step. With 30 s to wait and a window cut short after 12 s, a reopened
  // window has 18 s left, not another 30.
  const base::TimePoint deadline = base::Clock::now() + config_.WaitingDuration;
  const auto open_window = [&] {
    auto [window, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline);
    std::lock_guard lock(windowMu_);
    WaitingTimeLife_ = {window, cancel};
    return window;
  };
  const auto team_sizes = [&] {
    SnapshotGuard guard = judge_.GuardSnapshot();
    return std::pair{snapshot_->home_team().players_size(), snapshot_->away_team().players_size()};
  };

  // The window is in place before WAITING is announced, so a join that reacts to the announcement
  // has a window to stop.
  base::ContextPtr window = open_window();
  base::Logger logger = changeState(GameSnapshot::WAITING);
  devLogger_.Info("Waiting for players", {{"state", StateName(GameSnapshot::WAITING)}, {"turn", currentTurn()}});

  while (true) {
    // Index 0 is the server's end; any other result means that the window was stopped or has
    // expired. The team sizes below decide what follows, so teams that fill up right at the
    // deadline still play.
    if (base::WaitAny({serverLife_->Died(), window}) == 0) {
      logger.Debug("stopping waiting for players, the server is already stopped.");
      return {GameSnapshot::OVER, std::nullopt};
    }
    auto [home, away] = team_sizes();
    if (home == field::FullTeamPlayers && away == field::FullTeamPlayers) return {GameSnapshot::GET_READY, std::nullopt};
    if (base::Clock::now() < deadline) {
      // The 22nd join cut the window short, but a player has left since:
      // wait for the rest of the window. The new window is in place before
      // the count is read again, so a join completing the teams meanwhile
      // either is counted here or stops the new window.
      window = open_window();
      std::tie(home, away) = team_sizes();
      if (home == field::FullTeamPlayers && away == field::FullTeamPlayers) return {GameSnapshot::GET_READY, std::nullopt};
      continue;
    }

    logger.Warn("Stopping KavexServer, no enough players");
    return {GameSnapshot::OVER, StopRequest{EventGameOver::WAITING_EXPIRED, WaitingExpiredBlame(home, away)}};
  }
}

KavexServer::StepResult KavexServer::GotoReady() {
  base::Logger logger = changeState(GameSnapshot::GET_READY);
  judge_.ResetElementPositions(*snapshot_, logger_);
  // GotoPlaying advances the turn before it asks for GET_READY after a goal, so later kick-offs go
  // on without the starter's signal.
  if (currentTurn() == 1) {
    logger.Info("ready to start - waiting starting mode's firing event", {{"starting-mode", config_.StartingMode}});
    const base::SignalPtr kick_off = starter_.StartPlaying();
    if (base::WaitAny({kick_off, serverLife_->Died()}) == 1) {
      logger.Warn("waiting for starting fire event, the server is already stopped.");
      return {GameSnapshot::OVER, std::nullopt};
    }
  }
  // Sent before the pause, so the players have the reset positions while they get ready.
  sendSnapshotToPlayers(logger);
  logger.Infof("pause for getting ready (%s)", config_.GetReadyDuration);
  std::this_thread::sleep_for(config_.GetReadyDuration);
  return {GameSnapshot::LISTENING, std::nullopt};
}

KavexServer::StepResult KavexServer::GotoListening() {
  SkipDecision decision;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    decision = shouldListenningSkip(devLogger_, *snapshot_, config_, realStartTime_, base::Clock::now());
  }
  // Leaves before any state change, so a skipped listening phase is not announced and the order
  // list stays as it was.
  if (decision.skip) return {decision.next, decision.request};

  {
    std::lock_guard lock(orderMu_);
    // Emptied while the state is not yet LISTENING. Done after changeState, it could throw away
    // sets that quick players had already sent for this turn.
    orders_ = {};
    orders_.reserve(kOrderListRoom);
    lastOrderQueued_ = {};
  }
  base::Logger logger = changeState(GameSnapshot::LISTENING);
  resetListeningTimeLife();
  if (options_.Stats) fanOutStart_ = base::Clock::now();
  sendSnapshotToPlayers(logger);

  base::ContextPtr window;
  {
    std::lock_guard lock(windowMu_);
    // The context is copied out so that the wait holds no lock; stopWindow needs windowMu_ to end
    // the window.
    window = ListeningTimeLife_.Ctx;
  }
  window->Wait();

  int64_t players;
  {
    std::lock_guard lock(playerRegistrationMu_);
    // Signed, because players can leave after sending their set: 21 records and 22 sets give -1
    // and no warning, where an unsigned difference would wrap to a huge number.
    players = static_cast<int64_t>(countRecords());
  }
  int64_t received;
  {
    std::lock_guard lock(orderMu_);
    received = static_cast<int64_t>(orders_.size());
  }
  if (players - received > 0) logger.Warnf("%d player did not send orders on time", players - received);
  return {GameSnapshot::PLAYING, std::nullopt};
}

// Opens the window for one listening phase. Rush mode ends at the timeout or earlier through Stop,
// remote mode when the debugger calls the cancel function it is handed, and any other mode runs
// for the full ListeningDuration because its Stop does nothing.
void KavexServer::resetListeningTimeLife() {
  stateTimeLife window;
  if (config_.ListeningMode == config::kListeningRush) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), config_.ListeningDuration);
    window = {ctx, cancel};
  } else if (config_.ListeningMode == config::kListeningRemote) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    window = {ctx, [] {}};
    // Handed over already ended, so a resume takes effect without delay.
    auto [ended, end] = base::Context::WithCancel(base::Context::Background());
    end();
    bug_.OnResumeListeningPhase(ended, cancel);
  } else {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), config_.ListeningDuration);
    window = {ctx, [] {}};
  }
  std::lock_guard lock(windowMu_);
  ListeningTimeLife_ = std::move(window);
}

KavexServer::StepResult KavexServer::GotoPlaying() {
  const base::TimePoint started = options_.Stats ? base::Clock::now() : base::TimePoint{};
  base::TimePoint last_order{};
  size_t applied = 0;
  base::Logger logger = changeState(GameSnapshot::PLAYING);
  // Atomic because the breakpoint callbacks set it and may run on another thread. It records
  // whether either kind of breakpoint held this turn.
  std::atomic<bool> held{false};

  base::Error err = bug_.Wait(EventDebugBreakpoint::TURN, options_.BreakpointWait, [&] {
    logger.Info("waiting debug");
    held.store(true);
    diffuser_.DiffuseDebugBreakpoint(*snapshot_, EventDebugBreakpoint::TURN);
  });
  if (err) logger.Debug(base::Sprintf("break point '%s' not used", "next-turn"), {{"error", err}});

  Ball& ball = liveBall();
  judge_.MoveBall(ball);

  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    // The test for more than 0 keeps a clock that has run out at 0.
    if (snapshot_->has_shot_clock() && snapshot_->shot_clock().remaining_turns() > 0) {
      ShotClock* clock = snapshot_->mutable_shot_clock();
      clock->set_remaining_turns(clock->remaining_turns() - 1);
    }
  }
  {
    // The state is PLAYING already and the intake checks it under orderMu_:
    // nothing more joins this turn's list. It is taken out whole and applied
    // without holding the intake up, debugger pauses included.
    std::vector<orderMap> orders;
    {
      std::lock_guard lock(orderMu_);
      // Read under the same lock as the swap, so the time belongs to the list taken out.
      last_order = lastOrderQueued_;
      orders.swap(orders_);
    }
    applied = orders.size();
    for (const orderMap& entry : orders) {
      base::Error wait_err = bug_.Wait(EventDebugBreakpoint::ORDERS, options_.BreakpointWait, [&] {
        diffuser_.DiffuseDebugBreakpoint(*snapshot_, EventDebugBreakpoint::ORDERS);
        held.store(true);
      });
      if (wait_err) logger.Debug(base::Sprintf("break point '%s' not used", "next-order"), {{"error", wait_err}});
      ProcessPlayerRequest(entry);
    }
  }

  const auto [goal, side] = judge_.CheckGoal(*snapshot_, logger_);
  uint32_t in_zone, played;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    // The number of the turn just played is kept for recordTurn, since the snapshot moves on to
    // the next one in the line below.
    played = snapshot_->turn();
    snapshot_->set_turn(TurnAfter(played));
    in_zone = snapshot_->turns_ball_in_goal_zone();
  }
  // Sent once per turn, however many breakpoints held it, and after the turn number has advanced.
  if (held.load()) diffuser_.DiffuseDebugReleased(*snapshot_);
  if (goal) {
    if (options_.Observer) options_.Observer->OnTurnPlayed(true, false);
    diffuser_.DiffuseGoal(*snapshot_, side);
    recordTurn(played, started, last_order, applied);
    return {GameSnapshot::GET_READY, std::nullopt};
  }
  bool ball_in_zone = false;
  if (options_.Observer) {
    SnapshotGuard guard = judge_.GuardSnapshot();
    // Read before WatchBallInGoalZone, which is given the live ball and may change its position.
    ball_in_zone = field::InAnyGoalZone(ball.position());
  }
  const uint32_t turns = judge_.WatchBallInGoalZone(ball, in_zone);
  // The observer's second flag needs the ball in a zone and a count that reaches the limit with
  // this turn, so BallTimeInGoalZone - 1 earlier turns are enough. The 64-bit cast keeps the + 1
  // from wrapping to 0 at the largest 32-bit count.
  if (options_.Observer) {
    // The referee clears a ball that stays in a goal zone for too long.
    options_.Observer->OnTurnPlayed(false, ball_in_zone && static_cast<uint64_t>(in_zone) + 1 >= field::BallTimeInGoalZone);
  }
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    snapshot_->set_turns_ball_in_goal_zone(turns);
  }
  recordTurn(played, started, last_order, applied);
  return {GameSnapshot::LISTENING, std::nullopt};
}

void KavexServer::recordTurn(uint32_t turn, base::TimePoint playing_start, base::TimePoint last_order, size_t orders) {
  if (!options_.Stats) return;
  const base::TimePoint end = base::Clock::now();
  TurnTiming timing;
  timing.turn = turn;
  // -1 stands for a turn without any order, as 0 could be a real delay. The delay counts from
  // fanOutStart_, which GotoListening sets just before the snapshot goes out.
  timing.fanout_to_last_order_ns = last_order == base::TimePoint{} ? -1 : (last_order - fanOutStart_).count();
  timing.playing_ns = (end - playing_start).count();
  timing.orders = static_cast<uint32_t>(orders);
  options_.Stats->Record(timing, fanOutStart_, end);
}

KavexServer::StepResult KavexServer::GotoShifting() {
  base::Logger logger = changeState(GameSnapshot::SHIFTING);
  // A failed shift is logged and the match goes on to listening with the error not passed further.
  if (base::Error err = judge_.ShiftPossession(*snapshot_, logger)) {
    logger.Error("possession not shifted", {{"error", err}});
  }
  return {GameSnapshot::LISTENING, std::nullopt};
}

// The end is announced before the player streams are stopped. isRunning_ is cleared last, so a
// Stop that polls it sees false after that work is done.
void KavexServer::GotoOver() {
  base::Logger logger = changeState(GameSnapshot::OVER);
  const StopRequest request = loadStopRequest().value_or(StopRequest{});
  diffuser_.DiffuseGameOver(*snapshot_, request.Reason, request.Blame);
  uint32_t home_score, away_score;
  {
    SnapshotGuard guard = judge_.GuardSnapshot();
    home_score = snapshot_->home_team().score();
    away_score = snapshot_->away_team().score();
  }
  devLogger_.Info("Stopping KavexServer", {{"status", StateName(GameSnapshot::OVER)},
                                           {"reason", ReasonName(request.Reason)},
                                           {"blame", BlameName(request.Blame)},
                                           {"home_score", home_score},
                                           {"away_score", away_score}});
  {
    std::lock_guard lock(playerRegistrationMu_);
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (auto& [number, record] : playersMap_[side]) record.stop();
    }
  }
  logger.Info("Game Over");
  isRunning_.store(false);
}

// Sends one frozen copy of the snapshot to all connected players and returns when the last send
// has completed. It takes playerRegistrationMu_ first and the snapshot guard inside it; code that
// needs both must keep that order to avoid a deadlock.
void KavexServer::sendSnapshotToPlayers(const base::Logger& logger) {
  std::shared_ptr<base::WaitGroup> sends;
  {
    std::lock_guard lock(playerRegistrationMu_);
    SnapshotFramePtr frame;
    {
      SnapshotGuard guard = judge_.GuardSnapshot();
      frame = proto::Freeze(proto::CopyForOutput(*snapshot_));
    }
    // The copy was taken under playerRegistrationMu_: its players lists match
    // the connection records, which cannot change while the sends start. A
    // stream is kept until its send completes, even if its player is dropped
    // meanwhile.
    sends = forEachPlayerFairlyDistribuited(
        frame->Message(), [&](const Player& player, Team::Side side, std::function<void()> done) {
          playerRecord* record = findRecord(side, player.number());
          if (record == nullptr) logger.Fatal("mapped players do not match with gRPC connections");
          // done() has to run after an error too, or the Wait below would not return. That Wait
          // also keeps logger, captured by reference, alive for the callbacks.
          record->stream->StartSend(
              frame, [&logger, id = record->id, stream = record->stream, done = std::move(done)](base::Error err) {
                if (err) logger.Error("error sending message to client", {{"error", err}, {"destination", id}});
                done();
              });
        });
  }
  // The completions come on the transport's threads, which also take the
  // order sets: playerRegistrationMu_ stays free meanwhile, so the players
  // served first can have their sets queued (and no transport thread waits
  // on a lock that only the end of the sends would release).
  sends->Wait();
}

// Calls the callback once per player and returns a group that reaches zero when each done has been
// called. Waiting is left to the caller, which can release its locks first.
std::shared_ptr<base::WaitGroup> KavexServer::forEachPlayerFairlyDistribuited(
    const GameSnapshot& snapshot,
    const std::function<void(const Player&, Team::Side, std::function<void()> done)>& callback) {
  std::vector<std::pair<const Player*, Team::Side>> players;
  players.reserve(snapshot.away_team().players_size() + snapshot.home_team().players_size());
  for (const Player& p : snapshot.away_team().players()) players.emplace_back(&p, Team::AWAY);
  for (const Player& p : snapshot.home_team().players()) players.emplace_back(&p, Team::HOME);
  // Without the shuffle the away players would be served first in each turn and gain time to
  // answer.
  std::shuffle(players.begin(), players.end(), shuffler_);

  // Every call is made in the shuffled order, none waiting for another (a
  // send only hands the frame to the transport). No thread is woken per
  // player.
  auto group = std::make_shared<base::WaitGroup>();
  // The full count, 22 for two teams of 11, is added before the first call. A send may complete at
  // once, and counting one by one could let the group reach zero too early.
  group->Add(static_cast<int>(players.size()));
  for (const auto& [player, side] : players) {
    callback(*player, side, [group] { group->Done(); });
  }
  return group;
}

// Returns null for an unknown number and adds nothing to the map. The pointer stays good until
// that entry is removed, so playerRegistrationMu_ has to be held while it is used.
playerRecord* KavexServer::findRecord(Team::Side side, uint32_t number) {
  auto side_it = playersMap_.find(side);
  if (side_it == playersMap_.end()) return nullptr;
  auto it = side_it->second.find(number);
  return it == side_it->second.end() ? nullptr : &it->second;
}

// Takes no lock itself; GotoListening calls it with playerRegistrationMu_ held.
size_t KavexServer::countRecords() { return playersMap_[Team::HOME].size() + playersMap_[Team::AWAY].size(); }

}  // namespace kavex::machine
