/*
 * Fans out frozen match events to registered listeners and serves the Broadcast gRPC service,
 * whose OnEvent calls become listeners themselves. A Send remembers its event for late joiners,
 * then delivers it in one of three ways the listener picks: writes started by a feeder in Send
 * order, a pool job bounded by a watchdog, or a plain call on the sender's thread. Send returns
 * once the last two kinds are done; writes of the first kind may still be pending and are tracked
 * by the backlog. One mutex is held for a whole delivery, so Sends and registrations take turns.
 */
#include "events/broadcaster.h"

#include <grpc/grpc.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "base/format.h"
#include "proto/requests.h"

namespace kavex::events {
namespace {

const base::Error& ErrSubscriptionEnded() {
  static const base::Error err = base::Error::New("the subscription has ended");
  return err;
}

const base::Error& ErrStreamBroken() {
  static const base::Error err = base::Error::New("the stream is broken: the event was not sent");
  return err;
}

// Makes the key a listener is registered under. It is generated here rather than taken from the
// request's uuid, so two watchers sending the same uuid do not replace each other. The buffer
// holds 36 characters and the closing NUL.
std::string NewWatcherId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return text;
}

std::string OverdueReason(base::Duration limit) {
  return base::Sprintf("event not delivered within %v: the watcher is too slow, subscription ended", limit);
}

void LogOverdue(const base::Logger& logger, const std::string& id, base::Duration limit) {
  logger.Warnf("watcher %s took longer than %v to receive an event: subscription ended", id, limit);
}

}  // namespace

// ---------------------------------------------------------------------------
// grpcStreamWrapper

stream::WriteStream::Options grpcStreamWrapper::StreamOptions(const std::shared_ptr<grpcStreamWrapper>& wrapper,
                                                             base::Duration limit,
                                                             std::shared_ptr<const base::Logger> logger,
                                                             std::shared_ptr<metrics::WatcherMetrics> metrics) {
  stream::WriteStream::Options o;
  // The queue has no limit by count, so a watcher that falls behind is ended by write_limit and
  // not by the number of events waiting for it.
  o.max_queued = std::numeric_limits<size_t>::max();
  o.write_limit = limit;
  // The wrapper holds the stream and the stream's options hold this callback, so a strong pointer
  // here would keep both alive forever. When the wrapper is already gone there is nobody left to
  // drop.
  o.overdue = [weak = std::weak_ptr<grpcStreamWrapper>(wrapper), logger = std::move(logger),
               metrics = std::move(metrics)](stream::WriteStream& s) {
    auto self = weak.lock();
    if (!self) return;
    if (metrics) metrics->dropped.Add();
    std::string id;
    {
      // The lock covers only the copy of the id; logging and cancelling run without it.
      absl::MutexLock lock(&self->mu_);
      id = self->id_;
    }
    LogOverdue(*logger, id, s.options().write_limit);
    s.Cancel(OverdueReason(s.options().write_limit));
  };
  o.closed = ErrSubscriptionEnded();
  o.busy = base::Error::New("an event is still being sent on this stream");
  o.broken = ErrStreamBroken();
  return o;
}

grpcStreamWrapper::grpcStreamWrapper(std::string uuid) : uuid_(std::move(uuid)) {}

// The event travels with its bytes because the buffer refers to the frozen frame. The outcome is
// the return value here, while StartSend reports it through the callback.
base::Error grpcStreamWrapper::OnSend(const rules::EventFramePtr& event) {
  if (!event) return base::Error::New("no event to send");
  return stream_->Write(stream::FrozenBuffer(event, event->Bytes()));
}

void grpcStreamWrapper::StartSend(const rules::EventFramePtr& event, std::function<void(base::Error)> done) {
  // A null event must report through done as well: DeliverLocked counts one report per started
  // write, and a missing one would keep the backlog from ever reaching zero.
  if (!event) return done(base::Error::New("no event to send"));
  stream_->StartWrite(stream::FrozenBuffer(event, event->Bytes()), std::move(done));
}

bool grpcStreamWrapper::Abort(const std::string& reason) {
  // Cancelling (rather than finishing) reaches a client that does not read:
  // the status goes out at once instead of queueing behind unread data.
  stream_->Cancel(reason);
  // True tells DeliverBounded that the listener was given up, which makes it record the id for
  // removal.
  return true;
}

// AddListener calls this before it delivers the first event, so an overdue write finds the id
// already set. The lock is needed because the overdue callback reads the id at a time of its own.
void grpcStreamWrapper::Registered(const std::string& id) {
  absl::MutexLock lock(&mu_);
  id_ = id;
}

// ---------------------------------------------------------------------------
// The Broadcast service

class Broadcaster::BroadcastImpl
    : public proto::DecodingService<Broadcast::WithCallbackMethod_GetGameSetup<
          Broadcast::WithCallbackMethod_StartGame<Broadcast::WithRawCallbackMethod_OnEvent<Broadcast::Service>>>> {
 public:
  explicit BroadcastImpl(Broadcaster& broadcaster) : broadcaster_(broadcaster) {
    DecodeUnary(Broadcast::service_full_name(), "GetGameSetup", this, &BroadcastImpl::GetGameSetup);
    DecodeUnary(Broadcast::service_full_name(), "StartGame", this, &BroadcastImpl::StartGame);
  }

  // Works on the raw request and response buffers, which lets a frozen event go out without being
  // serialized again for each watcher. The method returns the reactor without waiting for the
  // registration, which Subscribe finishes on another thread.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* OnEvent(grpc::CallbackServerContext* context,
                                                      const grpc::ByteBuffer* request) override {
    WatcherRequest watcher;
    // A watcher whose request does not decode is not subscribed.
    if (grpc::Status status = proto::DecodeRequest(*request, watcher); !status.ok()) {
      return new proto::RefusedStream(status);
    }
    auto stream = std::make_shared<grpcStreamWrapper>(watcher.uuid());
    stream::WriteStream::Options options =
        grpcStreamWrapper::StreamOptions(stream, broadcaster_.gameConfig_.WatcherDeliveryLimit, broadcaster_.log_,
                                         broadcaster_.metrics_);
    options.watchdog = broadcaster_.watchdog_;
    options.cancelled = [this, uuid = watcher.uuid()] {
      broadcaster_.logger_.Infof("broadcast client connection closed (uuid %s): %s", base::LogText(uuid),
                                 base::Context::Canceled());
      broadcaster_.ForgetEnded();
    };
    auto [writer, reactor] = stream::WriteStream::MakeForCall(context, std::move(options));
    // Must come before Subscribe: registration can deliver the last event at once, and that write
    // goes through the bound stream.
    stream->Bind(std::move(writer));
    std::shared_ptr<const WatcherArrival> arrival;
    if (broadcaster_.options_.WatcherSubscribed) {
      // Key and value are copied into strings because the hook runs on the subscription's thread,
      // when the call's own metadata may no longer exist.
      auto a = std::make_shared<WatcherArrival>();
      a->uuid = watcher.uuid();
      for (const auto& [key, value] : context->client_metadata()) {
        a->metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
      }
      arrival = std::move(a);
    }
    broadcaster_.Subscribe(stream, std::move(arrival));
    return reactor;
  }

  grpc::ServerUnaryReactor* GetGameSetup(grpc::CallbackServerContext* context, const WatcherRequest*,
                                         GameSetup* response) override {
    return Reply(context, Answer(response));
  }

  grpc::ServerUnaryReactor* StartGame(grpc::CallbackServerContext* context, const StartRequest*,
                                      GameSetup* response) override {
    // Outside wait mode the call is refused and the gate is left alone. In wait mode repeated
    // calls are allowed, and each is answered with the match settings.
    if (!broadcaster_.gate_.WaitMode()) {
      return Reply(context,
                   grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "game server is not on 'wait' starting mode"));
    }
    broadcaster_.gate_.Open();
    return Reply(context, Answer(response));
  }

 private:
  static grpc::ServerUnaryReactor* Reply(grpc::CallbackServerContext* context, const grpc::Status& status) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(status);
    return reactor;
  }
  grpc::Status Answer(GameSetup* response) {
    auto [setup, err] = broadcaster_.Setup();
    if (err) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    *response = std::move(setup);
    return grpc::Status::OK;
  }

  Broadcaster& broadcaster_;
};

// ---------------------------------------------------------------------------
// Broadcaster

// What the pool deliveries of one Send report back: the listeners aborted
// for being too slow.
struct Broadcaster::Round {
  absl::Mutex mu;
  std::vector<std::string> dropped ABSL_GUARDED_BY(mu);
};

// Counts the events on their way to the gRPC watchers: one is added when an
// event is handed to the feeder, and taken away when the last of its writes
// is done (written, refused or failed: each write reports once).
class Broadcaster::Backlog {
 public:
  void Add() {
    absl::MutexLock lock(&mu_);
    pending_++;
  }
  void Done() {
    absl::MutexLock lock(&mu_);
    pending_--;
  }
  // The condition is checked again as the count changes, until it holds or the time is up; a zero
  // timeout only tests the present state. With 1000 events pending, left = 1000 gives true at once
  // and left = 500 with no timeout gives false.
  bool WaitAtMost(size_t left, base::Duration timeout) {
    absl::MutexLock lock(&mu_);
    auto below = [this, left]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return pending_ <= left; };
    return mu_.AwaitWithTimeout(absl::Condition(&below), absl::FromChrono(timeout));
  }

 private:
  absl::Mutex mu_;
  size_t pending_ ABSL_GUARDED_BY(mu_) = 0;
};

// The service receives a reference to a Broadcaster still under construction, so its constructor
// may only store it and register handlers. Without metrics in the options a private set is
// created, so metrics_ needs no null checks. A DeliveryWorkers of 0 still gives one pool thread.
Broadcaster::Broadcaster(base::Logger logger, config::Configuration config, BroadcasterOptions options)
    : logger_(std::move(logger)),
      log_(std::make_shared<const base::Logger>(logger_)),
      gameConfig_(std::move(config)),
      options_(options),
      metrics_(options.Metrics ? options.Metrics : std::make_shared<metrics::WatcherMetrics>()),
      watchdog_(stream::Watchdog::Shared()),
      backlog_(std::make_shared<Backlog>()),
      service_(std::make_unique<BroadcastImpl>(*this)),
      gate_(logger_, gameConfig_.StartingMode == config::kStartWait, options_.ReminderPeriod),
      shuffle_(std::random_device{}()),
      pool_(std::max<size_t>(1, options.DeliveryWorkers), base::WorkerPool::Threads::kNormal, "kavex-delivery") {}

// Subscription threads are detached and use this object, so destruction waits until the last of
// them has reported Done.
Broadcaster::~Broadcaster() { subscriptions_.Wait(); }

std::unique_ptr<Broadcaster> NewBroadcaster(base::Logger logger, config::Configuration config,
                                            BroadcasterOptions options) {
  return std::make_unique<Broadcaster>(std::move(logger), std::move(config), options);
}

grpc::Service* Broadcaster::Service() { return service_.get(); }

rules::EventFramePtr Broadcaster::LastEvent() const {
  absl::MutexLock lock(&mu_);
  return lastEvent_;
}

// Counts listeners of every kind, not just gRPC watchers. A stream that has ended is still
// included until a sweep removes it.
size_t Broadcaster::ListenerCount() const {
  absl::MutexLock lock(&mu_);
  return watchers_.size();
}

// The lock is held from the registration to the delivery of the last event, so no Send can come
// between them. A watcher that joins after events 1 and 2 gets 2 first and then 3, with no gap or
// repeat.
std::string Broadcaster::AddListener(std::shared_ptr<rules::EventListener> listener) {
  absl::MutexLock lock(&mu_);
  SweepLocked();
  std::string id = NewWatcherId();
  // The cast gives null for a listener that is not a gRPC stream; such entries are neither swept
  // nor counted in the watcher gauge.
  Watcher watcher{listener, std::dynamic_pointer_cast<grpcStreamWrapper>(listener)};
  if (watcher.stream) watcher.stream->Registered(id);
  watchers_.emplace(id, watcher);
  CountWatchersLocked();
  if (lastEvent_) {
    DeliverLocked({Target{id, watcher}}, lastEvent_,
                  "error sending last event message to a new broadcast client %s: %s");
  }
  return id;
}

// An unknown or already removed id is ignored. An event already handed to the feeder is still
// started for the listener, because the feeder's job holds its own copy of the target.
void Broadcaster::DeleteListener(const std::string& id) {
  absl::MutexLock lock(&mu_);
  watchers_.erase(id);
  CountWatchersLocked();
}

// Since mu_ is held until the delivery is over and is not reentrant, a listener must not call back
// into methods that take it, such as Send or ListenerCount, from its OnSend.
void Broadcaster::Send(rules::EventFramePtr event) {
  if (!event) return;
  absl::MutexLock lock(&mu_);
  SweepLocked();
  // Stored before the check for watchers, so an event sent while nobody listens still reaches the
  // next one to join.
  lastEvent_ = event;
  if (watchers_.empty()) return;
  std::vector<Target> targets;
  targets.reserve(watchers_.size());
  for (const auto& [id, watcher] : watchers_) targets.push_back(Target{id, watcher});
  DeliverLocked(std::move(targets), event, "error sending message to a broadcast client %s: %s");
}

bool Broadcaster::Flush(base::Duration timeout) { return WaitBacklog(0, timeout); }

// Covers only the writes started through the feeder; worker and caller deliveries are finished
// before their Send returns.
bool Broadcaster::WaitBacklog(size_t left, base::Duration timeout) { return backlog_->WaitAtMost(left, timeout); }

void Broadcaster::DeliverLocked(std::vector<Target> targets, const rules::EventFramePtr& event,
                                const char* failure_format) {
  // Varies which listener comes first from event to event. It has to happen before the loop below,
  // which keeps pointers and references into targets; reordering or resizing the vector after that
  // would make them refer to the wrong entries.
  std::shuffle(targets.begin(), targets.end(), shuffle_);
  auto round = std::make_shared<Round>();
  std::vector<std::function<void()>> jobs;
  std::vector<const Target*> on_caller;
  std::vector<Target> started;
  for (const Target& t : targets) {
    switch (t.watcher.listener->HowToDeliver()) {
      case rules::EventListener::Delivery::kStart:
        started.push_back(t);
        break;
      case rules::EventListener::Delivery::kWorker:
        // Capturing t and event by reference is valid only because the batch is waited for before
        // this method returns.
        jobs.push_back([this, &t, &event, failure_format, round] { DeliverBounded(t, event, failure_format, round); });
        break;
      case rules::EventListener::Delivery::kCaller:
        on_caller.push_back(&t);
        break;
    }
  }
  if (!started.empty()) {
    // One job per event on a single thread: every watcher's writes start in
    // the order of the Sends.
    backlog_->Add();
    // The size is read before started is moved into the job. With three watchers the counter goes
    // 3, 2, 1, and the write that finds 1 takes the event off the backlog, whatever order they
    // finish in.
    auto writing = std::make_shared<std::atomic<size_t>>(started.size());
    // The job captures the logger and the backlog as shared pointers and not this, so a write that
    // reports late does not depend on the Broadcaster.
    feeder_.Submit({[started = std::move(started), event, log = log_, failure_format, backlog = backlog_, writing] {
      for (const Target& t : started) {
        t.watcher.listener->StartSend(event, [log, id = t.id, failure_format, backlog, writing](base::Error err) {
          if (err) log->Errorf(failure_format, id, err);
          if (writing->fetch_sub(1) == 1) backlog->Done();
        });
      }
    }});
  }
  std::optional<base::WorkerPool::Batch> batch;
  if (!jobs.empty()) batch = pool_.Submit(std::move(jobs));
  // Runs while the pool is already working, so slow deliveries of the two kinds overlap instead of
  // adding up.
  for (const Target* t : on_caller) DeliverOnCaller(*t, event, failure_format);
  if (batch) batch->Wait();
  std::vector<std::string> dropped;
  {
    absl::MutexLock lock(&round->mu);
    dropped.swap(round->dropped);
  }
  // Erasing is left to this thread, which holds mu_, and happens after the batch so that no job
  // still needs the round.
  for (const std::string& id : dropped) watchers_.erase(id);
  if (!dropped.empty()) CountWatchersLocked();
}

// Runs OnSend on a pool thread with a watchdog on it. With a limit of 200ms, a delivery of 50ms
// disarms the timer and nothing more happens. One still running at 200ms is aborted if the
// listener agrees, and its id is recorded for removal; if Abort returns false, the listener stays
// and the delivery is waited for. A limit of zero arms no timer.
void Broadcaster::DeliverBounded(const Target& target, const rules::EventFramePtr& event, const char* failure_format,
                                 const std::shared_ptr<Round>& round) {
  const base::Duration limit = gameConfig_.WatcherDeliveryLimit;
  // The verdict of the bound, when it came: the delivery waits for it so
  // that an abort is never left half-decided after the Send.
  auto over = std::make_shared<std::atomic<bool>>(false);
  auto decided = std::make_shared<base::Signal>();
  uint64_t ticket = 0;
  if (limit > base::Duration::zero()) {
    ticket = watchdog_->Arm(base::Clock::now() + limit,
                            [this, listener = target.watcher.listener, id = target.id, round, over, decided, limit] {
                              if (!over->load()) {
                                if (listener->Abort(OverdueReason(limit))) {
                                  LogOverdue(logger_, id, limit);
                                  metrics_->dropped.Add();
                                  absl::MutexLock lock(&round->mu);
                                  // Only the id is noted here. Taking mu_ in this callback would
                                  // deadlock: the sending thread holds it while it waits for this
                                  // delivery, which in turn may wait for the callback's signal.
                                  round->dropped.push_back(id);
                                } else {
                                  logger_.Warnf("listener %s is taking longer than %v to handle an event; waiting for it",
                                                id, limit);
                                }
                              }
                              // Fired on every path, including when the delivery was already over,
                              // because DeliverBounded may be waiting for it.
                              decided->Fire();
                            });
  }
  base::Error err = target.watcher.listener->OnSend(event);
  over->store(true);
  // A failed Disarm means the callback has begun or finished, so its signal is awaited; otherwise
  // it could add to the round after the dropped ids were collected. Ticket 0 stands for no timer.
  if (ticket != 0 && !watchdog_->Disarm(ticket)) decided->Wait();
  if (err) logger_.Errorf(failure_format, target.id, err);
}

// The call occupies the sender's own thread, so it cannot be cut short: the time is only measured
// afterwards and a warning logged. With a 200ms limit, exactly 200ms already warns; a zero limit
// turns the warning off.
void Broadcaster::DeliverOnCaller(const Target& target, const rules::EventFramePtr& event, const char* failure_format) {
  const base::Duration limit = gameConfig_.WatcherDeliveryLimit;
  const base::TimePoint start = base::Clock::now();
  base::Error err = target.watcher.listener->OnSend(event);
  if (err) logger_.Errorf(failure_format, target.id, err);
  const base::Duration took = base::Clock::now() - start;
  if (limit > base::Duration::zero() && took >= limit) {
    logger_.Warnf("listener %s took %v to handle an event (longer than %v); it is never dropped", target.id, took,
                  limit);
  }
}

// Removes gRPC watchers whose call has ended. Other listeners have no stream to ask and stay until
// DeleteListener, or until they are dropped for being too slow. The caller must hold mu_.
void Broadcaster::SweepLocked() {
  bool swept = false;
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->second.stream && it->second.stream->Ended()) {
      it = watchers_.erase(it);
      swept = true;
    } else {
      ++it;
    }
  }
  if (swept) CountWatchersLocked();
}

// Recounts from the map instead of adjusting a number, so it is right after any mix of changes.
// Two streams and one plain listener set the gauge to 2.
void Broadcaster::CountWatchersLocked() {
  int64_t n = 0;
  for (const auto& [id, watcher] : watchers_) n += watcher.stream ? 1 : 0;
  metrics_->watchers.Set(n);
}

void Broadcaster::ForgetEnded() {
  // Called when a call is cancelled, and must not block there: a Send holds mu_ for its whole
  // delivery.
  if (!mu_.TryLock()) return;  // the delivery in progress sweeps it next time
  SweepLocked();
  mu_.Unlock();
}

void Broadcaster::Subscribe(std::shared_ptr<grpcStreamWrapper> stream, std::shared_ptr<const WatcherArrival> arrival) {
  // Counted before the thread exists, so the destructor cannot miss a subscription that is just
  // starting.
  subscriptions_.Add();
  // AddListener waits for a delivery in progress: not on a gRPC thread.
  std::thread([this, stream = std::move(stream), arrival = std::move(arrival)] {
    const std::string id = AddListener(stream);
    // Acknowledged only after registration, so a client that has seen the confirmation gets every
    // later event.
    stream->Acknowledge();
    // The call may have ended before AddListener put it in the map, when the sweep on cancellation
    // had nothing to remove.
    if (stream->Ended()) {
      DeleteListener(id);
    } else if (arrival) {
      // The hook runs without mu_, so it may ask for ListenerCount. An arrival exists only when
      // the hook is set, which makes the call valid.
      options_.WatcherSubscribed(*arrival);
    }
    // Must be the last use of this: the destructor may go on as soon as the count drops.
    subscriptions_.Done();
  }).detach();
}

std::pair<GameSetup, base::Error> Broadcaster::Setup() const {
  return config::ConvertToGameSetup(gameConfig_, kGameDuration);
}

}  // namespace kavex::events
