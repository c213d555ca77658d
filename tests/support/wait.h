// Waiting on a condition that another process or thread makes true, for
// tests and benchmarks: poll it with a pause between looks, never sleep a
// fixed time and hope.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace kavex::e2e {

// How long a test waits for what must come: generous, the machine is shared.
inline constexpr std::chrono::seconds kWait{60};

// Whether `done` holds before `limit` passes (one last look at the end).
inline bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = kWait,
                       std::chrono::milliseconds pause = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(pause);
  }
  return done();
}

}  // namespace kavex::e2e
