// The bot kit over a real gRPC connection to a fake Game service, and its
// configuration's JSON form.
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/logger.h"
#include "botclient/client.h"
#include "botclient/config_json.h"
#include "botclient/test_snapshots.h"
#include "proto/geometry.h"

namespace kavex::botclient {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

// ---- Over a real gRPC connection ----

// A Game service that records who joined and sent on which connection, and
// lets the test end the streams.
class FakeGame final : public Game::Service {
 public:
  // Sends the joining player a single snapshot and then keeps the stream open, so a client stays
  // in play until the test ends the streams or the call is cancelled.
  grpc::Status JoinATeam(grpc::ServerContext* context, const JoinRequest* request,
                         grpc::ServerWriter<GameSnapshot>* writer) override {
    {
      absl::MutexLock lock(&mu_);
      // peer() names the client's end of the connection, so equal strings mean the same
      // connection. The join is stored before the snapshot goes out, hence before any order set
      // that answers it.
      joins_.push_back({context->peer(), *request});
    }
    GameSnapshot s = MakeSnapshot(GameSnapshot::LISTENING, 1);
    *s.mutable_home_team()->add_players() = MakePlayer(request->team_side(), request->number(), 100, 100);
    // The joiner was appended to the home team even when it plays away. Index 2 is that new entry
    // only while MakeSnapshot gives the home team exactly two players.
    if (request->team_side() == Team::AWAY) *s.mutable_away_team()->add_players() = s.home_team().players(2);
    writer->Write(s);
    // The sync API tells a handler of its call's cancellation only when
    // asked, so look again now and then.
    absl::MutexLock lock(&mu_);
    while (!end_streams_ && !context->IsCancelled()) {
      // The wait releases mu_, which lets SendOrders and EndStreams run while this handler holds
      // its stream open.
      mu_.AwaitWithTimeout(absl::Condition(&end_streams_), absl::Milliseconds(20));
    }
    // An OK status is the orderly end of the stream, which Play reports as ErrConnectionClosed.
    return grpc::Status::OK;
  }
  grpc::Status SendOrders(grpc::ServerContext* context, const OrderSet* set, OrderResponse* response) override {
    absl::MutexLock lock(&mu_);
    orders_.push_back({context->peer(), *set});
    response->set_details("enqueued");
    return grpc::Status::OK;
  }

  template <typename T>
  struct From {
    std::string peer;
    T message;
  };
  // Waits until `n` joins and `m` order sets arrived.
  bool WaitFor(size_t n, size_t m) {
    absl::MutexLock lock(&mu_);
    // The counts are lower bounds, so extra arrivals do not make the wait fail. The lambda runs
    // with mu_ held and must outlive the wait, since the Condition keeps only its address.
    const auto arrived = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return joins_.size() >= n && orders_.size() >= m; };
    return mu_.AwaitWithTimeout(absl::Condition(&arrived), absl::FromChrono(kLong));
  }
  // The flag is never reset: a join that comes later gets its snapshot and then ends at once.
  // Releasing the mutex is enough to wake the waiting handlers, as absl re-evaluates their
  // conditions.
  void EndStreams() {
    absl::MutexLock lock(&mu_);
    end_streams_ = true;
  }
  // Returns a copy, so the test can read it without the lock while handlers may still append.
  std::vector<From<JoinRequest>> Joins() {
    absl::MutexLock lock(&mu_);
    return joins_;
  }
  std::vector<From<OrderSet>> Orders() {
    absl::MutexLock lock(&mu_);
    return orders_;
  }

 private:
  absl::Mutex mu_;
  std::vector<From<JoinRequest>> joins_ ABSL_GUARDED_BY(mu_);
  std::vector<From<OrderSet>> orders_ ABSL_GUARDED_BY(mu_);
  bool end_streams_ ABSL_GUARDED_BY(mu_) = false;
};

struct ServerFixture {
  ServerFixture() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system pick a free port, which BuildAndStart stores in `port`; MakeConfig is
    // therefore usable only after construction.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(&game);
    server = builder.BuildAndStart();
  }
  ~ServerFixture() {
    // The open join handlers must be released first, otherwise Shutdown would wait for them until
    // its one-second deadline and then cancel them.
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

  // Declared before `server` so that it is destroyed after it: the server holds a plain pointer to
  // this service.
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
  // Only the home player asks for a position, so the away join can show that an unset one stays
  // absent from the request.
  home.InitialPosition = proto::MakePoint(3000, 4000);
  auto a = NewClient(home, DiscardLogger());
  auto b = NewClient(s.MakeConfig(Team::AWAY, 9), DiscardLogger());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  ASSERT_TRUE(b.ok()) << b.error().Message();

  CatchingBot bot_a, bot_b;
  base::Error result_a, result_b;
  std::thread play_a([&] { result_a = (*a)->Play(bot_a); });
  std::thread play_b([&] { result_b = (*b)->Play(bot_b); });
  // Ending the streams before both order sets arrived could close a connection before its bot had
  // answered.
  ASSERT_TRUE(s.game.WaitFor(2, 2));
  s.game.EndStreams();
  // The results are written by the play threads and may be read only after these joins.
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
  // The two joins arrive in either order, so each is recognised by its player number.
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
    // Each comparison adds 0 or 1. With one order set from each of two peers, the sum is 1 for
    // either join.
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
  // A repeated Stop must succeed as well.
  EXPECT_TRUE((*client)->Stop().ok());
  play.join();
  EXPECT_TRUE(base::Is(result, ErrStreamError())) << result.Message();
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // description after it open.
  EXPECT_EQ(result.Message().rfind("grpc stream error: rpc error: code = Canceled desc = ", 0), 0u) << result.Message();
}

TEST(NewClient, TheEndOfTheConnectionEndsPlay) {
  // Held by pointer so that the fixture can be destroyed before the client, which outlives its
  // server here.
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
  // The bounded wait records a failure if Play does not end in time; the join after it has no
  // limit of its own.
  EXPECT_TRUE(ended.WaitFor(kLong));
  play.join();
  // Either error is accepted, because the client may see the cancellation or the closing of the
  // stream.
  EXPECT_TRUE(base::Is(result, ErrStreamError()) || base::Is(result, ErrConnectionClosed())) << result.Message();
  s.reset();
}

TEST(NewClient, FailsWithoutAServerOrWithoutPlainText) {
  Config nowhere;
  nowhere.GRPCAddress = "127.0.0.1:1";
  nowhere.Insecure = true;
  auto dial = NewClient(nowhere, DiscardLogger());
  ASSERT_FALSE(dial.ok());
  // NewClient itself waits for the connection, so an unreachable address shows up as an expired
  // deadline before any Play.
  EXPECT_TRUE(base::Is(dial.error(), base::Context::DeadlineExceeded())) << dial.error().Message();

  ServerFixture s;
  Config secure = s.MakeConfig(Team::HOME, 7);
  // The server is running and reachable, so the refusal comes from this setting alone.
  secure.Insecure = false;
  EXPECT_FALSE(NewClient(secure, DiscardLogger()).ok());
  EXPECT_TRUE(s.game.Joins().empty());
}

TEST(Config, JsonFormHasTheConnectionSettingsOnly) {
  Config c;
  c.GRPCAddress = "host:5000";
  c.Insecure = true;
  c.Token = "t";
  // Set to show that it is dropped: 4 is missing from the JSON, and the configuration read back
  // has the default 0.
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
