#include "rules/order_set_rules.h"

#include "field/field.h"

namespace kavex::rules {

base::Error ApplyOrderSet(Mutator& referee, GameSnapshot& snapshot, Player& player, const OrderSet& orders,
                          uint8_t& jump_counter, const base::Logger& logger) {
  // The ball message lives as long as the snapshot; taking its address needs
  // no lock (the referee locks where it reads or writes it).
  Ball& ball = *snapshot.mutable_ball();
  bool moved = false;
  bool caught = false;
  for (const Order& order : orders.orders()) {
    base::Error err;
    switch (order.action_case()) {
      case Order::kCatch:
        if (caught) {
          logger.Debug("ignoring catch order: the ball was already catch this turn");
        } else {
          caught = referee.ExecuteCatchOrder(snapshot, player, order.catch_(), logger);
        }
        break;
      case Order::kKick:
        err = referee.ExecuteKickOrder(ball, player, order.kick(), logger);
        break;
      case Order::kMove:
      case Order::kJump:
        if (moved) {
          logger.Warnf("ignoring 2nd movement order: %v", order);
          continue;
        }
        moved = true;
        if (jump_counter > 0) {
          // A jump under way replaces the movement order.
          referee.UpdatePlayerPosition(player, ball, logger);
          if (--jump_counter == 0) {
            SnapshotGuard guard = referee.GuardSnapshot();
            player.mutable_velocity()->set_speed(0);
            player.set_is_jumping(false);
          }
        } else if (order.action_case() == Order::kMove) {
          err = referee.ExecuteMoveOrder(player, ball, order.move(), logger);
        } else {
          err = referee.ExecuteJumpOrder(player, ball, order.jump(), logger);
          if (!err) {
            jump_counter = field::JumpDurationTurns;
            SnapshotGuard guard = referee.GuardSnapshot();
            player.set_is_jumping(true);
          }
        }
        break;
      default:
        logger.Debugf("ignoring unknown action type: %v", order);
        break;
    }
    if (err) {
      // The rest of this player's set is dropped; other sets go on.
      logger.Errorf("critical error while processing ordersMapping: %s", err);
      return err;
    }
  }
  if (!moved) referee.UpdatePlayerPosition(player, ball, logger);
  return {};
}

}  // namespace kavex::rules
