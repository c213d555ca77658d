/*
 * Serves a metrics registry over HTTP at /metrics. Listen binds the port and returns, Serve then
 * blocks accepting connections, and Stop ends it from another thread. The two share stopped_,
 * which tells a requested end from a failure, and served_, which fires when Serve is finished.
 * MetricsServerTask joins both into one task.
 */
#include "metrics/http_server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "tasks/maker.h"

namespace kavex::metrics {

void AnswerScrape(const Registry& registry, httplib::Response& response) {
  response.status = 200;
  response.set_header("Cache-Control", "no-store");
  response.set_content(registry.Expose(), kContentType);
}

base::Result<std::shared_ptr<MetricsServer>> MetricsServer::Listen(const std::string& host, int port,
                                                                   std::shared_ptr<const Registry> registry) {
  std::shared_ptr<MetricsServer> server(new MetricsServer());
  server->registry_ = std::move(registry);
  auto http = std::make_unique<httplib::Server>();
  // A scrape is one short request; two threads are plenty.
  http->new_task_queue = [] { return new httplib::ThreadPool(2); };
  // An idle kept-alive connection holds one of the two workers, so it is let go after a second.
  http->set_keep_alive_timeout(1);
  http->set_read_timeout(2, 0);
  http->set_payload_max_length(1024);
  // Replaces the library's default socket options, which can include SO_REUSEPORT; with that, two
  // servers could share a port instead of the second failing to bind.
  http->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  const Registry* scraped = server->registry_.get();
  http->Get("/metrics", [scraped](const httplib::Request&, httplib::Response& res) { AnswerScrape(*scraped, res); });
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  // Cleared so that an older error is not reported as the cause; if the bind fails and leaves it
  // at 0, the fixed text below is used.
  errno = 0;
  if (port == 0) {
    const int bound = http->bind_to_any_port(bind_host);
    if (bound < 0) return base::Error::New(base::Sprintf("listen tcp %s:0: %s", host, std::strerror(errno)));
    server->port_ = bound;
  } else {
    if (!http->bind_to_port(bind_host, port)) {
      const int err = errno;
      return base::Error::New(base::Sprintf("listen tcp %s:%d: bind: %s", host, port,
                                            err != 0 ? std::strerror(err) : "address already in use"));
    }
    server->port_ = port;
  }
  server->server_ = std::move(http);
  return server;
}

MetricsServer::~MetricsServer() {
  if (server_ && server_->is_running()) server_->stop();
}

base::Error MetricsServer::Serve() {
  // Stop came first: never listen, but fire served_ so that Stop's wait ends.
  if (stopped_.load()) {
    served_.Fire();
    return {};
  }
  const bool ok = server_->listen_after_bind();
  served_.Fire();
  if (!ok && !stopped_.load()) return base::Error::New("metrics: the server stopped accepting connections");
  return {};
}

// The flag is set before polling, so a Serve that starts later returns at once, while one already
// past its check is caught by is_running within about 10 ms. If Serve is never called, only the
// context ends the wait, and its error is returned.
base::Error MetricsServer::Stop(const base::ContextPtr& ctx) {
  stopped_.store(true);
  // Serve may not have begun listening yet: stop it once it has.
  while (!served_.Fired()) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    if (base::WaitAny({served_, ctx}, std::chrono::milliseconds(10)) == 1) break;
  }
  if (base::WaitAny({served_, ctx}) != 0) return base::Errorf("error stopping the metrics server: %w", ctx->Err());
  return {};
}

tasks::TaskPtr MetricsServerTask(std::shared_ptr<MetricsServer> server) {
  // Both callbacks hold the shared pointer, so the server lives as long as either of them.
  return tasks::MakeTask(
      "metrics-server", [server] { return server->Serve(); },
      [server](const base::ContextPtr& ctx) { return server->Stop(ctx); });
}

}  // namespace kavex::metrics
