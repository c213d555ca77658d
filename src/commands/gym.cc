#include "commands/gym.h"

#include "commands/initialisers.h"
#include "match/states.h"
#include "proto/snapshot.h"
#include "rules/contracts.h"
#include "tasks/maker.h"

namespace kavex::commands {

// The match of this process, for the assistant's turn path.
class GymService::LiveMatch final : public gym::Match {
 public:
  explicit LiveMatch(PlayService& play) : play_(play) {}
  GameSnapshot::State State() override { return play_.PlayerFacingMatch().State(); }
  GameSnapshot Snapshot() override {
    rules::SnapshotGuard guard = play_.Judge().GuardSnapshot();
    return proto::CopyForOutput(*play_.Snapshot());
  }
  void ResumeListeningPhase() override { play_.Debugger().ResumeListeningPhase(); }
  void SeedShuffle(uint64_t seed) override { play_.PlayerFacingMatch().SeedShuffle(seed); }
  rules::PlayerFacingMatch& Players() override { return play_.PlayerFacingMatch(); }

 private:
  PlayService& play_;
};

GymService::~GymService() {
  // The server goes first, then the assistant it served, then the match.
  auto assistant = std::move(assistant_);
  auto match = std::move(match_);
  auto play = std::move(play_);
  if (play) play->GrpcServer().Stop();
  assistant.reset();
  play.reset();
}

base::Result<std::unique_ptr<GymService>> RLTraining(config::Configuration config, const base::Logger& global) {
  std::unique_ptr<GymService> gym(new GymService());
  auto [bot_dev_log, internal_log] = InitializeLoggers(config, global);
  auto gym_metrics = std::make_shared<metrics::GymMetrics>();
  gym::AssistantOptions assistant_options;
  assistant_options.Metrics = gym_metrics;
  gym->assistant_ = std::make_shared<gym::Assistant>(config.GRPCPort, internal_log.Named("rl-assistant"), bot_dev_log,
                                                           assistant_options);

  PlayOptions options;
  options.ExtraServices.push_back(gym->assistant_.get());
  options.Observer = gym->assistant_;
  // A turn of the gym is the same whichever bot answers first.
  options.OrderedApplication = true;
  auto play = Play(config, global, options);
  if (!play.ok()) return play.error();
  gym->play_ = std::move(play).value();
  if (base::Error err = metrics::RegisterGym(*gym->play_->Metrics(), gym_metrics)) return err;
  gym->match_ = std::make_unique<GymService::LiveMatch>(*gym->play_);
  gym->assistant_->Attach(*gym->match_);

  // Runs for the life of the server; at the stop it resumes the listening
  // phase so that the match, held in the "remote" mode, can end.
  auto stopped = std::make_shared<base::Signal>();
  gym::Assistant& assistant = *gym->assistant_;
  gym->play_->Manager().AddTask({tasks::MakeTask(
      "rl-assistant",
      [stopped] {
        stopped->Wait();
        return base::Error();
      },
      [stopped, &assistant](const base::ContextPtr& ctx) {
        assistant.ReleaseMatch(ctx);
        stopped->Fire();
        return base::Error();
      })});
  return gym;
}

int RunGym(config::Configuration config, const base::Logger& global) {
  config.ListeningMode = config::kListeningRemote;
  config.DevMode = true;
  auto gym = RLTraining(config, global);
  if (!gym.ok()) global.Fatal("game service could not be initialised", {{"error", gym.error()}});
  if (base::Error err = (*gym)->Manager().Run()) global.Fatal("Rl Assistant interrupted", {{"error", err}});
  return 0;
}

}  // namespace kavex::commands
