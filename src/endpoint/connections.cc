/*
 * Turns a gRPC peer string or a socket address into the same canonical host and port key, so that
 * a call can find the context stored for its connection. PeerKey and PeerKeyOf both print through
 * V4Text and V6Text, which makes their results comparable. ConnectionTracker holds contexts by key
 * and remembers which peer strings led to which key, all under mu_.
 */
#include "endpoint/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>

namespace kavex::endpoint {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    // A complete escape is decoded, so %5B gives 5 * 16 + 11 = 91, an opening bracket. A malformed
    // or cut-off one is copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexDigit(text[i + 1]);
      const int lo = HexDigit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

std::optional<std::string> CanonicalPort(std::string_view port) {
  // Five digits at most keep value within 99999, so it cannot overflow. Printing the number drops
  // leading zeros: 00080 becomes 80.
  if (port.empty() || port.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return std::to_string(value);
}

std::string V4Text(const in_addr& a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string V6Text(const in6_addr& a) {
  // An IPv4 peer on a dual-stack socket appears as a mapped IPv6 address; printing its last four
  // bytes as IPv4 gives both forms one key.
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4{};
    std::memcpy(&v4, &a.s6_addr[12], 4);
    return V4Text(v4);
  }
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &a, buf, sizeof buf);
  return std::string("[") + buf + "]";
}

}  // namespace

// Copies the map before adding, so contexts that share the old one do not change.
ConnContext ConnContext::With(std::string key, std::any value) const {
  auto values = values_ ? std::make_shared<std::map<std::string, std::any, std::less<>>>(*values_)
                        : std::make_shared<std::map<std::string, std::any, std::less<>>>();
  (*values)[std::move(key)] = std::move(value);
  ConnContext out;
  out.values_ = std::move(values);
  return out;
}

std::optional<std::string> PeerKey(std::string_view grpc_peer) {
  std::string text = PercentDecode(grpc_peer);
  std::string_view rest = text;
  for (std::string_view scheme : {"ipv4:", "ipv6:"}) {
    if (rest.substr(0, scheme.size()) == scheme) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  std::string host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    host = std::string(rest.substr(1, close - 1));
    port = rest.substr(close + 2);
  } else {
    // Without brackets the last colon starts the port, which leaves the colons of a bare IPv6 host
    // intact.
    const size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(rest.substr(0, colon));
    port = rest.substr(colon + 1);
  }
  // inet_pton rejects a zone suffix, and PeerKeyOf's key has none.
  if (const size_t zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  auto canonical_port = CanonicalPort(port);
  if (!canonical_port) return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return V4Text(v4) + ":" + *canonical_port;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return V6Text(v6) + ":" + *canonical_port;
  return std::nullopt;
}

std::optional<std::string> PeerKeyOf(const sockaddr* addr, socklen_t len) {
  if (addr == nullptr) return std::nullopt;
  // The length is tested before the cast, so a truncated address is not read past its end.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    return V4Text(in->sin_addr) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    return V6Text(in6->sin6_addr) + ":" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

uint64_t ConnectionTracker::Add(const std::string& key, ConnContext ctx) {
  absl::MutexLock lock(&mu_);
  const uint64_t id = next_id_++;
  entries_.insert_or_assign(key, Entry{id, std::move(ctx)});
  return id;
}

// The id guards a reused key: if Add replaced entry 7 with 8, the late removal of 7 must not drop
// 8. Peer strings cached for the key go with the entry.
void ConnectionTracker::Remove(const std::string& key, uint64_t id) {
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.id != id) return;
  entries_.erase(it);
  for (auto p = peerKeys_.begin(); p != peerKeys_.end();) {
    if (p->second == key) {
      peerKeys_.erase(p++);
    } else {
      ++p;
    }
  }
}

ConnContext ConnectionTracker::Lookup(std::string_view grpc_peer) const {
  {
    absl::MutexLock lock(&mu_);
    if (auto known = peerKeys_.find(absl::string_view(grpc_peer.data(), grpc_peer.size())); known != peerKeys_.end()) {
      auto it = entries_.find(known->second);
      if (it != entries_.end()) return it->second.ctx;
    }
  }
  auto key = PeerKey(grpc_peer);
  if (!key) return {};
  absl::MutexLock lock(&mu_);
  auto it = entries_.find(*key);
  if (it == entries_.end()) return {};
  // Parsing ran without mu_, so the entry had to be looked up under the lock. Caching only beside
  // a live entry lets Remove clear the string later.
  peerKeys_.insert_or_assign(std::string(grpc_peer), *key);
  return it->second.ctx;
}

size_t ConnectionTracker::Size() const {
  absl::MutexLock lock(&mu_);
  return entries_.size();
}

}  // namespace kavex::endpoint
