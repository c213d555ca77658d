// What the benchmarks' 22 kit clients play: a bot that answers every
// snapshot at once, and a valid starting place for each shirt number.
#pragma once

#include <cstdint>

#include "botclient/botclient.h"
#include "server.pb.h"

namespace kavex::bench {

// Answers every snapshot at once: towards the ball at full speed (or stay,
// when on it), and catch. Stateless: one may serve every client.
class NoThinkBot : public botclient::RawBot {
 public:
  void GetReadyHandler(const base::ContextPtr&, const botclient::SnapshotInspector*) override {}
  base::Result<botclient::TurnOrders> TurnHandler(const base::ContextPtr&,
                                                   const botclient::SnapshotInspector* inspector) override {
    botclient::TurnOrders turn;
    if (inspector == nullptr || inspector->GetBall() == nullptr) return turn;
    if (auto move = inspector->MakeOrderMoveMaxSpeed(inspector->GetBall()->position()); move.ok()) {
      turn.orders.emplace_back(*move);
    } else if (auto stop = inspector->MakeOrderMoveToStop()) {
      turn.orders.emplace_back(*stop);
    }
    turn.orders.emplace_back(inspector->MakeOrderCatch());
    return turn;
  }
};

// A valid starting place: the goalkeeper on its goal line, field players on a
// 4-4-2 grid in their own half.
inline Point StartingPlace(Team::Side side, uint32_t number) {
  Point p;
  if (number == 1) {
    p.set_x(side == Team::HOME ? 500 : 19500);
    p.set_y(5000);
    return p;
  }
  const int i = static_cast<int>(number) - 2;  // 0..9
  const int x = 3000 + (i / 4) * 2000;
  p.set_x(side == Team::HOME ? x : 20000 - x);
  p.set_y(1500 + (i % 4) * 2300);
  return p;
}

}  // namespace kavex::bench
