#include "base/runtime.h"

#include <gtest/gtest.h>
#include <sched.h>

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

}  // namespace
}  // namespace kavex::base
