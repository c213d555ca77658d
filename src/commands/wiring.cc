/*
 * Binds the ports that the play and replay commands share and names them for the start-up log. A
 * listening function binds before it returns, so a port in use comes back as an error whose prefix
 * names the server, while the serving is left to tasks of the manager. The port numbers returned
 * are the input of ServedAddresses, which therefore comes last; there, 0 stands for a server that
 * is not running.
 */
#include "commands/wiring.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "frontend/app.h"
#include "metrics/http_server.h"

namespace kavex::commands {
namespace {

// The servers listen on every interface; an operator on the same machine
// reaches them here.
constexpr const char* kHost = "localhost";

}  // namespace

base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config) {
  auto listener = base::Listener::Listen(base::Sprintf(":%d", config.GRPCPort));
  if (!listener.ok()) return base::Errorf("failed on listen grpc port: %w", listener.error());
  return std::move(listener).value();
}

base::Result<int> AddWebViewer(const config::Configuration& config, const base::Logger& logger,
                               tasks::Manager& manager, WebViewerOptions options) {
  frontend::FrontendOptions frontend;
  frontend.Broker.OnStreamOpened = std::move(options.OnStreamOpened);
  frontend.Broker.Metrics = std::move(options.ViewerMetrics);
  frontend.Broker.OnFramePassedOn = std::move(options.OnFramePassedOn);
  // At 1e9 state changes a second two of them may be one nanosecond apart, which in effect lifts
  // the limit.
  if (options.Replay) {
    frontend.Broker.GoalPause = base::Duration::zero();
    frontend.Broker.StateChangesPerSecond = 1e9;
    frontend.Replay = std::move(options.Replay);
  }
  frontend.Metrics = std::move(options.Metrics);
  // InProcessBroadcaster is looked at only when InProcessServer is set; alone it changes nothing.
  if (endpoint::GrpcHost* host = options.InProcessServer) {
    frontend.LocalCalls = [host](const auto& start) { return host->WithInProcessChannel(start); };
    if (events::Broadcaster* broadcaster = options.InProcessBroadcaster) {
      frontend.LocalEvents = [broadcaster](std::shared_ptr<rules::EventListener> listener) -> std::function<void()> {
        // The returned function carries the listener's id, and calling it is what removes the
        // listener again.
        const std::string id = broadcaster->AddListener(std::move(listener));
        return [broadcaster, id] { broadcaster->DeleteListener(id); };
      };
    }
  }
  auto parts = frontend::InitializeFrontend(config, logger, manager, std::move(frontend));
  if (!parts.ok()) return base::Errorf("failed to start the frontend server: %w", parts.error());
  return parts->Server->Port();
}

base::Result<int> ServeMetricsPort(const config::Configuration& config, std::shared_ptr<const metrics::Registry> registry,
                                   tasks::Manager& manager) {
  // 0 means "no metrics server", so it cannot be used to ask the system for a free port.
  if (config.MetricsPort == 0) return 0;
  auto server = metrics::MetricsServer::Listen("", config.MetricsPort, std::move(registry));
  if (!server.ok()) return base::Errorf("failed to start the metrics server: %w", server.error());
  manager.AddTask(metrics::MetricsServerTask(*server));
  return (*server)->Port();
}

std::vector<base::Field> ServedAddresses(int grpc_port, int http_port, int metrics_port) {
  std::vector<base::Field> fields;
  fields.emplace_back("grpc", base::Sprintf("%s:%d", kHost, grpc_port));
  // The "metrics" field is present even when nothing serves metrics; it is then an empty array.
  nlohmann::json scrapes = nlohmann::json::array();
  if (http_port != 0) {
    fields.emplace_back("viewer", base::Sprintf("http://%s:%d", kHost, http_port));
    scrapes.push_back(base::Sprintf("http://%s:%d/metrics", kHost, http_port));
  }
  if (metrics_port != 0) scrapes.push_back(base::Sprintf("http://%s:%d/metrics", kHost, metrics_port));
  fields.emplace_back("metrics", scrapes);
  return fields;
}

}  // namespace kavex::commands
