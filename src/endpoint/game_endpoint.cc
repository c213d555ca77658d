/*
 * Turns the bots' gRPC calls into calls on the match and ties each player to the connection it
 * joined on. A join is decoded on a transport thread and handed to a detached thread, which stores
 * the connection's entry, registers the player, waits for the call or the registration's token to
 * end, and then drops the player. An order set takes the path from peer text to connection number
 * to the stored join request, so it reaches the match only after a join on the same connection.
 * Entries and running drops share mapMu_, which makes a new join wait for the old player's drop.
 */
#include "endpoint/game_endpoint.h"

#include <grpc/grpc.h>

#include <exception>
#include <thread>

#include "base/format.h"
#include "base/signal.h"
#include "proto/requests.h"
#include "rules/errors.h"
#include "stream/write_stream.h"

namespace kavex::endpoint {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

// Built once, on first use, even when several threads arrive together.
const base::Error& ErrMissingTag() {
  static const base::Error err = base::Error::New("internal error: connection missing tag");
  return err;
}

}  // namespace

// One JoinATeam call as the match sees it: a write stream with no queue (one
// snapshot at a time) whose writes are bounded by the snapshot send limit.
class PlayerStream : public rules::SnapshotStream {
 public:
  explicit PlayerStream(std::shared_ptr<stream::WriteStream> stream) : stream_(std::move(stream)) {}

  static stream::WriteStream::Options Options(const GameEndpointOptions& server, base::Logger logger) {
    stream::WriteStream::Options o;
    o.max_queued = 0;
    o.write_limit = server.SnapshotSendLimit;
    // A bot that does not read its stream would hold the match; its call
    // ends, which drops the player.
    o.overdue = [logger = std::move(logger)](stream::WriteStream& s) {
      const std::string reason = base::Sprintf("snapshot not delivered within %v: the player does not read its stream",
                                               s.options().write_limit);
      logger.Warn(reason);
      s.Cancel(reason);
    };
    o.closed = base::Error::New("the stream is closed");
    o.busy = base::Error::New("a snapshot is still being sent on this stream");
    // A broken stream and a closed one give the match the same error.
    o.broken = o.closed;
    return o;
  }

  base::Error Send(const rules::SnapshotFramePtr& snapshot) override {
    // Tested first because the next line dereferences the pointer.
    if (!snapshot) return base::Error::New("no snapshot to send");
    return stream_->Write(stream::FrozenBuffer(snapshot, snapshot->Bytes()));
  }
  void StartSend(const rules::SnapshotFramePtr& snapshot, std::function<void(base::Error)> done) override {
    // Here `done` runs on the caller's thread before StartSend returns, so a caller must not hold
    // a lock that `done` takes.
    if (!snapshot) return done(base::Error::New("no snapshot to send"));
    stream_->StartWrite(stream::FrozenBuffer(snapshot, snapshot->Bytes()), std::move(done));
  }
  base::ContextPtr Context() override { return stream_->Context(); }
  void Finish(grpc::Status status) { stream_->Finish(std::move(status)); }

 private:
  const std::shared_ptr<stream::WriteStream> stream_;
};

// Both methods are callback-API handlers: the 22 order sets of a turn are
// answered on the transport's own threads, with no hand-over to a pool.
class GameEndpoint::GameImpl : public proto::DecodingService<
                                 Game::WithCallbackMethod_SendOrders<Game::WithRawCallbackMethod_JoinATeam<Game::Service>>> {
 public:
  // Runs while the GameEndpoint is still being constructed and its watchdog_ is not yet set, so it
  // may keep the reference but not use members declared after game_service_.
  explicit GameImpl(GameEndpoint& server) : server_(server) {
    DecodeUnary(Game::service_full_name(), "SendOrders", this, &GameImpl::SendOrders);
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* JoinATeam(grpc::CallbackServerContext* context,
                                                        const grpc::ByteBuffer* request) override {
    stream::WriteStream::Options options = PlayerStream::Options(server_.options_, server_.logger_);
    options.watchdog = server_.watchdog_;
    auto [writer, reactor] = stream::WriteStream::MakeForCall(context, std::move(options));
    auto stream = std::make_shared<PlayerStream>(std::move(writer));
    // An unreadable request travels on as an empty optional, and JoinFlow answers it. That way a
    // missing connection number is still reported first.
    std::optional<JoinRequest> join(std::in_place);
    if (!proto::DecodeRequest(*request, *join).ok()) join.reset();
    // The number is looked up here, while the call's context is at hand; the join thread receives
    // the number and never the context.
    server_.RunJoin(stream, server_.CallSeq(context->peer()), std::move(join));
    return reactor;
  }

  grpc::ServerUnaryReactor* SendOrders(grpc::CallbackServerContext* context, const OrderSet* request,
                                       OrderResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // The response is filled while the argument is evaluated, hence before Finish, after which
    // gRPC may send it.
    reactor->Finish(server_.SendOrders(context->peer(), *request, response));
    return reactor;
  }

 private:
  GameEndpoint& server_;
};

class GameEndpoint::HealthImpl
    : public proto::DecodingService<grpc::health::v1::Health::WithCallbackMethod_Check<grpc::health::v1::Health::Service>> {
 public:
  explicit HealthImpl(GameEndpoint& server) : server_(server) {
    DecodeUnary(grpc::health::v1::Health::service_full_name(), "Check", this, &HealthImpl::Check);
  }

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context, const HealthCheckRequest*,
                                  HealthCheckResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(server_.Check(response));
    return reactor;
  }

  // Only Check is wrapped as a callback method, so Watch keeps the synchronous signature.
  grpc::Status Watch(grpc::ServerContext*, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "sorry, not implemented yet.");
  }

 private:
  GameEndpoint& server_;
};

// `connections` must not be null, since CallSeq dereferences it. Members are initialized in the
// order the class declares them, so both services receive *this before watchdog_ exists.
GameEndpoint::GameEndpoint(base::Logger logger, rules::PlayerFacingMatch& match, std::shared_ptr<const ConnectionTracker> connections,
                       GameEndpointOptions options)
    : logger_(std::move(logger)),
      options_(options),
      match_(match),
      connections_(std::move(connections)),
      game_service_(std::make_unique<GameImpl>(*this)),
      health_service_(std::make_unique<HealthImpl>(*this)),
      watchdog_(stream::Watchdog::Shared()) {}

// A join thread uses the members of this object until it ends, and it ends only when its call or
// its token does. With a player still connected, this blocks until then.
GameEndpoint::~GameEndpoint() { joins_.Wait(); }

grpc::Service* GameEndpoint::GameService() { return game_service_.get(); }
grpc::Service* GameEndpoint::HealthService() { return health_service_.get(); }

ConnContext GameEndpoint::TagConn(const ConnContext& ctx, const ConnInfo&) {
  uint16_t seq = 0;
  {
    absl::MutexLock lock(&connMu_);
    // Incremented before use, so the first connection gets 1 and the one after 65535 gets 0. As 0
    // is a real number, a missing one is told by an empty optional, never by 0.
    seq = ++connectionSeq_;
  }
  // Stored as uint16_t, the exact type CallSeq and HandleConn ask for; any other integer type
  // would read as missing.
  return ctx.With(kConnectionSeqKey, seq);
}

// Only logs. The end of a connection does not remove its player here; JoinFlow does that when the
// call ends. An event without a number is logged as an error and then treated as number 0.
void GameEndpoint::HandleConn(const ConnContext& ctx, const ConnEvent& event) {
  auto seq = ctx.Value<uint16_t>(kConnectionSeqKey);
  if (!seq) {
    logger_.Errorf("connection missing seq number: %v", ErrMissingTag());
    seq = 0;
  }
  switch (event.kind) {
    case ConnEvent::Kind::kBegin:
      logger_.Infof("new gRPC connection, seq #%d (%v)", *seq, event.client);
      break;
    case ConnEvent::Kind::kEnd:
      logger_.Infof("player disconnected, seq #%d", *seq);
      break;
  }
}

uint16_t GameEndpoint::ConnectionSeq() const {
  absl::MutexLock lock(&connMu_);
  return connectionSeq_;
}

void GameEndpoint::SetConnectionSeq(uint16_t seq) {
  absl::MutexLock lock(&connMu_);
  connectionSeq_ = seq;
}

// For a registration that failed: the match has no player to drop, so no mark in dropping_ is
// needed.
void GameEndpoint::EraseMapped(uint16_t seq) {
  absl::MutexLock lock(&mapMu_);
  connectionsMap_.erase(seq);
}

// Marks the connection, drops the player without holding mapMu_, then removes entry and mark. Each
// flag is cleared once its step is done, so a second call after an exception does only what
// remains: if DropPlayer throws, `registered` is still true and JoinGuarded's call tries it again,
// while inserting the mark twice changes nothing.
void GameEndpoint::Drop(const JoinRequest& request, uint16_t seq, JoinProgress& progress) {
  if (progress.mapped) {
    absl::MutexLock lock(&mapMu_);
    dropping_.insert(seq);
  }
  if (progress.registered) match_.DropPlayer(request.team_side(), request.number());
  progress.registered = false;
  if (progress.mapped) {
    absl::MutexLock lock(&mapMu_);
    // Both go under one lock. If the mark went first on its own, a waiting join could wake, meet
    // the old entry and be refused as already playing.
    connectionsMap_.erase(seq);
    dropping_.erase(seq);
  }
  progress.mapped = false;
}

// Empty when the connection is unknown as well as when it carries no uint16_t number.
std::optional<uint16_t> GameEndpoint::CallSeq(std::string_view peer) const {
  return connections_->Lookup(peer).Value<uint16_t>(kConnectionSeqKey);
}

void GameEndpoint::RunJoin(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                         std::optional<JoinRequest> request) {
  // Counted before the thread starts; counted inside it, the destructor could see no joins and
  // return while a thread was about to use this object.
  joins_.Add();
  // The registration may wait (late joins) and the player's part lasts the
  // whole match: neither may hold a gRPC thread.
  std::thread([this, stream, seq, request = std::move(request)] {
    JoinGuarded(stream, seq, request);
    // Must stay the last use of this object, because the destructor may proceed as soon as the
    // count reaches zero.
    joins_.Done();
  }).detach();
}

// An exception that left the thread's function would terminate the process, so all are caught
// here. `progress` lives outside the try block to tell the handlers' clean-up how far the flow
// came.
void GameEndpoint::JoinGuarded(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                             const std::optional<JoinRequest>& request) {
  JoinProgress progress;
  try {
    JoinFlow(stream, seq, request, progress);
    return;
  } catch (const std::exception& e) {
    logger_.Error("connection interrupted by panic in the stream", {{"panic", std::string(e.what())}});
  } catch (...) {
    logger_.Error("connection interrupted by panic in the stream", {{"panic", std::string("unknown failure")}});
  }
  // Leave nothing behind: the player of a broken call is dropped like any
  // other whose call ended.
  if (request && (progress.mapped || progress.registered)) Drop(*request, seq.value_or(0), progress);
  // The client sees a normal end here too; the failure shows only in the log.
  stream->Finish(grpc::Status::OK);
}

void GameEndpoint::JoinFlow(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                          const std::optional<JoinRequest>& request, JoinProgress& progress) {
  // A reference, so that changes also reach JoinGuarded's clean-up.
  bool& mapped = progress.mapped;
  if (!seq) {
    logger_.Error(ErrMissingTag().Message());
    stream->Finish(grpc::Status(grpc::StatusCode::INTERNAL, ErrMissingTag().Message()));
    return;
  }
  if (!request) {
    stream->Finish(grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "registration failed: unreadable join request"));
    return;
  }
  // The connection's entry is stored before the registration becomes
  // visible to the match, so that orders sent right after the first snapshot
  // always find it; until the registration is done the match itself answers
  // UNKNOWN_PLAYER for them. A connection that already has a player keeps it.
  {
    // A drop of this connection's last player ends before its next join.
    const auto not_dropping = [this, connection = *seq]()
                                  ABSL_EXCLUSIVE_LOCKS_REQUIRED(mapMu_) { return dropping_.count(connection) == 0; };
    // absl re-evaluates the condition when the mutex is released, so Drop needs no explicit
    // signal.
    absl::MutexLock lock(&mapMu_, absl::Condition(&not_dropping));
    // emplace leaves an existing entry alone and returns false. If connection 7 plays as number 4
    // and joins again as number 9, `mapped` is false, the second call ends with ALREADY_EXISTS,
    // and orders from connection 7 still count for number 4.
    mapped = connectionsMap_.emplace(*seq, std::make_shared<const JoinRequest>(*request)).second;
  }
  base::Result<rules::Registration> registration = match_.RegisterPlayer(*request, stream);
  if (!registration.ok()) {
    // An entry this call did not add belongs to an earlier join; erasing it would cut that player
    // off from its orders.
    if (mapped) {
      EraseMapped(*seq);
      mapped = false;
    }
    const base::Error& err = registration.error();
    logger_.Error(err.Message());
    if (base::Is(err, rules::ErrInvalidToken())) {
      stream->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "registration failed: invalid token"));
    } else {
      stream->Finish(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, base::Sprintf("registration failed: %s", err.Message())));
    }
    return;
  }
  // From here on an exception makes JoinGuarded drop the player from the match.
  progress.registered = true;
  if (!mapped) {
    // The match keeps the registration it just made; its stream is this
    // call, which ends now.
    stream->Finish(grpc::Status(grpc::StatusCode::ALREADY_EXISTS, "this grpc connection is already playing"));
    return;
  }

  const base::ContextPtr token = registration->token;
  const base::ContextPtr call = stream->Context();
  // The token derives from the call's context: when the call ended, both
  // are done, and the call's end is the one to report.
  const int ended = token ? base::WaitAny({call, token}) : base::WaitAny({call});
  // The call is first in the list, so index 0 stands for it. Without a token it is the only
  // element, so the other branch, which dereferences `token`, is reached only when there is one.
  if (ended == 0) {
    logger_.Warn(base::Sprintf("connection closed by the player (%s)", call->Cause()),
                 {{"player_id", registration->id}});
  } else {
    logger_.Info(base::Sprintf("connection closed by the server (%s)", token->Cause()),
                 {{"player_id", registration->id}});
  }
  // Both flags are true here, so Drop takes all its steps. It comes before Finish so that a client
  // which sees its stream end can join again on the same connection without meeting its old entry.
  Drop(*request, *seq, progress);
  stream->Finish(grpc::Status::OK);
}

// A connection without a number fails the call itself with UNKNOWN; a numbered connection without
// a player gets status OK and the code UNKNOWN_PLAYER in the response.
grpc::Status GameEndpoint::SendOrders(const std::string& peer, const OrderSet& orders, OrderResponse* response) {
  const std::optional<uint16_t> seq = CallSeq(peer);
  if (!seq) {
    logger_.Error(ErrMissingTag().Message());
    return grpc::Status(grpc::StatusCode::UNKNOWN, ErrMissingTag().Message());
  }
  // Sharing ownership keeps the join request alive through ProcessOrder even if Drop erases the
  // entry meanwhile, so the lock is held for the lookup alone.
  std::shared_ptr<const JoinRequest> player;
  {
    absl::MutexLock lock(&mapMu_);
    auto it = connectionsMap_.find(*seq);
    if (it != connectionsMap_.end()) player = it->second;
  }
  if (!player) {
    logger_.Errorf("orders received from non mapped player: %d", *seq);
    response->set_code(OrderResponse::UNKNOWN_PLAYER);
    return grpc::Status::OK;
  }
  auto [code, err] = match_.ProcessOrder(*player, orders);
  (void)err;  // always none
  response->set_code(code);
  if (code == OrderResponse::SUCCESS) response->set_details("enqueued");
  return grpc::Status::OK;
}

grpc::Status GameEndpoint::Check(HealthCheckResponse* response) {
  // Read once, so the log record and the answer describe the same state.
  const GameSnapshot::State state = match_.State();
  const std::string state_name =
      GameSnapshot::State_IsValid(state) ? GameSnapshot::State_Name(state) : std::to_string(static_cast<int>(state));
  // The comparison is by enum number: WAITING and every state numbered above it count as serving.
  // A state without a name is logged as its number.
  if (static_cast<int>(state) < static_cast<int>(GameSnapshot::WAITING)) {
    logger_.Info("checking health status: not serving yet", {{"state", state_name}});
    response->set_status(HealthCheckResponse::NOT_SERVING);
  } else {
    logger_.Info("checking health status: serving", {{"state", state_name}});
    response->set_status(HealthCheckResponse::SERVING);
  }
  return grpc::Status::OK;
}

}  // namespace kavex::endpoint
