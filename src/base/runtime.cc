#include "base/runtime.h"

#include <absl/synchronization/mutex.h>

namespace kavex::base {

void DisableLockCycleDetection() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace kavex::base
