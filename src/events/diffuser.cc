/*
 * Turns each match happening into one frozen event and passes it to the broadcaster. The public
 * methods differ only in the lambda that sets their event member; copying, locking and sending are
 * all done by the shared Diffuse template. The locker pointer is the one piece of state that can
 * change after construction, and each event loads it afresh.
 */
#include "events/diffuser.h"

#include "proto/snapshot.h"

namespace kavex::events {

Diffuser::Diffuser(rules::EventBroadcaster& broadcaster, rules::SnapshotLocker* locker)
    : broadcaster_(broadcaster), locker_(locker) {}

void Diffuser::SetSnapshotLocker(rules::SnapshotLocker* locker) { locker_.store(locker); }

template <typename Fill>
void Diffuser::Diffuse(const GameSnapshot& snapshot, Fill&& fill) {
  rules::EventFramePtr frame = proto::FreezeBuilt<GameEvent>([&](GameEvent& event) {
    // Declared inside the builder so that its destructor frees the lock before Send, which may
    // wait for listeners. With no locker the guard stays empty and the copy is made unlocked.
    rules::SnapshotGuard guard;
    if (rules::SnapshotLocker* locker = locker_.load()) guard = locker->GuardSnapshot();
    proto::CopyForOutput(snapshot, *event.mutable_game_snapshot());
    fill(event);
  });
  broadcaster_.Send(std::move(frame));
}

void Diffuser::DiffuseDebugBreakpoint(GameSnapshot& snapshot, EventDebugBreakpoint::Breakpoint breakpoint) {
  Diffuse(snapshot, [&](GameEvent& e) { e.mutable_breakpoint()->set_breakpoint(breakpoint); });
}

void Diffuser::DiffuseDebugReleased(GameSnapshot& snapshot) {
  Diffuse(snapshot, [&](GameEvent& e) { e.mutable_debug_released(); });
}

void Diffuser::DiffuseGameOver(GameSnapshot& snapshot, EventGameOver::EndingReason reason,
                               EventGameOver::BlameStop blame) {
  Diffuse(snapshot, [&](GameEvent& e) {
    e.mutable_game_over()->set_reason(reason);
    e.mutable_game_over()->set_blame(blame);
  });
}

void Diffuser::DiffuseGoal(GameSnapshot& snapshot, Team::Side side) {
  Diffuse(snapshot, [&](GameEvent& e) { e.mutable_goal()->set_side(side); });
}

void Diffuser::DiffuseLostPlayer(GameSnapshot& snapshot, const Player& player) {
  Diffuse(snapshot, [&](GameEvent& e) { *e.mutable_lost_player()->mutable_player() = player; });
}

void Diffuser::DiffuseNewPlayer(GameSnapshot& snapshot, const Player& player) {
  Diffuse(snapshot, [&](GameEvent& e) { *e.mutable_new_player()->mutable_player() = player; });
}

void Diffuser::DiffuseStateChange(GameSnapshot& snapshot, GameSnapshot::State previous) {
  Diffuse(snapshot, [&](GameEvent& e) {
    e.mutable_state_change()->set_previous_state(previous);
    // Read under the same guard as the copy, so new_state equals the state in the event's own
    // snapshot.
    e.mutable_state_change()->set_new_state(snapshot.state());
  });
}

}  // namespace kavex::events
