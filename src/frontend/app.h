// The HTTP front end of the web viewer: the page with a fresh browser id,
// the embedded files, the setup document, the event stream (SSE) of the
// broker's frames, and the development routes that relay the viewer's debug
// buttons to the match's Remote service.
//
//   GET, HEAD /loader.gif                 the file static/loader.gif under the web root, from disk
//   GET /favicon.png, /js/*, /images/*, /sounds/*, /external/*
//                                         embedded files (ETag → 304, Range → 206)
//   GET /                                 the page, with a new browser id
//   GET /setup/:gameID/:uuid              {"game_setup":…,"connection_state":"up"|"down"}; 502 {"error":…}
//   GET /game-state/:gameID/:uuid         text/event-stream of frames, "ping" after 500 ms of silence
//   POST /remote/pause-resume, /remote/next-turn, /remote/next-order
//   PATCH /remote/players/:team/:number   body {"x":…,"y":…} (keys in any case)
//   GET /metrics                          the Prometheus metrics (FrontendOptions::Metrics)
//
// Serving: HttpServer (http_server.h), a few event-loop threads for every
// connection and event stream whatever their number, and a small pool for
// the routes that wait on the match (the remote and replay controls, the
// disk file). Request bodies over kMaxRequestBody bytes are refused with
// 413, headers that take over 10 s with 408, conflicting framing with 400.
//
// Thread-safety: a Frontend is built once; its handlers run on any number of
// threads at once. Stop may be called from any thread while Serve runs.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/signal.h"
#include "config/configuration.h"
#include "frontend/broker.h"
#include "frontend/http_server.h"
#include "frontend/page.h"
#include "frontend/router.h"
#include "frontend/uniquer.h"
#include "metrics/metrics.h"
#include "replay/replayer.h"
#include "tasks/manager.h"

namespace kavex::frontend {

inline constexpr size_t kMaxRequestBody = 8 * 1024;

// The pause between two "ping" events of a silent stream.
inline constexpr base::Duration kPingPeriod = std::chrono::milliseconds(500);

// The handler state of one front end: the router and the browser ids.
class Handler {
 public:
  Router router;
  Uniquer uniquer;
};

// Builds the router: `root` is the web root on the host's disk (for
// /loader.gif), `gameID` the game id of the page ("local"). Fails when the
// embedded page template cannot be parsed.
// `replay`, given only by the replay command, adds the replay's routes and
// the "replay" key of the setup answer (replay_routes.h).
base::Result<std::shared_ptr<Handler>> NewHandler(const std::string& root, const std::string& gameID,
                                                  std::shared_ptr<AppBroker> broker,
                                                  std::shared_ptr<replay::Replayer> replay = nullptr);

// The HTTP server of the front end, bound to its port when made.
class Frontend {
 public:
  // Binds `host`:`port` ("" or "0.0.0.0" for every interface). Fails when
  // the port cannot be bound.
  static base::Result<std::shared_ptr<Frontend>> Listen(const std::string& host, int port,
                                                        std::shared_ptr<Handler> handler, ServerLimits limits = {});
  ~Frontend();

  int Port() const { return server_->Port(); }
  // Open connections.
  size_t Connections() const { return server_->Connections(); }
  // Serves until Stop; a stopped server is a clean end.
  base::Error Serve();
  // Ends open streams, stops accepting and waits for Serve to return, within
  // the token's deadline ("error stopping http server: …" otherwise).
  base::Error Stop(const base::ContextPtr& ctx);

 private:
  Frontend() = default;
  std::shared_ptr<Handler> handler_;
  std::unique_ptr<HttpServer> server_;
  base::Signal stopped_;
};

// The task "http-server" of a bound front end.
tasks::TaskPtr HTTPServerTask(std::shared_ptr<Frontend> frontend);

struct FrontendOptions {
  EventBrokerOptions Broker;
  // The address the HTTP server binds; empty for every interface.
  std::string Host;
  // The replay being served, in the replay command only.
  std::shared_ptr<replay::Replayer> Replay;
  // Served at GET /metrics when given.
  std::shared_ptr<const metrics::Registry> Metrics;
  // The broker's in-process calls to the match's gRPC server, when both
  // live in this process (Config::LocalCalls); none: it dials the port.
  InProcessCalls LocalCalls;
  // With LocalCalls: the broker takes the match's events from this
  // subscription instead of an OnEvent call (Config::LocalEvents).
  LocalSubscription LocalEvents;
};

// What InitializeFrontend made, for callers that want to look at it.
struct FrontendParts {
  std::shared_ptr<EventBroker> Broker;
  std::shared_ptr<Frontend> Server;
};

// Sets the web viewer up for a match served on config.GRPCPort: the broker
// (logger named "broker"), the router (empty web root, game id "local"), and
// the HTTP server bound to config.HTTPPort on every interface; then adds the
// tasks "http-binder" and "http-server" to `manager`. A port that cannot be
// bound fails here, before anything runs. Used by the play and replay
// start-ups.
base::Error InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                               tasks::Manager& manager);
// The same with the broker's durations and a callback for opened streams
// (FrontendOptions::Broker.OnStreamOpened).
base::Result<FrontendParts> InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                                               tasks::Manager& manager, FrontendOptions options);

}  // namespace kavex::frontend
