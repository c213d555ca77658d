// The 22 players of a match made with the bot client kit, for tests and
// benchmarks: each kit client on a gRPC connection of its own, playing on a
// thread of its own; and the bot that benchmarks give them all.
//
// Header-only: what includes it links the kit (kavex_botclient).
//
// Thread-safety: a squad belongs to the thread that made it; its players
// run on their own threads until it stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "botclient/botclient.h"
#include "support/formation.h"

namespace kavex::e2e {

// The client of player (side, number) at `address` at its starting place,
// logging nowhere.
inline base::Result<std::unique_ptr<botclient::Client>> NewKitClient(const std::string& address, Team::Side side,
                                                                     uint32_t number, const Point& place) {
  botclient::Config config;
  config.GRPCAddress = address;
  config.Insecure = true;
  config.TeamSide = side;
  config.Number = number;
  config.InitialPosition = place;
  return botclient::NewClient(config, botclient::DiscardLogger());
}

// Answers every snapshot at once: towards the ball at full speed (or stay,
// when on it), and catch. Stateless: one may serve every client.
class NoThinkBot : public botclient::RawBot {
 public:
  void GetReadyHandler(const base::ContextPtr&, const botclient::SnapshotInspector*) override {}
  base::Result<botclient::TurnOrders> TurnHandler(const base::ContextPtr&,
                                                   const botclient::SnapshotInspector* inspector) override {
    botclient::TurnOrders turn;
    if (inspector == nullptr || inspector->GetBall() == nullptr) return turn;
    if (auto move = inspector->MakeOrderMoveMaxSpeed(inspector->GetBall()->position()); move.ok()) {
      turn.orders.emplace_back(*move);
    } else if (auto stop = inspector->MakeOrderMoveToStop()) {
      turn.orders.emplace_back(*stop);
    }
    turn.orders.emplace_back(inspector->MakeOrderCatch());
    return turn;
  }
};

class KitSquad {
 public:
  struct Player {
    std::unique_ptr<botclient::Client> client;
    std::unique_ptr<botclient::RawBot> own_bot;  // when the squad keeps the bot
    botclient::RawBot* bot = nullptr;
    base::Error result;  // what Play returned, once it has
    std::thread thread;
  };
  // Where player (side, number) starts.
  using Place = std::function<Point(Team::Side, uint32_t)>;
  // Readies a new client (its sender may be replaced) and gives the bot it
  // plays: set `own_bot` for the squad to keep it, or `bot` to one that
  // outlives the squad.
  using Ready = std::function<void(Player&, Team::Side, uint32_t)>;

  ~KitSquad() {
    Stop();
    Join();
  }

  // Connects the 22 players (home 1 to 11, then away), each playing as soon
  // as it is made. The error of the first client that could not be made; the
  // ones before it play on.
  base::Error Start(const std::string& address, const Ready& ready, const Place& place = StartingPlace) {
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t number = 1; number <= 11; number++) {
        auto client = NewKitClient(address, side, number, place(side, number));
        if (!client.ok()) return client.error();
        auto player = std::make_unique<Player>();
        player->client = std::move(*client);
        ready(*player, side, number);
        if (player->own_bot) player->bot = player->own_bot.get();
        player->thread = std::thread([this, raw = player.get()] {
          base::Error result = raw->client->Play(*raw->bot);
          std::lock_guard lock(mu_);
          raw->result = std::move(result);
          ended_++;
          changed_.notify_all();
        });
        players_.push_back(std::move(player));
      }
    }
    return {};
  }
  // The same bot for all 22.
  base::Error Start(const std::string& address, botclient::RawBot& bot, const Place& place = StartingPlace) {
    return Start(address, [&bot](Player& p, Team::Side, uint32_t) { p.bot = &bot; }, place);
  }

  // Whether every player's Play has returned within `limit`.
  bool WaitEnded(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_ == players_.size(); });
  }
  // Asks every client to stop.
  void Stop() {
    for (auto& p : players_) p->client->Stop();
  }
  // Waits for every player's thread; their results are then read freely.
  void Join() {
    for (auto& p : players_) {
      if (p->thread.joinable()) p->thread.join();
    }
  }
  const std::vector<std::unique_ptr<Player>>& players() const { return players_; }

 private:
  std::vector<std::unique_ptr<Player>> players_;
  std::mutex mu_;
  std::condition_variable changed_;
  size_t ended_ = 0;  // guarded by mu_
};

}  // namespace kavex::e2e
