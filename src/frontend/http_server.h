// The front end's HTTP/1.1 server, on Boost.Beast over Asio.
//
// A fixed number of event-loop threads serve every connection, whatever
// their number; handlers that wait (Router::HandleBlocking) run on a small
// fixed pool of threads of their own, so a slow call never holds up a
// loop. All threads are made when the server is made and live until it is
// destroyed: none is ever created later, so none inherits the scheduling
// policy of whichever thread happened to cause its creation.
//
// What a client can and cannot do:
//   - a request's header and body must be in within RequestDeadline from
//     its first byte (408, and the connection is closed); a connection that
//     has begun no request is closed after IdleTimeout;
//   - a header over MaxRequestHeader bytes answers 431, a body over
//     MaxRequestBody bytes 413, counted as the bytes arrive, chunked bodies
//     too; both close the connection without reading the rest;
//   - conflicting framing (two different Content-Length fields,
//     Content-Length with Transfer-Encoding, a Transfer-Encoding whose last
//     coding is not chunked) and malformed requests answer 400 and close;
//   - pipelined requests are answered one after the other, in order;
//   - when MaxConnections are open, a new connection closes the one that
//     has waited longest for a request to arrive, so that connections that
//     send nothing (or trickle) can never keep a page load out;
//   - the listening socket's backlog is the system's maximum (SOMAXCONN).
//
// Event streams (Response::events): the stream's queue wakes the
// connection's loop when a frame arrives; the loop sends the frames waiting
// in the queue in one write, each frame's own bytes (made once, shared by
// every stream), and a "ping" after each PingPeriod of silence. A browser
// that does not read leaves its frames in its bounded queue, and the broker
// drops it as for any full queue: nothing the broker does ever waits on a
// browser.
//
// Thread-safety: Start, Shutdown and the accessors may be called from any
// thread; Shutdown and the destructor must not be called from a handler.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "frontend/router.h"

namespace kavex::frontend {

struct ServerLimits {
  size_t MaxRequestHeader = 8 * 1024;
  size_t MaxRequestBody = 8 * 1024;
  base::Duration RequestDeadline = std::chrono::seconds(10);
  base::Duration IdleTimeout = std::chrono::seconds(60);
  // An answer that its client does not take within this time is dropped
  // with the connection (event streams are bounded by their queue instead).
  base::Duration WriteTimeout = std::chrono::seconds(60);
  // 0: from the process's limit of open files, less a reserve.
  size_t MaxConnections = 0;
  size_t LoopThreads = 2;
  size_t CallThreads = 4;
  base::Duration PingPeriod = std::chrono::milliseconds(500);
};

class HttpServer {
 public:
  // Binds `host`:`port` ("" or "0.0.0.0": every interface; port 0: any free
  // port) and starts the threads; connections wait in the backlog until
  // Start. `router` must outlive the server.
  static base::Result<std::unique_ptr<HttpServer>> Listen(const std::string& host, int port, const Router& router,
                                                          ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const;
  // Begins accepting connections.
  void Start();
  // Stops accepting, closes every connection (open streams end at once)
  // and stops the threads; fails when connections are still open at the
  // token's deadline. Later calls do nothing.
  base::Error Shutdown(const base::ContextPtr& ctx);
  // Open connections.
  size_t Connections() const;

  class Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavex::frontend
