// GameEndpoint: the gRPC face of a match towards the bots.
//
// It serves kavex.Game (JoinATeam, SendOrders) and grpc.health.v1.Health
// (Check, Watch), forwards registrations, order sets and removals to the
// match through rules::PlayerFacingMatch, and keeps which connection belongs to which
// player. It is also the host's ConnectionObserver: every accepted connection
// gets the next 16-bit number (wrapping from 65535 to 0) under the key
// "connection_seq", and a call finds its connection's number through the
// ConnectionTracker shared with the host.
//
// JoinATeam is a callback-API stream: the handler never blocks a gRPC thread.
// The registration and the wait for the end of the player's part run on a
// thread of their own per call; the match writes snapshots through the
// call's rules::SnapshotStream, which writes the frozen bytes as they are
// (a snapshot is serialized once for all players): StartSend hands them to
// the transport and reports the write's completion, Send waits for it. A
// player whose transport does not take a snapshot within SnapshotSendLimit
// has its call ended (the process's stream watchdog keeps that bound).
// SendOrders is a callback-API handler too: it runs on a transport thread
// and takes only the match's short-held locks (the match never holds them
// while it waits for the transport). Check is a synchronous handler.
//
// Locks: the connection numbers have a lock of their own (connMu_), so
// accepting a connection never waits for a join or a drop. mapMu_ is only
// ever held for one map operation, never during PlayerFacingMatch::DropPlayer (whose
// announcement may wait for a watcher's write), RegisterPlayer or
// ProcessOrder. SendOrders, which runs on a transport thread, takes only
// mapMu_. A join waits for the drop of its own connection's previous player
// only, never for another's.
//
// Thread-safety: every operation may be called from any thread. The match and
// the tracker are borrowed and must outlive the server; the destructor waits
// for the JoinATeam threads, so stop the gRPC host first.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/logger.h"
#include "base/wait_group.h"
#include "health.grpc.pb.h"
#include "rules/contracts.h"
#include "server.grpc.pb.h"
#include "endpoint/connections.h"
#include "stream/watchdog.h"

namespace kavex::endpoint {

// The key of the connection number in a connection's values.
inline constexpr const char* kConnectionSeqKey = "connection_seq";

class PlayerStream;

struct GameEndpointOptions {
  // Longest wait for the transport to take one snapshot for a player. A bot
  // that stops reading its stream fills its flow-control window; its call is
  // then ended with DEADLINE_EXCEEDED (and the player dropped) rather than
  // holding the match's snapshot fan-out. Zero or less: no bound.
  base::Duration SnapshotSendLimit = std::chrono::seconds(5);
};

class GameEndpoint : public ConnectionObserver {
 public:
  // `logger` is named "game-server" by the program.
  GameEndpoint(base::Logger logger, rules::PlayerFacingMatch& match, std::shared_ptr<const ConnectionTracker> connections,
             GameEndpointOptions options = {});
  ~GameEndpoint() override;
  GameEndpoint(const GameEndpoint&) = delete;
  GameEndpoint& operator=(const GameEndpoint&) = delete;

  // The two services, to register on the gRPC host.
  grpc::Service* GameService();
  grpc::Service* HealthService();

  ConnContext TagConn(const ConnContext& ctx, const ConnInfo& info) override ABSL_LOCKS_EXCLUDED(connMu_);
  void HandleConn(const ConnContext& ctx, const ConnEvent& event) override;

  // The number given to the last accepted connection; the next one gets this
  // plus one. Settable for tests of the wrap-around.
  uint16_t ConnectionSeq() const ABSL_LOCKS_EXCLUDED(connMu_);
  void SetConnectionSeq(uint16_t seq) ABSL_LOCKS_EXCLUDED(connMu_);

 private:
  class GameImpl;
  class HealthImpl;
  friend class GameImpl;
  friend class HealthImpl;

  std::optional<uint16_t> CallSeq(std::string_view peer) const;
  // Starts the thread of one JoinATeam call; `request` is empty when the
  // request could not be read.
  void RunJoin(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
               std::optional<JoinRequest> request);
  void JoinGuarded(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                   const std::optional<JoinRequest>& request);
  // How far one JoinATeam call got, for the clean-up after a failure.
  struct JoinProgress {
    bool mapped = false;      // its entry is in connectionsMap_
    bool registered = false;  // the match registered its player
  };
  void JoinFlow(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                const std::optional<JoinRequest>& request, JoinProgress& progress) ABSL_LOCKS_EXCLUDED(mapMu_);
  // `peer`: the calling connection's peer string.
  grpc::Status SendOrders(const std::string& peer, const OrderSet& orders, OrderResponse* response)
      ABSL_LOCKS_EXCLUDED(mapMu_);
  // Removes a connection's entry.
  void EraseMapped(uint16_t seq) ABSL_LOCKS_EXCLUDED(mapMu_);
  // Drops the player of one call (what of it `progress` says exists) and
  // removes its connection's entry.
  void Drop(const JoinRequest& request, uint16_t seq, JoinProgress& progress) ABSL_LOCKS_EXCLUDED(mapMu_);
  grpc::Status Check(grpc::health::v1::HealthCheckResponse* response);

  // Never change after construction.
  const base::Logger logger_;
  const GameEndpointOptions options_;
  rules::PlayerFacingMatch& match_;
  const std::shared_ptr<const ConnectionTracker> connections_;
  std::unique_ptr<GameImpl> game_service_;
  std::unique_ptr<HealthImpl> health_service_;
  const std::shared_ptr<stream::Watchdog> watchdog_;  // bounds the snapshot writes

  mutable absl::Mutex connMu_;
  uint16_t connectionSeq_ ABSL_GUARDED_BY(connMu_) = 0;
  mutable absl::Mutex mapMu_;
  std::map<uint16_t, std::shared_ptr<const JoinRequest>> connectionsMap_ ABSL_GUARDED_BY(mapMu_);
  std::set<uint16_t> dropping_ ABSL_GUARDED_BY(mapMu_);  // connections whose player is being dropped

  base::WaitGroup joins_;  // JoinATeam threads still running
};

}  // namespace kavex::endpoint
