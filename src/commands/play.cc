/*
 * Assembles the match server and sees a run through to its exit code. Play builds the parts one
 * after another, each using earlier ones, opens the gRPC port and hands tasks to the manager,
 * whose Run then drives them. The broadcaster is the shared centre: the diffuser is built on it,
 * the recorder and the result keeper listen to it, and the stop functions flush it before the gRPC
 * server goes down. RunPlay validates the configuration, calls Play, runs the manager, and
 * afterwards closes the recorder, finishes the result and writes the turn stats before it reports
 * how the run went.
 */
#include "commands/play.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "base/listener.h"
#include "config/command_line.h"
#include "dev/controller.h"
#include "dev/debugger.h"
#include "events/broadcaster.h"
#include "events/diffuser.h"
#include "commands/initialisers.h"
#include "commands/wiring.h"
#include "match/states.h"
#include "recorder/recorder.h"
#include "referee/referee.h"
#include "result/result_file.h"
#include "endpoint/connections.h"
#include "endpoint/game_endpoint.h"
#include "endpoint/grpc_host.h"
#include "tasks/maker.h"

namespace kavex::commands {

// Declared in the order of construction, so that they are destroyed in the
// reverse order: the manager and the gRPC server first, the broadcaster and
// the version check last.
struct PlayService::Parts {
  std::shared_ptr<metrics::Registry> registry;
  std::unique_ptr<VersionCheck> version_check;
  std::unique_ptr<events::Broadcaster> broadcaster;
  // Empty without a record path. The stop functions hold a share of it as well.
  std::shared_ptr<recorder::KavexGameRecorder> game_recorder;
  std::shared_ptr<result::ResultKeeper> result_keeper;  // with --result-path or --exit-when-over
  std::unique_ptr<events::Diffuser> diffuser;
  std::unique_ptr<referee::Referee> referee;
  // The one snapshot that both the match and the remote service work with.
  std::shared_ptr<GameSnapshot> snapshot;
  std::shared_ptr<match::TurnStats> turn_stats;  // only with KAVEX_TURN_STATS
  // Set together with turn_stats and used only when that is present.
  std::string turn_stats_path;
  std::unique_ptr<dev::BreakpointDebugger> debugger;
  std::unique_ptr<dev::Remote> remote;
  std::unique_ptr<match::Match> match;
  // Given to both the game endpoint and the gRPC host, so the two look at the same connections.
  std::shared_ptr<endpoint::ConnectionTracker> tracker;
  std::unique_ptr<endpoint::GameEndpoint> game_endpoint;
  std::unique_ptr<base::Listener> listener;
  std::unique_ptr<endpoint::GrpcHost> grpc_server;
  std::unique_ptr<tasks::Manager> manager;
};

namespace {

// The gRPC server's task, stopped only once the watchers that keep up have
// taken the events queued for them (the last ones of the match among them),
// at most `limit` (and 2 s) later.
tasks::TaskPtr WithWatchersFlushed(events::Broadcaster& broadcaster, base::Duration limit, tasks::TaskPtr server,
                                    std::function<void()> hurry) {
  // The smaller of the limit and 2 s, or 2 s when the limit is zero or negative: 500 ms stays 500
  // ms, 5 s becomes 2 s.
  const base::Duration flush =
      limit > base::Duration::zero() ? std::min<base::Duration>(limit, std::chrono::seconds(2)) : std::chrono::seconds(2);
  // The wrapper keeps the name of the task it wraps.
  std::string name = server->Name();
  return tasks::MakeTask(
      std::move(name), [server] { return server->Start(); },
      [server, &broadcaster, flush, hurry](const base::ContextPtr& ctx) {
        // The order matters: the event threads are hurried first so that the queues drain within
        // the flush time, and the server stops last because the watchers receive their events
        // through it. The broadcaster is held by reference and has to outlive this task, which the
        // order of Parts ensures.
        hurry();
        broadcaster.Flush(flush);
        return server->Stop(ctx);
      });
}

// The task of --exit-when-over: once the match is over, waits until the
// gRPC watchers have taken its end (at most `flush`) and, with the viewer,
// until the broker has handed the game-over frame to the browsers (at most
// a few minutes: it paces frames), then ends, which stops the program in
// order.
tasks::TaskPtr ExitWhenOverTask(const result::ResultKeeper& keeper, events::Broadcaster& broadcaster,
                                 base::Duration flush, base::SignalPtr viewer_passed_on, base::Logger logger) {
  // Shared by the two functions of the task: the start function waits for its Died signal, and the
  // stop function works on the same process.
  std::shared_ptr<tasks::Process> life = tasks::NewProcess();
  return tasks::MakeTask(
      "exit-when-over",
      [life, over = keeper.GameOver(), &broadcaster, flush, viewer_passed_on, logger] {
        // WaitAny gives the index of the signal that fired: 1 means the match is over, 0 that the
        // program is stopping for another reason, and then there is nothing to flush or announce.
        if (base::WaitAny({life->Died(), over}) == 1) {
          broadcaster.Flush(flush);
          // Null without the viewer; the wait is then skipped. Died stands in this list too, so a
          // stop from elsewhere does not have to sit out the five minutes.
          if (viewer_passed_on &&
              base::WaitAny({life->Died(), viewer_passed_on}, std::chrono::minutes(5)) == base::kTimedOut) {
            logger.Warn("the viewer did not pass the end of the match on in time");
          }
          logger.Info("the match is over: stopping");
        }
        // Reached on both paths, so the process is marked as ended whether the match finished or
        // the task was told to stop.
        life->Deceased();
        return base::Error();
      },
      [life](const base::ContextPtr& ctx) { return tasks::DefaultStopWithProcess(ctx, *life); });
}

}  // namespace

PlayService::PlayService() : parts_(std::make_unique<Parts>()) {}
// Defined here because the unique_ptr to Parts needs the complete type to destroy it.
PlayService::~PlayService() = default;

// Play sets the manager, server, match, debugger and referee on every path that returns a service,
// so these accessors dereference without a test. The optional parts (recorder, result keeper, turn
// stats) are tested before use, and a missing one counts as success.
tasks::Manager& PlayService::Manager() { return *parts_->manager; }
tasks::GrpcServer& PlayService::GrpcServer() { return *parts_->grpc_server; }
const std::shared_ptr<metrics::Registry>& PlayService::Metrics() { return parts_->registry; }

base::Error PlayService::CloseRecorder(const base::ContextPtr& ctx) {
  if (!parts_->game_recorder) return {};
  return parts_->game_recorder->Close(ctx);
}

match::Match& PlayService::PlayerFacingMatch() { return *parts_->match; }
rules::Debugger& PlayService::Debugger() { return *parts_->debugger; }
rules::Mutator& PlayService::Judge() { return *parts_->referee; }
const std::shared_ptr<GameSnapshot>& PlayService::Snapshot() { return parts_->snapshot; }
base::Error PlayService::RecordError() const {
  if (!parts_->game_recorder) return {};
  return parts_->game_recorder->WriteError();
}

base::Error PlayService::FinishResult() {
  if (!parts_->result_keeper) return {};
  // Comes before the error is read, so that a failure met during this call is reported as well.
  parts_->result_keeper->FinishWithoutGameOver();
  return parts_->result_keeper->WriteError();
}

base::Error PlayService::WriteTurnStats() {
  if (!parts_->turn_stats) return {};
  return parts_->turn_stats->WriteFile(parts_->turn_stats_path);
}

base::Result<std::unique_ptr<PlayService>> Play(config::Configuration config, const base::Logger& global,
                                                PlayOptions play_options) {
  std::unique_ptr<PlayService> service(new PlayService());
  // Filled step by step. An early error return destroys the service with the parts built so far,
  // in reverse order.
  PlayService::Parts& p = *service->parts_;

  auto [bot_dev_log, internal_log] = InitializeLoggers(config, global);

  auto registry = metrics::NewServerRegistry();
  if (!registry.ok()) return registry.error();
  p.registry = std::move(registry).value();
  // Each metrics object is registered here and then passed on to the part that uses it, so both
  // sides share one instance.
  auto match_metrics = std::make_shared<metrics::MatchMetrics>();
  auto watcher_metrics = std::make_shared<metrics::WatcherMetrics>();
  if (base::Error err = metrics::RegisterMatch(*p.registry, match_metrics)) return err;
  if (base::Error err = metrics::RegisterWatchers(*p.registry, watcher_metrics)) return err;

  // Runs on its own; nothing waits for it.
  p.version_check = std::make_unique<VersionCheck>(kVersion, bot_dev_log);

  events::BroadcasterOptions broadcaster_options;
  broadcaster_options.Metrics = watcher_metrics;
  p.broadcaster = events::NewBroadcaster(internal_log.Named("broadcaster"), config, broadcaster_options);

  if (!config.ResultPath.empty()) {
    // Done ahead of the recorder set-up, so an unusable result path is reported before a recorder
    // exists.
    if (base::Error err = result::CheckNewResultPath(config.ResultPath)) return err;
  }
  if (!config.RecordPath.empty()) {
    auto record_metrics = std::make_shared<metrics::RecordMetrics>();
    if (base::Error err = metrics::RegisterRecord(*p.registry, record_metrics)) return err;
    auto game_recorder = recorder::InitializeGameRecorder(config, internal_log, bot_dev_log, record_metrics);
    if (!game_recorder.ok()) return game_recorder.error();
    p.game_recorder = std::move(game_recorder).value();
    // Listeners join before the match is built, so none of its events can precede them.
    p.broadcaster->AddListener(p.game_recorder);
    internal_log.Info("recording game", {{"path", config.RecordPath}});
  }
  // Leaving when the match is over needs the keeper's GameOver signal, so the keeper is built for
  // that option even with an empty result path.
  if (!config.ResultPath.empty() || config.ExitWhenOver) {
    std::optional<std::string> record;
    // Made absolute so that the path stays valid for a reader in another working directory;
    // without a recording it stays unset.
    if (!config.RecordPath.empty()) record = std::filesystem::absolute(config.RecordPath).string();
    p.result_keeper = std::make_shared<result::ResultKeeper>(
        result::ResultKeeper::Options{config.ResultPath, record, kVersion, config.Uuid}, bot_dev_log);
    p.broadcaster->AddListener(p.result_keeper);
  }

  p.diffuser = std::make_unique<events::Diffuser>(*p.broadcaster);

  p.referee = referee::NewMutator(internal_log.Named("mutator"));
  // The referee acts as the lock on the snapshot for the diffuser, and the same referee is given
  // to the match and the remote service below.
  p.diffuser->SetSnapshotLocker(p.referee.get());

  p.snapshot = match::InitialSnapshot(config);

  p.debugger = std::make_unique<dev::BreakpointDebugger>();
  // Built in every mode, but only offered on the gRPC server when DevMode is on.
  p.remote = std::make_unique<dev::Remote>(p.snapshot, *p.debugger, *p.referee, internal_log.Named("remote"));

  match::MatchOptions options;
  // An empty value counts as unset.
  if (const char* path = std::getenv("KAVEX_TURN_STATS"); path != nullptr && *path != '\0') {
    p.turn_stats = std::make_shared<match::TurnStats>();
    p.turn_stats_path = path;
    options.Stats = p.turn_stats;
  }
  options.Observer = play_options.Observer;
  options.OrderedApplication = play_options.OrderedApplication;
  options.Metrics = match_metrics;
  // Comes after the diffuser, the referee, the debugger and the broadcaster because it is handed
  // all four, and in Parts it is destroyed before them.
  p.match = match::NewMatch(internal_log.Named("gamer"), bot_dev_log, p.snapshot, *p.diffuser, *p.referee, config, *p.debugger,
                              *p.broadcaster, options);

  p.tracker = std::make_shared<endpoint::ConnectionTracker>();
  p.game_endpoint = std::make_unique<endpoint::GameEndpoint>(internal_log.Named("game-server"), *p.match, p.tracker);

  // Server reflection comes with every server built after this call.
  static std::once_flag reflection_once;
  std::call_once(reflection_once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  std::vector<grpc::Service*> services = {p.game_endpoint->GameService(), p.game_endpoint->HealthService(),
                                          p.broadcaster->Service()};
  if (config.DevMode) services.push_back(p.remote.get());
  // Only pointers are added, so the caller has to keep the extra services alive until the server
  // is destroyed. GymService does this by declaring its assistant before play_.
  services.insert(services.end(), play_options.ExtraServices.begin(), play_options.ExtraServices.end());
  p.grpc_server = std::make_unique<endpoint::GrpcHost>(services, *p.game_endpoint, p.tracker, internal_log.Named("grpc-server"));

  // Opening the port here turns a port that cannot be opened into an error of Play, and gives the
  // real address for the log entry below.
  auto listener = ListenGrpcPort(config);
  if (!listener.ok()) return listener.error();
  p.listener = std::move(listener).value();

  p.manager = tasks::NewManager(internal_log);

  // Stays 0 when headless.
  int http_port = 0;
  // Stays null unless there is a viewer and the program is to exit when the match is over;
  // ExitWhenOverTask takes null as no viewer to wait for.
  base::SignalPtr viewer_passed_on;
  if (!config.Headless) {
    auto viewer_metrics = std::make_shared<metrics::ViewerMetrics>();
    if (base::Error err = metrics::RegisterViewer(*p.registry, viewer_metrics)) return err;
    WebViewerOptions viewer;
    viewer.Metrics = p.registry;
    viewer.ViewerMetrics = viewer_metrics;
    viewer.InProcessServer = p.grpc_server.get();
    viewer.InProcessBroadcaster = p.broadcaster.get();
    if (config.ExitWhenOver) {
      viewer_passed_on = base::NewSignal();
      // Holds its own share of the signal, the other being with the exit task. Frames of other
      // types pass without effect.
      viewer.OnFramePassedOn = [viewer_passed_on](const std::string& type) {
        if (type == "game_over") viewer_passed_on->Fire();
      };
    }
    auto port = AddWebViewer(config, internal_log, *p.manager, std::move(viewer));
    if (!port.ok()) return port.error();
    http_port = *port;
  }
  if (config.ExitWhenOver) {
    // The keeper is certain to exist, since the same option had it created above.
    p.manager->AddTask(
        ExitWhenOverTask(*p.result_keeper, *p.broadcaster, config.WatcherDeliveryLimit, viewer_passed_on, internal_log));
  }
  auto metrics_port = ServeMetricsPort(config, p.registry, *p.manager);
  if (!metrics_port.ok()) return metrics_port.error();

  std::vector<base::Field> started = {{"port", p.listener->Addr()},
                                      {"waiting_duration", config.WaitingDuration},
                                      {"knockout_max_score_diff", config.KnockoutMaxScoreDiff},
                                      {"knockout_time_limit", config.KnockoutTimeLimit},
                                      {"dev_mode", config.DevMode}};
  for (base::Field& f : ServedAddresses(p.listener->Port(), http_port, *metrics_port)) started.push_back(std::move(f));
  bot_dev_log.Info("starting service", std::move(started));

  match::Match& match = *p.match;
  dev::BreakpointDebugger& debugger = *p.debugger;
  // Once the program stops, the threads that write the record and the
  // watchers' events leave the idle policy: the last lines and events must
  // go out within the stop's time whatever else keeps the processors busy.
  std::function<void()> hurry = [broadcaster = p.broadcaster.get(), recorder = p.game_recorder] {
    broadcaster->Hurry();
    if (recorder) recorder->Hurry();
  };
  p.manager->AddTask(tasks::MakeTask(
                         match.Name(), [&match] { return match.Start(); },
                         [&match, &debugger, hurry](const base::ContextPtr& ctx) {
                           hurry();
                           // A match held at a breakpoint is let go so that it can end; a
                           // window opened meanwhile is closed once the loop has stopped or
                           // the time is up.
                           debugger.Close();
                           match.Stop(ctx);
                           debugger.Close();
                           return base::Error();
                         }),
                     WithWatchersFlushed(*p.broadcaster, config.WatcherDeliveryLimit,
                                         tasks::GrpcServerAsTask("grpc-server", *p.grpc_server, *p.listener), hurry));
  return service;
}

// Logs with Log and not Fatal, since Fatal does not return and the usage hint still has to be
// printed. _Exit runs no destructors and flushes no streams, hence the explicit flushes.
void FatalUsage(const base::Logger& global, std::string_view message, const base::Error& error,
                const std::string& hint) {
  global.Log(base::Level::kFatal, message, {{"error", error}});
  std::fprintf(stderr, "%s\n", hint.c_str());
  std::fflush(stderr);
  std::fflush(stdout);
  std::_Exit(1);
}

int RunPlay(config::Configuration config, const base::Logger& global) {
  // Only this failure prints the usage hint; unreadable player tokens end the program with the log
  // entry alone.
  if (base::Error err = config.ValidateArgs()) FatalUsage(global, "invalid arguments", err, config::UsageHint("play"));
  if (base::Error err = config::LoadPlayerTokens(config)) global.Fatal("invalid arguments", {{"error", err}});
  // Past the file size limit a write fails (EFBIG) like on a full disk, and
  // the recorder deals with it, rather than the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  // Passes a copy, so the paths in `config` are still there for the messages after the run.
  auto service = Play(config, global);
  if (!service.ok()) global.Fatal("could not start the game server", {{"error", service.error()}});

  // The error is kept for later: Fatal ends the process, so the recorder, the result file and the
  // turn stats are dealt with first, even after a failed run.
  const base::Error err = (*service)->Manager().Run();

  // Limits how long closing the recording may hold up the exit.
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (base::Error close_err = (*service)->CloseRecorder(ctx)) {
    global.Error("failed while closing the recording file", {{"error", close_err}});
  }
  cancel();
  // Kept because it also decides the exit code at the end.
  const base::Error result_err = (*service)->FinishResult();
  if (result_err) {
    global.Error("the result file could not be written", {{"path", config.ResultPath}, {"error", result_err}});
  }
  if (base::Error stats_err = (*service)->WriteTurnStats()) {
    global.Error("failed while writing the turn stats", {{"error", stats_err}});
  }
  if (err) global.Fatal("game server interrupted", {{"error", err}});
  // Asked after the recorder was closed, so write errors met while closing are included. An
  // incomplete record or an unwritten result gives exit code 1; a failure with the turn stats is
  // only logged.
  if (base::Error record_err = (*service)->RecordError()) {
    global.Error("the record file is incomplete", {{"path", config.RecordPath}, {"error", record_err}});
    return 1;
  }
  return result_err ? 1 : 0;
}

}  // namespace kavex::commands
