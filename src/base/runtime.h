// Process-wide settings a program makes once, at start.
#pragma once

namespace kavex::base {

// The gRPC libraries of this platform come with absl's lock-cycle detection
// switched on: every absl::Mutex acquisition inside gRPC is recorded in a
// global graph, a few percent of a busy server's CPU. Our own locks are
// standard ones and are not concerned; programs turn the check off at start
// (tests keep it).
void DisableLockCycleDetection();

// Makes the calling thread a background one: it keeps its fair share of the
// CPU, but its waking up never preempts a running thread (Linux's batch
// policy). A thread the match hands work to (record lines, watchers' writes)
// then costs the match the hand-over only, instead of taking its processor
// the moment it is woken. False when the system refused; the thread then
// runs as before.
bool RunInBackground();

// Makes the calling thread an idle one: Linux's idle policy, a weight far
// below even nice 19's, so that in effect it runs on a processor that has
// nothing else to run and its work hardly delays any other thread's. False
// when the system refused.
bool RunWhenIdle();

// Whether a thread of this process may leave the idle policy for the batch
// one (RunInBackground) once in it: the system lets any thread in, but out
// only with the right to raise its priority (CAP_SYS_NICE, or a nice
// resource limit that allows it). Found out once per process.
bool IdlePolicyIsReversible();

// Names the calling thread as `top -H`, `ps -L` and profilers show it (at
// most 15 characters are kept).
void NameThisThread(const char* name);

}  // namespace kavex::base
