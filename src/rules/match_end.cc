/*
 * Decides whether a match leaves the listening phase, and whom to blame when the waiting for
 * players expires. The skip test returns at the first condition that holds, so an earlier one
 * hides those after it. The time, the start time and the snapshot come from the caller.
 */
#include "rules/match_end.h"

#include <cstdlib>

#include "field/match.h"

namespace kavex::rules {

SkipDecision ShouldSkipListening(const base::Logger& dev_logger, const GameSnapshot& snapshot,
                                  const config::Configuration& config, std::optional<base::TimePoint> real_start_time,
                                  base::TimePoint now) {
  if (snapshot.turn() >= field::GameDurationTurns) {
    return {true, GameSnapshot::OVER, StopRequest{EventGameOver::TIME_IS_OVER, EventGameOver::NORMAL}};
  }
  const int home = snapshot.home_team().players_size();
  const int away = snapshot.away_team().players_size();
  if (!config.DevMode && (home < field::MinimumTeamPlayers || away < field::MinimumTeamPlayers)) {
    // At least one side is short here, so an away team with enough players leaves only home to
    // blame.
    const auto blame = away < field::MinimumTeamPlayers ? EventGameOver::AWAY_TEAM : EventGameOver::HOME_TEAM;
    return {true, GameSnapshot::OVER, StopRequest{EventGameOver::NO_ENOUGH_PLAYER, blame}};
  }
  // The presence test matters: an absent shot clock also reads as 0 remaining turns.
  if (snapshot.has_shot_clock() && snapshot.shot_clock().remaining_turns() == 0) {
    return {true, GameSnapshot::SHIFTING, std::nullopt};
  }
  if (!config.DevMode) {
    // Widened to signed before subtracting, since unsigned scores would wrap: 2 against 12 gives
    // -10, hence 10.
    const int64_t diff = std::llabs(static_cast<int64_t>(snapshot.home_team().score()) -
                                    static_cast<int64_t>(snapshot.away_team().score()));
    // Without a start time no time counts as played, which holds back a knockout under a positive
    // limit.
    const base::Duration elapsed = real_start_time ? now - *real_start_time : base::Duration::zero();
    if (diff >= config.KnockoutMaxScoreDiff && elapsed >= config.KnockoutTimeLimit) {
      dev_logger.Info(
          "knockout detected",
          {{"dev_mode", config.DevMode}, {"diff_score", diff}, {"dif_time", base::FormatDuration(elapsed)}});
      return {true, GameSnapshot::OVER, StopRequest{EventGameOver::KNOCKOUT, EventGameOver::NORMAL}};
    }
  }
  return {false, GameSnapshot::LISTENING, std::nullopt};
}

EventGameOver::BlameStop WaitingExpiredBlame(int home_players, int away_players) {
  if (home_players == field::FullTeamPlayers) return EventGameOver::AWAY_TEAM;
  if (away_players == field::FullTeamPlayers) return EventGameOver::HOME_TEAM;
  return EventGameOver::BOTH_TEAMS;
}

}  // namespace kavex::rules
