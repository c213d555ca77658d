#include "frontend/broker.h"

#include <absl/time/time.h>
#include <grpcpp/generic/generic_stub.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "protojson/proto_json.h"

namespace kavex::frontend {

namespace {

// Gives the code name used in StatusError's text. A number outside the listed codes falls through
// to "Unknown", so the result is never null.
const char* CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::OK:
      return "OK";
    case grpc::CANCELLED:
      return "Canceled";
    case grpc::UNKNOWN:
      return "Unknown";
    case grpc::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::NOT_FOUND:
      return "NotFound";
    case grpc::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::ABORTED:
      return "Aborted";
    case grpc::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::INTERNAL:
      return "Internal";
    case grpc::UNAVAILABLE:
      return "Unavailable";
    case grpc::DATA_LOSS:
      return "DataLoss";
    case grpc::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

// An OK status becomes an empty error, which callers test as false. Otherwise NOT_FOUND with the
// message "no game" reads "rpc error: code = NotFound desc = no game".
base::Error StatusError(const grpc::Status& status) {
  if (status.ok()) return {};
  return base::Error::New(
      base::Sprintf("rpc error: code = %s desc = %s", CodeName(status.error_code()), status.error_message()));
}

// ":5000" means the local host.
std::string DialTarget(const std::string& address) {
  if (!address.empty() && address.front() == ':') return "127.0.0.1" + address;
  return address;
}

// The method of the Broadcast service's event stream, read here undecoded.
constexpr const char* kOnEventMethod = "/kavex.Broadcast/OnEvent";

}  // namespace

// The OnEvent stream read as bytes: a generic call (the request written,
// then half-closed, as a server-streaming call sends it) on a queue of its
// own, waited on by the broker's thread.
class EventBroker::EventReader {
 public:
  static std::unique_ptr<EventReader> Start(const std::shared_ptr<grpc::Channel>& channel, grpc::ClientContext* call,
                                            const WatcherRequest& request) {
    auto reader = std::unique_ptr<EventReader>(new EventReader(channel));
    grpc::GenericStub stub(channel);
    reader->stream_ = stub.PrepareCall(call, kOnEventMethod, reader->queue_.get());
    reader->stream_->StartCall(reader->Tag());
    bool own_buffer = false;
    grpc::ByteBuffer bytes;
    reader->ok_ = reader->Wait() && grpc::GenericSerialize<grpc::ProtoBufferWriter, WatcherRequest>(
                                        request, &bytes, &own_buffer)
                                        .ok();
    if (reader->ok_) {
      reader->stream_->WriteLast(bytes, grpc::WriteOptions(), reader->Tag());
      reader->ok_ = reader->Wait();
    }
    return reader;
  }
  ~EventReader() {
    queue_->Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_->Next(&tag, &ok)) {
    }
  }

  // The next event; false at the end of the stream.
  bool Read(grpc::ByteBuffer* message) {
    if (!ok_) return false;
    stream_->Read(message, Tag());
    return ok_ = Wait();
  }
  grpc::Status Finish() {
    grpc::Status status;
    stream_->Finish(&status, Tag());
    Wait();
    return status;
  }

 private:
  explicit EventReader(std::shared_ptr<grpc::Channel> channel)
      : channel_(std::move(channel)), queue_(std::make_unique<grpc::CompletionQueue>()) {}
  // One operation at a time: each waits for its own completion.
  void* Tag() { return this; }
  bool Wait() {
    void* tag = nullptr;
    bool ok = false;
    return queue_->Next(&tag, &ok) && ok;
  }

  const std::shared_ptr<grpc::Channel> channel_;  // kept for as long as the call
  const std::unique_ptr<grpc::CompletionQueue> queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> stream_;
  bool ok_ = false;
};

namespace {

// Carries a deadline from base::Clock over to the system clock that gRPC deadlines are given in,
// by way of the time left: a deadline 2 s ahead gives system now plus 2 s. Without a deadline in
// ctx, `fallback` is the time left.
std::chrono::system_clock::time_point WallDeadline(const base::ContextPtr& ctx, base::Duration fallback) {
  base::Duration left = fallback;
  if (auto deadline = ctx->Deadline()) left = *deadline - base::Clock::now();
  // A deadline already past counts as no time left, so the result is never earlier than now.
  if (left < base::Duration::zero()) left = base::Duration::zero();
  return std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
}

}  // namespace

GameSetup PlaceholderSetup() {
  TeamSettings team;
  // Calling the mutable accessors is enough to make the colour messages present, even though their
  // fields keep their default values.
  team.mutable_colors()->mutable_primary();
  team.mutable_colors()->mutable_secondary();
  GameSetup setup;
  *setup.mutable_home_team() = team;
  *setup.mutable_away_team() = team;
  return setup;
}

// The frames between the receiving task (one writer) and the draining loop
// (one reader) of one connection cycle. Push never waits: when the buffer is
// full the oldest "state_change" frame makes room (other frames are never
// dropped, so in the unlikely case that none is queued the buffer grows past
// its capacity).
class EventBroker::FrameBuffer {
 public:
  FrameBuffer(size_t capacity, base::Logger logger, std::shared_ptr<metrics::ViewerMetrics> metrics)
      : capacity_(capacity), logger_(std::move(logger)), metrics_(std::move(metrics)) {}

  void Push(PendingFrame frame) ABSL_LOCKS_EXCLUDED(mu_) {
    {
      absl::MutexLock lock(&mu_);
      if (frames_.size() >= capacity_) {
        auto oldest = std::find_if(frames_.begin(), frames_.end(),
                                   [](const PendingFrame& f) { return f.Type == "state_change"; });
        if (oldest != frames_.end()) {
          frames_.erase(oldest);
          dropped_++;
          metrics_->frames_dropped.Add();
          if (!dropping_) {
            dropping_ = true;
            logger_.Warn("the viewer is behind the match: dropping the oldest state changes",
                         {{"buffer", static_cast<int64_t>(capacity_)}});
          }
        }
      } else if (dropping_ && frames_.size() < capacity_ / 2) {
        dropping_ = false;
        logger_.Info("the viewer caught up with the match", {{"dropped", dropped_}});
        dropped_ = 0;
      }
      frames_.push_back(std::move(frame));
    }
  }

  // Wakes the reader for good.
  void Stop() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_);
    stopped_ = true;
  }

  // The next frame, or none once stopped.
  std::optional<PendingFrame> Pop() ABSL_LOCKS_EXCLUDED(mu_) {
    absl::MutexLock lock(&mu_, absl::Condition(this, &FrameBuffer::StoppedOrNotEmpty));
    if (stopped_) return std::nullopt;
    PendingFrame frame = std::move(frames_.front());
    frames_.pop_front();
    return frame;
  }

 private:
  bool StoppedOrNotEmpty() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return stopped_ || !frames_.empty(); }

  const size_t capacity_;
  const base::Logger logger_;
  const std::shared_ptr<metrics::ViewerMetrics> metrics_;
  absl::Mutex mu_;
  std::deque<PendingFrame> frames_ ABSL_GUARDED_BY(mu_);
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
  bool dropping_ ABSL_GUARDED_BY(mu_) = false;
  int64_t dropped_ ABSL_GUARDED_BY(mu_) = 0;
};

// One connection cycle: its token, its buffer and its OnEvent call (none
// when the events come from a local subscription).
struct EventBroker::Cycle {
  Cycle(size_t capacity, const base::Logger& logger, std::shared_ptr<metrics::ViewerMetrics> metrics)
      : buffer(std::make_shared<FrameBuffer>(capacity, logger, std::move(metrics))) {
    auto [c, cancel_func] = base::Context::WithCancel(base::Context::Background());
    ctx = c;
    cancel = cancel_func;
  }
  base::ContextPtr ctx;
  base::CancelFunc cancel;
  std::shared_ptr<FrameBuffer> buffer;
  absl::Mutex mu;
  std::shared_ptr<grpc::ClientContext> call ABSL_GUARDED_BY(mu);
  bool ended ABSL_GUARDED_BY(mu) = false;

  // Ends the cycle: the draining loop returns and the OnEvent call, if any, is
  // cancelled.
  void End() ABSL_LOCKS_EXCLUDED(mu) {
    cancel();
    buffer->Stop();
    absl::MutexLock lock(&mu);
    ended = true;
    if (call) call->TryCancel();
  }
};

EventBroker::EventBroker(Config config, base::Logger logger, EventBrokerOptions options)
    : config_(std::move(config)),
      Logger_(std::move(logger)),
      options_([&options] {
        if (!options.Metrics) options.Metrics = std::make_shared<metrics::ViewerMetrics>();
        return std::move(options);
      }()),
      process_(tasks::NewProcess()),
      lastUpdate_(MakeFrame(nullptr, "", UpdateData{}, "")),
      gameSetup_(std::make_shared<const GameSetup>(PlaceholderSetup())) {
  resendThread_ = std::thread([this] { ResendLoop(); });
}

EventBroker::~EventBroker() {
  {
    absl::MutexLock lock(&resendMu_);
    closing_ = true;
  }
  resendThread_.join();
}

bool EventBroker::Pause(base::Duration d, const base::ContextPtr& ctx) {
  if (ctx) return base::WaitAny({process_->Died(), ctx}, d) == base::kTimedOut;
  return base::WaitAny({process_->Died()}, d) == base::kTimedOut;
}

base::Error EventBroker::Start() {
  struct Finish {
    tasks::Process& process;
    ~Finish() { process.Deceased(); }
  } finish{*process_};

  int failures = 0;
  while ((config_.StaysIfDisconnected || failures < options_.MaxAttempts) && process_->IsAlive()) {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), options_.ConnectTimeout);
    const base::Error err = connect(ctx);
    cancel();
    if (err) {
      broadcastConnectionLost();
      Logger_.Warnf("failure on connecting to the game server: %s", err);
      Pause(options_.RetryPause, nullptr);
      failures++;
      continue;
    }
    broadcastConnectionRees();
    Cycle cycle(options_.BufferCapacity, Logger_, options_.Metrics);
    if (config_.LocalEvents) {
      followLocally(cycle);
    } else {
      std::thread receiver([this, &cycle] { broadcast(cycle); });
      drainBuffer(cycle);
      cycle.End();
      receiver.join();
    }
    failures = 0;
  }
  if (!config_.StaysIfDisconnected && failures >= options_.MaxAttempts) return ErrNotConnected();
  return {};
}

base::Error EventBroker::connect(const base::ContextPtr& ctx) {
  {
    absl::MutexLock lock(&consumersMu_);
    producerConn_.reset();
    producer_.reset();
  }
  grpc::ClientContext call;
  call.set_deadline(WallDeadline(ctx, options_.ConnectTimeout));
  WatcherRequest request;
  request.set_uuid(kWatcherID);
  auto setup = std::make_shared<GameSetup>();
  grpc::Status status;
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<kavex::Broadcast::StubInterface> producer;
  const auto keep = [&] {
    producer = std::shared_ptr<kavex::Broadcast::StubInterface>(kavex::Broadcast::NewStub(channel));
    absl::MutexLock lock(&consumersMu_);
    producerConn_ = channel;
    producer_ = producer;
  };
  if (config_.LocalCalls) {
    // No connection to wait for: the server is there once it serves.
    const auto read_setup = [&](const std::shared_ptr<grpc::Channel>& local) {
      status = kavex::Broadcast::NewStub(local)->GetGameSetup(&call, request, setup.get());
    };
    while (!config_.LocalCalls(read_setup)) {
      if (ctx->IsDone() || !process_->IsAlive()) {
        return base::Errorf("failed to connect to %s: %w", config_.GRPCAddress, base::Context::DeadlineExceeded());
      }
      Pause(std::chrono::milliseconds(20), ctx);
    }
    channel = lazyChannel();
    keep();
  } else {
    auto dialed = dial(ctx);
    if (!dialed.ok()) return dialed.error();
    channel = std::move(dialed).value();
    keep();
    status = producer->GetGameSetup(&call, request, setup.get());
  }
  absl::MutexLock lock(&consumersMu_);
  if (!status.ok()) {
    gameSetup_.reset();
    return StatusError(status);
  }
  gameSetup_ = std::move(setup);
  remoteConn_ = std::shared_ptr<kavex::Remote::StubInterface>(kavex::Remote::NewStub(channel));
  return {};
}

std::shared_ptr<grpc::Channel> EventBroker::lazyChannel() const {
  grpc::ChannelArguments args;
  // A connection of its own, not shared with other channels of the process.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(DialTarget(config_.GRPCAddress), grpc::InsecureChannelCredentials(), args);
}

base::Result<std::shared_ptr<grpc::Channel>> EventBroker::dial(const base::ContextPtr& ctx) {
  auto channel = lazyChannel();
  // Dial, blocking until ready, but give up at once when told to die.
  for (;;) {
    const grpc_connectivity_state state = channel->GetState(/*try_to_connect=*/true);
    if (state == GRPC_CHANNEL_READY) break;
    if (ctx->IsDone() || !process_->IsAlive()) {
      return base::Errorf("failed to connect to %s: %w", config_.GRPCAddress, base::Context::DeadlineExceeded());
    }
    auto step = std::chrono::system_clock::now() + std::chrono::milliseconds(100);
    channel->WaitForStateChange(state, std::min(step, WallDeadline(ctx, options_.ConnectTimeout)));
  }
  return channel;
}

void EventBroker::broadcast(Cycle& cycle) {
  auto call = std::make_shared<grpc::ClientContext>();
  call->AddMetadata(kBrokerWatcherKey, kBrokerWatcherValue);
  {
    absl::MutexLock lock(&cycle.mu);
    if (cycle.ended) return;
    cycle.call = call;
  }
  std::shared_ptr<grpc::Channel> channel;
  std::shared_ptr<const GameSetup> setup;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    channel = producerConn_;
    setup = gameSetup_;
  }
  if (!setup) setup = std::make_shared<const GameSetup>();

  WatcherRequest request;
  request.set_uuid(kWatcherID);
  // The events are read as they come, undecoded: most of them are never
  // shown (paced out or dropped from a full buffer), and prepareFrame takes
  // what it needs from the bytes.
  std::unique_ptr<EventReader> reader;
  if (channel) reader = EventReader::Start(channel, call.get(), request);
  if (!reader) {  // the broker was stopped since the setup was read
    broadcastConnectionLost();
    cycle.End();
    return;
  }
  Logger_.Warn("starting broadcasting");
  bool debug = false;
  grpc::ByteBuffer message;
  std::vector<grpc::Slice> slices;
  for (;;) {
    if (!reader->Read(&message)) break;
    std::string encoded;
    slices.clear();
    if (message.Dump(&slices).ok()) {
      for (const grpc::Slice& slice : slices) encoded.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
    }
    message.Clear();
    auto made = prepareFrame(std::move(encoded), *setup, debug);
    if (!made.ok()) {
      Logger_.Errorf("ignoring game event: %s", made.error());
      continue;
    }
    debug = made->second;
    const bool over = made->first.Type == "game_over";
    cycle.buffer->Push(std::move(made->first));
    if (over) Logger_.Info("game over");
  }
  const grpc::Status status = reader->Finish();
  base::Error err;
  if (status.ok()) {
    err = base::Errorf("grpc connection closed: %w", base::Error::New("EOF"));
  } else {
    err = base::Errorf("%w: %s", ErrGrpcStream(), StatusError(status));
    if (status.error_code() != grpc::CANCELLED) Logger_.Warnf("broadcast interrupted: %s", err);
  }
  broadcastConnectionLost();
  cycle.End();
}

// The events of a match of this process, handed over by its broadcaster on
// the feeder thread, one after the other: each is named and pushed into the
// cycle's buffer at once (the buffer never waits), so the feeder spends a
// couple of microseconds on the broker and never waits for its pacing.
// Events that come after the cycle ended go into a stopped buffer, which
// nobody reads.
class EventBroker::LocalFeed : public rules::EventListener {
 public:
  LocalFeed(std::shared_ptr<FrameBuffer> buffer, std::shared_ptr<const GameSetup> setup, base::Logger logger)
      : buffer_(std::move(buffer)), setup_(std::move(setup)), logger_(std::move(logger)) {}

  Delivery HowToDeliver() const override { return Delivery::kStart; }
  void StartSend(const rules::EventFramePtr& event, std::function<void(base::Error)> done) override {
    done(OnSend(event));
  }
  // A broken event is the broker's to report, as from a stream: the
  // broadcaster hears of no failure.
  base::Error OnSend(const rules::EventFramePtr& event) override ABSL_LOCKS_EXCLUDED(mu_) {
    if (!event) return {};
    absl::MutexLock lock(&mu_);
    auto made = prepareFrame(event->Message(), event->Bytes(), *setup_, debug_);
    if (!made.ok()) {
      logger_.Errorf("ignoring game event: %s", made.error());
      return {};
    }
    debug_ = made->second;
    const bool over = made->first.Type == "game_over";
    buffer_->Push(std::move(made->first));
    if (over) logger_.Info("game over");
    return {};
  }

 private:
  const std::shared_ptr<FrameBuffer> buffer_;
  const std::shared_ptr<const GameSetup> setup_;
  const base::Logger logger_;
  absl::Mutex mu_;
  bool debug_ ABSL_GUARDED_BY(mu_) = false;
};

void EventBroker::followLocally(Cycle& cycle) {
  std::shared_ptr<const GameSetup> setup;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    setup = gameSetup_;
  }
  if (!setup) setup = std::make_shared<const GameSetup>();
  Logger_.Warn("starting broadcasting");
  const std::function<void()> unsubscribe =
      config_.LocalEvents(std::make_shared<LocalFeed>(cycle.buffer, std::move(setup), Logger_));
  drainBuffer(cycle);
  if (unsubscribe) unsubscribe();
  cycle.End();
}

void EventBroker::drainBuffer(Cycle& cycle) {
  // Either end of the cycle wakes the reader of the buffer.
  const uint64_t died = process_->Died().Subscribe([buffer = cycle.buffer] { buffer->Stop(); });
  const uint64_t done = cycle.ctx->DoneSignal().Subscribe([buffer = cycle.buffer] { buffer->Stop(); });

  bool dev_mode = false;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    dev_mode = gameSetup_ && gameSetup_->dev_mode();
  }
  const auto interval = std::chrono::duration_cast<base::Duration>(
      std::chrono::duration<double>(1.0 / std::max(options_.StateChangesPerSecond, 1e-9)));
  base::TimePoint next_token = base::Clock::now();  // a bucket of one, full at the start
  for (;;) {
    std::optional<PendingFrame> pending = cycle.buffer->Pop();
    if (!pending) break;
    // The JSON is written here, once, for the frames that are sent.
    auto finished = finishFrame(std::move(*pending));
    if (!finished.ok()) {
      Logger_.Errorf("ignoring game event: %s", finished.error());
      continue;
    }
    FramePtr frame = std::move(finished).value();
    {
      absl::MutexLock lock(&consumersMu_);
      lastUpdate_ = frame;
    }
    sendToAll(frame);
    if (options_.OnFramePassedOn) options_.OnFramePassedOn(frame->Type);
    if (dev_mode) continue;
    if (frame->Type == "goal") {
      if (!Pause(options_.GoalPause, cycle.ctx)) break;
    } else if (frame->Type == "state_change") {
      const base::TimePoint now = base::Clock::now();
      const base::TimePoint at = std::max(now, next_token);
      next_token = at + interval;
      if (at > now && !Pause(at - now, cycle.ctx)) break;
    }
  }
  process_->Died().Unsubscribe(died);
  cycle.ctx->DoneSignal().Unsubscribe(done);
}

void EventBroker::sendToAll(const FramePtr& frame) {
  std::vector<std::pair<std::string, std::shared_ptr<FrameQueue>>> overflowed;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    for (const auto& [id, queue] : consumers_) {
      if (queue->TryPush(frame)) continue;
      options_.Metrics->frames_dropped.Add();
      Logger_.Warnf("consumer %s reached the max ignored messaged. Closing channel", id);
      overflowed.emplace_back(id, queue);
    }
  }
  for (const auto& [id, queue] : overflowed) dropConsumer(id, queue);
}

void EventBroker::dropConsumer(const std::string& id, const std::shared_ptr<FrameQueue>& queue) {
  absl::MutexLock lock(&consumersMu_);
  auto it = consumers_.find(id);
  if (it == consumers_.end() || (queue && it->second != queue)) return;
  it->second->Close();
  consumers_.erase(it);
  options_.Metrics->browsers.Set(static_cast<int64_t>(consumers_.size()));
}

void EventBroker::dropAllConsumers() {
  absl::MutexLock lock(&consumersMu_);
  for (auto& [id, queue] : consumers_) queue->Close();
  consumers_.clear();
  options_.Metrics->browsers.Set(0);
}

void EventBroker::broadcastConnectionFrame(const char* type, const char* state) {
  FramePtr frame;
  {
    absl::MutexLock lock(&consumersMu_);
    frame = Relabel(*lastUpdate_, type, state);
    lastUpdate_ = frame;
  }
  sendToAll(frame);
}

void EventBroker::broadcastConnectionLost() { broadcastConnectionFrame(kConnectionLost, kStateDown); }
void EventBroker::broadcastConnectionRees() { broadcastConnectionFrame(kConnectionReestablished, kStateUp); }

base::Error EventBroker::Stop(const base::ContextPtr& ctx) {
  process_->Die();
  if (base::WaitAny({process_->Dying(), ctx}) != 0) {
    return base::Errorf("http binder was not able to close all connections safely: %w", ctx->Err());
  }
  {
    absl::MutexLock lock(&consumersMu_);
    producerConn_.reset();
    producer_.reset();
  }
  dropAllConsumers();
  return {};
}

base::Result<FrontEndSet> EventBroker::GetGameConfig(const std::string& id) {
  {
    absl::MutexLock lock(&resendMu_);
    resends_.emplace(base::Clock::now() + options_.ResendDelay, id);
  }

  std::shared_ptr<const GameSetup> setup;
  bool connected = false;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    setup = gameSetup_;
    connected = producerConn_ != nullptr;
  }
  if (!setup) {
    return base::Errorf("error marshalling event message: %w",
                        base::Error::New("no game setup was read from the game server"));
  }
  FrontEndSet set;
  set.GameSetup = protojson::Write(*setup, protojson::RecordForm());
  set.ConnectionState = connected ? kStateUp : kStateDown;
  return set;
}

void EventBroker::ResendLoop() {
  while (std::optional<std::string> id = NextResend()) {
    absl::ReaderMutexLock consumers(&consumersMu_);
    auto it = consumers_.find(*id);
    if (it != consumers_.end() && it->second->TryPush(lastUpdate_)) Logger_.Warn("sending last update");
  }
}

std::optional<std::string> EventBroker::NextResend() {
  absl::MutexLock lock(&resendMu_);
  const auto pending = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(resendMu_) { return closing_ || !resends_.empty(); };
  for (;;) {
    resendMu_.Await(absl::Condition(&pending));
    if (closing_) return std::nullopt;
    const base::TimePoint due = resends_.begin()->first;
    if (base::Clock::now() >= due) break;
    const auto sooner = [this, due]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(resendMu_) {
      return closing_ || resends_.empty() || resends_.begin()->first < due;
    };
    resendMu_.AwaitWithTimeout(absl::Condition(&sooner), absl::FromChrono(due - base::Clock::now()));
  }
  std::string id = resends_.begin()->second;
  resends_.erase(resends_.begin());
  return id;
}

std::shared_ptr<kavex::Remote::StubInterface> EventBroker::GetRemote() {
  absl::ReaderMutexLock lock(&consumersMu_);
  return remoteConn_;
}

base::Error EventBroker::StartGame(const std::string& id) {
  std::shared_ptr<kavex::Broadcast::StubInterface> producer;
  {
    absl::ReaderMutexLock lock(&consumersMu_);
    producer = producer_;
  }
  if (!producer) return base::Errorf("failed to request the start of the game: %w", ErrNotConnected());
  grpc::ClientContext call;
  call.set_deadline(std::chrono::system_clock::now() +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.ConnectTimeout));
  StartRequest request;
  request.set_watcher_uuid(id);
  GameSetup answer;
  const grpc::Status status = producer->StartGame(&call, request, &answer);
  if (!status.ok()) return base::Errorf("failed to request the start of the game: %w", StatusError(status));
  return {};
}

std::shared_ptr<FrameQueue> EventBroker::StreamEventsTo(const std::string& id) {
  auto queue = std::make_shared<FrameQueue>(options_.ConsumerCapacity);
  {
    absl::MutexLock lock(&consumersMu_);
    queue->TryPush(lastUpdate_);
    auto& slot = consumers_[id];
    // An older stream under the same id is fed no more: end it.
    if (slot) slot->Close();
    slot = queue;
    options_.Metrics->browsers.Set(static_cast<int64_t>(consumers_.size()));
  }
  if (options_.OnStreamOpened) options_.OnStreamOpened(id);
  return queue;
}

void EventBroker::StopStreamingTo(const std::string& id, const std::shared_ptr<FrameQueue>& queue) {
  dropConsumer(id, queue);
}

FramePtr EventBroker::LastUpdate() const {
  absl::ReaderMutexLock lock(&consumersMu_);
  return lastUpdate_;
}

size_t EventBroker::ConsumerCount() const {
  absl::ReaderMutexLock lock(&consumersMu_);
  return consumers_.size();
}

}  // namespace kavex::frontend
