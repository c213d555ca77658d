/*
 * Tests the watchdog without a thread, where times handed to RunDue and TakeDue replace waiting,
 * and then the shared one, whose thread has to wake by itself.
 */
#include "stream/watchdog.h"

#include <gtest/gtest.h>

#include <string>

#include "base/signal.h"

namespace kavex::stream {
namespace {

using namespace std::chrono_literals;

TEST(Watchdog, RunsWhatIsDueInDeadlineOrderAndNothingDisarmed) {
  Watchdog dog{Watchdog::Manual{}};
  const base::TimePoint t0 = base::Clock::now();
  std::string ran;
  dog.Arm(t0 + 30ms, [&] { ran += "c"; });
  dog.Arm(t0 + 10ms, [&] { ran += "a"; });
  const uint64_t b = dog.Arm(t0 + 20ms, [&] { ran += "b"; });
  dog.Arm(t0 + 20ms, [&] { ran += "B"; });  // same deadline: in arming order
  EXPECT_EQ(dog.RunDue(t0), 0u);
  EXPECT_TRUE(dog.Disarm(b));
  EXPECT_FALSE(dog.Disarm(b)) << "only once";
  // At 25 ms a (10) and B (20) are due, b is disarmed and c (30) stays armed: two run.
  EXPECT_EQ(dog.RunDue(t0 + 25ms), 2u);
  EXPECT_EQ(ran, "aB");
  EXPECT_EQ(dog.Armed(), 1u);
  auto taken = dog.TakeDue(t0 + 1s);
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(dog.Armed(), 0u) << "taken means no longer armed";
  // Tickets count up from 1, so 1 is that of c, armed first.
  EXPECT_FALSE(dog.Disarm(1)) << "an expiry that was taken cannot be disarmed";
}

TEST(Watchdog, ItsThreadWakesForAnEarlierDeadlineArmedWhileItSleeps) {
  auto dog = Watchdog::Shared();
  EXPECT_EQ(dog, Watchdog::Shared()) << "one per process while in use";
  base::Signal late, early;
  const uint64_t late_ticket = dog->Arm(base::Clock::now() + 1h, [&] { late.Fire(); });
  // Without the notify in Arm, a thread already asleep towards the one-hour deadline would not see
  // this one within 20 s.
  dog->Arm(base::Clock::now() + 5ms, [&] { early.Fire(); });
  EXPECT_TRUE(early.WaitFor(20s));
  EXPECT_FALSE(late.Fired());
  EXPECT_TRUE(dog->Disarm(late_ticket));
}

}  // namespace
}  // namespace kavex::stream
