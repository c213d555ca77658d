#include "helpers/play.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "base/listener.h"
#include "config/commands.h"
#include "dev/controller.h"
#include "dev/debugger.h"
#include "diffuser/broadcaster.h"
#include "diffuser/diffuser.h"
#include "helpers/initialisers.h"
#include "helpers/wiring.h"
#include "machine/states.h"
#include "recorder/recorder.h"
#include "referee/modifier.h"
#include "server/connections.h"
#include "server/game_server.h"
#include "server/grpc_host.h"
#include "tarnex/maker.h"

namespace kavex::helpers {

// Declared in the order of construction, so that they are destroyed in the
// reverse order: the manager and the gRPC server first, the broadcaster and
// the version check last.
struct PlayService::Parts {
  std::unique_ptr<VersionCheck> version_check;
  std::unique_ptr<diffuser::Broadcaster> broadcaster;
  std::shared_ptr<recorder::KavexGameRecorder> game_recorder;
  std::unique_ptr<diffuser::Diffuser> diffuser;
  std::unique_ptr<referee::Modifier> modifier;
  std::shared_ptr<GameSnapshot> snapshot;
  std::shared_ptr<machine::TurnStats> turn_stats;  // only with KAVEX_TURN_STATS
  // Empty unless turn_stats is set. Copied from the environment at start-up, so a later change of
  // the variable has no effect.
  std::string turn_stats_path;
  std::unique_ptr<dev::Bug> bug;
  std::unique_ptr<dev::Remote> remote;
  std::unique_ptr<machine::KavexServer> gamer;
  // One tracker for both the game server and the gRPC host, so that the two work on the same set
  // of connections.
  std::shared_ptr<server::ConnectionTracker> tracker;
  std::unique_ptr<server::GameServer> game_server;
  std::unique_ptr<base::Listener> listener;
  std::unique_ptr<server::GrpcHost> grpc_server;
  // Its tasks hold references to the match, the debugger, the broadcaster, the gRPC server and the
  // listener, so it must stay the last member and be destroyed before them.
  std::unique_ptr<tarnex::Manager> manager;
};

namespace {

// The gRPC server's task, stopped only once the watchers that keep up have
// taken the events queued for them (the last ones of the match among them),
// at most `limit` (and 2 s) later.
tarnex::TaskPtr WithWatchersFlushed(diffuser::Broadcaster& broadcaster, base::Duration limit, tarnex::TaskPtr server,
                                    std::function<void()> hurry) {
  // Two seconds is both the cap and the default: a limit of 500 ms gives 500 ms, one of 10 s gives
  // 2 s, and zero or a negative limit gives 2 s.
  const base::Duration flush =
      limit > base::Duration::zero() ? std::min<base::Duration>(limit, std::chrono::seconds(2)) : std::chrono::seconds(2);
  std::string name = server->Name();
  return tarnex::MakeTask(
      std::move(name), [server] { return server->Start(); },
      [server, &broadcaster, flush, hurry](const base::ContextPtr& ctx) {
        // Comes before the flush, so that the threads writing the events already get their share
        // of the processors while the flush waits for them.
        hurry();
        broadcaster.Flush(flush);
        // The flush does not look at ctx, so the server's own stop has what is left of ctx's time,
        // up to 2 s less than the manager gave.
        return server->Stop(ctx);
      });
}

}  // namespace

// The parts start out empty and Play fills them in. The accessors below dereference them
// unchecked, which holds because a caller gets the service only after Play has gone through.
PlayService::PlayService() : parts_(std::make_unique<Parts>()) {}
// Defined here, where Parts is a complete type; the unique_ptr could not delete it from the
// header.
PlayService::~PlayService() = default;

tarnex::Manager& PlayService::Manager() { return *parts_->manager; }
tarnex::GrpcServer& PlayService::GrpcServer() { return *parts_->grpc_server; }

base::Error PlayService::CloseRecorder(const base::ContextPtr& ctx) {
  if (!parts_->game_recorder) return {};
  return parts_->game_recorder->Close(ctx);
}

machine::KavexServer& PlayService::Gamer() { return *parts_->gamer; }
machine::Debugger& PlayService::Debugger() { return *parts_->bug; }
// The same object that the diffuser uses as its snapshot locker and that the match is built with.
machine::Mutator& PlayService::Judge() { return *parts_->modifier; }
const std::shared_ptr<GameSnapshot>& PlayService::Snapshot() { return parts_->snapshot; }
base::Error PlayService::RecordError() const {
  if (!parts_->game_recorder) return {};
  return parts_->game_recorder->WriteError();
}

base::Error PlayService::WriteTurnStats() {
  if (!parts_->turn_stats) return {};
  return parts_->turn_stats->WriteFile(parts_->turn_stats_path);
}

base::Result<std::unique_ptr<PlayService>> Play(config::Configuration config, const base::Logger& global,
                                                PlayOptions play_options) {
  std::unique_ptr<PlayService> service(new PlayService());
  PlayService::Parts& p = *service->parts_;

  auto [first, second] = InitializeLoggers(config, global);

  // Runs on its own; nothing waits for it.
  p.version_check = std::make_unique<VersionCheck>(kVersion, first);

  p.broadcaster = diffuser::NewBroadcaster(second.Named("broadcaster"), config);

  if (!config.GameOutPut.empty()) {
    auto game_recorder = recorder::InitializeGameRecorder(config, second, first);
    if (!game_recorder.ok()) return game_recorder.error();
    p.game_recorder = std::move(game_recorder).value();
    p.broadcaster->AddListenner(p.game_recorder);
    second.Info("recording game", {{"path", config.GameOutPut}});
  }

  p.diffuser = std::make_unique<diffuser::Diffuser>(*p.broadcaster);

  p.modifier = referee::NewMutator(second.Named("mutator"));
  p.diffuser->SetSnapshotLocker(p.modifier.get());

  p.snapshot = machine::InitGameSnapShot(config);

  p.bug = std::make_unique<dev::Bug>();
  p.remote = std::make_unique<dev::Remote>(p.snapshot, *p.bug, *p.modifier, second.Named("remote"));

  machine::KavexServerOptions options;
  if (const char* path = std::getenv("KAVEX_TURN_STATS"); path != nullptr && *path != '\0') {
    p.turn_stats = std::make_shared<machine::TurnStats>();
    p.turn_stats_path = path;
    options.Stats = p.turn_stats;
  }
  options.Observer = play_options.Observer;
  p.gamer = machine::NewGamer(second.Named("gamer"), first, p.snapshot, *p.diffuser, *p.modifier, config, *p.bug,
                              *p.broadcaster, options);

  p.tracker = std::make_shared<server::ConnectionTracker>();
  p.game_server = std::make_unique<server::GameServer>(second.Named("game-server"), *p.gamer, p.tracker);

  // Server reflection comes with every server built after this call.
  static std::once_flag reflection_once;
  std::call_once(reflection_once, [] { grpc::reflection::InitProtoReflectionServerBuilderPlugin(); });
  std::vector<grpc::Service*> services = {p.game_server->GameService(), p.game_server->HealthService(),
                                          p.broadcaster->Service()};
  if (config.DevMode) services.push_back(p.remote.get());
  services.insert(services.end(), play_options.ExtraServices.begin(), play_options.ExtraServices.end());
  p.grpc_server = std::make_unique<server::GrpcHost>(services, *p.game_server, p.tracker, second.Named("grpc-server"));

  auto listener = ListenGrpcPort(config);
  if (!listener.ok()) return listener.error();
  p.listener = std::move(listener).value();

  first.Info("starting service", {{"port", p.listener->Addr()},
                                  {"waiting_duration", config.WaitingDuration},
                                  {"knockout_max_score_diff", config.KnockoutMaxScoreDiff},
                                  {"knockout_time_limit", config.KnockoutTimeLimit},
                                  {"dev_mode", config.DevMode}});

  p.manager = tarnex::NewManager(second);

  if (!config.Headless) {
    if (base::Error err = AddWebViewer(config, second, *p.manager)) return err;
  }

  machine::KavexServer& gamer = *p.gamer;
  dev::Bug& bug = *p.bug;
  // Once the program stops, the threads that write the record and the
  // watchers' events leave the idle policy: the last lines and events must
  // go out within the stop's time whatever else keeps the processors busy.
  std::function<void()> hurry = [broadcaster = p.broadcaster.get(), recorder = p.game_recorder] {
    broadcaster->Hurry();
    if (recorder) recorder->Hurry();
  };
  p.manager->AddTask(tarnex::MakeTask(
                         gamer.Name(), [&gamer] { return gamer.Start(); },
                         [&gamer, &bug, hurry](const base::ContextPtr& ctx) {
                           hurry();
                           // A match held at a breakpoint is let go so that it can end; a
                           // window opened meanwhile is closed once the loop has stopped or
                           // the time is up.
                           bug.Close();
                           gamer.Stop(ctx);
                           bug.Close();
                           return base::Error();
                         }),
                     WithWatchersFlushed(*p.broadcaster, config.WatcherDeliveryLimit,
                                         tarnex::GrpcServerAsTask("grpc-server", *p.grpc_server, *p.listener), hurry));
  return service;
}

int RunPlay(config::Configuration config, const base::Logger& global) {
  if (base::Error err = config.ValidateArgs()) global.Fatal("invalid arguments", {{"error", err}});
  if (base::Error err = config::LoadPlayerTokens(config)) global.Fatal("invalid arguments", {{"error", err}});
  // Past the file size limit a write fails (EFBIG) like on a full disk, and
  // the recorder deals with it, rather than the signal ending the process.
  std::signal(SIGXFSZ, SIG_IGN);

  auto service = Play(config, global);
  if (!service.ok()) global.Fatal("could not start the game server", {{"error", service.error()}});

  const base::Error err = (*service)->Manager().Run();

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(5));
  if (base::Error close_err = (*service)->CloseRecorder(ctx)) {
    global.Error("failed while closing the recording file", {{"error", close_err}});
  }
  cancel();
  if (base::Error stats_err = (*service)->WriteTurnStats()) {
    global.Error("failed while writing the turn stats", {{"error", stats_err}});
  }
  if (err) global.Fatal("game server interrupted", {{"error", err}});
  if (base::Error record_err = (*service)->RecordError()) {
    global.Error("the record file is incomplete", {{"path", config.GameOutPut}, {"error", record_err}});
    return 1;
  }
  return 0;
}

}  // namespace kavex::helpers
