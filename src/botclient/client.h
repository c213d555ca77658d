// The client that plays one player: it connects to the match server, joins a
// team, and runs your bot once per turn until the match ends.
//
//   botclient::Config config;
//   config.GRPCAddress = "localhost:5000";
//   config.Insecure = true;
//   config.TeamSide = kavex::Team::HOME;
//   config.Number = 7;
//   auto client = botclient::NewClient(config, botclient::DefaultLogger("home-7"));
//   if (!client.ok()) { /* the server is not there, or refused the player */ }
//   MyBot bot;
//   base::Error why = (*client)->PlayAsBot(bot);  // blocks for the whole match
//
// Play returns when the stream of snapshots ends: ErrConnectionClosed() when
// the server ended it (the match is over or the player was dropped), an error
// wrapping ErrStreamError() when it broke, or when Stop() was called. The
// kit never reconnects: a new participation needs a new client.
//
// Each client has its own gRPC connection, even when many clients live in
// one process: the server tells players apart by their connection, and the
// orders of a player must travel on the connection it joined on.
//
// Thread-safety: Stop may be called from any thread while Play runs; Play
// runs at most once per client. A client must outlive its Play call.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "botclient/bot.h"
#include "botclient/errors.h"
#include "botclient/logger.h"
#include "botclient/orders.h"
#include "server.grpc.pb.h"
#include "server.pb.h"

namespace kavex::botclient {

// The settings of one client.
struct Config {
  std::string GRPCAddress;  // the server's gRPC address, e.g. "localhost:5000"
  bool Insecure = false;    // plain text, without transport security (the server speaks only this)
  std::string Token;        // access token of the player, sent when joining
  Team::Side TeamSide = Team::HOME;
  uint32_t Number = 0;                   // shirt number 1..11; 1 is the goalkeeper
  std::optional<Point> InitialPosition;  // where the player starts (the server places the goalkeeper itself)
};

// Sends the orders of one turn.
class OrderSender {
 public:
  virtual ~OrderSender() = default;
  // Sends `orders` for `turn`; the call is cancelled when `token` is. Returns
  // the server's answer or the call's error.
  virtual base::Result<OrderResponse> Send(const base::ContextPtr& token, uint32_t turn,
                                           const std::vector<PlayerOrder>& orders,
                                           const std::string& debug_message) = 0;
};

// The OrderSender over the Game service.
class sender final : public OrderSender {
 public:
  // `client` must outlive the sender.
  explicit sender(Game::StubInterface& client) : GRPCClient(client) {}
  base::Result<OrderResponse> Send(const base::ContextPtr& token, uint32_t turn, const std::vector<PlayerOrder>& orders,
                                   const std::string& debug_message) override;

  Game::StubInterface& GRPCClient;
};

// One player's participation in a match (see the top of this file).
class Client {
 public:
  // A client without a connection: NewClient is the usual way to make one.
  // Tests and custom transports fill Stream and Sender themselves.
  Client(Config config, std::shared_ptr<botclient::Logger> logger);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs the turn loop with `bot` until the stream ends, and returns why it
  // ended (see the top of this file). It returns once the last turn handler
  // has returned.
  base::Error Play(RawBot& bot);
  // Play with a Bot: its handlers are chosen by the player's state.
  base::Error PlayAsBot(botclient::Bot& bot);
  // Ends the player's participation: the stream is cancelled and Play
  // returns. Calling it again does nothing. Never fails.
  base::Error Stop();

  const Config& GetConfig() const { return config; }

  std::unique_ptr<grpc::ClientReaderInterface<GameSnapshot>> Stream;  // the player's snapshots
  std::unique_ptr<Game::StubInterface> GRPCClient;                    // the Game service on the client's connection
  std::shared_ptr<botclient::Logger> Logger;                          // never null
  std::unique_ptr<OrderSender> Sender;                                // sends each turn's orders

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(Config config, std::shared_ptr<botclient::Logger> logger);

  // The connection observer: the JoinATeam stream lives on the client's
  // connection for the client's whole participation, so the end of the
  // stream is the end of the connection as far as the client is concerned.
  // Play calls this when its read fails; it stops the client.
  void HandleConnEnd();
  // One turn task: runs the bot's turn handler and sends its orders.
  void RunTurn(RawBot& bot, const base::ContextPtr& token, const GameSnapshot& snapshot,
               const base::Result<std::shared_ptr<const SnapshotInspector>>& inspector);

  std::shared_ptr<grpc::Channel> grpcConn;
  std::unique_ptr<grpc::ClientContext> streamContext;  // the JoinATeam call's context
  std::atomic<bool> stopped{false};
  std::atomic<bool> played{false};
  std::atomic<bool> streamFinished{false};
  const Config config;
};

// Dials config.GRPCAddress (waiting up to 3 s for the connection to be ready)
// on a connection of its own, and joins the team config.TeamSide with the
// number config.Number. A refusal of the registration shows up when Play
// reads the stream, as an error wrapping ErrStreamError().
base::Result<std::unique_ptr<Client>> NewClient(Config config, std::shared_ptr<botclient::Logger> logger);

// "rpc error: code = <code name> desc = <message>".
base::Error StatusError(const grpc::Status& status);

}  // namespace kavex::botclient
