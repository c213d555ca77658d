/*
 * Plays test players against a Game server over gRPC streams. Each bot's thread reads snapshots,
 * keeps the latest of each state under the bot's mutex, wakes waiters, and answers LISTENING ones
 * inline, so the next read waits for the reply. Answered turns go to the Progress that a squad's
 * bots share. Stopping cancels the calls first and joins the thread after, because that thread
 * spends its time blocked in them.
 */
#include "support/bots.h"

#include "support/channel.h"
#include "support/formation.h"

namespace kavex::e2e {

void Progress::Saw(uint32_t turn) {
  std::lock_guard lock(mu_);
  // The mark only rises: after turn 7, a slower bot's 6 or a second 7 changes nothing and wakes
  // nobody.
  if (turn <= turn_) return;
  turn_ = turn;
  changed_.notify_all();
}

bool Progress::WaitForTurn(uint32_t turn, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return turn_ >= turn; });
}

Bot::Bot(const std::string& address, Team::Side side, uint32_t number, Progress* progress, const BotPolicy* policy)
    : side_(side),
      number_(number),
      progress_(progress),
      policy_(policy),
      channel_(OwnChannel(address)),
      stub_(Game::NewStub(channel_)) {
  request_.set_team_side(side);
  request_.set_number(number);
  request_.set_protocol_version("0.0.1");
  *request_.mutable_init_position() = StartingPlace(side, number);
}

void Bot::Play() {
  // Must be set before the call starts; with it, a join made before the server listens waits
  // instead of failing at once.
  join_.set_wait_for_ready(true);
  thread_ = std::thread([this] {
    auto stream = stub_->JoinATeam(&join_, request_);
    GameSnapshot snapshot;
    while (stream->Read(&snapshot)) {
      joined_ = true;
      {
        std::lock_guard lock(mu_);
        latest_[snapshot.state()] = snapshot;
      }
      changed_.notify_all();
      if (snapshot.state() == GameSnapshot::LISTENING && (policy_ == nullptr || policy_->Sends(snapshot.turn()))) {
        Answer(snapshot);
      }
    }
    const grpc::Status status = stream->Finish();
    {
      std::lock_guard lock(mu_);
      end_ = status;
    }
    changed_.notify_all();
  });
}

void Bot::Answer(const GameSnapshot& snapshot) {
  OrderSet orders;
  orders.set_turn(snapshot.turn());
  OrderResponse response;
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() + kWait);
  {
    std::lock_guard lock(mu_);
    // Checked under the same lock that publishes the call, so either Stop finds the call and
    // cancels it, or nothing is sent.
    if (stopping_) return;
    sending_ = &call;
  }
  stub_->SendOrders(&call, orders, &response);
  {
    std::lock_guard lock(mu_);
    // Cleared before `call` goes out of scope, so Stop cannot reach a destroyed context.
    sending_ = nullptr;
  }
  if (progress_ != nullptr) progress_->Saw(snapshot.turn());
}

void Bot::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (sending_ != nullptr) sending_->TryCancel();
  }
  join_.TryCancel();
  // Not joinable if Play never ran or an earlier Stop already joined, as when the destructor
  // follows an explicit Stop.
  if (thread_.joinable()) thread_.join();
}

std::string Bot::refusal() {
  std::lock_guard lock(mu_);
  if (joined_ || !end_) return "";
  return std::to_string(end_->error_code()) + " " + end_->error_message();
}

std::optional<GameSnapshot> Bot::WaitSnapshot(GameSnapshot::State state, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The lookup below decides the result, so a timeout simply gives nullopt.
  changed_.wait_for(lock, limit, [&] { return latest_.count(state) != 0; });
  const auto found = latest_.find(state);
  if (found == latest_.end()) return std::nullopt;
  return found->second;
}

std::optional<grpc::Status> Bot::WaitEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return end_.has_value(); });
  return end_;
}

BotSquad::BotSquad(const std::string& address, const BotPolicy* policy) {
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    // progress_ is declared before bots_ and so destroyed after them, which keeps this pointer
    // good until every thread is joined.
    for (uint32_t n = 1; n <= 11; n++) bots_.push_back(std::make_unique<Bot>(address, side, n, &progress_, policy));
  }
  for (auto& bot : bots_) bot->Play();
}

std::string BotSquad::Refusals() {
  std::string refused;
  for (auto& bot : bots_) {
    if (!bot->refusal().empty()) refused += "\n  a bot's join ended: " + bot->refusal();
  }
  return refused;
}

size_t BotSquad::Joined() {
  size_t joined = 0;
  for (auto& bot : bots_) joined += bot->joined() ? 1 : 0;
  return joined;
}

void BotSquad::Stop() {
  for (auto& bot : bots_) bot->Stop();
}

}  // namespace kavex::e2e
