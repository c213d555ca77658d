#include "frontend/router.h"

#include <cstdio>
#include <ctime>
#include <exception>

namespace kavex::frontend {

void LogToStderr(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

std::vector<std::string> Router::Split(const std::string& path) {
  // "/a/b/" -> {"a", "b", ""}; "/" -> {""}.
  std::vector<std::string> segments;
  size_t at = path.empty() || path[0] != '/' ? 0 : 1;
  for (;;) {
    const size_t slash = path.find('/', at);
    if (slash == std::string::npos) {
      segments.push_back(path.substr(at));
      break;
    }
    segments.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return segments;
}

void Router::Handle(const std::string& method, const std::string& pattern, RouteHandler handler) {
  routes_.push_back({method, Split(pattern), std::move(handler)});
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments, Params& params) {
  params.clear();
  for (size_t i = 0; i < route.segments.size(); i++) {
    const std::string& want = route.segments[i];
    if (!want.empty() && want[0] == '*') {
      std::string rest;
      for (size_t j = i; j < segments.size(); j++) rest += "/" + segments[j];
      if (rest.empty()) return false;
      params[want.substr(1)] = rest;
      return true;
    }
    if (i >= segments.size()) return false;
    if (!want.empty() && want[0] == ':') {
      if (segments[i].empty()) return false;
      params[want.substr(1)] = segments[i];
      continue;
    }
    if (want != segments[i]) return false;
  }
  return segments.size() == route.segments.size();
}

const Router::Route* Router::Find(const std::string& method, const std::string& path, Params& params) const {
  const std::vector<std::string> segments = Split(path);
  for (const std::string& m : {method, std::string(method == "HEAD" ? "GET" : "")}) {
    if (m.empty()) continue;
    for (const Route& route : routes_) {
      if (route.method == m && Match(route, segments, params)) return &route;
    }
  }
  return nullptr;
}

bool Router::AnyMethodMatches(const std::string& path) const {
  const std::vector<std::string> segments = Split(path);
  Params params;
  for (const Route& route : routes_) {
    if (Match(route, segments, params)) return true;
  }
  return false;
}

void Router::Serve(const httplib::Request& request, httplib::Response& response) const {
  const std::string& path = request.path;
  Params params;
  if (const Route* route = Find(request.method, path, params)) {
    try {
      route->handler(request, response, params);
    } catch (const std::exception& e) {
      LogToStderr("http: panic serving " + request.method + " " + path + ": " + e.what());
      response.headers.clear();
      response.set_content("", "text/plain");
      response.status = 500;
    } catch (...) {
      LogToStderr("http: panic serving " + request.method + " " + path);
      response.headers.clear();
      response.set_content("", "text/plain");
      response.status = 500;
    }
    return;
  }
  // The same path with or without its trailing slash?
  std::string other;
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else {
    other = path + "/";
  }
  Params ignored;
  if (Find(request.method, other, ignored) != nullptr) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    response.status = get ? 301 : 307;
    response.set_header("Location", other);
    return;
  }
  if (AnyMethodMatches(path)) {
    response.status = 405;
    response.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  response.status = 404;
  response.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

void Router::Install(httplib::Server& server) const {
  auto serve = [this](const httplib::Request& request, httplib::Response& response) { Serve(request, response); };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);
}

}  // namespace kavex::frontend
