// LISTENING: the end-of-match decision, the snapshot fan-out to every player
// and the window in which their order sets are taken.
#include "match/states.h"

#include <algorithm>
#include <utility>

#include "proto/snapshot.h"

namespace kavex::match {

Match::StepResult Match::GotoListening() {
  rules::SkipDecision decision;
  {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    decision = rules::ShouldSkipListening(devLogger_, *snapshot_, config_, realStartTime_, base::Clock::now());
  }
  if (decision.skip) return {decision.next, decision.request};

  {
    absl::MutexLock lock(&orderMu_);
    orders_.clear();
    orders_.reserve(kOrderListRoom);  // kept from turn to turn: see GotoPlaying
    lastOrderQueued_ = {};
  }
  base::Logger logger = changeState(GameSnapshot::LISTENING);
  resetListeningWindow();
  windowOpened_ = base::Clock::now();
  if (options_.Stats) fanOutStart_ = windowOpened_;
  const std::shared_ptr<base::WaitGroup> sends = startSnapshotSends(logger);

  base::ContextPtr window;
  {
    absl::MutexLock lock(&windowMu_);
    window = ListeningWindow_.Ctx;
  }
  // The window first: by the time it closes the sends have mostly completed,
  // and the match thread sleeps once a turn instead of twice.
  window->Wait();
  metrics_->listening_window.Observe(base::Clock::now() - windowOpened_);
  sends->Wait();

  const auto players = static_cast<int64_t>(playerCount());
  int64_t received;
  {
    absl::MutexLock lock(&orderMu_);
    received = static_cast<int64_t>(orders_.size());
  }
  if (players - received > 0) logger.Warnf("%d player did not send orders on time", players - received);
  return {GameSnapshot::PLAYING, std::nullopt};
}

void Match::SeedShuffle(uint64_t seed) {
  absl::MutexLock lock(&seedMu_);
  pendingSeed_ = seed;
}

void Match::sendSnapshotToPlayers(const base::Logger& logger) { startSnapshotSends(logger)->Wait(); }

std::shared_ptr<base::WaitGroup> Match::startSnapshotSends(const base::Logger& logger) {
  std::shared_ptr<base::WaitGroup> sends;
  {
    absl::MutexLock lock(&playerRegistrationMu_);
    rules::SnapshotFramePtr frame;
    {
      rules::SnapshotGuard guard = referee_.GuardSnapshot();
      frame = proto::FreezeBuilt<GameSnapshot>([this](GameSnapshot& copy) { proto::CopyForOutput(*snapshot_, copy); });
    }
    // The copy was taken under playerRegistrationMu_: its players lists match
    // the connection records, which cannot change while the sends start. A
    // stream is kept until its send completes, even if its player is dropped
    // meanwhile.
    sends = forEachPlayerFairlyDistribuited(
        frame->Message(), [&](const Player& player, Team::Side side, std::function<void()> done) {
          playerRegistrationMu_.AssertHeld();  // called right here, under the lock taken above
          PlayerRecord* record = findRecord(side, player.number());
          if (record == nullptr) logger.Fatal("mapped players do not match with gRPC connections");
          record->stream->StartSend(
              frame, [&logger, id = record->id, stream = record->stream, done = std::move(done)](base::Error err) {
                if (err) logger.Error("error sending message to client", {{"error", err}, {"destination", id}});
                done();
              });
        });
  }
  // The completions come on the transport's threads, which also take the
  // order sets: playerRegistrationMu_ stays free meanwhile, so the players
  // served first can have their sets queued (and no transport thread waits
  // on a lock that only the end of the sends would release).
  return sends;
}

std::shared_ptr<base::WaitGroup> Match::forEachPlayerFairlyDistribuited(
    const GameSnapshot& snapshot,
    const std::function<void(const Player&, Team::Side, std::function<void()> done)>& callback) {
  std::vector<std::pair<const Player*, Team::Side>> players;
  players.reserve(snapshot.away_team().players_size() + snapshot.home_team().players_size());
  for (const Player& p : snapshot.away_team().players()) players.emplace_back(&p, Team::AWAY);
  for (const Player& p : snapshot.home_team().players()) players.emplace_back(&p, Team::HOME);
  {
    absl::MutexLock lock(&seedMu_);
    if (pendingSeed_) shuffler_.seed(*std::exchange(pendingSeed_, std::nullopt));
  }
  std::shuffle(players.begin(), players.end(), shuffler_);

  // Every call is made in the shuffled order, none waiting for another (a
  // send only hands the frame to the transport). No thread is woken per
  // player.
  auto group = std::make_shared<base::WaitGroup>();
  group->Add(static_cast<int>(players.size()));
  for (const auto& [player, side] : players) {
    callback(*player, side, [group] { group->Done(); });
  }
  return group;
}

}  // namespace kavex::match
