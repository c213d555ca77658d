/*
 * Runs each bot on a thread of its own, where responder blocks until orders are delivered or its
 * token is cancelled. Each waiting bot raises a shared count, and the one that completes it wakes
 * the assistant. Sends go through ConfirmingSender, whose call to botSent lowers the number of
 * sends still open. These counts are guarded by the assistant's sessionMu_, which must not be held
 * while a bot is joined.
 */
#include <exception>
#include <utility>

#include "gym/assistant.h"
#include "base/format.h"
#include "botclient/structured_logger.h"

// The assistant's in-process bots: how they are started, wait for the
// controller's orders, confirm them sent and are stopped.

namespace kavex::gym {

// Each side stands in one column with 400 units between neighbours: number 1 gets y 1400 and
// number 11 gets y 5400.
Point PlayerInitialPosition(Team::Side side, uint32_t number) {
  Point p;
  p.set_x(side == Team::HOME ? 5000 : 15001);
  p.set_y(static_cast<int32_t>(1000 + 400 * number));
  return p;
}

// Passes the orders on through the kit's own sender and tells the assistant
// once the match has answered them.
class BotWrapper::ConfirmingSender final : public botclient::OrderSender {
 public:
  ConfirmingSender(BotWrapper& bot, std::unique_ptr<botclient::OrderSender> inner)
      : bot_(bot), inner_(std::move(inner)) {}
  base::Result<OrderResponse> Send(const base::ContextPtr& token, uint32_t turn,
                                   const std::vector<botclient::PlayerOrder>& orders,
                                   const std::string& debug_message) override {
    base::Result<OrderResponse> answer = inner_->Send(token, turn, orders, debug_message);
    // Confirmed whatever the answer is, also an error, so that a failed send does not keep the
    // assistant waiting for this bot.
    bot_.assistant_.botSent(bot_);
    return answer;
  }

 private:
  BotWrapper& bot_;
  std::unique_ptr<botclient::OrderSender> inner_;
};

BotWrapper::BotWrapper(Assistant& assistant, Team::Side side, uint32_t number, base::Logger logger)
    : assistant_(assistant), side_(side), number_(number), logger_(std::move(logger)) {}

// The player thread works on this object through a raw pointer, so it is stopped and joined before
// any member goes.
BotWrapper::~BotWrapper() {
  if (client) client->Stop();
  if (player_.joinable()) player_.join();
}

base::Result<botclient::TurnOrders> BotWrapper::responder(const base::ContextPtr& token,
                                                          const botclient::SnapshotInspector& inspector) {
  botclient::TurnOrders out;
  auto cancelled = std::make_shared<bool>(false);  // guarded by the assistant's sessionMu_
  // Subscribed before sessionMu_ is taken, because the callback takes that mutex too and it is not
  // reentrant. The flag is shared so that the callback's copy keeps it alive.
  const uint64_t subscription = token->DoneSignal().Subscribe([this, cancelled] {
    absl::MutexLock lock(&assistant_.sessionMu_);
    *cancelled = true;
    cv_.SignalAll();
  });
  try {
    absl::MutexLock lock(&assistant_.sessionMu_);
    currentInspector = &inspector;
    state = "waiting_orders";
    waiting_ = true;
    delivered_ = false;
    // The assistant waits for all bots at once: it is woken by the last one.
    if (++assistant_.botsWaiting_ >= assistant_.botsAwaited_) assistant_.cv_.SignalAll();
    while (!delivered_ && !*cancelled) cv_.Wait(&assistant_.sessionMu_);
    // Delivery wins when both have happened. Otherwise the bot takes itself out of the count: with
    // 22 awaited and 21 waiting, one cancellation leaves 20, until its next call adds it again.
    if (!delivered_) {
      // The kit moved on to a newer snapshot: nothing to pass on.
      waiting_ = false;
      assistant_.botsWaiting_--;
    }
    out.orders = std::move(orders);
    orders.clear();
    inFlightGen_ = delivered_ ? deliveredGen_ : 0;
    delivered_ = false;
    currentInspector = nullptr;
    state = "idle";
  } catch (const std::exception& e) {
    logger_.Error("panic while trying to responder", {{"panic", std::string(e.what())}});
  }
  token->DoneSignal().Unsubscribe(subscription);
  return out;
}

// Counts a send only if its orders belong to the current generation: orders delivered in
// generation 4 but confirmed once gen_ is 5 leave the count alone. Setting inFlightGen_ to 0,
// which means nothing to confirm, lets each delivery count once at most.
void Assistant::botSent(BotWrapper& bot) {
  absl::MutexLock lock(&sessionMu_);
  bot.AssertAssistantLockHeld();
  if (bot.inFlightGen_ != 0 && bot.inFlightGen_ == gen_ && workGroupWaitOrderBeSent > 0) {
    workGroupWaitOrderBeSent--;
    if (workGroupWaitOrderBeSent == 0) cv_.SignalAll();
  }
  bot.inFlightGen_ = 0;
}

void Assistant::botEnded(BotWrapper& bot, const base::Error& why) {
  bot.logger_.Error("bot disconnected", {{"error", why}, {"side", SideName(bot.side_)}, {"number", bot.number_}});
}

base::Result<std::unique_ptr<BotWrapper>> Assistant::startBots(uint32_t number, Team::Side side) {
  const std::string name = base::Sprintf("%s-%d", Team::Side_Name(side), number);
  base::Logger bot_logger = devLogger.Named(name);
  botclient::Config config;
  config.GRPCAddress = grpcAddress;
  config.Insecure = true;
  config.TeamSide = side;
  config.Number = number;
  config.InitialPosition = PlayerInitialPosition(side, number);
  auto client = botclient::NewClient(config, botclient::NewLogger(bot_logger));
  if (!client.ok()) return base::Errorf("could not init the client: %w", client.error());

  auto bot = std::make_unique<BotWrapper>(*this, side, number, bot_logger);
  bot->client = std::move(client).value();
  bot->client->Sender = std::make_unique<BotWrapper::ConfirmingSender>(*bot, std::move(bot->client->Sender));
  BotWrapper* raw = bot.get();
  bot->player_ = std::thread([this, raw] {
    const base::Error why = raw->client->PlayAsBot(*raw);
    botEnded(*raw, why);
  });
  return bot;
}

// Bots already in the maps are skipped, and those started before a failure stay there, so a later
// call starts only the missing ones.
base::Error Assistant::startAllBots() {
  for (uint32_t number = 1; number <= kBotsPerSide; number++) {
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      {
        absl::MutexLock lock(&sessionMu_);
        auto& map = side == Team::HOME ? homeTeamClients : awayTeamClients;
        if (map.count(number) != 0) continue;
      }
      auto bot = startBots(number, side);
      if (!bot.ok()) {
        return base::Errorf(side == Team::HOME ? "could not init home bot: %w" : "could not init away bot: %w",
                            bot.error());
      }
      absl::MutexLock lock(&sessionMu_);
      (side == Team::HOME ? homeTeamClients : awayTeamClients)[number] = std::move(bot).value();
    }
  }
  return {};
}

void Assistant::stopBots() {
  for (auto* map : {&awayTeamClients, &homeTeamClients}) {
    std::map<uint32_t, std::unique_ptr<BotWrapper>> bots;
    {
      // Only the swap happens under the lock. A bot waiting in responder needs sessionMu_ to wake
      // up, so joining it with the mutex held would deadlock.
      absl::MutexLock lock(&sessionMu_);
      bots.swap(*map);
    }
    for (auto& [number, bot] : bots) {
      if (base::Error err = bot->client->Stop()) {
        logger.Warn(map == &homeTeamClients ? "failed to stop home team client" : "failed to stop away team client",
                    {{"error", err}});
      }
    }
    bots.clear();  // joins each bot's player thread
  }
  stopDirectPlayers();
  absl::MutexLock lock(&sessionMu_);
  botsWaiting_ = 0;
  workGroupWaitOrderBeSent = 0;
}

}  // namespace kavex::gym
