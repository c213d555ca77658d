/*
 * Serves the browser side of the game over HTTP: the page and its embedded assets, the live event
 * stream and the remote-control buttons. NewHandler fills one router whose routes share a broker,
 * which supplies the game setup, a frame queue for each viewer and the gRPC stub for commands.
 * InitializeFrontend builds the broker, the handler and the listening server in that order, then
 * hands the broker and the HTTP task to the manager. The task runs Serve, which blocks until Stop
 * has shut the server down.
 */
#include "frontend/app.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_map>

#include "frontend/embedded.h"
#include "frontend/replay_routes.h"
#include "protojson/proto_json.h"
#include "metrics/metrics.h"
#include "remote.grpc.pb.h"
#include "tasks/maker.h"

namespace kavex::frontend {

namespace {

constexpr const char* kJSON = "application/json";

// Maps each path to its embedded file. The map is built on first use and never freed, so lookups
// stay valid even during program exit. It stores addresses of the elements of EmbeddedFiles(),
// which must therefore stay in place. If two files had the same path, the later one would win.
const std::unordered_map<std::string, const EmbeddedFile*>& EmbeddedIndex() {
  static const auto* index = [] {
    auto* map = new std::unordered_map<std::string, const EmbeddedFile*>();
    for (const EmbeddedFile& file : EmbeddedFiles()) (*map)[file.path] = &file;
    return map;
  }();
  return *index;
}

const EmbeddedFile* FindEmbedded(const std::string& path) {
  const auto& index = EmbeddedIndex();
  auto it = index.find(path);
  return it == index.end() ? nullptr : it->second;
}

// Picks the type from the text after the last dot, ignoring case: "js/APP.JS" is served as
// JavaScript. The dot must come after the last slash, so "v1.2/readme" has no extension and, like
// an unknown one, gets the generic binary type.
std::string ContentType(const std::string& path) {
  static const std::unordered_map<std::string, std::string> types = {
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"png", "image/png"},
      {"gif", "image/gif"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
      {"oga", "audio/ogg"},
      {"wav", "audio/wav"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"webm", "audio/webm"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"otf", "font/otf"},
      {"wasm", "application/wasm"},
  };
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
    std::string ext = path.substr(dot + 1);
    // tolower is undefined for negative values, which a plain char above 127 may be, hence the
    // cast to unsigned char first.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

// Compares an If-None-Match list with the file's tag. A leading W/ is dropped, so weak and strong
// tags compare equal: the header W/"a", "b" matches both "a" and "b" with their quotes. A star
// counts only when it is the entire header.
bool ETagMatches(const std::string& header, const std::string& etag) {
  if (header == "*") return true;
  std::stringstream list(header);
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    // An item that is empty or all blanks must be skipped here, because substr with npos as its
    // start would throw.
    if (a == std::string::npos) continue;
    item = item.substr(a, b - a + 1);
    if (item.rfind("W/", 0) == 0) item = item.substr(2);
    if (item == etag) return true;
  }
  return false;
}

void NotFound(Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// Accepts decimal digits only, and only if they fill the entire text: "12" passes, while "", "-1",
// "12x" and a number too large for size_t fail.
bool ParseSize(std::string_view text, size_t& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// Only kPart comes with first and length filled in; for the other two kinds ByteRange leaves them
// untouched.
enum class RangeKind { kWhole, kPart, kUnsatisfiable };

// The one byte range of a "Range" field over `size` bytes, as [first,
// first + length). Another unit, several ranges or a malformed field mean
// the whole file.
RangeKind ByteRange(const std::string& field, size_t size, size_t& first, size_t& length) {
  constexpr std::string_view kUnit = "bytes=";
  if (field.rfind(kUnit, 0) != 0) return RangeKind::kWhole;
  const std::string_view ranges = std::string_view(field).substr(kUnit.size());
  const size_t dash = ranges.find('-');
  if (dash == std::string_view::npos || ranges.find(',') != std::string_view::npos) return RangeKind::kWhole;
  size_t a = 0, b = 0;
  if (dash == 0) {  // the last b bytes
    if (!ParseSize(ranges.substr(1), b)) return RangeKind::kWhole;
    // The last 0 bytes, or the end of an empty file, hold nothing to send.
    if (b == 0 || size == 0) return RangeKind::kUnsatisfiable;
    // A suffix longer than the file is cut to the file. Over 100 bytes, "-30" gives first 70 and
    // length 30, while "-500" gives first 0 and length 100.
    first = size - std::min(b, size);
    length = size - first;
    return RangeKind::kPart;
  }
  if (!ParseSize(ranges.substr(0, dash), a)) return RangeKind::kWhole;
  // An open end such as "90-" runs to the last byte. For an empty file b is set to 0, as size - 1
  // would wrap around; the check of a against size then rejects the range.
  if (dash + 1 == ranges.size()) {
    b = size == 0 ? 0 : size - 1;
  } else if (!ParseSize(ranges.substr(dash + 1), b) || b < a) {
    return RangeKind::kWhole;
  }
  // Has to come before size - 1 is computed below: with an empty file every a ends here, so the
  // subtraction cannot wrap.
  if (a >= size) return RangeKind::kUnsatisfiable;
  // An end beyond the file is cut to its last byte. Over 100 bytes, "90-200" becomes first 90 and
  // length 10.
  b = std::min(b, size - 1);
  first = a;
  length = b - a + 1;
  return RangeKind::kPart;
}

// An embedded file, with ETag (304 on a match) and byte ranges, sent from
// the program's memory.
void ServeEmbedded(const std::string& path, const Request& req, Response& res) {
  const EmbeddedFile* file = FindEmbedded(path);
  if (file == nullptr) return NotFound(res);
  const std::string etag = std::string("\"") + file->md5 + "\"";
  // Set before the tag check so that the 304 answer carries it too.
  res.set_header("ETag", etag);
  // Checked before the range, so a browser that already has this version gets a 304 even if it
  // asked for only a part.
  if (req.has_header("If-None-Match") && ETagMatches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  const std::string_view content(file->data, file->size);
  size_t first = 0, length = 0;
  switch (ByteRange(req.get_header_value("Range"), file->size, first, length)) {
    case RangeKind::kWhole:
      res.set_static_content(content, ContentType(path));
      return;
    case RangeKind::kPart:
      res.status = 206;
      // The last position in Content-Range is inclusive, hence the - 1: first 90 and length 10 of
      // 100 bytes read "bytes 90-99/100".
      res.set_header("Content-Range", base::Sprintf("bytes %d-%d/%d", first, first + length - 1, file->size));
      res.set_static_content(content.substr(first, length), ContentType(path));
      return;
    case RangeKind::kUnsatisfiable:
      res.status = 416;
      res.set_header("Content-Range", base::Sprintf("bytes */%d", file->size));
      res.set_content("", "text/plain; charset=utf-8");
      return;
  }
}

// A whole file from disk, or 404.
void ServeDiskFile(const std::string& path, Response& res) {
  // The file is read into memory anew for every request, so a replaced file shows up without a
  // restart.
  std::ifstream in(path, std::ios::binary);
  if (!in) return NotFound(res);
  std::stringstream content;
  content << in.rdbuf();
  res.set_content(content.str(), ContentType(path));
}

void JSONAnswer(Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJSON);
}

// Go's strconv.Atoi: an optional sign and decimal digits.
base::Result<int64_t> Atoi(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  // from_chars accepts a minus but not a plus, so the plus is skipped by hand. A lone "+" then
  // leaves nothing to parse and is reported as a syntax error.
  if (begin != end && *begin == '+') begin++;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // Tested before the range error because from_chars consumes all digits even when the value
  // overflows: a huge number followed by a letter is a syntax error, the same number alone is out
  // of range.
  if (begin == end || ec == std::errc::invalid_argument || ptr != end) {
    return base::Error::New(base::Sprintf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  if (ec == std::errc::result_out_of_range) {
    return base::Error::New(base::Sprintf("strconv.Atoi: parsing %q: value out of range", text));
  }
  return value;
}

// The point of a player move: keys "x" and "y" in any case, other keys
// ignored; the values must be whole numbers.
base::Error DecodePoint(const std::string& body, kavex::Point& point) {
  nlohmann::json doc;
  try {
    // parse throws on malformed text; the exception is turned into an error here so that it does
    // not leave the route.
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!doc.is_object()) return base::Error::New("json: cannot unmarshal " + std::string(doc.type_name()) + " into a point");
  for (const auto& [key, value] : doc.items()) {
    // The object iterates in sorted key order, capitals first, so if both "X" and "x" are present
    // the value of "x" stands. A key that is absent leaves that coordinate of the point as it was.
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x" && lower != "y") continue;
    // The type test must come first, since get would throw on a string. A value written as 3.0 is
    // stored as floating point and is refused as well.
    if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
      return base::Error::New("json: cannot unmarshal " + value.dump() + " into field " + key + " of type int32");
    }
    if (lower == "x") point.set_x(value.get<int32_t>());
    if (lower == "y") point.set_y(value.get<int32_t>());
  }
  return {};
}

using RemoteCall = std::function<grpc::Status(kavex::Remote::StubInterface&, grpc::ClientContext*, CommandResponse*)>;

// Wraps one remote command as a route. The broker is asked for the stub on each request, not once
// at setup, so the route can be registered before a connection exists. A missing stub and a failed
// call both answer 500 with an empty object. The gRPC call is synchronous and holds its thread
// until the server replies.
RouteHandler RemoteButton(std::shared_ptr<AppBroker> broker, RemoteCall call) {
  return [broker, call](const Request&, Response& res, const Params&) {
    auto remote = broker->GetRemote();
    if (!remote) return JSONAnswer(res, 500, "{}");
    grpc::ClientContext context;
    CommandResponse response;
    const grpc::Status status = call(*remote, &context, &response);
    if (!status.ok()) return JSONAnswer(res, 500, "{}");
    JSONAnswer(res, 200, protojson::Write(response, protojson::PlainForm()));
  };
}

}  // namespace

// Builds the handler with every route. The page template is looked up and parsed before anything
// else, so a missing or broken index.html fails at startup and not on the first visit. A null
// replay is allowed: the replay routes are then left out and the setup answer gets no replay
// summary. The root is used only to locate loader.gif on disk.
base::Result<std::shared_ptr<Handler>> NewHandler(const std::string& root, const std::string& gameID,
                                                  std::shared_ptr<AppBroker> broker,
                                                  std::shared_ptr<replay::Replayer> replay) {
  const EmbeddedFile* index = FindEmbedded("index.html");
  if (index == nullptr) return base::Error::New("the embedded files hold no index.html");
  auto page = PageTemplate::Parse(std::string_view(index->data, index->size));
  if (!page.ok()) return base::Errorf("error parsing the page template: %w", page.error());

  auto handler = std::make_shared<Handler>();
  Router& r = handler->router;
  // A plain pointer, because the routes are stored inside the handler itself: capturing a
  // shared_ptr to the handler would form a cycle and keep it alive forever.
  Uniquer* uniquer = &handler->uniquer;

  auto loader = [root](const Request&, Response& res, const Params&) {
    ServeDiskFile(root + "/static/loader.gif", res);
  };
  r.HandleBlocking("GET", "/loader.gif", loader);
  r.HandleBlocking("HEAD", "/loader.gif", loader);
  r.Handle("GET", "/favicon.png", [](const Request& req, Response& res, const Params&) {
    ServeEmbedded("favicon.png", req, res);
  });
  // These are string literals, so the pointer each route captures stays valid after the loop.
  for (const char* folder : {"js", "images", "sounds", "external"}) {
    r.Handle("GET", std::string("/") + folder + "/*filepath",
             [folder](const Request& req, Response& res, const Params& p) {
               ServeEmbedded(folder + p.at("filepath"), req, res);
             });
  }
  // The template is moved into the route and rendered for each visit with a fresh id, so two tabs
  // get different ones. The setup and game-state routes below take such a uuid in their paths.
  r.Handle("GET", "/", [page = std::move(page).value(), uniquer, gameID](const Request&, Response& res,
                                                                          const Params&) {
    const std::string id = uniquer->New();
    res.status = 200;
    res.set_content(page.Render({{"uuid", id}, {"gameID", gameID}}), "text/html; charset=utf-8");
  });
  r.Handle("GET", "/setup/:gameID/:uuid",
           [broker, replay](const Request&, Response& res, const Params& p) {
             // Only the uuid is read from the path; the gameID in it is not compared with
             // anything. If the broker has no configuration to give, the browser gets a 502 with
             // the reason.
             auto set = broker->GetGameConfig(p.at("uuid"));
             if (!set.ok()) {
               nlohmann::json body = {{"error", set.error().Message()}};
               return JSONAnswer(res, 502, body.dump());
             }
             if (replay) set->Replay = ReplaySummary(*replay);
             JSONAnswer(res, 200, MarshalSet(*set));
           });
  if (replay) AddReplayRoutes(r, replay);
  r.Handle("GET", "/game-state/:gameID/:uuid", [broker](const Request&, Response& res, const Params& p) {
    // Copied out of the parameters because events_ended keeps the id until the stream ends, long
    // after this call has returned.
    const std::string id = p.at("uuid");
    std::shared_ptr<FrameQueue> queue = broker->StreamEventsTo(id);
    res.set_header("Content-Type", "text/event-stream");
    // Just a default: a Cache-Control header that is already set stays as it is.
    if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-cache");
    res.events = queue;
    // A browser that left holds nothing: its queue goes with its stream.
    res.events_ended = [broker, id, queue] { broker->StopStreamingTo(id, queue); };
  });
  r.HandleBlocking("POST", "/remote/pause-resume",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.PauseOrResume(c, PauseResumeRequest(), out);
           }));
  r.HandleBlocking("POST", "/remote/next-turn",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.NextTurn(c, NextTurnRequest(), out);
           }));
  r.HandleBlocking("POST", "/remote/next-order",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.NextOrder(c, NextOrderRequest(), out);
           }));
  // Moves a player. The number and the body are checked before the connection, so malformed input
  // is reported as such even with no game server. Every failure answers 500 with an empty object,
  // and the reason goes to stderr only.
  r.HandleBlocking("PATCH", "/remote/players/:team/:number",
           [broker](const Request& req, Response& res, const Params& p) {
             auto fail = [&res](const base::Error& err) {
               LogToStderr(err.Message());
               JSONAnswer(res, 500, "{}");
             };
             PlayerProperties properties;
             // Any team other than exactly "away" is taken as home.
             properties.set_side(p.at("team") == "away" ? Team::AWAY : Team::HOME);
             auto number = Atoi(p.at("number"));
             if (!number.ok()) return fail(base::Errorf("invalid player number %s: %w", p.at("number"), number.error()));
             properties.set_number(static_cast<uint32_t>(*number));
             if (base::Error err = DecodePoint(req.body, *properties.mutable_position())) {
               return fail(base::Errorf("not a valid JSON: %w", err));
             }
             auto remote = broker->GetRemote();
             if (!remote) {
               return fail(base::Errorf("error from game server: %w", ErrNotConnected()));
             }
             grpc::ClientContext context;
             CommandResponse response;
             const grpc::Status status = remote->SetPlayerProperties(&context, properties, &response);
             if (!status.ok()) {
               return fail(base::Errorf("error from game server: %w", base::Error::New(status.error_message())));
             }
             JSONAnswer(res, 200, protojson::Write(response, protojson::PlainForm()));
           });
  return handler;
}

// ---- Frontend ----

base::Result<std::shared_ptr<Frontend>> Frontend::Listen(const std::string& host, int port,
                                                         std::shared_ptr<Handler> handler, ServerLimits limits) {
  // These two replace whatever the caller put in limits; the other limits pass through.
  limits.MaxRequestBody = kMaxRequestBody;
  limits.PingPeriod = kPingPeriod;
  auto server = HttpServer::Listen(host, port, handler->router, limits);
  if (!server.ok()) return server.error();
  std::shared_ptr<Frontend> frontend(new Frontend());
  // Kept with the server because the page route holds a plain pointer to the handler's uniquer.
  frontend->handler_ = std::move(handler);
  frontend->server_ = std::move(server).value();
  return frontend;
}

Frontend::~Frontend() = default;

// Starts the server and then blocks the calling thread until Stop fires stopped_, so the task
// lasts as long as the server does.
base::Error Frontend::Serve() {
  server_->Start();
  base::WaitAny({stopped_});
  return {};
}

// Shuts the server down before firing stopped_, so Serve does not return while the shutdown is
// still running. stopped_ fires even when the shutdown fails, as Serve would otherwise wait
// forever.
base::Error Frontend::Stop(const base::ContextPtr& ctx) {
  const base::Error err = server_->Shutdown(ctx);
  stopped_.Fire();
  if (err) return base::Errorf("error stopping http server: %w", err);
  return {};
}

// Both functions hold a shared_ptr, so the frontend lives at least as long as its task.
tasks::TaskPtr HTTPServerTask(std::shared_ptr<Frontend> frontend) {
  return tasks::MakeTask(
      "http-server", [frontend] { return frontend->Serve(); },
      [frontend](const base::ContextPtr& ctx) { return frontend->Stop(ctx); });
}

// Tasks are added only after the handler and the listening server exist, so a failure on the way
// returns its error and leaves the manager untouched.
base::Result<FrontendParts> InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                                               tasks::Manager& manager, FrontendOptions options) {
  Config broker_config;
  // No host is given, just the port: 9000 becomes ":9000".
  broker_config.GRPCAddress = base::Sprintf(":%d", config.GRPCPort);
  broker_config.GRPCInsecure = true;
  broker_config.StaysIfDisconnected = true;
  broker_config.LocalCalls = std::move(options.LocalCalls);
  broker_config.LocalEvents = std::move(options.LocalEvents);
  auto broker = std::make_shared<EventBroker>(broker_config, logger.Named("broker"), std::move(options.Broker));

  // With an empty root the loader image is read from the absolute path "/static/loader.gif".
  auto handler = NewHandler("", "local", broker, options.Replay);
  if (!handler.ok()) return handler.error();
  // Has to happen before the handler is moved into Listen below. The route exists only if a
  // registry was passed; no-store makes each request see current values.
  if (options.Metrics) {
    (*handler)->router.Handle("GET", "/metrics",
                              [registry = options.Metrics](const Request&, Response& res, const Params&) {
                                res.status = 200;
                                res.set_header("Cache-Control", "no-store");
                                res.set_content(registry->Expose(), metrics::kContentType);
                              });
  }
  auto server = Frontend::Listen(options.Host, config.HTTPPort, std::move(handler).value());
  if (!server.ok()) return server.error();

  manager.AddTask(broker, HTTPServerTask(*server));
  return FrontendParts{broker, *server};
}

base::Error InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                               tasks::Manager& manager) {
  // The returned parts are dropped here; the HTTP task given to the manager holds its own
  // reference to the server.
  auto parts = InitializeFrontend(config, logger, manager, FrontendOptions());
  return parts.ok() ? base::Error() : parts.error();
}

}  // namespace kavex::frontend
