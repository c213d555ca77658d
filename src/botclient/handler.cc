/*
 * Chooses which method of a Bot answers a turn. The wrapper first works out the player's state
 * from the ball's holder in the snapshot, then calls the matching method and hands back its
 * orders. Failures before that call are reported as errors in processing the turn, while a bot's
 * own error is wrapped with the name of the state or of the goalkeeper case.
 */
#include "base/format.h"
#include "botclient/bot.h"
#include "proto/snapshot.h"

namespace kavex::botclient {
namespace {

// The error of a bot method, under "method <name> returned an error".
base::Error errorWrapper(const base::Error& err, std::string_view method) {
  // The cause stays inside the wrapped error, so base::Is still finds it.
  return base::Wrap(err, base::Sprintf("method %s returned an error", method));
}

}  // namespace

base::Result<PlayerState> defineMyState(const GameSnapshot* snapshot, uint32_t number, Team::Side side) {
  // A missing snapshot counts as a missing ball, so a null pointer gives ErrNoBall.
  if (snapshot == nullptr || !snapshot->has_ball()) return ErrNoBall();
  if (proto::GetPlayer(*snapshot, side, number) == nullptr) return ErrPlayerNotFound();
  const Ball& ball = snapshot->ball();
  if (!ball.has_holder()) return PlayerStateDisputing;
  // The side must be compared before the number, as both teams can have a number 7: an opposing 7
  // with the ball means defending, not holding.
  if (ball.holder().team_side() != side) return PlayerStateDefending;
  if (ball.holder().number() == number) return PlayerStateHolding;
  return PlayerStateSupporting;
}

void rawBotWrapper::GetReadyHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) {
  // A bot handler always gets a view of the match; without one there is
  // nothing it could get ready for.
  if (inspector == nullptr) return;
  Bot.OnGetReady(token, *inspector);
}

base::Result<TurnOrders> rawBotWrapper::TurnHandler(const base::ContextPtr& token, const SnapshotInspector* inspector) {
  if (inspector == nullptr) return base::Errorf("error processing turn: %w", ErrInvalidSnapshot());
  const GameSnapshot& snapshot = inspector->GetSnapshot();
  base::Result<PlayerState> state = defineMyState(&snapshot, PlayerNumber, Side);
  if (!state.ok()) return base::Errorf("error processing turn %d: %w", snapshot.turn(), state.error());

  // Only a placeholder: each branch below either assigns it or returns.
  base::Result<TurnOrders> result = base::Error();
  std::string_view method;
  // Tested before the states, so player 1 gets AsGoalkeeper even while holding the ball; the state
  // is passed along as an argument.
  if (PlayerNumber == 1) {
    method = "GoalkeeperNumber";
    result = Bot.AsGoalkeeper(token, *inspector, *state);
  } else if (*state == PlayerStateHolding) {
    // The state's own text goes into the error message, as in "method holding returned an error:
    // boom".
    method = *state;
    result = Bot.OnHolding(token, *inspector);
  } else if (*state == PlayerStateDefending) {
    method = *state;
    result = Bot.OnDefending(token, *inspector);
  } else if (*state == PlayerStateDisputing) {
    method = *state;
    result = Bot.OnDisputing(token, *inspector);
  } else if (*state == PlayerStateSupporting) {
    method = *state;
    result = Bot.OnSupporting(token, *inspector);
  } else {
    return base::Errorf("unknown player state '%s'", *state);
  }
  if (!result.ok()) return errorWrapper(result.error(), method);
  return result;
}

}  // namespace kavex::botclient
