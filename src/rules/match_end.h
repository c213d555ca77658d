// How a match ends: the decision taken at the start of every LISTENING step
// (the end of time, too few players, a knockout, or an exhausted shot clock
// that sends the match to SHIFTING first), the blame when the waiting for
// players expires, and the turn counter's last turn.
//
// Thread-safety: pure functions; the caller holds the snapshot lock on a
// live snapshot.
#pragma once

#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/logger.h"
#include "base/signal.h"
#include "config/configuration.h"
#include "rules/contracts.h"
#include "server.pb.h"

namespace kavex::rules {

// What the LISTENING skip test decided.
struct SkipDecision {
  bool skip = false;
  GameSnapshot::State next = GameSnapshot::LISTENING;
  std::optional<StopRequest> request;
};

// Whether a LISTENING step must be skipped, and for what, in this order: the
// end of time (TIME_IS_OVER), too few players on a side outside development
// mode (NO_ENOUGH_PLAYER, blaming AWAY first), an exhausted shot clock
// (SHIFTING, no request), a knockout outside development mode (KNOCKOUT).
// Pure apart from the "knockout detected" log on `dev_logger`.
SkipDecision ShouldSkipListening(const base::Logger& dev_logger, const GameSnapshot& snapshot,
                                  const config::Configuration& config, std::optional<base::TimePoint> real_start_time,
                                  base::TimePoint now);

// Whom the end of the waiting for players blames: the side that is not full,
// or both.
EventGameOver::BlameStop WaitingExpiredBlame(int home_players, int away_players);

// The turn after `turn`. Development mode may set any turn; the last one has
// no successor and stays, so that a match past its length ends by time
// instead of starting again from turn 0.
constexpr uint32_t TurnAfter(uint32_t turn) { return turn == UINT32_MAX ? turn : turn + 1; }

}  // namespace kavex::rules
