#include "dev/debugger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/context.h"

namespace kavex::dev {
namespace {

using namespace std::chrono_literals;
using BP = EventDebugBreakpoint;

constexpr auto kLong = 60s;  // a pause no test should ever reach

// The match's side: offers breakpoints of one kind, one per "turn", until
// one is not passed (the debugger took it), and keeps what Wait returned.
class MatchLoop {
 public:
  MatchLoop(Bug& bug, BP::Breakpoint kind, base::Duration longest = kLong)
      : thread_([this, &bug, kind, longest] {
          for (;;) {
            base::Error err = bug.Wait(kind, longest, [this] {
              pauses_++;
              held_.Fire();
            });
            if (!base::Is(err, ErrDebuggerIsClosed()) && !base::Is(err, ErrPointNotBeingWaited())) {
              released_after_permit_ = permitted_.load();
              result_.set_value(err);
              return;
            }
            std::this_thread::sleep_for(1ms);  // the next turn
          }
        }) {}
  ~MatchLoop() {
    if (thread_.joinable()) thread_.join();
  }

  // Marks that the test is about to release the match; Result() tells
  // whether the release came after this mark.
  void Permit() { permitted_ = true; }
  base::Error Result() {
    thread_.join();
    return result_.get_future().get();
  }
  bool ReleasedAfterPermit() const { return released_after_permit_; }
  int Pauses() const { return pauses_; }
  // Waits until the match got held (the pause callback ran).
  bool WaitHeld() const { return held_.WaitFor(30s); }

 private:
  std::atomic<int> pauses_{0};
  std::atomic<bool> permitted_{false};
  bool released_after_permit_ = false;
  base::Signal held_;
  std::promise<base::Error> result_;
  std::thread thread_;
};

base::ContextPtr Ended() {
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  cancel();
  return ctx;
}

TEST(BugErrors, AreFixedDevErrorsWithTheirTexts) {
  EXPECT_EQ(ErrDebuggerIsClosed().Message(), "debugger is closed");
  EXPECT_EQ(ErrPointNotBeingWaited().Message(), "point not being waited");
  EXPECT_EQ(ErrBugExceededTime().Message(), "Bug exceeded the time");
  EXPECT_EQ(ErrDebuggerAlreadyClosed().Message(), "debugger already closed");
  EXPECT_EQ(ErrDebuggerIsClosed().Kind(), "dev");
  EXPECT_TRUE(base::Is(base::Wrap(ErrBugExceededTime(), "next-turn"), NewError("Bug exceeded the time")));
}

TEST(BugWindow, WithoutWindowEveryBreakpointPassesAndCloseFails) {
  Bug bug;
  int pauses = 0;
  EXPECT_TRUE(base::Is(bug.Wait(BP::TURN, kLong, [&] { pauses++; }), ErrDebuggerIsClosed()));
  EXPECT_TRUE(base::Is(bug.Wait(BP::ORDERS, kLong, [&] { pauses++; }), ErrDebuggerIsClosed()));
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(base::Is(bug.Close(), ErrDebuggerAlreadyClosed()));
}

TEST(BugWindow, StepReachesBreakpointAndHoldsUntilNextStep) {
  Bug bug;
  MatchLoop turn(bug, BP::TURN);
  EXPECT_TRUE(bug.StopAt(base::Context::Background(), BP::TURN));
  EXPECT_EQ(turn.Pauses(), 1);

  // A new step releases the held match and waits at the new kind.
  auto next = std::async(std::launch::async, [&] {
    turn.Permit();
    return bug.StopAt(base::Context::Background(), BP::ORDERS);
  });
  EXPECT_TRUE(turn.Result().ok());
  EXPECT_TRUE(turn.ReleasedAfterPermit());

  MatchLoop orders(bug, BP::ORDERS);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(orders.Pauses(), 1);
  orders.Permit();
  EXPECT_TRUE(bug.Close().ok());
  EXPECT_TRUE(orders.Result().ok());
  EXPECT_TRUE(orders.ReleasedAfterPermit());
}

TEST(BugWindow, OtherKindIsPassedWhileTheStepWaits) {
  Bug bug;
  bug.StopAt(Ended(), BP::TURN);  // window for TURN, nobody waiting
  int pauses = 0;
  EXPECT_TRUE(base::Is(bug.Wait(BP::ORDERS, kLong, [&] { pauses++; }), ErrPointNotBeingWaited()));
  EXPECT_EQ(pauses, 0);

  auto step = std::async(std::launch::async, [&] { return bug.StopAt(base::Context::Background(), BP::TURN); });
  MatchLoop turn(bug, BP::TURN);
  EXPECT_TRUE(step.get());
  bug.Close();
  EXPECT_TRUE(turn.Result().ok());
}

TEST(BugWindow, StepPastItsDeadlineFailsButTheWindowStaysOpen) {
  Bug bug;
  auto [ctx, cancel] = base::Context::WithTimeout(nullptr, 20ms);
  EXPECT_FALSE(bug.StopAt(ctx, BP::TURN));

  // The match is still held at its next TURN.
  MatchLoop turn(bug, BP::TURN);
  ASSERT_TRUE(turn.WaitHeld());
  turn.Permit();
  EXPECT_TRUE(bug.Close().ok());
  EXPECT_TRUE(turn.Result().ok());
  EXPECT_TRUE(turn.ReleasedAfterPermit());
  EXPECT_EQ(turn.Pauses(), 1);
}

TEST(BugWindow, CancelledCallEndsTheStepAtOnce) {
  Bug bug;
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  auto step = std::async(std::launch::async, [&, ctx = ctx] { return bug.StopAt(ctx, BP::ORDERS); });
  cancel();
  EXPECT_FALSE(step.get());
}

TEST(BugWindow, CloseReleasesAHeldMatchAndClosesTheWindow) {
  Bug bug;
  MatchLoop turn(bug, BP::TURN);
  ASSERT_TRUE(bug.StopAt(base::Context::Background(), BP::TURN));
  turn.Permit();
  EXPECT_TRUE(bug.Close().ok());
  EXPECT_TRUE(turn.Result().ok());
  EXPECT_TRUE(turn.ReleasedAfterPermit());
  EXPECT_TRUE(base::Is(bug.Wait(BP::TURN, kLong, nullptr), ErrDebuggerIsClosed()));
  EXPECT_TRUE(base::Is(bug.Close(), ErrDebuggerAlreadyClosed()));
}

TEST(BugWindow, CloseOrANewStepEndsAPendingStepWithFalse) {
  Bug bug;
  auto first = std::async(std::launch::async, [&] { return bug.StopAt(base::Context::Background(), BP::TURN); });
  // Close until the step has opened its window (a window is open once Close
  // succeeds).
  while (base::Is(bug.Close(), ErrDebuggerAlreadyClosed())) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(base::Is(bug.Wait(BP::TURN, kLong, nullptr), ErrDebuggerIsClosed()));

  auto second = std::async(std::launch::async, [&] { return bug.StopAt(base::Context::Background(), BP::TURN); });
  MatchLoop waiting_for_second(bug, BP::TURN);
  // Wait until `second` is pending: then the match gets held for it.
  EXPECT_TRUE(second.get());
  auto third = std::async(std::launch::async, [&] { return bug.StopAt(base::Context::Background(), BP::ORDERS); });
  EXPECT_TRUE(waiting_for_second.Result().ok());
  auto fourth = std::async(std::launch::async, [&] { return bug.StopAt(Ended(), BP::TURN); });
  EXPECT_FALSE(fourth.get());
  EXPECT_FALSE(third.get());  // superseded by the fourth
  bug.Close();
}

TEST(BugWindow, LongestPauseLetsTheMatchGoAndHoldsItAgainAtTheSameKind) {
  Bug bug;
  MatchLoop first(bug, BP::TURN, 30ms);
  ASSERT_TRUE(bug.StopAt(base::Context::Background(), BP::TURN));
  EXPECT_TRUE(base::Is(first.Result(), ErrBugExceededTime()));

  // Still open for TURN: the next TURN holds the match again, ORDERS passes.
  EXPECT_TRUE(base::Is(bug.Wait(BP::ORDERS, kLong, nullptr), ErrPointNotBeingWaited()));
  MatchLoop second(bug, BP::TURN);
  ASSERT_TRUE(second.WaitHeld());
  second.Permit();
  EXPECT_TRUE(bug.Close().ok());
  EXPECT_TRUE(second.Result().ok());
  EXPECT_TRUE(second.ReleasedAfterPermit());
}

TEST(BugReset, NothingToTakeWithoutAnOffer) {
  Bug bug;
  EXPECT_FALSE(bug.ShouldReset());
  bug.WaitResetGame(Ended());  // withdrawn at once
  EXPECT_FALSE(bug.ShouldReset());
}

TEST(BugReset, OfferWaitsUntilTheMatchTakesIt) {
  Bug bug;
  std::atomic<bool> taken{false};
  std::atomic<bool> returned_before_taken{false};
  std::thread remote([&] {
    bug.WaitResetGame(base::Context::Background());
    if (!taken) returned_before_taken = true;
  });
  // The match tests for a reset at every LISTENING and PLAYING entry.
  for (;;) {
    // Mark first: the offer cannot complete before ShouldReset takes it.
    taken = true;
    if (bug.ShouldReset()) break;
    taken = false;
    std::this_thread::sleep_for(1ms);
  }
  remote.join();
  EXPECT_FALSE(returned_before_taken);
  EXPECT_FALSE(bug.ShouldReset());  // taken once only
}

TEST(BugReset, OfferIsWithdrawnWhenTheCallEnds) {
  Bug bug;
  auto [ctx, cancel] = base::Context::WithTimeout(nullptr, 20ms);
  bug.WaitResetGame(ctx);
  EXPECT_FALSE(bug.ShouldReset());
}

TEST(BugReset, ConcurrentOffersAreAnsweredByOneReset) {
  Bug bug;
  auto first = std::async(std::launch::async, [&] { bug.WaitResetGame(base::Context::Background()); });
  auto second = std::async(std::launch::async, [&] { bug.WaitResetGame(base::Context::Background()); });
  int resets = 0;
  while (first.wait_for(0s) != std::future_status::ready || second.wait_for(0s) != std::future_status::ready) {
    if (bug.ShouldReset()) resets++;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(resets, 1);
  EXPECT_LE(resets, 2);
  EXPECT_FALSE(bug.ShouldReset());
}

TEST(BugReset, OfferFirstResumesTheListeningPhase) {
  Bug bug;
  int resumed = 0;
  bug.OnResumeListeningPhase(Ended(), [&] { resumed++; });
  bug.WaitResetGame(Ended());
  EXPECT_EQ(resumed, 1);
}

TEST(BugResume, DoesNothingWithoutAFunction) {
  Bug bug;
  bug.ResumeListeningPhase();  // returns at once
  SUCCEED();
}

TEST(BugResume, CallsTheLastStoredFunctionOnceItsTokenEnded) {
  Bug bug;
  int old_calls = 0;
  bug.OnResumeListeningPhase(Ended(), [&] { old_calls++; });
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  std::atomic<bool> token_ended{false};
  std::atomic<int> calls{0};
  std::atomic<bool> called_early{false};
  bug.OnResumeListeningPhase(ctx, [&] {
    if (!token_ended) called_early = true;
    calls++;
  });
  std::thread remote([&] { bug.ResumeListeningPhase(); });
  token_ended = true;
  cancel();
  remote.join();
  EXPECT_FALSE(called_early);
  EXPECT_EQ(calls, 1);
  bug.ResumeListeningPhase();  // still stored
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(old_calls, 0);
}

}  // namespace
}  // namespace kavex::dev
