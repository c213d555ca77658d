// Watchdog: calls a function when its deadline passes, unless it was
// disarmed first. One thread serves every armed deadline of the process's
// gRPC streams and deliveries (see Watchdog::Shared).
//
// A disarm and an expiry may cross: the function may run right after its
// work ended (Disarm then returns false). The armed functions must check,
// under their own lock, whether what they watch is still pending.
//
// Thread-safety: every operation may be called from any thread. The
// functions run on the watchdog's thread (or the caller of RunDue) without
// any lock of the watchdog held; they may arm and disarm.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/signal.h"

namespace kavex::stream {

class Watchdog {
 public:
  // Without a thread: the deadlines are served by RunDue only (tests).
  struct Manual {};

  Watchdog();
  explicit Watchdog(Manual);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // The watchdog of the process: made on first use, shared by every owner,
  // its thread ends when the last owner lets go of it.
  static std::shared_ptr<Watchdog> Shared();

  // Calls `expired` once `deadline` has passed. Returns the ticket that
  // disarms it (never 0).
  uint64_t Arm(base::TimePoint deadline, std::function<void()> expired) ABSL_LOCKS_EXCLUDED(mu_);
  // True when the function had not been taken for running yet; 0 is ignored.
  bool Disarm(uint64_t ticket) ABSL_LOCKS_EXCLUDED(mu_);
  size_t Armed() const ABSL_LOCKS_EXCLUDED(mu_);

  // Takes the functions whose deadline is at or before `now`, in deadline
  // order, without running them.
  std::vector<std::function<void()>> TakeDue(base::TimePoint now) ABSL_LOCKS_EXCLUDED(mu_);
  // Runs what TakeDue(now) takes; returns how many ran.
  size_t RunDue(base::TimePoint now) ABSL_LOCKS_EXCLUDED(mu_);

 private:
  void Run() ABSL_LOCKS_EXCLUDED(mu_);
  // Waits until the first deadline has passed; false once the watchdog stops.
  bool WaitUntilDue() ABSL_LOCKS_EXCLUDED(mu_);

  mutable absl::Mutex mu_;
  absl::CondVar wake_;  // an earlier deadline was armed, or the watchdog stops
  // By deadline, then by ticket; tickets_ finds an entry's key.
  // (Arrays rather than a node per deadline: every write of a stream arms
  // one, and a disarm follows most of them.)
  absl::btree_map<std::pair<base::TimePoint, uint64_t>, std::function<void()>> armed_ ABSL_GUARDED_BY(mu_);
  absl::flat_hash_map<uint64_t, base::TimePoint> tickets_ ABSL_GUARDED_BY(mu_);
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 1;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  // When the thread wakes by itself next (max while it waits for an Arm): an
  // Arm wakes it only for an earlier deadline, so arming behind the next
  // wake-up costs no thread switch.
  base::TimePoint wake_at_ ABSL_GUARDED_BY(mu_) = base::TimePoint::max();
  std::thread thread_;
};

}  // namespace kavex::stream
