#include "botclient/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "proto/geometry.h"

namespace kavex::botclient {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::seconds(20);  // generous bound of every wait

Player MakePlayer(Team::Side side, uint32_t number, int32_t x, int32_t y) {
  Player p;
  p.set_team_side(side);
  p.set_number(number);
  *p.mutable_position() = proto::MakePoint(x, y);
  return p;
}

GameSnapshot MakeSnapshot(GameSnapshot::State state, uint32_t turn) {
  GameSnapshot s;
  s.set_state(state);
  s.set_turn(turn);
  *s.mutable_home_team()->add_players() = MakePlayer(Team::HOME, 1, 0, 5000);
  *s.mutable_home_team()->add_players() = MakePlayer(Team::HOME, 7, 5000, 5000);
  s.mutable_away_team()->set_side(Team::AWAY);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 1, 20000, 5000);
  *s.mutable_away_team()->add_players() = MakePlayer(Team::AWAY, 9, 8000, 3000);
  *s.mutable_ball()->mutable_position() = proto::MakePoint(10000, 5000);
  *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(100, 0, 0);
  return s;
}

GameSnapshot WithHolder(GameSnapshot s, Team::Side side, uint32_t number) {
  *s.mutable_ball()->mutable_holder() = MakePlayer(side, number, 0, 0);
  return s;
}

// ---- defineMyState and rawBotWrapper ----

TEST(DefineMyState, FollowsTheBallsHolder) {
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);
  GameSnapshot ballless = free;
  ballless.clear_ball();
  struct Case {
    const char* name;
    GameSnapshot snapshot;
    Team::Side side;
    uint32_t number;
    std::string want;  // a state, or an error text
  } cases[] = {
      {"free ball", free, Team::HOME, 7, "disputing"},
      {"free ball, goalkeeper", free, Team::HOME, 1, "disputing"},
      {"opponent holds", WithHolder(free, Team::AWAY, 9), Team::HOME, 7, "defending"},
      {"opponent with my number holds", WithHolder(free, Team::AWAY, 7), Team::HOME, 7, "defending"},
      {"I hold", WithHolder(free, Team::HOME, 7), Team::HOME, 7, "holding"},
      {"team-mate holds", WithHolder(free, Team::HOME, 1), Team::HOME, 7, "supporting"},
      {"no ball", ballless, Team::HOME, 7, "no ball found in the snapshot"},
      {"not in my team", free, Team::AWAY, 7, "player not found in the game snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = defineMyState(&c.snapshot, c.number, c.side);
    EXPECT_EQ(state.ok() ? std::string(*state) : state.error().Message(), c.want);
  }
  EXPECT_TRUE(base::Is(defineMyState(nullptr, 7, Team::HOME).error(), ErrNoBall()));
}

// Records which handler ran with which state; fails when told to.
class RecordingBot : public Bot {
 public:
  base::Result<TurnOrders> AsGoalkeeper(const base::ContextPtr&, const SnapshotInspector&, PlayerState s) override {
    return Answer("goalkeeper/" + std::string(s));
  }
  base::Result<TurnOrders> OnDefending(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("defending");
  }
  base::Result<TurnOrders> OnDisputing(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("disputing");
  }
  base::Result<TurnOrders> OnHolding(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("holding");
  }
  base::Result<TurnOrders> OnSupporting(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("supporting");
  }
  void OnGetReady(const base::ContextPtr&, const SnapshotInspector& inspector) override {
    called = "get-ready/" + std::to_string(inspector.GetMe().number());
  }

  std::string called;
  base::Error fail;

 private:
  base::Result<TurnOrders> Answer(std::string name) {
    called = std::move(name);
    if (!fail.ok()) return fail;
    return TurnOrders{{Catch()}, called};
  }
};

std::shared_ptr<const SnapshotInspector> Inspect(const GameSnapshot& s, Team::Side side, uint32_t number) {
  return *NewGameSnapshotInspector(side, number, std::make_shared<const GameSnapshot>(s));
}

TEST(RawBotWrapper, CallsTheHandlerOfThePlayersState) {
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);
  struct Case {
    GameSnapshot snapshot;
    uint32_t number;
    std::string handler;
  } cases[] = {
      {free, 7, "disputing"},
      {WithHolder(free, Team::HOME, 7), 7, "holding"},
      {WithHolder(free, Team::HOME, 1), 7, "supporting"},
      {WithHolder(free, Team::AWAY, 9), 7, "defending"},
      // The goalkeeper gets its own handler whatever the state.
      {free, 1, "goalkeeper/disputing"},
      {WithHolder(free, Team::HOME, 1), 1, "goalkeeper/holding"},
      {WithHolder(free, Team::AWAY, 9), 1, "goalkeeper/defending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    RecordingBot bot;
    rawBotWrapper wrapper(DiscardLogger(), c.number, Team::HOME, bot);
    auto inspector = Inspect(c.snapshot, Team::HOME, c.number);
    auto result = wrapper.TurnHandler(base::Context::Background(), inspector.get());
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(bot.called, c.handler);
    EXPECT_EQ(result->debug_message, c.handler);
    ASSERT_EQ(result->orders.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Catch>(result->orders[0]));
  }
}

TEST(RawBotWrapper, WrapsErrors) {
  RecordingBot bot;
  bot.fail = base::Error::New("boom");
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);

  rawBotWrapper field(DiscardLogger(), 7, Team::HOME, bot);
  auto holding =
      field.TurnHandler(base::Context::Background(), Inspect(WithHolder(free, Team::HOME, 7), Team::HOME, 7).get());
  ASSERT_FALSE(holding.ok());
  EXPECT_EQ(holding.error().Message(), "method holding returned an error: boom");
  EXPECT_TRUE(base::Is(holding.error(), bot.fail));

  rawBotWrapper keeper(DiscardLogger(), 1, Team::HOME, bot);
  EXPECT_EQ(keeper.TurnHandler(base::Context::Background(), Inspect(free, Team::HOME, 1).get()).error().Message(),
            "method GoalkeeperNumber returned an error: boom");

  auto nil = field.TurnHandler(base::Context::Background(), nullptr);
  EXPECT_EQ(nil.error().Message(), "error processing turn: invalid snapshot state (nil)");

  // The inspector's player is not the wrapper's player.
  rawBotWrapper stranger(DiscardLogger(), 5, Team::HOME, bot);
  EXPECT_EQ(stranger.TurnHandler(base::Context::Background(), Inspect(free, Team::HOME, 7).get()).error().Message(),
            "error processing turn 3: player not found in the game snapshot");

  bot.called.clear();
  field.GetReadyHandler(base::Context::Background(), Inspect(free, Team::HOME, 7).get());
  EXPECT_EQ(bot.called, "get-ready/7");
}

// ---- The turn loop ----

// A JoinATeam stream fed by the test.
class FakeStream : public grpc::ClientReaderInterface<GameSnapshot> {
 public:
  void Push(const GameSnapshot& s) {
    std::lock_guard lock(mu_);
    queue_.push_back(s);
    cv_.notify_all();
  }
  void End(grpc::Status status) {
    std::lock_guard lock(mu_);
    ended_ = true;
    status_ = std::move(status);
    cv_.notify_all();
  }
  bool Read(GameSnapshot* msg) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !queue_.empty() || ended_; });
    if (queue_.empty()) return false;
    *msg = queue_.front();
    queue_.pop_front();
    return true;
  }
  grpc::Status Finish() override {
    std::lock_guard lock(mu_);
    return status_;
  }
  bool NextMessageSize(uint32_t* sz) override {
    *sz = 1 << 20;
    return true;
  }
  void WaitForInitialMetadata() override {}

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<GameSnapshot> queue_;
  bool ended_ = false;
  grpc::Status status_;
};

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
    std::lock_guard lock(mu);
    sent.push_back({turn, orders.size(), debug_message, token->IsDone()});
    if (!error.ok()) return error;
    OrderResponse response;
    response.set_code(code);
    return response;
  }
  std::vector<Sent> Sends() {
    std::lock_guard lock(mu);
    return sent;
  }

  std::mutex mu;
  std::vector<Sent> sent;
  base::Error error;
  OrderResponse::StatusCode code = OrderResponse::SUCCESS;
};

// A client over a fake stream and sender, logging into memory.
struct LoopFixture {
  LoopFixture() : client(MakeConfig(), NewLogger(base::Logger(logs))) {
    auto s = std::make_unique<FakeStream>();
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
  base::Error Result() {
    EXPECT_TRUE(done.WaitFor(kLong)) << "Play did not return";
    if (player.joinable()) player.join();
    return result;
  }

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

TEST(ClientPlay, ANewSnapshotCancelsTheTurnBeforeAndTurnsRunInOrder) {
  LoopFixture f;
  std::mutex mu;
  std::vector<std::string> events;
  auto record = [&](std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  };
  base::Signal first_started, second_started;
  bool first_token_cancelled = false;
  bool second_ran_during_first = true;

  ScriptedBot bot;
  bot.turn = [&](const base::ContextPtr& token, const SnapshotInspector* inspector) -> base::Result<TurnOrders> {
    const uint32_t turn = inspector->GetSnapshot().turn();
    record("begin " + std::to_string(turn));
    if (turn == 1) {
      first_started.Fire();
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
  EXPECT_EQ(events, (std::vector<std::string>{"begin 1", "end 1", "begin 2", "end 2", "begin 3", "end 3"}));
  auto sent = f.sender->Sends();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].turn, 1u);
  EXPECT_TRUE(sent[0].token_done);  // a late answer travels with a cancelled token
  EXPECT_EQ(sent[0].debug_message, "turn 1");
  EXPECT_EQ(sent[2].turn, 3u);
  EXPECT_EQ(sent[2].orders, 1u);
}

TEST(ClientPlay, AFailureInsideTheBotIsRecoveredAndTheLoopGoesOn) {
  LoopFixture f;
  ScriptedBot bot;
  bot.turn = [](const base::ContextPtr&, const SnapshotInspector* inspector) -> base::Result<TurnOrders> {
    if (inspector->GetSnapshot().turn() == 1) throw std::runtime_error("boom");
    if (inspector->GetSnapshot().turn() == 2) throw 42;
    return TurnOrders{{Catch()}, ""};
  };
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

TEST(ClientPlay, RunsOnlyOnce) {
  LoopFixture f;
  ScriptedBot bot;
  f.stream->End(grpc::Status::OK);
  EXPECT_TRUE(base::Is(f.client.Play(bot), ErrConnectionClosed()));
  EXPECT_TRUE(base::Is(f.client.Play(bot), ErrStreamError()));
}

// ---- Over a real gRPC connection ----

// A Game service that records who joined and sent on which connection, and
// lets the test end the streams.
class FakeGame final : public Game::Service {
 public:
  grpc::Status JoinATeam(grpc::ServerContext* context, const JoinRequest* request,
                         grpc::ServerWriter<GameSnapshot>* writer) override {
    {
      std::lock_guard lock(mu_);
      joins_.push_back({context->peer(), *request});
      cv_.notify_all();
    }
    GameSnapshot s = MakeSnapshot(GameSnapshot::LISTENING, 1);
    *s.mutable_home_team()->add_players() = MakePlayer(request->team_side(), request->number(), 100, 100);
    if (request->team_side() == Team::AWAY) *s.mutable_away_team()->add_players() = s.home_team().players(2);
    writer->Write(s);
    // The sync API tells a handler of its call's cancellation only when
    // asked, so look again now and then.
    std::unique_lock lock(mu_);
    while (!end_streams_ && !context->IsCancelled()) cv_.wait_for(lock, 20ms);
    return grpc::Status::OK;
  }
  grpc::Status SendOrders(grpc::ServerContext* context, const OrderSet* set, OrderResponse* response) override {
    std::lock_guard lock(mu_);
    orders_.push_back({context->peer(), *set});
    response->set_details("enqueued");
    cv_.notify_all();
    return grpc::Status::OK;
  }

  template <typename T>
  struct From {
    std::string peer;
    T message;
  };
  // Waits until `n` joins and `m` order sets arrived.
  bool WaitFor(size_t n, size_t m) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kLong, [&] { return joins_.size() >= n && orders_.size() >= m; });
  }
  void EndStreams() {
    std::lock_guard lock(mu_);
    end_streams_ = true;
    cv_.notify_all();
  }
  std::vector<From<JoinRequest>> Joins() {
    std::lock_guard lock(mu_);
    return joins_;
  }
  std::vector<From<OrderSet>> Orders() {
    std::lock_guard lock(mu_);
    return orders_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<From<JoinRequest>> joins_;
  std::vector<From<OrderSet>> orders_;
  bool end_streams_ = false;
};

struct ServerFixture {
  ServerFixture() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&game);
    server = builder.BuildAndStart();
  }
  ~ServerFixture() {
    game.EndStreams();
    server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  Config MakeConfig(Team::Side side, uint32_t number) const {
    Config c;
    c.GRPCAddress = "127.0.0.1:" + std::to_string(port);
    c.Insecure = true;
    c.Token = "secret";
    c.TeamSide = side;
    c.Number = number;
    return c;
  }

  FakeGame game;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

// Answers every turn with one catch.
class CatchingBot : public RawBot {
 public:
  void GetReadyHandler(const base::ContextPtr&, const SnapshotInspector*) override {}
  base::Result<TurnOrders> TurnHandler(const base::ContextPtr&, const SnapshotInspector*) override {
    return TurnOrders{{Catch()}, "catch"};
  }
};

TEST(NewClient, JoinsAndSendsOnAConnectionOfItsOwn) {
  ServerFixture s;
  Config home = s.MakeConfig(Team::HOME, 7);
  home.InitialPosition = proto::MakePoint(3000, 4000);
  auto a = NewClient(home, DiscardLogger());
  auto b = NewClient(s.MakeConfig(Team::AWAY, 9), DiscardLogger());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();

  CatchingBot bot_a, bot_b;
  base::Error result_a, result_b;
  std::thread play_a([&] { result_a = (*a)->Play(bot_a); });
  std::thread play_b([&] { result_b = (*b)->Play(bot_b); });
  ASSERT_TRUE(s.game.WaitFor(2, 2));
  s.game.EndStreams();
  play_a.join();
  play_b.join();
  EXPECT_TRUE(base::Is(result_a, ErrConnectionClosed())) << result_a.Message();
  EXPECT_TRUE(base::Is(result_b, ErrConnectionClosed())) << result_b.Message();

  auto joins = s.game.Joins();
  auto orders = s.game.Orders();
  ASSERT_EQ(joins.size(), 2u);
  ASSERT_EQ(orders.size(), 2u);
  // Two clients of one process, two connections.
  EXPECT_NE(joins[0].peer, joins[1].peer);
  for (const auto& join : joins) {
    const JoinRequest& r = join.message;
    EXPECT_EQ(r.token(), "secret");
    EXPECT_EQ(r.protocol_version(), "0.0.1");
    if (r.number() == 7) {
      EXPECT_EQ(r.team_side(), Team::HOME);
      EXPECT_EQ(r.init_position().x(), 3000);
      EXPECT_EQ(r.init_position().y(), 4000);
    } else {
      EXPECT_EQ(r.team_side(), Team::AWAY);
      EXPECT_FALSE(r.has_init_position());
    }
    // Each player's orders travel on its own join's connection.
    int on_this_connection = 0;
    for (const auto& o : orders) on_this_connection += o.peer == join.peer;
    EXPECT_EQ(on_this_connection, 1);
  }
  EXPECT_EQ(orders[0].message.turn(), 1u);
  ASSERT_EQ(orders[0].message.orders_size(), 1);
  EXPECT_TRUE(orders[0].message.orders(0).has_catch_());
  EXPECT_EQ(orders[0].message.debug_message(), "catch");
}

TEST(NewClient, StopEndsPlay) {
  ServerFixture s;
  auto client = NewClient(s.MakeConfig(Team::HOME, 7), DiscardLogger());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  CatchingBot bot;
  base::Error result;
  std::thread play([&] { result = (*client)->Play(bot); });
  ASSERT_TRUE(s.game.WaitFor(1, 1));
  EXPECT_TRUE((*client)->Stop().ok());
  EXPECT_TRUE((*client)->Stop().ok());
  play.join();
  EXPECT_TRUE(base::Is(result, ErrStreamError())) << result.Message();
  EXPECT_EQ(result.Message().rfind("grpc stream error: rpc error: code = Canceled desc = ", 0), 0u) << result.Message();
}

TEST(NewClient, TheEndOfTheConnectionEndsPlay) {
  auto s = std::make_unique<ServerFixture>();
  auto client = NewClient(s->MakeConfig(Team::HOME, 7), DiscardLogger());
  ASSERT_TRUE(client.ok()) << client.error().Message();
  CatchingBot bot;
  base::Error result;
  base::Signal ended;
  std::thread play([&] {
    result = (*client)->Play(bot);
    ended.Fire();
  });
  ASSERT_TRUE(s->game.WaitFor(1, 1));
  // The server goes away while the stream is open: its handlers are
  // cancelled and the connection is closed.
  s->server->Shutdown(std::chrono::system_clock::now());
  EXPECT_TRUE(ended.WaitFor(kLong));
  play.join();
  EXPECT_TRUE(base::Is(result, ErrStreamError()) || base::Is(result, ErrConnectionClosed())) << result.Message();
  s.reset();
}

TEST(NewClient, FailsWithoutAServerOrWithoutPlainText) {
  Config nowhere;
  nowhere.GRPCAddress = "127.0.0.1:1";
  nowhere.Insecure = true;
  auto dial = NewClient(nowhere, DiscardLogger());
  ASSERT_FALSE(dial.ok());
  EXPECT_TRUE(base::Is(dial.error(), base::Context::DeadlineExceeded())) << dial.error().Message();

  ServerFixture s;
  Config secure = s.MakeConfig(Team::HOME, 7);
  secure.Insecure = false;
  EXPECT_FALSE(NewClient(secure, DiscardLogger()).ok());
  EXPECT_TRUE(s.game.Joins().empty());
}

TEST(Config, JsonFormHasTheConnectionSettingsOnly) {
  Config c;
  c.GRPCAddress = "host:5000";
  c.Insecure = true;
  c.Token = "t";
  c.Number = 4;
  const nlohmann::json j = c;
  EXPECT_EQ(j, nlohmann::json::parse(R"({"grpc_address":"host:5000","insecure":true,"token":"t"})"));
  const Config back = j.get<Config>();
  EXPECT_EQ(back.GRPCAddress, "host:5000");
  EXPECT_TRUE(back.Insecure);
  EXPECT_EQ(back.Number, 0u);
}

}  // namespace
}  // namespace kavex::botclient
