#include "base/runtime.h"

#include <absl/synchronization/mutex.h>
#include <sched.h>

namespace kavex::base {

void DisableLockCycleDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

bool RunInBackground() {
  sched_param param{};
  return sched_setscheduler(0, SCHED_BATCH, &param) == 0;  // 0: the calling thread
}

}  // namespace kavex::base
