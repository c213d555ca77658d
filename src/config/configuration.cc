/*
 * Builds the starting configuration from the environment, checks the values set later, and
 * translates the result for others. GetDefaultConfig fills the two teams through TeamFromEnv,
 * which reads colors with ParseHexColor. ValidateArgs then judges the timing and mode fields, so
 * it belongs after the flags have been written. ConvertToGameSetup builds the setup message and
 * the to_json functions build the JSON form. ConvertToGameSetup refuses unknown modes itself, but
 * relies on ValidateArgs for the shortest duration and for the rule that ties remote mode to dev
 * mode.
 */
#include "config/configuration.h"

#include <absl/strings/ascii.h>

#include <cstdio>
#include <cstdlib>

namespace kavex::config {
namespace {

// An unset variable and one set to nothing both come back as an empty string, so callers cannot
// tell them apart and treat both as "not given".
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// The cast matters: passing a negative char to isxdigit is undefined behavior, and bytes above 127
// are negative where char is signed.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that IsHex has accepted; others give a meaningless number. Letters work in
// both cases: 'B' is lowered to 'b', which is 1 past 'a', giving 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Reads one team from its four variables; side is the fallback name and the label in error texts.
base::Result<TeamConfiguration> TeamFromEnv(const std::string& side, const char* name_var, const char* avatar_var,
                                            const char* primary_var, const char* secondary_var, TeamColors defaults) {
  TeamConfiguration team;
  const std::string primary = Env(primary_var);
  const std::string secondary = Env(secondary_var);
  // The two differ when exactly one color is given. That is refused, since pairing a chosen color
  // with a default one could make a poor match; past this point, testing primary alone tells
  // whether both are set.
  if (primary.empty() != secondary.empty()) {
    return base::Error::New(base::Sprintf("error on team '%s' color- must set both colors or none", side));
  }
  if (primary.empty()) {
    team.Colors = defaults;
  } else {
    auto p = ParseHexColor(primary);
    if (!p.ok()) return base::Error::New(base::Sprintf("error on team '%s' primary color: %s", side, p.error()));
    auto s = ParseHexColor(secondary);
    if (!s.ok()) return base::Error::New(base::Sprintf("error on team '%s' secondary color: %s", side, s.error()));
    team.Colors.PrimaryColor = {p->R, p->G, p->B};
    team.Colors.SecondaryColor = {s->R, s->G, s->B};
  }
  const std::string name = Env(name_var);
  if (name.empty()) {
    team.Name = side;
  } else {
    // Blanks are stripped before the cut, so leading spaces do not use up the 15 bytes. Shorter
    // names pass through whole.
    team.Name = std::string(absl::StripAsciiWhitespace(name)).substr(0, 15);
  }
  team.Avatar = std::string(absl::StripAsciiWhitespace(Env(avatar_var)));
  return team;
}

TeamColor ToTeamColor(const Color& c) {
  TeamColor out;
  out.set_red(static_cast<uint32_t>(c.R));
  out.set_green(static_cast<uint32_t>(c.G));
  out.set_blue(static_cast<uint32_t>(c.B));
  return out;
}

TeamSettings ToTeamSettings(const TeamConfiguration& t) {
  TeamSettings s;
  s.set_name(t.Name);
  s.set_avatar(t.Avatar);
  *s.mutable_colors()->mutable_primary() = ToTeamColor(t.Colors.PrimaryColor);
  *s.mutable_colors()->mutable_secondary() = ToTeamColor(t.Colors.SecondaryColor);
  return s;
}

}  // namespace

void to_json(nlohmann::json& j, const Color& c) { j = nlohmann::json::array({c.R, c.G, c.B}); }
// Expects an array in the order red, green, blue, as to_json writes it. at() throws if the value
// is not an array or has fewer than three entries.
void from_json(const nlohmann::json& j, Color& c) {
  c.R = j.at(0).get<int>();
  c.G = j.at(1).get<int>();
  c.B = j.at(2).get<int>();
}
void to_json(nlohmann::json& j, const TeamColors& c) { j = {{"a", c.PrimaryColor}, {"b", c.SecondaryColor}}; }
void to_json(nlohmann::json& j, const TeamConfiguration& t) {
  j = {{"name", t.Name}, {"avatar", t.Avatar}, {"colors", t.Colors}};
}

// The library finds the overloads above for nested values: a team becomes an object whose colors
// are arrays of three numbers. Durations are written as raw tick counts without a unit. The tokens
// and the name of their file are not written.
void to_json(nlohmann::json& j, const Configuration& c) {
  j = nlohmann::json{
      {"waiting_duration", c.WaitingDuration.count()},
      {"listening_duration", c.ListeningDuration.count()},
      {"get_ready_duration", c.GetReadyDuration.count()},
      {"timer_mode", c.ListeningMode},
      {"dev_mode", c.DevMode},
      {"verbose_log", c.VerboseLog},
      {"quite", c.Quiet},
      {"headless", c.Headless},
      {"start_mode", c.StartingMode},
      {"home_team", c.HomeTeam},
      {"away_team", c.AwayTeam},
      {"knockout_time_limit", c.KnockoutTimeLimit.count()},
      {"knockout_max_score_diff", c.KnockoutMaxScoreDiff},
  };
}

// Returns the first problem found, or an empty error when the values hold together.
base::Error Configuration::ValidateArgs() const {
  if (ListeningDuration < std::chrono::milliseconds(1)) {
    return base::Error::New(
        base::Sprintf("the interval between frames must be greater than %s", std::chrono::milliseconds(1)));
  }
  // Comes before the test for unknown modes, so that remote without dev mode gets its own message.
  // In dev mode, remote goes on and is accepted by the next check.
  if (ListeningMode == kListeningRemote && !DevMode) {
    return base::Error::New(base::Sprintf("--timer-mode 'remote' can only be used when dev mode is on: %s", ListeningMode));
  }
  if (ListeningMode != kListeningWait && ListeningMode != kListeningRush && ListeningMode != kListeningRemote) {
    return base::Error::New(base::Sprintf("invalid value for --timer-mode: %s", ListeningMode));
  }
  if (StartingMode != kStartNoWait && StartingMode != kStartWait) {
    return base::Error::New(base::Sprintf("invalid value for --starting-mode: %s", StartingMode));
  }
  return {};
}

// A bad home team is reported before the away team is read, so one call names at most one faulty
// team.
base::Result<Configuration> GetDefaultConfig() {
  Configuration c;
  auto home = TeamFromEnv("HOME", "HOME_TEAM_NAME", "HOME_TEAM_AVATAR_URL", "HOME_TEAM_PRI_COLOR", "HOME_TEAM_SEC_COLOR",
                          TeamColors{{50, 50, 50}, {210, 210, 210}});
  if (!home.ok()) return base::Wrap(home.error(), "home team bad configuration (environment variables)");
  auto away = TeamFromEnv("AWAY", "AWAY_TEAM_NAME", "AWAY_TEAM_AVATAR_URL", "AWAY_TEAM_PRI_COLOR", "AWAY_TEAM_SEC_COLOR",
                          TeamColors{{240, 240, 240}, {0, 0, 240}});
  if (!away.ok()) return base::Wrap(away.error(), "away team bad configuration (environment variables)");
  c.HomeTeam = std::move(home).value();
  c.AwayTeam = std::move(away).value();
  return c;
}

// Accepts "#RGB" and "#RRGGBB"; the length, counted with the '#', picks the form. The digits are
// all checked before HexValue is used on them.
base::Result<Rgba> ParseHexColor(std::string_view text) {
  Rgba c;
  if (text.size() == 4) {
    if (text[0] != '#') return base::Error::New(base::Sprintf("expected '#' at the start of color %q", std::string(text)));
    for (size_t i = 1; i < 4; i++) {
      if (!IsHex(text[i])) return base::Error::New(base::Sprintf("invalid hexadecimal digit in color %q", std::string(text)));
    }
    // Multiplying by 17 doubles the digit, as 17 is 16 + 1: "#f80" gives 15 * 17 = 255, 8 * 17 =
    // 136 and 0, the same as "#ff8800".
    c.R = static_cast<uint8_t>(HexValue(text[1]) * 17);
    c.G = static_cast<uint8_t>(HexValue(text[2]) * 17);
    c.B = static_cast<uint8_t>(HexValue(text[3]) * 17);
    return c;
  }
  if (text.size() == 7) {
    if (text[0] != '#') return base::Error::New(base::Sprintf("expected '#' at the start of color %q", std::string(text)));
    for (size_t i = 1; i < 7; i++) {
      if (!IsHex(text[i])) return base::Error::New(base::Sprintf("invalid hexadecimal digit in color %q", std::string(text)));
    }
    // The first digit of each pair counts sixteens: "#0a64ff" gives 0 * 16 + 10 = 10, 6 * 16 + 4 =
    // 100 and 15 * 16 + 15 = 255.
    c.R = static_cast<uint8_t>(HexValue(text[1]) * 16 + HexValue(text[2]));
    c.G = static_cast<uint8_t>(HexValue(text[3]) * 16 + HexValue(text[4]));
    c.B = static_cast<uint8_t>(HexValue(text[5]) * 16 + HexValue(text[6]));
    return c;
  }
  return base::Error::New("invalid length, must be 7 or 4");
}

// On an unknown mode the setup comes back partly filled next to the error, without durations or
// teams, so the caller must look at the error first.
std::pair<GameSetup, base::Error> ConvertToGameSetup(const Configuration& config, uint32_t game_duration) {
  GameSetup setup;
  setup.set_protocol_version("0.0.1");
  setup.set_dev_mode(config.DevMode);
  if (config.StartingMode == kStartWait) {
    setup.set_start_mode(GameSetup::WAIT);
  } else if (config.StartingMode == kStartNoWait) {
    setup.set_start_mode(GameSetup::NO_WAIT);
  } else {
    return {setup, base::Error::New(base::Sprintf("unkown start mode %s: ", config.StartingMode))};
  }
  if (config.ListeningMode == kListeningWait) {
    setup.set_listening_mode(GameSetup::TIMER);
  } else if (config.ListeningMode == kListeningRush) {
    setup.set_listening_mode(GameSetup::RUSH);
  } else if (config.ListeningMode == kListeningRemote) {
    setup.set_listening_mode(GameSetup::REMOTE);
  } else {
    return {setup, base::Error::New(base::Sprintf("unkown listening mode %s: ", config.ListeningMode))};
  }
  // Turns nanosecond ticks into whole milliseconds: 50,000,000 becomes 50. The division drops the
  // remainder, so a duration below 1ms, which ValidateArgs refuses, would be sent as 0.
  setup.set_listening_duration(static_cast<uint32_t>(config.ListeningDuration.count() / 1000000));
  setup.set_game_duration(game_duration);
  *setup.mutable_home_team() = ToTeamSettings(config.HomeTeam);
  *setup.mutable_away_team() = ToTeamSettings(config.AwayTeam);
  return {setup, {}};
}

}  // namespace kavex::config
