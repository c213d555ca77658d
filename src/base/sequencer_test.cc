#include "base/sequencer.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace kavex::base {
namespace {

// Work ordered by its tickets runs in that order, whichever thread gets
// there first, and a ticket whose work throws still lets the next one go.
TEST(Sequencer, RunsWorkInTicketOrder) {
  Sequencer sequencer;
  const uint64_t first = sequencer.Take();
  const uint64_t second = sequencer.Take();
  const uint64_t third = sequencer.Take();
  absl::Mutex mu;
  std::vector<int> ran;
  const auto record = [&](int n) {
    absl::MutexLock lock(&mu);
    ran.push_back(n);
  };
  std::thread late([&] { sequencer.RunInTurn(third, [&] { record(3); }); });
  std::thread middle([&] { sequencer.RunInTurn(second, [&] { record(2); }); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // both are waiting by now, most likely
  EXPECT_THROW(sequencer.RunInTurn(first,
                                   [&] {
                                     record(1);
                                     throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
  late.join();
  middle.join();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace kavex::base
