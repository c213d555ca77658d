/*
 * Copies a bot's action into the protocol's Order by asking the variant for each alternative in
 * turn. For std::monostate none matches, and the Order stays without an action.
 */
#include "botclient/orders.h"

namespace kavex::botclient {

Order ToOrder(const PlayerOrder& order) {
  Order out;
  if (const auto* move = std::get_if<Move>(&order)) {
    *out.mutable_move() = *move;
  } else if (const auto* grab = std::get_if<Catch>(&order)) {
    *out.mutable_catch_() = *grab;
  } else if (const auto* kick = std::get_if<Kick>(&order)) {
    *out.mutable_kick() = *kick;
  } else if (const auto* jump = std::get_if<Jump>(&order)) {
    *out.mutable_jump() = *jump;
  }
  return out;
}

}  // namespace kavex::botclient
