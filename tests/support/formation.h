// A valid starting place for each shirt number, for the players that tests
// and benchmarks join: the goalkeeper on its goal line, field players on a
// 4-4-2 grid in their own half.
#pragma once

#include <cstdint>

#include "server.pb.h"

namespace kavex::e2e {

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

}  // namespace kavex::e2e
