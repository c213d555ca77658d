// The Broadcast service with real gRPC watchers over loopback.
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "broadcast.grpc.pb.h"
#include "events/broadcaster.h"
#include "field/match.h"

namespace kavex::events {
namespace {

using namespace std::chrono_literals;
constexpr auto kWait = std::chrono::seconds(20);  // generous: the machine is shared

// A full match snapshot: 22 players with positions and velocities.
GameSnapshot FullSnapshot(uint32_t turn) {
  GameSnapshot s;
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(turn);
  for (Team* team : {s.mutable_home_team(), s.mutable_away_team()}) {
    team->set_name(team == s.mutable_home_team() ? "Home Team" : "Away Team");
    team->set_side(team == s.mutable_home_team() ? Team::HOME : Team::AWAY);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(team->side());
      p->mutable_position()->set_x(static_cast<int32_t>(1000 * n + turn));
      p->mutable_position()->set_y(static_cast<int32_t>(700 * n));
      p->mutable_init_position()->set_x(static_cast<int32_t>(1000 * n));
      p->mutable_init_position()->set_y(static_cast<int32_t>(700 * n));
      p->mutable_velocity()->mutable_direction()->set_x(70.71);
      p->mutable_velocity()->mutable_direction()->set_y(-70.71);
      p->mutable_velocity()->set_speed(100);
    }
  }
  s.mutable_ball()->mutable_position()->set_x(10000);
  s.mutable_ball()->mutable_position()->set_y(5000);
  return s;
}

rules::EventFramePtr StateEvent(uint32_t turn) {
  GameEvent e;
  *e.mutable_game_snapshot() = FullSnapshot(turn);
  e.mutable_state_change()->set_previous_state(GameSnapshot::GET_READY);
  e.mutable_state_change()->set_new_state(GameSnapshot::LISTENING);
  return proto::Freeze(std::move(e));
}

// A Broadcaster serving kavex.Broadcast on a loopback port.
class BroadcastServiceTest : public ::testing::Test {
 protected:
  void Start(config::Configuration config, BroadcasterOptions options = {}) {
    broadcaster_ = NewBroadcaster(base::Logger(sink_), std::move(config), std::move(options));
    grpc::ServerBuilder builder;
    int port = 0;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    builder.RegisterService(broadcaster_->Service());
    server_ = builder.BuildAndStart();
    ASSERT_TRUE(server_);
    target_ = "127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 1s);
    server_.reset();
    broadcaster_.reset();
  }

  std::shared_ptr<grpc::Channel> Connect(grpc::ChannelArguments args = {}) {
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(target_, grpc::InsecureChannelCredentials(), args);
  }

  struct Watcher {
    std::shared_ptr<grpc::Channel> channel;
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<GameEvent>> reader;
    // Turns of the events read so far.
    std::vector<uint32_t> ReadTurns(size_t n) {
      std::vector<uint32_t> turns;
      GameEvent e;
      while (turns.size() < n && reader->Read(&e)) turns.push_back(e.game_snapshot().turn());
      return turns;
    }
  };
  // Subscribes and waits until the server confirmed the subscription.
  std::unique_ptr<Watcher> Subscribe(const std::string& uuid, grpc::ChannelArguments args = {}) {
    auto w = std::make_unique<Watcher>();
    w->channel = Connect(args);
    WatcherRequest req;
    req.set_uuid(uuid);
    w->reader = Broadcast::NewStub(w->channel)->OnEvent(&w->ctx, req);
    w->reader->WaitForInitialMetadata();
    return w;
  }

  std::shared_ptr<base::MemorySink> sink_ = std::make_shared<base::MemorySink>();
  std::unique_ptr<Broadcaster> broadcaster_;
  std::unique_ptr<grpc::Server> server_;
  std::string target_;
};

TEST_F(BroadcastServiceTest, AMidMatchWatcherGetsTheLastEventFirstThenEveryEvent) {
  Start(config::Configuration{});
  auto early = Subscribe("early");
  broadcaster_->Send(StateEvent(1));
  broadcaster_->Send(StateEvent(2));
  auto late = Subscribe("late");
  broadcaster_->Send(StateEvent(3));
  EXPECT_EQ(early->ReadTurns(3), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(late->ReadTurns(2), (std::vector<uint32_t>{2, 3}));

  GameEvent e;
  // The event's bytes are the frozen frame's, unchanged.
  broadcaster_->Send(StateEvent(4));
  ASSERT_TRUE(late->reader->Read(&e));
  EXPECT_EQ(e.SerializeAsString(), StateEvent(4)->Bytes());
}

// The arrival hook hears of each watcher once it is registered, with its
// uuid and call metadata.
TEST_F(BroadcastServiceTest, TheArrivalHookHearsOfRegisteredWatchersWithTheirMetadata) {
  absl::Mutex mu;
  std::vector<WatcherArrival> arrivals;
  std::vector<size_t> registered;  // listeners registered when each arrival was heard of
  BroadcasterOptions options;
  options.WatcherSubscribed = [&](const WatcherArrival& a) {
    const size_t count = broadcaster_->ListenerCount();
    absl::MutexLock lock(&mu);
    arrivals.push_back(a);
    registered.push_back(count);
  };
  Start(config::Configuration{}, std::move(options));

  auto w = std::make_unique<Watcher>();
  w->channel = Connect();
  w->ctx.AddMetadata("x-watcher-kind", "test");
  WatcherRequest req;
  req.set_uuid("tagged");
  w->reader = Broadcast::NewStub(w->channel)->OnEvent(&w->ctx, req);
  auto plain = Subscribe("plain");

  absl::MutexLock lock(&mu);
  const auto both = [&] { return arrivals.size() == 2; };
  ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(&both), absl::FromChrono(kWait)));
  std::map<std::string, std::multimap<std::string, std::string>> by_uuid;
  for (size_t i = 0; i < arrivals.size(); i++) {
    by_uuid[arrivals[i].uuid] = arrivals[i].metadata;
    EXPECT_GE(registered[i], 1u);
  }
  ASSERT_EQ(by_uuid.count("tagged"), 1u);
  ASSERT_EQ(by_uuid.count("plain"), 1u);
  auto tag = by_uuid["tagged"].find("x-watcher-kind");
  ASSERT_NE(tag, by_uuid["tagged"].end());
  EXPECT_EQ(tag->second, "test");
  EXPECT_EQ(by_uuid["plain"].count("x-watcher-kind"), 0u);
}

// A watcher whose request does not decode is refused at once and never
// subscribed: its call does not last until its deadline.
TEST_F(BroadcastServiceTest, AnUnreadableWatcherRequestEndsAtOnceAndSubscribesNobody) {
  Start(config::Configuration{});
  const std::string broken("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
  const std::string not_utf8("\x0a\x01\xff");  // a uuid holding the byte ff
  for (const std::string& bytes : {broken, not_utf8}) {
    grpc::GenericStub stub(Connect());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + kWait);
    grpc::CompletionQueue cq;
    void* tag = nullptr;
    bool ok = false;
    auto call = stub.PrepareCall(&ctx, "/kavex.Broadcast/OnEvent", &cq);
    call->StartCall(&ctx);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    grpc::Slice slice(bytes);
    call->WriteLast(grpc::ByteBuffer(&slice, 1), grpc::WriteOptions(), &ctx);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    grpc::ByteBuffer event;
    call->Read(&event, &event);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_FALSE(ok) << "no event for a refused watcher";
    grpc::Status status;
    call->Finish(&status, &status);
    ASSERT_TRUE(cq.Next(&tag, &ok));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
    EXPECT_EQ(status.error_message(), "unreadable kavex.WatcherRequest");
    EXPECT_EQ(broadcaster_->ListenerCount(), 0u);
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

TEST_F(BroadcastServiceTest, AWatcherAfterTheEndGetsTheLastEventAndThenNothing) {
  Start(config::Configuration{});
  broadcaster_->Send(StateEvent(1));
  GameEvent over;
  *over.mutable_game_snapshot() = FullSnapshot(6000);
  over.mutable_game_over()->set_reason(EventGameOver::TIME_IS_OVER);
  broadcaster_->Send(proto::Freeze(over));

  auto watcher = Subscribe("after");
  GameEvent e;
  ASSERT_TRUE(watcher->reader->Read(&e));
  EXPECT_TRUE(e.has_game_over());
  // Nothing else arrives: the next read only ends when the server goes away.
  std::thread stop([&] { server_->Shutdown(std::chrono::system_clock::now() + 100ms); });
  EXPECT_FALSE(watcher->reader->Read(&e));
  stop.join();
}

TEST_F(BroadcastServiceTest, TwoWatchersGetEverythingAndAFailingOneDoesNotStopTheOther) {
  Start(config::Configuration{});
  auto a = Subscribe("a");
  auto b = Subscribe("b");
  for (uint32_t t = 1; t <= 3; t++) broadcaster_->Send(StateEvent(t));
  EXPECT_EQ(a->ReadTurns(3), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(b->ReadTurns(3), (std::vector<uint32_t>{1, 2, 3}));

  a->ctx.TryCancel();  // a's stream fails from now on
  EXPECT_TRUE(sink_->WaitFor("broadcast client connection closed (uuid a): context canceled", kWait));
  for (uint32_t t = 4; t <= 6; t++) broadcaster_->Send(StateEvent(t));
  EXPECT_EQ(b->ReadTurns(3), (std::vector<uint32_t>{4, 5, 6}));
  EXPECT_EQ(broadcaster_->ListenerCount(), 1u) << "a ended its call: removed";
}

TEST_F(BroadcastServiceTest, StartGameOpensTheGateOnlyInWaitMode) {
  Start(config::Configuration{});
  auto stub = Broadcast::NewStub(Connect());
  {
    grpc::ClientContext ctx;
    GameSetup setup;
    grpc::Status status = stub->StartGame(&ctx, StartRequest(), &setup);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(status.error_message(), "game server is not on 'wait' starting mode");
  }
  TearDown();

  config::Configuration config;
  config.StartingMode = config::kStartWait;
  Start(config);
  stub = Broadcast::NewStub(Connect());
  base::SignalPtr kick_off = broadcaster_->StartPlaying();
  EXPECT_FALSE(kick_off->Fired());
  for (int call = 0; call < 2; call++) {
    grpc::ClientContext ctx;
    GameSetup setup;
    ASSERT_TRUE(stub->StartGame(&ctx, StartRequest(), &setup).ok());
    EXPECT_EQ(setup.start_mode(), GameSetup::WAIT);
    EXPECT_EQ(setup.game_duration(), 6000u);
  }
  EXPECT_TRUE(kick_off->WaitFor(kWait));
  EXPECT_TRUE(broadcaster_->StartPlaying()->Fired()) << "later kick-offs do not wait";
}

TEST_F(BroadcastServiceTest, GetGameSetupAnnouncesTheMatchSettings) {
  struct Case {
    base::Duration listening;
    uint32_t ms;
  };
  for (Case c : {Case{1500us, 1}, Case{50ms, 50}}) {
    config::Configuration config;
    config.ListeningDuration = c.listening;
    config.ListeningMode = config::kListeningRush;
    Start(config);
    grpc::ClientContext ctx;
    GameSetup setup;
    ASSERT_TRUE(Broadcast::NewStub(Connect())->GetGameSetup(&ctx, WatcherRequest(), &setup).ok());
    EXPECT_EQ(setup.listening_duration(), c.ms);
    EXPECT_EQ(setup.game_duration(), 6000u);
    EXPECT_EQ(setup.listening_mode(), GameSetup::RUSH);
    EXPECT_EQ(setup.protocol_version(), "0.0.1");
    TearDown();
  }
}

// A watcher that stops reading for a while (within the bound) is not waited
// for: the match's Sends return while its writes are still queued, and once
// it reads again it gets every event, in order.
TEST_F(BroadcastServiceTest, AWatcherBehindIsNotWaitedForAndLaterGetsEveryEventInOrder) {
  config::Configuration config;
  config.WatcherDeliveryLimit = 120s;  // never reached here
  Start(config);
  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto paused = Subscribe("paused", small_window);

  constexpr uint32_t kEvents = 3000;  // far more than its window holds
  for (uint32_t turn = 1; turn <= kEvents; turn++) broadcaster_->Send(StateEvent(turn));
  EXPECT_FALSE(broadcaster_->Flush(0ms)) << "the Sends returned with writes still queued";

  std::vector<uint32_t> turns = paused->ReadTurns(kEvents);
  ASSERT_EQ(turns.size(), kEvents);
  for (uint32_t t = 1; t <= kEvents; t++) ASSERT_EQ(turns[t - 1], t);
  EXPECT_TRUE(broadcaster_->Flush(kWait));
  EXPECT_EQ(broadcaster_->ListenerCount(), 1u);
  EXPECT_FALSE(sink_->Contains("subscription ended"));
}

// The backlog counts an event once, however many watchers it waits for, until
// the last of them has it or is gone: a watcher cancelled with events queued
// must not hold a producer's backlog forever.
TEST_F(BroadcastServiceTest, TheBacklogCountsEachEventUntilEveryWatcherHasItOrIsGone) {
  config::Configuration config;
  config.WatcherDeliveryLimit = 120s;  // never reached here
  Start(config);
  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto reading = Subscribe("reading", small_window);
  auto leaving = Subscribe("leaving", small_window);

  constexpr uint32_t kEvents = 1000;  // far more than a window holds
  for (uint32_t turn = 1; turn <= kEvents; turn++) broadcaster_->Send(StateEvent(turn));
  EXPECT_TRUE(broadcaster_->WaitBacklog(kEvents, 0ms)) << "an event counts once for both watchers";
  EXPECT_FALSE(broadcaster_->WaitBacklog(kEvents / 2, 0ms)) << "neither watcher has read";

  leaving->ctx.TryCancel();
  ASSERT_EQ(reading->ReadTurns(kEvents).size(), kEvents);
  EXPECT_TRUE(broadcaster_->WaitBacklog(0, kWait)) << "the events queued for the cancelled watcher still count";
  EXPECT_TRUE(broadcaster_->Flush(0ms));
}

// A watcher that never reads fills its flow-control window; from then on each
// write to it waits. The match must go on after the delivery bound, the other
// watcher must get every event, and the stalled one must learn why its call
// ended.
TEST_F(BroadcastServiceTest, AStalledWatcherIsDroppedAfterTheBoundAndTheMatchGoesOn) {
  config::Configuration config;
  config.WatcherDeliveryLimit = 200ms;
  Start(config);

  grpc::ChannelArguments small_window;
  small_window.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  small_window.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 16 * 1024);
  auto stalled = Subscribe("stalled", small_window);
  auto healthy = Subscribe("healthy");

  std::vector<uint32_t> healthy_turns;
  std::thread reader([&] {
    GameEvent e;
    while (healthy->reader->Read(&e)) {
      healthy_turns.push_back(e.game_snapshot().turn());
      if (e.has_game_over()) break;
    }
  });

  // The match: events until the stalled watcher has been dropped.
  const auto start = base::Clock::now();
  uint32_t turn = 0;
  while (broadcaster_->ListenerCount() == 2 && turn < 100000) broadcaster_->Send(StateEvent(++turn));
  GameEvent over;
  *over.mutable_game_snapshot() = FullSnapshot(++turn);
  over.mutable_game_over();
  broadcaster_->Send(proto::Freeze(over));
  const auto took = base::Clock::now() - start;
  reader.join();

  EXPECT_EQ(broadcaster_->ListenerCount(), 1u);
  EXPECT_TRUE(sink_->Contains("took longer than 200ms to receive an event: subscription ended"));
  ASSERT_EQ(healthy_turns.size(), turn) << "the healthy watcher got every event";
  for (uint32_t t = 1; t <= turn; t++) ASSERT_EQ(healthy_turns[t - 1], t);
  EXPECT_LT(took, 60s) << "the match waited on the stalled watcher beyond the bound";

  // What the stalled client sees when it reads at last: the events that were
  // already in its buffers, then the end of its call.
  GameEvent e;
  uint32_t read = 0;
  while (stalled->reader->Read(&e)) read++;
  grpc::Status status = stalled->reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_EQ(status.error_message(), "event not delivered within 200ms: the watcher is too slow, subscription ended");
  EXPECT_LT(read, turn);
  std::printf("stalled watcher: %u of %u events sent before it was dropped were readable; status %d \"%s\"\n", read,
              turn, status.error_code(), status.error_message().c_str());
}

}  // namespace
}  // namespace kavex::events
