// The rules table of docs/bots.md against the code: every row names a
// constant of the server and gives its value, and every constant a bot author
// needs has its row. A change of a rule that leaves the guide behind fails
// here.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "config/configuration.h"
#include "field/field.h"
#include "field/match.h"
#include "match/states.h"
#include "endpoint/game_endpoint.h"

namespace kavex {
namespace {

using Seconds = std::chrono::duration<double>;
using Millis = std::chrono::duration<double, std::milli>;

// The numbers of the table as the code has them, with their unit.
std::map<std::string, std::pair<double, std::string>> CodeNumbers() {
  const config::Configuration defaults;
  const match::MatchOptions match;
  const endpoint::GameEndpointOptions endpoint;
  return {
      {"FieldWidth", {field::FieldWidth, "units"}},
      {"FieldHeight", {field::FieldHeight, "units"}},
      {"GoalBottomY", {field::GoalBottomY, "units"}},
      {"GoalTopY", {field::GoalTopY, "units"}},
      {"CenterCircleRadius", {field::CenterCircleRadius, "units"}},
      {"GoalZoneRange", {field::GoalZoneRange, "units"}},
      {"PlayerMaxSpeed", {field::PlayerMaxSpeed, "units/turn"}},
      {"JumpMaxSpeed", {field::JumpMaxSpeed, "units/turn"}},
      {"JumpDurationTurns", {field::JumpDurationTurns, "turns"}},
      {"BallMaxSpeed", {field::BallMaxSpeed, "units/turn"}},
      {"BallDeceleration", {field::BallDeceleration, "units/turn²"}},
      {"BallMinSpeed", {field::BallMinSpeed, "units/turn"}},
      {"CatchMaxDistance", {field::CatchMaxDistance, "units"}},
      {"GoalkeeperReachX", {field::GoalkeeperReachX, "units"}},
      {"GoalkeeperReachY", {field::GoalkeeperReachY, "units"}},
      {"BallHoldingDistance", {field::BallHoldingDistance, "units"}},
      {"GoalkeeperMinY", {field::GoalkeeperMinY, "units"}},
      {"GoalkeeperMaxY", {field::GoalkeeperMaxY, "units"}},
      {"ShotClockTurns", {field::ShotClockTurns, "turns"}},
      {"BallTimeInGoalZone", {field::BallTimeInGoalZone, "turns"}},
      {"GameDurationTurns", {field::GameDurationTurns, "turns"}},
      {"FullTeamPlayers", {field::FullTeamPlayers, "players"}},
      {"MinimumTeamPlayers", {field::MinimumTeamPlayers, "players"}},
      {"GoalkeeperNumber", {field::GoalkeeperNumber, "shirt"}},
      {"ListeningDuration", {Millis(defaults.ListeningDuration).count(), "ms"}},
      {"GetReadyDuration", {Millis(defaults.GetReadyDuration).count(), "ms"}},
      {"WaitingDuration", {Seconds(defaults.WaitingDuration).count(), "s"}},
      {"KnockoutTimeLimit", {Seconds(defaults.KnockoutTimeLimit).count(), "s"}},
      {"KnockoutMaxScoreDiff", {static_cast<double>(defaults.KnockoutMaxScoreDiff), "goals"}},
      {"LateJoinDelay", {Seconds(match.LateJoinDelay).count(), "s"}},
      {"SnapshotSendLimit", {Seconds(endpoint.SnapshotSendLimit).count(), "s"}},
  };
}

struct Row {
  std::string name, value, unit, file;
};

// The rows of the rules table: "| `Name` | value | unit | what | `file` |".
std::vector<Row> TableRows(const std::string& guide) {
  std::vector<Row> rows;
  std::istringstream lines(guide);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    std::istringstream parts(line.substr(1));
    std::string cell;
    while (std::getline(parts, cell, '|')) {
      const size_t first = cell.find_first_not_of(' '), last = cell.find_last_not_of(' ');
      cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    if (cells.size() < 5 || cells[0].size() < 3 || cells[4].size() < 3) continue;
    const std::string name = cells[0].substr(1, cells[0].size() - 2);
    // Only the rules table has a number in its second column.
    if (cells[1].empty() || cells[1].find_first_not_of("0123456789.") != std::string::npos) continue;
    rows.push_back({name, cells[1], cells[2], cells[4].substr(1, cells[4].size() - 2)});
  }
  return rows;
}

TEST(BotsGuide, RulesTableMatchesTheCode) {
  const std::string source = KAVEX_SOURCE_TREE;
  std::ifstream in(source + "/docs/bots.md");
  ASSERT_TRUE(in) << "docs/bots.md is missing";
  std::stringstream guide;
  guide << in.rdbuf();

  std::map<std::string, std::pair<double, std::string>> code = CodeNumbers();
  for (const Row& row : TableRows(guide.str())) {
    SCOPED_TRACE(row.name);
    auto it = code.find(row.name);
    if (it == code.end()) {
      ADD_FAILURE() << "the guide's row " << row.name << " names no constant this test knows (twice?)";
      continue;
    }
    EXPECT_DOUBLE_EQ(std::stod(row.value), it->second.first);
    EXPECT_EQ(row.unit, it->second.second);
    // The file it names holds the name.
    std::ifstream file(source + "/" + row.file);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find(row.name), std::string::npos) << row.file << " does not mention " << row.name;
    code.erase(it);
  }
  for (const auto& [name, value] : code) ADD_FAILURE() << "the guide's rules table has no row for " << name;
}

}  // namespace
}  // namespace kavex
