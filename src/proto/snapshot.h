// The snapshot as it leaves the engine, and messages frozen for fan-out.
//
// Inside the engine the ball's holder designates a player record of its team
// by (team_side, number); the Player stored in Ball.holder is only a copy.
// Every snapshot that leaves the engine (player streams, events, records,
// remote answers) goes through RefreshHolder or CopyForOutput, so that it
// carries the holder's current record.
//
// Thread-safety: RefreshHolder and CopyForOutput need the same exclusion as
// any other access to the live snapshot; a Frozen message is immutable and
// may be shared between threads.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "server.pb.h"

namespace kavex::proto {

// The team of `side`: home for HOME, away for any other value.
const Team& GetTeam(const GameSnapshot& snapshot, Team::Side side);
Team* MutableTeam(GameSnapshot& snapshot, Team::Side side);
// The first player of that side's team with that number, or nullptr.
const Player* GetPlayer(const GameSnapshot& snapshot, Team::Side side, uint32_t number);
Player* MutablePlayer(GameSnapshot& snapshot, Team::Side side, uint32_t number);
// AWAY for HOME, HOME for any other value.
Team::Side GetOpponentSide(Team::Side side);

// The player record that holds the ball, or nullptr when the ball is free.
Player* HolderRecord(GameSnapshot& snapshot);
// Whether `player` holds the ball (same side and number as the holder).
bool IsHoldingTheBall(const Player& player, const Ball& ball);

// Copies the holder's current record into Ball.holder.
void RefreshHolder(GameSnapshot& snapshot);
// A copy of the live snapshot with the holder's record refreshed.
GameSnapshot CopyForOutput(const GameSnapshot& live);

// An immutable message serialized at most once, shared by every receiver of
// one fan-out.
template <typename M>
class Frozen {
 public:
  explicit Frozen(M message) : message_(std::move(message)) {}
  const M& Message() const { return message_; }
  const std::string& Bytes() const {
    std::call_once(once_, [this] { message_.SerializeToString(&bytes_); });
    return bytes_;
  }

 private:
  const M message_;
  mutable std::once_flag once_;
  mutable std::string bytes_;
};

template <typename M>
std::shared_ptr<const Frozen<M>> Freeze(M message) {
  return std::make_shared<const Frozen<M>>(std::move(message));
}

}  // namespace kavex::proto
