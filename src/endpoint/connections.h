// Which transport connection a gRPC call arrived on.
//
// The gRPC library of this platform tells a call its peer address
// (ServerContext::peer(), "ipv4:127.0.0.1:40123") but offers no hook on
// connections. The GrpcHost (grpc_host.h) therefore accepts the sockets
// itself: it numbers each connection through a ConnectionObserver before gRPC
// sees a byte of it, records the connection's values in a ConnectionTracker
// under the peer's address, and reports the connection's end. A handler finds
// the values of its connection with ConnectionTracker::Lookup(peer).
//
// A peer address is unique among the open connections of a host, and the host
// keeps every accepted socket open (a duplicate of it) until the peer hangs
// up, so no two live connections can share a tracker entry. An entry stays a
// few seconds after the end (for calls still queued from that connection) and
// is replaced at once by a new connection from the same address.
//
// Thread-safety: ConnContext is an immutable value; ConnectionTracker may be
// used from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/container/flat_hash_map.h>
#include <absl/synchronization/mutex.h>
#include <sys/socket.h>

#include <any>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kavex::endpoint {

// Values attached to one transport connection (its "context"), keyed by
// text. Immutable: With returns an extended copy.
class ConnContext {
 public:
  ConnContext With(std::string key, std::any value) const;

  // The value under `key` when it exists and has type T.
  template <typename T>
  std::optional<T> Value(std::string_view key) const {
    if (!values_) return std::nullopt;
    auto it = values_->find(key);
    if (it == values_->end()) return std::nullopt;
    if (const T* v = std::any_cast<T>(&it->second)) return *v;
    return std::nullopt;
  }

  bool Empty() const { return !values_ || values_->empty(); }

 private:
  std::shared_ptr<const std::map<std::string, std::any, std::less<>>> values_;
};

// What is known of a connection when it is accepted.
struct ConnInfo {
  std::string remote;  // the peer's address, "127.0.0.1:40123" or "[::1]:40123"
  std::string local;   // the address it was accepted on
};

// A connection began or ended. `client` is always false on a server.
struct ConnEvent {
  enum class Kind { kBegin, kEnd };
  Kind kind = Kind::kBegin;
  bool client = false;
};

// Called by the host for every accepted connection, never by clients.
class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  // Once per connection, before any call on it: the connection's values.
  virtual ConnContext TagConn(const ConnContext& ctx, const ConnInfo& info) = 0;
  // The begin and the end of a connection, with the values TagConn gave.
  virtual void HandleConn(const ConnContext& ctx, const ConnEvent& event) = 0;
};

// The canonical form of a peer address: "127.0.0.1:5555" for IPv4 (also for
// an IPv4-mapped IPv6 address), "[::1]:5555" for IPv6, without zone.
// PeerKey reads gRPC's peer text ("ipv4:127.0.0.1:5555", "ipv6:[::1]:5555",
// percent-encoded or not); PeerKeyOf a socket address. None when the text is
// not an IP address with a port.
std::optional<std::string> PeerKey(std::string_view grpc_peer);
std::optional<std::string> PeerKeyOf(const sockaddr* addr, socklen_t len);

// Peer key -> values of the connection that has it.
class ConnectionTracker {
 public:
  // Records `ctx` under `key`, replacing any older entry; returns the entry's
  // identity for Remove.
  uint64_t Add(const std::string& key, ConnContext ctx) ABSL_LOCKS_EXCLUDED(mu_);
  // Removes the entry under `key` if it is still the one `id` names.
  void Remove(const std::string& key, uint64_t id) ABSL_LOCKS_EXCLUDED(mu_);
  // The values of the connection a call came on, from the call's peer text;
  // empty when the connection is not known.
  ConnContext Lookup(std::string_view grpc_peer) const ABSL_LOCKS_EXCLUDED(mu_);
  size_t Size() const ABSL_LOCKS_EXCLUDED(mu_);

 private:
  struct Entry {
    uint64_t id;
    ConnContext ctx;
  };
  mutable absl::Mutex mu_;
  absl::flat_hash_map<std::string, Entry> entries_ ABSL_GUARDED_BY(mu_);
  // gRPC's peer text -> its key, for the keys in entries_: a handler looks
  // its connection up on every call, the text is parsed once.
  mutable absl::flat_hash_map<std::string, std::string> peerKeys_ ABSL_GUARDED_BY(mu_);
  uint64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
};

}  // namespace kavex::endpoint
