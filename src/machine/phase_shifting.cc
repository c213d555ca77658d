// SHIFTING: the shot clock ran out; possession goes to the other side.
#include "machine/states.h"

namespace kavex::machine {

KavexServer::StepResult KavexServer::GotoShifting() {
  base::Logger logger = changeState(GameSnapshot::SHIFTING);
  if (base::Error err = judge_.ShiftPossession(*snapshot_, logger)) {
    logger.Error("possession not shifted", {{"error", err}});
  }
  return {GameSnapshot::LISTENING, std::nullopt};
}

}  // namespace kavex::machine
