// What the start-ups of the play and replay commands build the same way.
//
// Thread-safety: called on the main thread at start-up.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/listener.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "endpoint/grpc_host.h"
#include "events/broadcaster.h"
#include "metrics/metrics.h"
#include "metrics/server_metrics.h"
#include "replay/replayer.h"
#include "tasks/manager.h"

namespace kavex::commands {

// The gRPC port, bound on every interface before any task runs, so that a
// busy port stops the command at once. Error: "failed on listen grpc port: "
// followed by the cause.
base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config);

struct WebViewerOptions {
  // Called each time a browser opens the viewer's event stream, with the
  // browser's id.
  std::function<void(const std::string&)> OnStreamOpened;
  // Given by the replay command: adds the replay's routes and setup key; its
  // broker does not pace frames (no pause after a goal, no limit of state
  // changes a second), since the replay paces itself and a move to a turn
  // must reach the browser at once.
  std::shared_ptr<replay::Replayer> Replay;
  // Served at GET /metrics when given.
  std::shared_ptr<const metrics::Registry> Metrics;
  // Where the broker counts the browsers and the dropped frames.
  std::shared_ptr<metrics::ViewerMetrics> ViewerMetrics;
  // Called with the type of every frame of the match once the broker has
  // handed it to the browsers.
  std::function<void(const std::string&)> OnFramePassedOn;
  // The gRPC server of this process that serves the match: with it the
  // broker follows the match in-process, without a connection to the gRPC
  // port. None: it dials the port. Borrowed; outlives the viewer's tasks.
  endpoint::GrpcHost* InProcessServer = nullptr;
  // With InProcessServer: the broadcaster of that server, from which the
  // broker takes the events straight, as a listener of its own. Borrowed;
  // outlives the viewer's tasks.
  events::Broadcaster* InProcessBroadcaster = nullptr;
};

// Adds the web viewer's tasks (the event broker, which follows this
// process's own gRPC server, and "http-server") to `manager`. The HTTP port is
// bound here; the port bound is the result. Error: "failed to start the
// frontend server: " followed by the cause.
base::Result<int> AddWebViewer(const config::Configuration& config, const base::Logger& logger,
                               tasks::Manager& manager, WebViewerOptions options = {});

// When config.MetricsPort is set, binds it on every interface for an HTTP
// server of `registry` alone and adds its task "metrics-server" to
// `manager`; the port bound is the result, 0 when none is wanted. Error:
// "failed to start the metrics server: " followed by the cause.
base::Result<int> ServeMetricsPort(const config::Configuration& config, std::shared_ptr<const metrics::Registry> registry,
                                   tasks::Manager& manager);

// The fields of the start-up line that names every address the program
// serves: "grpc" (host:port), "viewer" (http://host:port, when `http_port`
// is not 0) and "metrics" (the addresses of GET /metrics, on the viewer's
// port and on the metrics port when they are served).
std::vector<base::Field> ServedAddresses(int grpc_port, int http_port, int metrics_port);

}  // namespace kavex::commands
