// Bots for tests on the Game service: each joins over a connection of its
// own at its starting place, answers the LISTENING snapshots its policy
// allows with an empty order set (nobody moves), and reports the turns it
// answers. A squad is the 22 of a match.
//
// Thread-safety: Progress and BotPolicy may be used from any thread; a Bot's
// and a squad's methods too, except that Play and Stop belong to the thread
// that made it.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server.grpc.pb.h"
#include "support/wait.h"

namespace kavex::e2e {

// The highest turn any bot has answered.
class Progress {
 public:
  void Saw(uint32_t turn);
  // Whether some bot answered `turn` or a later one before `limit` passed.
  bool WaitForTurn(uint32_t turn, std::chrono::milliseconds limit = kWait);

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  uint32_t turn_ = 0;  // guarded by mu_
};

// Which turns the bots answer; a test may change it while they play.
struct BotPolicy {
  std::atomic<uint32_t> from_turn{0};  // none before this turn
  std::atomic<bool> silent{false};     // none at all
  bool Sends(uint32_t turn) const { return !silent && turn >= from_turn; }
};

class Bot {
 public:
  // `progress` and `policy` (none: every turn) must outlive the bot.
  Bot(const std::string& address, Team::Side side, uint32_t number, Progress* progress = nullptr,
      const BotPolicy* policy = nullptr);
  ~Bot() { Stop(); }
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Joins (waiting for the server, as a real bot dials first) and plays on a
  // thread of its own.
  void Play();
  // Ends its calls and waits for its thread.
  void Stop();

  Team::Side side() const { return side_; }
  uint32_t number() const { return number_; }
  // Its own connection: what it sends there is its player's.
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  // Whether it was given a snapshot.
  bool joined() const { return joined_; }
  // Why the call ended without a snapshot (empty while it has not).
  std::string refusal();
  // The latest snapshot in `state` it was given, waiting up to `limit`.
  std::optional<GameSnapshot> WaitSnapshot(GameSnapshot::State state, std::chrono::milliseconds limit = kWait);
  // The status its call ended with, waiting up to `limit` for the end.
  std::optional<grpc::Status> WaitEnd(std::chrono::milliseconds limit = kWait);

 private:
  void Answer(const GameSnapshot& snapshot);

  const Team::Side side_;
  const uint32_t number_;
  Progress* const progress_;
  const BotPolicy* const policy_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<Game::Stub> stub_;
  JoinRequest request_;
  grpc::ClientContext join_;
  std::thread thread_;
  std::atomic<bool> joined_{false};

  std::mutex mu_;
  std::condition_variable changed_;
  grpc::ClientContext* sending_ = nullptr;                 // guarded by mu_
  bool stopping_ = false;                                  // guarded by mu_
  std::map<GameSnapshot::State, GameSnapshot> latest_;     // guarded by mu_
  std::optional<grpc::Status> end_;                        // guarded by mu_
};

// The 22 bots of a match (home 1 to 11, then away), all playing from the
// start, with the progress they share.
class BotSquad {
 public:
  // `policy` (none: every turn) must outlive the squad.
  explicit BotSquad(const std::string& address, const BotPolicy* policy = nullptr);
  ~BotSquad() { Stop(); }

  bool WaitForTurn(uint32_t turn, std::chrono::milliseconds limit = kWait) {
    return progress_.WaitForTurn(turn, limit);
  }
  // Why the bots that were refused were refused, a line each.
  std::string Refusals();
  // How many were given a snapshot.
  size_t Joined();
  void Stop();
  Bot& Player(Team::Side side, uint32_t number) { return *bots_.at((side == Team::HOME ? 0 : 11) + number - 1); }
  const std::vector<std::unique_ptr<Bot>>& bots() const { return bots_; }

 private:
  Progress progress_;
  std::vector<std::unique_ptr<Bot>> bots_;
};

}  // namespace kavex::e2e
