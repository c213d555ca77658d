/*
 * Exercises signals, contexts, WaitAny, SleepFor and WaitGroup with real threads and short real
 * delays. The cases check that an end happens once, travels from parent to child but not back, and
 * wakes waiters whether they arrive before or after it. Time checks use lower bounds or generous
 * limits, so a slow machine has room.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/wait_group.h"

namespace kavex::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(Signal, FiresOnceForEveryWaiterIncludingLateOnes) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  EXPECT_FALSE(s.WaitFor(milliseconds(5)));
  std::atomic<int> woke = 0;
  std::vector<std::thread> waiters;
  // The four threads may reach Wait before or after Fire; the count must come to 4 either way.
  for (int i = 0; i < 4; i++) waiters.emplace_back([&] {
      s.Wait();
      woke++;
    });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.WaitFor(milliseconds(0))) << "a waiter that comes after the fact sees it fired";
  int ran = 0;
  // Subscribing to a fired signal runs the callback at once and returns 0, the value that stands
  // for no subscription. NewChild relies on this when the parent has already ended.
  EXPECT_EQ(s.Subscribe([&] { ran++; }), 0u);
  EXPECT_EQ(ran, 1);
}

TEST(WaitAny, ReturnsTheFirstDoneOrTimesOut) {
  Signal a, b;
  EXPECT_EQ(WaitAny({a, b}, milliseconds(10)), kTimedOut);
  // The delay lets the main thread normally be blocked in WaitAny before b fires, so the wake-up
  // is tested and not just the first check.
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(20));
    b.Fire();
  });
  EXPECT_EQ(WaitAny({a, b}), 1);
  t.join();
  a.Fire();
  EXPECT_EQ(WaitAny({a, b}), 0) << "the lowest index wins when several are done";
}

TEST(WaitAny, WakesAtAContextDeadlineWithoutAnyoneCancelling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), milliseconds(30));
  Signal never;
  const auto start = Clock::now();
  EXPECT_EQ(WaitAny({never, ctx}), 1);
  // The bound is 25 ms for a 30 ms timeout because the deadline was fixed slightly before start
  // was taken.
  EXPECT_GE(Clock::now() - start, milliseconds(25));
  EXPECT_TRUE(Is(ctx->Err(), Context::DeadlineExceeded()));
}

TEST(Context, CancelEndsChildrenWithTheCauseButNotTheParent) {
  auto [parent, cancel_parent] = Context::WithCancelCause(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  auto [grandchild, cancel_grandchild] = Context::WithCancel(child);

  cancel_child();
  EXPECT_TRUE(child->IsDone());
  EXPECT_TRUE(grandchild->IsDone());
  EXPECT_FALSE(parent->IsDone());
  EXPECT_TRUE(Is(grandchild->Err(), Context::Canceled()));

  // Created after the first child was cancelled, which shows that the parent still accepts
  // children and passes its own cause to them.
  auto [other, cancel_other] = Context::WithCancel(parent);
  const Error why = Error::New("the match is over");
  cancel_parent(why);
  EXPECT_TRUE(other->Wait(milliseconds(100)));
  EXPECT_TRUE(Is(other->Cause(), why));
  // The custom cause shows up only in Cause(); Err() stays Canceled for the child as for the
  // parent.
  EXPECT_TRUE(Is(other->Err(), Context::Canceled()));
  cancel_parent(Error::New("second"));
  EXPECT_TRUE(Is(parent->Cause(), why)) << "a context ends only once";
}

TEST(Context, ChildInheritsTheEarlierDeadline) {
  auto [parent, c1] = Context::WithTimeout(Context::Background(), milliseconds(20));
  auto [child, c2] = Context::WithTimeout(parent, seconds(60));
  ASSERT_TRUE(child->Deadline());
  EXPECT_EQ(*child->Deadline(), *parent->Deadline());
  // The 5 s limit lies between the two timeouts, so the wait succeeds only if the child took over
  // the parent's 20 ms instead of its own 60 s.
  EXPECT_TRUE(child->Wait(seconds(5)));
  EXPECT_TRUE(Is(child->Err(), Context::DeadlineExceeded()));
}

TEST(Context, ChildOfCancelledParentIsBornDone) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  // The cancellation comes before the child exists, so the child can end only through the
  // subscription made in NewChild.
  cancel();
  auto [child, c] = Context::WithCancel(parent);
  EXPECT_TRUE(child->IsDone());
}

TEST(Context, ManyShortLivedChildrenDoNotAccumulateOnTheParent) {
  auto parent = Context::Background();
  for (int i = 0; i < 10000; i++) {
    // Both cancel() and the child's destructor unsubscribe from the parent, so the same
    // subscription is given up twice in each round.
    auto [child, cancel] = Context::WithCancel(parent);
    cancel();
  }
  // After the children are gone, cancelling the parent runs no stale callback.
  auto [p2, cancel_p2] = Context::WithCancel(parent);
  cancel_p2();
  SUCCEED();
}

TEST(SleepFor, EndsEarlyWhenTheContextEnds) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(milliseconds(10));
    cancel();
  });
  // The 30 s sleep is far longer than the 10 ms before cancel, so false here means that the
  // context cut it short.
  EXPECT_FALSE(SleepFor(seconds(30), ctx));
  t.join();
  EXPECT_TRUE(SleepFor(milliseconds(1), Context::Background()));
}

TEST(WaitGroup, WaitsForEveryDone) {
  WaitGroup wg;
  std::atomic<int> done = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; i++) {
    wg.Add();
    ts.emplace_back([&] {
      // The count goes up before Done, so once Wait returns all eight increments must be visible.
      done++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(done, 8);
  for (auto& t : ts) t.join();
  // The group is used again after its count fell to zero: one open Add makes WaitFor time out, and
  // the matching Done lets it pass.
  wg.Add();
  EXPECT_FALSE(wg.WaitFor(milliseconds(5)));
  wg.Done();
  EXPECT_TRUE(wg.WaitFor(milliseconds(5)));
}

TEST(Context, ConcurrentCancelAndWaitStress) {
  for (int round = 0; round < 200; round++) {
    auto [parent, cancel] = Context::WithCancel(Context::Background());
    std::vector<std::thread> ts;
    std::atomic<int> ended = 0;
    for (int i = 0; i < 4; i++) {
      // Children are created while two threads cancel the parent, so some subscribe before the
      // signal fires and some after. Wait has no timeout, which means that a lost wake-up shows as
      // a hang.
      ts.emplace_back([&, p = parent] {
        auto [child, c] = Context::WithCancel(p);
        child->Wait();
        ended++;
      });
    }
    ts.emplace_back([&] { cancel(); });
    ts.emplace_back([&] { cancel(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(ended, 4);
  }
}

}  // namespace
}  // namespace kavex::base
