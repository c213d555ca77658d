/*
 * Looks up teams and players in a snapshot, brings the ball's copy of its holder up to date before
 * a snapshot goes out, and recycles the first blocks of message arenas. The output copies are
 * taken first and refreshed afterwards, so the live snapshot is only read. The blocks pass through
 * one process-wide stock under its own mutex: a constructor takes one out, a destructor puts it
 * back.
 */
#include "proto/snapshot.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <vector>

namespace kavex::proto {

const Team& GetTeam(const GameSnapshot& snapshot, Team::Side side) {
  return side == Team::HOME ? snapshot.home_team() : snapshot.away_team();
}

Team* MutableTeam(GameSnapshot& snapshot, Team::Side side) {
  // Creates the team when the snapshot has none, unlike GetTeam, which then gives the empty
  // default.
  return side == Team::HOME ? snapshot.mutable_home_team() : snapshot.mutable_away_team();
}

const Player* GetPlayer(const GameSnapshot& snapshot, Team::Side side, uint32_t number) {
  const bool present = side == Team::HOME ? snapshot.has_home_team() : snapshot.has_away_team();
  if (!present) return nullptr;
  for (const Player& p : GetTeam(snapshot, side).players()) {
    if (p.number() == number) return &p;
  }
  return nullptr;
}

Player* MutablePlayer(GameSnapshot& snapshot, Team::Side side, uint32_t number) {
  // The cast is sound because the snapshot itself came in as non-const; an absent team is not
  // created.
  return const_cast<Player*>(GetPlayer(snapshot, side, number));
}

Team::Side GetOpponentSide(Team::Side side) { return side == Team::HOME ? Team::AWAY : Team::HOME; }

Player* HolderRecord(GameSnapshot& snapshot) {
  if (!snapshot.has_ball() || !snapshot.ball().has_holder()) return nullptr;
  const Player& h = snapshot.ball().holder();
  // The holder's record lives in its own side's list (AWAY for any non-HOME).
  return MutablePlayer(snapshot, h.team_side(), h.number());
}

bool IsHoldingTheBall(const Player& player, const Ball& ball) {
  return ball.has_holder() && ball.holder().team_side() == player.team_side() &&
         ball.holder().number() == player.number();
}

// A free ball, or a holder with no matching record, leaves the snapshot as it is.
void RefreshHolder(GameSnapshot& snapshot) {
  if (Player* record = HolderRecord(snapshot)) {
    Player* copy = snapshot.mutable_ball()->mutable_holder();
    if (copy != record) *copy = *record;
  }
}

GameSnapshot CopyForOutput(const GameSnapshot& live) {
  GameSnapshot copy = live;
  RefreshHolder(copy);
  return copy;
}

void CopyForOutput(const GameSnapshot& live, GameSnapshot& out) {
  out.CopyFrom(live);
  RefreshHolder(out);
}

namespace {

// The blocks given back, at most kKept of them (a match has a few frames in
// flight; a backlog's extra blocks go back to malloc).
struct BlockStock {
  // At 8192 bytes a block, the stock holds at most 512 KiB.
  static constexpr size_t kKept = 64;
  absl::Mutex mu;
  std::vector<std::unique_ptr<char[]>> blocks ABSL_GUARDED_BY(mu);
};

BlockStock& Stock() {
  static BlockStock* stock = new BlockStock();  // never destroyed: frames may outlive main
  return *stock;
}

}  // namespace

ArenaBlock::ArenaBlock() {
  BlockStock& stock = Stock();
  {
    absl::MutexLock lock(&stock.mu);
    if (!stock.blocks.empty()) {
      data_ = std::move(stock.blocks.back());
      stock.blocks.pop_back();
      return;
    }
  }
  // Allocated after the lock is released, and left uninitialized.
  data_ = std::make_unique_for_overwrite<char[]>(kSize);
}

ArenaBlock::~ArenaBlock() {
  BlockStock& stock = Stock();
  absl::MutexLock lock(&stock.mu);
  // With a full stock data_ keeps its block, which is freed after the lock is released.
  if (stock.blocks.size() < BlockStock::kKept) stock.blocks.push_back(std::move(data_));
}

}  // namespace kavex::proto
