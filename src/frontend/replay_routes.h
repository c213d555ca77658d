// The routes of a replay's web front end, served only by the replay command:
// the viewer's timeline and scripts move about the recorded match through
// them. JSON in and out, like the development routes.
//
//   GET  /replay                 the position: {"turn":…,"paused":…,"speed":…,"finished":…}
//   POST /replay/pause, /replay/resume, /replay/step-forward, /replay/step-back,
//        /replay/next-goal, /replay/previous-goal
//   POST /replay/speed           body {"speed": 0.1 … 8}
//   POST /replay/seek            body {"turn": n}
//
// Every POST answers the position after it (200), or {"error":…} with 400
// (a body that is not what the route takes, a speed or turn out of range),
// 409 (no goal that way, a record that cannot seek) or 503 (the replay has
// ended or did not answer in time). The setup answer of a replay carries
// ReplaySummary under the key "replay"; a live match never sends it.
//
// Thread-safety: the handlers run on any number of threads at once; the
// replayer's controls are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "frontend/router.h"
#include "replay/replayer.h"

namespace kavex::frontend {

// {"first_turn":…,"last_turn":…,"goals":[…],"kick_offs":[…],"game_over":n|null,
//  "paused":…,"speed":…}: what the viewer draws its timeline from.
std::string ReplaySummary(const replay::Replayer& replay);

void AddReplayRoutes(Router& router, std::shared_ptr<replay::Replayer> replay);

}  // namespace kavex::frontend
