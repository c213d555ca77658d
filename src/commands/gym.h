// The start-up of the gym command: the match server of the play command, in
// the "remote" listening mode and development mode, with the training
// assistant's RLAssistant service on the match's own gRPC server.
//
// Thread-safety: RLTraining and RunGym run on the main thread.
#pragma once

#include <memory>

#include "gym/assistant.h"
#include "base/error.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "commands/play.h"

namespace kavex::commands {

// A match server with its training assistant. Destroy it after the
// manager's Run has returned.
class GymService {
 public:
  ~GymService();
  tasks::Manager& Manager() { return play_->Manager(); }

 private:
  friend base::Result<std::unique_ptr<GymService>> RLTraining(config::Configuration config,
                                                              const base::Logger& global);
  class LiveMatch;
  GymService() = default;

  // Destroyed in the reverse order: the server (inside play_) before the
  // assistant it serves.
  std::shared_ptr<gym::Assistant> assistant_;
  std::unique_ptr<LiveMatch> match_;
  std::unique_ptr<PlayService> play_;
};

// Builds the match server of the play start-up with `config` as it is and
// adds the assistant to it. Nothing runs yet.
base::Result<std::unique_ptr<GymService>> RLTraining(config::Configuration config, const base::Logger& global);

// The gym run action: forces the "remote" listening mode and development
// mode on, builds the server and runs it until it is stopped. Failures are
// fatal on `global`; returns 0 after an orderly stop.
int RunGym(config::Configuration config, const base::Logger& global);

}  // namespace kavex::commands
