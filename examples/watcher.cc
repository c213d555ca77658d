// A minimal match watcher: follows a match through the Broadcast service and
// prints the goals and the end of the match.
//
//   example_watcher --server localhost:5000
//
// It waits for the server (up to --wait), prints one line per goal, and when
// the match is over prints the final score and why the match ended, then
// exits with status 0. It exits with status 1 when the stream ends before
// the match is over.
#include <grpcpp/grpcpp.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "broadcast.grpc.pb.h"

namespace {

std::string TeamName(const kavex::Team& team, const char* fallback) {
  return team.name().empty() ? fallback : team.name();
}

std::string Score(const kavex::GameSnapshot& s) {
  return TeamName(s.home_team(), "home") + " " + std::to_string(s.home_team().score()) + " - " +
         std::to_string(s.away_team().score()) + " " + TeamName(s.away_team(), "away");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Prints the goals and the result of a Kavex match"};
  std::string server = "localhost:5000";
  int wait_seconds = 30;
  app.add_option("--server", server, "gRPC address of the match server");
  app.add_option("--wait", wait_seconds, "seconds to wait for the server to come up");
  CLI11_PARSE(app, argc, argv);

  auto channel = grpc::CreateChannel(server, grpc::InsecureChannelCredentials());
  if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(wait_seconds))) {
    std::cerr << "watcher: no server at " << server << "\n";
    return 1;
  }
  auto broadcast = kavex::Broadcast::NewStub(channel);
  grpc::ClientContext context;
  kavex::WatcherRequest request;
  request.set_uuid("example-watcher");
  auto stream = broadcast->OnEvent(&context, request);

  kavex::GameEvent event;
  while (stream->Read(&event)) {
    const kavex::GameSnapshot& s = event.game_snapshot();
    if (event.has_goal()) {
      std::cout << "turn " << s.turn() << ": goal by " << kavex::Team::Side_Name(event.goal().side()) << " ("
                << Score(s) << ")" << std::endl;
    } else if (event.has_game_over()) {
      std::cout << "match over at turn " << s.turn() << ": "
                << kavex::EventGameOver::EndingReason_Name(event.game_over().reason()) << " (blame "
                << kavex::EventGameOver::BlameStop_Name(event.game_over().blame()) << ")" << std::endl;
      std::cout << "final score: " << Score(s) << std::endl;
      context.TryCancel();
      stream->Finish();
      return 0;
    }
  }
  const grpc::Status status = stream->Finish();
  std::cerr << "watcher: the stream ended before the match was over: " << status.error_message() << "\n";
  return 1;
}
