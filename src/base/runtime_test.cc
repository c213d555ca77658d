#include "base/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <unistd.h>

#include <atomic>
#include <thread>

namespace kavex::base {
namespace {

// The probe's answer is what a thread of the process then meets: in the
// idle policy, and back out of it exactly when the answer says so.
TEST(Runtime, IdlePolicyIsReversibleTellsWhetherAThreadCanLeaveIt) {
  const bool reversible = IdlePolicyIsReversible();
  int idle = -1, after = -1;
  bool left = false;
  std::thread([&] {
    ASSERT_TRUE(RunWhenIdle());
    idle = sched_getscheduler(0);
    left = RunInBackground();
    after = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(idle, SCHED_IDLE);
  EXPECT_EQ(left, reversible);
  EXPECT_EQ(after, reversible ? SCHED_BATCH : SCHED_IDLE);
  EXPECT_EQ(IdlePolicyIsReversible(), reversible) << "the answer is kept";
}

// A hurry takes a thread out of the idle policy from outside, while the
// thread waits, and for good: catching up no longer puts it back, and a
// thread that starts after the hurry never takes the idle policy.
TEST(Runtime, AHurryTakesThreadsOutOfTheIdlePolicyForGood) {
  if (!IdlePolicyIsReversible()) GTEST_SKIP() << "this system does not let a thread leave the idle policy";
  Hurry hurry;
  std::atomic<pid_t> thread{0};
  std::atomic<bool> hurried{false};
  int before = -1, after_catching_up = -1;
  std::thread worker([&] {
    CatchUpPriority priority(&hurry);
    before = sched_getscheduler(0);
    thread = gettid();
    while (!hurried) std::this_thread::yield();
    priority.CaughtUp();
    after_catching_up = sched_getscheduler(0);
  });
  while (thread == 0) std::this_thread::yield();
  hurry.Now();
  EXPECT_EQ(sched_getscheduler(thread), SCHED_BATCH) << "changed at once, from outside";
  hurried = true;
  worker.join();
  EXPECT_EQ(before, SCHED_IDLE);
  EXPECT_EQ(after_catching_up, SCHED_BATCH);

  int late = -1;
  std::thread([&] {
    CatchUpPriority priority(&hurry);
    priority.CaughtUp();
    late = sched_getscheduler(0);
  }).join();
  EXPECT_EQ(late, SCHED_BATCH);
}

}  // namespace
}  // namespace kavex::base
