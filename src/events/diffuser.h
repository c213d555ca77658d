// Diffuser: turns each happening of the match into one GameEvent and hands
// it to the broadcaster.
//
// Every event carries its own copy of the snapshot as it was when the event
// happened, made under the snapshot lock (when a SnapshotLocker is given) and
// with the ball's holder refreshed (proto::CopyForOutput); the lock is
// released before the event is sent. The event is frozen, so it is serialized
// at most once whatever the number of listeners.
//
// Thread-safety: every operation may be called from any thread; the caller
// must not hold the snapshot lock. The broadcaster and the locker are
// borrowed and must outlive the diffuser.
#pragma once

#include <atomic>

#include "rules/contracts.h"
#include "rules/event_listener.h"

namespace kavex::events {

class Diffuser : public rules::EventDiffuser {
 public:
  explicit Diffuser(rules::EventBroadcaster& broadcaster, rules::SnapshotLocker* locker = nullptr);

  // The lock of the live snapshot (the referee), when it is built after the
  // diffuser; set it before the match starts.
  void SetSnapshotLocker(rules::SnapshotLocker* locker);

  void DiffuseDebugBreakpoint(GameSnapshot& snapshot, EventDebugBreakpoint::Breakpoint breakpoint) override;
  void DiffuseDebugReleased(GameSnapshot& snapshot) override;
  void DiffuseGameOver(GameSnapshot& snapshot, EventGameOver::EndingReason reason,
                       EventGameOver::BlameStop blame) override;
  void DiffuseGoal(GameSnapshot& snapshot, Team::Side side) override;
  void DiffuseLostPlayer(GameSnapshot& snapshot, const Player& player) override;
  void DiffuseNewPlayer(GameSnapshot& snapshot, const Player& player) override;
  void DiffuseStateChange(GameSnapshot& snapshot, GameSnapshot::State previous) override;

 private:
  // Copies the snapshot into a new event under the lock, lets `fill` set the
  // event's member (still under the lock), and sends the frozen event.
  template <typename Fill>
  void Diffuse(const GameSnapshot& snapshot, Fill&& fill);

  rules::EventBroadcaster& broadcaster_;
  std::atomic<rules::SnapshotLocker*> locker_;
};

}  // namespace kavex::events
