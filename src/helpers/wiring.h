// What the start-ups of the play and replay commands build the same way.
//
// Thread-safety: called on the main thread at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/listener.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "reproducer/reproducer.h"
#include "tarnex/manager.h"

namespace kavex::helpers {

// The gRPC port, bound on every interface before any task runs, so that a
// busy port stops the command at once. Error: "failed on listen grpc port: "
// followed by the cause.
base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config);

// Adds the web viewer's tasks (the event broker, which follows this
// process's own gRPC port, and "http-server") to `manager`. The HTTP port is
// bound here. `on_stream_opened`, when given, is called each time a browser
// opens the viewer's event stream. `replay`, given by the replay command,
// adds the replay's routes and setup key; its broker does not pace frames
// (no pause after a goal, no limit of state changes a second), since the
// replay paces itself and a move to a turn must reach the browser at once.
// `on_frame_passed_on`, when given, is called with the type of every frame
// of the match once the broker has handed it to the browsers.
// Error: "failed to start the frontend server: " followed by the cause.
base::Error AddWebViewer(const config::Configuration& config, const base::Logger& logger, tarnex::Manager& manager,
                         std::function<void(const std::string&)> on_stream_opened = {},
                         std::shared_ptr<reproducer::Reproducer> replay = nullptr,
                         std::function<void(const std::string&)> on_frame_passed_on = {});

}  // namespace kavex::helpers
