// GET_READY: the kick-off positions, the starting trigger before the first
// turn, the snapshot to every player, the pause.
#include "match/states.h"

#include <thread>

#include "base/signal.h"

namespace kavex::match {

Match::StepResult Match::GotoReady() {
  base::Logger logger = changeState(GameSnapshot::GET_READY);
  referee_.ResetElementPositions(*snapshot_, logger_);
  if (currentTurn() == 1) {
    logger.Info("ready to start - waiting starting mode's firing event", {{"starting-mode", config_.StartingMode}});
    const base::SignalPtr kick_off = starter_.StartPlaying();
    if (base::WaitAny({kick_off, serverLife_->Died()}) == 1) {
      logger.Warn("waiting for starting fire event, the server is already stopped.");
      return {GameSnapshot::OVER, std::nullopt};
    }
  }
  sendSnapshotToPlayers(logger);
  logger.Infof("pause for getting ready (%s)", config_.GetReadyDuration);
  std::this_thread::sleep_for(config_.GetReadyDuration);
  return {GameSnapshot::LISTENING, std::nullopt};
}

}  // namespace kavex::match
