/*
 * Pins what the configuration functions promise: defaults and team settings read from the
 * environment, the two colour forms, the order of validation, the JSON shapes and the conversion
 * to a GameSetup. Error texts are compared whole, so rewording a message breaks these tests. Tests
 * that read the environment first build a TeamEnv, which alters variables of the whole process, so
 * two of them must not run at once in threads of one process.
 */
#include "config/configuration.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>

namespace kavex::config {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// TeamEnv clears exactly these names; a team variable missing from the list would let a value from
// the surrounding shell reach the tests.
const char* kTeamVars[] = {"HOME_TEAM_NAME",      "AWAY_TEAM_NAME",      "HOME_TEAM_AVATAR_URL", "AWAY_TEAM_AVATAR_URL",
                           "HOME_TEAM_PRI_COLOR", "HOME_TEAM_SEC_COLOR", "AWAY_TEAM_PRI_COLOR",  "AWAY_TEAM_SEC_COLOR"};

// Sets exactly the given team variables for the life of the object.
class TeamEnv {
 public:
  // Clears first and sets second, so a variable not in `vars` is really absent. The last argument,
  // 1, makes setenv overwrite.
  explicit TeamEnv(const std::map<std::string, std::string>& vars) {
    for (const char* v : kTeamVars) unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Unsets and does not restore: values the process had before the object was built are gone
  // afterwards.
  ~TeamEnv() {
    for (const char* v : kTeamVars) unsetenv(v);
  }
};

TEST(GetDefaultConfig, DefaultsWithoutEnvironment) {
  TeamEnv env({});
  auto c = GetDefaultConfig();
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->HomeTeam.Name, "HOME");
  EXPECT_EQ(c->AwayTeam.Name, "AWAY");
  EXPECT_EQ(c->HomeTeam.Avatar, "");
  EXPECT_EQ(c->HomeTeam.Colors, (TeamColors{{50, 50, 50}, {210, 210, 210}}));
  EXPECT_EQ(c->AwayTeam.Colors, (TeamColors{{240, 240, 240}, {0, 0, 240}}));
  EXPECT_EQ(c->GRPCPort, 5000);
  EXPECT_EQ(c->ListeningMode, "wait");
  EXPECT_EQ(c->StartingMode, "no-wait");
  EXPECT_EQ(c->WaitingDuration, std::chrono::minutes(5));
}

TEST(GetDefaultConfig, TeamEnvironmentCases) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<std::string> error;  // expected error text, or success
  } cases[] = {
      {"short and long hex", {{"HOME_TEAM_PRI_COLOR", "#FFF"}, {"HOME_TEAM_SEC_COLOR", "#000000"}}, std::nullopt},
      {"only one away colour",
       {{"AWAY_TEAM_PRI_COLOR", "#FFF"}},
       "away team bad configuration (environment variables): error on team 'AWAY' color- must set both colors or none"},
      {"six characters",
       {{"HOME_TEAM_PRI_COLOR", "#12345"}, {"HOME_TEAM_SEC_COLOR", "#000"}},
       "home team bad configuration (environment variables): error on team 'HOME' primary color: invalid length, must "
       "be 7 or 4"},
      {"bad secondary",
       {{"AWAY_TEAM_PRI_COLOR", "#000"}, {"AWAY_TEAM_SEC_COLOR", "000"}},
       "away team bad configuration (environment variables): error on team 'AWAY' secondary color: invalid length, "
       "must be 7 or 4"},
  };
  // The TeamEnv of one case is destroyed before the next case builds its own, so no variable
  // carries over.
  for (const auto& c : cases) {
    TeamEnv env(c.env);
    auto got = GetDefaultConfig();
    if (c.error) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().Message(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    }
  }
  // A failed ASSERT leaves the test, so this point is reached only if the same two variables gave
  // a value above; hence `got` is read without a check.
  TeamEnv env({{"HOME_TEAM_PRI_COLOR", "#FFF"}, {"HOME_TEAM_SEC_COLOR", "#000000"}});
  auto got = GetDefaultConfig();
  EXPECT_EQ(got->HomeTeam.Colors, (TeamColors{{255, 255, 255}, {0, 0, 0}}));
}

TEST(GetDefaultConfig, NamesAreTrimmedAndCutTo15Bytes) {
  {
    // Blanks are trimmed before the cut: the first 15 bytes of "The Twenty Chars X!" are "The
    // Twenty Char". Cutting first would spend two bytes on the leading blanks and leave "The
    // Twenty Ch".
    TeamEnv env({{"HOME_TEAM_NAME", "  The Twenty Chars X!  "}, {"AWAY_TEAM_NAME", "   "},
                 {"AWAY_TEAM_AVATAR_URL", " http://a/b.png "}});
    auto c = GetDefaultConfig();
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->HomeTeam.Name, "The Twenty Char");
    // The variable is set, though blank, so the default AWAY does not come back.
    EXPECT_EQ(c->AwayTeam.Name, "") << "a name of blanks becomes empty";
    EXPECT_EQ(c->AwayTeam.Avatar, "http://a/b.png");
  }
}

TEST(ParseHexColor, Forms) {
  // Each digit of the short form is doubled: F becomes 0xFF = 255, 8 becomes 0x88 = 136 and 0
  // stays 0.
  auto a = ParseHexColor("#F80");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->R, 255);
  EXPECT_EQ(a->G, 136);
  EXPECT_EQ(a->B, 0);
  EXPECT_EQ(a->A, 255);
  auto b = ParseHexColor("#0a0B0c");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->R, 10);
  EXPECT_EQ(b->G, 11);
  EXPECT_EQ(b->B, 12);
  // The first three have an accepted length but a wrong character; the last two fail on length.
  for (const char* bad : {"#GGG", "xFFF", "#12345G", "#12", ""}) EXPECT_FALSE(ParseHexColor(bad).ok()) << bad;
  EXPECT_EQ(ParseHexColor("#12345").error().Message(), "invalid length, must be 7 or 4");
}

TEST(ValidateArgs, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<void(Configuration&)> set;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"defaults", [](Configuration&) {}, nullptr},
      {"999us", [](Configuration& c) { c.ListeningDuration = microseconds(999); },
       "the interval between frames must be greater than 1ms"},
      {"1ms", [](Configuration& c) { c.ListeningDuration = milliseconds(1); }, nullptr},
      {"remote without dev", [](Configuration& c) { c.ListeningMode = "remote"; },
       "--timer-mode 'remote' can only be used when dev mode is on: remote"},
      {"remote with dev", [](Configuration& c) { c.ListeningMode = "remote"; c.DevMode = true; }, nullptr},
      {"bad timer mode", [](Configuration& c) { c.ListeningMode = "fast"; }, "invalid value for --timer-mode: fast"},
      {"bad start mode", [](Configuration& c) { c.StartingMode = "later"; }, "invalid value for --starting-mode: later"},
      {"duration before mode",
       [](Configuration& c) {
         // Both settings are wrong here; the expected text proves that the duration is checked
         // before the starting mode.
         c.ListeningDuration = milliseconds(0);
         c.StartingMode = "later";
       },
       "the interval between frames must be greater than 1ms"},
  };
  for (const auto& c : cases) {
    Configuration config;
    c.set(config);
    base::Error err = config.ValidateArgs();
    if (c.error) {
      EXPECT_EQ(err.Message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(err.ok()) << c.name << ": " << err.Message();
    }
  }
}

TEST(Color, JsonFormIsAnArray) {
  EXPECT_EQ(nlohmann::json(Color{240, 0, 15}).dump(), "[240,0,15]");
  EXPECT_EQ(nlohmann::json::parse("[1,2,3]").get<Color>(), (Color{1, 2, 3}));
  Configuration c;
  nlohmann::json j = c;
  EXPECT_TRUE(j.contains("quite"));
  EXPECT_FALSE(j.contains("GRPCPort"));
}

TEST(ConvertToGameSetup, FillsEveryField) {
  Configuration c;
  c.HomeTeam = {"Reds", "http://a", {{255, 0, 0}, {1, 2, 255}}};
  c.ListeningMode = "rush";
  c.StartingMode = "wait";
  // The setup carries whole milliseconds and the fraction is dropped: 1500 microseconds is
  // announced as 1, not rounded up to 2.
  c.ListeningDuration = microseconds(1500);
  auto [setup, err] = ConvertToGameSetup(c, 6000);
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(setup.protocol_version(), "0.0.1");
  EXPECT_EQ(setup.start_mode(), GameSetup::WAIT);
  EXPECT_EQ(setup.listening_mode(), GameSetup::RUSH);
  EXPECT_EQ(setup.listening_duration(), 1u);
  EXPECT_EQ(setup.game_duration(), 6000u);
  EXPECT_EQ(setup.home_team().name(), "Reds");
  EXPECT_EQ(setup.home_team().colors().secondary().blue(), 255u);
  c.ListeningDuration = milliseconds(50);
  c.ListeningMode = "wait";
  EXPECT_EQ(ConvertToGameSetup(c, 6000).first.listening_duration(), 50u);
  EXPECT_EQ(ConvertToGameSetup(c, 6000).first.listening_mode(), GameSetup::TIMER);
}

TEST(ConvertToGameSetup, UnknownModesKeepThePartialSetup) {
  Configuration c;
  c.StartingMode = "x";
  c.ListeningMode = "y";
  // Both modes are unknown and the start mode is the one reported, so it is converted first. The
  // listening mode's error shows only once the start mode is valid.
  auto [setup, err] = ConvertToGameSetup(c, 6000);
  EXPECT_EQ(err.Message(), "unkown start mode x: ");
  EXPECT_EQ(setup.protocol_version(), "0.0.1");
  c.StartingMode = "no-wait";
  EXPECT_EQ(ConvertToGameSetup(c, 6000).second.Message(), "unkown listening mode y: ");
}

}  // namespace
}  // namespace kavex::config
