// The gRPC server of the program, with connection tracking.
//
// GrpcHost serves a list of services on connections it accepts itself from a
// base::Listener. For every accepted socket, before gRPC reads from it:
//   1. the peer's address becomes the connection's key (connections.h);
//   2. the ConnectionObserver numbers it (TagConn) and the values go into the
//      ConnectionTracker under the key;
//   3. the observer hears of its begin (HandleConn);
//   4. a duplicate of the socket is watched with epoll for the hang-up
//      (EPOLLRDHUP|EPOLLHUP): the peer closed, or gRPC shut the socket down
//      (gRPC shuts a socket down before closing it, which the duplicate sees);
//   5. the socket goes to gRPC through the external connection acceptor.
// At the hang-up the duplicate is closed at once (so the socket really goes
// away when gRPC closes it), the observer hears of the end, and the tracker
// entry is removed after `EndGrace` unless a new connection from the same
// address took it over.
//
// Server reflection: grpc::reflection::InitProtoReflectionServerBuilderPlugin()
// called once before Serve adds the reflection service to this host too.
//
// Server keepalive pings are on, so a peer that vanished without closing is
// found and its connection ended.
//
// A client living in this very process may skip the sockets: it starts its
// calls on an in-process channel straight into the running server
// (WithInProcessChannel). Such calls have no connection, so neither the
// tracker nor the observer hear of them (a player cannot join that way).
// gRPC of this platform crashes when a call is started on an in-process
// channel once its server has shut down, so the channel is lent for the
// start of calls only, under a lock the shutdown waits for; calls started
// end at the shutdown like any other.
//
// Thread-safety: Stop may be called from any thread while Serve runs, and
// before it; Serve runs once. The services and the observer are borrowed and
// must outlive the host.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/listener.h"
#include "base/logger.h"
#include "base/signal.h"
#include "endpoint/connections.h"
#include "tasks/grpc_server.h"

namespace kavex::endpoint {

struct GrpcHostOptions {
  // How long the tracker keeps a closed connection's entry, for calls of that
  // connection that start after its end was seen.
  base::Duration EndGrace = std::chrono::seconds(5);
  // Calls still open at Stop are cancelled after this.
  base::Duration ShutdownGrace = std::chrono::seconds(1);
  // Server keepalive: a ping after this much silence, and the connection ends
  // when the ping is not answered within KeepaliveTimeout.
  base::Duration KeepaliveTime = std::chrono::seconds(30);
  base::Duration KeepaliveTimeout = std::chrono::seconds(10);
};

class GrpcHost : public tasks::GrpcServer {
 public:
  // `services` are registered in the order given (nullptr entries are
  // skipped). `logger` receives the host's own failures.
  GrpcHost(std::vector<grpc::Service*> services, ConnectionObserver& observer,
           std::shared_ptr<ConnectionTracker> tracker, base::Logger logger = {}, GrpcHostOptions options = {});
  ~GrpcHost() override;
  GrpcHost(const GrpcHost&) = delete;
  GrpcHost& operator=(const GrpcHost&) = delete;

  // Serves until Stop; no error then. Stop closes `listener`.
  base::Error Serve(base::Listener& listener) override ABSL_LOCKS_EXCLUDED(serveMu_, connMu_);
  // Closes the listener, cancels the calls still open after ShutdownGrace,
  // and returns once Serve has returned (at once when Serve never ran).
  void Stop() override ABSL_LOCKS_EXCLUDED(serveMu_);

  // Connections accepted and not yet ended.
  size_t OpenConnections() const ABSL_LOCKS_EXCLUDED(connMu_);

  // While the server serves (from the moment its services answer until its
  // shutdown begins), runs `start` with an in-process channel to it and
  // returns true; returns false without running it otherwise. `start`
  // starts calls on the channel (the calls may outlive it) and must not
  // keep the lock long: the shutdown waits for it.
  bool WithInProcessChannel(const std::function<void(const std::shared_ptr<grpc::Channel>&)>& start)
      ABSL_LOCKS_EXCLUDED(inprocMu_);

 private:
  struct Conn {
    int dup_fd;
    std::string key;
    uint64_t tracker_id;
    ConnContext ctx;
  };
  struct PendingRemoval {
    base::TimePoint when;
    std::string key;
    uint64_t tracker_id;
  };

  void AcceptOne(int fd, grpc::experimental::ExternalConnectionAcceptor& acceptor) ABSL_LOCKS_EXCLUDED(connMu_);
  void WatchLoop() ABSL_LOCKS_EXCLUDED(connMu_);
  void EndConn(uint64_t id) ABSL_LOCKS_EXCLUDED(connMu_);
  void EndAll() ABSL_LOCKS_EXCLUDED(connMu_);
  void SetUpWatcher();
  void TearDownWatcher();

  // Never change after construction.
  const std::vector<grpc::Service*> services_;
  ConnectionObserver& observer_;
  const std::shared_ptr<ConnectionTracker> tracker_;
  const base::Logger logger_;
  const GrpcHostOptions options_;

  absl::Mutex serveMu_;
  bool serving_ ABSL_GUARDED_BY(serveMu_) = false;
  bool served_ ABSL_GUARDED_BY(serveMu_) = false;  // Serve ran already
  bool stop_requested_ ABSL_GUARDED_BY(serveMu_) = false;
  base::Listener* listener_ ABSL_GUARDED_BY(serveMu_) = nullptr;

  absl::Mutex inprocMu_;
  std::shared_ptr<grpc::Channel> inproc_ ABSL_GUARDED_BY(inprocMu_);  // while serving

  mutable absl::Mutex connMu_;
  std::map<uint64_t, Conn> conns_ ABSL_GUARDED_BY(connMu_);
  std::vector<PendingRemoval> removals_ ABSL_GUARDED_BY(connMu_);
  uint64_t next_conn_id_ ABSL_GUARDED_BY(connMu_) = 1;

  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread watcher_;
};

}  // namespace kavex::endpoint
