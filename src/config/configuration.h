// The settings of one run of the server, and the task life-cycle contract.
//
// A Configuration is built once at start-up by GetDefaultConfig (teams from
// the environment), completed by the command line, checked by ValidateArgs,
// and then copied by value into every component; nothing changes it later.
//
// Thread-safety: a Configuration is a plain value; each component works on
// its own copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "broadcast.pb.h"

namespace kavex::config {

using base::Duration;

// A colour as red, green and blue (0..255). Its JSON form is an array
// [r,g,b], not an object.
struct Color {
  int R = 0;
  int G = 0;
  int B = 0;
  bool operator==(const Color&) const = default;
};
void to_json(nlohmann::json& j, const Color& c);
void from_json(const nlohmann::json& j, Color& c);

struct TeamColors {
  Color PrimaryColor;    // JSON "a"
  Color SecondaryColor;  // JSON "b"
  bool operator==(const TeamColors&) const = default;
};
void to_json(nlohmann::json& j, const TeamColors& c);

struct TeamConfiguration {
  std::string Name;  // at most 15 bytes
  std::string Avatar;
  TeamColors Colors;
};
void to_json(nlohmann::json& j, const TeamConfiguration& t);

// Listening modes (how a LISTENING window ends) and starting modes.
inline constexpr const char* kListeningWait = "wait";
inline constexpr const char* kListeningRush = "rush";
inline constexpr const char* kListeningRemote = "remote";
inline constexpr const char* kStartNoWait = "no-wait";
inline constexpr const char* kStartWait = "wait";
// Log formats.
inline constexpr const char* kLogText = "text";
inline constexpr const char* kLogJson = "json";

struct Configuration {
  uint16_t GRPCPort = 5000;
  uint16_t HTTPPort = 8080;
  std::string Uuid = "local";
  Duration WaitingDuration = std::chrono::minutes(5);
  Duration ListeningDuration = std::chrono::milliseconds(50);
  Duration GetReadyDuration = std::chrono::milliseconds(50);
  std::string ListeningMode = kListeningWait;
  std::string RecordPath;
  std::string ReplaySource;
  bool DevMode = false;
  bool VerboseLog = false;
  bool Quiet = false;
  bool Headless = false;
  // "text", "json", or empty: the form of the logs; empty keeps the form of
  // the mode (readable by default, JSON with VerboseLog).
  std::string LogFormat;
  // The port of the metrics-only HTTP server; 0: none.
  uint16_t MetricsPort = 0;
  std::string StartingMode = kStartNoWait;
  // Per-player tokens; no command fills it and no component reads it.
  std::map<std::string, std::shared_ptr<std::string>> PlayerToken;
  TeamConfiguration HomeTeam;
  TeamConfiguration AwayTeam;
  Duration KnockoutTimeLimit = std::chrono::minutes(1);
  int64_t KnockoutMaxScoreDiff = 10;
  // Where the access tokens of the bots are kept ("play --tokens-file");
  // empty means every token is accepted.
  std::string TokensFile;
  // Longest time one watcher may take to receive one event before its
  // subscription is ended ("play --watcher-timeout"); the recorder is never
  // dropped this way.
  Duration WatcherDeliveryLimit = std::chrono::seconds(5);
  // How a replay starts ("replay --from-turn", "--speed", "--paused"): the
  // turn shown first (-1: from the start), the pace as a factor of the
  // listening duration's (0.1 to 8), and whether it waits to be resumed.
  int64_t ReplayFromTurn = -1;
  double ReplaySpeed = 1;
  bool ReplayPaused = false;
  // A match as a batch job ("play --exit-when-over", "--result-path"): stop
  // once the match is over and its end has reached the watchers and the
  // record, and where to write the result document (empty: nowhere).
  bool ExitWhenOver = false;
  std::string ResultPath;
  // What "export" reads and writes: the record file, the format ("jsonl" or
  // "csv") and the output file (empty: standard output).
  std::string ExportSource;
  std::string ExportFormat = "jsonl";
  std::string ExportOutput;

  // Checks the settings after the command line was read; the first problem
  // found, or no error.
  base::Error ValidateArgs() const;
};

// JSON form of the configuration (the fields that have a key).
void to_json(nlohmann::json& j, const Configuration& c);

// Defaults plus the teams from the environment (HOME_TEAM_NAME, ...).
base::Result<Configuration> GetDefaultConfig();

// "#RGB" or "#RRGGBB" (either case); alpha is always 255.
struct Rgba {
  uint8_t R = 0, G = 0, B = 0, A = 255;
};
base::Result<Rgba> ParseHexColor(std::string_view text);

// The match settings announced to watchers and written to record files.
// `game_duration` is the length of a match in turns. On an unknown mode the
// partly filled setup comes back together with the error.
std::pair<GameSetup, base::Error> ConvertToGameSetup(const Configuration& config, uint32_t game_duration);

}  // namespace kavex::config
