/*
 * Lays out the league's matches in a fixed order and turns their results into a sorted table,
 * which can be written as JSON or Markdown. ComputeStandings joins matches and results by
 * position, lets Judge decide each one, books it for both teams through Count and then moves their
 * Elo ratings. It does not ask IsFinal, so the caller must pass settled results only.
 */
#include "league/standings.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/format.h"

namespace kavex::league {
namespace {

constexpr double kEloStart = 1500;
constexpr double kEloK = 32;

// Win, draw or loss is read from the points, so `points` must be 3, 1 or 0 as Judge gives them.
// Goals are passed from this team's point of view.
void Count(Standing& s, int points, int goals_for, int goals_against) {
  s.played++;
  s.points += points;
  s.goals_for += goals_for;
  s.goals_against += goals_against;
  if (points == 3) {
    s.won++;
  } else if (points == 1) {
    s.drawn++;
  } else {
    s.lost++;
  }
}

}  // namespace

// A round holds n * (n - 1) matches, 6 for three teams. The order depends only on the number of
// teams and rounds; with fewer than two teams the schedule is empty.
std::vector<ScheduledMatch> Schedule(const League& league) {
  std::vector<ScheduledMatch> matches;
  const int n = static_cast<int>(league.teams.size());
  for (int round = 1; round <= league.rounds; round++) {
    for (int leg = 0; leg < 2; leg++) {
      for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) {
          ScheduledMatch m;
          // Taken before the push, so a match's index is its position in the returned vector.
          m.index = static_cast<int>(matches.size());
          m.round = round;
          m.home = leg == 0 ? i : j;
          m.away = leg == 0 ? j : i;
          m.id = base::Sprintf("r%d-%s-vs-%s", round, FolderSafe(league.teams[m.home].name),
                               FolderSafe(league.teams[m.away].name));
          matches.push_back(std::move(m));
        }
      }
    }
  }
  return matches;
}

bool IsFinal(const result::MatchResult& result) { return result.reason != EventGameOver::EXTERNAL_REQUEST; }

Verdict Judge(const result::MatchResult& r) {
  Verdict v;
  // Blame is checked before the score. The side that is not given points here keeps the zeros it
  // started with, which is a loss.
  switch (r.blame) {
    case EventGameOver::HOME_TEAM:
      v.away_points = 3;
      v.away_score = 1;
      return v;
    case EventGameOver::AWAY_TEAM:
      v.home_points = 3;
      v.home_score = 1;
      return v;
    case EventGameOver::BOTH_TEAMS:
      // Both sides keep 0 points. Their outcome scores are 0 too and do not add up to 1, so the
      // match must stay out of the Elo sum.
      v.rated = false;
      return v;
    default:
      break;
  }
  if (r.home.score > r.away.score) {
    v.home_points = 3;
    v.home_score = 1;
  } else if (r.home.score < r.away.score) {
    v.away_points = 3;
    v.away_score = 1;
  } else {
    v.home_points = v.away_points = 1;
    v.home_score = v.away_score = 0.5;
  }
  return v;
}

std::vector<Standing> ComputeStandings(const League& league, const std::vector<ScheduledMatch>& matches,
                                       const std::vector<result::MatchResult>& results) {
  // Until the sort at the end, a row's position is the team's index in the league, which is what
  // the home and away numbers of a match refer to.
  std::vector<Standing> table(league.teams.size());
  for (size_t i = 0; i < table.size(); i++) {
    table[i].team = league.teams[i].name;
    table[i].elo = kEloStart;
  }
  // Stops at the end of the shorter list, so matches without a result at the end of the schedule
  // are left out.
  for (size_t i = 0; i < matches.size() && i < results.size(); i++) {
    const result::MatchResult& r = results[i];
    Standing& home = table[matches[i].home];
    Standing& away = table[matches[i].away];
    const Verdict v = Judge(r);
    Count(home, v.home_points, static_cast<int>(r.home.score), static_cast<int>(r.away.score));
    Count(away, v.away_points, static_cast<int>(r.away.score), static_cast<int>(r.home.score));
    // Comes after both Count calls: an unrated match still adds to played, lost and goals.
    if (!v.rated) continue;
    // Equal ratings give 1 / (1 + 1) = 0.5, so a home win moves 16 points. Against a team rated
    // 400 higher the expectation is 1 / 11, about 0.09, and a win brings about 29.
    const double expected_home = 1 / (1 + std::pow(10, (away.elo - home.elo) / 400));
    const double change = kEloK * (v.home_score - expected_home);
    // One change, worked out from both old ratings, is added here and taken there, so the sum of
    // all ratings stays the same.
    home.elo += change;
    away.elo -= change;
    home.elo_matches++;
    away.elo_matches++;
  }
  // Teams equal in all of these, name included, keep the order of the league file.
  std::stable_sort(table.begin(), table.end(), [](const Standing& a, const Standing& b) {
    if (a.points != b.points) return a.points > b.points;
    const int da = a.goals_for - a.goals_against, db = b.goals_for - b.goals_against;
    if (da != db) return da > db;
    if (a.goals_for != b.goals_for) return a.goals_for > b.goals_for;
    return a.team < b.team;
  });
  return table;
}

nlohmann::json StandingsJson(const std::vector<Standing>& table) {
  nlohmann::json out = nlohmann::json::array();
  for (const Standing& s : table) {
    // Elo is rounded to one decimal for output only: 1487.26 becomes 1487.3.
    out.push_back({{"team", s.team},
                   {"played", s.played},
                   {"won", s.won},
                   {"drawn", s.drawn},
                   {"lost", s.lost},
                   {"goals_for", s.goals_for},
                   {"goals_against", s.goals_against},
                   {"goal_difference", s.goals_for - s.goals_against},
                   {"points", s.points},
                   {"elo", std::round(s.elo * 10) / 10},
                   {"elo_matches", s.elo_matches}});
  }
  return out;
}

std::string StandingsMarkdown(const std::vector<Standing>& table, size_t played, size_t scheduled,
                              const std::vector<std::string>& failed) {
  std::ostringstream md;
  md << "# Standings\n\n";
  md << "| # | team | played | won | drawn | lost | goals for | goals against | goal difference | points | Elo "
        "(matches) |\n";
  md << "|--:|------|-------:|----:|------:|-----:|----------:|--------------:|----------------:|-------:|------------:"
        "|"
        "\n";
  // The rank is just the row's position, so teams level on points still get different numbers.
  int rank = 0;
  for (const Standing& s : table) {
    // Only a positive difference needs a sign added; a negative one brings its own, and zero is
    // printed bare.
    const int diff = s.goals_for - s.goals_against;
    md << "| " << ++rank << " | " << s.team << " | " << s.played << " | " << s.won << " | " << s.drawn << " | "
       << s.lost << " | " << s.goals_for << " | " << s.goals_against << " | " << (diff > 0 ? "+" : "") << diff << " | "
       << s.points << " | " << base::Sprintf("%d", static_cast<int64_t>(std::lround(s.elo))) << " (" << s.elo_matches
       << ") |\n";
  }
  md << "\n" << played << " of " << scheduled << " matches played. Points: 3 for a win, 1 for a draw, 0 for a loss; ";
  // These rules are fixed text. A change to kEloStart, kEloK or the points in Judge has to be made
  // here as well.
  md << "a team the server blames for the end of a match (it did not fill its side in time, or fell below the "
        "minimum of players) loses it, whatever the score. Elo from 1500, K = 32, in schedule order.\n";
  if (!failed.empty()) {
    md << "\nFailed (no result; played again when the league is run again):\n\n";
    for (const std::string& id : failed) md << "- " << id << "\n";
  }
  return md.str();
}

}  // namespace kavex::league
