// The two ways to write a bot: RawBot (one handler for every turn) and Bot
// (one handler per situation of the player).
//
// Most bots implement Bot. The kit works out each turn who holds the ball and
// calls the matching handler:
//
//   OnHolding     your player holds the ball
//   OnSupporting  a team-mate holds it
//   OnDefending   an opponent holds it
//   OnDisputing   nobody holds it
//   AsGoalkeeper  every turn of player number 1, whatever the situation
//
// A handler answers with the orders of the turn (TurnOrders) or an error; an
// error is logged and no orders are sent that turn. The `token` is cancelled
// when the server has moved on to the next turn: a handler that computes for
// long should look at it (token->IsDone()) and give up, since late orders are
// refused anyway. An exception thrown by a handler is caught and logged by
// the kit and the match goes on with the next turn.
//
// Thread-safety: the kit calls the turn handlers of one client one at a time,
// in the order of the turns; OnGetReady may run at the same time as a turn
// handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "botclient/errors.h"
#include "botclient/logger.h"
#include "botclient/orders.h"
#include "botclient/snapshot_inspector.h"
#include "server.pb.h"

namespace kavex::botclient {

// The orders of one turn and a free text that the server logs with them.
struct TurnOrders {
  std::vector<PlayerOrder> orders;
  std::string debug_message;
};

// The situation of a player in one turn.
using PlayerState = std::string_view;
inline constexpr PlayerState PlayerStateHolding = "holding";        // it holds the ball
inline constexpr PlayerState PlayerStateSupporting = "supporting";  // a team-mate holds it
inline constexpr PlayerState PlayerStateDefending = "defending";    // an opponent holds it
inline constexpr PlayerState PlayerStateDisputing = "disputing";    // nobody holds it

// The low-level bot: one handler for every turn.
class RawBot {
 public:
  virtual ~RawBot() = default;
  // Called when the match gets ready (at the start and after every goal),
  // when positions are reset. `inspector` is nullptr when your player is
  // missing from the snapshot.
  virtual void GetReadyHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) = 0;
  // Called once per turn; `inspector` is nullptr when your player is missing
  // from the snapshot.
  virtual base::Result<TurnOrders> TurnHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) = 0;
};

// The high-level bot: one handler per situation.
class Bot {
 public:
  virtual ~Bot() = default;
  virtual base::Result<TurnOrders> AsGoalkeeper(const base::ContextPtr& token, const SnapshotInspector& inspector,
                                                PlayerState state) = 0;
  virtual base::Result<TurnOrders> OnDefending(const base::ContextPtr& token, const SnapshotInspector& inspector) = 0;
  virtual base::Result<TurnOrders> OnDisputing(const base::ContextPtr& token, const SnapshotInspector& inspector) = 0;
  virtual base::Result<TurnOrders> OnHolding(const base::ContextPtr& token, const SnapshotInspector& inspector) = 0;
  virtual base::Result<TurnOrders> OnSupporting(const base::ContextPtr& token, const SnapshotInspector& inspector) = 0;
  virtual void OnGetReady(const base::ContextPtr& token, const SnapshotInspector& inspector) = 0;
};

// The state of player `number` of team `side` in `snapshot`: an error when
// there is no snapshot or no ball (ErrNoBall) or no such player
// (ErrPlayerNotFound).
base::Result<PlayerState> defineMyState(const GameSnapshot* snapshot, uint32_t number, Team::Side side);

// Adapts a Bot to a RawBot: finds the player's state each turn and calls the
// matching handler. Client::PlayAsBot uses it.
class rawBotWrapper final : public RawBot {
 public:
  // `bot` must outlive the wrapper.
  rawBotWrapper(std::shared_ptr<botclient::Logger> logger, uint32_t number, Team::Side side, botclient::Bot& bot)
      : Logger(std::move(logger)), PlayerNumber(number), Side(side), Bot(bot) {}

  void GetReadyHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) override;
  base::Result<TurnOrders> TurnHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) override;

  const std::shared_ptr<botclient::Logger> Logger;
  const uint32_t PlayerNumber;
  const Team::Side Side;
  botclient::Bot& Bot;
};

}  // namespace kavex::botclient
