// What the start-ups of the play and replay commands build the same way.
//
// Thread-safety: called on the main thread at start-up.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/listener.h"
#include "config/configuration.h"

namespace kavex::helpers {

// The gRPC port, bound on every interface before any task runs, so that a
// busy port stops the command at once. Error: "failed on listen grpc port: "
// followed by the cause.
base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config);

}  // namespace kavex::helpers
