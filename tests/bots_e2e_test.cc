// The starter teams of bots/ on the real program: a whole match of the Python
// team against the Node.js team in which every turn is answered in time by
// all 22 players (the server's turn stats count the order sets it applied
// each turn), and each starter scoring against a team that stands still (the
// C++ example team with --still) in a rush match.
//
// The Python-Node match is played in the timed mode with a short window (20
// ms by default, KAVEX_BOTS_E2E_LISTENING): every turn lasts the window, and
// a turn short of 22 order sets is a player that did not answer within it,
// answered another turn or on another connection. The test runs alone (no
// other test beside it), since a window this short says how fast the teams
// answer only on a machine that is not busy with other work. Configured with
// -DKAVEX_BOTS_E2E_LISTENING= (empty) it is a rush match instead, whose
// window closes at the latest after 3 s.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "field/match.h"
#include "match/turn_stats.h"
#include "support/free_port.h"
#include "support/program.h"
#include "support/record_events.h"

namespace kavex::e2e {
namespace {

using namespace std::chrono_literals;

std::string SourceDir() { return KAVEX_SOURCE_TREE; }

std::string BinDir() {
  const char* binary = std::getenv("KAVEX_BINARY");
  return binary != nullptr ? std::filesystem::path(binary).parent_path().string() : ".";
}

// The command line of a team, without --server.
using TeamCommand = std::vector<std::string>;

TeamCommand PythonTeam(const std::string& side) {
  return {KAVEX_BOT_PYTHON, SourceDir() + "/bots/python/team.py", "--side", side};
}
TeamCommand NodeTeam(const std::string& side) {
  return {KAVEX_BOT_NODE, SourceDir() + "/bots/node/team.js", "--side", side};
}
TeamCommand StillTeam(const std::string& side) { return {BinDir() + "/example_team", "--side", side, "--still"}; }

struct MatchResult {
  match::TurnStats::Contents stats;
  int home_goals = 0, away_goals = 0;
  std::optional<EventGameOver> game_over;
  int home_status = -1, away_status = -1;
  std::string home_log, away_log;
};

// The goals and the end of the match recorded at `path` so far (a record
// being written ends at its last whole line).
void ReadRecord(const std::string& path, MatchResult& result) {
  result.home_goals = result.away_goals = 0;
  for (const GameEvent& event : RecordEventsSoFar(path)) {
    if (event.has_goal()) (event.goal().side() == Team::HOME ? result.home_goals : result.away_goals)++;
    if (event.has_game_over()) result.game_over = event.game_over();
  }
}

// One match of `home` against `away` on a real "kavex play" with
// `server_args` added, recorded; returns once both teams have left and the
// server has stopped. The match is played to its end, or with
// `until_first_goal` stopped (the server ended) once the record shows a goal.
MatchResult PlayMatch(const std::vector<std::string>& server_args, TeamCommand home, TeamCommand away,
                      bool until_first_goal = false) {
  TempDir dir("kavex-bots");
  const std::string port = std::to_string(FreePort());
  const std::string address = "localhost:" + port, record = dir.Path("match.kavex");
  std::vector<std::string> args = {"play", "--headless",           "--quiet", "--grpc-port",
                                   port,   "--record-path",        record,    "--waiting-duration",
                                   "2m",   "--get-ready-duration", "10ms"};
  args.insert(args.end(), server_args.begin(), server_args.end());
  ::setenv("KAVEX_TURN_STATS", dir.Path("turns").c_str(), 1);
  Program server(args, dir.Path("server.log"));
  ::unsetenv("KAVEX_TURN_STATS");

  MatchResult result;
  home.insert(home.end(), {"--server", address});
  away.insert(away.end(), {"--server", address});
  auto home_team = Program::Command(home, dir.Path("home.log"));
  auto away_team = Program::Command(away, dir.Path("away.log"));
  if (until_first_goal) {
    // The record is written as the match goes; look at it until a goal or
    // the end of the match.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(15);
    while (!home_team->WaitExit(std::chrono::seconds(1)) && std::chrono::steady_clock::now() < limit) {
      ReadRecord(record, result);
      if (result.home_goals + result.away_goals > 0) break;
    }
    server.Signal(SIGTERM);
  }
  // The teams leave when the match is over (a whole match: minutes).
  const auto status = [](Program& team) {
    const std::optional<int> s = team.WaitExit(std::chrono::seconds(900));
    return s && WIFEXITED(*s) ? WEXITSTATUS(*s) : -1;
  };
  result.home_status = status(*home_team);
  result.away_status = status(*away_team);
  result.home_log = ReadFile(dir.Path("home.log"));
  result.away_log = ReadFile(dir.Path("away.log"));
  server.Signal(SIGTERM);
  EXPECT_TRUE(server.WaitExit(std::chrono::seconds(60)).has_value());

  auto stats = match::TurnStats::ReadFile(dir.Path("turns"));
  EXPECT_TRUE(stats.ok()) << stats.error().Message();
  if (stats.ok()) result.stats = *stats;
  ReadRecord(record, result);
  return result;
}

// The turns of a match (1 to 5999) that had fewer than 22 order sets applied.
std::vector<std::string> ShortTurns(const match::TurnStats::Contents& stats) {
  std::vector<std::string> short_turns;
  for (const match::TurnTiming& t : stats.turns) {
    if (t.orders < 2 * field::FullTeamPlayers) {
      short_turns.push_back(std::to_string(t.turn) + ":" + std::to_string(t.orders));
    }
  }
  return short_turns;
}

TEST(StarterTeams, PythonAgainstNodeAnswersEveryTurnInTime) {
  const std::string timed = KAVEX_BOTS_E2E_LISTENING;
  const std::vector<std::string> mode =
      timed.empty() ? std::vector<std::string>{"--timer-mode", "rush", "--listening-duration", "3s"}
                    : std::vector<std::string>{"--listening-duration", timed};
  const MatchResult m = PlayMatch(mode, PythonTeam("home"), NodeTeam("away"));
  EXPECT_EQ(m.home_status, 0) << m.home_log.substr(0, 4000);
  EXPECT_EQ(m.away_status, 0) << m.away_log.substr(0, 4000);
  ASSERT_TRUE(m.game_over.has_value());
  EXPECT_EQ(m.game_over->reason(), EventGameOver::TIME_IS_OVER);
  EXPECT_EQ(m.stats.turns.size() + m.stats.dropped, field::GameDurationTurns - 1);
  const std::vector<std::string> short_turns = ShortTurns(m.stats);
  std::string listed;
  for (size_t i = 0; i < short_turns.size() && i < 20; i++) listed += short_turns[i] + " ";
  EXPECT_TRUE(short_turns.empty()) << short_turns.size() << " turns short of 22 order sets (turn:sets): " << listed;
  std::cout << "python " << m.home_goals << "-" << m.away_goals << " node" << std::endl;
}

struct StarterCase {
  const char* name;
  TeamCommand (*team)(const std::string& side);
};

void PrintTo(const StarterCase& c, std::ostream* os) { *os << c.name; }

class StarterScores : public ::testing::TestWithParam<StarterCase> {};

TEST_P(StarterScores, AgainstAStillTeamInARushMatch) {
  // Played until the first goal (at most the whole match).
  const MatchResult m = PlayMatch({"--timer-mode", "rush", "--listening-duration", "1s"}, GetParam().team("home"),
                                  StillTeam("away"), /*until_first_goal=*/true);
  // The server was stopped under the team: it leaves, with a status that
  // says whether its streams ended cleanly or broke.
  EXPECT_NE(m.home_status, -1) << "the team did not leave when the server stopped";
  ASSERT_TRUE(m.game_over.has_value());
  EXPECT_GE(m.home_goals, 1) << GetParam().name << " did not score in " << m.stats.turns.size() << " turns";
  EXPECT_EQ(m.away_goals, 0);
  std::cout << GetParam().name << " scored against the still team after " << m.stats.turns.size() << " turns"
            << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Starters, StarterScores,
                         ::testing::Values(StarterCase{"python", &PythonTeam}, StarterCase{"node", &NodeTeam}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kavex::e2e
