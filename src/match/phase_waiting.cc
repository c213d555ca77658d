// WAITING: the window in which the players join; it ends early when both
// teams are full, and the match ends when it expires first.
#include "match/states.h"

#include <tuple>

#include "base/signal.h"

namespace kavex::match {

Match::StepResult Match::GotoWaiting() {
  const base::TimePoint deadline = base::Clock::now() + config_.WaitingDuration;
  const auto open_window = [&] {
    auto [window, cancel] = base::Context::WithDeadline(base::Context::Background(), deadline);
    absl::MutexLock lock(&windowMu_);
    WaitingWindow_ = {window, cancel};
    return window;
  };
  const auto team_sizes = [&] {
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    return std::pair{snapshot_->home_team().players_size(), snapshot_->away_team().players_size()};
  };

  base::ContextPtr window = open_window();
  base::Logger logger = changeState(GameSnapshot::WAITING);
  devLogger_.Info("Waiting for players", {{"state", StateName(GameSnapshot::WAITING)}, {"turn", currentTurn()}});

  while (true) {
    if (base::WaitAny({serverLife_->Died(), window}) == 0) {
      logger.Debug("stopping waiting for players, the server is already stopped.");
      return {GameSnapshot::OVER, std::nullopt};
    }
    auto [home, away] = team_sizes();
    if (home == field::FullTeamPlayers && away == field::FullTeamPlayers) return {GameSnapshot::GET_READY, std::nullopt};
    if (base::Clock::now() < deadline) {
      // The 22nd join cut the window short, but a player has left since:
      // wait for the rest of the window. The new window is in place before
      // the count is read again, so a join completing the teams meanwhile
      // either is counted here or stops the new window.
      window = open_window();
      std::tie(home, away) = team_sizes();
      if (home == field::FullTeamPlayers && away == field::FullTeamPlayers) return {GameSnapshot::GET_READY, std::nullopt};
      continue;
    }

    logger.Warn("Stopping KavexServer, no enough players");
    return {GameSnapshot::OVER,
            rules::StopRequest{EventGameOver::WAITING_EXPIRED, rules::WaitingExpiredBlame(home, away)}};
  }
}

}  // namespace kavex::match
