#include "base/worker_pool.h"

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "base/runtime.h"
#include "base/signal.h"

namespace kavex::base {
namespace {

using std::chrono::milliseconds;

TEST(WorkerPool, RunAllRunsEveryJobOnceAndWaits) {
  WorkerPool pool(4);
  std::atomic<int> sum = 0;
  std::vector<std::function<void()>> jobs;
  for (int i = 1; i <= 100; i++) jobs.push_back([&, i] { sum += i; });
  pool.RunAll(std::move(jobs));
  EXPECT_EQ(sum, 5050);
}

TEST(WorkerPool, CreatesNoThreadPerJob) {
  WorkerPool pool(3);
  absl::Mutex mu;
  std::set<std::thread::id> seen;
  for (int round = 0; round < 50; round++) {
    std::vector<std::function<void()>> jobs;
    for (int i = 0; i < 22; i++)
      jobs.push_back([&] {
        absl::MutexLock lock(&mu);
        seen.insert(std::this_thread::get_id());
      });
    pool.RunAll(std::move(jobs));
  }
  EXPECT_LE(seen.size(), 4u) << "three workers plus the calling thread";
}

// A background pool's jobs run under the batch policy (their wake-up does not
// preempt the thread that handed them over); an ordinary pool's do not.
TEST(WorkerPool, BackgroundThreadsRunUnderTheBatchPolicy) {
  for (auto [kind, policy] : {std::pair{WorkerPool::Threads::kBackground, SCHED_BATCH},
                              std::pair{WorkerPool::Threads::kNormal, SCHED_OTHER}}) {
    WorkerPool pool(2, kind);
    std::atomic<int> seen[2] = {-1, -1};
    pool.Submit({[&] { seen[0] = sched_getscheduler(0); }, [&] { seen[1] = sched_getscheduler(0); }}).Wait();
    EXPECT_EQ(seen[0], policy);
    EXPECT_EQ(seen[1], policy);
  }
}

// An idle pool's thread runs at the idle policy while it keeps up; taking a
// job with more than kIdleBacklog others waiting puts it at the batch policy,
// and it goes back to idle once it finds the queue empty. Where the system
// would not let it out of the idle policy it stays a batch thread.
TEST(WorkerPool, IdleThreadsTakeTheirShareOnlyWhileBehind) {
  WorkerPool pool(1, WorkerPool::Threads::kIdle);
  absl::Mutex mu;
  std::vector<int> policies;
  std::atomic<pid_t> worker = 0;
  const auto note = [&] {
    worker = gettid();
    absl::MutexLock lock(&mu);
    policies.push_back(sched_getscheduler(0));
  };
  Signal started, release;
  auto first = pool.Submit({[&] {
    note();
    started.Fire();
    release.Wait();
  }});
  ASSERT_TRUE(started.WaitFor(std::chrono::seconds(60)));
  std::vector<std::function<void()>> backlog(WorkerPool::kIdleBacklog + 2, note);
  auto behind = pool.Submit(std::move(backlog));
  release.Fire();
  first.Wait();
  behind.Wait();

  const int idle = IdlePolicyIsReversible() ? SCHED_IDLE : SCHED_BATCH;
  // The thread finds the queue empty after its last job.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sched_getscheduler(worker) != idle && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  pool.Submit({note}).Wait();

  std::vector<int> expected{idle};
  expected.insert(expected.end(), WorkerPool::kIdleBacklog + 2, SCHED_BATCH);
  expected.push_back(idle);
  absl::MutexLock lock(&mu);
  EXPECT_EQ(policies, expected) << "idle " << SCHED_IDLE << ", batch " << SCHED_BATCH;
}

TEST(WorkerPool, BatchBiggerThanThePoolWithBlockingJobsStillCompletes) {
  // Each job waits for every other job to have started: only possible when
  // the calling thread helps and the pool is large enough for the rest.
  WorkerPool pool(2);
  std::atomic<int> started = 0;
  std::vector<std::function<void()>> jobs;
  for (int i = 0; i < 3; i++) jobs.push_back([&] {
      started++;
      while (started < 3) std::this_thread::yield();
    });
  pool.RunAll(std::move(jobs));
  EXPECT_EQ(started, 3);
}

TEST(WorkerPool, SubmitCanBeWaitedWithALimitAndTellsWhichFinished) {
  WorkerPool pool(2);
  Signal release;
  std::vector<std::function<void()>> jobs;
  jobs.push_back([] {});
  jobs.push_back([&] { release.Wait(); });
  auto batch = pool.Submit(std::move(jobs));
  EXPECT_FALSE(batch.WaitFor(milliseconds(20)));
  EXPECT_TRUE(batch.Finished(0));
  EXPECT_FALSE(batch.Finished(1));
  release.Fire();
  batch.Wait();
  EXPECT_TRUE(batch.Finished(1));
}

TEST(WorkerPool, NestedRunAllFromAJobDoesNotDeadlock) {
  WorkerPool pool(1);
  std::atomic<int> inner = 0;
  std::vector<std::function<void()>> outer;
  for (int i = 0; i < 2; i++) outer.push_back([&] {
      std::vector<std::function<void()>> jobs;
      for (int j = 0; j < 3; j++) jobs.push_back([&] { inner++; });
      pool.RunAll(std::move(jobs));
    });
  pool.RunAll(std::move(outer));
  EXPECT_EQ(inner, 6);
}

}  // namespace
}  // namespace kavex::base
