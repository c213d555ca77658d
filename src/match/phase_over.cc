// OVER: the game-over event, the final log, every player token ended.
#include "match/states.h"

namespace kavex::match {

void Match::GotoOver() {
  base::Logger logger = changeState(GameSnapshot::OVER);
  // OVER can be reached without a stop request, for example from GotoReady when the server dies
  // before kick-off; a default request then supplies the reason and blame.
  const rules::StopRequest request = loadStopRequest().value_or(rules::StopRequest{});
  diffuser_.DiffuseGameOver(*snapshot_, request.Reason, request.Blame);
  uint32_t home_score, away_score;
  {
    // The scores are copied out so that the guard is not held while logging.
    rules::SnapshotGuard guard = referee_.GuardSnapshot();
    home_score = snapshot_->home_team().score();
    away_score = snapshot_->away_team().score();
  }
  devLogger_.Info("Stopping KavexServer", {{"status", StateName(GameSnapshot::OVER)},
                                           {"reason", rules::ReasonName(request.Reason)},
                                           {"blame", rules::BlameName(request.Blame)},
                                           {"home_score", home_score},
                                           {"away_score", away_score}});
  {
    // Held over the whole loop, so no record can be added or dropped while the maps are walked.
    absl::MutexLock lock(&playerRegistrationMu_);
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (auto& [number, record] : playersMap_[side]) record.stop();
    }
  }
  logger.Info("Game Over");
  isRunning_.store(false);
}

}  // namespace kavex::match
