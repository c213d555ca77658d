// Bots for end-to-end tests: each joins over its own gRPC connection,
// answers every LISTENING snapshot with an empty order set, and reports the
// turns it sees.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "server.grpc.pb.h"

namespace kavex::e2e {

// The highest turn any bot has seen.
class Progress {
 public:
  void Saw(uint32_t turn) {
    std::lock_guard lock(mu_);
    if (turn <= turn_) return;
    turn_ = turn;
    changed_.notify_all();
  }
  // Whether some bot saw `turn` before `limit` passed.
  bool WaitForTurn(uint32_t turn, std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return turn_ >= turn; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint32_t turn_ = 0;
};

// A bot that joins, answers every LISTENING snapshot with an empty order set
// and reports the turns it sees. Each bot has its own connection.
class Bot {
 public:
  Bot(const std::string& address, Team::Side side, uint32_t number, Progress& progress) : progress_(progress) {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    channel_ = grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
    stub_ = Game::NewStub(channel_);
    request_.set_team_side(side);
    request_.set_number(number);
    const int x = 5000 + static_cast<int>(number % 3) * 1000;
    request_.mutable_init_position()->set_x(side == Team::HOME ? x : 20000 - x);
    request_.mutable_init_position()->set_y(static_cast<int>(800 * number));
  }

  void Play() {
    // As a real bot dials before it joins: the call waits for the connection
    // instead of failing while it is being made.
    context_.set_wait_for_ready(true);
    thread_ = std::thread([this] {
      auto stream = stub_->JoinATeam(&context_, request_);
      GameSnapshot snapshot;
      while (stream->Read(&snapshot)) {
        joined_ = true;
        if (snapshot.state() != GameSnapshot::LISTENING) continue;
        OrderSet orders;
        orders.set_turn(snapshot.turn());
        OrderResponse response;
        grpc::ClientContext call;
        call.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
        stub_->SendOrders(&call, orders, &response);
        progress_.Saw(snapshot.turn());
      }
      const grpc::Status status = stream->Finish();
      if (!joined_) {
        std::lock_guard lock(mu_);
        refusal_ = std::to_string(status.error_code()) + " " + status.error_message();
      }
    });
  }
  // Why the call ended without a snapshot (empty while it has not).
  std::string refusal() {
    std::lock_guard lock(mu_);
    return refusal_;
  }

  ~Bot() { Stop(); }

  void Stop() {
    context_.TryCancel();
    if (thread_.joinable()) thread_.join();
  }
  bool joined() const { return joined_; }

 private:
  Progress& progress_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Game::Stub> stub_;
  JoinRequest request_;
  grpc::ClientContext context_;
  std::thread thread_;
  std::atomic<bool> joined_{false};
  std::mutex mu_;
  std::string refusal_;  // guarded by mu_
};

}  // namespace kavex::e2e
