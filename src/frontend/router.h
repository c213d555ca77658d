// The front end's router over cpp-httplib: routes by method and path pattern
// ("/setup/:gameID/:uuid" binds one segment, "/js/*filepath" the rest of
// the path), with the behaviour the browser application relies on:
//   - a path that differs from a route only by a trailing slash is
//     redirected to the route (301 for GET and HEAD, 307 for other methods);
//   - a path that a route of another method matches answers 405;
//   - any other path answers 404;
//   - every handler runs under a recovery layer: an exception is written to
//     standard error with a date and time and answered with 500.
// HEAD requests use the GET routes unless a HEAD route matches.
//
// Thread-safety: routes are added before serving; Serve may then be called
// from any number of threads at once.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace kavex::frontend {

using Params = std::map<std::string, std::string>;
using RouteHandler = std::function<void(const httplib::Request&, httplib::Response&, const Params&)>;

// Writes "YYYY/MM/DD hh:mm:ss <text>" on standard error.
void LogToStderr(const std::string& text);

class Router {
 public:
  void Handle(const std::string& method, const std::string& pattern, RouteHandler handler);
  // Answers one request.
  void Serve(const httplib::Request& request, httplib::Response& response) const;
  // Registers Serve on `server` for every method it knows.
  void Install(httplib::Server& server) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    RouteHandler handler;
  };
  static std::vector<std::string> Split(const std::string& path);
  static bool Match(const Route& route, const std::vector<std::string>& segments, Params& params);
  const Route* Find(const std::string& method, const std::string& path, Params& params) const;
  bool AnyMethodMatches(const std::string& path) const;

  std::vector<Route> routes_;
};

}  // namespace kavex::frontend
