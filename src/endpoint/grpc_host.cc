/*
 * Accepts TCP connections from a listener, passes their sockets to a gRPC server and reports to an
 * observer when they begin and end. Serve runs the accept loop on its caller's thread, while a
 * watcher thread polls a duplicate of each socket to notice its end. A connection is tagged,
 * entered in the tracker and recorded in conns_ before gRPC gets it; its tracker entry outlives it
 * by a grace period. connMu_ guards what the two threads share. Serve runs once per host, and
 * Stop, called from another thread, returns when Serve is done.
 */
#include "endpoint/grpc_host.h"

#include <absl/time/time.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace kavex::endpoint {
namespace {

// An event with this value ends WatchLoop, so no connection may have the id 0.
constexpr uint64_t kWakeId = 0;

// Gives the socket's peer or local address as key text, or an empty string on failure, which
// AcceptOne takes as a peer that has already left.
std::string SocketName(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  const int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                      : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return {};
  return PeerKeyOf(reinterpret_cast<sockaddr*>(&addr), len).value_or("");
}

int MillisUntil(base::TimePoint when) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - base::Clock::now()).count();
  // The cast drops fractions, so 1 is added to avoid waking too early: 4.7 ms left becomes 4, then
  // 5. A time 10 ms past gives -9, clamped to 0. After the cap of a minute the caller simply
  // computes again.
  return static_cast<int>(std::clamp<int64_t>(left + 1, 0, 60'000));
}

}  // namespace

GrpcHost::GrpcHost(std::vector<grpc::Service*> services, ConnectionObserver& observer,
                   std::shared_ptr<ConnectionTracker> tracker, base::Logger logger, GrpcHostOptions options)
    : services_(std::move(services)),
      observer_(observer),
      tracker_(std::move(tracker)),
      logger_(std::move(logger)),
      options_(options) {}

GrpcHost::~GrpcHost() { Stop(); }

size_t GrpcHost::OpenConnections() const {
  absl::MutexLock lock(&connMu_);
  return conns_.size();
}

bool GrpcHost::WithInProcessChannel(const std::function<void(const std::shared_ptr<grpc::Channel>&)>& start) {
  // The shared lock is held while `start` runs, and Serve takes it exclusively before it shuts
  // down. `start` must therefore not call Stop, which would wait for Serve while Serve waits for
  // this lock.
  absl::ReaderMutexLock lock(&inprocMu_);
  if (!inproc_) return false;
  start(inproc_);
  return true;
}

void GrpcHost::Stop() {
  base::Listener* listener = nullptr;
  {
    absl::MutexLock lock(&serveMu_);
    // Set before the listener is closed, so that Serve sees the failed Accept as a requested stop
    // and returns no error.
    stop_requested_ = true;
    listener = listener_;
  }
  if (listener != nullptr) listener->Close();  // wakes a blocked Accept; closing twice is harmless
  const auto not_serving = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(serveMu_) { return !serving_; };
  // Acquires the lock once serving_ is false. If Serve never started, that holds at once.
  absl::MutexLock lock(&serveMu_, absl::Condition(&not_serving));
}

base::Error GrpcHost::Serve(base::Listener& listener) {
  {
    absl::MutexLock lock(&serveMu_);
    if (served_) return base::Error::New("grpc server already served");
    served_ = true;
    // A Stop that came first wins: Serve returns without an error and never accepts.
    if (stop_requested_) return {};
    serving_ = true;
    listener_ = &listener;
  }
  // Clearing serving_ releases a waiting Stop, so on each path this comes last, when the server
  // and the watcher are gone.
  auto finish = [this](base::Error err) {
    {
      absl::MutexLock lock(&serveMu_);
      serving_ = false;
      listener_ = nullptr;
    }
    return err;
  };

  grpc::ServerBuilder builder;
  for (grpc::Service* service : services_) {
    if (service != nullptr) builder.RegisterService(service);
  }
  builder.AddChannelArgument(
      GRPC_ARG_KEEPALIVE_TIME_MS,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.KeepaliveTime).count()));
  builder.AddChannelArgument(
      GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
      static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(options_.KeepaliveTimeout).count()));
  // gRPC opens no port of its own here; it serves the sockets that AcceptOne hands over.
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return finish(base::Error::New("failed to start the grpc server"));

  SetUpWatcher();
  {
    absl::MutexLock lock(&inprocMu_);
    inproc_ = server->InProcessChannel(grpc::ChannelArguments());
  }

  base::Error result;
  base::Duration backoff = std::chrono::milliseconds(5);
  for (;;) {
    {
      absl::MutexLock lock(&serveMu_);
      if (stop_requested_) break;
    }
    base::Result<int> fd = listener.Accept();
    if (fd.ok()) {
      backoff = std::chrono::milliseconds(5);
      AcceptOne(*fd, *acceptor);
      continue;
    }
    absl::MutexLock lock(&serveMu_);
    if (stop_requested_ || base::Is(fd.error(), base::Listener::ErrClosed())) {
      // A listener closed by someone other than Stop ends the loop too, but then its error is
      // returned.
      if (!stop_requested_) result = fd.error();
      break;
    }
    // Out of descriptors or memory: wait and try again, as long as not stopped.
    logger_.Error("failed to accept a grpc connection", {{"error", fd.error()}});
    // Sleeps with serveMu_ released and wakes early on a stop. The pauses run 5, 10, 20 ms and so
    // on up to 640, then stay at 1 s until an accept succeeds.
    serveMu_.AwaitWithTimeout(absl::Condition(&stop_requested_), absl::FromChrono(backoff));
    backoff = std::min<base::Duration>(backoff * 2, std::chrono::seconds(1));
  }

  {
    absl::MutexLock lock(&inprocMu_);  // waits for the calls being started
    inproc_.reset();
  }
  // Calls still running when the grace is over are cancelled. The watcher keeps reporting ends
  // meanwhile; it is joined before EndAll handles what remains.
  server->Shutdown(std::chrono::system_clock::now() +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.ShutdownGrace));
  server.reset();
  acceptor.reset();
  TearDownWatcher();
  EndAll();
  return finish(result);
}

void GrpcHost::AcceptOne(int fd, grpc::experimental::ExternalConnectionAcceptor& acceptor) {
  // gRPC expects a non-blocking socket; turn Nagle off as its own accept does.
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  ConnInfo info{SocketName(fd, true), SocketName(fd, false)};
  if (info.remote.empty()) {  // the peer is already gone
    close(fd);
    return;
  }
  // gRPC will own `fd` and close it when it likes, so the watcher needs a descriptor of its own.
  const int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup_fd < 0) {
    logger_.Error("refusing a grpc connection: cannot watch it", {{"error", std::string(std::strerror(errno))}});
    close(fd);
    return;
  }

  // Tagging and tracking come before gRPC gets the socket, so that the first call on it already
  // finds its connection.
  ConnContext ctx = observer_.TagConn(ConnContext{}, info);
  const uint64_t tracker_id = tracker_->Add(info.remote, ctx);
  observer_.HandleConn(ctx, ConnEvent{ConnEvent::Kind::kBegin, false});

  uint64_t id = 0;
  {
    absl::MutexLock lock(&connMu_);
    // Ids count up and are not reused, so a late event cannot hit a newer connection. The entry is
    // stored before epoll can report it, because EndConn ignores unknown ids.
    id = next_conn_id_++;
    conns_.emplace(id, Conn{dup_fd, info.remote, tracker_id, ctx});
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP | EPOLLHUP;
  ev.data.u64 = id;
  if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, dup_fd, &ev) != 0) {
    logger_.Error("cannot watch a grpc connection", {{"error", std::string(std::strerror(errno))}});
    EndConn(id);
  }

  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
  params.listener_fd = -1;
  params.fd = fd;  // gRPC owns it from here
  acceptor.HandleNewConnection(&params);
}

void GrpcHost::SetUpWatcher() {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeId;
  epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
  watcher_ = std::thread([this] { WatchLoop(); });
}

void GrpcHost::TearDownWatcher() {
  const uint64_t one = 1;
  // Makes the eventfd readable, which wakes the watcher even when it waits without a timeout. The
  // descriptors are closed after the join, when nobody polls them.
  [[maybe_unused]] auto n = write(wake_fd_, &one, sizeof one);
  if (watcher_.joinable()) watcher_.join();
  close(wake_fd_);
  close(epoll_fd_);
  wake_fd_ = epoll_fd_ = -1;
}

void GrpcHost::WatchLoop() {
  epoll_event events[32];
  for (;;) {
    // -1 waits without limit; with removals pending, the nearest one sets the timeout.
    int timeout = -1;
    {
      absl::MutexLock lock(&connMu_);
      for (const auto& r : removals_)
        timeout = timeout < 0 ? MillisUntil(r.when) : std::min(timeout, MillisUntil(r.when));
    }
    const int n = epoll_wait(epoll_fd_, events, 32, timeout);
    if (n < 0 && errno != EINTR) {
      logger_.Error("connection watcher failed", {{"error", std::string(std::strerror(errno))}});
      return;
    }
    for (int i = 0; i < n; i++) {
      if (events[i].data.u64 == kWakeId) return;
      EndConn(events[i].data.u64);
    }
    std::vector<PendingRemoval> due;
    {
      absl::MutexLock lock(&connMu_);
      const auto now = base::Clock::now();
      // Moves the entries that are not yet due to the front, so the tail from `split` on is what
      // gets removed.
      auto split = std::partition(removals_.begin(), removals_.end(), [&](const auto& r) { return r.when > now; });
      due.assign(split, removals_.end());
      removals_.erase(split, removals_.end());
    }
    for (const auto& r : due) tracker_->Remove(r.key, r.tracker_id);
  }
}

void GrpcHost::EndConn(uint64_t id) {
  Conn conn;
  {
    absl::MutexLock lock(&connMu_);
    auto it = conns_.find(id);
    // Whoever erases the entry reports the end; a second call for the same id stops here.
    if (it == conns_.end()) return;
    conn = std::move(it->second);
    conns_.erase(it);
    removals_.push_back(PendingRemoval{base::Clock::now() + options_.EndGrace, conn.key, conn.tracker_id});
  }
  // Closing the duplicate alone would not end the watch while gRPC's descriptor still refers to
  // the same socket, so it is removed explicitly.
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, conn.dup_fd, nullptr);
  close(conn.dup_fd);
  observer_.HandleConn(conn.ctx, ConnEvent{ConnEvent::Kind::kEnd, false});
}

void GrpcHost::EndAll() {
  std::map<uint64_t, Conn> left;
  std::vector<PendingRemoval> removals;
  {
    absl::MutexLock lock(&connMu_);
    // Takes both lists under the lock and works on them outside it, so the observer is not called
    // with connMu_ held. The grace period no longer applies: pending removals are carried out at
    // once.
    left.swap(conns_);
    removals.swap(removals_);
  }
  for (auto& [id, conn] : left) {
    close(conn.dup_fd);
    observer_.HandleConn(conn.ctx, ConnEvent{ConnEvent::Kind::kEnd, false});
    tracker_->Remove(conn.key, conn.tracker_id);
  }
  for (const auto& r : removals) tracker_->Remove(r.key, r.tracker_id);
}

}  // namespace kavex::endpoint
