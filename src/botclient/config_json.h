// The JSON form of a client's settings: "grpc_address", "insecure" and
// "token"; the other fields are never written nor read. Not part of the
// installed kit (it would make every bot depend on nlohmann::json).
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>

#include "botclient/client.h"

namespace kavex::botclient {

void to_json(nlohmann::json& j, const Config& config);
void from_json(const nlohmann::json& j, Config& config);

}  // namespace kavex::botclient
