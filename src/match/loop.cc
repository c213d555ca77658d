// The match loop: construction, Start and Stop, the loop that runs one phase
// after the other, and the change of state every phase begins with.
#include "match/states.h"

#include "base/runtime.h"
#include "base/signal.h"

namespace kavex::match {

namespace {

// stopRequest_ packs (reason + 1) << 8 | blame; 0 means absent.
uint32_t PackStopRequest(const rules::StopRequest& r) {
  // Adding 1 to the reason keeps a real request distinct from 0: reason 0 with blame 0 packs to
  // 256. The blame must fit in the low 8 bits, or it would spill into the reason.
  return (static_cast<uint32_t>(r.Reason) + 1) << 8 | static_cast<uint32_t>(r.Blame);
}

// Expects a nonzero value, since 0 would wrap around in the subtraction; loadStopRequest filters
// it out first. For example, 256 gives reason 1 - 1 = 0 and blame 0.
rules::StopRequest UnpackStopRequest(uint32_t packed) {
  rules::StopRequest r;
  r.Reason = static_cast<EventGameOver::EndingReason>((packed >> 8) - 1);
  r.Blame = static_cast<EventGameOver::BlameStop>(packed & 0xff);
  return r;
}

}  // namespace

Match::Match(base::Logger logger, base::Logger dev_logger, std::shared_ptr<GameSnapshot> snapshot,
                         rules::EventDiffuser& diffuser, rules::Mutator& referee, config::Configuration config,
                         rules::Debugger& debugger, rules::MatchStartTrigger& starter, MatchOptions options)
    : logger_(std::move(logger)),
      devLogger_(std::move(dev_logger)),
      snapshot_(std::move(snapshot)),
      diffuser_(diffuser),
      config_(std::move(config)),
      debugger_(debugger),
      referee_(referee),
      starter_(starter),
      options_(options),
      metrics_(options.Metrics ? options.Metrics : std::make_shared<metrics::MatchMetrics>()),
      serverLife_(tasks::NewProcess()),
      state_(snapshot_->state()),
      shuffler_(std::random_device{}()) {
  // No other thread sees the server yet (the lock analysis skips
  // constructors).
  orders_.reserve(kOrderListRoom);
  // Indexing creates the empty inner map of each side, so both sides exist before any player
  // registers.
  playersMap_[Team::HOME];
  playersMap_[Team::AWAY];
}

Match::~Match() = default;

std::unique_ptr<Match> NewMatch(base::Logger logger, base::Logger dev_logger,
                                      std::shared_ptr<GameSnapshot> snapshot, rules::EventDiffuser& diffuser,
                                      rules::Mutator& referee, config::Configuration config, rules::Debugger& debugger,
                                      rules::MatchStartTrigger& starter, MatchOptions options) {
  return std::make_unique<Match>(std::move(logger), std::move(dev_logger), std::move(snapshot), diffuser, referee,
                                       std::move(config), debugger, starter, options);
}

GameSnapshot::State Match::State() { return static_cast<GameSnapshot::State>(state_.load()); }

// Blocks its thread twice: in runMachine for the match itself, then on the process life until Stop
// ends it. A refused call returns at once with an error.
base::Error Match::Start() {
  devLogger_.Info("starting KavexServer", {{"listening-duration", config_.ListeningDuration}});
  int current;
  {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    current = snapshot_->state();
  }
  // Only one Start may run the loop, even when two arrive at once.
  if (current != -1 || started_.exchange(true)) {
    // A state other than -1 short-circuits the exchange, so started_ is true here only if some
    // Start has claimed the loop. That Start reports the end of the life itself, after its wait.
    if (!started_.load()) serverLife_->Deceased();  // this task never ran: nothing to wait for
    return base::Errorf("cannot start the machine in start: %s", StateName(current == -1 ? state_.load() : current));
  }
  base::NameThisThread("kavex-match");  // this thread runs the match from here on
  runMachine();
  serverLife_->Died().Wait();
  serverLife_->Deceased();
  return {};
}

// The request is stored before the life is ended, so a loop still running finds a reason to leave
// at its next check. If the match already has a request, that earlier reason stays. A null ctx is
// replaced by the background context.
base::Error Match::Stop(const base::ContextPtr& ctx) {
  setStopRequestIfAbsent(rules::StopRequest{EventGameOver::EXTERNAL_REQUEST, EventGameOver::NORMAL});
  serverLife_->Die();
  const base::ContextPtr caller = ctx ? ctx : base::Context::Background();
  while (isRunning_.load()) {
    // A timeout only leads to another look at isRunning_; either signal ends the wait.
    const int which = base::WaitAny({serverLife_->Dying(), caller}, options_.StopPoll);
    if (which != base::kTimedOut) break;
  }
  return {};
}

bool Match::setStopRequestIfAbsent(rules::StopRequest request) {
  uint32_t absent = 0;
  // The exchange succeeds only from 0, so of several concurrent requests exactly one wins and the
  // others return false.
  return stopRequest_.compare_exchange_strong(absent, PackStopRequest(request));
}

std::optional<rules::StopRequest> Match::loadStopRequest() const {
  const uint32_t packed = stopRequest_.load();
  if (packed == 0) return std::nullopt;
  return UnpackStopRequest(packed);
}

// Takes the snapshot lock itself, so the caller must not hold it.
uint32_t Match::currentTurn() {
  rules::SnapshotGuard guard = referee_.GuardSnapshot();
  return snapshot_->turn();
}

// Each step returns the state to run next, and stop requests are looked at only between steps, so
// a step in progress is not cut short from here. A step that ends the match returns OVER together
// with its request, which is kept in pending for the next pass.
void Match::runMachine() {
  isRunning_.store(true);
  realStartTime_ = base::Clock::now();

  GameSnapshot::State next = GameSnapshot::WAITING;
  std::optional<rules::StopRequest> pending;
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
        if (debugger_.ShouldReset()) {
          result = {GameSnapshot::WAITING, std::nullopt};
          break;
        }
        result = GotoListening();
        break;
      case GameSnapshot::PLAYING:
        if (debugger_.ShouldReset()) {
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
        setStopRequestIfAbsent(
            pending.value_or(rules::StopRequest{EventGameOver::EXTERNAL_REQUEST, EventGameOver::NORMAL}));
        // Continues the while loop, not the switch: its condition now finds a request and ends it,
        // whichever caller stored it.
        continue;
    }
    next = result.next;
    pending = result.request;
  }
  // Reached by both ways out, a finished match and an outside stop, so the closing phase runs once
  // per match.
  GotoOver();
  realStartTime_.reset();
}

base::Logger Match::changeState(GameSnapshot::State state) {
  int previous;
  uint32_t turn;
  {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    previous = snapshot_->state();
    snapshot_->set_state(state);
    state_.store(state);
    turn = snapshot_->turn();
  }
  metrics_->state.Set(state);
  base::Logger logger = logger_.Silent() ? logger_ : logger_.With({{"state", StateName(state)}, {"turn", turn}});
  if (options_.Observer) options_.Observer->OnStateChange(state);
  // The snapshot already holds the new state, so the old one has to be passed along; on the first
  // change it is -1.
  diffuser_.DiffuseStateChange(*snapshot_, static_cast<GameSnapshot::State>(previous));
  return logger;
}

}  // namespace kavex::match
