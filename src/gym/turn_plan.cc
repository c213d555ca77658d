/*
 * Turns one turn call into a plan in a single pass over its entries, in request order, so the
 * first bad entry decides the error. The plan is built locally and returned only once the whole
 * request has passed, so a caller never sees part of one.
 */
#include "gym/turn_plan.h"

#include <utility>

#include "base/format.h"

namespace kavex::gym {

namespace {

base::Result<botclient::PlayerOrder> ToPlayerOrder(const Order& order) {
  switch (order.action_case()) {
    case Order::kMove:
      return botclient::PlayerOrder(order.move());
    case Order::kCatch:
      return botclient::PlayerOrder(order.catch_());
    case Order::kKick:
      return botclient::PlayerOrder(order.kick());
    case Order::kJump:
      return botclient::PlayerOrder(order.jump());
    default:
      return base::Error::New(base::Sprintf("could not determine bot order type: %s", "<nil>"));
  }
}

}  // namespace

std::string SideName(Team::Side side) { return side == Team::HOME ? "home" : "away"; }

base::Result<TurnPlan> ValidateTurn(const PlayersOrders& request,
                                    const std::function<bool(Team::Side, uint32_t)>& has_bot) {
  TurnPlan plan;
  for (const PlayerOrdersOnRLSession& entry : request.players_orders()) {
    const Team::Side side = entry.team_side();
    // Skipped before the bot lookup, so an unknown number on such a side is no error.
    if (side != Team::HOME && side != Team::AWAY) continue;
    const uint32_t number = entry.number();
    if (!has_bot(side, number)) {
      return base::Error::New(base::Sprintf("could not find bot for team %s %d", SideName(side), number));
    }
    auto& served = side == Team::HOME ? plan.home : plan.away;
    // Tested before the orders are converted, so a repeated player fails as such even if its
    // second entry also holds an order without action.
    if (served.count(number) != 0) {
      return base::Errorf("could not send the bot order for bot %s-%d: %w", SideName(side), number,
                          base::Error::New(kErrLostSynchrony));
    }
    std::vector<botclient::PlayerOrder> orders;
    orders.reserve(entry.orders_size());
    for (const Order& order : entry.orders()) {
      auto converted = ToPlayerOrder(order);
      if (!converted.ok()) {
        return base::Errorf("could not send the bot order for bot %s-%d: %w", SideName(side), number,
                            converted.error());
      }
      orders.push_back(std::move(converted).value());
    }
    // Stored even when empty, which is what makes a later entry for the same player fail.
    served.emplace(number, std::move(orders));
  }
  return plan;
}

}  // namespace kavex::gym
