#include "dev/debugger.h"

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"

namespace kavex::dev {
namespace {

using namespace std::chrono_literals;
using BP = EventDebugBreakpoint;

constexpr auto kLong = 60s;  // a pause no test should ever reach

// The match's side: offers a breakpoint of one kind every "turn" until the
// test ends, and keeps what every Wait that was not passed returned.
class MatchLoop {
 public:
  struct Result {
    base::Error err;
    bool after_permit;  // returned after the test called Permit
  };

  MatchLoop(BreakpointDebugger& debugger, BP::Breakpoint kind, base::Duration longest = kLong)
      : debugger_(debugger), thread_([this, kind, longest] {
          while (!stop_) {
            base::Error err = debugger_.Wait(kind, longest, [this] {
              absl::MutexLock lock(&mu_);
              pauses_++;
            });
            if (base::Is(err, ErrDebuggerIsClosed()) || base::Is(err, ErrPointNotBeingWaited())) {
              std::this_thread::sleep_for(1ms);  // the next turn
              continue;
            }
            absl::MutexLock lock(&mu_);
            results_.push_back({err, permitted_});
          }
        }) {}
  ~MatchLoop() {
    stop_ = true;
    debugger_.Close();  // releases the match if it is held
    thread_.join();
  }

  // Marks that the test is about to release the match.
  void Permit() {
    absl::MutexLock lock(&mu_);
    permitted_ = true;
  }
  int Pauses() {
    absl::MutexLock lock(&mu_);
    return pauses_;
  }
  // Waits until the match has been held `n` times.
  bool WaitPauses(int n) {
    absl::MutexLock lock(&mu_);
    const auto held = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pauses_ >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&held), absl::Seconds(30));
  }
  // The outcome of the n-th hold (1-based), once it has ended.
  Result WaitResult(size_t n) {
    absl::MutexLock lock(&mu_);
    const auto ended = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return results_.size() >= n; };
    if (!mu_.AwaitWithTimeout(absl::Condition(&ended), absl::Seconds(30))) {
      return {NewError("no such result"), false};
    }
    return results_[n - 1];
  }

 private:
  BreakpointDebugger& debugger_;
  std::atomic<bool> stop_{false};
  absl::Mutex mu_;
  int pauses_ ABSL_GUARDED_BY(mu_) = 0;
  bool permitted_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Result> results_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

base::ContextPtr Ended() {
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  cancel();
  return ctx;
}

TEST(DebuggerErrors, AreFixedDevErrorsWithTheirTexts) {
  EXPECT_EQ(ErrDebuggerIsClosed().Message(), "debugger is closed");
  EXPECT_EQ(ErrPointNotBeingWaited().Message(), "point not being waited");
  EXPECT_EQ(ErrDebuggerExceededTime().Message(), "Bug exceeded the time");
  EXPECT_EQ(ErrDebuggerAlreadyClosed().Message(), "debugger already closed");
  EXPECT_EQ(ErrDebuggerIsClosed().Kind(), "dev");
  EXPECT_TRUE(base::Is(base::Wrap(ErrDebuggerExceededTime(), "next-turn"), NewError("Bug exceeded the time")));
}

TEST(DebuggerWindow, WithoutWindowEveryBreakpointPassesAndCloseFails) {
  BreakpointDebugger debugger;
  int pauses = 0;
  EXPECT_TRUE(base::Is(debugger.Wait(BP::TURN, kLong, [&] { pauses++; }), ErrDebuggerIsClosed()));
  EXPECT_TRUE(base::Is(debugger.Wait(BP::ORDERS, kLong, [&] { pauses++; }), ErrDebuggerIsClosed()));
  EXPECT_EQ(pauses, 0);
  EXPECT_TRUE(base::Is(debugger.Close(), ErrDebuggerAlreadyClosed()));
}

TEST(DebuggerWindow, StepReachesBreakpointAndHoldsUntilNextStep) {
  BreakpointDebugger debugger;
  MatchLoop turn(debugger, BP::TURN);
  EXPECT_TRUE(debugger.StopAt(base::Context::Background(), BP::TURN));
  EXPECT_EQ(turn.Pauses(), 1);

  // A new step releases the held match and waits at the new kind.
  turn.Permit();
  auto next = std::async(std::launch::async, [&] { return debugger.StopAt(base::Context::Background(), BP::ORDERS); });
  MatchLoop::Result released = turn.WaitResult(1);
  EXPECT_TRUE(released.err.ok()) << released.err.Message();
  EXPECT_TRUE(released.after_permit);

  MatchLoop orders(debugger, BP::ORDERS);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(orders.Pauses(), 1);
  EXPECT_EQ(turn.Pauses(), 1);  // TURN is passed while ORDERS is awaited
  orders.Permit();
  EXPECT_TRUE(debugger.Close().ok());
  released = orders.WaitResult(1);
  EXPECT_TRUE(released.err.ok()) << released.err.Message();
  EXPECT_TRUE(released.after_permit);
}

TEST(DebuggerWindow, OtherKindIsPassedWhileTheStepWaits) {
  BreakpointDebugger debugger;
  debugger.StopAt(Ended(), BP::TURN);  // window for TURN, nobody waiting
  int pauses = 0;
  EXPECT_TRUE(base::Is(debugger.Wait(BP::ORDERS, kLong, [&] { pauses++; }), ErrPointNotBeingWaited()));
  EXPECT_EQ(pauses, 0);

  MatchLoop orders(debugger, BP::ORDERS);
  auto step = std::async(std::launch::async, [&] { return debugger.StopAt(base::Context::Background(), BP::TURN); });
  MatchLoop turn(debugger, BP::TURN);
  EXPECT_TRUE(step.get());
  EXPECT_EQ(orders.Pauses(), 0);
}

TEST(DebuggerWindow, StepPastItsDeadlineFailsButTheWindowStaysOpen) {
  BreakpointDebugger debugger;
  auto [ctx, cancel] = base::Context::WithTimeout(nullptr, 20ms);
  EXPECT_FALSE(debugger.StopAt(ctx, BP::TURN));

  // The match is still held at its next TURN, until released.
  MatchLoop turn(debugger, BP::TURN);
  ASSERT_TRUE(turn.WaitPauses(1));
  turn.Permit();
  EXPECT_TRUE(debugger.Close().ok());
  MatchLoop::Result released = turn.WaitResult(1);
  EXPECT_TRUE(released.err.ok()) << released.err.Message();
  EXPECT_TRUE(released.after_permit);
  EXPECT_EQ(turn.Pauses(), 1);
}

TEST(DebuggerWindow, CancelledCallEndsTheStepAtOnce) {
  BreakpointDebugger debugger;
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  auto step = std::async(std::launch::async, [&, ctx = ctx] { return debugger.StopAt(ctx, BP::ORDERS); });
  cancel();
  EXPECT_FALSE(step.get());
}

TEST(DebuggerWindow, CloseReleasesAHeldMatchAndClosesTheWindow) {
  BreakpointDebugger debugger;
  MatchLoop turn(debugger, BP::TURN);
  ASSERT_TRUE(debugger.StopAt(base::Context::Background(), BP::TURN));
  turn.Permit();
  EXPECT_TRUE(debugger.Close().ok());
  MatchLoop::Result released = turn.WaitResult(1);
  EXPECT_TRUE(released.err.ok()) << released.err.Message();
  EXPECT_TRUE(released.after_permit);
  EXPECT_TRUE(base::Is(debugger.Wait(BP::TURN, kLong, nullptr), ErrDebuggerIsClosed()));
  EXPECT_TRUE(base::Is(debugger.Close(), ErrDebuggerAlreadyClosed()));
}

TEST(DebuggerWindow, CloseOrANewStepEndsAPendingStepWithFalse) {
  BreakpointDebugger debugger;
  auto first = std::async(std::launch::async, [&] { return debugger.StopAt(base::Context::Background(), BP::TURN); });
  // Close as soon as the step has opened its window.
  while (base::Is(debugger.Close(), ErrDebuggerAlreadyClosed())) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(first.get());
  EXPECT_TRUE(base::Is(debugger.Wait(BP::TURN, kLong, nullptr), ErrDebuggerIsClosed()));

  MatchLoop turn(debugger, BP::TURN);
  EXPECT_TRUE(debugger.StopAt(base::Context::Background(), BP::TURN));
  // A step for ORDERS releases the match (it is pending once the match is
  // released), then a later step supersedes it.
  auto orders = std::async(std::launch::async, [&] { return debugger.StopAt(base::Context::Background(), BP::ORDERS); });
  EXPECT_TRUE(turn.WaitResult(1).err.ok());
  EXPECT_FALSE(debugger.StopAt(Ended(), BP::TURN));
  EXPECT_FALSE(orders.get());
}

TEST(DebuggerWindow, LongestPauseLetsTheMatchGoAndHoldsItAgainAtTheSameKind) {
  BreakpointDebugger debugger;
  MatchLoop turn(debugger, BP::TURN, 30ms);
  ASSERT_TRUE(debugger.StopAt(base::Context::Background(), BP::TURN));
  EXPECT_TRUE(base::Is(turn.WaitResult(1).err, ErrDebuggerExceededTime()));
  // Still open for TURN: the next TURN holds the match again without a new
  // command, while ORDERS passes.
  EXPECT_TRUE(turn.WaitPauses(2));
  EXPECT_TRUE(base::Is(debugger.Wait(BP::ORDERS, kLong, nullptr), ErrPointNotBeingWaited()));
}

TEST(DebuggerReset, NothingToTakeWithoutAnOffer) {
  BreakpointDebugger debugger;
  EXPECT_FALSE(debugger.ShouldReset());
  debugger.WaitResetGame(Ended());  // withdrawn at once
  EXPECT_FALSE(debugger.ShouldReset());
}

TEST(DebuggerReset, OfferWaitsUntilTheMatchTakesIt) {
  BreakpointDebugger debugger;
  std::atomic<bool> taken{false};
  std::atomic<bool> returned_before_taken{false};
  std::thread remote([&] {
    debugger.WaitResetGame(base::Context::Background());
    if (!taken) returned_before_taken = true;
  });
  // The match tests for a reset at every LISTENING and PLAYING entry.
  for (;;) {
    // Mark first: the offer cannot complete before ShouldReset takes it.
    taken = true;
    if (debugger.ShouldReset()) break;
    taken = false;
    std::this_thread::sleep_for(1ms);
  }
  remote.join();
  EXPECT_FALSE(returned_before_taken);
  EXPECT_FALSE(debugger.ShouldReset());  // taken once only
}

TEST(DebuggerReset, OfferIsWithdrawnWhenTheCallEnds) {
  BreakpointDebugger debugger;
  auto [ctx, cancel] = base::Context::WithTimeout(nullptr, 20ms);
  debugger.WaitResetGame(ctx);
  EXPECT_FALSE(debugger.ShouldReset());
}

TEST(DebuggerReset, ConcurrentOffersAreAnsweredByOneReset) {
  BreakpointDebugger debugger;
  auto first = std::async(std::launch::async, [&] { debugger.WaitResetGame(base::Context::Background()); });
  auto second = std::async(std::launch::async, [&] { debugger.WaitResetGame(base::Context::Background()); });
  int resets = 0;
  while (first.wait_for(0s) != std::future_status::ready || second.wait_for(0s) != std::future_status::ready) {
    if (debugger.ShouldReset()) resets++;
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GE(resets, 1);
  EXPECT_LE(resets, 2);
  EXPECT_FALSE(debugger.ShouldReset());
}

TEST(DebuggerReset, OfferFirstResumesTheListeningPhase) {
  BreakpointDebugger debugger;
  int resumed = 0;
  debugger.OnResumeListeningPhase(Ended(), [&] { resumed++; });
  debugger.WaitResetGame(Ended());
  EXPECT_EQ(resumed, 1);
}

// The match released by the offer's resume looks for a reset as soon as it
// is released: the offer must already be there. The resume function answers
// for the match, before it returns.
TEST(DebuggerReset, TheMatchReleasedByTheOfferFindsIt) {
  BreakpointDebugger debugger;
  bool found = false;
  debugger.OnResumeListeningPhase(Ended(), [&] { found = debugger.ShouldReset(); });
  // Taken at once, or never: then the offer ends with its token.
  auto [limit, cancel] = base::Context::WithTimeout(nullptr, 2s);
  debugger.WaitResetGame(limit);
  EXPECT_TRUE(found);
}

// A match that looked for a reset just before the offer came, then opened its
// next listening phase: that phase ends at once, so that the match gets to
// its next look instead of waiting for a resume that already went by.
TEST(DebuggerReset, AListeningPhaseOpenedWhileAnOfferWaitsEndsAtOnce) {
  BreakpointDebugger debugger;
  auto offered = base::NewSignal();
  debugger.OnResumeListeningPhase(Ended(), [&] { offered->Fire(); });
  auto [limit, cancel] = base::Context::WithTimeout(nullptr, 10s);
  auto offer = std::async(std::launch::async, [&, limit = limit] { debugger.WaitResetGame(limit); });
  ASSERT_TRUE(offered->WaitFor(kLong));
  int ended = 0;
  debugger.OnResumeListeningPhase(Ended(), [&] { ended++; });
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(debugger.ShouldReset());
  offer.wait();
  // Without an offer a new phase waits for its resume.
  debugger.OnResumeListeningPhase(Ended(), [&] { ended++; });
  EXPECT_EQ(ended, 1);
}

TEST(DebuggerResume, DoesNothingWithoutAFunction) {
  BreakpointDebugger debugger;
  debugger.ResumeListeningPhase();  // returns at once
  SUCCEED();
}

TEST(DebuggerResume, CallsTheLastStoredFunctionOnceItsTokenEnded) {
  BreakpointDebugger debugger;
  int old_calls = 0;
  debugger.OnResumeListeningPhase(Ended(), [&] { old_calls++; });
  auto [ctx, cancel] = base::Context::WithCancel(nullptr);
  std::atomic<bool> token_ended{false};
  std::atomic<int> calls{0};
  std::atomic<bool> called_early{false};
  debugger.OnResumeListeningPhase(ctx, [&] {
    if (!token_ended) called_early = true;
    calls++;
  });
  std::thread remote([&] { debugger.ResumeListeningPhase(); });
  token_ended = true;
  cancel();
  remote.join();
  EXPECT_FALSE(called_early);
  EXPECT_EQ(calls, 1);
  debugger.ResumeListeningPhase();  // still stored
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(old_calls, 0);
}

}  // namespace
}  // namespace kavex::dev
