// Process-wide settings a program makes once, at start.
#pragma once

namespace kavex::base {

// The gRPC libraries of this platform come with absl's lock-cycle detection
// switched on: every absl::Mutex acquisition inside gRPC is recorded in a
// global graph, a few percent of a busy server's CPU. Our own locks are
// standard ones and are not concerned; programs turn the check off at start
// (tests keep it).
void DisableLockCycleDetection();

}  // namespace kavex::base
