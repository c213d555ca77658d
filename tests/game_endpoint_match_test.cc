// A real match (state machine, referee, idle debugger) behind the Game,
// Health and Broadcast services on one gRPC host, wired as the program wires
// them, with 22 bots on their own connections and real watchers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/listener.h"
#include "broadcast.grpc.pb.h"
#include "dev/debugger.h"
#include "events/broadcaster.h"
#include "events/diffuser.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "match/states.h"
#include "referee/referee.h"
#include "server.grpc.pb.h"
#include "endpoint/game_endpoint.h"
#include "endpoint/grpc_host.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using e2e::IsStateChangeTo;
using e2e::kWait;

class MatchEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.StartingMode = config::kStartWait;
    config_.ListeningMode = config::kListeningWait;
    config_.ListeningDuration = 30ms;
    config_.GetReadyDuration = 1ms;
    config_.WaitingDuration = 120s;  // the 22nd join ends the waiting

    events::BroadcasterOptions options;
    options.ReminderPeriod = 20ms;
    broadcaster_ = events::NewBroadcaster(base::Logger(sink_).Named("broadcaster"), config_, options);
    diffuser_ = std::make_unique<events::Diffuser>(*broadcaster_);
    referee_ = referee::NewMutator(base::Logger());
    diffuser_->SetSnapshotLocker(referee_.get());
    match_ = match::NewMatch(base::Logger(sink_).Named("gamer"), base::Logger(sink_),
                               match::InitialSnapshot(config_), *diffuser_, *referee_, config_, debugger_, *broadcaster_);
    game_ = std::make_unique<endpoint::GameEndpoint>(base::Logger(sink_).Named("game-server"), *match_, tracker_);
    host_ = std::make_unique<endpoint::GrpcHost>(
        std::vector<grpc::Service*>{game_->GameService(), game_->HealthService(), broadcaster_->Service()}, *game_,
        tracker_);
    auto listener = base::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = std::move(*listener);
    target_ = "127.0.0.1:" + std::to_string(listener_->Port());
    serve_ = std::thread([this] { host_->Serve(*listener_); });
  }

  void TearDown() override {
    if (match_thread_.joinable()) {
      match_->Stop(base::Context::WithTimeout(base::Context::Background(), 10s).first);
      match_thread_.join();
    }
    host_->Stop();
    serve_.join();
    bots_.reset();
    host_.reset();
    game_.reset();
    match_.reset();
  }

  std::shared_ptr<grpc::Channel> Connect() { return e2e::OwnChannel(target_); }

  // Needs health_channel_ to be set. A failed call is recorded and still returns the default
  // status, UNKNOWN, so the caller's comparison fails too.
  HealthCheckResponse::ServingStatus Health() {
    grpc::ClientContext ctx;
    HealthCheckResponse resp;
    EXPECT_TRUE(grpc::health::v1::Health::NewStub(health_channel_)->Check(&ctx, HealthCheckRequest(), &resp).ok());
    return resp.status();
  }

  // 22 bots that read their snapshots and send nothing themselves.
  void JoinAll() {
    silent_.silent = true;
    bots_ = std::make_unique<e2e::BotSquad>(target_, &silent_);
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  config::Configuration config_;
  std::unique_ptr<events::Broadcaster> broadcaster_;
  std::unique_ptr<events::Diffuser> diffuser_;
  std::unique_ptr<referee::Referee> referee_;
  dev::BreakpointDebugger debugger_;
  std::unique_ptr<match::Match> match_;
  std::shared_ptr<endpoint::ConnectionTracker> tracker_ = std::make_shared<endpoint::ConnectionTracker>();
  std::unique_ptr<endpoint::GameEndpoint> game_;
  std::unique_ptr<endpoint::GrpcHost> host_;
  std::unique_ptr<base::Listener> listener_;
  std::string target_;
  std::thread serve_;
  std::thread match_thread_;
  std::shared_ptr<grpc::Channel> health_channel_;
  e2e::BotPolicy silent_;
  std::unique_ptr<e2e::BotSquad> bots_;
};

TEST_F(MatchEndpointTest, AWholeMatchThroughTheServices) {
  health_channel_ = Connect();
  EXPECT_EQ(Health(), HealthCheckResponse::NOT_SERVING) << "the match has not started";

  // A watcher from the very start.
  e2e::Watcher watcher(target_, "first");
  ASSERT_TRUE(watcher.WaitSubscribed());
  auto wait_event = [&](const e2e::Watcher::Match& match) { return watcher.Await(match).has_value(); };

  match_thread_ = std::thread([this] { match_->Start(); });
  ASSERT_TRUE(wait_event([](const GameEvent& e) { return IsStateChangeTo(e, GameSnapshot::WAITING); }));
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING) << "WAITING";

  JoinAll();
  // Full teams: the match is ready but waits for a watcher's StartGame.
  ASSERT_TRUE(wait_event([](const GameEvent& e) { return IsStateChangeTo(e, GameSnapshot::GET_READY); }));
  EXPECT_TRUE(sink_->WaitFor("waiting master watcher request starting the game", kWait));
  for (const auto& e : watcher.Events()) {
    EXPECT_FALSE(IsStateChangeTo(e, GameSnapshot::LISTENING)) << "no kick-off before StartGame";
  }
  {
    grpc::ClientContext ctx;
    GameSetup setup;
    ASSERT_TRUE(Broadcast::NewStub(Connect())->StartGame(&ctx, StartRequest(), &setup).ok());
    EXPECT_EQ(setup.game_duration(), 6000u);
  }

  // The match plays: a bot's orders on its own connection are enqueued, the
  // same orders from another connection are not its orders.
  e2e::Bot& home7 = bots_->Player(Team::HOME, 7);
  std::optional<GameSnapshot> listening = home7.WaitSnapshot(GameSnapshot::LISTENING);
  ASSERT_TRUE(listening);
  OrderSet orders;
  orders.set_turn(listening->turn());
  orders.add_orders()->mutable_move()->mutable_velocity()->set_speed(10);
  orders.mutable_orders(0)->mutable_move()->mutable_velocity()->mutable_direction()->set_x(100);
  {
    grpc::ClientContext ctx;
    OrderResponse resp;
    ASSERT_TRUE(Game::NewStub(home7.channel())->SendOrders(&ctx, orders, &resp).ok());
    // The window may have closed in between; what matters is that the order
    // reached the match as HOME-7's.
    EXPECT_NE(resp.code(), OrderResponse::UNKNOWN_PLAYER);
    if (resp.code() == OrderResponse::SUCCESS) {
      EXPECT_EQ(resp.details(), "enqueued");
    }
  }
  {
    grpc::ClientContext ctx;
    OrderResponse resp;
    ASSERT_TRUE(Game::NewStub(Connect())->SendOrders(&ctx, orders, &resp).ok());
    EXPECT_EQ(resp.code(), OrderResponse::UNKNOWN_PLAYER);
    EXPECT_EQ(resp.details(), "");
  }
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING) << "playing";

  // The match ends: every bot's call ends OK, the watcher hears of the end.
  match_->Stop(base::Context::WithTimeout(base::Context::Background(), 10s).first);
  match_thread_.join();
  for (const auto& bot : bots_->bots()) {
    auto status = bot->WaitEnd();
    ASSERT_TRUE(status) << bot->number();
    EXPECT_TRUE(status->ok()) << bot->number() << ": " << status->error_code() << " " << status->error_message();
  }
  ASSERT_TRUE(wait_event([](const GameEvent& e) {
    return e.has_game_over() && e.game_over().reason() == EventGameOver::EXTERNAL_REQUEST;
  }));
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING) << "OVER";
  // Each dropped player is announced; the last of them is the last event.
  ASSERT_TRUE(watcher.WaitFor([](const std::vector<e2e::Watcher::Seen>& seen) {
    int lost = 0;
    for (const auto& s : seen) lost += s.event.has_lost_player();
    return lost == 22;
  }));
  rules::EventFramePtr last = broadcaster_->LastEvent();
  ASSERT_TRUE(last && last->Message().has_lost_player());

  // A watcher after the end gets that last event, then nothing.
  e2e::Watcher late(target_, "first");
  auto first = late.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->SerializeAsString(), last->Bytes());
  host_->Stop();
  EXPECT_FALSE(late.Next());
  EXPECT_TRUE(late.WaitEnded()) << "the late watcher's stream ends with the server";
  EXPECT_TRUE(watcher.WaitEnded());
}

}  // namespace
}  // namespace kavex
