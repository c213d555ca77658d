#include "server/game_server.h"

#include <grpc/grpc.h>

#include <condition_variable>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include "base/format.h"
#include "base/signal.h"
#include "machine/errors.h"
#include "proto/requests.h"

namespace kavex::server {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;

const base::Error& ErrStreamClosed() {
  static const base::Error err = base::Error::New("the stream is closed");
  return err;
}

const base::Error& ErrSendInFlight() {
  static const base::Error err = base::Error::New("a snapshot is still being sent on this stream");
  return err;
}

// Built on first use and then shared, so the log lines and the call statuses carry the same text.
const base::Error& ErrMissingTag() {
  static const base::Error err = base::Error::New("internal error: connection missing tag");
  return err;
}

// The frozen bytes as a gRPC buffer, without copying them: the slice keeps
// the frame alive until the transport is done with it.
grpc::ByteBuffer FrameBuffer(const machine::SnapshotFramePtr& frame) {
  const std::string& bytes = frame->Bytes();
  auto* keep = new machine::SnapshotFramePtr(frame);
  grpc::Slice slice(
      const_cast<char*>(bytes.data()), bytes.size(), [](void* p) { delete static_cast<machine::SnapshotFramePtr*>(p); },
      keep);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// Ends the calls of players whose transport does not take a snapshot within
// the send bound. One thread for the whole server: a send arms it and the
// end of the write disarms it, each a short critical section; with a fixed
// bound the earliest deadline is always the oldest armed write, and the
// thread wakes only when that deadline comes (or once per bound when idle).
class SendWatchdog {
 public:
  explicit SendWatchdog(base::Duration limit) : limit_(limit) {
    if (limit_ > base::Duration::zero()) thread_ = std::thread([this] { Run(); });
  }
  ~SendWatchdog() { Stop(); }
  SendWatchdog(const SendWatchdog&) = delete;
  SendWatchdog& operator=(const SendWatchdog&) = delete;

  base::Duration Limit() const { return limit_; }

  // Watches one write of `stream`; the ticket disarms it. 0: not watched
  // (no bound, or stopped).
  uint64_t Arm(std::weak_ptr<PlayerStream> stream) {
    if (limit_ <= base::Duration::zero()) return 0;
    const base::TimePoint deadline = base::Clock::now() + limit_;
    std::lock_guard lock(mu_);
    if (stopping_) return 0;
    const uint64_t ticket = next_++;
    pending_.emplace(ticket, Entry{deadline, std::move(stream)});
    if (deadline < wake_at_) cv_.notify_one();
    return ticket;
  }
  void Disarm(uint64_t ticket) {
    if (ticket == 0) return;
    std::lock_guard lock(mu_);
    pending_.erase(ticket);
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    base::TimePoint deadline;
    std::weak_ptr<PlayerStream> stream;
  };
  void Run();

  const base::Duration limit_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<uint64_t, Entry> pending_;                 // guarded by mu_; by ticket, hence by deadline
  uint64_t next_ = 1;                                 // guarded by mu_
  base::TimePoint wake_at_ = base::TimePoint::max();  // guarded by mu_
  bool stopping_ = false;                             // guarded by mu_
  std::thread thread_;
};

// One JoinATeam call as the match sees it. Writes go through the call's
// reactor; Finish ends the call once. call_mu_ orders StartWrite and Finish
// (no write starts after Finish); mu_ carries the completion of a write and
// is the only lock the reactions take besides call_mu_ in OnCancel.
class PlayerStream : public machine::SnapshotStream, public std::enable_shared_from_this<PlayerStream> {
 public:
  PlayerStream(grpc::CallbackServerContext* context, std::shared_ptr<SendWatchdog> watchdog, base::Logger logger)
      : context_(context),
        watchdog_(std::move(watchdog)),
        logger_(std::move(logger)),
        ctx_pair_(base::Context::WithCancel(base::Context::Background())) {}

  void Bind(grpc::ServerWriteReactor<grpc::ByteBuffer>* reactor) { reactor_ = reactor; }

  base::Error Send(const machine::SnapshotFramePtr& snapshot) override {
    std::lock_guard send_lock(send_mu_);  // blocking sends queue up
    std::promise<base::Error> outcome;
    std::future<base::Error> result = outcome.get_future();
    StartSend(snapshot, [&outcome](base::Error err) { outcome.set_value(std::move(err)); });
    return result.get();
  }

  // Hands the frozen bytes to the transport and returns; `done` comes from
  // the write's completion. A write not taken within the send bound ends the
  // call (see SendWatchdog), which makes it fail promptly.
  void StartSend(const machine::SnapshotFramePtr& snapshot, std::function<void(base::Error)> done) override {
    if (!snapshot) return done(base::Error::New("no snapshot to send"));
    base::Error refused;
    {
      std::lock_guard call_lock(call_mu_);
      if (finished_) {
        refused = ErrStreamClosed();
      } else {
        {
          std::lock_guard lock(mu_);
          if (done_) {
            refused = ErrSendInFlight();
          } else {
            done_ = std::move(done);
            ticket_ = watchdog_->Arm(weak_from_this());
          }
        }
        if (!refused) {
          buffer_ = FrameBuffer(snapshot);
          reactor_->StartWrite(&buffer_);
          return;
        }
      }
    }
    done(refused);
  }

  base::ContextPtr Context() override { return ctx_pair_.first; }

  // Ends the call with `status` unless it has ended already.
  void Finish(grpc::Status status) {
    std::lock_guard call_lock(call_mu_);
    if (finished_) return;
    finished_ = true;
    reactor_->Finish(std::move(status));
  }

  // Ends the call at once with DEADLINE_EXCEEDED and `reason`, even when
  // the client reads nothing any more.
  void Cancel(const std::string& reason) {
    std::lock_guard call_lock(call_mu_);
    if (finished_) return;
    grpc_call_cancel_with_status(context_->c_call(), GRPC_STATUS_DEADLINE_EXCEEDED, reason.c_str(), nullptr);
  }

  // The watchdog's verdict on the write in flight: a bot that does not read
  // its stream would hold the match; its call ends, which drops the player.
  void SendTimedOut() {
    const std::string reason =
        base::Sprintf("snapshot not delivered within %v: the player does not read its stream", watchdog_->Limit());
    logger_.Warn(reason);
    Cancel(reason);
  }

  // Reactions.
  void WriteDone(bool ok) {
    std::function<void(base::Error)> done;
    uint64_t ticket = 0;
    {
      std::lock_guard lock(mu_);
      done = std::move(done_);
      done_ = nullptr;
      ticket = std::exchange(ticket_, 0);
    }
    watchdog_->Disarm(ticket);
    if (done) done(ok ? base::Error{} : ErrStreamClosed());
  }
  void Cancelled() {
    ctx_pair_.second();
    Finish(grpc::Status::CANCELLED);
  }
  void Done() { ctx_pair_.second(); }

 private:
  grpc::CallbackServerContext* const context_;  // valid until the call is done
  const std::shared_ptr<SendWatchdog> watchdog_;
  const base::Logger logger_;
  const std::pair<base::ContextPtr, base::CancelFunc> ctx_pair_;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* reactor_ = nullptr;  // valid until Finish

  std::mutex send_mu_;  // one blocking Send at a time
  std::mutex call_mu_;
  bool finished_ = false;    // guarded by call_mu_
  grpc::ByteBuffer buffer_;  // the write in flight; guarded by call_mu_

  std::mutex mu_;
  std::function<void(base::Error)> done_;  // guarded by mu_: set while a write is in flight
  uint64_t ticket_ = 0;                    // guarded by mu_: the watchdog's ticket of that write
};

void SendWatchdog::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const base::TimePoint now = base::Clock::now();
    if (pending_.empty()) {
      wake_at_ = now + limit_;
    } else if (pending_.begin()->second.deadline <= now) {
      std::shared_ptr<PlayerStream> stream = pending_.begin()->second.stream.lock();
      pending_.erase(pending_.begin());
      lock.unlock();
      if (stream) stream->SendTimedOut();
      stream.reset();
      lock.lock();
      continue;
    } else {
      wake_at_ = pending_.begin()->second.deadline;
    }
    cv_.wait_until(lock, wake_at_);
  }
}

namespace {

class JoinReactor : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  explicit JoinReactor(std::shared_ptr<PlayerStream> stream) : stream_(std::move(stream)) { stream_->Bind(this); }
  void OnWriteDone(bool ok) override { stream_->WriteDone(ok); }
  void OnCancel() override { stream_->Cancelled(); }
  void OnDone() override {
    stream_->Done();
    delete this;
  }

 private:
  const std::shared_ptr<PlayerStream> stream_;
};

}  // namespace

// Both methods are callback-API handlers: the 22 order sets of a turn are
// answered on the transport's own threads, with no hand-over to a pool.
class GameServer::GameImpl : public proto::DecodingService<
                                 Game::WithCallbackMethod_SendOrders<Game::WithRawCallbackMethod_JoinATeam<Game::Service>>> {
 public:
  explicit GameImpl(GameServer& server) : server_(server) {
    DecodeUnary(Game::service_full_name(), "SendOrders", this, &GameImpl::SendOrders);
  }

  grpc::ServerWriteReactor<grpc::ByteBuffer>* JoinATeam(grpc::CallbackServerContext* context,
                                                        const grpc::ByteBuffer* request) override {
    auto stream = std::make_shared<PlayerStream>(context, server_.watchdog_, server_.logger_);
    auto* reactor = new JoinReactor(stream);
    std::optional<JoinRequest> join(std::in_place);
    if (!proto::DecodeRequest(*request, *join).ok()) join.reset();
    server_.RunJoin(stream, server_.CallSeq(context->peer()), std::move(join));
    return reactor;
  }

  grpc::ServerUnaryReactor* SendOrders(grpc::CallbackServerContext* context, const OrderSet* request,
                                       OrderResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // The arguments are evaluated first, so the response is filled in before Finish sends it.
    reactor->Finish(server_.SendOrders(context->peer(), *request, response));
    return reactor;
  }

 private:
  GameServer& server_;
};

// Answers health checks from the match's state; Watch is refused at once with UNIMPLEMENTED.
class GameServer::HealthImpl
    : public proto::DecodingService<grpc::health::v1::Health::WithCallbackMethod_Check<grpc::health::v1::Health::Service>> {
 public:
  explicit HealthImpl(GameServer& server) : server_(server) {
    DecodeUnary(grpc::health::v1::Health::service_full_name(), "Check", this, &HealthImpl::Check);
  }

  grpc::ServerUnaryReactor* Check(grpc::CallbackServerContext* context, const HealthCheckRequest*,
                                  HealthCheckResponse* response) override {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(server_.Check(response));
    return reactor;
  }

  grpc::Status Watch(grpc::ServerContext*, const HealthCheckRequest*,
                     grpc::ServerWriter<HealthCheckResponse>*) override {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "sorry, not implemented yet.");
  }

 private:
  GameServer& server_;
};

GameServer::GameServer(base::Logger logger, machine::Gamer& gamer, std::shared_ptr<const ConnectionTracker> connections,
                       GameServerOptions options)
    : logger_(std::move(logger)),
      options_(options),
      gamer_(gamer),
      connections_(std::move(connections)),
      game_service_(std::make_unique<GameImpl>(*this)),
      health_service_(std::make_unique<HealthImpl>(*this)),
      watchdog_(std::make_shared<SendWatchdog>(options.SnapshotSendLimit)) {}

GameServer::~GameServer() {
  joins_.Wait();
  watchdog_->Stop();
}

grpc::Service* GameServer::GameService() { return game_service_.get(); }
grpc::Service* GameServer::HealthService() { return health_service_.get(); }

ConnContext GameServer::TagConn(const ConnContext& ctx, const ConnInfo&) {
  uint16_t seq = 0;
  {
    std::lock_guard lock(muConn_);
    // Raised before use, so the first connection gets 1; the 16-bit counter goes from 65535 to 0.
    seq = ++connectionSeq_;
  }
  // The value must be stored as exactly uint16_t, because CallSeq and HandleConn ask for that type
  // and would not find an int.
  return ctx.With(kConnectionSeqKey, seq);
}

// A context without a number is logged as an error, and the event is then still reported, under
// number 0.
void GameServer::HandleConn(const ConnContext& ctx, const ConnEvent& event) {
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

uint16_t GameServer::ConnectionSeq() const {
  std::lock_guard lock(muConn_);
  return connectionSeq_;
}

void GameServer::SetConnectionSeq(uint16_t seq) {
  std::lock_guard lock(muConn_);
  connectionSeq_ = seq;
}

// For a join whose registration failed: the match has no player to remove, so the dropping_ mark
// that Drop uses is not needed.
void GameServer::EraseMapped(uint16_t seq) {
  std::lock_guard lock(mapMu_);
  connectionsMap_.erase(seq);
}

// Empty when the tracker does not know the peer or its values hold no number of type uint16_t.
std::optional<uint16_t> GameServer::CallSeq(std::string_view peer) const {
  return connections_->Lookup(peer).Value<uint16_t>(kConnectionSeqKey);
}

void GameServer::RunJoin(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                         std::optional<JoinRequest> request) {
  // Counted before the thread starts, so the destructor cannot miss a join that has not begun to
  // run.
  joins_.Add();
  // The registration may wait (late joins) and the player's part lasts the
  // whole match: neither may hold a gRPC thread.
  std::thread([this, stream, seq, request = std::move(request)] {
    JoinGuarded(stream, seq, request);
    // Has to be the thread's last step: after it the destructor may go on and the server may be
    // gone.
    joins_.Done();
  }).detach();
}

void GameServer::JoinGuarded(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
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
  if (request && (progress.mapped || progress.registered)) {
    std::lock_guard lock(muConn_);
    if (progress.registered) gamer_.DropPlayer(request->team_side(), request->number());
    if (progress.mapped) EraseMapped(*seq);
  }
  stream->Finish(grpc::Status::OK);
}

void GameServer::JoinFlow(const std::shared_ptr<PlayerStream>& stream, std::optional<uint16_t> seq,
                          const std::optional<JoinRequest>& request, JoinProgress& progress) {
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
    std::lock_guard lock(muConn_);
    std::lock_guard map_lock(mapMu_);
    mapped = connectionsMap_.emplace(*seq, *request).second;
  }
  base::Result<machine::Registration> registration = gamer_.RegisterPlayer(*request, stream);
  if (!registration.ok()) {
    if (mapped) {
      std::lock_guard lock(muConn_);
      EraseMapped(*seq);
      mapped = false;
    }
    const base::Error& err = registration.error();
    logger_.Error(err.Message());
    if (base::Is(err, machine::ErrInvalidToken())) {
      stream->Finish(grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "registration failed: invalid token"));
    } else {
      stream->Finish(
          grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, base::Sprintf("registration failed: %s", err.Message())));
    }
    return;
  }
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
  if (ended == 0) {
    logger_.Warn(base::Sprintf("connection closed by the player (%s)", call->Cause()),
                 {{"player_id", registration->id}});
  } else {
    logger_.Info(base::Sprintf("connection closed by the server (%s)", token->Cause()),
                 {{"player_id", registration->id}});
  }
  {
    std::lock_guard lock(muConn_);
    gamer_.DropPlayer(request->team_side(), request->number());
    EraseMapped(*seq);
    mapped = false;
    progress.registered = false;
  }
  stream->Finish(grpc::Status::OK);
}

grpc::Status GameServer::SendOrders(const std::string& peer, const OrderSet& orders, OrderResponse* response) {
  const std::optional<uint16_t> seq = CallSeq(peer);
  if (!seq) {
    logger_.Error(ErrMissingTag().Message());
    return grpc::Status(grpc::StatusCode::UNKNOWN, ErrMissingTag().Message());
  }
  std::optional<JoinRequest> player;
  {
    std::lock_guard lock(mapMu_);
    auto it = connectionsMap_.find(*seq);
    if (it != connectionsMap_.end()) player = it->second;
  }
  if (!player) {
    logger_.Errorf("orders received from non mapped player: %d", *seq);
    response->set_code(OrderResponse::UNKNOWN_PLAYER);
    return grpc::Status::OK;
  }
  auto [code, err] = gamer_.ProcessOrder(*player, orders);
  (void)err;  // always none
  response->set_code(code);
  if (code == OrderResponse::SUCCESS) response->set_details("enqueued");
  return grpc::Status::OK;
}

grpc::Status GameServer::Check(HealthCheckResponse* response) {
  const GameSnapshot::State state = gamer_.State();
  // A value outside the enum has no name, so its number is logged instead.
  const std::string state_name =
      GameSnapshot::State_IsValid(state) ? GameSnapshot::State_Name(state) : std::to_string(static_cast<int>(state));
  // Relies on the numeric order of the states: those below WAITING count as not serving, WAITING
  // and those above it as serving. The call returns OK either way, and the answer is in the
  // response's status field.
  if (static_cast<int>(state) < static_cast<int>(GameSnapshot::WAITING)) {
    logger_.Info("checking health status: not serving yet", {{"state", state_name}});
    response->set_status(HealthCheckResponse::NOT_SERVING);
  } else {
    logger_.Info("checking health status: serving", {{"state", state_name}});
    response->set_status(HealthCheckResponse::SERVING);
  }
  return grpc::Status::OK;
}

}  // namespace kavex::server
