/*
 * Feeds argument lists to the command line and compares the resulting Configuration, command, help
 * text, error and hint with tables of expected values, one row per call. Most tests go through
 * Parse, which builds a fresh Configuration and CommandLine for each list, so no value carries
 * over from one row to the next. The league test builds its CommandLine itself because it needs to
 * read league_args, which Parsed does not keep. The token tests leave the parser out: they write a
 * small JSON file into a temporary directory, point TokensFile at it and call LoadPlayerTokens.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

namespace kavex::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// The configuration and the outcome travel together because the parser writes flag values into the
// first and reports the command, help or error in the second.
struct Parsed {
  Configuration config;
  ParseOutcome outcome;
};

// The flags are bound to p.config by reference, so p is declared before the command line and
// outlives it. The command line ends with this function, and the returned Parsed holds plain
// results with no parser attached.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed p;
  CommandLine cl = DefineCommandLine(p.config);
  p.outcome = ParseCommandLine(cl, args);
  return p;
}

// One row of the table of valid command lines. Each row carries its own check function, so it can
// look at just the fields its flags should have changed.
struct Accepted {
  std::vector<std::string> args;
  Command command;
  std::function<void(const Configuration&)> check;
};

TEST(CommandLine, AcceptedArgumentsFillTheConfiguration) {
  const Accepted cases[] = {
      {{"play"},
       Command::kPlay,
       [](const Configuration& c) {
         // With no flags given, these are the defaults a user gets. Changing a default in the
         // configuration or in a flag's definition has to be matched here.
         EXPECT_EQ(c.GRPCPort, 5000);
         EXPECT_EQ(c.HTTPPort, 8080);
         EXPECT_EQ(c.WaitingDuration, minutes(5));
         EXPECT_EQ(c.GetReadyDuration, milliseconds(50));
         EXPECT_EQ(c.ListeningDuration, milliseconds(50));
         EXPECT_EQ(c.StartingMode, "no-wait");
         EXPECT_EQ(c.Uuid, "local");
         EXPECT_EQ(c.ListeningMode, "wait");
         EXPECT_FALSE(c.DevMode || c.VerboseLog || c.Quiet || c.Headless);
         EXPECT_EQ(c.KnockoutTimeLimit, minutes(1));
         EXPECT_EQ(c.KnockoutMaxScoreDiff, 10);
         EXPECT_EQ(c.RecordPath, "");
         EXPECT_EQ(c.TokensFile, "");
         EXPECT_EQ(c.WatcherDeliveryLimit, seconds(5));
       }},
      {{"play",
        "--grpc-port",
        "6000",
        "--http-port=9000",
        "--waiting-duration",
        "1m30s",
        "--listening-duration",
        "1ms",
        "--get-ready-duration",
        "2s",
        "--starting-mode",
        "wait",
        "--uuid",
        "m-1",
        "--timer-mode",
        "rush",
        "--dev-mode",
        "--verbose",
        "--headless",
        "--log-format",
        "json",
        "--metrics-port",
        "9100",
        "--knockout-time-limit",
        "10s",
        "--knockout-score-diff=-3",
        "--record-path",
        "/tmp/game.rec",
        "--tokens-file",
        "tokens.json",
        "--watcher-timeout",
        "250ms",
        "ignored"},
       Command::kPlay,
       [](const Configuration& c) {
         // The arguments mix the "--flag value" and "--flag=value" forms, and the negative score
         // difference uses the second. The trailing word "ignored" is accepted because play allows
         // up to one positional argument.
         EXPECT_EQ(c.GRPCPort, 6000);
         EXPECT_EQ(c.HTTPPort, 9000);
         // Durations are compared by length, whatever their unit: "1m30s" is 60 + 30 = 90 seconds.
         EXPECT_EQ(c.WaitingDuration, seconds(90));
         EXPECT_EQ(c.ListeningDuration, milliseconds(1));
         EXPECT_EQ(c.GetReadyDuration, seconds(2));
         EXPECT_EQ(c.StartingMode, "wait");
         EXPECT_EQ(c.Uuid, "m-1");
         EXPECT_EQ(c.ListeningMode, "rush");
         // Quiet has to stay false here, since --verbose and --quiet exclude each other.
         EXPECT_TRUE(c.DevMode && c.VerboseLog && !c.Quiet && c.Headless);
         EXPECT_EQ(c.LogFormat, "json");
         EXPECT_EQ(c.MetricsPort, 9100);
         EXPECT_EQ(c.KnockoutTimeLimit, seconds(10));
         EXPECT_EQ(c.KnockoutMaxScoreDiff, -3);
         EXPECT_EQ(c.RecordPath, "/tmp/game.rec");
         EXPECT_EQ(c.TokensFile, "tokens.json");
         EXPECT_EQ(c.WatcherDeliveryLimit, milliseconds(250));
       }},
      {{"--grpc-port", "7000", "--listening-duration", "0s", "play", "--grpc-port", "7001"},
       Command::kPlay,
       [](const Configuration& c) {
         // The flag is given once before the command and once after it, and both write the same
         // field: 7000 is stored first, then replaced by 7001.
         EXPECT_EQ(c.GRPCPort, 7001) << "the last value wins";
         EXPECT_EQ(c.ListeningDuration, Duration::zero());
         EXPECT_EQ(c.ValidateArgs().Message(), "the interval between frames must be greater than 1ms")
             << "the parser takes 0s; ValidateArgs refuses it";
       }},
      {{"play", "--dev-mode=false", "--grpc-port", "65535"},
       Command::kPlay,
       [](const Configuration& c) {
         // A switch can also be given an explicit value, so "=false" turns it off instead of being
         // refused. The port in the same row is the largest a uint16 holds; 70000 is refused in
         // the next test.
         EXPECT_FALSE(c.DevMode);
         EXPECT_EQ(c.GRPCPort, 65535);
       }},
      {{"replay", "match.rec", "--http-port", "8181"},
       Command::kReplay,
       [](const Configuration& c) {
         EXPECT_EQ(c.ReplaySource, "match.rec");
         EXPECT_EQ(c.HTTPPort, 8181);
         EXPECT_FALSE(c.Headless);
         // -1 remains when --from-turn is absent. It cannot be typed by mistake, because the flag
         // refuses negative numbers as invalid syntax.
         EXPECT_EQ(c.ReplayFromTurn, -1);
         EXPECT_EQ(c.ReplaySpeed, 1);
         EXPECT_FALSE(c.ReplayPaused);
       }},
      {{"replay", "match.rec", "--from-turn", "1200", "--speed", "0.5", "--paused"},
       Command::kReplay,
       [](const Configuration& c) {
         EXPECT_EQ(c.ReplayFromTurn, 1200);
         // Exact comparison works for this floating-point value because 0.5 has an exact binary
         // form; a speed such as 0.1 would need more care.
         EXPECT_EQ(c.ReplaySpeed, 0.5);
         EXPECT_TRUE(c.ReplayPaused);
       }},
      {{"replay", "--headless", "match.rec"},
       Command::kReplay,
       [](const Configuration& c) {
         // The switch stands before the file name and must not take "match.rec" as its value.
         EXPECT_EQ(c.ReplaySource, "match.rec");
         EXPECT_TRUE(c.Headless);
       }},
      {{"gym", "--verbose", "--headless", "--grpc-port", "5050"},
       Command::kGym,
       [](const Configuration& c) {
         EXPECT_TRUE(c.VerboseLog && c.Headless);
         EXPECT_FALSE(c.Quiet);
         EXPECT_EQ(c.GRPCPort, 5050);
         EXPECT_EQ(c.ListeningMode, "wait") << "gym sets its own mode when it runs, not the parser";
       }},
      {{"version"}, Command::kVersion, [](const Configuration&) {}},
      {{"play", "--exit-when-over", "--result-path", "out/result.json"},
       Command::kPlay,
       [](const Configuration& c) {
         EXPECT_TRUE(c.ExitWhenOver);
         EXPECT_EQ(c.ResultPath, "out/result.json");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    // A fatal check: it ends the whole test at the first refused row, since the fields of a failed
    // parse would only produce misleading failures below.
    ASSERT_TRUE(p.outcome.error.ok()) << p.outcome.error.Message();
    EXPECT_TRUE(p.outcome.help.empty());
    EXPECT_EQ(p.outcome.command, c.command);
    c.check(p.config);
  }
}

TEST(CommandLine, RefusedArguments) {
  // Rows that must fail, several of them just past a limit: speed 9 against a maximum of 8, two
  // arguments where play takes one, a wait of 0s where more is required. Others use a flag with a
  // command that does not have it, such as --timer-mode with gym.
  const struct {
    std::vector<std::string> args;
    std::string error;  // exact when `exact`, else a part of the text
    bool exact;
  } cases[] = {
      {{"play", "a", "b"}, "accepts at most 1 arg(s), received 2", true},
      {{"replay"}, "accepts 1 arg(s), received 0", true},
      {{"replay", "a", "b"}, "accepts 1 arg(s), received 2", true},
      {{"replay", "a", "--speed", "9"}, "invalid argument \"9\" for \"--speed\" flag: must be between 0.1 and 8", true},
      {{"replay", "a", "--from-turn", "-3"}, "invalid argument \"-3\" for \"--from-turn\" flag: invalid syntax", true},
      {{"gym", "--timer-mode", "rush"}, "--timer-mode", false},
      {{"play", "--grpc-port", "70000"},
       "invalid argument \"70000\" for \"--grpc-port\" flag: value out of range",
       true},
      {{"--http-port", "-1", "play"}, "--http-port", false},
      {{"play", "--waiting-duration", "5"}, "invalid argument \"5\" for \"--waiting-duration\" flag", false},
      {{"play", "--knockout-score-diff", "ten"}, "invalid argument \"ten\" for \"--knockout-score-diff\" flag", false},
      {{"play", "--watcher-timeout", "0s"}, "must be greater than 0s", false},
      {{"play", "--no-such-flag"}, "--no-such-flag", false},
      {{"kickoff"}, "kickoff", false},
      {{"version", "--dev-mode"}, "--dev-mode", false},
      {{"league"}, "accepts 1 arg(s), received 0", true},
      {{"league", "l.json", "--executor", "cloud"}, "--executor", false},
      {{"league", "l.json", "--task", "-1"}, "invalid argument \"-1\" for \"--task\" flag: invalid syntax", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    ASSERT_FALSE(p.outcome.error.ok());
    // Exact rows fix the full wording. The others only require that the message contains the given
    // part, such as the offending flag or word, so the rest of the text may change.
    if (c.exact) {
      EXPECT_EQ(p.outcome.error.Message(), c.error);
    } else {
      EXPECT_NE(p.outcome.error.Message().find(c.error), std::string::npos) << p.outcome.error.Message();
    }
  }
}

TEST(CommandLine, LeagueTakesItsFileOutputExecutorAndTask) {
  Configuration config;
  CommandLine cl = DefineCommandLine(config);
  const ParseOutcome outcome =
      ParseCommandLine(cl, {"league", "spring.json", "--output", "tables", "--executor", "slurm", "--task", "4"});
  ASSERT_TRUE(outcome.error.ok()) << outcome.error.Message();
  EXPECT_EQ(outcome.command, Command::kLeague);
  // The league's values land in the LeagueArgs owned by the CommandLine, not in the Configuration,
  // so they can be read only while cl is alive.
  EXPECT_EQ(cl.league_args->file, "spring.json");
  EXPECT_EQ(cl.league_args->output, "tables");
  EXPECT_EQ(cl.league_args->executor, "slurm");
  EXPECT_EQ(cl.league_args->task, 4);

  // A second CommandLine is needed because each is parsed once, and because the first one's
  // league_args already hold "tables", "slurm" and 4, which would hide the defaults.
  CommandLine defaults = DefineCommandLine(config);
  ASSERT_TRUE(ParseCommandLine(defaults, {"league", "spring.json"}).error.ok());
  EXPECT_EQ(defaults.league_args->output, "");
  EXPECT_EQ(defaults.league_args->executor, "local");
  // -1 stands for no task given; the flag itself refuses "-1", so the two cases cannot be
  // confused.
  EXPECT_EQ(defaults.league_args->task, -1);
}

TEST(CommandLine, HelpListsCommandsInOrderAndFlagsWithDefaults) {
  Parsed root = Parse({});
  ASSERT_TRUE(root.outcome.error.ok());
  EXPECT_EQ(root.outcome.command, Command::kNone);
  const std::string& h = root.outcome.help;
  // The spaces around each name make the search hit the entry in the command list and not the same
  // word inside a sentence.
  const auto play = h.find("  play "), replay = h.find("  replay "), gym = h.find("  gym "),
             version = h.find("  version ");
  // Checking the last position is enough. A missing command gives npos, the largest value, so if
  // play, replay or gym were absent the chain of "<" below would fail.
  ASSERT_NE(version, std::string::npos) << h;
  EXPECT_TRUE(play < replay && replay < gym && gym < version) << h;
  EXPECT_NE(h.find("Run the game server"), std::string::npos);
  EXPECT_NE(h.find("--waiting-duration duration"), std::string::npos) << h;
  // Durations are printed with their zero seconds, so five minutes reads "5m0s" and one minute
  // "1m0s".
  EXPECT_NE(h.find("(default 5m0s)"), std::string::npos) << h;

  Parsed help = Parse({"play", "--help"});
  ASSERT_TRUE(help.outcome.error.ok());
  EXPECT_EQ(help.outcome.command, Command::kNone);
  const std::string& p = help.outcome.help;
  // Searching backwards from position 0 can match only at the very start, which makes this a test
  // that the help begins with the line.
  EXPECT_EQ(p.rfind("\"play\" starts the game server for a new match\n", 0), 0u) << p;
  EXPECT_NE(p.find("Time given to the bots sending their orders (default 50ms)"), std::string::npos) << p;
  EXPECT_NE(p.find("(default 1m0s)"), std::string::npos) << p;
  EXPECT_NE(p.find("--timer-mode string"), std::string::npos) << p;
  EXPECT_NE(p.find("(default \"wait\")"), std::string::npos) << p;
  EXPECT_NE(p.find("Global Flags:"), std::string::npos) << p;
  EXPECT_NE(p.find("--grpc-port uint16"), std::string::npos) << p;
  EXPECT_LT(p.find("--uuid"), p.find("Global Flags:")) << "play's own flags come before the inherited ones";

  Parsed replay_help = Parse({"replay", "--help"});
  EXPECT_NE(replay_help.outcome.help.find("kavex replay [source file] [flags]"), std::string::npos)
      << replay_help.outcome.help;
}

// The habits of command-line tools: --version, help [command], a hint with
// every usage error, flags named as typed, each command's help with its own
// flags only.
TEST(CommandLine, VersionHelpAndUsageHints) {
  // These texts serve as the expected values for "help" and "help play" below, which proves that
  // both ways of asking give identical output.
  const std::string root_help = Parse({}).outcome.help;
  const std::string play_help = Parse({"play", "--help"}).outcome.help;
  // Without these two checks, empty help texts on both sides would compare equal and the rows
  // below would pass for nothing.
  ASSERT_NE(root_help.find("Usage:\n  kavex [command]"), std::string::npos) << root_help;
  ASSERT_NE(play_help.find("Usage:\n  kavex play [flags]"), std::string::npos) << play_help;
  const struct {
    std::vector<std::string> args;
    Command command;
    std::string help;   // exact, when no error
    std::string error;  // a part of the error
    std::string hint;
  } cases[] = {
      {{"--version"}, Command::kVersion, "", "", ""},
      {{"version"}, Command::kVersion, "", "", ""},
      {{"help"}, Command::kNone, root_help, "", ""},
      {{"help", "play"}, Command::kNone, play_help, "", ""},
      {{"help", "kickoff"}, Command::kNone, "", "unknown help topic \"kickoff\"", "Run 'kavex help' for usage."},
      {{"play", "--verbose", "--quiet"}, Command::kNone, "", "--verbose excludes --quiet", "Run 'kavex help play' for usage."},
      {{"gym", "--quiet", "--verbose"}, Command::kNone, "", "--quiet", "Run 'kavex help gym' for usage."},
      {{"play", "--log-format", "xml"},
       Command::kNone,
       "",
       "invalid argument \"xml\" for \"--log-format\" flag: must be text or json",
       "Run 'kavex help play' for usage."},
      {{"replay"}, Command::kNone, "", "accepts 1 arg(s), received 0", "Run 'kavex help replay' for usage."},
      {{"--grpc-port", "x", "play"}, Command::kNone, "", "--grpc-port", "Run 'kavex help play' for usage."},
      {{"kickoff"}, Command::kNone, "", "kickoff", "Run 'kavex help' for usage."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Parsed p = Parse(c.args);
    // An empty error marks a row that must succeed. For a failing row only the error and the hint
    // are compared; its command and help columns are not looked at.
    if (c.error.empty()) {
      ASSERT_TRUE(p.outcome.error.ok()) << p.outcome.error.Message();
      EXPECT_EQ(p.outcome.command, c.command);
      EXPECT_EQ(p.outcome.help, c.help);
    } else {
      ASSERT_FALSE(p.outcome.error.ok());
      EXPECT_NE(p.outcome.error.Message().find(c.error), std::string::npos) << p.outcome.error.Message();
      // The hint names the command even when the bad value comes before it: "--grpc-port x play"
      // points to "help play". With an unknown command such as "kickoff" it falls back to the
      // root's help.
      EXPECT_EQ(p.outcome.hint, c.hint);
    }
  }

  // Each command's help lists the inherited flags it uses and no other.
  const struct {
    std::string command;
    // "Global Flags" appears among the unlisted texts of version, export and league: a command
    // that uses no inherited flag must not show the heading either.
    std::vector<std::string> listed, unlisted;
  } helps[] = {
      {"play", {"--grpc-port", "--starting-mode", "--metrics-port", "--log-format"}, {"--from-turn"}},
      {"replay", {"--grpc-port", "--http-port", "--listening-duration", "--speed"},
       {"--waiting-duration", "--starting-mode", "--get-ready-duration"}},
      {"version", {"--help"}, {"--grpc-port", "--http-port", "--listening-duration", "Global Flags"}},
      {"export", {"--output"}, {"--grpc-port", "Global Flags"}},
      {"league", {"--output"}, {"--grpc-port", "Global Flags"}},
  };
  for (const auto& h : helps) {
    const std::string text = Parse({"help", h.command}).outcome.help;
    // Each row lists at least one flag that must be found, so an empty help text fails here,
    // although the search for unlisted flags would accept it.
    for (const auto& flag : h.listed) EXPECT_NE(text.find(flag), std::string::npos) << h.command << ": " << flag;
    for (const auto& flag : h.unlisted) EXPECT_EQ(text.find(flag), std::string::npos) << h.command << ": " << flag;
  }
}

// Gives each token test its own new directory, removed afterwards, so tests running at the same
// time do not share a file.
class TokensFile : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/kavex-tokens-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
  }
  void TearDown() override {
    // The file goes first, because rmdir removes only empty directories.
    std::remove(path().c_str());
    rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/tokens.json"; }
  Configuration WithFile(const std::string& content) {
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // file before anyone loads it. Opening it also truncates, which lets the loop below reuse one
    // path for every row.
    std::ofstream(path()) << content;
    Configuration c;
    c.TokensFile = path();
    return c;
  }
  std::string dir_;
};

TEST_F(TokensFile, LoadsPlayerAndTeamTokens) {
  Configuration c = WithFile(R"({"HOME-7": "seven", "AWAY": "away-team", "HOME-11": "eleven"})");
  ASSERT_TRUE(LoadPlayerTokens(c).ok());
  // The exact size shows that nothing beyond the three keys was added. Player keys and the team
  // key "AWAY" share one map.
  ASSERT_EQ(c.PlayerToken.size(), 3u);
  EXPECT_EQ(*c.PlayerToken.at("HOME-7"), "seven");
  EXPECT_EQ(*c.PlayerToken.at("AWAY"), "away-team");
  EXPECT_EQ(*c.PlayerToken.at("HOME-11"), "eleven");

  // TokensFile is empty by default, and loading then succeeds without adding anything.
  Configuration none;
  EXPECT_TRUE(LoadPlayerTokens(none).ok());
  EXPECT_TRUE(none.PlayerToken.empty());
}

TEST_F(TokensFile, RefusesBadFilesWithoutShowingTokens) {
  // Rows go from broken JSON to a wrong top-level type, unknown keys and bad values. Keys must
  // match exactly: "HOME-11" loads in the test above, while "HOME-12", the zero-padded "HOME-07"
  // and lower-case "home" are refused.
  const struct {
    std::string content;
    std::string error;
  } cases[] = {
      {R"({"HOME-7": "s3cret-token)", "not a JSON document"},
      {R"(["s3cret-token"])", "not a JSON object"},
      {R"({"HOME-12": "s3cret-token"})", "unknown key \"HOME-12\""},
      {R"({"HOME-07": "s3cret-token"})", "unknown key \"HOME-07\""},
      {R"({"home": "s3cret-token"})", "unknown key \"home\""},
      {R"({"AWAY-3": 42})", "the token of AWAY-3 must be a non-empty string"},
      {R"({"AWAY-3": ""})", "the token of AWAY-3 must be a non-empty string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Configuration config = WithFile(c.content);
    const base::Error err = LoadPlayerTokens(config);
    ASSERT_FALSE(err.ok());
    EXPECT_NE(err.Message().find(c.error), std::string::npos) << err.Message();
    // "s3cret" is part of each non-empty string token in the rows, so finding it would mean that
    // the message quotes file content. Messages may name the key, as in "the token of AWAY-3".
    EXPECT_EQ(err.Message().find("s3cret"), std::string::npos) << err.Message();
    // After a refusal the map must still be empty, so a caller never sees a token from a file that
    // was turned down.
    EXPECT_TRUE(config.PlayerToken.empty());
  }
  Configuration missing;
  // The directory exists but the file does not, so this reaches the read failure and not one of
  // the content errors above.
  missing.TokensFile = dir_ + "/absent.json";
  EXPECT_NE(LoadPlayerTokens(missing).Message().find("could not read the tokens file"), std::string::npos);
}

}  // namespace
}  // namespace kavex::config
