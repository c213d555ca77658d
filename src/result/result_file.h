// The result file of one match ("play --result-path"): one JSON document,
// written once when the match ends, whatever ended it, so that a script or a
// batch system learns how the match went without reading the logs.
//
//   {"home": {"name", "score", "players"}, "away": {...},
//    "reason": "TIME_IS_OVER", "blame": "NORMAL", "turns": 6000,
//    "goals": [{"turn", "side", "number"}], "started_at", "ended_at",
//    "record": <path or null>, "version", "uuid"}
//
// "players" is the number of players the side had when the match ended;
// a goal's "number" is the shirt number of the scoring side's player who
// last had the ball before it, null when none did since the kick-off (an
// own goal). Times are RFC 3339 in UTC.
//
// The file appears whole or not at all: it is written to a temporary file
// beside it and linked into place, and an existing file is never replaced.
// The same module reads it back (the league does).
//
// Thread-safety: MatchResult is a plain value. ResultKeeper's OnSend is
// called by the broadcaster, one event at a time; GameOver and WriteError
// may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "broadcast.pb.h"
#include "rules/event_listener.h"

namespace kavex::result {

struct TeamResult {
  std::string name;
  uint32_t score = 0;
  uint32_t players = 0;
};

struct GoalResult {
  uint32_t turn = 0;
  Team::Side side = Team::HOME;
  std::optional<uint32_t> number;
};

struct MatchResult {
  TeamResult home;
  TeamResult away;
  EventGameOver::EndingReason reason = EventGameOver::TIME_IS_OVER;
  EventGameOver::BlameStop blame = EventGameOver::NORMAL;
  uint32_t turns = 0;
  std::vector<GoalResult> goals;
  std::string started_at;
  std::string ended_at;
  std::optional<std::string> record;
  std::string version;
  std::string uuid;
};

// Keys in the order above.
nlohmann::ordered_json ToJson(const MatchResult& result);
// Refuses a document that lacks a key or holds a value of the wrong type,
// naming the key.
base::Result<MatchResult> FromJson(const nlohmann::json& doc);
base::Result<MatchResult> ReadResultFile(const std::string& path);

// Refuses a path that exists already: "result file '%s' already exists -
// must be a new file".
base::Error CheckNewResultPath(const std::string& path);

// Writes `contents` to `path` through a temporary file in the same
// directory, synced and then linked into place: a reader sees the whole
// file or none. Fails, leaving no file behind, when `path` exists.
base::Error WriteNewFileAtomically(const std::string& path, const std::string& contents);

// The current time as RFC 3339 in UTC, with milliseconds.
std::string NowRfc3339();

// Follows the match as a listener of the broadcaster and writes the result
// file at its game-over event.
class ResultKeeper : public rules::EventListener {
 public:
  struct Options {
    std::string path;                   // where to write; empty: keep it in memory only
    std::optional<std::string> record;  // the record file of the match, if any
    std::string version;
    std::string uuid;
  };
  ResultKeeper(Options options, base::Logger logger);

  base::Error OnSend(const rules::EventFramePtr& event) override;
  // Cheap and never dropped: it runs on the sending thread.
  Delivery HowToDeliver() const override { return Delivery::kCaller; }

  // Fired once the game-over event was seen and the file written (or its
  // writing failed).
  base::SignalPtr GameOver() const { return over_; }
  // The result as it stands (final after GameOver).
  MatchResult Current() const;
  // Why the file could not be written; none otherwise.
  base::Error WriteError() const;
  // Writes the result now when no game-over event came (the match could not
  // end within its stop limit): reason EXTERNAL_REQUEST, blame NORMAL. Does
  // nothing after the game over.
  void FinishWithoutGameOver();

 private:
  void Finish(EventGameOver::EndingReason reason, EventGameOver::BlameStop blame) ABSL_LOCKS_EXCLUDED(mu_);

  const Options options_;
  const base::Logger logger_;
  const base::SignalPtr over_ = base::NewSignal();

  mutable absl::Mutex mu_;
  MatchResult result_ ABSL_GUARDED_BY(mu_);
  bool finished_ ABSL_GUARDED_BY(mu_) = false;
  base::Error writeError_ ABSL_GUARDED_BY(mu_);
  // The last player seen holding the ball since the last kick-off.
  std::optional<std::pair<Team::Side, uint32_t>> lastHolder_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavex::result
