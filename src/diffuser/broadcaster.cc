/*
 * Delivers frozen match events to registered listeners and runs the gRPC calls through which
 * watchers subscribe, read the setup and start the match. OnEvent creates a stream and its
 * reactor, and a separate thread then registers the stream, which replays the last event to it.
 * Send and AddListenner both go through DeliverLocked, which holds watchersLock_ until the
 * deliveries it began are complete, so events reach a listener in order. Write completions and
 * cancellations return through the reactor to the stream and never wait for watchersLock_, so they
 * can finish a delivery that is waiting for them.
 */
#include "diffuser/broadcaster.h"

#include <grpc/grpc.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>

#include "base/format.h"

namespace kavex::diffuser {
namespace {

const base::Error& ErrSubscriptionEnded() {
  static const base::Error err = base::Error::New("the subscription has ended");
  return err;
}

const base::Error& ErrStreamBroken() {
  static const base::Error err = base::Error::New("the stream is broken: the event was not sent");
  return err;
}

std::string NewWatcherId() {
  uuid_t id;
  uuid_generate_random(id);
  char text[37] = {};
  uuid_unparse_lower(id, text);
  return text;
}

// The frozen bytes as a gRPC buffer, without copying them: the slice keeps
// the frame alive until the transport is done with it.
grpc::ByteBuffer FrameBuffer(const EventFramePtr& frame) {
  const std::string& bytes = frame->Bytes();
  // The slice owns this heap copy of the shared pointer and deletes it through the callback.
  auto* keep = new EventFramePtr(frame);
  grpc::Slice slice(
      const_cast<char*>(bytes.data()), bytes.size(), [](void* p) { delete static_cast<EventFramePtr*>(p); }, keep);
  return grpc::ByteBuffer(&slice, 1);
}

// Deletes itself in OnDone, gRPC's last reaction, while the stream may live on in watchers_ or in
// a delivery's targets. The stream must therefore leave the reactor alone after Finish.
class WatcherReactor : public grpc::ServerWriteReactor<grpc::ByteBuffer> {
 public:
  WatcherReactor(std::shared_ptr<grpcStreamWrapper> stream, std::function<void()> on_cancel)
      : stream_(std::move(stream)), on_cancel_(std::move(on_cancel)) {
    stream_->Bind(this);
  }
  void OnWriteDone(bool ok) override { stream_->WriteDone(ok); }
  void OnCancel() override {
    stream_->Cancelled();
    on_cancel_();
  }
  void OnDone() override {
    stream_->Done();
    delete this;
  }

 private:
  const std::shared_ptr<grpcStreamWrapper> stream_;
  const std::function<void()> on_cancel_;
};

}  // namespace

// ---------------------------------------------------------------------------
// grpcStreamWrapper

grpcStreamWrapper::grpcStreamWrapper(grpc::CallbackServerContext* context, std::string uuid, base::Duration limit)
    : context_(context), uuid_(std::move(uuid)), limit_(limit) {}

// Blocks until StartSend's callback reports success, failure or refusal. send_mu_ makes a second
// OnSend queue instead of being refused because done_ is set.
base::Error grpcStreamWrapper::OnSend(const EventFramePtr& event) {
  std::lock_guard send_lock(send_mu_);
  std::promise<base::Error> outcome;
  std::future<base::Error> result = outcome.get_future();
  StartSend(event, [&outcome](base::Error err) { outcome.set_value(std::move(err)); });
  return result.get();
}

// Runs done once: here for a refusal, after the locks are released, and otherwise from WriteDone.
void grpcStreamWrapper::StartSend(const EventFramePtr& event, std::function<void(base::Error)> done) {
  if (!event) return done(base::Error::New("no event to send"));
  base::Error refused;
  {
    // Held from the finished_ test through StartWrite, so that Finish cannot come between them.
    std::lock_guard call_lock(call_mu_);
    if (finished_) {
      refused = ErrSubscriptionEnded();
    } else {
      {
        std::lock_guard lock(mu_);
        if (done_) {
          refused = base::Error::New("an event is still being sent on this stream");
        } else {
          // Stored before StartWrite, since the completion may arrive on another thread before
          // that call returns.
          done_ = std::move(done);
        }
      }
      if (!refused) {
        // gRPC reads buffer_ until the write completes. It may be replaced here because an empty
        // done_ showed that no write was in flight.
        buffer_ = FrameBuffer(event);
        started_ = true;
        reactor_->StartWrite(&buffer_);
        return;
      }
    }
  }
  done(refused);
}

// The first write carries the initial metadata, which may be sent only once. If AddListenner
// replayed an event, started_ is set and nothing is left to do.
void grpcStreamWrapper::Acknowledge() {
  std::lock_guard call_lock(call_mu_);
  if (finished_ || started_) return;
  started_ = true;
  reactor_->StartSendInitialMetadata();
}

// True tells DeliverLocked to drop the watcher. Cancelling ends the write in flight and triggers
// OnCancel, so the pending done still runs and the delivery can complete.
bool grpcStreamWrapper::Abort(const std::string& reason) {
  std::lock_guard call_lock(call_mu_);
  if (finished_) return true;  // ending already
  // Cancelling (rather than finishing) reaches a client that does not read:
  // the status goes out at once instead of queueing behind unread data.
  grpc_call_cancel_with_status(context_->c_call(), GRPC_STATUS_DEADLINE_EXCEEDED, reason.c_str(), nullptr);
  return true;
}

bool grpcStreamWrapper::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

void grpcStreamWrapper::WriteDone(bool ok) {
  std::function<void(base::Error)> done;
  {
    std::lock_guard lock(mu_);
    // Emptied before the callback runs, so the callback holds no lock and the stream can take the
    // next event.
    done.swap(done_);
  }
  if (done) done(ok ? base::Error{} : ErrStreamBroken());
}

// gRPC calls OnDone only after Finish, so without it the reactor would never be deleted. mu_ is
// released first: StartSend takes call_mu_ and then mu_, and the opposite order here could
// deadlock.
void grpcStreamWrapper::Cancelled() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  Finish(grpc::Status::OK);  // the call is cancelled: the status goes nowhere
}

void grpcStreamWrapper::Done() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

// gRPC accepts one Finish per call. Once finished_ is set, StartSend, Acknowledge and Abort no
// longer touch reactor_ or context_, which may soon be gone.
void grpcStreamWrapper::Finish(grpc::Status status) {
  std::lock_guard call_lock(call_mu_);
  if (finished_) return;
  finished_ = true;
  reactor_->Finish(std::move(status));
}

// ---------------------------------------------------------------------------
// The Broadcast service

class Broadcaster::BroadcastImpl : public Broadcast::WithRawCallbackMethod_OnEvent<Broadcast::Service> {
 public:
  explicit BroadcastImpl(Broadcaster& broadcaster) : broadcaster_(broadcaster) {}

  // Must not block a gRPC thread, so registration is left to Subscribe. Raw buffers let one
  // serialized frame go to many watchers without encoding it again.
  grpc::ServerWriteReactor<grpc::ByteBuffer>* OnEvent(grpc::CallbackServerContext* context,
                                                      const grpc::ByteBuffer* request) override {
    WatcherRequest watcher;
    grpc::ByteBuffer bytes(*request);
    if (!grpc::SerializationTraits<WatcherRequest>::Deserialize(&bytes, &watcher).ok()) watcher.Clear();
    auto stream =
        std::make_shared<grpcStreamWrapper>(context, watcher.uuid(), broadcaster_.gameConfig_.WatcherDeliveryLimit);
    auto* reactor = new WatcherReactor(stream, [this, uuid = watcher.uuid()] {
      broadcaster_.logger_.Infof("broadcast client connection closed (uuid %s): %s", uuid, base::Context::Canceled());
      broadcaster_.ForgetEnded();
    });
    std::shared_ptr<const WatcherArrival> arrival;
    // The metadata belongs to the call, which may end before the subscription thread reports the
    // arrival, so it is copied.
    if (broadcaster_.options_.WatcherSubscribed) {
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

  grpc::Status GetGameSetup(grpc::ServerContext*, const WatcherRequest*, GameSetup* response) override {
    return Answer(response);
  }

  grpc::Status StartGame(grpc::ServerContext*, const StartRequest*, GameSetup* response) override {
    if (!broadcaster_.WaitMode()) {
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "game server is not on 'wait' starting mode");
    }
    broadcaster_.StartGame();
    return Answer(response);
  }

 private:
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

Broadcaster::Broadcaster(base::Logger logger, config::Configuration config, BroadcasterOptions options)
    : logger_(std::move(logger)),
      gameConfig_(std::move(config)),
      options_(options),
      life_(base::Context::WithCancel(base::Context::Background())),
      service_(std::make_unique<BroadcastImpl>(*this)),
      shuffle_(std::random_device{}()),
      pool_(std::max<size_t>(1, options.DeliveryWorkers)) {
  // Cancelling this context means start, not stop. It stays null in other modes, which is what
  // WaitMode tests.
  if (gameConfig_.StartingMode == config::kStartWait) {
    std::tie(startingCtx_, startingTrigger_) = base::Context::WithCancel(base::Context::Background());
  }
}

Broadcaster::~Broadcaster() {
  // Cancelled first, or a reminder thread still waiting for StartGame would never end and the join
  // would hang. Subscription threads are detached, so the wait group takes the place of a join.
  life_.second();
  std::vector<std::thread> reminders;
  {
    std::lock_guard lock(threads_mu_);
    reminders.swap(reminders_);
  }
  for (auto& t : reminders) t.join();
  subscriptions_.Wait();
}

std::unique_ptr<Broadcaster> NewBroadcaster(base::Logger logger, config::Configuration config,
                                            BroadcasterOptions options) {
  return std::make_unique<Broadcaster>(std::move(logger), std::move(config), options);
}

grpc::Service* Broadcaster::Service() { return service_.get(); }

EventFramePtr Broadcaster::LastEvent() const {
  std::lock_guard lock(watchersLock_);
  return lastEvent_;
}

size_t Broadcaster::ListenerCount() const {
  std::lock_guard lock(watchersLock_);
  return watchers_.size();
}

// Registering and replaying under one hold of the lock keeps Send from slipping in between: the
// listener gets the last event, then the later ones, without gap or repeat.
std::string Broadcaster::AddListenner(std::shared_ptr<EventListenner> listener) {
  std::lock_guard lock(watchersLock_);
  SweepLocked();
  std::string id = NewWatcherId();
  Watcher watcher{listener, std::dynamic_pointer_cast<grpcStreamWrapper>(listener)};
  watchers_.emplace(id, watcher);
  if (lastEvent_) {
    DeliverLocked({Target{id, watcher}}, lastEvent_,
                  "error sending last event message to a new broadcast client %s: %s");
  }
  return id;
}

void Broadcaster::DeleteListenner(const std::string& id) {
  std::lock_guard lock(watchersLock_);
  watchers_.erase(id);
}

void Broadcaster::Send(EventFramePtr event) {
  if (!event) return;
  std::lock_guard lock(watchersLock_);
  SweepLocked();
  // Stored even when nobody listens, so that a later AddListenner can replay it.
  lastEvent_ = event;
  if (watchers_.empty()) return;
  std::vector<Target> targets;
  targets.reserve(watchers_.size());
  for (const auto& [id, watcher] : watchers_) targets.push_back(Target{id, watcher});
  DeliverLocked(std::move(targets), event, "error sending message to a broadcast client %s: %s");
}

// Starts the worker and kStart deliveries, runs the kCaller ones on this thread, then waits and
// aborts those over the limit. It returns only once left is zero, which is why the worker jobs may
// refer to targets and event.
void Broadcaster::DeliverLocked(std::vector<Target> targets, const EventFramePtr& event, const char* failure_format) {
  std::shuffle(targets.begin(), targets.end(), shuffle_);
  const size_t n = targets.size();
  // What the deliveries under way report; shared with their completions,
  // which may come on other threads.
  struct Progress {
    explicit Progress(size_t n) : started(n), finished(n) {}
    std::vector<std::atomic<int64_t>> started;  // steady-clock nanoseconds; 0 until it starts
    std::vector<std::atomic<bool>> finished;
    std::mutex mu;
    std::condition_variable cv;
    size_t left = 0;  // guarded by mu
  };
  // Shared, because the last completion may still be releasing mu when this function returns.
  auto progress = std::make_shared<Progress>(n);
  // At least 1, as 0 means not started.
  const auto now_ns = [] { return std::max<int64_t>(1, base::Clock::now().time_since_epoch().count()); };
  const auto finish = [progress](size_t i) {
    progress->finished[i].store(true);
    std::lock_guard lock(progress->mu);
    if (--progress->left == 0) progress->cv.notify_all();
  };

  std::vector<std::function<void()>> jobs;
  std::vector<size_t> on_caller, started_here;
  jobs.reserve(n);
  for (size_t i = 0; i < n; i++) {
    switch (targets[i].watcher.listener->HowToDeliver()) {
      case EventListenner::Delivery::kWorker:
        jobs.push_back([this, i, &targets, &event, failure_format, progress, now_ns, finish] {
          progress->started[i].store(now_ns());
          base::Error err = targets[i].watcher.listener->OnSend(event);
          if (err) logger_.Errorf(failure_format, targets[i].id, err);
          finish(i);
        });
        break;
      case EventListenner::Delivery::kCaller:
        on_caller.push_back(i);
        break;
      case EventListenner::Delivery::kStart:
        started_here.push_back(i);
        break;
    }
  }
  {
    std::lock_guard lock(progress->mu);
    // Set before anything is launched, as a completion may decrement it at once. kCaller
    // deliveries are not counted: with five targets, one of them kCaller, left starts at 4.
    progress->left = n - on_caller.size();
  }
  if (!jobs.empty()) pool_.Submit(std::move(jobs));
  for (size_t i : started_here) {
    progress->started[i].store(now_ns());
    targets[i].watcher.listener->StartSend(event, [this, i, id = targets[i].id, failure_format, finish](base::Error err) {
      if (err) logger_.Errorf(failure_format, id, err);
      finish(i);
    });
  }

  const base::Duration limit = gameConfig_.WatcherDeliveryLimit;
  for (size_t i : on_caller) {
    const base::TimePoint start = base::Clock::now();
    base::Error err = targets[i].watcher.listener->OnSend(event);
    if (err) logger_.Errorf(failure_format, targets[i].id, err);
    const base::Duration took = base::Clock::now() - start;
    if (limit > base::Duration::zero() && took >= limit) {
      logger_.Warnf("listener %s took %v to handle an event (longer than %v); it is never dropped", targets[i].id,
                    took, limit);
    }
  }

  const auto all_done = [&] { return progress->left == 0; };
  if (limit <= base::Duration::zero()) {
    std::unique_lock lock(progress->mu);
    progress->cv.wait(lock, all_done);
    return;
  }
  std::vector<bool> asked(n, false);  // Abort was called
  for (size_t i : on_caller) asked[i] = true;
  std::vector<std::string> dropped;
  for (;;) {
    // Wake at the earliest deadline of a running delivery; one not started
    // yet cannot end its bound before now + limit.
    base::TimePoint now = base::Clock::now();
    // With a limit of 5 s and now at 100 s, a delivery begun at 97 s brings the wake forward to
    // 102 s, while a queued one leaves it at 105 s.
    base::TimePoint wake = now + limit;
    for (size_t i = 0; i < n; i++) {
      const int64_t s = progress->started[i].load();
      if (asked[i] || s == 0 || progress->finished[i].load()) continue;
      wake = std::min(wake, base::TimePoint(base::Duration(s)) + limit);
    }
    {
      std::unique_lock lock(progress->mu);
      if (progress->cv.wait_until(lock, std::max(wake, now), all_done)) break;
    }
    now = base::Clock::now();
    for (size_t i = 0; i < n; i++) {
      const int64_t s = progress->started[i].load();
      if (asked[i] || s == 0 || progress->finished[i].load() || now - base::TimePoint(base::Duration(s)) < limit) {
        continue;
      }
      // Each listener is asked once. The loop still goes on until left is zero, since an aborted
      // write has to complete and a refusing listener is waited for.
      asked[i] = true;
      const std::string& id = targets[i].id;
      if (targets[i].watcher.listener->Abort(
              base::Sprintf("event not delivered within %v: the watcher is too slow, subscription ended", limit))) {
        logger_.Warnf("watcher %s took longer than %v to receive an event: subscription ended", id, limit);
        dropped.push_back(id);
      } else {
        logger_.Warnf("listener %s is taking longer than %v to handle an event; waiting for it", id, limit);
      }
    }
  }
  // Erased by id, without relying on SweepLocked, as the cancellation may not have set ended_ yet.
  for (const std::string& id : dropped) watchers_.erase(id);
}

void Broadcaster::SweepLocked() {
  for (auto it = watchers_.begin(); it != watchers_.end();) {
    if (it->second.stream && it->second.stream->Ended()) {
      it = watchers_.erase(it);
    } else {
      ++it;
    }
  }
}

void Broadcaster::ForgetEnded() {
  // A delivery holding the lock may be waiting for a completion that needs this gRPC thread, so
  // blocking here could stall both.
  std::unique_lock lock(watchersLock_, std::try_to_lock);
  if (lock.owns_lock()) SweepLocked();  // else the delivery in progress sweeps it next time
}

void Broadcaster::Subscribe(std::shared_ptr<grpcStreamWrapper> stream, std::shared_ptr<const WatcherArrival> arrival) {
  // Counted before the thread starts, so the destructor cannot miss it; Done is the thread's last
  // use of the broadcaster.
  subscriptions_.Add();
  // AddListenner waits for a delivery in progress: not on a gRPC thread.
  std::thread([this, stream = std::move(stream), arrival = std::move(arrival)] {
    const std::string id = AddListenner(stream);
    stream->Acknowledge();
    // The call may have ended during registration, when ForgetEnded could not get the lock. Such a
    // watcher is removed and not announced.
    if (stream->Ended()) {
      DeleteListenner(id);
    } else if (arrival) {
      options_.WatcherSubscribed(*arrival);
    }
    subscriptions_.Done();
  }).detach();
}

std::pair<GameSetup, base::Error> Broadcaster::Setup() const {
  return config::ConvertToGameSetup(gameConfig_, kGameDuration);
}

bool Broadcaster::WaitMode() const { return startingCtx_ != nullptr; }

void Broadcaster::StartGame() {
  if (startingTrigger_) startingTrigger_();
}

base::SignalPtr Broadcaster::StartPlaying() {
  base::SignalPtr signal = base::NewSignal();
  if (!WaitMode() || startingCtx_->IsDone()) {
    signal->Fire();
    return signal;
  }
  std::lock_guard lock(threads_mu_);
  reminders_.emplace_back([this, signal] {
    for (;;) {
      // 0 is the start, 1 the destructor, which ends the thread with the signal unfired; any other
      // result is the period running out, so the wait resumes after a reminder.
      const int which = base::WaitAny({startingCtx_, life_.first}, options_.ReminderPeriod);
      if (which == 0) {
        signal->Fire();
        return;
      }
      if (which == 1) return;
      logger_.Infof("waiting master watcher request starting the game");
    }
  });
  return signal;
}

}  // namespace kavex::diffuser
