#include "frontend/app.h"

#include <sys/socket.h>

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
#include "jsonform/proto_json.h"
#include "metrics/http_server.h"
#include "remote.grpc.pb.h"
#include "tarnex/maker.h"

namespace kavex::frontend {

namespace {

constexpr const char* kJSON = "application/json";
// A stream writes the frames waiting in its queue together, up to this much.
constexpr size_t kStreamBatchBytes = 64 * 1024;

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
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto it = types.find(ext);
    if (it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

bool ETagMatches(const std::string& header, const std::string& etag) {
  if (header == "*") return true;
  std::stringstream list(header);
  std::string item;
  while (std::getline(list, item, ',')) {
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    item = item.substr(a, b - a + 1);
    if (item.rfind("W/", 0) == 0) item = item.substr(2);
    if (item == etag) return true;
  }
  return false;
}

void NotFound(httplib::Response& res) {
  res.status = 404;
  res.set_content("404 page not found\n", "text/plain; charset=utf-8");
}

// An embedded file, with ETag (304 on a match) and byte ranges.
void ServeEmbedded(const std::string& path, const httplib::Request& req, httplib::Response& res) {
  const EmbeddedFile* file = FindEmbedded(path);
  if (file == nullptr) return NotFound(res);
  const std::string etag = std::string("\"") + file->md5 + "\"";
  res.set_header("ETag", etag);
  if (req.has_header("If-None-Match") && ETagMatches(req.get_header_value("If-None-Match"), etag)) {
    res.status = 304;
    return;
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_content_provider(file->size, ContentType(path),
                           [file](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(file->data + offset, length);
                           });
}

// A whole file from disk, or 404.
void ServeDiskFile(const std::string& path, httplib::Response& res) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return NotFound(res);
  std::stringstream content;
  content << in.rdbuf();
  res.set_content(content.str(), ContentType(path));
}

void JSONAnswer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, kJSON);
}

// Go's strconv.Atoi: an optional sign and decimal digits.
base::Result<int64_t> Atoi(const std::string& text) {
  int64_t value = 0;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') begin++;
  auto [ptr, ec] = std::from_chars(begin, end, value);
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
    doc = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return base::Error::New(e.what());
  }
  if (!doc.is_object()) return base::Error::New("json: cannot unmarshal " + std::string(doc.type_name()) + " into a point");
  for (const auto& [key, value] : doc.items()) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower != "x" && lower != "y") continue;
    if (!value.is_number_integer() || value.get<int64_t>() < INT32_MIN || value.get<int64_t>() > INT32_MAX) {
      return base::Error::New("json: cannot unmarshal " + value.dump() + " into field " + key + " of type int32");
    }
    if (lower == "x") point.set_x(value.get<int32_t>());
    if (lower == "y") point.set_y(value.get<int32_t>());
  }
  return {};
}

using RemoteCall = std::function<grpc::Status(kavex::Remote::StubInterface&, grpc::ClientContext*, CommandResponse*)>;

RouteHandler RemoteButton(std::shared_ptr<EventsBroker> broker, RemoteCall call) {
  return [broker, call](const httplib::Request&, httplib::Response& res, const Params&) {
    auto remote = broker->GetRemote();
    if (!remote) return JSONAnswer(res, 500, "{}");
    grpc::ClientContext context;
    CommandResponse response;
    const grpc::Status status = call(*remote, &context, &response);
    if (!status.ok()) return JSONAnswer(res, 500, "{}");
    JSONAnswer(res, 200, jsonform::Write(response, jsonform::PlainForm()));
  };
}

std::string SSEMessage(const FrontEndUpdate& frame) {
  std::string out;
  out.reserve(frame.Data->size() + frame.Type.size() + 16);
  if (!frame.Type.empty()) {
    out += "event:";
    out += frame.Type;
    out += "\n";
  }
  out += "data:";
  out += *frame.Data;
  out += "\n\n";
  return out;
}

}  // namespace

base::Result<std::shared_ptr<Handler>> NewHandler(const std::string& root, const std::string& gameID,
                                                  std::shared_ptr<EventsBroker> broker,
                                                  std::shared_ptr<reproducer::Reproducer> replay) {
  const EmbeddedFile* index = FindEmbedded("index.html");
  if (index == nullptr) return base::Error::New("the embedded files hold no index.html");
  auto page = PageTemplate::Parse(std::string_view(index->data, index->size));
  if (!page.ok()) return base::Errorf("error parsing the page template: %w", page.error());

  auto handler = std::make_shared<Handler>();
  Router& r = handler->router;
  Uniquer* uniquer = &handler->uniquer;
  const std::shared_ptr<std::atomic<bool>> stopping = handler->stopping;

  auto loader = [root](const httplib::Request&, httplib::Response& res, const Params&) {
    ServeDiskFile(root + "/static/loader.gif", res);
  };
  r.Handle("GET", "/loader.gif", loader);
  r.Handle("HEAD", "/loader.gif", loader);
  r.Handle("GET", "/favicon.png", [](const httplib::Request& req, httplib::Response& res, const Params&) {
    ServeEmbedded("favicon.png", req, res);
  });
  for (const char* folder : {"js", "images", "sounds", "external"}) {
    r.Handle("GET", std::string("/") + folder + "/*filepath",
             [folder](const httplib::Request& req, httplib::Response& res, const Params& p) {
               ServeEmbedded(folder + p.at("filepath"), req, res);
             });
  }
  r.Handle("GET", "/", [page = std::move(page).value(), uniquer, gameID](const httplib::Request&, httplib::Response& res,
                                                                          const Params&) {
    const std::string id = uniquer->New();
    res.status = 200;
    res.set_content(page.Render({{"uuid", id}, {"gameID", gameID}}), "text/html; charset=utf-8");
  });
  r.Handle("GET", "/setup/:gameID/:uuid",
           [broker, replay](const httplib::Request&, httplib::Response& res, const Params& p) {
             auto set = broker->GetGameConfig(p.at("uuid"));
             if (!set.ok()) {
               nlohmann::json body = {{"error", set.error().Message()}};
               return JSONAnswer(res, 502, body.dump());
             }
             if (replay) set->Replay = ReplaySummary(*replay);
             JSONAnswer(res, 200, MarshalSet(*set));
           });
  if (replay) AddReplayRoutes(r, replay);
  r.Handle("GET", "/game-state/:gameID/:uuid",
           [broker, stopping](const httplib::Request&, httplib::Response& res, const Params& p) {
             std::shared_ptr<FrameQueue> queue = broker->StreamEventsTo(p.at("uuid"));
             if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-cache");
             res.set_chunked_content_provider(
                 "text/event-stream", [queue, stopping](size_t, httplib::DataSink& sink) {
                   if (stopping->load()) return false;
                   FramePtr frame;
                   std::string message;
                   switch (queue->Pop(kPingPeriod, frame)) {
                     case FrameQueue::PopStatus::kTimeout:
                       message = "event:ping\ndata:ping\n\n";
                       break;
                     case FrameQueue::PopStatus::kFrame:
                       message = SSEMessage(*frame);
                       // Frames that are already waiting go out in the same write.
                       while (message.size() < kStreamBatchBytes &&
                              queue->Pop(base::Duration::zero(), frame) == FrameQueue::PopStatus::kFrame) {
                         message += SSEMessage(*frame);
                       }
                       break;
                     case FrameQueue::PopStatus::kClosed:
                       sink.done();
                       return true;
                   }
                   return sink.write(message.data(), message.size());
                 });
           });
  r.Handle("POST", "/remote/pause-resume",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.PauseOrResume(c, PauseResumeRequest(), out);
           }));
  r.Handle("POST", "/remote/next-turn",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.NextTurn(c, NextTurnRequest(), out);
           }));
  r.Handle("POST", "/remote/next-order",
           RemoteButton(broker, [](kavex::Remote::StubInterface& remote, grpc::ClientContext* c, CommandResponse* out) {
             return remote.NextOrder(c, NextOrderRequest(), out);
           }));
  r.Handle("PATCH", "/remote/players/:team/:number",
           [broker](const httplib::Request& req, httplib::Response& res, const Params& p) {
             auto fail = [&res](const base::Error& err) {
               LogToStderr(err.Message());
               JSONAnswer(res, 500, "{}");
             };
             PlayerProperties properties;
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
             JSONAnswer(res, 200, jsonform::Write(response, jsonform::PlainForm()));
           });
  return handler;
}

// ---- GrowingTaskQueue ----

GrowingTaskQueue::GrowingTaskQueue(size_t max_threads, base::Duration idle_exit)
    : max_threads_(max_threads), idle_exit_(idle_exit) {}

GrowingTaskQueue::~GrowingTaskQueue() { shutdown(); }

void GrowingTaskQueue::enqueue(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  jobs_.push_back(std::move(fn));
  if (idle_ < jobs_.size() && threads_ < max_threads_) {
    threads_++;
    std::thread([this] { Work(); }).detach();
  } else {
    work_.notify_one();
  }
}

void GrowingTaskQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (jobs_.empty()) {
      if (shutting_down_) break;
      idle_++;
      const bool woken = work_.wait_for(lock, idle_exit_, [this] { return !jobs_.empty() || shutting_down_; });
      idle_--;
      if (!woken) break;  // idle too long
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
  threads_--;
  // Notified under the lock: once shutdown sees no thread, none touches this queue again.
  ended_.notify_all();
}

void GrowingTaskQueue::shutdown() {
  std::unique_lock lock(mu_);
  shutting_down_ = true;
  work_.notify_all();
  ended_.wait(lock, [this] { return threads_ == 0; });
}

size_t GrowingTaskQueue::Threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

// ---- Frontend ----

base::Result<std::shared_ptr<Frontend>> Frontend::Listen(const std::string& host, int port,
                                                         std::shared_ptr<Handler> handler) {
  std::shared_ptr<Frontend> frontend(new Frontend());
  frontend->handler_ = std::move(handler);
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new GrowingTaskQueue(); };
  server->set_payload_max_length(kMaxRequestBody);
  // Idle keep-alive connections and silent clients let go of their thread
  // soon, so that a stop is never held up for long.
  server->set_keep_alive_timeout(1);
  server->set_read_timeout(2, 0);
  // Without SO_REUSEPORT: a port that another server holds must fail here.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  server->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr e) {
    std::string what = "unknown exception";
    try {
      if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = ex.what();
    } catch (...) {
    }
    LogToStderr("http: panic serving " + req.method + " " + req.path + ": " + what);
    res.status = 500;
  });
  frontend->handler_->router.Install(*server);
  const std::string bind_host = host.empty() ? "0.0.0.0" : host;
  errno = 0;
  if (port == 0) {
    const int bound = server->bind_to_any_port(bind_host);
    if (bound < 0) return base::Error::New(base::Sprintf("listen tcp %s:0: %s", host, std::strerror(errno)));
    frontend->port_ = bound;
  } else {
    if (!server->bind_to_port(bind_host, port)) {
      const int err = errno;
      return base::Error::New(base::Sprintf("listen tcp %s:%d: bind: %s", host, port,
                                            err != 0 ? std::strerror(err) : "address already in use"));
    }
    frontend->port_ = port;
  }
  frontend->server_ = std::move(server);
  return frontend;
}

Frontend::~Frontend() {
  if (server_ && server_->is_running()) server_->stop();
}

base::Error Frontend::Serve() {
  if (stopped_.load()) {
    served_.Fire();
    return {};
  }
  const bool ok = server_->listen_after_bind();
  served_.Fire();
  if (!ok && !stopped_.load()) return base::Error::New("http: the server stopped accepting connections");
  return {};
}

base::Error Frontend::Stop(const base::ContextPtr& ctx) {
  stopped_.store(true);
  handler_->stopping->store(true);
  // Serve may not have begun listening yet: stop it once it has.
  while (!served_.Fired()) {
    if (server_->is_running()) {
      server_->stop();
      break;
    }
    if (base::WaitAny({served_, ctx}, std::chrono::milliseconds(10)) == 1) break;
  }
  if (base::WaitAny({served_, ctx}) != 0) return base::Errorf("error stopping http server: %w", ctx->Err());
  return {};
}

tarnex::TaskPtr HTTPServerTask(std::shared_ptr<Frontend> frontend) {
  return tarnex::MakeTask(
      "http-server", [frontend] { return frontend->Serve(); },
      [frontend](const base::ContextPtr& ctx) { return frontend->Stop(ctx); });
}

base::Result<FrontendParts> InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                                               tarnex::Manager& manager, FrontendOptions options) {
  Config broker_config;
  broker_config.GRPCAddress = base::Sprintf(":%d", config.GRPCPort);
  broker_config.GRPCInsecure = true;
  broker_config.StaysIfDisconnected = true;
  auto broker = std::make_shared<Binder>(broker_config, logger.Named("broker"), std::move(options.Broker));

  auto handler = NewHandler("", "local", broker, options.Replay);
  if (!handler.ok()) return handler.error();
  if (options.Metrics) {
    (*handler)->router.Handle("GET", "/metrics",
                              [registry = options.Metrics](const httplib::Request&, httplib::Response& res,
                                                           const Params&) { metrics::AnswerScrape(*registry, res); });
  }
  auto server = Frontend::Listen(options.Host, config.HTTPPort, std::move(handler).value());
  if (!server.ok()) return server.error();

  manager.AddTask(broker, HTTPServerTask(*server));
  return FrontendParts{broker, *server};
}

base::Error InitializeFrontend(const config::Configuration& config, const base::Logger& logger,
                               tarnex::Manager& manager) {
  auto parts = InitializeFrontend(config, logger, manager, FrontendOptions());
  return parts.ok() ? base::Error() : parts.error();
}

}  // namespace kavex::frontend
