// The orders a bot gives its player in one turn.
//
// A PlayerOrder is one of the four actions of the protocol: walk (Move), take
// the ball (Catch), kick the held ball (Kick) or, for the goalkeeper, jump
// (Jump). A bot returns a list of them each turn; the kit wraps each in an
// Order and sends them together, in list order. An empty PlayerOrder (the
// std::monostate alternative) travels as an Order without action, which the
// server ignores.
//
// The SnapshotInspector's order makers build valid orders for you; build them
// by hand only when you need something the makers do not offer.
//
// Thread-safety: plain values.
#pragma once

#include <variant>

#include "server.pb.h"

namespace kavex::botclient {

using PlayerOrder = std::variant<std::monostate, Move, Catch, Kick, Jump>;

// The Order that carries `order` as its action.
Order ToOrder(const PlayerOrder& order);

}  // namespace kavex::botclient
