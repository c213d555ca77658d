/*
 * Picks the handler for a request by comparing path segments, and holds the header and content
 * helpers that handlers use. Split cuts patterns and request paths by the same rule, Match
 * compares the two lists, and Find returns the first route that fits. Serve runs that route's
 * handler, or else tries the path with its trailing slash toggled, then the other methods, and
 * finally answers 404. Find returns a pointer into `routes_`, which adding a route may invalidate,
 * so all routes must be in place before serving starts.
 */
#include "frontend/router.h"

#include <strings.h>

#include <cstdio>
#include <ctime>
#include <exception>

namespace kavex::frontend {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  // The sizes are compared first since a string_view need not end in a null byte, and strncasecmp
  // alone would accept a mere prefix.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return &value;
  }
  return nullptr;
}

}  // namespace

bool Request::has_header(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::string Request::get_header_value(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

// This and set_static_content each undo the other, so the last call decides which content is sent.
// Neither touches the status.
void Response::set_content(std::string content, std::string_view content_type) {
  body = std::move(content);
  static_body = {};
  has_static_body = false;
  set_header("Content-Type", std::string(content_type));
}

void Response::set_static_content(std::string_view content, std::string_view content_type) {
  body.clear();
  static_body = content;
  has_static_body = true;
  set_header("Content-Type", std::string(content_type));
}

void Response::set_header(std::string_view name, std::string value) {
  for (auto& [key, old] : headers) {
    if (SameName(key, name)) {
      old = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

bool Response::has_header(std::string_view name) const { return FindHeader(headers, name) != nullptr; }

std::string Response::get_header_value(std::string_view name) const {
  const std::string* value = FindHeader(headers, name);
  return value ? *value : std::string();
}

void LogToStderr(const std::string& text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own struct, where localtime would share one between the threads
  // that log.
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

// Empty segments are kept: this is what makes "/a/" differ from "/a", and "/a//b" gives {"a", "",
// "b"}.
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
  routes_.push_back({method, Split(pattern), std::move(handler), false});
}

void Router::HandleBlocking(const std::string& method, const std::string& pattern, RouteHandler handler) {
  routes_.push_back({method, Split(pattern), std::move(handler), true});
}

// Makes the same lookup as Serve, so both settle on the same route. A request without a route of
// its own, such as one to be redirected, gives false.
bool Router::Blocks(const Request& request) const {
  Params params;
  const Route* route = Find(request.method, request.path, params);
  return route != nullptr && route->blocking;
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments, Params& params) {
  // A failed attempt can leave bindings behind; clearing here keeps them out of the next route
  // tried.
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
      // "/setup/g/" must not bind an empty value to the last parameter.
      if (segments[i].empty()) return false;
      params[want.substr(1)] = segments[i];
      continue;
    }
    if (want != segments[i]) return false;
  }
  // The loop ends with the pattern, so a longer path gets this far: "/a/b" against "/a" is refused
  // here.
  return segments.size() == route.segments.size();
}

const Router::Route* Router::Find(const std::string& method, const std::string& path, Params& params) const {
  const std::vector<std::string> segments = Split(path);
  // HEAD goes through the whole table before GET does, so a HEAD route wins even when it was added
  // after a matching GET route. Within one method the route added first wins.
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

void Router::Serve(const Request& request, Response& response) const {
  const std::string& path = request.path;
  Params params;
  if (const Route* route = Find(request.method, path, params)) {
    try {
      route->handler(request, response, params);
    } catch (const std::exception& e) {
      LogToStderr("http: panic serving " + request.method + " " + path + ": " + e.what());
      // The handler may have set headers, content or an event stream before it threw; a new
      // Response drops them all.
      response = Response();
      response.set_content("", "text/plain");
      response.status = 500;
    } catch (...) {
      LogToStderr("http: panic serving " + request.method + " " + path);
      response = Response();
      response.set_content("", "text/plain");
      response.status = 500;
    }
    return;
  }
  // The same path with or without its trailing slash?
  std::string other;
  // "/" alone is not shortened, as that would leave an empty path.
  if (path.size() > 1 && path.back() == '/') {
    other = path.substr(0, path.size() - 1);
  } else {
    other = path + "/";
  }
  Params ignored;
  if (Find(request.method, other, ignored) != nullptr) {
    const bool get = request.method == "GET" || request.method == "HEAD";
    // 307 makes the client repeat the same method and body at the new path; after a 301 many
    // clients turn a POST into a GET.
    response.status = get ? 301 : 307;
    response.set_header("Location", other);
    return;
  }
  // Find has already failed for this method, so a match here can only come from a route of another
  // one.
  if (AnyMethodMatches(path)) {
    response.status = 405;
    response.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
    return;
  }
  response.status = 404;
  response.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

}  // namespace kavex::frontend
