// The floor: the message pattern of a match over the same gRPC stack, with
// no game at all. It serves kavex.Game as the match server does (JoinATeam a
// callback-API stream writing pre-serialized bytes, SendOrders a callback-API
// unary handler) and, once 22 players have joined, plays `--turns` turns: each
// turn serializes one real 22-player snapshot (state LISTENING, the turn's
// number) once, writes it to the 22 streams, and waits for the turn's 22
// order sets (counted; a set for another turn is refused with WRONG_TURN and
// not counted) and for the 22 writes to be done before the next turn. Then
// it ends every stream with OK, writes its timings in the form of
// match::TurnStats (fan-out start to the 22nd order set; the PLAYING
// column is zero) and exits; with `--hold yes`, only once it gets SIGTERM
// (its threads, gRPC's among them, are kept until then to be looked at).
//
//   floor_server --port 5000 --turns 5999 --stats floor.txt [--hold yes]
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "field/match.h"
#include "full_snapshot.h"
#include "match/turn_stats.h"
#include "server.grpc.pb.h"

namespace kavex::bench {
namespace {

constexpr int kPlayers = field::FullMatchPlayers;
constexpr auto kTurnLimit = std::chrono::seconds(10);  // a turn that takes longer ends the run

// The bytes as a gRPC buffer, without copying them, as the match server
// hands a frozen snapshot to each player's stream.
grpc::ByteBuffer SharedBuffer(const std::shared_ptr<const std::string>& bytes) {
  using Keep = std::shared_ptr<const std::string>;
  grpc::Slice slice(
      const_cast<char*>(bytes->data()), bytes->size(), [](void* p) { delete static_cast<Keep*>(p); }, new Keep(bytes));
  return grpc::ByteBuffer(&slice, 1);
}

class Floor;

class PlayerReactor : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit PlayerReactor(Floor& floor) : floor_(floor) {}
  void OnWriteDone(bool ok) override;
  void OnCancel() override;
  void OnDone() override;

 private:
  Floor& floor_;
};

class Floor : public Game::WithCallbackMethod_SendOrders<Game::WithRawCallbackMethod_JoinATeam<Game::Service>> {
 public:
  grpc::ServerWriteReactor<grpc::ByteBuffer>* JoinATeam(grpc::CallbackServerContext*,
                                                        const grpc::ByteBuffer*) override {
    auto* reactor = new PlayerReactor(*this);
    std::lock_guard lock(mu_);
    players_.push_back(reactor);
    live_++;
    cv_.notify_all();
    return reactor;
  }

  grpc::ServerUnaryReactor* SendOrders(grpc::CallbackServerContext* context, const OrderSet* request,
                                       OrderResponse* response) override {
    TakeOrders(*request, response);
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

  void TakeOrders(const OrderSet& order_set, OrderResponse* response) {
    std::lock_guard lock(mu_);
    if (order_set.turn() != turn_) {
      response->set_code(OrderResponse::WRONG_TURN);
      return;
    }
    if (++orders_ == kPlayers) {
      last_order_ = std::chrono::steady_clock::now();
      cv_.notify_all();
    }
    response->set_code(OrderResponse::SUCCESS);
    response->set_details("enqueued");
  }

  // Plays the turns; false when players did not come or a turn stalled.
  bool Run(uint32_t turns, match::TurnStats& stats) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return players_.size() >= kPlayers; })) {
        std::fprintf(stderr, "floor: only %zu players joined\n", players_.size());
        return false;
      }
    }
    GameSnapshot snapshot = FullSnapshot(1);
    for (uint32_t turn = 1; turn <= turns; turn++) {
      const auto start = std::chrono::steady_clock::now();
      snapshot.set_turn(turn);
      auto bytes = std::make_shared<const std::string>(snapshot.SerializeAsString());
      {
        std::lock_guard lock(mu_);
        turn_ = turn;
        orders_ = 0;
        writes_ = 0;
        buffers_.resize(players_.size());
        for (size_t i = 0; i < players_.size(); i++) {
          buffers_[i] = SharedBuffer(bytes);
          players_[i]->StartWrite(&buffers_[i]);
        }
      }
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kTurnLimit, [&] { return orders_ == kPlayers && writes_ == kPlayers; })) {
        std::fprintf(stderr, "floor: turn %u stalled (%d order sets, %d writes done)\n", turn, orders_, writes_);
        return false;
      }
      const auto end = std::chrono::steady_clock::now();
      match::TurnTiming timing;
      timing.turn = turn;
      timing.fanout_to_last_order_ns = (last_order_ - start).count();
      timing.playing_ns = 0;
      timing.orders = kPlayers;
      stats.Record(timing, start, end);
    }
    return true;
  }

  // Ends every stream with OK and waits until the calls are done.
  void FinishAll() {
    std::unique_lock lock(mu_);
    for (PlayerReactor* p : players_) p->Finish(grpc::Status::OK);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return live_ == 0; });
  }

  void WriteDone() {
    std::lock_guard lock(mu_);
    if (++writes_ == kPlayers) cv_.notify_all();
  }
  void CallDone(PlayerReactor* reactor) {
    std::lock_guard lock(mu_);
    live_--;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<PlayerReactor*> players_;    // guarded by mu_
  std::vector<grpc::ByteBuffer> buffers_;  // the writes of the turn, one per player
  int live_ = 0;                           // calls not done yet
  uint32_t turn_ = 0;
  int orders_ = 0;
  int writes_ = 0;
  std::chrono::steady_clock::time_point last_order_;
};

void PlayerReactor::OnWriteDone(bool ok) {
  if (!ok) std::fprintf(stderr, "floor: a write failed\n");
  floor_.WriteDone();
}
void PlayerReactor::OnCancel() {}
void PlayerReactor::OnDone() {
  floor_.CallDone(this);
  delete this;
}

int Main(int argc, char** argv) {
  base::DisableLockCycleDetection();
  int port = 0;
  uint32_t turns = 5999;
  std::string stats_path;
  bool hold = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::atoi(argv[i + 1]);
    } else if (flag == "--turns") {
      turns = static_cast<uint32_t>(std::atoi(argv[i + 1]));
    } else if (flag == "--stats") {
      stats_path = argv[i + 1];
    } else if (flag == "--hold") {
      hold = std::strcmp(argv[i + 1], "yes") == 0;
    }
  }
  if (port == 0 || stats_path.empty()) {
    std::fprintf(stderr, "usage: floor_server --port N --stats FILE [--turns N]\n");
    return 2;
  }
  // SIGTERM is taken by sigwait below, in whichever thread it arrives.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  if (hold) pthread_sigmask(SIG_BLOCK, &term, nullptr);
  Floor floor;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("0.0.0.0:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.RegisterService(&floor);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "floor: cannot listen on port %d\n", port);
    return 1;
  }
  match::TurnStats stats(turns);
  const bool played = floor.Run(turns, stats);
  floor.FinishAll();
  base::Error written = stats.WriteFile(stats_path);
  if (hold) {
    int sig = 0;
    sigwait(&term, &sig);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  if (written) {
    std::fprintf(stderr, "floor: %s\n", written.Message().c_str());
    return 1;
  }
  return played ? 0 : 1;
}

}  // namespace
}  // namespace kavex::bench

int main(int argc, char** argv) { return kavex::bench::Main(argc, argv); }
