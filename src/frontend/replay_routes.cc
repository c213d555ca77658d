/*
 * Turns HTTP requests into replay controls and writes the replayer's answers as JSON. A POST goes
 * through one shared path: a small maker builds a ReplayControl from the request, Apply carries it
 * out, and the resulting position or error becomes the answer. Reading the position skips that
 * path and runs on the event loop, while the controls run on the blocking pool because Apply may
 * wait. The handlers hold no state of their own beyond a shared pointer that keeps the replayer
 * alive as long as the routes.
 */
#include "frontend/replay_routes.h"

#include <nlohmann/json.hpp>

namespace kavex::frontend {

namespace {

using replay::ReplayControl;

nlohmann::json PositionJSON(const replay::ReplayPosition& p) {
  return {{"turn", p.Turn}, {"paused", p.Paused}, {"speed", p.Speed}, {"finished", p.Finished}};
}

void Answer(Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

// The fallback is 409, so an error kind not listed here is reported as a conflict; a new range or
// availability error must be added above.
int StatusOf(const base::Error& err) {
  if (base::Is(err, replay::ErrSpeedOutOfRange()) || base::Is(err, replay::ErrTurnOutOfRange())) return 400;
  if (base::Is(err, replay::ErrReplayEnded()) || base::Is(err, replay::ErrReplayBusy())) return 503;
  return 409;
}

// The body's number under `key`, or an error answered with 400.
base::Result<double> NumberIn(const std::string& body, const char* key) {
  // With exceptions off, malformed text gives a discarded value, which becomes a 400 below; a
  // throw would end as the router's 500.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The order matters: operator[] with a key throws on an array and inserts null for a missing
  // key, so both cases are ruled out first. {"speed": "2"} fails the last test.
  if (doc.is_discarded() || !doc.is_object() || !doc.contains(key) || !doc[key].is_number()) {
    return base::Error::New(std::string("the body must be a JSON object with a number \"") + key + "\"");
  }
  return doc[key].get<double>();
}

// A request that `make` rejects is answered 400 and never reaches the replayer.
RouteHandler Control(std::shared_ptr<replay::Replayer> replay,
                     std::function<base::Result<ReplayControl>(const Request&)> make) {
  return [replay, make](const Request& req, Response& res, const Params&) {
    auto control = make(req);
    if (!control.ok()) return Answer(res, 400, {{"error", control.error().Message()}});
    auto position = replay->Apply(*control);
    if (!position.ok()) return Answer(res, StatusOf(position.error()), {{"error", position.error().Message()}});
    Answer(res, 200, PositionJSON(*position));
  };
}

RouteHandler Plain(std::shared_ptr<replay::Replayer> replay, ReplayControl::Kind kind) {
  return Control(std::move(replay), [kind](const Request&) -> base::Result<ReplayControl> {
    ReplayControl c;
    c.kind = kind;
    return c;
  });
}

}  // namespace

std::string ReplaySummary(const replay::Replayer& replay) {
  nlohmann::json summary = {{"first_turn", 0},
                            {"last_turn", 0},
                            {"goals", nlohmann::json::array()},
                            {"kick_offs", nlohmann::json::array()},
                            {"game_over", nullptr}};
  // Without an index the defaults above stand, so the keys are present either way.
  if (const auto& index = replay.Index()) {
    summary["first_turn"] = index->FirstTurn();
    summary["last_turn"] = index->LastTurn();
    summary["goals"] = index->Goals();
    summary["kick_offs"] = index->KickOffs();
    if (index->GameOver()) summary["game_over"] = *index->GameOver();
  }
  const replay::ReplayPosition p = replay.Position();
  summary["paused"] = p.Paused;
  summary["speed"] = p.Speed;
  return summary.dump();
}

void AddReplayRoutes(Router& r, std::shared_ptr<replay::Replayer> replay) {
  using Kind = ReplayControl::Kind;
  r.Handle("GET", "/replay", [replay](const Request&, Response& res, const Params&) {
    Answer(res, 200, PositionJSON(replay->Position()));
  });
  const struct {
    const char* path;
    Kind kind;
  } plain[] = {{"/replay/pause", Kind::kPause},
               {"/replay/resume", Kind::kResume},
               {"/replay/step-forward", Kind::kStepForward},
               {"/replay/step-back", Kind::kStepBack},
               {"/replay/next-goal", Kind::kNextGoal},
               {"/replay/previous-goal", Kind::kPreviousGoal}};
  // Each handler copies the kind, so the local table may go once the routes are added.
  for (const auto& route : plain) r.HandleBlocking("POST", route.path, Plain(replay, route.kind));
  // Only the type is checked here; an out-of-range speed comes back as an error from Apply.
  r.HandleBlocking("POST", "/replay/speed", Control(replay, [](const Request& req) -> base::Result<ReplayControl> {
             auto speed = NumberIn(req.body, "speed");
             if (!speed.ok()) return speed.error();
             ReplayControl c;
             c.kind = Kind::kSpeed;
             c.speed = *speed;
             return c;
           }));
  r.HandleBlocking("POST", "/replay/seek", Control(replay, [](const Request& req) -> base::Result<ReplayControl> {
             auto turn = NumberIn(req.body, "turn");
             if (!turn.ok()) return turn.error();
             // The range tests come first because converting a double outside the integer's range
             // is undefined. The round trip then catches fractions: 12.5 becomes 12, which
             // differs, while 4294967295 passes and fits the uint32_t below.
             if (*turn < 0 || *turn > 4294967295.0 || *turn != static_cast<double>(static_cast<uint64_t>(*turn))) {
               return base::Error::New("\"turn\" must be a whole number from 0");
             }
             ReplayControl c;
             c.kind = Kind::kSeek;
             c.turn = static_cast<uint32_t>(*turn);
             return c;
           }));
}

}  // namespace kavex::frontend
