// The bot kit's turn loop over a fake stream and a fake sender.
#include "botclient/client.h"

#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/logger.h"
#include "botclient/structured_logger.h"
#include "botclient/test_snapshots.h"
#include "proto/geometry.h"

namespace kavex::botclient {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

// ---- The turn loop ----

// A JoinATeam stream fed by the test.
class FakeStream : public grpc::ClientReaderInterface<GameSnapshot> {
 public:
  void Push(const GameSnapshot& s) {
    absl::MutexLock lock(&mu_);
    queue_.push_back(s);
  }
  void End(grpc::Status status) {
    absl::MutexLock lock(&mu_);
    ended_ = true;
    status_ = std::move(status);
  }
  // Hands out what is queued before it reports the end, so a test can push several snapshots and
  // call End at once without losing any. With nothing queued and no End, it blocks as a live
  // stream would.
  bool Read(GameSnapshot* msg) override {
    const auto readable = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !queue_.empty() || ended_; };
    absl::MutexLock lock(&mu_, absl::Condition(&readable));
    if (queue_.empty()) return false;
    *msg = queue_.front();
    queue_.pop_front();
    return true;
  }
  grpc::Status Finish() override {
    absl::MutexLock lock(&mu_);
    return status_;
  }
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 1 << 20;
    return true;
  }
  void WaitForInitialMetadata() override {}

 private:
  absl::Mutex mu_;
  std::deque<GameSnapshot> queue_ ABSL_GUARDED_BY(mu_);
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
  grpc::Status status_ ABSL_GUARDED_BY(mu_);
};

// Records each call and answers as the test has set it up. Unlike the real sender it does not
// refuse a cancelled token but notes that state, which is how a test can see that a turn was late.
class FakeSender : public OrderSender {
 public:
  struct Sent {
    uint32_t turn;
    size_t orders;
    std::string debug_message;
    bool token_done;
  };
  base::Result<OrderResponse> Send(const base::ContextPtr& token, uint32_t turn, const std::vector<PlayerOrder>& orders,
                                   const std::string& debug_message) override {
    absl::MutexLock lock(&mu);
    sent.push_back({turn, orders.size(), debug_message, token->IsDone()});
    if (!error.ok()) return error;
    OrderResponse response;
    response.set_code(code);
    return response;
  }
  std::vector<Sent> Sends() {
    absl::MutexLock lock(&mu);
    return sent;
  }

  absl::Mutex mu;
  std::vector<Sent> sent;
  base::Error error;
  OrderResponse::StatusCode code = OrderResponse::SUCCESS;
};

// A client over a fake stream and sender, logging into memory.
struct LoopFixture {
  LoopFixture() : client(MakeConfig(), NewLogger(base::Logger(logs))) {
    auto s = std::make_unique<FakeStream>();
    // The client owns the fakes; these raw pointers stay valid as long as the client keeps them.
    stream = s.get();
    client.Stream = std::move(s);
    auto f = std::make_unique<FakeSender>();
    sender = f.get();
    client.Sender = std::move(f);
  }
  static Config MakeConfig() {
    Config c;
    c.TeamSide = Team::HOME;
    c.Number = 7;
    return c;
  }
  // Runs Play on its own thread; Result() waits for its end.
  void StartPlay(RawBot& bot) {
    player = std::thread([this, &bot] {
      result = client.Play(bot);
      done.Fire();
    });
  }
  // The wait reports a Play that is slow to end; the join makes it correct to read `result`, which
  // the other thread wrote.
  base::Error Result() {
    EXPECT_TRUE(done.WaitFor(kLong)) << "Play did not return";
    if (player.joinable()) player.join();
    return result;
  }

  // Must stay above `client`: members are built in the order of their declaration, and the
  // client's logger is made from this sink.
  std::shared_ptr<base::MemorySink> logs = std::make_shared<base::MemorySink>();
  Client client;
  FakeStream* stream;
  FakeSender* sender;
  std::thread player;
  base::Signal done;
  base::Error result;
};

// A RawBot whose turn handler runs a function given by the test.
class ScriptedBot : public RawBot {
 public:
  std::function<base::Result<TurnOrders>(const base::ContextPtr&, const SnapshotInspector*)> turn;
  std::atomic<int> get_ready_calls{0};

  void GetReadyHandler(const base::ContextPtr&, const SnapshotInspector* inspector) override {
    if (inspector != nullptr) get_ready_calls++;
  }
  base::Result<TurnOrders> TurnHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) override {
    return turn(token, inspector);
  }
};

// Three turns go through the loop while the first is held back. Snapshot 2 cancels the token of
// turn 1, then the loop waits in TurnRunner::Start, so snapshot 3 stays in the queue until turn 1
// has ended and turn 2 was taken.
TEST(ClientPlay, ANewSnapshotCancelsTheTurnBeforeAndTurnsRunInOrder) {
  LoopFixture f;
  absl::Mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    absl::MutexLock lock(&mu);
    events.push_back(std::move(e));
  };
  base::Signal first_started, second_started;
  bool first_token_cancelled = false;
  // Starts at the failing value, as first_token_cancelled does, so the test cannot pass if turn 1
  // never gets to set them.
  bool second_ran_during_first = true;

  ScriptedBot bot;
  bot.turn = [&](const base::ContextPtr& token, const SnapshotInspector* inspector) -> base::Result<TurnOrders> {
    const uint32_t turn = inspector->GetSnapshot().turn();
    record("begin " + std::to_string(turn));
    if (turn == 1) {
      first_started.Fire();
      // Returns true once snapshot 2 has been read; the handler keeps running afterwards, as a bot
      // that ignores its token would.
      first_token_cancelled = token->Wait(kLong);
      // The next turn must not start while this one runs.
      second_ran_during_first = second_started.WaitFor(300ms);
    }
    if (turn == 2) second_started.Fire();
    record("end " + std::to_string(turn));
    return TurnOrders{{Catch()}, "turn " + std::to_string(turn)};
  };

  f.StartPlay(bot);
  f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 1));
  ASSERT_TRUE(first_started.WaitFor(kLong));
  // Two snapshots while the bot is still in its first turn.
  f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 2));
  f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 3));
  ASSERT_TRUE(second_started.WaitFor(kLong));
  f.stream->End(grpc::Status::OK);
  base::Error err = f.Result();

  EXPECT_TRUE(base::Is(err, ErrConnectionClosed()));
  EXPECT_EQ(err.Message(), "grpc connection closed by the server");
  EXPECT_TRUE(first_token_cancelled);
  EXPECT_FALSE(second_ran_during_first);
  // Read without the mutex: Play has returned, so its worker was joined and nobody records any
  // more.
  EXPECT_EQ(events, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}));
  auto sent = f.sender->Sends();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].turn, 1u);
  EXPECT_TRUE(sent[0].token_done);  // a late answer travels with a cancelled token
  EXPECT_EQ(sent[0].debug_message, "turn 1");
  // The token state of turns 2 and 3 is not checked, since it depends on whether the loop has read
  // on by the time they send.
  EXPECT_EQ(sent[2].turn, 3u);
  EXPECT_EQ(sent[2].orders, 1u);
}

// Turn 1 throws a std::runtime_error and turn 2 an int, which covers an exception with a text and
// one without. Neither may end the worker thread, and neither sends orders, so the one call
// recorded is that of turn 3.
TEST(ClientPlay, AFailureInsideTheBotIsRecoveredAndTheLoopGoesOn) {
  LoopFixture f;
  ScriptedBot bot;
  bot.turn = [](const base::ContextPtr&, const SnapshotInspector* inspector) -> base::Result<TurnOrders> {
    if (inspector->GetSnapshot().turn() == 1) throw std::runtime_error("boom");
    if (inspector->GetSnapshot().turn() == 2) throw 42;
    return TurnOrders{{Catch()}, ""};
  };
  // Capturing starts before the Play thread does and ends after it was joined, so what the worker
  // prints falls within it.
  testing::internal::CaptureStdout();
  f.StartPlay(bot);
  for (uint32_t turn = 1; turn <= 3; turn++) f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, turn));
  f.stream->End(grpc::Status::OK);
  EXPECT_TRUE(base::Is(f.Result(), ErrConnectionClosed()));
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_NE(out.find("boom\n"), std::string::npos) << out;
  EXPECT_EQ(f.logs->Count("panic recovered: boom"), 1);
  EXPECT_EQ(f.logs->Count("panic recovered: unknown exception"), 1);
  for (const auto& r : f.logs->Records()) {
    if (r.message.rfind("panic recovered", 0) == 0) {
      EXPECT_EQ(r.level, base::Level::kWarn);
    }
  }
  auto sent = f.sender->Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].turn, 3u);
}

// One stream takes the loop through its branches: GET_READY, a state it does not handle, a turn
// without the player, a turn whose bot returns an error, and a turn that is sent. Each failure is
// logged and the loop reads on, so only turn 5 reaches the sender.
TEST(ClientPlay, HandlesEachSnapshotStateAndLogsTurnFailures) {
  LoopFixture f;
  ScriptedBot bot;
  bot.turn = [](const base::ContextPtr&, const SnapshotInspector* inspector) -> base::Result<TurnOrders> {
    const uint32_t turn = inspector->GetSnapshot().turn();
    if (turn == 4) return base::Error::New("no idea");
    return TurnOrders{{Catch(), std::monostate()}, "hi"};
  };
  f.StartPlay(bot);
  f.stream->Push(MakeSnapshot(GameSnapshot::GET_READY, 1));
  f.stream->Push(MakeSnapshot(GameSnapshot::PLAYING, 1));
  GameSnapshot without_me = MakeSnapshot(GameSnapshot::LISTENING, 2);
  // Takes HOME-7 out of the snapshot, so no inspector can be made and RunTurn logs the error
  // without calling the bot.
  without_me.mutable_home_team()->mutable_players()->RemoveLast();
  f.stream->Push(without_me);
  f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 4));
  f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 5));
  f.stream->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "socket closed"));
  base::Error err = f.Result();

  EXPECT_TRUE(base::Is(err, ErrStreamError()));
  EXPECT_EQ(err.Message(), "grpc stream error: rpc error: code = Unavailable desc = socket closed");
  EXPECT_EQ(bot.get_ready_calls, 1);
  EXPECT_TRUE(f.logs->Contains("wrong server version? the server sent a snapshot in an expected state: 'PLAYING'"));
  EXPECT_TRUE(
      f.logs->Contains("failed to create an inspector for the game snapshot: could not to find the player HOME-7"));
  EXPECT_TRUE(f.logs->Contains("failed to orders to the turn 4: no idea"));
  auto sent = f.sender->Sends();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].turn, 5u);
  EXPECT_EQ(sent[0].orders, 2u);
}

// The first pass has the server answer WRONG_TURN, the second has the call itself fail, and the
// two give different log texts. The bot returns no orders at all, and the turn is sent all the
// same.
TEST(ClientPlay, LogsRefusedAndFailedSends) {
  for (bool fail_call : {false, true}) {
    SCOPED_TRACE(fail_call);
    LoopFixture f;
    if (fail_call) {
      f.sender->error = base::Error::New("rpc error: code = Unavailable desc = gone");
    } else {
      f.sender->code = OrderResponse::WRONG_TURN;
    }
    ScriptedBot bot;
    bot.turn = [](const base::ContextPtr&, const SnapshotInspector*) -> base::Result<TurnOrders> {
      return TurnOrders{};
    };
    f.StartPlay(bot);
    f.stream->Push(MakeSnapshot(GameSnapshot::LISTENING, 8));
    f.stream->End(grpc::Status::OK);
    f.Result();
    if (fail_call) {
      EXPECT_EQ(f.logs->Count("error sending orders to turn 8: rpc error: code = Unavailable desc = gone"), 1);
    } else {
      EXPECT_EQ(f.logs->Count("order not sent during turn 8: code: WRONG_TURN"), 1);
    }
  }
}

// The stream has ended before Play starts, so the call can run on the test's own thread without
// blocking, and the unset `turn` function is never called. The second call is refused by the
// played flag before it reads the stream.
TEST(ClientPlay, RunsOnlyOnce) {
  LoopFixture f;
  ScriptedBot bot;
  f.stream->End(grpc::Status::OK);
  EXPECT_TRUE(base::Is(f.client.Play(bot), ErrConnectionClosed()));
  EXPECT_TRUE(base::Is(f.client.Play(bot), ErrStreamError()));
}

}  // namespace
}  // namespace kavex::botclient
