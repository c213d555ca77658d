/*
 * Checks the two events of a Process on their own, then the shared Stop body in its three cases:
 * Start never ends, has already ended, or ends during the wait.
 */
#include "tasks/life.h"

#include <gtest/gtest.h>

#include <thread>

namespace kavex::tasks {
namespace {

using std::chrono::milliseconds;

TEST(Process, DieFiresDiedForEveryWaiterAlsoLateOnes) {
  auto p = NewProcess();
  EXPECT_TRUE(p->IsAlive());
  // May begin waiting before or after Die; either way it must be released, or the join hangs.
  std::thread early([&] { p->Died().Wait(); });
  p->Die();
  p->Die();
  early.join();
  EXPECT_FALSE(p->IsAlive());
  EXPECT_TRUE(p->Died().WaitFor(milliseconds(0)));
  EXPECT_FALSE(p->Dying().Fired()) << "Dying fires only with Deceased";
  p->Deceased();
  p->Deceased();
  EXPECT_TRUE(p->Dying().Fired());
}

TEST(DefaultStopWithProcess, ReturnsAtTheDeadlineWhenStartNeverEnds) {
  auto p = NewProcess();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), milliseconds(30));
  const auto start = base::Clock::now();
  EXPECT_TRUE(DefaultStopWithProcess(ctx, *p).ok());
  // The floor is 5 ms under the 30 ms timeout, to tolerate timer rounding.
  EXPECT_GE(base::Clock::now() - start, milliseconds(25));
  EXPECT_FALSE(p->IsAlive());
}

TEST(DefaultStopWithProcess, ReturnsAtOnceWhenStartHasReturned) {
  auto p = NewProcess();
  p->Deceased();
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  const auto start = base::Clock::now();
  DefaultStopWithProcess(ctx, *p);
  // Dying fired before the call, so the 30 s token plays no part; 5 s only allows for a slow
  // machine.
  EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(5));
}

TEST(DefaultStopWithProcess, WaitsForStartToReturn) {
  auto p = NewProcess();
  std::thread task([&] {
    // Plays a Start that needs 20 ms to wind down after Die.
    p->Died().Wait();
    std::this_thread::sleep_for(milliseconds(20));
    p->Deceased();
  });
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  DefaultStopWithProcess(ctx, *p);
  EXPECT_TRUE(p->Dying().Fired());
  task.join();
}

}  // namespace
}  // namespace kavex::tasks
