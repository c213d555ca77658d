// The orders of one turn call of the training assistant, checked whole
// before any bot gets them.
//
// Thread-safety: stateless.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "botclient/orders.h"
#include "rl_assistant.pb.h"
#include "server.pb.h"

namespace kavex::gym {

inline constexpr const char* kErrLostSynchrony =
    "RL assistant lost synchrony with the game server - orders has already been sent";

// The orders of one turn call, checked: for every named player with a bot,
// its orders in the order given. Players not in the plan get an empty list.
struct TurnPlan {
  std::map<uint32_t, std::vector<botclient::PlayerOrder>> home;
  std::map<uint32_t, std::vector<botclient::PlayerOrder>> away;
};

// Checks a turn call without delivering anything: an order without action
// ("could not determine bot order type: <nil>"), the same player twice
// (kErrLostSynchrony) or a player without a bot ("could not find bot for team
// home 12") fails it. Entries of a side other than HOME and AWAY are skipped.
base::Result<TurnPlan> ValidateTurn(const PlayersOrders& orders,
                                    const std::function<bool(Team::Side, uint32_t)>& has_bot);

// "home" for HOME, "away" for any other side.
std::string SideName(Team::Side side);

}  // namespace kavex::gym
