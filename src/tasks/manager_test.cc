/*
 * Drives the manager with real threads and real signals sent to the test process itself. Tasks
 * that block until stopped, with a gate inside Stop, let a test hold a shutdown halfway and act in
 * the meantime. Log lines in a memory sink show which steps ran and how often. The signal queue
 * and the gRPC task are then tested on their own, the latter with a fake server.
 */
#include "tasks/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/listener.h"
#include "tasks/life.h"
#include "tasks/maker.h"

namespace kavex::tasks {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The stop signals must be blocked before gtest or any test starts a thread,
// as main does in the program.
const bool kSignalsBlocked = (BlockStopSignals(), true);

// Takes every stop signal still pending on the process; returns how many.
int DrainStopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGQUIT);
  // A zero timeout makes sigtimedwait fail at once when nothing is pending, which ends the loop.
  // Standard signals do not queue: two unread SIGTERMs count as 1, while a SIGINT and a SIGTERM
  // count as 2.
  const timespec zero{0, 0};
  int n = 0;
  while (sigtimedwait(&set, nullptr, &zero) > 0) n++;
  return n;
}

// A task that runs until stopped, counting its calls. Its Stop can be held
// at a gate, so a test can act while the stops are under way.
class BlockingTask : public Task {
 public:
  explicit BlockingTask(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  base::Error Start() override {
    started.Fire();
    // Returns only after Die, which this class calls from Stop, so a task whose Stop never runs
    // would keep Run from returning.
    process_->Died().Wait();
    process_->Deceased();
    return start_error;
  }
  base::Error Stop(const base::ContextPtr& ctx) override {
    stops++;
    // Fired after the count is raised, so a test woken by it already sees this call in `stops`.
    stop_entered.Fire();
    // Does not watch `ctx`: a test must fire the gate, before or during the shutdown, or Stop
    // never returns.
    stop_gate.Wait();
    return DefaultStopWithProcess(ctx, *process_);
  }

  base::Signal started;
  base::Signal stop_entered;
  base::Signal stop_gate;
  std::atomic<int> stops{0};
  // Set before Run starts, since the task's thread reads it without a lock.
  base::Error start_error;

 private:
  const std::string name_;
  std::unique_ptr<Process> process_ = NewProcess();
};

struct Logged {
  // Declared before `logger`, because members are initialized in order and the logger is built
  // from the sink.
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{sink};
};

// The only Start returns at once, so the shutdown comes from the task's own runner. Stop is still
// called on the ended task, and the watcher is released by the closed queue rather than by a
// signal.
TEST(Manager, OneTaskEndingCleanlyIsStoppedAndRunReturnsNone) {
  Logged log;
  auto manager = NewManager(log.logger);
  EXPECT_EQ(manager->MaxWaitingStop, seconds(5));
  std::atomic<int> stops{0};
  std::optional<base::TimePoint> deadline;
  manager->AddTask(MakeTask(
      "one", [] { return base::Error(); },
      [&](const base::ContextPtr& ctx) {
        stops++;
        deadline = ctx->Deadline();
        return base::Error();
      }));
  const auto before = base::Clock::now();
  EXPECT_TRUE(manager->Run().ok());
  EXPECT_EQ(stops.load(), 1);
  ASSERT_TRUE(deadline.has_value()) << "the stop token carries the manager's time limit";
  // The limit counts from the moment the shutdown begins, slightly after `before`; 2 s of slack
  // covers that. With `before` at 100 s, a deadline up to 107 s passes.
  EXPECT_LE(*deadline - before, seconds(5) + seconds(2));
  EXPECT_EQ(log.sink->Count("[one]: starting task"), 1);
  EXPECT_EQ(log.sink->Count("[one]: stopping task"), 1);
  EXPECT_EQ(log.sink->Count("[one]: task stopped"), 1);
  EXPECT_FALSE(log.sink->Contains("interrupted"));
  EXPECT_EQ(log.sink->Count("external request to stop"), 0) << "a closed queue is not a stop request";
  EXPECT_TRUE(manager->Shutdown(base::Context::Background()).ok()) << "a later Shutdown does nothing";
  EXPECT_EQ(stops.load(), 1);
}

// The order is fixed, not a race: the second task's Start can return only after its Stop, which
// runs only once the first error has been kept.
TEST(Manager, FailingFirstTaskStopsBothAndItsErrorIsReturned) {
  Logged log;
  auto manager = NewManager(log.logger);
  const base::Error boom = base::Error::New("boom");
  auto failing = MakeTask(
      "first", [&] { return boom; }, [](const base::ContextPtr&) { return base::Error(); });
  auto second = std::make_shared<BlockingTask>("second");
  // Opened in advance, so this Stop passes straight through the gate.
  second->stop_gate.Fire();
  // The second task fails too once stopped; the first task's error is the
  // one reported.
  second->start_error = base::Error::New("stopped late");
  manager->AddTask(failing, second);
  const base::Error err = manager->Run();
  EXPECT_TRUE(base::Is(err, boom)) << err.Message();
  EXPECT_EQ(second->stops.load(), 1);
  EXPECT_EQ(log.sink->Count("[first] interrupted: boom"), 1);
  EXPECT_EQ(log.sink->Count("[first]: task stopped"), 1);
  EXPECT_EQ(log.sink->Count("[second]: task stopped"), 1);
  EXPECT_EQ(log.sink->Count("[second] interrupted: stopped late"), 1);
}

TEST(Manager, FailingStopIsLoggedAndNotReturnedByRun) {
  Logged log;
  auto manager = NewManager(log.logger);
  auto stubborn = MakeTask(
      "stubborn", [] { return base::Error(); },
      [](const base::ContextPtr&) { return base::Error::New("still busy"); });
  auto other = std::make_shared<BlockingTask>("other");
  other->stop_gate.Fire();
  manager->AddTask(stubborn, other);
  EXPECT_TRUE(manager->Run().ok());
  const auto records = log.sink->Records();
  // Count gives only a number, so the record itself is looked up to check its level as well.
  const auto it = std::find_if(records.begin(), records.end(),
                               [](const auto& r) { return r.message == "[stubborn] error stopping task: still busy"; });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->level, base::Level::kError);
  EXPECT_EQ(log.sink->Count("[stubborn]: task stopped"), 0);
  EXPECT_EQ(log.sink->Count("[other]: task stopped"), 1) << "the other stops go on";
}

class ManagerSignal : public testing::TestWithParam<int> {};

TEST_P(ManagerSignal, StopsEveryTaskOnceAndIgnoresASecondSignal) {
  ASSERT_TRUE(kSignalsBlocked);
  // A stop signal left over from an earlier test would be read as a request as soon as Run starts.
  DrainStopSignals();
  Logged log;
  auto manager = NewManager(log.logger);
  std::vector<std::shared_ptr<BlockingTask>> tasks;
  for (const char* name : {"a", "b", "c"}) {
    tasks.push_back(std::make_shared<BlockingTask>(name));
    manager->AddTask(tasks.back());
  }
  // Starts as an error, so the check for success below can pass only if Run really returned none.
  base::Error result = base::Error::New("Run has not returned");
  std::thread runner([&] { result = manager->Run(); });
  // Ensures that each Start is running before the signal goes out.
  for (auto& t : tasks) ASSERT_TRUE(t->started.WaitFor(seconds(30)));

  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  // Once every Stop has been entered, the watcher has read the first signal and the queue is
  // closed. Sent any earlier, the second could merge with a first one still pending, or be read in
  // its place.
  for (auto& t : tasks) ASSERT_TRUE(t->stop_entered.WaitFor(seconds(30)));
  // Every stop is under way: a second signal must change nothing.
  ASSERT_EQ(kill(getpid(), GetParam()), 0);
  for (auto& t : tasks) t->stop_gate.Fire();
  runner.join();

  EXPECT_TRUE(result.ok()) << result.Message();
  EXPECT_EQ(log.sink->Count("external request to stop"), 1);
  for (auto& t : tasks) {
    EXPECT_EQ(t->stops.load(), 1) << t->Name();
    EXPECT_EQ(log.sink->Count("[" + t->Name() + "]: task stopped"), 1);
  }
  // Also takes the signal off the process, so later tests do not meet it.
  EXPECT_EQ(DrainStopSignals(), 1) << "the second signal stays pending, untouched by the stopped manager";
}

INSTANTIATE_TEST_SUITE_P(StopSignals, ManagerSignal, testing::Values(SIGINT, SIGTERM, SIGQUIT));

TEST(SignalQueue, ClosedQueueTakesNoSignal) {
  DrainStopSignals();
  SignalQueue queue;
  queue.Close();
  // Every thread blocks SIGTERM, so it becomes pending instead of ending the test process.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  // The closed flag is tested before any poll, so this returns without looking at the pending
  // signal.
  EXPECT_EQ(queue.Receive(), 0);
  EXPECT_EQ(DrainStopSignals(), 1);
}

// Serves until stopped and returns the error it was given.
class FakeGrpcServer : public GrpcServer {
 public:
  base::Error Serve(base::Listener&) override {
    serving.Fire();
    stopped.Wait();
    return serve_error;
  }
  // The signal stays fired, so a Stop that comes before Serve makes Serve return at once.
  void Stop() override { stopped.Fire(); }
  base::Signal serving;
  base::Signal stopped;
  base::Error serve_error;
};

TEST(GrpcServerAsTask, StopsWithoutErrorOnAClosedListener) {
  // Port 0 lets the system choose a free port.
  auto listener = base::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  // Closed beforehand, so the Close inside Stop meets the already-closed error, which must count
  // as success.
  ASSERT_TRUE((*listener)->Close().ok());
  FakeGrpcServer server;
  auto task = GrpcServerAsTask("grpc-server", server, **listener);
  EXPECT_EQ(task->Name(), "grpc-server");
  EXPECT_TRUE(task->Stop(base::Context::Background()).ok());
  EXPECT_TRUE(server.stopped.Fired());
}

TEST(GrpcServerAsTask, StartWrapsServeErrorAndStopClosesTheListener) {
  auto listener = base::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  FakeGrpcServer server;
  const base::Error cause = base::Error::New("accept failed");
  server.serve_error = cause;
  auto task = GrpcServerAsTask("grpc-server", server, **listener);
  base::Error started;
  std::thread serve([&] { started = task->Start(); });
  // Waits until Serve has been entered, so that Stop acts on a running server.
  ASSERT_TRUE(server.serving.WaitFor(seconds(30)));
  EXPECT_TRUE(task->Stop(base::Context::Background()).ok());
  serve.join();
  EXPECT_EQ(started.Message(), "error closing grpc server: accept failed");
  EXPECT_TRUE(base::Is(started, cause));
  EXPECT_TRUE(base::Is((*listener)->Close(), base::Listener::ErrClosed())) << "Stop closed the listener";

  FakeGrpcServer clean;
  auto quiet = GrpcServerAsTask("grpc-server", clean, **listener);
  // Stopped in advance, so Start returns without blocking and can run on the test's own thread.
  clean.Stop();
  EXPECT_TRUE(quiet->Start().ok()) << "no error stays no error";
}

}  // namespace
}  // namespace kavex::tasks
