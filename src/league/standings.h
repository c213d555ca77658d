// The matches of a league and its table.
//
// Schedule: every round, each pair of teams plays twice, once at home and
// once away: first every pair with the earlier team of the league file at
// home, then the return matches. A match's id names its folder:
// "r1-Foxes-vs-Herons" (round, home, away).
//
// Table: 3 points for a win, 1 for a draw, 0 for a loss, by the score,
// except when the server blames a team for the end of the match (a team
// that did not fill its side in time, or that fell below the minimum of
// players): the blamed team loses and the other wins, whatever the score;
// when both are blamed, both lose. Goals always count as scored. A match
// stopped from outside (EXTERNAL_REQUEST) is not a result: it is played
// again. Sorted by points, goal difference, goals for, then name.
//
// Elo: every team starts at 1500; the matches count in schedule order with
// K = 32, a win 1, a draw 0.5, a loss 0; a match both teams lost moves no
// rating and is not counted among the matches a rating rests on.
//
// Thread-safety: pure functions on plain values.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "league/league_file.h"
#include "result/result_file.h"

namespace kavex::league {

struct ScheduledMatch {
  int index = 0;  // in the schedule, from 0
  int round = 1;
  int home = 0;  // into League::teams
  int away = 0;
  std::string id;
};

std::vector<ScheduledMatch> Schedule(const League& league);

// Whether a result settles its match (anything but EXTERNAL_REQUEST).
bool IsFinal(const result::MatchResult& result);

// Points of (home, away) for one result, by the rule above; the outcome as
// (1, 0.5 or 0) for each side, and whether the match counts for Elo.
struct Verdict {
  int home_points = 0;
  int away_points = 0;
  double home_score = 0;  // 1 win, 0.5 draw, 0 loss
  double away_score = 0;
  bool rated = true;
};
Verdict Judge(const result::MatchResult& result);

struct Standing {
  std::string team;
  int played = 0;
  int won = 0;
  int drawn = 0;
  int lost = 0;
  int goals_for = 0;
  int goals_against = 0;
  int points = 0;
  double elo = 1500;
  int elo_matches = 0;
};

// The table from the final results, given in schedule order; `results[i]`
// belongs to `matches[i]`.
std::vector<Standing> ComputeStandings(const League& league, const std::vector<ScheduledMatch>& matches,
                                       const std::vector<result::MatchResult>& results);

nlohmann::json StandingsJson(const std::vector<Standing>& table);
// The table in Markdown, with the count of matches played and the failed
// ones.
std::string StandingsMarkdown(const std::vector<Standing>& table, size_t played, size_t scheduled,
                              const std::vector<std::string>& failed);

}  // namespace kavex::league
