// A listening TCP socket owned by the program (the gRPC port is bound before
// any task runs, so that a busy port stops the program at once).
//
// Thread-safety: Accept may run on one thread while Close is called from
// another; Close makes a blocked Accept return an error.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace kavex::base {

class Listener {
 public:
  // "use of closed network connection": Close or Accept on a closed listener.
  static const Error& ErrClosed();

  // Binds and listens on `address` written as ":5000" (every interface, IPv6
  // dual-stack where available, else IPv4) or "127.0.0.1:5000" / "[::1]:0".
  // Port 0 picks a free port.
  static Result<std::unique_ptr<Listener>> Listen(const std::string& address);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The address it listens on, written as it was asked for with the real
  // port (":5000", "127.0.0.1:40123").
  std::string Addr() const;
  int Port() const { return port_; }

  // Waits for the next connection and returns its socket (the caller owns
  // it), or an error once the listener is closed.
  Result<int> Accept();

  // Closes the socket; a second call returns ErrClosed().
  Error Close() ABSL_LOCKS_EXCLUDED(mu_);

 private:
  Listener(int fd, std::string host, int port);
  std::atomic<int> fd_;
  int wake_[2] = {-1, -1};  // a pipe that wakes a blocked Accept on Close
  std::string host_;
  int port_;
  absl::Mutex mu_;  // one Close at a time
};

}  // namespace kavex::base
