// SHIFTING: the shot clock ran out; possession goes to the other side.
#include "match/states.h"

namespace kavex::match {

Match::StepResult Match::GotoShifting() {
  base::Logger logger = changeState(GameSnapshot::SHIFTING);
  if (base::Error err = referee_.ShiftPossession(*snapshot_, logger)) {
    logger.Error("possession not shifted", {{"error", err}});
  }
  return {GameSnapshot::LISTENING, std::nullopt};
}

}  // namespace kavex::match
