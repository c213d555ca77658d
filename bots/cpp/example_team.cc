// An example team built on the bot client kit: copy it to start your own.
//
// One process plays from 1 to 22 players: each player is a botclient::Client
// with a connection of its own, running on a thread of its own. The strategy
// is in example_bot.cc.
//
//   example_team --server localhost:5000 --side both              # 22 players
//   example_team --side home --numbers 1,7,9                      # three players
//   example_team --side away --still                              # 11 players that stand still
#include <kavex/botclient.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "example_bot.h"

namespace bc = kavex::botclient;
using kavex::Team;

namespace {

// "1-11", "7", "1,4,7" or "2-5,9".
std::vector<uint32_t> ParseNumbers(const std::string& text) {
  std::vector<uint32_t> numbers;
  std::stringstream list(text);
  std::string part;
  while (std::getline(list, part, ',')) {
    const size_t dash = part.find('-');
    const uint32_t first = std::stoul(part.substr(0, dash));
    const uint32_t last = dash == std::string::npos ? first : std::stoul(part.substr(dash + 1));
    for (uint32_t n = first; n <= last; n++) {
      if (n < 1 || n > 11) throw std::invalid_argument("shirt numbers go from 1 to 11");
      numbers.push_back(n);
    }
  }
  return numbers;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"An example Kavex team built on the bot client kit"};
  std::string server = "localhost:5000", side = "home", numbers_text = "1-11", token;
  bool still = false, verbose = false;
  app.add_option("--server", server, "gRPC address of the match server");
  app.add_option("--side", side, "the team to play: home, away or both")
      ->check(CLI::IsMember({"home", "away", "both"}));
  app.add_option("--numbers", numbers_text, "shirt numbers to play: 1-11, or a list such as 1,4,7");
  app.add_option("--token", token, "access token sent by every player");
  app.add_flag("--still", still, "players that stand still (a sparring partner)");
  app.add_flag("--verbose", verbose, "log the kit's debug messages");
  CLI11_PARSE(app, argc, argv);

  std::vector<uint32_t> numbers;
  try {
    numbers = ParseNumbers(numbers_text);
  } catch (const std::exception& e) {
    std::cerr << "bad --numbers '" << numbers_text << "': " << e.what() << "\n";
    return 2;
  }
  std::vector<Team::Side> sides;
  if (side != "away") sides.push_back(Team::HOME);
  if (side != "home") sides.push_back(Team::AWAY);

  // Join every player first, then play them all at once.
  std::vector<std::unique_ptr<bc::Client>> clients;
  for (Team::Side s : sides) {
    for (uint32_t number : numbers) {
      const std::string name = (s == Team::HOME ? "home-" : "away-") + std::to_string(number);
      bc::Config config;
      config.GRPCAddress = server;
      config.Insecure = true;
      config.Token = token;
      config.TeamSide = s;
      config.Number = number;
      config.InitialPosition = example::StartingPosition(s, number);
      auto client =
          bc::NewClient(config, bc::DefaultLogger(name, verbose ? bc::LogLevel::kDebug : bc::LogLevel::kInfo));
      if (!client.ok()) {
        std::cerr << name << ": could not join: " << client.error().Message() << "\n";
        return 1;
      }
      clients.push_back(std::move(*client));
    }
  }

  // The handlers keep no state, so one bot serves every player.
  const std::unique_ptr<bc::Bot> bot = example::NewExampleBot();
  const std::unique_ptr<bc::RawBot> still_bot = example::NewStillBot();
  std::vector<std::thread> players;
  for (auto& client : clients) {
    players.emplace_back([&client, &bot, &still_bot, still] {
      const kavex::base::Error why = still ? client->Play(*still_bot) : client->PlayAsBot(*bot);
      client->Logger->Infof("player %s-%d is done: %s", Team::Side_Name(client->GetConfig().TeamSide),
                            client->GetConfig().Number, why);
    });
  }
  for (auto& player : players) player.join();
  return 0;
}
