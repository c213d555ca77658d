// Cost of one Broadcaster::Send of an event carrying a full 22-player
// snapshot: to real gRPC watchers over loopback (each on its own connection,
// reading on a thread of its own), and to in-memory listeners (the fan-out
// alone). Send only queues the event for gRPC watchers: an iteration there
// lasts until every watcher's transport has taken it (Flush), as a Send once
// did.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "events/broadcaster.h"
#include "field/match.h"
#include "support/channel.h"
#include "support/watcher.h"

namespace kavex::events {
namespace {

GameEvent FullEvent() {
  GameEvent e;
  GameSnapshot& s = *e.mutable_game_snapshot();
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(1234);
  for (Team* team : {s.mutable_home_team(), s.mutable_away_team()}) {
    const bool home = team == s.mutable_home_team();
    team->set_name(home ? "Home Team" : "Away Team");
    team->set_side(home ? Team::HOME : Team::AWAY);
    team->set_score(2);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(team->side());
      p->mutable_position()->set_x(static_cast<int32_t>(1500 * n + 37));
      p->mutable_position()->set_y(static_cast<int32_t>(800 * n + 11));
      p->mutable_init_position()->set_x(static_cast<int32_t>(1500 * n));
      p->mutable_init_position()->set_y(static_cast<int32_t>(800 * n));
      p->mutable_velocity()->mutable_direction()->set_x(70.710678);
      p->mutable_velocity()->mutable_direction()->set_y(-70.710678);
      p->mutable_velocity()->set_speed(100);
    }
  }
  s.mutable_ball()->mutable_position()->set_x(10000);
  s.mutable_ball()->mutable_position()->set_y(5000);
  *s.mutable_ball()->mutable_holder() = s.home_team().players(6);
  s.mutable_shot_clock()->set_remaining_turns(240);
  e.mutable_state_change()->set_previous_state(GameSnapshot::GET_READY);
  e.mutable_state_change()->set_new_state(GameSnapshot::LISTENING);
  return e;
}

// One Send per iteration; a fresh frame each time (built outside the timing)
// so that the single serialization is part of the cost, as in a match.
void SendLoop(benchmark::State& state, Broadcaster& broadcaster, bool flush) {
  const GameEvent event = FullEvent();
  for (auto _ : state) {
    state.PauseTiming();
    rules::EventFramePtr frame = proto::Freeze(event);
    state.ResumeTiming();
    broadcaster.Send(std::move(frame));
    if (flush) broadcaster.Flush(std::chrono::seconds(30));
  }
  state.counters["event_bytes"] = static_cast<double>(event.ByteSizeLong());
}

void BM_SendToGrpcWatchers(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  Broadcaster broadcaster(base::Logger(), config::Configuration{});
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(broadcaster.Service());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();

  // Each watcher reads every event and keeps none.
  std::vector<std::unique_ptr<e2e::Watcher>> list;
  for (int i = 0; i < watchers; i++) {
    list.push_back(std::make_unique<e2e::Watcher>(
        e2e::LocalAddress(port), e2e::WatcherOptions{.uuid = "", .keep = false, .on_event = nullptr}));
    if (!list.back()->WaitSubscribed()) state.SkipWithError("a watcher could not subscribe");
  }

  SendLoop(state, broadcaster, true);
  state.counters["watchers"] = watchers;

  list.clear();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}
BENCHMARK(BM_SendToGrpcWatchers)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

class NullListener : public rules::EventListener {
 public:
  base::Error OnSend(const rules::EventFramePtr& event) override {
    benchmark::DoNotOptimize(event->Bytes().size());
    return {};
  }
};

void BM_SendToMemoryListeners(benchmark::State& state) {
  Broadcaster broadcaster(base::Logger(), config::Configuration{});
  for (int i = 0; i < state.range(0); i++) broadcaster.AddListener(std::make_shared<NullListener>());
  SendLoop(state, broadcaster, false);
}
BENCHMARK(BM_SendToMemoryListeners)->Arg(1)->Arg(4)->Arg(16)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavex::events
