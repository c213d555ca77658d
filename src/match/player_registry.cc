// The player registry: joins (token, late-join delay, placement), drops, and
// the connection records under playerRegistrationMu_.
#include "match/states.h"

#include <string_view>

#include "proto/snapshot.h"

namespace kavex::match {

namespace {

std::string SideName(Team::Side side) { return Team::Side_Name(side); }

// Equal texts, in a time that depends on their lengths only.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace

bool Match::tokenAccepted(const JoinRequest& request) const {
  const auto& tokens = config_.PlayerToken;
  if (tokens.empty()) return true;
  const std::string side = SideName(request.team_side());
  auto it = tokens.find(base::Sprintf("%s-%d", side, request.number()));
  if (it == tokens.end()) it = tokens.find(side);
  if (it == tokens.end() || it->second == nullptr) return false;
  return ConstantTimeEquals(*it->second, request.token());
}

base::Result<rules::Registration> Match::RegisterPlayer(const JoinRequest& request,
                                                              std::shared_ptr<rules::SnapshotStream> stream) {
  // The token is checked first, so a wrong one is refused at once; it is never
  // logged.
  if (!tokenAccepted(request)) return rules::ErrInvalidToken();

  const base::ContextPtr stream_ctx = stream->Context() ? stream->Context() : base::Context::Background();
  if (state_.load() != GameSnapshot::WAITING && !config_.DevMode) {
    // A bot that leaves during the delay is not registered at all.
    if (!base::SleepFor(options_.LateJoinDelay, stream_ctx)) {
      return base::Wrap(stream_ctx->Err(), "player left before joining");
    }
  }

  // The registration lock is not held while the new player is announced (a
  // watcher's delivery waits for the transport, whose threads also take
  // order sets, which need that lock); the announcements of joins and drops
  // still go out in the order the lock gave them.
  absl::ReleasableMutexLock lock(&playerRegistrationMu_);
  const Team::Side side = request.team_side();
  Player* player = nullptr;
  Player announced;
  int home_players, away_players, side_players;
  {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    if (base::Error err = rules::validateJoinRequest(*snapshot_, request)) return err;

    player = proto::MutableTeam(*snapshot_, side)->add_players();
    rules::PlaceNewPlayer(*player, request);

    announced = *player;
    home_players = snapshot_->home_team().players_size();
    away_players = snapshot_->away_team().players_size();
    side_players = side == Team::AWAY ? away_players : home_players;
  }

  const std::string id = base::Sprintf("%s-%d", SideName(side), request.number());
  auto [token, cancel] = base::Context::WithCancel(stream_ctx);
  playersMap_[side][request.number()] = PlayerRecord{player, id, std::move(stream), token, 0, cancel};
  countPlayers();

  devLogger_.Info(base::Sprintf("%s has joined to the team %s (%d players now)", id, SideName(side), side_players),
                  {{"state", StateName(state_.load())}});
  const uint64_t ticket = announcements_.Take();
  lock.Release();
  announcements_.RunInTurn(ticket, [&] { diffuser_.DiffuseNewPlayer(*snapshot_, announced); });
  logger_.Debugf("%d HOME and %d away ", home_players, away_players);

  if (state_.load() == GameSnapshot::WAITING && home_players == field::FullTeamPlayers &&
      away_players == field::FullTeamPlayers) {
    stopWaitingWindow();
  }
  return rules::Registration{token, id};
}

base::Error Match::DropPlayer(Team::Side side, uint32_t number) {
  absl::ReleasableMutexLock lock(&playerRegistrationMu_);
  auto side_it = playersMap_.find(side);
  if (side_it != playersMap_.end()) {
    auto it = side_it->second.find(number);
    if (it != side_it->second.end()) {
      it->second.stop();  // the match no longer serves this player
      side_it->second.erase(it);
      countPlayers();
    }
  }

  std::unique_ptr<Player> removed;
  {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    auto* players = proto::MutableTeam(*snapshot_, side)->mutable_players();
    for (int i = 0; i < players->size(); ++i) {
      if (players->Get(i).number() != number) continue;
      // Move it to the end, keeping the order of the others, and take it out.
      for (int j = i; j + 1 < players->size(); ++j) players->SwapElements(j, j + 1);
      removed.reset(players->ReleaseLast());
      break;
    }
    Ball* ball = snapshot_->mutable_ball();
    if (ball->has_holder() && ball->holder().team_side() == side && ball->holder().number() == number) {
      ball->clear_holder();
    }
  }
  if (!removed) return {};
  // Announced without the lock, in its order (see RegisterPlayer).
  const uint64_t ticket = announcements_.Take();
  lock.Release();
  announcements_.RunInTurn(ticket, [&] { diffuser_.DiffuseLostPlayer(*snapshot_, *removed); });
  return {};
}

PlayerRecord* Match::findRecord(Team::Side side, uint32_t number) {
  auto side_it = playersMap_.find(side);
  if (side_it == playersMap_.end()) return nullptr;
  auto it = side_it->second.find(number);
  return it == side_it->second.end() ? nullptr : &it->second;
}

size_t Match::countRecords() { return playersMap_[Team::HOME].size() + playersMap_[Team::AWAY].size(); }

void Match::countPlayers() {
  metrics_->players_home.Set(static_cast<int64_t>(playersMap_[Team::HOME].size()));
  metrics_->players_away.Set(static_cast<int64_t>(playersMap_[Team::AWAY].size()));
}

size_t Match::playerCount() {
  absl::MutexLock lock(&playerRegistrationMu_);
  return countRecords();
}

}  // namespace kavex::match
