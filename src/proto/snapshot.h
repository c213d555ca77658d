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

#include <google/protobuf/arena.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>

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
// The same copy into `out` (which may live on an arena).
void CopyForOutput(const GameSnapshot& live, GameSnapshot& out);

// The first block of a frozen message's arena, taken from a process-wide
// stock and given back to it: a fresh block this size would come from
// malloc's slow path (it sorts the small free chunks first) every time.
class ArenaBlock {
 public:
  static constexpr size_t kSize = 8192;  // a 22-player event needs some 5.5 kB
  ArenaBlock();
  ~ArenaBlock();
  ArenaBlock(const ArenaBlock&) = delete;
  ArenaBlock& operator=(const ArenaBlock&) = delete;
  char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
};

// An immutable message serialized at most once, shared by every receiver of
// one fan-out.
template <typename M>
class Frozen {
 public:
  explicit Frozen(M message) : owned_(std::make_unique<M>(std::move(message))), message_(owned_.get()) {}
  // Builds the message in place with `fill(M&)` on an arena of its own: the
  // copies the match makes every turn then cost a couple of allocations
  // instead of one per player part, and as little to let go.
  template <typename Fill>
  Frozen(std::in_place_t, Fill&& fill)
      : block_(std::make_unique<ArenaBlock>()),
        arena_(std::make_unique<google::protobuf::Arena>(ArenaOptions(*block_))),
        message_(google::protobuf::Arena::CreateMessage<M>(arena_.get())) {
    std::forward<Fill>(fill)(*message_);
  }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  const M& Message() const { return *message_; }
  const std::string& Bytes() const {
    std::call_once(once_, [this] { message_->SerializeToString(&bytes_); });
    return bytes_;
  }

 private:
  static google::protobuf::ArenaOptions ArenaOptions(const ArenaBlock& block) {
    google::protobuf::ArenaOptions o;
    o.initial_block = block.data();
    o.initial_block_size = ArenaBlock::kSize;
    return o;
  }

  std::unique_ptr<ArenaBlock> block_;               // outlives arena_
  std::unique_ptr<google::protobuf::Arena> arena_;  // holds *message_ when set
  std::unique_ptr<M> owned_;                        // or this does
  M* const message_;
  mutable std::once_flag once_;
  mutable std::string bytes_;
};

template <typename M>
std::shared_ptr<const Frozen<M>> Freeze(M message) {
  return std::make_shared<const Frozen<M>>(std::move(message));
}

// A frozen message built in place by `fill(M&)` (see Frozen).
template <typename M, typename Fill>
std::shared_ptr<const Frozen<M>> FreezeBuilt(Fill&& fill) {
  return std::make_shared<const Frozen<M>>(std::in_place, std::forward<Fill>(fill));
}

}  // namespace kavex::proto
