// "kavex league" against the real program: three teams (the C++ example
// team, its still variant, and the Python starter team), one round,
// two matches at a time; interrupted and resumed; then the same league on a
// single-node Slurm cluster that the test starts on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "field/match.h"
#include "support/program.h"
#include "support/slurm_cluster.h"

namespace kavex::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::seconds;

const std::vector<std::string> kTeams = {"Foxes", "Still", "Herons"};

std::string BuildBin(const std::string& name) {
  return (fs::path(std::getenv("KAVEX_BINARY")).parent_path() / name).string();
}

std::string PythonTeam() {
  return (fs::path(KAVEX_SOURCE_TREE) / "bots" / "python" / "team.py").string();
}

json ReadJson(const std::string& path) { return json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false); }

// The league file of the tests, in `dir`, writing into "out" (relative to it).
void WriteLeague(const TempDir& dir) {
  const json league = {{"teams",
                        {{{"name", "Foxes"}, {"command", {BuildBin("example_team")}}},
                         {{"name", "Still"}, {"command", {BuildBin("example_team"), "--still"}}},
                         {{"name", "Herons"}, {"command", {"/usr/bin/python3", PythonTeam()}}}}},
                       {"rounds", 1},
                       {"parallel", 2},
                       {"output", "out"},
                       // Rush mode, and a knockout rule that ends a match at its first goal
                       // after a second: the matches stay short.
                       {"play_args",
                        {"--timer-mode", "rush", "--waiting-duration", "60s", "--knockout-time-limit", "1s",
                         "--knockout-score-diff", "1", "--quiet"}}};
  std::ofstream(dir.Path("league.json")) << league.dump(2);
}

// The processes whose working directory is `dir`: every child of the runner
// runs in the league file's folder.
std::vector<int> ProcessesIn(const fs::path& dir) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
    if (ec || cwd != dir) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, state;
    if (stat >> pid >> comm >> state && state != "Z") pids.push_back(std::stoi(name));
  }
  return pids;
}

// The settled results in an output folder, by match id.
std::map<std::string, json> Results(const std::string& out) {
  std::map<std::string, json> results;
  if (!fs::exists(out)) return results;
  for (const auto& entry : fs::directory_iterator(out)) {
    const json r = ReadJson((entry.path() / "result.json").string());
    if (r.is_object() && r["reason"] != "EXTERNAL_REQUEST") results[entry.path().filename().string()] = r;
  }
  return results;
}

// The table recomputed from the results, with the rules the README states.
std::map<std::string, json> Recompute(const std::map<std::string, json>& results) {
  std::map<std::string, json> table;
  for (const std::string& t : kTeams) {
    table[t] = {{"played", 0},    {"won", 0},           {"drawn", 0}, {"lost", 0},
                {"goals_for", 0}, {"goals_against", 0}, {"points", 0}};
  }
  const std::regex id("r1-(\\w+)-vs-(\\w+)");
  for (const auto& [name, r] : results) {
    std::smatch m;
    EXPECT_TRUE(std::regex_match(name, m, id)) << name;
    const std::string home = m[1], away = m[2];
    EXPECT_EQ(r["home"]["name"], home);
    EXPECT_EQ(r["away"]["name"], away);
    const int hs = r["home"]["score"], as = r["away"]["score"];
    int hp = hs > as ? 3 : hs == as ? 1 : 0, ap = as > hs ? 3 : hs == as ? 1 : 0;
    if (r["blame"] == "HOME_TEAM") hp = 0, ap = 3;
    if (r["blame"] == "AWAY_TEAM") hp = 3, ap = 0;
    if (r["blame"] == "BOTH_TEAMS") hp = 0, ap = 0;
    for (auto [team, points, gf, ga] : {std::tuple{home, hp, hs, as}, std::tuple{away, ap, as, hs}}) {
      json& s = table[team];
      s["played"] = s["played"].get<int>() + 1;
      s["points"] = s["points"].get<int>() + points;
      s["goals_for"] = s["goals_for"].get<int>() + gf;
      s["goals_against"] = s["goals_against"].get<int>() + ga;
      const char* column = points == 3 ? "won" : points == 1 ? "drawn" : "lost";
      s[column] = s[column].get<int>() + 1;
    }
  }
  return table;
}

// The standings of a finished league: six results, a table that adds up and
// agrees with them, the still team last. Returns the table.
json CheckStandings(const std::string& out) {
  const std::map<std::string, json> results = Results(out);
  EXPECT_EQ(results.size(), 6u);
  for (const auto& [name, r] : results) {
    for (const char* file : {"match.kavex", "server.log", "home.log", "away.log"}) {
      EXPECT_TRUE(fs::exists(fs::path(out) / name / file)) << name << "/" << file;
    }
    EXPECT_EQ(r["home"]["players"], field::FullTeamPlayers) << name;
    EXPECT_EQ(r["away"]["players"], field::FullTeamPlayers) << name;
  }
  const json table = ReadJson(out + "/standings.json");
  EXPECT_TRUE(table.is_array()) << table.dump();
  if (!table.is_array()) return table;
  EXPECT_EQ(table.size(), 3u);
  const std::map<std::string, json> expected = Recompute(results);
  int points_before = 1 << 30;
  double elo_sum = 0;
  for (const json& row : table) {
    const std::string team = row["team"];
    if (!expected.count(team)) {
      ADD_FAILURE() << "unknown team " << team;
      continue;
    }
    for (const char* key : {"played", "won", "drawn", "lost", "goals_for", "goals_against", "points"}) {
      EXPECT_EQ(row[key], expected.at(team)[key]) << team << " " << key;
    }
    EXPECT_EQ(row["played"], 4);
    EXPECT_LE(row["points"].get<int>(), points_before);  // best first
    points_before = row["points"];
    EXPECT_EQ(row["elo_matches"], 4);
    elo_sum += row["elo"].get<double>();
  }
  EXPECT_NEAR(elo_sum, 4500, 0.5);
  EXPECT_EQ(table.back()["team"], "Still");
  EXPECT_EQ(table.back()["points"], 0);
  const std::string md = ReadFile(out + "/standings.md");
  EXPECT_NE(md.find("| 3 | Still | 4 | 0 | 0 | 4 |"), std::string::npos) << md;
  EXPECT_NE(md.find("6 of 6 matches played"), std::string::npos) << md;
  return table;
}

std::vector<std::string> ProgressLines(const std::string& text) {
  std::vector<std::string> lines;
  const std::regex progress("\\[(\\d+)/6\\] r1-\\w+-vs-\\w+: .*elapsed .*, about .* left");
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, progress)) lines.push_back(line);
  }
  return lines;
}

TEST(League, MalformedLeagueFilesAreRefusedWithTheirOwnMessage) {
  TempDir dir("kavex-league");
  const json two = {{{"name", "A"}, {"command", {"a"}}}, {{"name", "B"}, {"command", {"b"}}}};
  const std::pair<json, std::string> cases[] = {
      {{{"teams", two}, {"output", "o"}, {"colour", "red"}}, R"(unknown key \"colour\")"},
      {{{"teams", {{{"name", "A"}, {"command", {"a"}}}, {{"name", "B"}}}}, {"output", "o"}},
       R"(teams[1] (\"B\") has no \"command\")"},
      {{{"teams", two}, {"output", "o"}, {"rounds", 0}}, R"(\"rounds\" must be a whole number of at least 1, not 0)"},
  };
  for (const auto& [league, message] : cases) {
    std::ofstream(dir.Path("bad.json"), std::ios::trunc) << league.dump();
    Program runner({"league", dir.Path("bad.json")}, dir.Path("err.log"));
    ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(60)), 2)) << message;
    const std::string err = ReadFile(dir.Path("err.log"));
    EXPECT_NE(err.find("invalid league file " + dir.Path("bad.json") + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(message), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.Path("o")));  // nothing was started
  }
}

// Faults are results: a team whose program does not exist never fills its
// side (WAITING_EXPIRED, blamed), a team killed mid-match leaves too few
// players (blamed), and both count as that team's losses.
TEST(League, TeamsThatCannotStartOrCrashLoseTheirMatches) {
  TempDir dir("kavex-league");
  const json league = {
      {"teams",
       {{{"name", "Foxes"}, {"command", {BuildBin("example_team")}}},
        {{"name", "Ghost"}, {"command", {dir.Path("no-such-team")}}},
        // Plays for 12 s, then is killed with all its players.
        {{"name", "Crash"}, {"command", {"timeout", "-s", "KILL", "12", BuildBin("example_team")}}}}},
      {"parallel", 2},
      {"output", "out"},
      // 50 ms turns: a match lasts five minutes unless a fault ends it.
      {"play_args", {"--waiting-duration", "6s", "--knockout-time-limit", "10m", "--quiet"}}};
  std::ofstream(dir.Path("league.json")) << league.dump(2);
  Program runner({"league", dir.Path("league.json")}, dir.Path("err.log"), std::nullopt, dir.Path("out.log"));
  ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(600)), 0)) << ReadFile(dir.Path("err.log"));
  EXPECT_TRUE(ProcessesIn(fs::path(dir.Path("league.json")).parent_path()).empty());

  const std::map<std::string, json> results = Results(dir.Path("out"));
  ASSERT_EQ(results.size(), 6u) << ReadFile(dir.Path("out.log"));
  for (const auto& [name, r] : results) {
    const bool ghost_home = r["home"]["name"] == "Ghost", ghost_away = r["away"]["name"] == "Ghost";
    const bool crash_home = r["home"]["name"] == "Crash", crash_away = r["away"]["name"] == "Crash";
    if (ghost_home || ghost_away) {
      EXPECT_EQ(r["reason"], "WAITING_EXPIRED") << name;
      EXPECT_EQ(r["blame"], ghost_home ? "HOME_TEAM" : "AWAY_TEAM") << name;
      const std::string log = ReadFile(dir.Path("out/" + name + (ghost_home ? "/home.log" : "/away.log")));
      EXPECT_NE(log.find("could not start the " + std::string(ghost_home ? "home" : "away") + " team \"Ghost\""),
                std::string::npos)
          << log;
    } else {
      ASSERT_TRUE(crash_home || crash_away) << name;
      // Killed while the match runs (or, on a slow machine, before its side
      // was full): the server blames it either way.
      EXPECT_TRUE(r["reason"] == "NO_ENOUGH_PLAYER" || r["reason"] == "WAITING_EXPIRED") << name << r.dump();
      EXPECT_EQ(r["blame"], crash_home ? "HOME_TEAM" : "AWAY_TEAM") << name;
    }
  }
  const json table = ReadJson(dir.Path("out/standings.json"));
  ASSERT_TRUE(table.is_array() && table.size() == 3) << table.dump();
  EXPECT_EQ(table[0]["team"], "Foxes");
  EXPECT_EQ(table[0]["points"], 12);
  EXPECT_EQ(table[1]["team"], "Crash");
  EXPECT_EQ(table[1]["points"], 6);
  EXPECT_EQ(table[2]["team"], "Ghost");
  EXPECT_EQ(table[2]["lost"], 4);
}

// A match server that cannot start is tried once more, then the match is
// failed and the league goes on; the failed matches are played again on the
// next run.
TEST(League, AServerThatCannotStartIsTriedTwiceThenTheMatchFails) {
  TempDir dir("kavex-league");
  const json league = {{"teams",
                        {{{"name", "A"}, {"command", {BuildBin("example_team")}}},
                         {{"name", "B"}, {"command", {BuildBin("example_team")}}}}},
                       {"output", "out"},
                       // Refused by every server at start-up.
                       {"play_args", {"--listening-duration", "0s"}}};
  std::ofstream(dir.Path("league.json")) << league.dump(2);
  for (int run = 1; run <= 2; run++) {
    Program runner({"league", dir.Path("league.json")}, dir.Path("err.log"), std::nullopt, dir.Path("out.log"));
    ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(300)), 1)) << ReadFile(dir.Path("err.log"));
    const std::string out = ReadFile(dir.Path("out.log"));
    EXPECT_NE(out.find("2 matches, 0 with a result, 2 to play"), std::string::npos) << out;
    EXPECT_NE(out.find("[2/2] "), std::string::npos) << out;
    for (const char* id : {"r1-A-vs-B", "r1-B-vs-A"}) {
      const json failed = ReadJson(dir.Path(std::string("out/") + id + "/failed.json"));
      EXPECT_EQ(failed["attempts"], 2) << id;
      EXPECT_NE(failed["error"].get<std::string>().find("the match server"), std::string::npos) << failed.dump();
      const std::string log = ReadFile(dir.Path(std::string("out/") + id + "/server.log"));
      EXPECT_NE(log.find("invalid arguments"), std::string::npos) << log;
      EXPECT_NE(log.find("kavex league: attempt 2"), std::string::npos) << log;
      EXPECT_FALSE(fs::exists(dir.Path(std::string("out/") + id + "/result.json")));
    }
    const std::string md = ReadFile(dir.Path("out/standings.md"));
    EXPECT_NE(md.find("0 of 2 matches played"), std::string::npos) << md;
    EXPECT_NE(md.find("- r1-B-vs-A"), std::string::npos) << md;
  }
}

// The whole local league, interrupted after its second match and resumed,
// then the same league on Slurm. One test, so that the Slurm run is compared
// with the local run's results.
TEST(League, PlaysLocallyResumesAfterAnInterruptAndPlaysTheSameOnSlurm) {
  ASSERT_TRUE(SlurmCluster::Available()) << "needs root and Debian's slurm-wlm and munge (scripts/install-deps.sh)";
  TempDir dir("kavex-league");
  WriteLeague(dir);
  const std::string out = dir.Path("out");

  // First run: interrupted once two matches are done.
  std::map<std::string, std::string> first_results;
  {
    Program runner({"league", dir.Path("league.json")}, dir.Path("run1.err"), std::nullopt, dir.Path("run1.out"));
    ASSERT_TRUE(runner.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (ProgressLines(ReadFile(dir.Path("run1.out"))).size() < 2) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << ReadFile(dir.Path("run1.out"));
      ASSERT_FALSE(runner.WaitExit(seconds(0))) << ReadFile(dir.Path("run1.out")) << ReadFile(dir.Path("run1.err"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    runner.Signal(SIGINT);
    ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(120)), 130)) << ReadFile(dir.Path("run1.err"));
  }
  // Every process the runner started has ended with it.
  EXPECT_TRUE(ProcessesIn(fs::path(dir.Path("league.json")).parent_path()).empty());
  for (const auto& [name, r] : Results(out)) first_results[name] = ReadFile(out + "/" + name + "/result.json");
  const size_t done = first_results.size();
  ASSERT_GE(done, 2u);
  ASSERT_LT(done, 6u) << "the interrupt came after every match was played";
  EXPECT_EQ(ProgressLines(ReadFile(dir.Path("run1.out"))).size(), done);
  // The interrupted run still wrote its table, of what was done.
  EXPECT_NE(ReadFile(out + "/standings.md").find(std::to_string(done) + " of 6 matches played"), std::string::npos);

  // Second run: only the matches without a result are played.
  {
    Program runner({"league", dir.Path("league.json")}, dir.Path("run2.err"), std::nullopt, dir.Path("run2.out"));
    ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(900)), 0)) << ReadFile(dir.Path("run2.err"));
  }
  EXPECT_TRUE(ProcessesIn(fs::path(dir.Path("league.json")).parent_path()).empty());
  const std::string run2 = ReadFile(dir.Path("run2.out"));
  EXPECT_NE(
      run2.find("6 matches, " + std::to_string(done) + " with a result, " + std::to_string(6 - done) + " to play"),
      std::string::npos)
      << run2;
  const std::vector<std::string> lines = ProgressLines(run2);
  EXPECT_EQ(lines.size(), 6 - done) << run2;
  for (const auto& [name, text] : first_results) {
    EXPECT_EQ(ReadFile(out + "/" + name + "/result.json"), text) << name << " was played again";
    for (const std::string& line : lines) EXPECT_EQ(line.find(" " + name + ":"), std::string::npos) << line;
  }
  const json local = CheckStandings(out);

  // The same league on Slurm, into another folder.
  SlurmCluster cluster(dir.Path("slurm"));
  ASSERT_TRUE(cluster.WaitIdle(seconds(120))) << cluster.Logs();
  const std::string slurm_out = dir.Path("out-slurm");
  {
    Program runner({"league", dir.Path("league.json"), "--executor", "slurm", "--output", slurm_out},
                   dir.Path("slurm.err"), std::nullopt, dir.Path("slurm.out"));
    ASSERT_TRUE(ExitedWith(runner.WaitExit(seconds(900)), 0))
        << ReadFile(dir.Path("slurm.out")) << ReadFile(dir.Path("slurm.err")) << cluster.Logs();
  }
  const std::string slurm_run = ReadFile(dir.Path("slurm.out"));
  EXPECT_NE(slurm_run.find("submitted to Slurm as job array"), std::string::npos) << slurm_run;
  EXPECT_EQ(ProgressLines(slurm_run).size(), 6u) << slurm_run;
  const json on_slurm = CheckStandings(slurm_out);
  // Each task ran under Slurm: its job id is in its folder, its output in
  // the slurm folder.
  for (const auto& [name, r] : Results(slurm_out)) {
    EXPECT_FALSE(ReadFile(slurm_out + "/" + name + "/slurm_job").empty()) << name;
  }
  // The same shape as the local table: same teams, same matches, the still
  // team last (goals may differ).
  ASSERT_TRUE(local.is_array() && on_slurm.is_array());
  std::set<std::string> local_teams, slurm_teams;
  for (const json& row : local) local_teams.insert(row["team"]);
  for (const json& row : on_slurm) slurm_teams.insert(row["team"]);
  EXPECT_EQ(local_teams, slurm_teams);
  EXPECT_EQ(local.back()["team"], on_slurm.back()["team"]);
}

}  // namespace
}  // namespace kavex::e2e
