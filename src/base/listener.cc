/*
 * Opens a TCP listening socket from a textual address and hands out accepted connections until it
 * is closed. Listen does all the parsing and binding, so a Listener object exists only once its
 * socket is listening. Accept and Close share the atomic fd_, where -1 means closed, and a pipe:
 * Close sets fd_ to -1 and then writes a byte, which ends the poll that Accept blocks in.
 */
#include "base/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace kavex::base {
namespace {

// The system's error text in lower case, as network errors are usually shown.
std::string ErrnoText() {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error SysError(const char* op) { return Error::New(Sprintf("%s: %s", op, ErrnoText())); }

}  // namespace

const Error& Listener::ErrClosed() {
  static const Error kErr = Error::New("use of closed network connection");
  return kErr;
}

Result<std::unique_ptr<Listener>> Listener::Listen(const std::string& address) {
  // The last colon splits host from port, since an IPv6 host has colons of its own: "[::1]:0"
  // gives "[::1]" and "0".
  const auto colon = address.rfind(':');
  if (colon == std::string::npos) return Error::New(Sprintf("listen tcp %s: missing port in address", address));
  std::string host = address.substr(0, colon);
  const std::string port_text = address.substr(colon + 1);
  char* end = nullptr;
  const long port = std::strtol(port_text.c_str(), &end, 10);
  // The empty test is needed because strtol reads "" as 0, which would pass as a request for a
  // free port.
  if (port_text.empty() || *end != '\0' || port < 0 || port > 65535) {
    return Error::New(Sprintf("listen tcp %s: invalid port", address));
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  int fd = -1;
  sockaddr_storage storage{};
  socklen_t len = 0;
  const bool any = host.empty();
  in6_addr v6{};
  in_addr v4{};
  if (any || inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
      int off = 0;
      // With V6ONLY off, the IPv6 wildcard socket also takes IPv4 connections.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
      sa->sin6_family = AF_INET6;
      sa->sin6_port = htons(static_cast<uint16_t>(port));
      sa->sin6_addr = any ? in6addr_any : v6;
      len = sizeof(sockaddr_in6);
    } else if (!any) {
      return Error::New(Sprintf("listen tcp %s: %s", address, ErrnoText()));
    }
  }
  // Reached for an IPv4 host, or for an empty host when no IPv6 socket could be made. Only numeric
  // addresses are understood: "localhost" ends as "unknown host".
  if (fd < 0) {
    if (!any && inet_pton(AF_INET, host.c_str(), &v4) != 1) {
      return Error::New(Sprintf("listen tcp %s: unknown host", address));
    }
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::New(Sprintf("listen tcp %s: %s", address, ErrnoText()));
    auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    sa->sin_addr.s_addr = any ? htonl(INADDR_ANY) : v4.s_addr;
    len = sizeof(sockaddr_in);
  }
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0 || listen(fd, SOMAXCONN) != 0) {
    // The text is built before close(), which may overwrite errno.
    Error err = Error::New(Sprintf("listen tcp %s: bind: %s", address, ErrnoText()));
    close(fd);
    return err;
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Asks the kernel for the bound port, as port 0 in the request leaves the choice to it.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bound_len);
  const int real_port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                    : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::string shown = address.substr(0, colon);
  return std::unique_ptr<Listener>(new Listener(fd, shown, real_port));
}

Listener::Listener(int fd, std::string host, int port) : fd_(fd), host_(std::move(host)), port_(port) {
  // Without a pipe both ends stay -1, and Accept then polls the socket alone.
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

Listener::~Listener() {
  // Close comes first because it still writes to the pipe.
  Close();
  if (wake_[0] >= 0) close(wake_[0]);
  if (wake_[1] >= 0) close(wake_[1]);
}

std::string Listener::Addr() const { return host_ + ":" + std::to_string(port_); }

Result<int> Listener::Accept() {
  for (;;) {
    const int fd = fd_.load();
    if (fd < 0) return ErrClosed();
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int n = poll(fds, wake_[0] >= 0 ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("poll");
    }
    // The wake byte is not read out, so it stays there to wake any other blocked Accept too.
    if (fd_.load() < 0 || (fds[1].revents & POLLIN)) return ErrClosed();
    if (!(fds[0].revents & POLLIN)) continue;
    const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) return conn;
    // An interrupted call or a client that left before being accepted is no failure of the
    // listener, so wait again.
    if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
    if (fd_.load() < 0) return ErrClosed();
    return SysError("accept");
  }
}

Error Listener::Close() {
  absl::MutexLock lock(&mu_);
  // The exchange lets just one call see the real descriptor, so it is closed once. It precedes the
  // wake-up so that a woken Accept already finds -1.
  const int fd = fd_.exchange(-1);
  if (fd < 0) return ErrClosed();
  if (wake_[1] >= 0) {
    const char b = 1;
    [[maybe_unused]] auto r = write(wake_[1], &b, 1);
  }
  shutdown(fd, SHUT_RDWR);
  if (close(fd) != 0) return SysError("close");
  return {};
}

}  // namespace kavex::base
