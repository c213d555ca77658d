// The match's fixed numbers: its length, the size of a team, the shirt
// numbers and the goalkeeper's. Like the field's measures (field/field.h)
// none of them is configurable.
//
// Thread-safety: constants and pure functions.
#pragma once

#include <cstdint>

namespace kavex::field {

// Length of a match in turns: the LISTENING step that finds this turn ends
// it, and the setup announced to watchers says so.
inline constexpr uint32_t GameDurationTurns = 6000;
// Players per side for a match to leave WAITING; also the highest shirt
// number.
inline constexpr int FullTeamPlayers = 11;
inline constexpr uint32_t MaxShirtNumber = 11;
// Players of both full teams: the order sets of a turn where everyone sends one.
inline constexpr int FullMatchPlayers = 2 * FullTeamPlayers;
// Outside development mode, fewer players than this on a side ends the match.
inline constexpr int MinimumTeamPlayers = 6;
// The goalkeeper wears number 1: it starts at the centre of its goal, stands
// on its goal line, may jump and catches within a wider reach.
inline constexpr uint32_t GoalkeeperNumber = 1;

constexpr bool IsGoalkeeper(uint32_t number) { return number == GoalkeeperNumber; }

}  // namespace kavex::field
