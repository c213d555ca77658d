// A real match (state machine, referee, idle debugger) behind the Game,
// Health and Broadcast services on one gRPC host, wired as the program wires
// them, with 22 bots on their own connections and real watchers.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/listener.h"
#include "broadcast.grpc.pb.h"
#include "dev/debugger.h"
#include "diffuser/broadcaster.h"
#include "diffuser/diffuser.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "machine/states.h"
#include "referee/modifier.h"
#include "server.grpc.pb.h"
#include "server/game_server.h"
#include "server/grpc_host.h"

namespace kavex {
namespace {

using namespace std::chrono_literals;
using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
constexpr auto kWait = std::chrono::seconds(30);  // generous: the machine is shared

// One bot: its own connection, its JoinATeam stream read on a thread.
struct Bot {
  Team::Side side;
  uint32_t number;
  std::shared_ptr<grpc::Channel> channel;
  grpc::ClientContext ctx;
  std::unique_ptr<grpc::ClientReader<GameSnapshot>> reader;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<GameSnapshot> snapshots;  // guarded by mu
  std::optional<grpc::Status> status;   // guarded by mu

  void Run() {
    thread = std::thread([this] {
      GameSnapshot s;
      while (reader->Read(&s)) {
        std::lock_guard lock(mu);
        snapshots.push_back(s);
        cv.notify_all();
      }
      grpc::Status end = reader->Finish();
      std::lock_guard lock(mu);
      status = end;
      cv.notify_all();
    });
  }
  // The first snapshot in `state`, waiting for it.
  std::optional<GameSnapshot> WaitSnapshot(GameSnapshot::State state) {
    std::unique_lock lock(mu);
    std::optional<GameSnapshot> found;
    cv.wait_for(lock, kWait, [&] {
      for (const auto& s : snapshots) {
        if (s.state() == state) found = s;
      }
      return found.has_value();
    });
    return found;
  }
  std::optional<grpc::Status> WaitEnd() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, kWait, [&] { return status.has_value(); });
    return status;
  }
};

class MatchEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.StartingMode = config::kStartWait;
    config_.ListeningMode = config::kListeningWait;
    config_.ListeningDuration = 30ms;
    config_.GetReadyDuration = 1ms;
    config_.WaitingDuration = 120s;  // the 22nd join ends the waiting

    diffuser::BroadcasterOptions options;
    options.ReminderPeriod = 20ms;
    broadcaster_ = diffuser::NewBroadcaster(base::Logger(sink_).Named("broadcaster"), config_, options);
    diffuser_ = std::make_unique<diffuser::Diffuser>(*broadcaster_);
    referee_ = referee::NewMutator(base::Logger());
    diffuser_->SetSnapshotLocker(referee_.get());
    match_ = machine::NewGamer(base::Logger(sink_).Named("gamer"), base::Logger(sink_),
                               machine::InitGameSnapShot(config_), *diffuser_, *referee_, config_, bug_, *broadcaster_);
    game_ = std::make_unique<server::GameServer>(base::Logger(sink_).Named("game-server"), *match_, tracker_);
    host_ = std::make_unique<server::GrpcHost>(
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
    for (auto& bot : bots_) {
      if (bot->thread.joinable()) bot->thread.join();
    }
    host_.reset();
    game_.reset();
    match_.reset();
  }

  std::shared_ptr<grpc::Channel> Connect() {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
  }

  HealthCheckResponse::ServingStatus Health() {
    grpc::ClientContext ctx;
    HealthCheckResponse resp;
    EXPECT_TRUE(grpc::health::v1::Health::NewStub(health_channel_)->Check(&ctx, HealthCheckRequest(), &resp).ok());
    return resp.status();
  }

  void JoinAll() {
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
        auto bot = std::make_unique<Bot>();
        bot->side = side;
        bot->number = n;
        bot->channel = Connect();
        JoinRequest req;
        req.set_team_side(side);
        req.set_number(n);
        req.mutable_init_position()->set_x(side == Team::HOME ? 6000 : 14000);
        req.mutable_init_position()->set_y(static_cast<int32_t>(800 * n));
        bot->reader = Game::NewStub(bot->channel)->JoinATeam(&bot->ctx, req);
        bot->Run();
        bots_.push_back(std::move(bot));
      }
    }
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  config::Configuration config_;
  std::unique_ptr<diffuser::Broadcaster> broadcaster_;
  std::unique_ptr<diffuser::Diffuser> diffuser_;
  std::unique_ptr<referee::Modifier> referee_;
  dev::Bug bug_;
  std::unique_ptr<machine::KavexServer> match_;
  std::shared_ptr<server::ConnectionTracker> tracker_ = std::make_shared<server::ConnectionTracker>();
  std::unique_ptr<server::GameServer> game_;
  std::unique_ptr<server::GrpcHost> host_;
  std::unique_ptr<base::Listener> listener_;
  std::string target_;
  std::thread serve_;
  std::thread match_thread_;
  std::shared_ptr<grpc::Channel> health_channel_;
  std::vector<std::unique_ptr<Bot>> bots_;
};

TEST_F(MatchEndpointTest, AWholeMatchThroughTheServices) {
  health_channel_ = Connect();
  EXPECT_EQ(Health(), HealthCheckResponse::NOT_SERVING) << "the match has not started";

  // A watcher from the very start.
  auto watcher_channel = Connect();
  grpc::ClientContext watch_ctx;
  WatcherRequest wreq;
  wreq.set_uuid("first");
  auto watch = Broadcast::NewStub(watcher_channel)->OnEvent(&watch_ctx, wreq);
  watch->WaitForInitialMetadata();
  std::vector<GameEvent> events;
  std::mutex events_mu;
  std::condition_variable events_cv;
  std::thread watch_thread([&] {
    GameEvent e;
    while (watch->Read(&e)) {
      std::lock_guard lock(events_mu);
      events.push_back(e);
      events_cv.notify_all();
    }
  });
  auto wait_event = [&](auto pred) {
    std::unique_lock lock(events_mu);
    return events_cv.wait_for(lock, kWait, [&] {
      for (const auto& e : events) {
        if (pred(e)) return true;
      }
      return false;
    });
  };

  match_thread_ = std::thread([this] { match_->Start(); });
  ASSERT_TRUE(wait_event([](const GameEvent& e) {
    return e.has_state_change() && e.state_change().new_state() == GameSnapshot::WAITING;
  }));
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING) << "WAITING";

  JoinAll();
  // Full teams: the match is ready but waits for a watcher's StartGame.
  ASSERT_TRUE(wait_event([](const GameEvent& e) {
    return e.has_state_change() && e.state_change().new_state() == GameSnapshot::GET_READY;
  }));
  EXPECT_TRUE(sink_->WaitFor("waiting master watcher request starting the game", kWait));
  {
    std::lock_guard lock(events_mu);
    for (const auto& e : events) {
      EXPECT_FALSE(e.has_state_change() && e.state_change().new_state() == GameSnapshot::LISTENING)
          << "no kick-off before StartGame";
    }
  }
  {
    grpc::ClientContext ctx;
    GameSetup setup;
    ASSERT_TRUE(Broadcast::NewStub(Connect())->StartGame(&ctx, StartRequest(), &setup).ok());
    EXPECT_EQ(setup.game_duration(), 6000u);
  }

  // The match plays: a bot's orders on its own connection are enqueued, the
  // same orders from another connection are not its orders.
  Bot& home7 = *bots_[6];
  std::optional<GameSnapshot> listening = home7.WaitSnapshot(GameSnapshot::LISTENING);
  ASSERT_TRUE(listening);
  OrderSet orders;
  orders.set_turn(listening->turn());
  orders.add_orders()->mutable_move()->mutable_velocity()->set_speed(10);
  orders.mutable_orders(0)->mutable_move()->mutable_velocity()->mutable_direction()->set_x(100);
  {
    grpc::ClientContext ctx;
    OrderResponse resp;
    ASSERT_TRUE(Game::NewStub(home7.channel)->SendOrders(&ctx, orders, &resp).ok());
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
  for (auto& bot : bots_) {
    auto status = bot->WaitEnd();
    ASSERT_TRUE(status) << bot->number;
    EXPECT_TRUE(status->ok()) << bot->number << ": " << status->error_code() << " " << status->error_message();
  }
  ASSERT_TRUE(wait_event([](const GameEvent& e) {
    return e.has_game_over() && e.game_over().reason() == EventGameOver::EXTERNAL_REQUEST;
  }));
  EXPECT_EQ(Health(), HealthCheckResponse::SERVING) << "OVER";
  // Each dropped player is announced; the last of them is the last event.
  ASSERT_TRUE(wait_event([&](const GameEvent&) {
    int lost = 0;
    for (const auto& e : events) lost += e.has_lost_player();
    return lost == field::FullMatchPlayers;
  }));
  rules::EventFramePtr last = broadcaster_->LastEvent();
  ASSERT_TRUE(last && last->Message().has_lost_player());

  // A watcher after the end gets that last event, then nothing.
  auto late_channel = Connect();
  grpc::ClientContext late_ctx;
  auto late = Broadcast::NewStub(late_channel)->OnEvent(&late_ctx, wreq);
  GameEvent first;
  ASSERT_TRUE(late->Read(&first));
  EXPECT_EQ(first.SerializeAsString(), last->Bytes());
  host_->Stop();
  GameEvent more;
  EXPECT_FALSE(late->Read(&more));
  watch_thread.join();
}

}  // namespace
}  // namespace kavex
