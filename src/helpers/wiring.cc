/*
 * Opens the gRPC listener for the caller and sets up the web front end from the configuration, the
 * logger, the manager and the caller's callbacks. Failures come back as errors with a prefix that
 * names the step, so the caller decides whether to stop.
 */
#include "helpers/wiring.h"

#include "base/format.h"
#include "frontend/app.h"

namespace kavex::helpers {

base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config) {
  auto listener = base::Listener::Listen(base::Sprintf(":%d", config.GRPCPort));
  if (!listener.ok()) return base::Errorf("failed on listen grpc port: %w", listener.error());
  return std::move(listener).value();
}

base::Error AddWebViewer(const config::Configuration& config, const base::Logger& logger, tarnex::Manager& manager,
                         std::function<void(const std::string&)> on_stream_opened,
                         std::shared_ptr<reproducer::Reproducer> replay,
                         std::function<void(const std::string&)> on_frame_passed_on) {
  frontend::FrontendOptions options;
  options.Broker.OnStreamOpened = std::move(on_stream_opened);
  options.Broker.OnFramePassedOn = std::move(on_frame_passed_on);
  // Without a replay the broker keeps its default pacing. 1e9 changes a second, one per
  // nanosecond, amounts to no limit.
  if (replay) {
    options.Broker.GoalPause = base::Duration::zero();
    options.Broker.StateChangesPerSecond = 1e9;
    options.Replay = std::move(replay);
  }
  auto parts = frontend::InitializeFrontend(config, logger, manager, std::move(options));
  if (!parts.ok()) return base::Errorf("failed to start the frontend server: %w", parts.error());
  return {};
}

}  // namespace kavex::helpers
