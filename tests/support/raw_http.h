// HTTP/1.1 over a plain socket, for tests that need what an HTTP client
// library will not send: several requests in one write, conflicting framing,
// a header a byte at a time, bodies of any size; and the answers read back
// one by one as they come.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavex::e2e {

struct RawAnswer {
  int status = 0;
  std::string head;  // status line and fields
  std::string body;
  // The value of a field (name compared without regard to case), or "".
  std::string Field(std::string_view name) const {
    size_t at = 0;
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const size_t colon = head.find(':', at);
      const size_t end = head.find("\r\n", at);
      if (colon == std::string::npos || colon > end) continue;
      if (strncasecmp(head.data() + at, name.data(), name.size()) == 0 && colon - at == name.size()) {
        size_t v = colon + 1;
        while (v < end && head[v] == ' ') v++;
        return head.substr(v, end - v);
      }
    }
    return "";
  }
};

// One client connection to 127.0.0.1:port.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // False when the peer no longer takes bytes (closed or reset).
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // The next whole answer (with a Content-Length body, or none), or nothing
  // when the connection ended or `limit` passed first.
  std::optional<RawAnswer> Next(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto answer = Parse()) return answer;
      if (!Fill(until)) return std::nullopt;
    }
  }

  // Reads until the peer closes; false when `limit` passed first.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Fill(until)) {
    }
    return closed_;
  }
  bool Closed() const { return closed_; }
  // Everything received and not yet parsed.
  const std::string& Unparsed() const { return input_; }

 private:
  // Reads what comes; false on the end of the connection or the time limit.
  bool Fill(std::chrono::steady_clock::time_point until) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    input_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  std::optional<RawAnswer> Parse() {
    const size_t end = input_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    RawAnswer answer;
    answer.head = input_.substr(0, end);
    if (answer.head.rfind("HTTP/1.", 0) != 0 || answer.head.size() < 12) return std::nullopt;
    answer.status = std::atoi(answer.head.c_str() + 9);
    const std::string length = answer.Field("Content-Length");
    const size_t size = length.empty() ? 0 : std::strtoul(length.c_str(), nullptr, 10);
    if (input_.size() < end + 4 + size) return std::nullopt;
    answer.body = input_.substr(end + 4, size);
    input_.erase(0, end + 4 + size);
    return answer;
  }

  int fd_ = -1;
  std::string input_;
  bool closed_ = false;
};

// "GET <path> HTTP/1.1" with a Host field and `extra` fields (each ending
// in \r\n).
inline std::string RawGet(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

}  // namespace kavex::e2e
