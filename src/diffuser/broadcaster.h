// Broadcaster: delivers every event to every listener, serves the
// kavex.Broadcast gRPC service, and tells the match when it may kick off.
//
// Delivery. Send stores the event as lastEvent (an immutable frame, the
// listeners' private copy of the snapshot) and delivers it to all listeners
// at once on a worker pool created with the broadcaster (shuffled order, all
// jobs released together), then waits until every listener has handled it.
// One listener's delivery is bounded by Configuration::WatcherDeliveryLimit:
// a listener still busy after that long is asked to Abort. A gRPC watcher
// then ends its call with DEADLINE_EXCEEDED (the event is lost for it and its
// subscription is over; it may subscribe again); a listener that refuses
// (the recorder) is waited for as long as it takes. Other listeners are never
// held up by a slow one beyond the bound, and every event reaches each of
// them. A limit of zero or less means no bound.
//
// A new listener receives lastEvent (if any) at once, under the same bound.
//
// Starting gate: in the "wait" starting mode the signal of StartPlaying fires
// only once a watcher has called StartGame; until then a reminder is logged
// every ReminderPeriod. In "no-wait" it fires at once.
//
// Locks: watchersLock_ guards the listeners and lastEvent and serialises
// deliveries (held for a whole Send, AddListenner and DeleteListenner). gRPC
// reactions never wait for it. No lock of this module is held while a gRPC
// write is started or awaited, except watchersLock_, which delivery jobs
// never take.
//
// Thread-safety: every operation may be called from any thread. The
// destructor waits for the threads it started; stop the gRPC server first.
#pragma once

#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/signal.h"
#include "base/wait_group.h"
#include "base/worker_pool.h"
#include "broadcast.grpc.pb.h"
#include "config/configuration.h"
#include "diffuser/listener.h"
#include "field/match.h"
#include "machine/contracts.h"

namespace kavex::diffuser {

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
  // Threads delivering events; a delivery mostly waits on the network.
  size_t DeliveryWorkers = 8;
};

class grpcStreamWrapper;

class Broadcaster : public EventBroadcaster, public machine::MatchStartTrigger {
 public:
  // `logger` is named "broadcaster" by the program.
  Broadcaster(base::Logger logger, config::Configuration config, BroadcasterOptions options = {});
  ~Broadcaster() override;
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Registers a listener under a new random (version 4) UUID, gives it the
  // last event, and returns the id.
  std::string AddListenner(std::shared_ptr<EventListenner> listener);
  // Removes a listener; an unknown id is ignored.
  void DeleteListenner(const std::string& id);

  void Send(EventFramePtr event) override;
  base::SignalPtr StartPlaying() override;

  // The kavex.Broadcast service, to register on the gRPC server.
  grpc::Service* Service();

  // The last event given to Send, or none.
  EventFramePtr LastEvent() const;
  size_t ListenerCount() const;

 private:
  class BroadcastImpl;
  friend class BroadcastImpl;
  friend class grpcStreamWrapper;

  struct Watcher {
    std::shared_ptr<EventListenner> listener;
    std::shared_ptr<grpcStreamWrapper> stream;  // set for gRPC watchers
  };
  struct Target {
    std::string id;
    Watcher watcher;
  };

  // Delivers `event` to `targets` under the delivery bound and removes the
  // listeners that were aborted. watchersLock_ is held.
  void DeliverLocked(std::vector<Target> targets, const EventFramePtr& event, const char* failure_format);
  // Removes the gRPC watchers whose call has ended. watchersLock_ is held.
  void SweepLocked();
  // Called from a gRPC reaction when a watcher's call ended: never waits.
  void ForgetEnded();
  void Subscribe(std::shared_ptr<grpcStreamWrapper> stream, std::shared_ptr<const WatcherArrival> arrival);
  std::pair<GameSetup, base::Error> Setup() const;
  bool WaitMode() const;
  void StartGame();

  // Never change after construction.
  const base::Logger logger_;
  const config::Configuration gameConfig_;
  const BroadcasterOptions options_;
  base::ContextPtr startingCtx_;                              // set only in the "wait" mode
  base::CancelFunc startingTrigger_;                          // cancels startingCtx_
  const std::pair<base::ContextPtr, base::CancelFunc> life_;  // ends with the destructor
  std::unique_ptr<BroadcastImpl> service_;

  mutable std::mutex watchersLock_;
  std::map<std::string, Watcher> watchers_;  // guarded by watchersLock_
  EventFramePtr lastEvent_;                  // guarded by watchersLock_
  std::mt19937_64 shuffle_;                  // guarded by watchersLock_

  base::WorkerPool pool_;
  std::mutex threads_mu_;
  std::vector<std::thread> reminders_;  // guarded by threads_mu_
  base::WaitGroup subscriptions_;       // subscription threads still running
};

std::unique_ptr<Broadcaster> NewBroadcaster(base::Logger logger, config::Configuration config,
                                            BroadcasterOptions options = {});

// A watcher as a listener: the server stream of one OnEvent call. OnSend
// writes the frozen event bytes and returns once the transport took them, or
// the stream's error; StartSend does the same without waiting. Abort cancels the call with DEADLINE_EXCEEDED. The
// call's initial metadata goes out once the watcher is registered (with the
// last event, if any), so a client may wait for it to know it is subscribed.
class grpcStreamWrapper : public EventListenner, public std::enable_shared_from_this<grpcStreamWrapper> {
 public:
  grpcStreamWrapper(grpc::CallbackServerContext* context, std::string uuid, base::Duration limit);
  base::Error OnSend(const EventFramePtr& event) override;
  Delivery HowToDeliver() const override { return Delivery::kStart; }
  // Hands the frozen bytes to the transport; `done` comes with the write's
  // completion. One write at a time.
  void StartSend(const EventFramePtr& event, std::function<void(base::Error)> done) override;
  bool Abort(const std::string& reason) override;

  const std::string& Uuid() const { return uuid_; }
  bool Ended() const;
  // Sends the call's initial metadata unless an event went out already: the
  // watcher then knows it is subscribed.
  void Acknowledge();

  // Reactions of the call.
  void Bind(grpc::ServerWriteReactor<grpc::ByteBuffer>* reactor) { reactor_ = reactor; }
  void WriteDone(bool ok);
  void Cancelled();
  void Done();
  void Finish(grpc::Status status);

 private:
  grpc::CallbackServerContext* const context_;  // valid until the call is done
  const std::string uuid_;
  [[maybe_unused]] const base::Duration limit_;
  grpc::ServerWriteReactor<grpc::ByteBuffer>* reactor_ = nullptr;  // valid until Finish

  std::mutex send_mu_;  // one blocking OnSend at a time

  mutable std::mutex call_mu_;
  bool finished_ = false;    // guarded by call_mu_
  bool started_ = false;     // guarded by call_mu_: initial metadata or a write went out
  grpc::ByteBuffer buffer_;  // guarded by call_mu_: the write in flight

  mutable std::mutex mu_;
  std::function<void(base::Error)> done_;  // guarded by mu_: set while a write is in flight
  bool ended_ = false;                     // guarded by mu_: cancelled or done
};

}  // namespace kavex::diffuser
