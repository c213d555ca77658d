/*
 * Lets the match call player objects directly: each LISTENING snapshot sent to one of them is
 * counted, and the one that reaches the awaited number wakes the assistant. deliverDirect hands in
 * one order set per registered player, stamped with the turn noted from the snapshots.
 * Registration fills the player list, delivery copies it and stopping empties it. Calls into the
 * match are made without holding sessionMu_, which the snapshot path takes itself.
 */
#include <utility>

#include "gym/assistant.h"
#include "base/format.h"
#include "botclient/orders.h"
#include "rules/errors.h"

// Direct sessions: the 22 players registered with the match in-process, the
// turn's order sets handed to the match without bots.

namespace kavex::gym {

namespace {

// How long a registration refused because the place is still taken (the
// players of the previous session are being dropped) is tried again.
constexpr auto kRegisterRetry = std::chrono::milliseconds(10);

}  // namespace

DirectPlayer::DirectPlayer(Assistant& assistant, Team::Side side, uint32_t number) : assistant_(assistant) {
  join_.set_team_side(side);
  join_.set_number(number);
  *join_.mutable_init_position() = PlayerInitialPosition(side, number);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

base::Error DirectPlayer::Send(const rules::SnapshotFramePtr& snapshot) {
  assistant_.directSnapshot(snapshot->Message());
  return {};
}

void Assistant::directSnapshot(const GameSnapshot& snapshot) {
  // Snapshots in other states neither change the noted turn nor count as a waiting player.
  if (snapshot.state() != GameSnapshot::LISTENING) return;
  absl::MutexLock lock(&sessionMu_);
  directTurn_ = snapshot.turn();
  if (++botsWaiting_ >= botsAwaited_) cv_.SignalAll();
}

base::Error Assistant::registerDirectPlayers(const base::ContextPtr& token) {
  // One time limit covers all the registrations together, retries included.
  auto [limit, cancel] = base::Context::WithTimeout(token, options_.StatusTimeout);
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t number = 1; number <= kBotsPerSide; number++) {
      auto player = std::make_shared<DirectPlayer>(*this, side, number);
      for (;;) {
        auto registered = match_->Players().RegisterPlayer(player->Join(), player);
        if (registered.ok()) break;
        // Only a place still taken is tried again. On failure the players registered so far stay
        // in directPlayers_, where stopDirectPlayers finds them.
        if (!base::Is(registered.error(), rules::ErrPositionNotAvailable()) || !base::SleepFor(kRegisterRetry, limit)) {
          cancel();
          return base::Errorf(side == Team::HOME ? "could not init home bot: %w" : "could not init away bot: %w",
                              registered.error());
        }
      }
      absl::MutexLock lock(&sessionMu_);
      directPlayers_.push_back(std::move(player));
    }
  }
  cancel();
  return {};
}

void Assistant::deliverDirect(TurnPlan& plan) {
  std::vector<std::shared_ptr<DirectPlayer>> players;
  uint32_t turn;
  {
    absl::MutexLock lock(&sessionMu_);
    players = directPlayers_;
    turn = directTurn_;
  }
  for (const auto& player : players) {
    const JoinRequest& join = player->Join();
    auto& planned = join.team_side() == Team::HOME ? plan.home : plan.away;
    OrderSet set;
    set.set_turn(turn);
    // A player the plan does not name still gets a set, with the turn and no orders. If the plan
    // holds only home 5 with two moves, that player's set has two orders and the others' are
    // empty.
    if (auto found = planned.find(join.number()); found != planned.end()) {
      for (const botclient::PlayerOrder& order : found->second) *set.add_orders() = botclient::ToOrder(order);
    }
    const auto [code, err] = match_->Players().ProcessOrder(join, std::move(set));
    if (code != OrderResponse::SUCCESS) {
      logger.Warn("the match refused a direct order set",
                  {{"player", base::Sprintf("%s-%d", SideName(join.team_side()), join.number())},
                   {"code", OrderResponse::StatusCode_Name(code)}});
    }
  }
}

// Taking the list out under the lock makes a second call find nothing to drop. A failed drop is
// logged and the remaining players are still dropped.
void Assistant::stopDirectPlayers() {
  std::vector<std::shared_ptr<DirectPlayer>> players;
  {
    absl::MutexLock lock(&sessionMu_);
    players.swap(directPlayers_);
    direct_ = false;
  }
  for (const auto& player : players) {
    player->Close();
    if (base::Error err = match_->Players().DropPlayer(player->Join().team_side(), player->Join().number())) {
      logger.Warn("failed to drop a direct player", {{"error", err}});
    }
  }
}

}  // namespace kavex::gym
