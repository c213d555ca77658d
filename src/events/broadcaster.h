// Broadcaster: delivers every event to every listener and serves the
// kavex.Broadcast gRPC service.
//
// Delivery. Send stores the event as lastEvent (an immutable frame, the
// listeners' private copy of the snapshot) and hands it to every listener
// in a shuffled order, each in its own way (EventListener::Delivery):
//  - a gRPC watcher queues it behind the write in flight on its call and
//    Send does not wait for the write; events go out to it in order. The
//    writes are started by the broadcaster's feeder thread, so a Send only
//    hands the event over (the transport's own work stays off the match).
//    While it keeps up, the feeder takes only processors nobody else wants
//    (WorkerPool::Threads::kIdle): a watcher's bound is counted in seconds,
//    a match's turns in milliseconds;
//  - a listener with a thread of its own need runs on the delivery pool,
//    all at once, and Send waits for them;
//  - the recorder runs on the sending thread once the others are under way.
// One listener's delivery is bounded by Configuration::WatcherDeliveryLimit,
// counted from Send: a gRPC watcher that has not taken an event by then has
// its call ended with DEADLINE_EXCEEDED (the event is lost for it and its
// subscription is over; it may subscribe again); a pool listener still busy
// is asked to Abort, and one that refuses (the recorder) is waited for as
// long as it takes. Other listeners are never held up by a slow one beyond
// the bound, and every event reaches each of them. A limit of zero or less
// means no bound. The bounds are kept by the process's stream watchdog.
//
// A new listener receives lastEvent (if any) at once, under the same bound.
//
// Starting gate: see KickOffGate; the broadcaster owns one and opens it when
// a watcher calls StartGame.
//
// Locks: mu_ serialises deliveries (held for a whole Send, AddListener and
// DeleteListener). gRPC reactions never wait for it.
//
// Thread-safety: every operation may be called from any thread. The
// destructor waits for the threads it started; stop the gRPC server first.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "base/worker_pool.h"
#include "broadcast.grpc.pb.h"
#include "config/configuration.h"
#include "events/kickoff_gate.h"
#include "field/match.h"
#include "metrics/server_metrics.h"
#include "rules/contracts.h"
#include "rules/event_listener.h"
#include "stream/watchdog.h"
#include "stream/write_stream.h"

namespace kavex::events {

// The length of a match in turns, as announced to watchers.
inline constexpr uint32_t kGameDuration = field::GameDurationTurns;

// A gRPC watcher that has just subscribed: its request's uuid and its call's
// client metadata.
struct WatcherArrival {
  std::string uuid;
  std::multimap<std::string, std::string> metadata;
};

struct BroadcasterOptions {
  // Called once for every gRPC watcher when it is registered (it has been
  // given the last event, if any), on a thread of the broadcaster that holds
  // no lock of it. Optional.
  std::function<void(const WatcherArrival&)> WatcherSubscribed;
  // Period of the "waiting master watcher request starting the game" log.
  base::Duration ReminderPeriod = std::chrono::seconds(5);
  // Threads delivering events to the listeners that need one.
  size_t DeliveryWorkers = 8;
  // Where the gRPC watchers are counted; none: into a set nobody reads.
  std::shared_ptr<metrics::WatcherMetrics> Metrics;
};

class grpcStreamWrapper;

class Broadcaster : public rules::EventBroadcaster, public rules::MatchStartTrigger {
 public:
  // `logger` is named "broadcaster" by the program.
  Broadcaster(base::Logger logger, config::Configuration config, BroadcasterOptions options = {});
  ~Broadcaster() override;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Registers a listener under a new random (version 4) UUID, gives it the
  // last event, and returns the id.
  std::string AddListener(std::shared_ptr<rules::EventListener> listener) ABSL_LOCKS_EXCLUDED(mu_);
  // Removes a listener; an unknown id is ignored.
  void DeleteListener(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);

  void Send(rules::EventFramePtr event) override ABSL_LOCKS_EXCLUDED(mu_);
  base::SignalPtr StartPlaying() override { return gate_.StartPlaying(); }

  // Waits until every gRPC watcher has taken the events queued for it (or
  // its call ended), at most `timeout`. False when one still had some.
  bool Flush(base::Duration timeout) override;
  // The same, until at most `left` events are still on their way to one
  // gRPC watcher or more.
  bool WaitBacklog(size_t left, base::Duration timeout) override;
  // The program is stopping: the feeder leaves the idle policy for good, so
  // that the watchers' last events go out whatever else keeps the
  // processors busy.
  void Hurry() { feeder_.Hurry(); }

  // The kavex.Broadcast service, to register on the gRPC server.
  grpc::Service* Service();

  // The last event given to Send, or none.
  rules::EventFramePtr LastEvent() const ABSL_LOCKS_EXCLUDED(mu_);
  size_t ListenerCount() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  class BroadcastImpl;
  friend class BroadcastImpl;

  struct Watcher {
    std::shared_ptr<rules::EventListener> listener;
    std::shared_ptr<grpcStreamWrapper> stream;  // set for gRPC watchers
  };
  struct Target {
    std::string id;
    Watcher watcher;
  };
  struct Round;
  class Backlog;

  // Delivers `event` to `targets` and removes the listeners that were
  // aborted.
  void DeliverLocked(std::vector<Target> targets, const rules::EventFramePtr& event, const char* failure_format)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One pool listener's delivery under the bound.
  void DeliverBounded(const Target& target, const rules::EventFramePtr& event, const char* failure_format,
                      const std::shared_ptr<Round>& round);
  void DeliverOnCaller(const Target& target, const rules::EventFramePtr& event, const char* failure_format);
  // Removes the gRPC watchers whose call has ended.
  void SweepLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Sets the watchers gauge from watchers_.
  void CountWatchersLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Called from a gRPC reaction when a watcher's call ended: never waits.
  void ForgetEnded() ABSL_LOCKS_EXCLUDED(mu_);
  void Subscribe(std::shared_ptr<grpcStreamWrapper> stream, std::shared_ptr<const WatcherArrival> arrival);
  std::pair<GameSetup, base::Error> Setup() const;

  // Never change after construction.
  const base::Logger logger_;
  const std::shared_ptr<const base::Logger> log_;  // for completions that may outlive a Send
  const config::Configuration gameConfig_;
  const BroadcasterOptions options_;
  const std::shared_ptr<metrics::WatcherMetrics> metrics_;
  const std::shared_ptr<stream::Watchdog> watchdog_;
  // The events handed to the feeder and not yet taken by all their gRPC
  // watchers; shared with the writes' completions.
  const std::shared_ptr<Backlog> backlog_;
  std::unique_ptr<BroadcastImpl> service_;
  KickOffGate gate_;

  mutable absl::Mutex mu_;
  std::map<std::string, Watcher> watchers_ ABSL_GUARDED_BY(mu_);
  rules::EventFramePtr lastEvent_ ABSL_GUARDED_BY(mu_);
  std::mt19937_64 shuffle_ ABSL_GUARDED_BY(mu_);

  base::WorkerPool pool_;
  base::WaitGroup subscriptions_;  // subscription threads still running
  // Starts the gRPC watchers' writes, one event after the other, so that a
  // Send hands them over without doing the transport's work itself.
  base::WorkerPool feeder_{1, base::WorkerPool::Threads::kIdle, "kavex-feeder"};
};

std::unique_ptr<Broadcaster> NewBroadcaster(base::Logger logger, config::Configuration config,
                                            BroadcasterOptions options = {});

// A watcher as a listener: the server stream of one OnEvent call. StartSend
// queues the frozen event bytes behind the write in flight and returns; the
// write's completion calls `done`. OnSend does the same and waits. A write
// not taken within the delivery bound ends the call with DEADLINE_EXCEEDED,
// as Abort does. The call's initial metadata goes out once the watcher is
// registered (with the last event, if any), so a client may wait for it to
// know it is subscribed.
class grpcStreamWrapper : public rules::EventListener, public std::enable_shared_from_this<grpcStreamWrapper> {
 public:
  // The options of the watcher's write stream: unbounded queue, one write
  // in flight, `limit` on each event from the moment it is queued.
  // A watcher ended for being too slow is counted in `metrics`, when given.
  static stream::WriteStream::Options StreamOptions(const std::shared_ptr<grpcStreamWrapper>& wrapper,
                                                     base::Duration limit,
                                                     std::shared_ptr<const base::Logger> logger,
                                                     std::shared_ptr<metrics::WatcherMetrics> metrics = nullptr);

  grpcStreamWrapper(std::string uuid);
  void Bind(std::shared_ptr<stream::WriteStream> stream) { stream_ = std::move(stream); }

  base::Error OnSend(const rules::EventFramePtr& event) override;
  Delivery HowToDeliver() const override { return Delivery::kStart; }
  void StartSend(const rules::EventFramePtr& event, std::function<void(base::Error)> done) override;
  bool Abort(const std::string& reason) override;

  const std::string& Uuid() const { return uuid_; }
  // The watcher's listener id, for the logs; set when it is registered.
  void Registered(const std::string& id) ABSL_LOCKS_EXCLUDED(mu_);
  bool Ended() const { return stream_->Ended(); }
  // Sends the call's initial metadata unless an event went out already: the
  // watcher then knows it is subscribed.
  void Acknowledge() { stream_->SendInitialMetadata(); }

 private:
  const std::string uuid_;
  std::shared_ptr<stream::WriteStream> stream_;  // set before the call is handed out
  mutable absl::Mutex mu_;
  std::string id_ ABSL_GUARDED_BY(mu_);
};

}  // namespace kavex::events
