// The metrics port ("--metrics-port"): an HTTP server that answers
// GET /metrics with the registry's exposition and nothing else (404), apart
// from the web viewer, so that a headless server can be scraped.
//
// Thread-safety: Serve runs on one thread (its task's); Stop may be called
// from any thread, before or while Serve runs. Scrapes are answered on the
// server's own threads.
#pragma once

#include <httplib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/signal.h"
#include "metrics/metrics.h"
#include "tasks/manager.h"

namespace kavex::metrics {

// Answers one scrape of `registry` on `response`.
void AnswerScrape(const Registry& registry, httplib::Response& response);

class MetricsServer {
 public:
  // Binds `host`:`port` ("" for every interface; port 0 picks a free one).
  // Error: "listen tcp <host>:<port>: bind: <reason>".
  static base::Result<std::shared_ptr<MetricsServer>> Listen(const std::string& host, int port,
                                                             std::shared_ptr<const Registry> registry);
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int Port() const { return port_; }
  // Serves until Stop.
  base::Error Serve();
  // Stops serving and waits for Serve to return, within the token's deadline.
  base::Error Stop(const base::ContextPtr& ctx);

 private:
  MetricsServer() = default;
  std::shared_ptr<const Registry> registry_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::atomic<bool> stopped_{false};
  base::Signal served_;
};

// The task "metrics-server" of a bound metrics server.
tasks::TaskPtr MetricsServerTask(std::shared_ptr<MetricsServer> server);

}  // namespace kavex::metrics
