// The order intake: ProcessOrder queues a player's order set during the
// listening window, which it may end early; the window itself; and
// ProcessPlayerRequest, which finds the player of one queued set at PLAYING.
#include "match/states.h"

namespace kavex::match {

namespace {

std::string SideName(Team::Side side) { return Team::Side_Name(side); }

}  // namespace

std::pair<OrderResponse::StatusCode, base::Error> Match::ProcessOrder(const JoinRequest& request, OrderSet orders) {
  if (state_.load() != GameSnapshot::LISTENING) return countOrderSet({OrderResponse::NOT_LISTENING, {}}, true);

  const Team::Side side = request.team_side();
  const uint32_t number = request.number();
  const bool devLogged = devLogger_.Enabled(base::Level::kInfo);
  size_t players;
  std::string id;  // only for the development log
  {
    absl::MutexLock lock(&playerRegistrationMu_);
    PlayerRecord* record = findRecord(side, number);
    if (record == nullptr) return countOrderSet({OrderResponse::UNKNOWN_PLAYER, {}}, false);
    if (devLogged) id = record->id;
    players = countRecords();
  }

  absl::MutexLock lock(&orderMu_);
  // Checked again under orderMu_: the loop cannot start applying this turn's
  // orders, nor move to the next turn, while it is held, so an accepted set is
  // always applied in the turn it names.
  if (state_.load() != GameSnapshot::LISTENING) return countOrderSet({OrderResponse::NOT_LISTENING, {}}, true);
  const uint32_t turn = currentTurn();
  if (orders.turn() != turn) {
    logger_.Info(base::Sprintf("at turn %d got order for turn %d", turn, orders.turn()),
                 {{"team", SideName(side)}, {"number", number}});
    return countOrderSet({OrderResponse::WRONG_TURN, {}}, orders.turn() < turn);
  }
  if (devLogged) {
    // The debug message is the bot's own text: logged once, bounded and escaped.
    OrderSet shown;
    *shown.mutable_orders() = orders.orders();
    shown.set_turn(orders.turn());
    devLogger_.Info("got to turn's order", {{"player", id},
                                            {"msg", base::LogText(orders.debug_message())},
                                            {"turn", turn},
                                            {"orders", shown}});
  }
  orders_.push_back(rules::QueuedOrderSet{number, side, std::move(orders)});
  if (options_.Stats) lastOrderQueued_ = base::Clock::now();
  if (orders_.size() >= players) stopListeningWindow();
  return countOrderSet({OrderResponse::SUCCESS, {}}, false);
}

std::pair<OrderResponse::StatusCode, base::Error> Match::countOrderSet(
    std::pair<OrderResponse::StatusCode, base::Error> outcome, bool late) {
  if (outcome.first == OrderResponse::SUCCESS) {
    metrics_->order_sets_in_time.Add();
  } else if (late) {
    metrics_->order_sets_late.Add();
  } else {
    metrics_->order_sets_refused.Add();
  }
  return outcome;
}

void Match::resetListeningWindow() {
  PhaseWindow window;
  if (config_.ListeningMode == config::kListeningRush) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), config_.ListeningDuration);
    window = {ctx, cancel};
  } else if (config_.ListeningMode == config::kListeningRemote) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    window = {ctx, [] {}};
    // Handed over already ended, so a resume takes effect without delay.
    auto [ended, end] = base::Context::WithCancel(base::Context::Background());
    end();
    debugger_.OnResumeListeningPhase(ended, cancel);
  } else {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), config_.ListeningDuration);
    window = {ctx, [] {}};
  }
  absl::MutexLock lock(&windowMu_);
  ListeningWindow_ = std::move(window);
}

void Match::stopListeningWindow() {
  std::function<void()> stop;
  {
    absl::MutexLock lock(&windowMu_);
    stop = ListeningWindow_.Stop;
  }
  if (stop) stop();
}

void Match::stopWaitingWindow() {
  std::function<void()> stop;
  {
    absl::MutexLock lock(&windowMu_);
    stop = WaitingWindow_.Stop;
  }
  if (stop) stop();
}

void Match::ProcessPlayerRequest(const rules::QueuedOrderSet& entry, rules::OrderSetApplier apply) {
  // Held for the whole set: the player cannot be dropped underneath.
  absl::MutexLock lock(&playerRegistrationMu_);
  PlayerRecord* record = findRecord(entry.teamSide, entry.playerNumber);
  if (record == nullptr) {
    logger_.Errorf(
        "critical error while processing ordersMapping: %s",
        base::Sprintf("player %s-%d is not connected any more", SideName(entry.teamSide), entry.playerNumber));
    return;
  }
  const base::Logger logger =
      logger_.Silent() ? logger_ : logger_.With({{"player", record->id}, {"turn", currentTurn()}});
  apply(*record->player, record->JumpCounter, logger);
}

}  // namespace kavex::match
