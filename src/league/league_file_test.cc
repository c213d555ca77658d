/*
 * Checks ParseLeague and FolderSafe on texts held in the tests themselves; no league file has to
 * exist, since ParseLeague uses its path only for messages and for resolving other paths. One good
 * file is read key by key, a short one shows the defaults and the output flag, and a table of
 * broken ones is compared by the end of the error message. The tests share nothing but constants,
 * so their order does not matter.
 */
#include "league/league_file.h"

#include <gtest/gtest.h>

namespace kavex::league {
namespace {

// Absolute and already in normal form, so ParseLeague must return it unchanged and the expected
// paths do not depend on the working directory.
constexpr const char* kPath = "/leagues/spring/league.json";

const char* const kGood = R"({
  "teams": [{"name": "Foxes", "command": ["build/bin/example_team"]},
            {"name": "Still", "command": ["build/bin/example_team", "--still"]},
            {"name": "Py", "command": ["python3", "bots/starter.py"]}],
  "rounds": 2, "parallel": 3, "output": "out",
  "play_args": ["--timer-mode", "rush"],
  "slurm": {"partition": "short", "sbatch_args": ["--time=10"]}
})";

TEST(LeagueFile, ReadsEveryKeyAndResolvesPathsAgainstTheLeagueFile) {
  // The default of 8 differs from the file's 3, so the check of "parallel" below shows that the
  // file wins.
  auto league = ParseLeague(kGood, kPath, "", 8);
  ASSERT_TRUE(league.ok()) << league.error().Message();
  EXPECT_EQ(league->file, kPath);
  EXPECT_EQ(league->base_dir, "/leagues/spring");
  ASSERT_EQ(league->teams.size(), 3u);
  EXPECT_EQ(league->teams[0].command, std::vector<std::string>({"/leagues/spring/build/bin/example_team"}));
  EXPECT_EQ(league->teams[1].command[1], "--still");
  // A program without a slash comes from PATH; its arguments run in the
  // league's folder as they are.
  EXPECT_EQ(league->teams[2].command, std::vector<std::string>({"python3", "bots/starter.py"}));
  EXPECT_EQ(league->rounds, 2);
  EXPECT_EQ(league->parallel, 3);
  EXPECT_EQ(league->output, "/leagues/spring/out");
  EXPECT_EQ(league->play_args, std::vector<std::string>({"--timer-mode", "rush"}));
  EXPECT_EQ(league->slurm.partition, "short");
  EXPECT_EQ(league->slurm.sbatch_args, std::vector<std::string>({"--time=10"}));
}

TEST(LeagueFile, DefaultsAndTheOutputFlag) {
  // The flag replaces "out", and its ".." is resolved in the text alone: "/elsewhere/../tables"
  // gives "/tables" whether or not the folders exist. With no "parallel" key the default of 6
  // applies.
  auto league = ParseLeague(R"({"teams": [{"name": "A", "command": ["a"]}, {"name": "B", "command": ["/x/b"]}],
                                "output": "out"})",
                            kPath, "/elsewhere/../tables", 6);
  ASSERT_TRUE(league.ok()) << league.error().Message();
  EXPECT_EQ(league->rounds, 1);
  EXPECT_EQ(league->parallel, 6);
  EXPECT_EQ(league->output, "/tables");
  EXPECT_TRUE(league->play_args.empty());
  EXPECT_EQ(league->teams[1].command[0], "/x/b");
}

TEST(LeagueFile, MalformedFilesAreRefusedNamingTheKey) {
  const std::string two_teams = R"("teams": [{"name": "A", "command": ["a"]}, {"name": "B", "command": ["b"]}])";
  struct Case {
    std::string text;
    std::string message;  // the end of the error's text
  };
  // Parse reports only the first error it meets, so the order of its checks shows here: the entry
  // with "cmd" also lacks "command", but unknown keys are looked for first. The "A/" and "A_" case
  // compares only the tail of its message, which names the folder both would make.
  const Case cases[] = {
      {"{" + two_teams + R"(, "output": "o", "colour": "red"})",
       R"(unknown key "colour" (expected teams, rounds, parallel, output, play_args, slurm))"},
      {R"({"teams": [{"name": "A", "command": ["a"]}, {"name": "B"}], "output": "o"})",
       R"(teams[1] ("B") has no "command")"},
      {"{" + two_teams + R"(, "output": "o", "rounds": 0})", R"("rounds" must be a whole number of at least 1, not 0)"},
      {"{" + two_teams + R"(, "output": "o", "parallel": 1.5})",
       R"("parallel" must be a whole number of at least 1, not 1.5)"},
      {R"({"output": "o"})", R"(missing key "teams")"},
      {"{" + two_teams + "}", R"(missing key "output" (or give --output))"},
      {R"({"teams": [{"name": "A", "command": ["a"]}], "output": "o"})", R"("teams" must hold at least two teams)"},
      {R"({"teams": [{"name": "A", "command": ["a"]}, {"name": "A", "command": ["b"]}], "output": "o"})",
       R"("teams": the name "A" is given twice)"},
      {R"({"teams": [{"name": "A/", "command": ["a"]}, {"name": "A_", "command": ["b"]}], "output": "o"})",
       R"(make the same folder name "A_")"},
      {R"({"teams": [{"name": "A", "command": []}, {"name": "B", "command": ["b"]}], "output": "o"})",
       R"(teams[0] ("A"): "command" must name a program (a non-empty list))"},
      {R"({"teams": [{"name": "A", "command": "a --x"}, {"name": "B", "command": ["b"]}], "output": "o"})",
       R"(teams[0] ("A"): "command" must be a list of texts)"},
      {R"({"teams": [{"name": "A", "cmd": ["a"]}, {"name": "B", "command": ["b"]}], "output": "o"})",
       R"(teams[0]: unknown key "cmd" (expected name, command))"},
      {R"({"teams": [{"command": ["a"]}, {"name": "B", "command": ["b"]}], "output": "o"})",
       R"(teams[0] has no "name")"},
      {"{" + two_teams + R"(, "output": "o", "play_args": ["--timer-mode", "rush", "--grpc-port=5000"]})",
       R"("play_args" may not hold --grpc-port: the runner sets it for every match)"},
      {"{" + two_teams + R"(, "output": "o", "play_args": "--dev-mode"})", R"("play_args" must be a list of texts)"},
      {"{" + two_teams + R"(, "output": "o", "slurm": {"queue": "x"}})",
       R"(slurm: unknown key "queue" (expected partition, sbatch_args))"},
      {"[1, 2]", "not a JSON object"},
  };
  for (const Case& c : cases) {
    auto league = ParseLeague(c.text, "league.json", "", 2);
    ASSERT_FALSE(league.ok()) << c.text;
    const std::string& text = league.error().Message();
    // rfind with position 0 tests for a prefix; the path must appear as it was given, not made
    // absolute.
    EXPECT_EQ(text.rfind("invalid league file league.json: ", 0), 0u) << text;
    // Without this the subtraction below would wrap around for a message shorter than the expected
    // end.
    ASSERT_GE(text.size(), c.message.size()) << text;
    EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message) << text;
  }
  // Kept out of the table because this message ends in the JSON library's own text; only the part
  // written by Parse is compared.
  auto broken = ParseLeague("{\"teams\": [", "league.json", "", 2);
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error().Message().find("not a JSON document"), std::string::npos);
}

TEST(LeagueFile, FolderSafeNamesNeverLeaveTheOutputFolder) {
  EXPECT_EQ(FolderSafe("Foxes"), "Foxes");
  EXPECT_EQ(FolderSafe("red/blue team"), "red_blue_team");
  // Names made only of dots get a leading underscore, since "." and ".." would mean the output
  // folder itself and its parent; the dot inside "v1.2-beta_3" stays.
  EXPECT_EQ(FolderSafe(".."), "_..");
  EXPECT_EQ(FolderSafe("."), "_.");
  EXPECT_EQ(FolderSafe("v1.2-beta_3"), "v1.2-beta_3");
}

}  // namespace
}  // namespace kavex::league
