// Kit clients for end-to-end tests that play with the example team: each
// player on a gRPC connection of its own, at the example team's starting
// place, and the example bot wrapped the way the kit wraps a Bot.
//
// Header-only: a test that includes it links the kit and example_bot.
//
// Thread-safety: the functions are pure; what they return belongs to the
// caller.
#pragma once

#include <memory>
#include <string>

#include "botclient/botclient.h"
#include "example_bot.h"
#include "support/kit_squad.h"

namespace kavex::e2e {

// A client of the player (side, number) of the example team, logging nowhere.
inline base::Result<std::unique_ptr<botclient::Client>> NewExampleClient(const std::string& address, Team::Side side,
                                                                         uint32_t number) {
  return NewKitClient(address, side, number, example::StartingPosition(side, number));
}

// The example bot `bot` as the RawBot that `client`'s player (side, number)
// plays; `bot` must outlive what is returned.
inline std::unique_ptr<botclient::RawBot> ExampleRawBot(botclient::Client& client, Team::Side side, uint32_t number,
                                                        botclient::Bot& bot) {
  return std::make_unique<botclient::rawBotWrapper>(client.Logger, number, side, bot);
}

}  // namespace kavex::e2e
