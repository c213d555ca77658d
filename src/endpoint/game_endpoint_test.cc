// The Game and Health services over real loopback connections, with a fake
// match behind them.
#include "endpoint/game_endpoint.h"

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <arpa/inet.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/listener.h"
#include "base/signal.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "rules/errors.h"
#include "server.grpc.pb.h"
#include "endpoint/grpc_host.h"

namespace kavex::endpoint {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine is shared

// The match as the endpoint sees it: records registrations, drops and order
// sets; the test plays the match's part (ending players, sending snapshots).
class FakePlayerFacingMatch : public rules::PlayerFacingMatch {
 public:
  // What RegisterPlayer stored for one place. Calling `stop` cancels `token` with a cause, which
  // is how the test ends this player from the match's side.
  struct Player {
    std::shared_ptr<rules::SnapshotStream> stream;
    base::ContextPtr token;
    base::CancelCauseFunc stop;
  };

  base::Error DropPlayer(Team::Side side, uint32_t number) override {
    // The wait comes before mu_ is taken, so a held drop still leaves RegisterPlayer, ProcessOrder
    // and the test's own waits free to run.
    if (hold_drops.load()) {  // a drop whose announcement waits for a slow watcher
      drop_arrived.Fire();
      drops_released.Wait();
    }
    absl::MutexLock lock(&mu_);
    // A drop is recorded just when it removes someone, so a repeated drop of the same place adds
    // nothing and tests can compare drops_ with an exact list.
    if (players_.erase({side, number}) != 0) drops_.push_back(number);
    return {};
  }
  // The number comes from the JoinRequest that the endpoint hands over, not from the OrderSet. An
  // order is recorded whatever order_code_ answers, so refused orders show up in orders_ too.
  std::pair<OrderResponse::StatusCode, base::Error> ProcessOrder(const JoinRequest& request, OrderSet orders) override {
    absl::MutexLock lock(&mu_);
    orders_.emplace_back(request.number(), orders.turn());
    return {order_code_, {}};
  }
  base::Result<rules::Registration> RegisterPlayer(const JoinRequest& request,
                                                     std::shared_ptr<rules::SnapshotStream> stream) override {
    // This one token is refused before the position is looked at; other tokens, the empty one
    // included, are accepted.
    if (request.token() == "wrong-secret") return rules::ErrInvalidToken();
    absl::MutexLock lock(&mu_);
    if (players_.count({request.team_side(), request.number()}) != 0) return rules::ErrPositionNotAvailable();
    // Derived from the stream's context, so the token ends when the call's context ends as well as
    // when `stop` is called.
    auto [token, stop] = base::Context::WithCancelCause(stream->Context());
    players_[{request.team_side(), request.number()}] = Player{stream, token, stop};
    // Counts successful registrations and is never lowered by a drop, so a player who joins again
    // is awaited with the next total, not with 1.
    registrations_++;
    return rules::Registration{token, base::Sprintf("%s-%d", Team::Side_Name(request.team_side()), request.number())};
  }
  GameSnapshot::State State() override { return state_.load(); }

  // Waits until `pred` holds (under the lock).
  template <typename P>
  bool WaitUntil(P pred) {
    // The wait releases mu_ while it sleeps and evaluates the condition again as others release
    // the lock. `pred` therefore runs with mu_ held: it may read the guarded fields directly, but
    // must not call Get or another method that locks mu_. Returns false when kWait passes first.
    absl::MutexLock lock(&mu_);
    // absl::Condition keeps a pointer to the callable, so `pred` is wrapped in a named object that
    // outlives the wait.
    const auto holds = [&] { return pred(); };
    return mu_.AwaitWithTimeout(absl::Condition(&holds), absl::FromChrono(kWait));
  }
  bool WaitRegistrations(int n) {
    return WaitUntil([&] { return registrations_ >= n; });
  }
  // Returns a copy, whose shared stream stays usable for the test after the player has been
  // dropped from the map.
  std::optional<Player> Get(Team::Side side, uint32_t number) {
    absl::MutexLock lock(&mu_);
    auto it = players_.find({side, number});
    if (it == players_.end()) return std::nullopt;
    return it->second;
  }
  // The match ends: every player token is cancelled.
  void EndMatch() {
    // The players stay in the map here; they leave it when the endpoint answers the cancelled
    // tokens with DropPlayer.
    absl::MutexLock lock(&mu_);
    for (auto& [key, p] : players_) p.stop(base::Error::New("match is over"));
  }

  // Held by the methods above while they touch players_, drops_, orders_ and registrations_.
  // state_ and hold_drops are atomics, so a test can change them without it.
  absl::Mutex mu_;
  std::map<std::pair<Team::Side, uint32_t>, Player> players_;
  std::vector<uint32_t> drops_;
  std::vector<std::pair<uint32_t, uint32_t>> orders_;  // (number, turn)
  int registrations_ = 0;
  // The code that ProcessOrder answers next; a test sets it to play a match that refuses orders.
  OrderResponse::StatusCode order_code_ = OrderResponse::SUCCESS;
  std::atomic<GameSnapshot::State> state_{GameSnapshot::WAITING};
  std::atomic<bool> hold_drops{false};
  // With hold_drops set, drop_arrived tells the test that a drop is in progress, and
  // drops_released lets it go on.
  base::Signal drop_arrived;
  base::Signal drops_released;
};

// A GameEndpoint on a GrpcHost serving on a loopback port.
class GameEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override { Start("127.0.0.1:0", tracker_); }

  // Serves on `address`; clients dial `dial_host` (the listener's host by
  // default) at its port.
  void Start(const std::string& address, std::shared_ptr<ConnectionTracker> game_tracker, std::string dial_host = "") {
    // options_ is read here, when the endpoint is built. A test that changes an option must call
    // TearDown and Start again for it to count.
    game_ = std::make_unique<GameEndpoint>(base::Logger(sink_), match_, game_tracker, options_);
    // The host writes its connections to tracker_, while the endpoint was given game_tracker.
    // Normally both are the same object; passing another one makes connections look untagged to
    // the endpoint.
    host_ = std::make_unique<GrpcHost>(std::vector<grpc::Service*>{game_->GameService(), game_->HealthService()},
                                       *game_, tracker_, base::Logger(sink_));
    auto listener = base::Listener::Listen(address);
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = std::move(*listener);
    if (dial_host.empty()) dial_host = address.substr(0, address.rfind(':'));
    // Port 0 lets the kernel choose a free port, so the real one has to be read back from the
    // listener.
    target_ = dial_host + ":" + std::to_string(listener_->Port());
    serve_ = std::thread([this] { serve_result_ = host_->Serve(*listener_); });
  }

  void TearDown() override {
    // Stop makes Serve return, and the join makes serve_result_ readable, because the serving
    // thread writes it. The checks cover a Start that failed before its thread ran. Tests also
    // call this in mid-test to restart the server, and it then runs a second time at the end.
    if (host_) host_->Stop();
    if (serve_.joinable()) serve_.join();
    EXPECT_TRUE(serve_result_.ok()) << serve_result_.Message();
    // The host holds a reference to the endpoint as its connection observer, so it has to go
    // first.
    host_.reset();
    game_.reset();
  }

  // A channel with a TCP connection of its own.
  std::shared_ptr<grpc::Channel> NewConnection() {
    grpc::ChannelArguments args;
    // Channels of one process with the same target and arguments otherwise share a subchannel, and
    // so a TCP connection. Players are told apart by connection here, so sharing would turn two
    // clients into one.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
    // A channel connects lazily; waiting here means the connection exists before the test goes on.
    EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + kWait));
    return channel;
  }

  // One JoinATeam call. The reader uses the context, so `ctx` is declared first and destroyed
  // last. A ClientContext cannot be moved, which is why joins are passed around by unique_ptr.
  struct Join {
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<GameSnapshot>> reader;
    // Reads to the end and returns the status.
    grpc::Status End() {
      // Finish gives the status once the stream has no messages left, so the snapshots are drained
      // first. This blocks until the server ends the call or the client cancels it.
      GameSnapshot s;
      while (reader->Read(&s)) {
      }
      return reader->Finish();
    }
  };
  // Returns as soon as the call is started. The match may not have seen the player yet, so tests
  // follow it with WaitRegistrations before they rely on the registration.
  std::unique_ptr<Join> StartJoin(const std::shared_ptr<grpc::Channel>& channel, uint32_t number,
                                  const std::string& token = "") {
    auto join = std::make_unique<Join>();
    JoinRequest req;
    req.set_team_side(Team::HOME);
    req.set_number(number);
    req.set_token(token);
    req.mutable_init_position()->set_x(5000);
    req.mutable_init_position()->set_y(5000);
    join->reader = Game::NewStub(channel)->JoinATeam(&join->ctx, req);
    return join;
  }

  // The request carries a turn but no player, so the endpoint has to work out the sender from the
  // connection. The deadline turns a server that is held up into a failed status instead of a
  // hanging test.
  static std::pair<grpc::Status, OrderResponse> Orders(const std::shared_ptr<grpc::Channel>& channel, uint32_t turn,
                                                       base::Duration limit = kWait) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + limit);
    OrderSet set;
    set.set_turn(turn);
    OrderResponse response;
    grpc::Status status = Game::NewStub(channel)->SendOrders(&ctx, set, &response);
    return {status, response};
  }

  // Shared by the loggers of the endpoint and the host, so tests can check what either of them
  // logs.
  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  FakePlayerFacingMatch match_;
  GameEndpointOptions options_;
  std::shared_ptr<ConnectionTracker> tracker_ = std::make_shared<ConnectionTracker>();
  std::unique_ptr<GameEndpoint> game_;
  std::unique_ptr<GrpcHost> host_;
  std::unique_ptr<base::Listener> listener_;
  std::string target_;
  std::thread serve_;
  base::Error serve_result_;
};

TEST_F(GameEndpointTest, OrdersOnTheJoinConnectionAreEnqueuedForThatPlayer) {
  auto conn = NewConnection();
  auto join = StartJoin(conn, 7);
  ASSERT_TRUE(match_.WaitRegistrations(1));

  auto [status, response] = Orders(conn, 12);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), OrderResponse::SUCCESS);
  EXPECT_EQ(response.details(), "enqueued");

  match_.order_code_ = OrderResponse::WRONG_TURN;
  // The same connection sends again, now against a match that answers WRONG_TURN: the call itself
  // still succeeds and the refusal travels in the response code.
  std::tie(status, response) = Orders(conn, 11);
  EXPECT_EQ(response.code(), OrderResponse::WRONG_TURN);
  EXPECT_EQ(response.details(), "") << "details only on success";

  absl::MutexLock lock(&match_.mu_);
  // Number 7 was never part of the orders; it comes from the join on this connection. The refused
  // turn 11 is listed because the fake records before it answers.
  EXPECT_EQ(match_.orders_, (std::vector<std::pair<uint32_t, uint32_t>>{{7, 12}, {7, 11}}));
}

TEST_F(GameEndpointTest, OrdersFromAnotherConnectionAreUnknownPlayer) {
  auto join_conn = NewConnection();
  // Both connections come from the same host, so the address without its port could not tell them
  // apart.
  auto other_conn = NewConnection();
  auto join = StartJoin(join_conn, 7);
  ASSERT_TRUE(match_.WaitRegistrations(1));

  auto [status, response] = Orders(other_conn, 1);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), OrderResponse::UNKNOWN_PLAYER);
  EXPECT_EQ(response.details(), "");
  EXPECT_TRUE(sink_->Contains("orders received from non mapped player: "));
  absl::MutexLock lock(&match_.mu_);
  EXPECT_TRUE(match_.orders_.empty()) << "none of its orders reach the match";
}

TEST_F(GameEndpointTest, TwoClientsOfOneProcessAreTwoPlayers) {
  auto first = NewConnection();
  auto second = NewConnection();
  auto join_a = StartJoin(first, 4);
  auto join_b = StartJoin(second, 5);
  ASSERT_TRUE(match_.WaitRegistrations(2));

  EXPECT_EQ(Orders(first, 40).second.code(), OrderResponse::SUCCESS);
  EXPECT_EQ(Orders(second, 50).second.code(), OrderResponse::SUCCESS);
  absl::MutexLock lock(&match_.mu_);
  // Each call returns before the next one starts, so the order of the entries is fixed and can be
  // compared exactly.
  EXPECT_EQ(match_.orders_, (std::vector<std::pair<uint32_t, uint32_t>>{{4, 40}, {5, 50}}));
}

TEST_F(GameEndpointTest, SecondJoinOnAConnectionIsRefusedAndItsRegistrationStays) {
  auto conn = NewConnection();
  auto first = StartJoin(conn, 3);
  ASSERT_TRUE(match_.WaitRegistrations(1));

  // Number 4 is free, so the match accepts it; the endpoint then refuses the call because the
  // connection already has a player. That is why the registration can still be found below.
  auto second = StartJoin(conn, 4);
  grpc::Status status = second->End();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::ALREADY_EXISTS);
  EXPECT_EQ(status.error_message(), "this grpc connection is already playing");
  EXPECT_TRUE(match_.Get(Team::HOME, 4).has_value()) << "the match keeps the registration";

  // The first player keeps playing on the connection.
  EXPECT_EQ(Orders(conn, 9).second.code(), OrderResponse::SUCCESS);
  absl::MutexLock lock(&match_.mu_);
  ASSERT_EQ(match_.orders_.size(), 1u);
  // The order arrives as player 3: the refused join has not replaced the connection's first
  // player.
  EXPECT_EQ(match_.orders_[0].first, 3u);
}

TEST_F(GameEndpointTest, RefusedRegistrationsAnswerTheirStatus) {
  auto conn = NewConnection();
  auto first = StartJoin(conn, 3);
  ASSERT_TRUE(match_.WaitRegistrations(1));

  // This join breaks two rules at once: the position is taken and the connection is already
  // playing. The status names the position, which shows that the match is asked before the
  // connection is checked.
  auto taken = StartJoin(conn, 3);
  grpc::Status status = taken->End();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "registration failed: position not available");

  auto other = NewConnection();
  auto bad_token = StartJoin(other, 8, "wrong-secret");
  status = bad_token->End();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(status.error_message(), "registration failed: invalid token");
  // The token must not leak into the log, neither in the message text nor in the structured
  // fields.
  for (const auto& r : sink_->Records()) {
    EXPECT_EQ(r.message.find("wrong-secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.fields.dump().find("wrong-secret"), std::string::npos) << r.fields.dump();
  }
}

TEST_F(GameEndpointTest, CancelledJoinDropsThePlayerAndTheConnectionMayJoinAgain) {
  auto conn = NewConnection();
  auto join = StartJoin(conn, 6);
  ASSERT_TRUE(match_.WaitRegistrations(1));
  join->ctx.TryCancel();
  // The client reports CANCELLED by itself as soon as it cancels, which says nothing about the
  // server. The drop is therefore awaited separately on the next line.
  EXPECT_EQ(join->End().error_code(), grpc::StatusCode::CANCELLED);
  ASSERT_TRUE(match_.WaitUntil([&] { return match_.drops_ == std::vector<uint32_t>{6}; }));
  EXPECT_TRUE(sink_->Contains("connection closed by the player (context canceled)"));

  auto again = StartJoin(conn, 6);
  ASSERT_TRUE(match_.WaitRegistrations(2));
  EXPECT_EQ(Orders(conn, 2).second.code(), OrderResponse::SUCCESS);
}

// Orders run on the transport's threads: a drop in progress (whose
// announcement may wait for the transport itself) must not hold them up.
TEST_F(GameEndpointTest, OrdersAreAnsweredWhileAnotherPlayerIsBeingDropped) {
  auto leaving = NewConnection();
  auto staying = NewConnection();
  auto leave = StartJoin(leaving, 6);
  auto stay = StartJoin(staying, 8);
  ASSERT_TRUE(match_.WaitRegistrations(2));
  // Set before the cancel, so that the drop it causes is sure to be held; drop_arrived then proves
  // that the endpoint is inside DropPlayer when the order is sent.
  match_.hold_drops = true;
  leave->ctx.TryCancel();
  ASSERT_TRUE(match_.drop_arrived.WaitFor(kWait));

  // Three seconds is far below kWait: if the held drop blocked orders, this call would end with a
  // deadline error while the drop is still waiting.
  const auto [status, response] = Orders(staying, 4, std::chrono::seconds(3));
  // Released before the assertions, because a failed ASSERT returns from the test and would leave
  // DropPlayer waiting while TearDown stops the host.
  match_.drops_released.Fire();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), OrderResponse::SUCCESS);
  EXPECT_EQ(leave->End().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(match_.WaitUntil([&] { return match_.drops_ == std::vector<uint32_t>{6}; }));
}

// Accepting a connection and joining on it take no lock that a drop holds
// while its announcement waits.
TEST_F(GameEndpointTest, ANewConnectionJoinsAndPlaysWhileAnotherPlayerIsBeingDropped) {
  auto leaving = NewConnection();
  auto leave = StartJoin(leaving, 6);
  ASSERT_TRUE(match_.WaitRegistrations(1));
  match_.hold_drops = true;
  leave->ctx.TryCancel();
  ASSERT_TRUE(match_.drop_arrived.WaitFor(kWait));

  auto newcomer = NewConnection();
  auto join = StartJoin(newcomer, 9);
  // Kept in a variable and asserted later, so that a failure here cannot skip the release of the
  // held drop.
  const bool registered = match_.WaitRegistrations(2);
  const auto [status, response] = Orders(newcomer, 1, std::chrono::seconds(3));
  match_.drops_released.Fire();
  ASSERT_TRUE(registered) << "the join waited for the drop";
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.code(), OrderResponse::SUCCESS);
  EXPECT_TRUE(match_.WaitUntil([&] { return match_.drops_ == std::vector<uint32_t>{6}; }));

  // The dropped player's connection joins again once its drop is over.
  auto again = StartJoin(leaving, 6);
  // The total counts the leaving player, the newcomer and this second join: 1 + 1 + 1.
  ASSERT_TRUE(match_.WaitRegistrations(3));
  EXPECT_EQ(Orders(leaving, 2).second.code(), OrderResponse::SUCCESS);
}

TEST_F(GameEndpointTest, EndOfTheMatchEndsEveryJoinWithOk) {
  std::vector<std::shared_ptr<grpc::Channel>> conns;
  std::vector<std::unique_ptr<Join>> joins;
  for (uint32_t n = 2; n <= 4; n++) {
    conns.push_back(NewConnection());
    joins.push_back(StartJoin(conns.back(), n));
  }
  ASSERT_TRUE(match_.WaitRegistrations(3));
  // Cancels the tokens while the calls are still open, so here it is the server that ends the
  // streams, and with OK instead of an error.
  match_.EndMatch();
  for (auto& join : joins) {
    grpc::Status status = join->End();
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
  }
  EXPECT_EQ(sink_->Count("connection closed by the server (match is over)"), 3);
  // The clients may see their status before the endpoint has dropped the players, so the drops are
  // awaited.
  ASSERT_TRUE(match_.WaitUntil([&] { return match_.drops_.size() == 3; }));
  // The connection entries are gone with the players.
  EXPECT_EQ(Orders(conns[0], 1).second.code(), OrderResponse::UNKNOWN_PLAYER);
}

TEST_F(GameEndpointTest, SnapshotsSentByTheMatchReachTheStream) {
  auto conn = NewConnection();
  auto join = StartJoin(conn, 9);
  ASSERT_TRUE(match_.WaitRegistrations(1));
  auto player = match_.Get(Team::HOME, 9);
  ASSERT_TRUE(player);

  GameSnapshot snapshot;
  snapshot.set_turn(42);
  snapshot.set_state(GameSnapshot::LISTENING);
  snapshot.mutable_home_team()->add_players()->set_number(9);
  // The frozen frame is built once and sent twice below, the way one snapshot can go to several
  // players.
  auto frame = proto::Freeze(snapshot);
  ASSERT_TRUE(player->stream->Send(frame).ok());
  ASSERT_TRUE(player->stream->Send(frame).ok());
  GameSnapshot got;
  ASSERT_TRUE(join->reader->Read(&got));
  // Comparing the serialized bytes covers all fields at once, the nested team included.
  EXPECT_EQ(got.SerializeAsString(), snapshot.SerializeAsString());
  ASSERT_TRUE(join->reader->Read(&got));
  EXPECT_EQ(got.turn(), 42u);

  join->ctx.TryCancel();
  join->End();
  // The client's cancel reaches the server with a delay. Waiting for the context first makes sure
  // that the Send below really happens after the end of the call.
  EXPECT_TRUE(player->stream->Context()->Wait(kWait)) << "the stream's context ends with the call";
  EXPECT_FALSE(player->stream->Send(frame).ok()) << "no write after the end of the call";
}

// A bot that stops reading fills its flow-control window; the match's send
// must not wait for it beyond the bound: its call ends and it is dropped.
TEST_F(GameEndpointTest, ABotThatDoesNotReadIsDroppedAfterTheSendBound) {
  // SetUp has already built an endpoint with the default limit, so the server is restarted for the
  // new one to be read.
  TearDown();
  options_.SnapshotSendLimit = std::chrono::milliseconds(200);
  Start("127.0.0.1:0", tracker_);
  // Built by hand because NewConnection takes no extra arguments. A small look-ahead window, with
  // bandwidth probing off so that it does not grow, fills after few snapshots.
  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto conn = grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), small_window);
  auto join = StartJoin(conn, 2);
  ASSERT_TRUE(match_.WaitRegistrations(1));
  auto player = match_.Get(Team::HOME, 2);
  ASSERT_TRUE(player);

  GameSnapshot snapshot;
  // Fills both teams to make the frame large: numbers up to MaxShirtNumber go to the home team,
  // the rest to the away team. The values serve to add bytes; nothing below checks them.
  for (uint32_t n = 1; n <= 2 * field::MaxShirtNumber; n++) {
    Player* p =
        (n <= field::MaxShirtNumber ? snapshot.mutable_home_team() : snapshot.mutable_away_team())->add_players();
    p->set_number(n);
    p->mutable_position()->set_x(static_cast<int32_t>(n * 811));
    p->mutable_velocity()->mutable_direction()->set_x(70.7);
    p->mutable_velocity()->set_speed(100);
  }
  auto frame = proto::Freeze(snapshot);
  // Counts the sends that succeeded. The loop stops at the first one that fails, and the cap keeps
  // it finite if none does.
  int sent = 0;
  while (player->stream->Send(frame).ok() && sent < 100000) sent++;
  ASSERT_LT(sent, 100000) << "the window never filled";
  ASSERT_TRUE(match_.WaitUntil([&] { return match_.drops_ == std::vector<uint32_t>{2}; }));

  // Now the client reads what had reached it. Some frames that Send accepted may still have been
  // buffered when the call ended, so fewer can arrive than were sent.
  int readable = 0;
  GameSnapshot got;
  while (join->reader->Read(&got)) readable++;
  grpc::Status status = join->reader->Finish();
  // The client set no deadline on this call, so the status comes from the server's send limit.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "snapshot not delivered within 200ms: the player does not read its stream");
  EXPECT_LE(readable, sent);
}

TEST_F(GameEndpointTest, HealthServesFromWaitingToOverAndWatchIsUnimplemented) {
  auto conn = NewConnection();
  auto health = grpc::health::v1::Health::NewStub(conn);
  // The state is an int because -1, standing for a match that has not begun waiting, is cast to
  // the enum type below.
  struct Case {
    int state;
    HealthCheckResponse::ServingStatus want;
  };
  for (Case c : {Case{-1, HealthCheckResponse::NOT_SERVING}, Case{GameSnapshot::WAITING, HealthCheckResponse::SERVING},
                 Case{GameSnapshot::LISTENING, HealthCheckResponse::SERVING},
                 Case{GameSnapshot::OVER, HealthCheckResponse::SERVING}}) {
    match_.state_ = static_cast<GameSnapshot::State>(c.state);
    grpc::ClientContext ctx;
    HealthCheckRequest req;
    // The answer depends on the match's state, not on the service name, so an arbitrary name gets
    // the same reply.
    req.set_service("anything");
    HealthCheckResponse resp;
    ASSERT_TRUE(health->Check(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.status(), c.want) << "state " << c.state;
  }
  // One log line per check: the -1 case gives the first message, and WAITING, LISTENING and OVER
  // give the second.
  EXPECT_EQ(sink_->Count("checking health status: not serving yet"), 1);
  EXPECT_EQ(sink_->Count("checking health status: serving"), 3);

  grpc::ClientContext ctx;
  auto watch = health->Watch(&ctx, HealthCheckRequest());
  HealthCheckResponse resp;
  // Watch is a server stream, so its refusal shows as a stream that ends without a message, with
  // the reason in Finish.
  EXPECT_FALSE(watch->Read(&resp));
  grpc::Status status = watch->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "sorry, not implemented yet.");
}

TEST_F(GameEndpointTest, ConnectionsAreNumberedAndTheirEndsLogged) {
  {
    // NewConnection returns once connected, so the first is numbered before the second is opened
    // and the sequence numbers are predictable.
    auto first = NewConnection();
    auto second = NewConnection();
    EXPECT_TRUE(sink_->Contains("new gRPC connection, seq #1 (false)"));
    EXPECT_TRUE(sink_->Contains("new gRPC connection, seq #2 (false)"));
  }
  // Both channels are gone: their connections end even though they never
  // joined a team.
  EXPECT_TRUE(sink_->WaitFor("player disconnected, seq #1", kWait));
  EXPECT_TRUE(sink_->WaitFor("player disconnected, seq #2", kWait));
}

// An in-process channel reaches the services while the host serves, with
// no connection: nothing is numbered or tracked, so a player cannot join
// through it. Once the host stops, the channel is lent no more.
TEST_F(GameEndpointTest, InProcessChannelServesWithoutAConnection) {
  grpc::Status status;
  HealthCheckResponse health;
  std::unique_ptr<Join> join;
  // Runs inside WithInProcessChannel, which holds a lock that the host needs for stopping. It
  // therefore just starts the join; the stream is read to its end later, outside the callback.
  const auto calls = [&](const std::shared_ptr<grpc::Channel>& channel) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    status = grpc::health::v1::Health::NewStub(channel)->Check(&ctx, HealthCheckRequest(), &health);
    join = StartJoin(channel, 5);
  };
  bool lent = false;
  // Serve runs on another thread and may not have created the channel yet. Until then the call
  // returns false without running the callback, so it is tried again every 5 ms for up to kWait.
  for (auto until = std::chrono::steady_clock::now() + kWait; !lent && std::chrono::steady_clock::now() < until;) {
    lent = host_->WithInProcessChannel(calls);
    if (!lent) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(lent);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(health.status(), HealthCheckResponse::SERVING);
  EXPECT_EQ(join->End().error_message(), "internal error: connection missing tag");
  // The join is refused for its missing tag before the match is asked, so nothing was registered.
  EXPECT_EQ(match_.registrations_, 0);
  EXPECT_EQ(host_->OpenConnections(), 0u);
  EXPECT_FALSE(sink_->Contains("new gRPC connection"));

  // Stop returns after Serve has finished, and the channel is gone by then. TearDown stops the
  // host once more, which does no harm.
  host_->Stop();
  bool ran = false;
  EXPECT_FALSE(host_->WithInProcessChannel([&](const auto&) { ran = true; }));
  EXPECT_FALSE(ran);
}

// A connection the tracker does not know (here: the endpoint reads another
// tracker than the host writes) is untagged.
TEST_F(GameEndpointTest, CallsOnAnUntaggedConnectionFail) {
  TearDown();
  Start("127.0.0.1:0", std::make_shared<ConnectionTracker>());
  auto conn = NewConnection();
  auto join = StartJoin(conn, 5);
  grpc::Status status = join->End();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "internal error: connection missing tag");
  auto [order_status, response] = Orders(conn, 1);
  // The same missing tag is reported with another code here: INTERNAL for a join, UNKNOWN for
  // orders.
  EXPECT_EQ(order_status.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(order_status.error_message(), "internal error: connection missing tag");
  EXPECT_EQ(match_.registrations_, 0);
}

// The peer text gRPC gives a call and the address the host reads from the
// socket must meet for IPv4, IPv6 and IPv4-mapped IPv6 peers.
TEST_F(GameEndpointTest, PlayersAreFoundOverEveryKindOfAddress) {
  struct Case {
    std::string listen;
    std::string dial;
  };
  // The second case reaches a listener bound to no particular address over IPv4, where the socket
  // can report the peer as IPv4-mapped IPv6. The ":0" cases need a host to dial, since the address
  // holds none.
  for (const Case& c : {Case{"[::1]:0", "[::1]"}, Case{":0", "127.0.0.1"}, Case{":0", "[::1]"}}) {
    SCOPED_TRACE(c.listen + " dialled at " + c.dial);
    TearDown();
    Start(c.listen, tracker_, c.dial);
    auto conn = NewConnection();
    // The fake match outlives the restarts, so its total keeps growing: the three cases wait for
    // 1, 2 and 3.
    const int before = match_.registrations_;
    auto join = StartJoin(conn, 10);
    ASSERT_TRUE(match_.WaitRegistrations(before + 1));
    EXPECT_EQ(Orders(conn, 3).second.code(), OrderResponse::SUCCESS);
    join->ctx.TryCancel();
    join->End();
    // The next case joins as number 10 again on the same fake match, which would refuse it while
    // this player is still registered.
    ASSERT_TRUE(match_.WaitUntil([&] { return !match_.players_.count({Team::HOME, 10}); }));
  }
}

// The host keeps a duplicate of every socket; when gRPC drops a connection
// (here: a client that does not speak HTTP/2) the peer must still see it
// closed, and the end must be reported.
TEST_F(GameEndpointTest, ConnectionsGRPCDropsAreClosedAndReported) {
  // A plain socket instead of a gRPC channel, because the client must send something that is not
  // HTTP/2.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(listener_->Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Bounds each recv to 20 seconds, so a connection that is kept open makes recv fail with a
  // timeout instead of blocking for good.
  timeval bound{20, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  const std::string junk = "GET / HTTP/1.1\r\nHost: kavex\r\n\r\n";
  // MSG_NOSIGNAL makes a send on a closed connection return an error instead of killing the
  // process with SIGPIPE.
  ASSERT_EQ(send(fd, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  char buf[4096];
  ssize_t n = 0;
  // Discards whatever the server sends before closing, until recv reports the end (0) or an error
  // (-1).
  while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
  }
  // Saved at once, because close may overwrite errno.
  const int err = errno;
  close(fd);
  // Both outcomes mean closed: 0 is an orderly end, and ECONNRESET can follow when a socket is
  // closed with unread data.
  EXPECT_TRUE(n == 0 || err == ECONNRESET) << "recv: " << n << " errno " << err << " (timed out: connection kept open)";
  EXPECT_TRUE(sink_->WaitFor("player disconnected, seq #1", kWait));
  // No wait is needed: the host erases the connection from its map before it reports the end.
  EXPECT_EQ(host_->OpenConnections(), 0u);
}

// With the reflection plugin initialised (as the program does), the host
// serves server reflection too, and it lists the registered services.
TEST_F(GameEndpointTest, TheHostServesReflection) {
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  // The plugin acts on server builders used after it was initialised, so the server from SetUp has
  // to be replaced.
  TearDown();
  Start("127.0.0.1:0", tracker_);
  auto conn = NewConnection();
  grpc::GenericStub stub(conn);
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  // Blocks for the next completion, checks that it belongs to the expected operation and returns
  // its ok flag. One operation is outstanding at a time, so the tags come back in the order 1 to
  // 5.
  auto step = [&](int tag) {
    void* got = nullptr;
    bool ok = false;
    EXPECT_TRUE(cq.Next(&got, &ok));
    EXPECT_EQ(got, reinterpret_cast<void*>(static_cast<intptr_t>(tag)));
    return ok;
  };
  auto tag = [](int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); };
  auto call = stub.PrepareCall(&ctx, "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo", &cq);
  call->StartCall(tag(1));
  ASSERT_TRUE(step(1));
  // The length is given because the second byte is zero, at which a plain C string would end.
  const std::string list_services("\x3a\x00", 2);  // ServerReflectionRequest{list_services: ""}
  grpc::Slice slice(list_services);
  call->Write(grpc::ByteBuffer(&slice, 1), tag(2));
  ASSERT_TRUE(step(2));
  // Half-closes the stream, which tells the server that no more requests follow, so that it can
  // end the call.
  call->WritesDone(tag(3));
  ASSERT_TRUE(step(3));
  grpc::ByteBuffer response;
  call->Read(&response, tag(4));
  ASSERT_TRUE(step(4));
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(response.Dump(&slices).ok());
  // A service name may be split between two slices, so they are joined before the search. Protobuf
  // stores strings as plain bytes, so the names can be found without parsing the reply.
  std::string bytes;
  for (const auto& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
  EXPECT_NE(bytes.find("kavex.Game"), std::string::npos);
  EXPECT_NE(bytes.find("grpc.health.v1.Health"), std::string::npos);
  grpc::Status status;
  call->Finish(&status, tag(5));
  step(5);
  EXPECT_TRUE(status.ok()) << status.error_message();
  // A completion queue must be shut down and drained before it is destroyed.
  cq.Shutdown();
  void* got;
  bool ok;
  while (cq.Next(&got, &ok)) {
  }
}

}  // namespace
}  // namespace kavex::endpoint
