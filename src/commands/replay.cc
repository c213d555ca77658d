#include "commands/replay.h"

#include <memory>
#include <utility>

#include "base/listener.h"
#include "base/signal.h"
#include "events/broadcaster.h"
#include "frontend/broker.h"
#include "commands/wiring.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "replay/replayer.h"
#include "endpoint/connections.h"
#include "endpoint/grpc_host.h"
#include "tasks/life.h"
#include "tasks/maker.h"
#include "tasks/manager.h"

namespace kavex::commands {
namespace {

// The replay has no players: nothing needs to know its connections.
class NoConnectionObserver : public endpoint::ConnectionObserver {
 public:
  endpoint::ConnContext TagConn(const endpoint::ConnContext& ctx, const endpoint::ConnInfo&) override { return ctx; }
  void HandleConn(const endpoint::ConnContext&, const endpoint::ConnEvent&) override {}
};

// Whether a gRPC watcher is a web viewer's broker, which is always there and
// so does not count as a spectator. This process's own broker takes the
// events from the broadcaster and never arrives here; one that follows the
// replay over gRPC would.
bool IsOwnViewer(const events::WatcherArrival& arrival) {
  auto [from, to] = arrival.metadata.equal_range(frontend::kBrokerWatcherKey);
  for (auto it = from; it != to; ++it) {
    if (it->second == frontend::kBrokerWatcherValue) return true;
  }
  return false;
}

// The components of one replay, declared in the order of construction so
// that they are destroyed in the reverse order: the manager and the gRPC
// server first, the broadcaster last.
struct ReplayParts {
  base::SignalPtr audience = base::NewSignal();
  std::unique_ptr<events::Broadcaster> broadcaster;
  std::shared_ptr<replay::Replayer> replayer;
  NoConnectionObserver observer;
  std::unique_ptr<base::Listener> listener;
  std::unique_ptr<endpoint::GrpcHost> grpc_server;
  std::unique_ptr<tasks::Manager> manager;
};

}  // namespace

base::Error Replay(config::Configuration config, const base::Logger& logger, const std::string& path) {
  ReplayParts p;

  auto file = recorder::NewLocalFileReader(path);
  if (!file.ok()) return base::Wrap(file.error(), "failed to create the file reader");
  auto record = recorder::NewKavexGameRecordReader(std::move(file).value());
  if (!record.ok()) return base::Wrap(record.error(), "failed to create the game reproducer");
  // One streaming pass over the file before serving: the turns a seek can
  // reach. A damaged line ends the index there (see record_index.h).
  const base::TimePoint indexing = base::Clock::now();
  auto index = replay::BuildRecordIndex(path);
  if (!index.ok()) return base::Wrap(index.error(), "failed to create the game reproducer");
  logger.Info("record indexed",
              {{"turns", index->Turns().size()},
               {"last_turn", index->LastTurn()},
               {"goals", index->Goals().size()},
               {"ms", std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - indexing).count()}});
  if (!(config.ReplaySpeed >= replay::kMinSpeed && config.ReplaySpeed <= replay::kMaxSpeed)) {
    return base::Wrap(replay::ErrSpeedOutOfRange(), "failed to create the game reproducer");
  }
  replay::ReplayOptions replay_options;
  replay_options.Index = std::make_shared<const replay::RecordIndex>(std::move(index).value());
  if (config.ReplayFromTurn >= 0) replay_options.FromTurn = static_cast<uint32_t>(config.ReplayFromTurn);
  replay_options.Speed = config.ReplaySpeed;
  replay_options.Paused = config.ReplayPaused;

  auto registry = metrics::NewServerRegistry();
  if (!registry.ok()) return registry.error();
  auto watcher_metrics = std::make_shared<metrics::WatcherMetrics>();
  auto replay_metrics = std::make_shared<metrics::ReplayMetrics>();
  if (base::Error err = metrics::RegisterWatchers(**registry, watcher_metrics)) return err;
  if (base::Error err = metrics::RegisterReplay(**registry, replay_metrics)) return err;
  replay_options.Metrics = replay_metrics;

  events::BroadcasterOptions options;
  options.Metrics = watcher_metrics;
  options.WatcherSubscribed = [audience = p.audience](const events::WatcherArrival& arrival) {
    if (!IsOwnViewer(arrival)) audience->Fire();
  };
  p.broadcaster = events::NewBroadcaster(logger.Named("broadcaster"), config, std::move(options));
  // No match to leave the processors to: the watchers' writes take their
  // fair share from the start.
  p.broadcaster->Hurry();

  p.replayer =
      std::make_shared<replay::Replayer>(*p.broadcaster, std::move(record).value(), config.ListeningDuration,
                                               tasks::NewProcess(), p.audience, logger.Named(replay::kTaskName),
                                               std::move(replay_options));

  p.grpc_server = std::make_unique<endpoint::GrpcHost>(std::vector<grpc::Service*>{p.broadcaster->Service()}, p.observer,
                                                     std::make_shared<endpoint::ConnectionTracker>(),
                                                     logger.Named("grpc-server"));

  auto listener = ListenGrpcPort(config);
  if (!listener.ok()) return listener.error();
  p.listener = std::move(listener).value();

  p.manager = tasks::NewManager(logger);

  int http_port = 0;
  if (!config.Headless) {
    auto viewer_metrics = std::make_shared<metrics::ViewerMetrics>();
    if (base::Error err = metrics::RegisterViewer(**registry, viewer_metrics)) return err;
    WebViewerOptions viewer;
    // A browser opening the viewer's event stream is a spectator.
    viewer.OnStreamOpened = [audience = p.audience](const std::string&) { audience->Fire(); };
    viewer.Replay = p.replayer;
    viewer.Metrics = *registry;
    viewer.ViewerMetrics = viewer_metrics;
    viewer.InProcessServer = p.grpc_server.get();
    viewer.InProcessBroadcaster = p.broadcaster.get();
    auto port = AddWebViewer(config, logger, *p.manager, std::move(viewer));
    if (!port.ok()) return port.error();
    http_port = *port;
  }
  auto metrics_port = ServeMetricsPort(config, *registry, *p.manager);
  if (!metrics_port.ok()) return metrics_port.error();
  logger.Info("starting service", ServedAddresses(p.listener->Port(), http_port, *metrics_port));

  p.manager->AddTask(p.replayer, tasks::GrpcServerAsTask("grpc-server", *p.grpc_server, *p.listener));
  return p.manager->Run();
}

int RunReplay(config::Configuration config, const base::Logger& global) {
  const std::string path = config.ReplaySource;
  if (base::Error err = Replay(std::move(config), global, path)) {
    global.Fatal("game service could not be initialised", {{"error", err}});
  }
  return 0;
}

}  // namespace kavex::commands
