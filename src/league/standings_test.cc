/*
 * Checks the schedule, the verdict on single matches and the finished table on small leagues whose
 * numbers can be worked out by hand. ThreeTeams and Result build the inputs; the table tests run
 * Schedule first and give ComputeStandings results in that same order. Besides exact rows, the
 * largest test checks sums over the whole table that must hold for any set of results with one
 * match lost by both.
 */
#include "league/standings.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kavex::league {
namespace {

// Matches refer to the teams by position: Foxes 0, Still 1, Herons 2. The order here therefore
// decides the order of the schedule and the ids expected below.
League ThreeTeams(int rounds = 1) {
  League league;
  league.teams = {{"Foxes", {"a"}}, {"Still", {"b"}}, {"Herons", {"c"}}};
  league.rounds = rounds;
  return league;
}

// By default the match ran its full time and nobody is blamed, so a call with two numbers is
// decided by the score alone.
result::MatchResult Result(uint32_t home, uint32_t away,
                           EventGameOver::EndingReason reason = EventGameOver::TIME_IS_OVER,
                           EventGameOver::BlameStop blame = EventGameOver::NORMAL) {
  result::MatchResult r;
  r.home.score = home;
  r.away.score = away;
  r.reason = reason;
  r.blame = blame;
  return r;
}

TEST(Schedule, EveryPairTwicePerRoundOnceAtHome) {
  const std::vector<ScheduledMatch> matches = Schedule(ThreeTeams(2));
  // Three pairs, two legs and two rounds make 12 matches.
  ASSERT_EQ(matches.size(), 12u);
  std::map<std::pair<int, int>, int> legs;
  for (size_t i = 0; i < matches.size(); i++) {
    EXPECT_EQ(matches[i].index, static_cast<int>(i));
    EXPECT_NE(matches[i].home, matches[i].away);
    // The key is ordered, home first, so a match and its return match are counted apart.
    legs[{matches[i].home, matches[i].away}]++;
  }
  // Three teams give 3 * 2 = 6 ordered pairs, and each must turn up once in each of the two
  // rounds.
  EXPECT_EQ(legs.size(), 6u);
  for (const auto& [pair, n] : legs) EXPECT_EQ(n, 2) << pair.first << "-" << pair.second;
  // Positions 0, 3 and 6 are where the first leg, the return leg and the second round begin, so
  // these ids pin the order as well as the format.
  EXPECT_EQ(matches[0].id, "r1-Foxes-vs-Still");
  EXPECT_EQ(matches[3].id, "r1-Still-vs-Foxes");
  EXPECT_EQ(matches[6].id, "r2-Foxes-vs-Still");
}

TEST(Judge, TheScoreDecidesUnlessATeamIsBlamed) {
  struct Case {
    result::MatchResult r;
    int home_points, away_points;
    bool rated;
  };
  // The reason for the end has no say in the verdict: the knockout at 0-0 is a plain draw. With a
  // team blamed, even a 3-0 lead brings it nothing.
  const Case cases[] = {
      {Result(2, 1), 3, 0, true},
      {Result(0, 3), 0, 3, true},
      {Result(1, 1), 1, 1, true},
      {Result(0, 0, EventGameOver::KNOCKOUT), 1, 1, true},
      // The blamed team loses whatever the score.
      {Result(3, 0, EventGameOver::NO_ENOUGH_PLAYER, EventGameOver::HOME_TEAM), 0, 3, true},
      {Result(0, 0, EventGameOver::WAITING_EXPIRED, EventGameOver::AWAY_TEAM), 3, 0, true},
      {Result(0, 0, EventGameOver::WAITING_EXPIRED, EventGameOver::BOTH_TEAMS), 0, 0, false},
  };
  for (const Case& c : cases) {
    const Verdict v = Judge(c.r);
    EXPECT_EQ(v.home_points, c.home_points) << c.r.home.score << "-" << c.r.away.score << " blame " << c.r.blame;
    EXPECT_EQ(v.away_points, c.away_points) << c.r.home.score << "-" << c.r.away.score << " blame " << c.r.blame;
    EXPECT_EQ(v.rated, c.rated);
  }
  // IsFinal looks at the reason alone. A match lost by both teams is settled, while a 1-0 stopped
  // from outside is not.
  EXPECT_FALSE(IsFinal(Result(1, 0, EventGameOver::EXTERNAL_REQUEST)));
  EXPECT_TRUE(IsFinal(Result(1, 0, EventGameOver::WAITING_EXPIRED, EventGameOver::BOTH_TEAMS)));
}

TEST(Standings, TheTableAddsUpAndIsSortedByPointsThenGoals) {
  const League league = ThreeTeams();
  const std::vector<ScheduledMatch> matches = Schedule(league);  // F-S, F-H, S-H, S-F, H-F, H-S
  // One result for each of the six matches, in schedule order. Each team meets both others twice,
  // so every row must end with four played.
  const std::vector<result::MatchResult> results = {
      Result(3, 0),                                                             // Foxes beat Still
      Result(1, 1),                                                             // Foxes draw Herons
      Result(0, 2),                                                             // Herons beat Still
      Result(0, 0, EventGameOver::WAITING_EXPIRED, EventGameOver::HOME_TEAM),   // Still did not come: Foxes win
      Result(2, 0),                                                             // Herons beat Foxes
      Result(0, 0, EventGameOver::WAITING_EXPIRED, EventGameOver::BOTH_TEAMS),  // nobody came
  };
  const std::vector<Standing> table = ComputeStandings(league, matches, results);
  ASSERT_EQ(table.size(), 3u);
  // Herons: D W W and the match nobody came to lost = 7 points, 5-1;
  // Foxes: W D W L = 7 points, 4-3: the goal difference puts Herons first.
  EXPECT_EQ(table[0].team, "Herons");
  EXPECT_EQ(table[0].points, 7);
  EXPECT_EQ(table[0].won, 2);
  EXPECT_EQ(table[0].drawn, 1);
  EXPECT_EQ(table[0].lost, 1);
  EXPECT_EQ(table[0].goals_for, 5);
  EXPECT_EQ(table[0].goals_against, 1);
  EXPECT_EQ(table[1].team, "Foxes");
  EXPECT_EQ(table[1].points, 7);
  // The goals come from the 3-0 and the 1-1. The win over the blamed Still adds three points but
  // no goal, as that match stood at 0-0.
  EXPECT_EQ(table[1].goals_for, 4);
  EXPECT_EQ(table[1].goals_against, 3);
  EXPECT_EQ(table[2].team, "Still");
  EXPECT_EQ(table[2].points, 0);
  // Two defeats on the field, one by blame alone and one shared with Herons.
  EXPECT_EQ(table[2].lost, 4);

  int played = 0, won = 0, lost = 0, drawn = 0, goals_for = 0, goals_against = 0;
  double elo = 0;
  for (const Standing& s : table) {
    EXPECT_EQ(s.played, s.won + s.drawn + s.lost);
    // Holds for blamed teams too, because Count derives both columns from the same points.
    EXPECT_EQ(s.points, 3 * s.won + s.drawn);
    played += s.played;
    won += s.won;
    lost += s.lost;
    drawn += s.drawn;
    goals_for += s.goals_for;
    goals_against += s.goals_against;
    elo += s.elo;
  }
  // Six matches, each counted in two rows.
  EXPECT_EQ(played, 12);
  // Every goal is booked once for the scorer and once against the opponent; here both columns add
  // up to 9.
  EXPECT_EQ(goals_for, goals_against);
  // A draw adds one to both teams' rows, so the total is even.
  EXPECT_EQ(drawn % 2, 0);
  // Here 4 wins stand against 6 losses.
  EXPECT_EQ(won + 2, lost);            // the match both lost has no winner
  // The sum stays at three times the starting 1500, up to rounding in the floating-point
  // arithmetic.
  EXPECT_NEAR(elo, 4500, 1e-6);        // Elo moves points, it does not make them
  EXPECT_EQ(table[2].elo_matches, 3);  // the match nobody came to is not rated
  // Still lost all three of its rated matches, and a loss can only lower a rating.
  EXPECT_LT(table[2].elo, 1500);
}

TEST(Standings, EqualPointsGoToTheBetterGoalDifference) {
  League league;
  league.teams = {{"A", {"a"}}, {"B", {"b"}}};
  const std::vector<ScheduledMatch> matches = Schedule(league);  // A-B, B-A
  // In the second match B is at home, so B ends with goals 3-1 and A with 1-3. Sorting by name
  // would put A first, so the test fails if the goal difference is skipped.
  const std::vector<Standing> table = ComputeStandings(league, matches, {Result(1, 0), Result(3, 0)});
  EXPECT_EQ(table[0].team, "B");
  EXPECT_EQ(table[0].points, 3);
  EXPECT_EQ(table[1].points, 3);
}

TEST(Standings, EloOfOneWinBetweenEqualTeamsIsSixteenPoints) {
  League league;
  league.teams = {{"A", {"a"}}, {"B", {"b"}}};
  const std::vector<ScheduledMatch> matches = Schedule(league);
  // Only the first match is passed, so each rating moves once: both start level, the expectation
  // is 0.5, and the change is 32 * (1 - 0.5) = 16.
  const std::vector<Standing> table = ComputeStandings(league, {matches[0]}, {Result(2, 0)});
  EXPECT_EQ(table[0].team, "A");
  EXPECT_NEAR(table[0].elo, 1516, 1e-9);
  EXPECT_NEAR(table[1].elo, 1484, 1e-9);
  EXPECT_EQ(table[0].elo_matches, 1);
  const nlohmann::json doc = StandingsJson(table);
  ASSERT_EQ(doc.size(), 2u);
  for (const char* key : {"team", "played", "won", "drawn", "lost", "goals_for", "goals_against", "points", "elo"}) {
    EXPECT_TRUE(doc[0].contains(key)) << key;
  }
  // The JSON value is rounded to one decimal, so the exact comparison holds even if the rating
  // itself is off by a tiny fraction.
  EXPECT_EQ(doc[0]["elo"], 1516);
  // The two counts and the failed id are printed as given and not checked against the table, which
  // is why an id from outside this schedule will do.
  const std::string md = StandingsMarkdown(table, 1, 2, {"r1-B-vs-A"});
  // Pins a whole row: the plus sign of the difference, the Elo as a whole number and the count of
  // rated matches in brackets.
  EXPECT_NE(md.find("| 1 | A | 1 | 1 | 0 | 0 | 2 | 0 | +2 | 3 | 1516 (1) |"), std::string::npos) << md;
  EXPECT_NE(md.find("1 of 2 matches played"), std::string::npos);
  EXPECT_NE(md.find("- r1-B-vs-A"), std::string::npos);
}

}  // namespace
}  // namespace kavex::league
