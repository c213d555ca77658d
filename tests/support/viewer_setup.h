// The web viewer's setup document, as a browser asks for it, once the
// viewer's broker follows the match.
//
// Header-only: what includes it uses cpp-httplib and nlohmann_json.
#pragma once

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "support/wait.h"

namespace kavex::e2e {

// GET /setup/local/<browser> until its "connection_state" is "up" or `limit`
// passes: the last document read (null when none was).
inline nlohmann::json ConnectedViewerSetup(int http_port, std::chrono::milliseconds limit = kWait,
                                           const std::string& browser = "probe_1") {
  nlohmann::json setup;
  Eventually([&] {
    httplib::Client http("127.0.0.1", http_port);
    http.set_connection_timeout(2, 0);
    auto res = http.Get("/setup/local/" + browser);
    if (!res || res->status != 200) return false;
    setup = nlohmann::json::parse(res->body, nullptr, false);
    return !setup.is_discarded() && setup.value("connection_state", "") == "up";
  }, limit, std::chrono::milliseconds(50));
  return setup;
}

}  // namespace kavex::e2e
