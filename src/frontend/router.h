// The front end's requests, answers and router.
//
// Request and Response are what a route handler sees of one HTTP exchange;
// their members are named like cpp-httplib's (`req.body`, `res.status`,
// `res.set_content`) so that a handler reads the same whichever server calls
// it. The HTTP server (http_server.h) parses requests, asks the router, and
// writes the answers.
//
// The router routes by method and path pattern ("/setup/:gameID/:uuid"
// binds one segment, "/js/*filepath" the rest of the path), with the
// behaviour the browser application relies on:
//   - a path that differs from a route only by a trailing slash is
//     redirected to the route (301 for GET and HEAD, 307 for other methods);
//   - a path that a route of another method matches answers 405;
//   - any other path answers 404;
//   - every handler runs under a recovery layer: an exception is written to
//     standard error with a date and time and answered with 500.
// HEAD requests use the GET routes unless a HEAD route matches.
//
// Routes added with Handle run on the server's event loop and must answer
// without waiting on anything (a lock held briefly is fine): a page, a file
// in memory, a document the process holds. A handler that waits (a gRPC
// call, a file on disk, a replay control) is added with HandleBlocking and
// runs on the server's small pool of threads for such calls.
//
// Thread-safety: routes are added before serving; Serve may then be called
// from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "frontend/frames.h"

namespace kavex::frontend {

// Header fields in the order given; names compare without regard to case.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  // The path, percent-decoded, without the query.
  std::string path;
  // The query after "?", as sent.
  std::string query;
  Headers headers;
  std::string body;

  bool has_header(std::string_view name) const;
  // The first field of that name, or "".
  std::string get_header_value(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Content the server sends from memory that outlives the server (the
  // embedded files), without a copy; used instead of `body` when set.
  std::string_view static_body;
  bool has_static_body = false;
  // An event stream: the server sends this queue's frames as they come,
  // a "ping" after each silent period, until the queue closes or the client
  // leaves; then it calls `events_ended` (on the event loop: it must not
  // block).
  std::shared_ptr<FrameQueue> events;
  std::function<void()> events_ended;

  void set_content(std::string content, std::string_view content_type);
  void set_static_content(std::string_view content, std::string_view content_type);
  // Replaces a field of that name.
  void set_header(std::string_view name, std::string value);
  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
};

using Params = std::map<std::string, std::string>;
using RouteHandler = std::function<void(const Request&, Response&, const Params&)>;

// Writes "YYYY/MM/DD hh:mm:ss <text>" on standard error.
void LogToStderr(const std::string& text);

class Router {
 public:
  // A handler that answers at once, on the event loop.
  void Handle(const std::string& method, const std::string& pattern, RouteHandler handler);
  // A handler that may wait, on the pool of threads for such calls.
  void HandleBlocking(const std::string& method, const std::string& pattern, RouteHandler handler);

  // Whether the request goes to a route added with HandleBlocking.
  bool Blocks(const Request& request) const;
  // Answers one request.
  void Serve(const Request& request, Response& response) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
    bool blocking = false;
  };
  static std::vector<std::string> Split(const std::string& path);
  static bool Match(const Route& route, const std::vector<std::string>& segments, Params& params);
  const Route* Find(const std::string& method, const std::string& path, Params& params) const;
  bool AnyMethodMatches(const std::string& path) const;

  std::vector<Route> routes_;
};

}  // namespace kavex::frontend
