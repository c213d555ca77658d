// The event broker `EventBroker`: the web viewer's only link to the match.
//
// In the server's own process (the play and replay commands) it reads the
// match setup from the Broadcast service over an in-process channel
// (Config::LocalCalls) and takes the events straight from the broadcaster,
// as a listener of its own (Config::LocalEvents). Otherwise it follows the
// match like any outside watcher: it dials the server's gRPC port, reads
// the setup and subscribes to the events under the watcher id "frontend",
// its OnEvent call carrying the metadata "x-kavex-watcher: broker"
// (kBrokerWatcherKey/Value), so that a server can tell a broker's
// subscription apart from other watchers (a replay waits for a real
// spectator, not for a broker). The controls (StartGame, the Remote client)
// always dial the port.
//
// Every event becomes a frame (createFrame). Frames go through a buffer of
// 5000, are paced (8 s after a goal, at most 40 state changes a second;
// neither in development mode) and are handed to one bounded queue of 100
// per browser; a browser whose queue is full is dropped. A lost link is
// announced to every browser ("connection_lots"), retried every second, and
// announced again when it is back ("connection_reestablished").
//
// The receiving task never waits on the buffer: when it is full, the oldest
// "state_change" frames are dropped (never goals, game over, joins, leaves,
// breakpoints, releases or connection frames), so the match never waits for
// the broker and the server never cuts the broker off as a slow watcher
// because of its own pacing.
//
// Thread-safety: every public operation may be called from any thread. Start
// runs once, on the service manager's thread; Stop from another one. The
// destructor waits for the threads the broker started; call it after Start
// has returned.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/logger.h"
#include "broadcast.grpc.pb.h"
#include "frontend/frames.h"
#include "metrics/server_metrics.h"
#include "remote.grpc.pb.h"
#include "rules/event_listener.h"
#include "tasks/life.h"
#include "tasks/manager.h"

namespace kavex::frontend {

inline constexpr const char* kWatcherID = "frontend";
// Metadata sent with the broker's OnEvent call.
inline constexpr const char* kBrokerWatcherKey = "x-kavex-watcher";
inline constexpr const char* kBrokerWatcherValue = "broker";

// Runs the function it is given with an in-process channel to a gRPC
// server of this process and returns true while that server serves; returns
// false without running it otherwise (GrpcHost::WithInProcessChannel).
using InProcessCalls = std::function<bool(const std::function<void(const std::shared_ptr<grpc::Channel>&)>&)>;

// Subscribes a listener to the events of a match of this very process (as
// Broadcaster::AddListener does) and returns what ends the subscription.
using LocalSubscription = std::function<std::function<void()>(std::shared_ptr<rules::EventListener>)>;

// Connection settings of the broker.
struct Config {
  std::string GRPCAddress;  // ":5000" (the local host) or "host:port"
  bool GRPCInsecure = true;
  bool StaysIfDisconnected = true;
  // When set, the broker reads the setup from a server of this very process
  // without a connection, through LocalCalls (while it answers false, the
  // attempt waits for the server like a dial does, up to the connect
  // timeout). The controls (StartGame, GetRemote), and the OnEvent call
  // when there is no LocalEvents, go to GRPCAddress, dialed when first used.
  InProcessCalls LocalCalls;
  // When set too, the events of each cycle come from this subscription
  // rather than from an OnEvent call: the broker then costs the match a
  // hand-over of each event, not one more gRPC stream (serialised, woken
  // on both sides for every event). The cycle lasts until the broker is
  // told to die.
  LocalSubscription LocalEvents;
};

// The broker's fixed values; tests make the durations short.
struct EventBrokerOptions {
  base::Duration ConnectTimeout = std::chrono::seconds(3);  // dial plus setup; also StartGame
  base::Duration RetryPause = std::chrono::seconds(1);
  int MaxAttempts = 10;  // in a row, when StaysIfDisconnected is false
  size_t BufferCapacity = 5000;
  size_t ConsumerCapacity = 100;
  double StateChangesPerSecond = 40;
  base::Duration GoalPause = std::chrono::seconds(8);
  base::Duration ResendDelay = std::chrono::seconds(1);
  // Called (on the request's thread) each time a browser opens its event
  // stream, with the browser's id.
  std::function<void(const std::string&)> OnStreamOpened;
  // Where the browsers and the dropped frames are counted; none: into a set
  // nobody reads.
  std::shared_ptr<metrics::ViewerMetrics> Metrics;
  // Called (on the broker's thread) with the type of every frame of the
  // match once it has been handed to the browsers' queues.
  std::function<void(const std::string&)> OnFramePassedOn;
};

// What the HTTP front end needs of the broker.
class AppBroker {
 public:
  virtual ~AppBroker() = default;
  virtual base::Result<FrontEndSet> GetGameConfig(const std::string& id) = 0;
  // Absent before the first successful connection.
  virtual std::shared_ptr<kavex::Remote::StubInterface> GetRemote() = 0;
  virtual base::Error StartGame(const std::string& id) = 0;
  virtual std::shared_ptr<FrameQueue> StreamEventsTo(const std::string& id) = 0;
  // The stream of browser `id` that read `queue` has ended: the queue is
  // fed no more (a queue registered under the same id since stays).
  virtual void StopStreamingTo(const std::string& id, const std::shared_ptr<FrameQueue>& queue) = 0;
};

// The setup a broker holds before its first connection: both teams with
// empty names and avatars and black colours.
GameSetup PlaceholderSetup();

class EventBroker : public AppBroker, public tasks::Task {
 public:
  // `logger` is the broker's own ("broker").
  EventBroker(Config config, base::Logger logger, EventBrokerOptions options = {});
  ~EventBroker() override ABSL_LOCKS_EXCLUDED(resendMu_);
  EventBroker(const EventBroker&) = delete;
  EventBroker& operator=(const EventBroker&) = delete;

  // Task "http-binder": the connection cycle until told to die.
  std::string Name() const override { return "http-binder"; }
  base::Error Start() override;
  base::Error Stop(const base::ContextPtr& ctx) override;

  base::Result<FrontEndSet> GetGameConfig(const std::string& id) override ABSL_LOCKS_EXCLUDED(consumersMu_, resendMu_);
  std::shared_ptr<kavex::Remote::StubInterface> GetRemote() override ABSL_LOCKS_EXCLUDED(consumersMu_);
  base::Error StartGame(const std::string& id) override ABSL_LOCKS_EXCLUDED(consumersMu_);
  std::shared_ptr<FrameQueue> StreamEventsTo(const std::string& id) override ABSL_LOCKS_EXCLUDED(consumersMu_);
  void StopStreamingTo(const std::string& id, const std::shared_ptr<FrameQueue>& queue) override
      ABSL_LOCKS_EXCLUDED(consumersMu_);

  // The last frame that went to the browsers.
  FramePtr LastUpdate() const ABSL_LOCKS_EXCLUDED(consumersMu_);
  size_t ConsumerCount() const ABSL_LOCKS_EXCLUDED(consumersMu_);

 private:
  class FrameBuffer;
  class EventReader;
  class LocalFeed;
  struct Cycle;

  base::Error connect(const base::ContextPtr& ctx) ABSL_LOCKS_EXCLUDED(consumersMu_);
  // A ready channel to the server, or the reason there is none in time.
  base::Result<std::shared_ptr<grpc::Channel>> dial(const base::ContextPtr& ctx);
  // A channel to GRPCAddress that connects when first used.
  std::shared_ptr<grpc::Channel> lazyChannel() const;
  void broadcast(Cycle& cycle) ABSL_LOCKS_EXCLUDED(consumersMu_);
  // One cycle fed by Config::LocalEvents, on the calling thread.
  void followLocally(Cycle& cycle) ABSL_LOCKS_EXCLUDED(consumersMu_);
  void drainBuffer(Cycle& cycle) ABSL_LOCKS_EXCLUDED(consumersMu_);
  void sendToAll(const FramePtr& frame) ABSL_LOCKS_EXCLUDED(consumersMu_);
  void dropConsumer(const std::string& id, const std::shared_ptr<FrameQueue>& queue) ABSL_LOCKS_EXCLUDED(consumersMu_);
  void dropAllConsumers() ABSL_LOCKS_EXCLUDED(consumersMu_);
  void broadcastConnectionLost() ABSL_LOCKS_EXCLUDED(consumersMu_);
  void broadcastConnectionRees() ABSL_LOCKS_EXCLUDED(consumersMu_);
  void broadcastConnectionFrame(const char* type, const char* state) ABSL_LOCKS_EXCLUDED(consumersMu_);
  // Sleeps `d` unless the task is told to die or `ctx` ends; false then.
  bool Pause(base::Duration d, const base::ContextPtr& ctx);
  void ResendLoop() ABSL_LOCKS_EXCLUDED(consumersMu_, resendMu_);
  // Waits until the earliest re-send is due and takes it; none once closing.
  std::optional<std::string> NextResend() ABSL_LOCKS_EXCLUDED(resendMu_);

  // Never change after construction.
  const Config config_;
  const base::Logger Logger_;
  const EventBrokerOptions options_;
  const std::unique_ptr<tasks::Process> process_;

  mutable absl::Mutex consumersMu_;
  std::unordered_map<std::string, std::shared_ptr<FrameQueue>> consumers_ ABSL_GUARDED_BY(consumersMu_);
  FramePtr lastUpdate_ ABSL_GUARDED_BY(consumersMu_);
  std::shared_ptr<const GameSetup> gameSetup_ ABSL_GUARDED_BY(consumersMu_);
  std::shared_ptr<grpc::Channel> producerConn_ ABSL_GUARDED_BY(consumersMu_);
  std::shared_ptr<kavex::Broadcast::StubInterface> producer_ ABSL_GUARDED_BY(consumersMu_);
  std::shared_ptr<kavex::Remote::StubInterface> remoteConn_ ABSL_GUARDED_BY(consumersMu_);

  // The delayed re-sends after setup requests, on one thread.
  absl::Mutex resendMu_;
  std::multimap<base::TimePoint, std::string> resends_ ABSL_GUARDED_BY(resendMu_);
  bool closing_ ABSL_GUARDED_BY(resendMu_) = false;
  std::thread resendThread_;
};

}  // namespace kavex::frontend
