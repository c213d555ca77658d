// The write stream over a fake call whose completions the tests drive, so
// that the races of a write with a cancel, a finish or its deadline are
// played in a chosen order.
#include "stream/write_stream.h"

#include <absl/synchronization/mutex.h>
#include <absl/synchronization/notification.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace kavex::stream {
namespace {

using namespace std::chrono_literals;

// Records what the stream asks of the call.
class FakeCall : public Call {
 public:
  void StartWrite(const grpc::ByteBuffer* buffer, bool is_corked) override {
    if (on_start) on_start();
    std::vector<grpc::Slice> slices;
    EXPECT_TRUE(buffer->Dump(&slices).ok());
    std::string text;
    for (const auto& s : slices) text.append(reinterpret_cast<const char*>(s.begin()), s.size());
    absl::MutexLock lock(&mu);
    EXPECT_FALSE(finished) << "a write started after Finish";
    EXPECT_EQ(in_flight, 0) << "two writes in flight";
    in_flight++;
    writes.push_back(text);
    if (is_corked) corked.push_back(text);
  }
  void StartSendInitialMetadata() override {
    absl::MutexLock lock(&mu);
    metadata++;
  }
  void Finish(grpc::Status status) override {
    absl::MutexLock lock(&mu);
    finishes.push_back(status.error_code());
    finished = true;
  }
  void Cancel(const std::string& reason) override {
    absl::MutexLock lock(&mu);
    cancels.push_back(reason);
  }

  // The transport completes the write in flight.
  void Complete(WriteStream& stream, bool ok) {
    {
      absl::MutexLock lock(&mu);
      ASSERT_EQ(in_flight, 1);
      in_flight--;
    }
    stream.OnWriteDone(ok);
  }

  absl::Mutex mu;
  std::vector<std::string> writes;
  std::vector<std::string> corked;  // the writes started corked
  std::vector<grpc::StatusCode> finishes;
  std::vector<std::string> cancels;
  int in_flight = 0;
  int metadata = 0;
  bool finished = false;
  // Run first by StartWrite: a transport that takes its time over a write.
  std::function<void()> on_start;
};

grpc::ByteBuffer Bytes(const std::string& text) {
  auto keep = std::make_shared<const std::string>(text);
  return FrozenBuffer(keep, *keep);
}

// The outcomes of the writes, by name; "-" until done.
struct Outcomes {
  WriteStream::Done For(const std::string& name) {
    got[name] = "-";
    return [this, name](base::Error err) {
      EXPECT_EQ(got[name], "-") << name << " done twice";
      got[name] = err ? err.Message() : "ok";
    };
  }
  std::map<std::string, std::string> got;
};

WriteStream::Options Queued(size_t n) {
  WriteStream::Options o;
  o.max_queued = n;
  return o;
}

TEST(WriteStream, WritesGoOutOneAtATimeInOrderAndBeyondTheQueueAreRefused) {
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Queued(2));
  Outcomes out;
  for (std::string name : {"a", "b", "c", "d"}) stream->StartWrite(Bytes(name), out.For(name));
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a"}));
  EXPECT_EQ(out.got["d"], "a write is still in flight on this stream") << "a in flight, b and c queued";
  call.Complete(*stream, true);
  EXPECT_EQ(out.got["a"], "ok");
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "b"}));
  call.Complete(*stream, true);
  call.Complete(*stream, true);
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(out.got["c"], "ok");
  stream->SendInitialMetadata();
  EXPECT_EQ(call.metadata, 0) << "writes carried the metadata already";

  // Without a queue a second write is refused while one is in flight.
  FakeCall single;
  auto lone = std::make_shared<WriteStream>(&single, Queued(0));
  lone->SendInitialMetadata();
  lone->SendInitialMetadata();
  EXPECT_EQ(single.metadata, 1);
  lone->StartWrite(Bytes("x"), out.For("x"));
  lone->StartWrite(Bytes("y"), out.For("y"));
  EXPECT_EQ(out.got["y"], "a write is still in flight on this stream");
  single.Complete(*lone, true);
  EXPECT_EQ(out.got["x"], "ok");
}

// Writes that wait behind others go out corked, except the last one of the
// burst, which sends them all; a write with nothing behind it never waits.
TEST(WriteStream, OnlyWritesWithMoreBehindThemAreCorked) {
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Queued(8));
  Outcomes out;
  stream->StartWrite(Bytes("a"), out.For("a"));
  for (std::string name : {"b", "c", "d"}) stream->StartWrite(Bytes(name), out.For(name));
  EXPECT_TRUE(call.corked.empty()) << "a was alone when it started";
  call.Complete(*stream, true);
  call.Complete(*stream, true);
  // e comes while d, the last of the burst so far, waits: d is corked now.
  stream->StartWrite(Bytes("e"), out.For("e"));
  call.Complete(*stream, true);
  call.Complete(*stream, true);
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(call.corked, (std::vector<std::string>{"b", "c", "d"}));
  call.Complete(*stream, true);
  EXPECT_EQ(out.got["e"], "ok");

  // After the burst, a lone write goes out at once again.
  stream->StartWrite(Bytes("f"), out.For("f"));
  call.Complete(*stream, true);
  EXPECT_EQ(call.corked.size(), 3u);

  // A finish drops what waits, so a corked write in flight is the last one:
  // the finish sends it with the status.
  stream->StartWrite(Bytes("g"), out.For("g"));
  stream->StartWrite(Bytes("h"), out.For("h"));
  stream->StartWrite(Bytes("i"), out.For("i"));
  call.Complete(*stream, true);
  EXPECT_EQ(call.corked.back(), "h");
  stream->Finish(grpc::Status::OK);
  EXPECT_EQ(out.got["i"], "the stream is closed");
  call.Complete(*stream, true);
  EXPECT_EQ(call.writes.back(), "h") << "nothing starts after the finish";
}

// The transport may take its time over the write a completion starts: a
// write given meanwhile (by the thread that feeds every watcher) and a look
// at whether the call ended must not wait for it.
TEST(WriteStream, AWriteGivenWhileTheTransportTakesAnotherDoesNotWaitForIt) {
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Queued(8));
  Outcomes out;
  stream->StartWrite(Bytes("a"), out.For("a"));
  stream->StartWrite(Bytes("b"), out.For("b"));
  WriteStream::Done done_c = out.For("c");
  absl::Notification taking, release, given;
  call.on_start = [&] {
    taking.Notify();
    release.WaitForNotification();
  };
  std::thread completion([&] { call.Complete(*stream, true); });  // a done: b starts, held by the transport
  taking.WaitForNotification();
  std::thread giver([&] {
    stream->StartWrite(Bytes("c"), std::move(done_c));
    EXPECT_FALSE(stream->Ended());
    given.Notify();
  });
  const bool without_waiting = given.WaitForNotificationWithTimeout(absl::Seconds(10));
  release.Notify();
  completion.join();
  giver.join();
  EXPECT_TRUE(without_waiting) << "c waited for the transport to take b";
  call.on_start = nullptr;
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "b"}));
  call.Complete(*stream, true);
  EXPECT_EQ(call.writes, (std::vector<std::string>{"a", "b", "c"})) << "c starts when b completes";
  call.Complete(*stream, true);
  EXPECT_EQ(out.got["c"], "ok");
}

TEST(WriteStream, BlockingWriteReturnsWithTheCompletion) {
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Queued(0));
  base::Error result = base::Error::New("not yet");
  std::thread writer([&] { result = stream->Write(Bytes("a")); });
  while (true) {
    absl::MutexLock lock(&call.mu);
    if (call.in_flight == 1) break;
  }
  call.Complete(*stream, false);
  writer.join();
  EXPECT_EQ(result.Message(), "the stream is broken: the write did not go out");
}

// The client goes away (or Cancel ends the call) while a write is in flight
// and others wait: the call is finished once, no queued write ever starts,
// and every write learns its end exactly once.
TEST(WriteStream, ACancelDuringAWriteFinishesOnceAndFailsEveryWrite) {
  for (bool by_server : {false, true}) {
    SCOPED_TRACE(by_server ? "cancelled by the server" : "cancelled by the client");
    FakeCall call;
    bool cancelled = false;
    WriteStream::Options o = Queued(4);
    o.cancelled = [&] { cancelled = true; };
    auto stream = std::make_shared<WriteStream>(&call, o);
    Outcomes out;
    stream->StartWrite(Bytes("a"), out.For("a"));
    stream->StartWrite(Bytes("b"), out.For("b"));
    if (by_server) {
      stream->Cancel("too slow");
      EXPECT_EQ(call.cancels, (std::vector<std::string>{"too slow"}));
      EXPECT_FALSE(stream->Ended()) << "until the call reports it";
    }
    stream->OnCancel();
    EXPECT_TRUE(stream->Ended());
    EXPECT_TRUE(stream->Context()->IsDone());
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(call.finishes, (std::vector<grpc::StatusCode>{grpc::StatusCode::CANCELLED}));
    EXPECT_EQ(out.got["b"], "the stream is closed");
    EXPECT_EQ(out.got["a"], "-") << "the write in flight ends with its completion";
    call.Complete(*stream, false);
    EXPECT_EQ(out.got["a"], "the stream is broken: the write did not go out");

    stream->Cancel("again");
    stream->Finish(grpc::Status::OK);
    stream->StartWrite(Bytes("c"), out.For("c"));
    EXPECT_EQ(out.got["c"], "the stream is closed");
    EXPECT_EQ(call.finishes.size(), 1u);
    EXPECT_EQ(call.cancels.size(), by_server ? 1u : 0u) << "no cancel once finished";
    EXPECT_EQ(call.writes, (std::vector<std::string>{"a"}));
    stream->OnDone();
  }
}

TEST(WriteStream, AFinishDuringAWriteLetsItCompleteAndStartsNoOther) {
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Queued(4));
  Outcomes out;
  stream->StartWrite(Bytes("a"), out.For("a"));
  stream->StartWrite(Bytes("b"), out.For("b"));
  std::thread finisher([&] { stream->Finish(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "taken")); });
  call.Complete(*stream, true);  // may come before or after the finish
  finisher.join();
  EXPECT_EQ(out.got["a"], "ok");
  EXPECT_TRUE(out.got["b"] == "the stream is closed" || out.got["b"] == "-") << out.got["b"];
  if (out.got["b"] == "-") call.Complete(*stream, true);  // b had started before the finish
  EXPECT_NE(out.got["b"], "-");
  EXPECT_EQ(call.finishes, (std::vector<grpc::StatusCode>{grpc::StatusCode::ALREADY_EXISTS}));
  stream->OnDone();
  EXPECT_TRUE(stream->Ended());
  EXPECT_TRUE(stream->Context()->IsDone());
}

WriteStream::Options Bounded(std::shared_ptr<Watchdog> dog, size_t queued = 4) {
  WriteStream::Options o = Queued(queued);
  o.write_limit = 50ms;
  o.watchdog = std::move(dog);
  return o;
}

// The watchdog took a deadline for running just as the write completed: the
// late verdict must not end a stream that keeps up. The same verdict before
// the completion ends it.
TEST(WriteStream, ADeadlineThatFiresAsTheWriteCompletesIsIgnored) {
  auto dog = std::make_shared<Watchdog>(Watchdog::Manual{});
  FakeCall call;
  int overdue = 0;
  WriteStream::Options o = Bounded(dog);
  o.overdue = [&](WriteStream& s) {
    overdue++;
    s.Cancel("late");
  };
  auto stream = std::make_shared<WriteStream>(&call, o);
  Outcomes out;
  stream->StartWrite(Bytes("a"), out.For("a"));
  auto due = dog->TakeDue(base::Clock::now() + 1s);
  ASSERT_EQ(due.size(), 1u);
  call.Complete(*stream, true);
  for (auto& f : due) f();
  EXPECT_EQ(overdue, 0);
  EXPECT_TRUE(call.cancels.empty());
  EXPECT_EQ(out.got["a"], "ok");

  // A write that completes in time disarms its deadline.
  stream->StartWrite(Bytes("b"), out.For("b"));
  EXPECT_EQ(dog->Armed(), 1u);
  call.Complete(*stream, true);
  EXPECT_EQ(dog->Armed(), 0u);

  // The verdict comes first: the stream is cancelled, once per late write.
  stream->StartWrite(Bytes("c"), out.For("c"));
  EXPECT_EQ(dog->RunDue(base::Clock::now() + 1s), 1u);
  EXPECT_EQ(overdue, 1);
  EXPECT_EQ(call.cancels, (std::vector<std::string>{"late"}));
  stream->OnCancel();
  call.Complete(*stream, false);
  EXPECT_EQ(out.got["c"], "the stream is broken: the write did not go out");
}

// A queued write's bound runs from the moment it was given: a stream whose
// transport took the first write late but the second not at all is cut for
// the second.
TEST(WriteStream, AQueuedWriteIsBoundFromWhenItWasGiven) {
  auto dog = std::make_shared<Watchdog>(Watchdog::Manual{});
  FakeCall call;
  auto stream = std::make_shared<WriteStream>(&call, Bounded(dog));
  Outcomes out;
  const base::TimePoint t0 = base::Clock::now();
  stream->StartWrite(Bytes("a"), out.For("a"));
  stream->StartWrite(Bytes("b"), out.For("b"));
  EXPECT_EQ(dog->Armed(), 2u);
  call.Complete(*stream, true);
  EXPECT_EQ(dog->RunDue(t0 + 1s), 1u) << "b's deadline, though its write has just started";
  ASSERT_EQ(call.cancels.size(), 1u);
  EXPECT_EQ(call.cancels[0], "write not delivered within 50ms");
}

// A stream gone with writes pending takes its own deadlines out of the
// shared watchdog, and only its own: another stream's stay armed.
TEST(WriteStream, AStreamGoneBeforeItsDeadlineIsNotCalled) {
  auto dog = std::make_shared<Watchdog>(Watchdog::Manual{});
  FakeCall other_call;
  auto other = std::make_shared<WriteStream>(&other_call, Bounded(dog));
  other->StartWrite(Bytes("o"), [](base::Error) {});
  FakeCall call;
  {
    auto stream = std::make_shared<WriteStream>(&call, Bounded(dog));
    stream->StartWrite(Bytes("a"), [](base::Error) {});
    stream->StartWrite(Bytes("b"), [](base::Error) {});
    EXPECT_EQ(dog->Armed(), 3u);
  }
  EXPECT_EQ(dog->Armed(), 1u) << "the gone stream's two deadlines disarmed, the other's kept";
  EXPECT_EQ(dog->RunDue(base::Clock::now() + 1s), 1u);
  EXPECT_EQ(other_call.cancels, (std::vector<std::string>{"write not delivered within 50ms"}));
  EXPECT_TRUE(call.cancels.empty());
}

}  // namespace
}  // namespace kavex::stream
