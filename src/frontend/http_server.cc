/*
 * Serves HTTP/1.x from a fixed set of single-threaded event loops: the first loop accepts sockets
 * and deals them out in turn, and a connection stays on the loop it got. There it reads,
 * dispatches and answers requests until it closes, or turns into an event stream fed by a
 * FrameQueue and takes no more requests. Handlers that block run on a worker pool and post their
 * answer back, so a connection's state needs no lock; the mutexes guard what the server keeps
 * about its connections. Listen comes first, then Start; destruction closes what is open and joins
 * the loops.
 */
#include "frontend/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "base/format.h"
#include "base/runtime.h"
#include "base/worker_pool.h"

namespace kavex::frontend {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;

// Frames sent in one write of a stream, at most.
constexpr size_t kStreamBatch = 64;
// Before an error answer closes the connection, what the client still sends
// is read and dropped for a while, so that the answer is not lost to a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
// Files the process keeps for itself when the connection bound comes from
// the limit of open files.
constexpr size_t kReservedFiles = 256;
// Bytes held for a connection's unparsed input, at most.
constexpr size_t kInputBufferMax = 64 * 1024;

// Asynchronous writes take these constants by address, without a copy, so their text has to live
// as long as the program.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr std::string_view kCRLF = "\r\n";
constexpr std::string_view kLastChunk = "0\r\n\r\n";

// An unlisted status still gets a well-formed status line: 418 goes out as "418 Unknown".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// WriteAnswer leaves out both the body and Content-Length for these statuses.
bool HasNoBody(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// -1 marks a character that is no hex digit; SplitTarget then refuses the target.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path and query of an origin-form target ("/a%20b?x=1"); false when it
// is not one or its escapes are broken. An absolute-form target
// ("http://host/a") is taken by its path.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
    const size_t authority = target.find("//") + 2;
    const size_t slash = target.find('/', authority);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  if (target.empty() || target[0] != '/') return false;
  // Splitting comes before unescaping, so an escaped question mark stays in the path: "/a%3Fb?x=1"
  // gives the path "/a?b" and the query "x=1". The query is passed on still escaped.
  const size_t mark = target.find('?');
  const std::string_view raw = target.substr(0, mark);
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  path.clear();
  path.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); i++) {
    if (raw[i] != '%') {
      path += raw[i];
      continue;
    }
    // Two digits must follow the percent sign: in "/a%2" it stands at index 2 of 4 characters, and
    // 2 + 2 >= 4 refuses the target.
    if (i + 2 >= raw.size()) return false;
    const int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // For "%20" this is 2 * 16 + 0 = 32, a space. The result is not scanned again, so "%2520"
    // yields "%20".
    path += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return path.find('\0') == std::string::npos;
}

// A header value as it may be written: CR and LF would end the field.
void AppendFieldValue(std::string& out, const std::string& value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

// A configured bound is taken as is. Otherwise it follows the soft limit of open files: 1024 gives
// 1024 - 256 = 768, 320 or less gives the floor of 64, and 65536 is the cap. An unlimited or
// unreadable limit gives 16384.
size_t ConnectionBound(size_t configured) {
  if (configured > 0) return configured;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return 16384;
  const size_t limit = static_cast<size_t>(files.rlim_cur);
  return limit > kReservedFiles + 64 ? std::min<size_t>(limit - kReservedFiles, 65536) : 64;
}

}  // namespace

// One event loop: its own io_context and thread. Shared with the wakers of
// the streams it serves, which may outlive the server.
struct Loop {
  // One thread runs this context, as the hint of 1 says, so its handlers never run side by side.
  asio::io_context ioc{1};
  // Keeps run() from returning while the loop is idle. It is made from ioc and so must be declared
  // after it; StopLoops releases it to let the thread end.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;
};

class Connection;

// The acceptor, its retry timer and next_loop_ belong to the first loop once the server is
// started. The count, the waiting list and the table of connections each have their own mutex, and
// no two of these are held at once.
class HttpServer::Impl {
 public:
  // The loops run from here on, idle until something is posted. A limit of 0 still gives one loop
  // and one call thread, so loops_[0] exists for the acceptor.
  Impl(const Router& router, ServerLimits limits)
      : router_(router),
        limits_(limits),
        max_connections_(ConnectionBound(limits.MaxConnections)),
        calls_(std::make_unique<base::WorkerPool>(std::max<size_t>(limits.CallThreads, 1),
                                                  base::WorkerPool::Threads::kNormal, "kavex-http-call")) {
    const size_t n = std::max<size_t>(limits.LoopThreads, 1);
    for (size_t i = 0; i < n; i++) {
      auto loop = std::make_shared<Loop>();
      // The plain pointer stays valid because StopLoops joins the thread before loops_ lets go of
      // the loop.
      loop->thread = std::thread([raw = loop.get()] {
        base::NameThisThread("kavex-http");
        raw->ioc.run();
      });
      loops_.push_back(std::move(loop));
    }
    acceptor_.emplace(loops_[0]->ioc);
    accept_retry_.emplace(loops_[0]->ioc);
  }

  ~Impl() { StopLoops(); }

  // The host must be a numeric address, since make_address resolves no names; an empty one means
  // all IPv4 interfaces. It uses the acceptor on the caller's thread and so has to finish before
  // Start. After the first failing step the later ones are skipped.
  base::Error Bind(const std::string& host, int port) {
    const std::string bind_host = host.empty() ? "0.0.0.0" : host;
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(bind_host, ec);
    if (ec) return base::Error::New(base::Sprintf("listen tcp %s:%d: %s", host, port, ec.message()));
    const tcp::endpoint endpoint(address, static_cast<unsigned short>(port));
    tcp::acceptor& acceptor = *acceptor_;
    acceptor.open(endpoint.protocol(), ec);
    // Without SO_REUSEPORT: a port that another server holds must fail here.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (ec) {
      return base::Error::New(port == 0 ? base::Sprintf("listen tcp %s:0: %s", host, ec.message())
                                        : base::Sprintf("listen tcp %s:%d: bind: %s", host, port, ec.message()));
    }
    // From here the system queues incoming connections, though none is accepted before Start.
    acceptor.listen(SOMAXCONN, ec);
    if (ec) return base::Error::New(base::Sprintf("listen tcp %s:%d: listen: %s", host, port, ec.message()));
    // Asked of the socket, since for port 0 the system chooses the number.
    port_ = acceptor.local_endpoint().port();
    return {};
  }

  int Port() const { return port_; }

  void Start() {
    // Posted because the acceptor is used on the first loop; a server stopped in the meantime
    // starts no accept.
    asio::post(loops_[0]->ioc, [this] {
      if (!stopping_.load()) Accept();
    });
  }

  base::Error Shutdown(const base::ContextPtr& ctx);

  size_t Connections() const {
    absl::MutexLock lock(&countMu_);
    return connections_;
  }

  // ---- what connections use ----

  const Router& router() const { return router_; }
  const ServerLimits& limits() const { return limits_; }
  base::WorkerPool& calls() { return *calls_; }
  bool stopping() const { return stopping_.load(); }

  // The connection waits for a request: it is the first to go when the
  // bound of connections is reached. Returns its ticket.
  uint64_t Waiting(std::weak_ptr<Connection> connection) {
    absl::MutexLock lock(&waitingMu_);
    // Counting from 1 leaves 0 free to mean "no ticket".
    const uint64_t ticket = ++next_ticket_;
    waiting_.emplace(ticket, std::move(connection));
    return ticket;
  }
  // A ticket that EvictOne has already removed does no harm: erasing an absent key does nothing.
  void NotWaiting(uint64_t ticket) {
    if (ticket == 0) return;
    absl::MutexLock lock(&waitingMu_);
    waiting_.erase(ticket);
  }

  // Called once for a connection, from its Close. Releasing the mutex makes a waiting Shutdown
  // test its condition again.
  void Closed() {
    absl::MutexLock lock(&countMu_);
    connections_--;
  }

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, tcp::socket socket, std::shared_ptr<Loop> loop);
  // Closes the connection that has waited longest for a request; false
  // when none waits.
  bool EvictOne();
  void StopLoops();

  // A reference only: the router has to outlive the server, whose loops and call threads use it
  // until they are joined.
  const Router& router_;
  const ServerLimits limits_;
  const size_t max_connections_;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::unique_ptr<base::WorkerPool> calls_;
  int port_ = 0;

  // Used on the first loop only.
  std::optional<tcp::acceptor> acceptor_;
  std::optional<asio::steady_timer> accept_retry_;
  size_t next_loop_ = 0;

  // Never cleared once set. It ends the chain of accepts and turns away further requests on open
  // connections.
  std::atomic<bool> stopping_{false};
  // Set when a Shutdown has seen the count reach 0, so that later calls return at once.
  std::atomic<bool> stopped_{false};

  mutable absl::Mutex countMu_;
  size_t connections_ ABSL_GUARDED_BY(countMu_) = 0;

  absl::Mutex waitingMu_;
  // Ordered by ticket, so the first entry has waited longest.
  std::map<uint64_t, std::weak_ptr<Connection>> waiting_ ABSL_GUARDED_BY(waitingMu_);
  uint64_t next_ticket_ ABSL_GUARDED_BY(waitingMu_) = 0;

  // Every connection of the server, for Shutdown.
  absl::Mutex allMu_;
  // The pointers are weak: a connection is kept alive by its pending operations, not by this
  // table.
  std::unordered_map<Connection*, std::weak_ptr<Connection>> all_ ABSL_GUARDED_BY(allMu_);

  friend class Connection;
};

// One client connection. Everything it does runs on its loop's thread, but
// for the call of a blocking handler (on the call pool, which hands the
// answer back to the loop) and the stream's waker (which only posts to the
// loop).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Pending handlers hold a shared pointer to the connection, so it lives while an operation is
  // outstanding. Start is separate from the constructor because shared_from_this needs an owner to
  // exist first.
  Connection(HttpServer::Impl& server, std::shared_ptr<Loop> loop, tcp::socket socket)
      : server_(server),
        loop_(std::move(loop)),
        socket_(std::move(socket)),
        timer_(loop_->ioc),
        input_(kInputBufferMax) {}

  void Start() {
    boost::system::error_code ignored;
    // Otherwise the system could hold back a small frame until earlier data is acknowledged.
    socket_.set_option(tcp::no_delay(true), ignored);
    ReadRequest();
  }

  // Closes at once; pending operations end.
  void Close() {
    // Several paths can lead here for one connection; the flag keeps the count from being lowered
    // twice, and handlers that complete later check it and return.
    if (closed_) return;
    closed_ = true;
    server_.NotWaiting(ticket_);
    ticket_ = 0;
    EndStream();
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.close(ignored);
    {
      absl::MutexLock lock(&server_.allMu_);
      server_.all_.erase(this);
    }
    // Comes last, so that when Shutdown sees a count of 0, the end of the stream has been reported
    // and the connection has left all_.
    server_.Closed();
  }

  Loop& loop() { return *loop_; }

 private:
  // The phase decides what a passed deadline means. kRequest covers both the idle wait and the
  // reading of a request.
  enum class Phase { kRequest, kHandling, kAnswer, kStream, kLinger };

  // ---- deadlines ----

  // One timer serves every deadline and the stream's pings: it wakes at
  // the deadline set when it was armed and looks at what is due then, so
  // that moving a deadline never cancels it.
  void SetDeadline(Clock::time_point at) {
    deadline_ = at;
    // A timer due too early is left alone, as OnTimer then finds the deadline still ahead and arms
    // it again. If it is due in 5 s, a deadline in 60 s changes nothing here, while one in 1 s
    // arms it anew.
    if (timer_armed_ && timer_.expiry() <= at) return;
    ArmTimer();
  }
  void ArmTimer() {
    timer_armed_ = true;
    // expires_at cancels the wait in progress, but that wait's handler still runs. The number lets
    // it see that it is outdated; otherwise it would clear timer_armed_ for the new wait.
    const uint64_t generation = ++timer_generation_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this(), generation](const boost::system::error_code& ec) {
      if (generation != self->timer_generation_) return;  // armed again since
      self->timer_armed_ = false;
      if (ec || self->closed_) return;
      self->OnTimer();
    });
  }
  void OnTimer() {
    const auto now = Clock::now();
    if (phase_ == Phase::kStream) {
      // A stream whose client takes nothing for that long is given up.
      if (writing_ && now >= write_started_ + server_.limits().WriteTimeout) return Close();
      // Each finished frame write moves last_write_, so only a silent stream gets a ping.
      if (!writing_ && now >= last_write_ + server_.limits().PingPeriod) WritePing();
      // During a write the next check is a full ping period away, so WriteTimeout is noticed at
      // the first check after it passes. With a period of 15 s and a timeout of 20 s, a stuck ping
      // is checked after 15 s and given up after 30 s.
      deadline_ = (writing_ ? now : last_write_) + server_.limits().PingPeriod;
      ArmTimer();
      return;
    }
    if (now < deadline_) {
      ArmTimer();
      return;
    }
    switch (phase_) {
      case Phase::kRequest: {
        // The pending read ends first; a request that has begun is then
        // told why it ends (OnRead).
        timed_out_ = true;
        boost::system::error_code ignored;
        // Cancelling ends the read but leaves the socket open, so that the 408 can still be
        // written.
        socket_.cancel(ignored);
        return;
      }
      case Phase::kHandling:
        // The answer of a blocking call is awaited without deadline.
        deadline_ = now + server_.limits().IdleTimeout;
        return ArmTimer();
      // The client did not take an answer within WriteTimeout, or the linger time is over.
      default:
        return Close();
    }
  }

  // ---- requests ----

  void ReadRequest() {
    phase_ = Phase::kRequest;
    // A parser reads a single message, so every request needs a new one, with its limits set
    // again.
    parser_.emplace();
    parser_->header_limit(static_cast<uint32_t>(server_.limits().MaxRequestHeader));
    parser_->body_limit(server_.limits().MaxRequestBody);
    header_checked_ = false;
    // Bytes left over from the previous read are the start of the next request, which is then
    // under RequestDeadline at once.
    request_begun_ = input_.size() > 0;
    SetDeadline(Clock::now() + (request_begun_ ? server_.limits().RequestDeadline : server_.limits().IdleTimeout));
    if (ticket_ == 0) ticket_ = server_.Waiting(weak_from_this());
    // Shutdown raises the flag before it lists the connections. One accepted too late for that
    // list therefore finds the flag set and closes here.
    if (server_.stopping()) return Close();
    // Pipelined requests are already here.
    if (request_begun_) return Parse();
    ReadMore();
  }

  void ReadMore() {
    if (input_.size() >= input_.max_size()) return Fail(431, "request header too large");
    // prepare throws when the buffer would grow past its maximum, so the read is cut to the room
    // left.
    const size_t room = std::min<size_t>(sizeof scratch_, input_.max_size() - input_.size());
    socket_.async_read_some(input_.prepare(room),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t bytes) {
                              self->input_.commit(bytes);
                              self->OnRead(ec, bytes);
                            });
  }

  void OnRead(const boost::system::error_code& ec, size_t bytes) {
    if (closed_) return;
    // Tested before ec, because the cancelled read reports an error too and would close without
    // the 408. A connection that sent nothing is closed without an answer.
    if (timed_out_) return request_begun_ ? Fail(408, "request timeout") : Close();
    // The first byte replaces the idle deadline with the request's own, which later bytes do not
    // extend.
    if (!request_begun_ && bytes > 0) {
      request_begun_ = true;
      SetDeadline(Clock::now() + server_.limits().RequestDeadline);
    }
    if (ec) return Close();  // the client left or the connection failed
    Parse();
  }

  // Feeds the parser what has arrived, then reads on, answers or fails.
  void Parse() {
    // put returns after the header even when body bytes follow, hence the loop. It stops at the
    // end of the message, and what is left in input_ belongs to the next request.
    while (input_.size() > 0 && !parser_->is_done()) {
      boost::system::error_code ec;
      const size_t used = parser_->put(input_.data(), ec);
      input_.consume(used);
      // Not a failure: the input ends in the middle of an element, and the unused bytes stay in
      // input_ until more arrive.
      if (ec == http::error::need_more) break;
      if (ec) return OnParseError(ec);
      if (used == 0 && !parser_->is_header_done()) break;
      if (parser_->is_header_done() && !header_checked_) {
        header_checked_ = true;
        // With its header complete, the connection is no longer a candidate for EvictOne; one
        // still sending its header is.
        server_.NotWaiting(ticket_);
        ticket_ = 0;
        if (!FramingIsSound()) return Fail(400, "conflicting or unsupported framing");
        // The interim answer is sent only when none of the body has arrived, since a client
        // already sending it is not waiting. Reading goes on after that write.
        if (!parser_->is_done() && input_.size() == 0 && ExpectsContinue()) {
          asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->ReadMore();
                            });
          return;
        }
      }
    }
    if (parser_->is_done()) return Dispatch();
    ReadMore();
  }

  void OnParseError(const boost::system::error_code& ec) {
    if (ec == http::error::body_limit) return Fail(413, "request body too large");
    if (ec == http::error::header_limit) return Fail(431, "request header too large");
    Fail(400, "malformed request");
  }

  // Transfer-Encoding must end with chunked; Beast itself refuses two
  // different Content-Length fields and Content-Length with
  // Transfer-Encoding.
  bool FramingIsSound() {
    const auto& header = parser_->get();
    auto codings = header.find(http::field::transfer_encoding);
    if (codings == header.end()) return true;
    // "gzip, chunked" passes; "gzip" alone does not, as nothing would mark the end of the body.
    return parser_->chunked();
  }

  bool ExpectsContinue() {
    const auto& header = parser_->get();
    // Beast gives HTTP/1.1 as 11. An HTTP/1.0 client knows no interim answers and could take this
    // one for the real answer.
    if (header.version() < 11) return false;
    auto expect = header.find(http::field::expect);
    return expect != header.end() && beast::iequals(expect->value(), "100-continue");
  }

  void Dispatch() {
    auto message = parser_->release();
    parser_.reset();
    // Version and keep-alive are copied because the answer may be written long after this message
    // is gone.
    version_ = message.version();
    keep_alive_ = message.keep_alive();
    Request request;
    request.method = std::string(message.method_string());
    const auto target = message.target();
    if (!SplitTarget(std::string_view(target.data(), target.size()), request.path, request.query)) {
      return Fail(400, "malformed request target");
    }
    request.headers.reserve(std::distance(message.begin(), message.end()));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    head_ = request.method == "HEAD";
    if (server_.stopping()) return Close();
    // A handler that does not block runs right here, and the loop's other connections wait until
    // it returns.
    if (!server_.router().Blocks(request)) {
      Response response;
      server_.router().Serve(request, response);
      return Answer(std::move(response));
    }
    phase_ = Phase::kHandling;
    SetDeadline(Clock::now() + server_.limits().IdleTimeout);
    // The task holds the connection, so it outlives a Close during the call; Answer then drops the
    // result. The call thread uses only server_ and the loop, which stay the same for the
    // connection's life.
    server_.calls().Submit({[self = shared_from_this(), request = std::move(request)]() mutable {
      auto response = std::make_shared<Response>();
      self->server_.router().Serve(request, *response);
      // Fetched before self is moved into the posted handler, which in turn keeps the connection
      // and its loop alive.
      Loop& loop = self->loop();
      asio::post(loop.ioc, [self = std::move(self), response] { self->Answer(std::move(*response)); });
    }});
  }

  // ---- answers ----

  void Answer(Response response) {
    if (closed_) return;
    if (response.events) return StartStream(std::move(response));
    const bool close = !keep_alive_ || server_.stopping();
    WriteAnswer(std::move(response), close, /*linger=*/false);
  }

  // An error answer, then the connection ends.
  void Fail(int status, const char* text) {
    parser_.reset();
    server_.NotWaiting(ticket_);
    ticket_ = 0;
    // No version is known before the first request has been parsed. head_ may remain from an
    // earlier HEAD request and would suppress the error text.
    if (version_ == 0) version_ = 11;
    head_ = false;
    Response response;
    response.status = status;
    response.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
    WriteAnswer(std::move(response), /*close=*/true, /*linger=*/true);
  }

  void AppendHead(std::string& out, const Response& response, bool close) {
    out += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(response.status);
    out += ' ';
    out += Reason(response.status);
    out += "\r\n";
    for (const auto& [name, value] : response.headers) {
      // These fields follow from the body's real size and the fate of the connection, so a
      // handler's own values are skipped rather than sent beside them.
      if (beast::iequals(name, "Content-Length") || beast::iequals(name, "Transfer-Encoding") ||
          beast::iequals(name, "Connection")) {
        continue;
      }
      AppendFieldValue(out, name);
      out += ": ";
      AppendFieldValue(out, value);
      out += "\r\n";
    }
    // HTTP/1.1 keeps a connection open by default and HTTP/1.0 closes it, so only the departures
    // from that are written.
    if (close) {
      out += "Connection: close\r\n";
    } else if (version_ < 11) {
      out += "Connection: keep-alive\r\n";
    }
  }

  void WriteAnswer(Response response, bool close, bool linger) {
    phase_ = Phase::kAnswer;
    // The body is viewed only after this move. The write reads from answer_ and head_text_ until
    // it completes, so neither may change before OnAnswerWritten.
    answer_ = std::move(response);
    const std::string_view body =
        answer_.has_static_body ? answer_.static_body : std::string_view(answer_.body);
    head_text_.clear();
    AppendHead(head_text_, answer_, close);
    if (!HasNoBody(answer_.status)) {
      head_text_ += "Content-Length: ";
      head_text_ += std::to_string(body.size());
      head_text_ += "\r\n";
    }
    head_text_ += "\r\n";
    std::array<asio::const_buffer, 2> buffers = {asio::buffer(head_text_), asio::const_buffer()};
    // A HEAD answer states the Content-Length of the body but sends none; the second buffer then
    // stays empty.
    if (!head_ && !HasNoBody(answer_.status)) buffers[1] = asio::buffer(body.data(), body.size());
    SetDeadline(Clock::now() + server_.limits().WriteTimeout);
    asio::async_write(socket_, buffers,
                      [self = shared_from_this(), close, linger](const boost::system::error_code& ec, size_t) {
                        self->OnAnswerWritten(ec, close, linger);
                      });
  }

  void OnAnswerWritten(const boost::system::error_code& ec, bool close, bool linger) {
    if (closed_) return;
    // Frees the body now rather than during the wait for the next request.
    answer_ = Response();
    if (ec) return Close();
    if (!close) return ReadRequest();
    boost::system::error_code ignored;
    // Ends only the sending side: the client sees the answer end, while its own bytes can still be
    // read.
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (!linger) return Close();
    // Whatever the client still sends is dropped, for a while, so that it
    // reads the answer rather than a reset.
    phase_ = Phase::kLinger;
    input_.consume(input_.size());
    SetDeadline(Clock::now() + kLingerTime);
    Drop(0);
  }

  // A read takes at most 4096 bytes, so reaching 256 KiB needs 64 reads or more. The client's end
  // of input, an error or the linger deadline stops it sooner.
  void Drop(size_t dropped) {
    socket_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), dropped](
                                                        const boost::system::error_code& ec, size_t bytes) {
      if (self->closed_) return;
      if (ec || dropped + bytes >= kLingerBytes) return self->Close();
      self->Drop(dropped + bytes);
    });
  }

  // ---- event streams ----

  void StartStream(Response response) {
    phase_ = Phase::kStream;
    queue_ = std::move(response.events);
    events_ended_ = std::move(response.events_ended);
    // HTTP/1.0 has no chunks; there the closing of the connection marks the end of the stream.
    chunked_ = version_ >= 11;
    // No request follows a stream on its connection, so remaining input is dropped and its memory
    // given back for the stream's lifetime.
    input_.consume(input_.size());
    input_.shrink_to_fit();
    stream_head_.clear();
    AppendHead(stream_head_, response, /*close=*/!chunked_);
    if (chunked_) stream_head_ += "Transfer-Encoding: chunked\r\n";
    stream_head_ += "\r\n";
    if (head_) {
      // A HEAD request sees the head of the stream only.
      chunked_ = false;
      EndStream();
      return WriteAnswerHead();
    }
    // Set before Drain first takes from the queue. The loop is held strongly, so posting works
    // even after the server is gone; the connection is held weakly, so the queue does not keep it
    // alive.
    queue_->SetWaker([loop = loop_, weak = weak_from_this()] {
      asio::post(loop->ioc, [weak] {
        if (auto self = weak.lock()) self->OnStreamWake();
      });
    });
    // A read that completes only when the client leaves (or sends what a
    // stream does not take).
    WatchClient();
    last_write_ = Clock::now();
    SetDeadline(last_write_ + server_.limits().PingPeriod);
    Drain(/*head=*/true);
  }

  void WriteAnswerHead() {
    asio::async_write(socket_, asio::buffer(stream_head_), [self = shared_from_this()](const boost::system::error_code&,
                                                                                        size_t) { self->Close(); });
  }

  // Runs beside the writes, since a socket may have one read and one write pending together.
  // Without it a client's leaving would show only when a write fails.
  void WatchClient() {
    socket_.async_read_some(asio::buffer(scratch_),
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->Close();
                              self->WatchClient();
                            });
  }

  void OnStreamWake() {
    if (closed_ || phase_ != Phase::kStream) return;
    // A frame may also arrive while the head or a ping is being written. That wake needs no
    // action, because the end of the write drains the queue.
    if (!writing_) return Drain(/*head=*/false);
    // Woken while a write is pending: only a close wakes a stream then (the
    // queue is not armed); its browser was dropped or the server stops.
    if (queue_->Closed()) Close();
  }

  // Sends what the queue holds, or arms it.
  void Drain(bool head) {
    batch_.clear();
    // At most 64 frames go into one write and the rest wait for its end: 100 queued frames make
    // writes of 64 and 36.
    const FrameQueue::PopStatus status = queue_->Take(batch_, kStreamBatch);
    buffers_.clear();
    if (head) buffers_.push_back(asio::buffer(stream_head_));
    // kClosed means that the queue holds nothing more. The last chunk tells an HTTP/1.1 client
    // that the stream is complete, and the connection closes whether or not the write succeeds.
    if (status == FrameQueue::PopStatus::kClosed) {
      if (chunked_) buffers_.push_back(asio::buffer(kLastChunk.data(), kLastChunk.size()));
      EndStream();
      writing_ = true;
      asio::async_write(socket_, buffers_,
                        [self = shared_from_this()](const boost::system::error_code&, size_t) { self->Close(); });
      return;
    }
    if (status == FrameQueue::PopStatus::kFrame) {
      size_t size = 0;
      for (const FramePtr& frame : batch_) size += frame->SSE.size();
      // The batch is sent as one chunk, whose total size must come first: three frames of 100
      // bytes give 300, written as "12c".
      AppendChunkHead(size);
      for (const FramePtr& frame : batch_) buffers_.push_back(asio::buffer(frame->SSE));
      if (chunked_) buffers_.push_back(asio::buffer(kCRLF.data(), kCRLF.size()));
    }
    if (buffers_.empty()) return;  // armed: the next frame wakes the stream
    Write();
  }

  // Called only with no write in flight: a second one would mix its bytes into the first and
  // overwrite the buffers_ and chunk_head_ it uses.
  void WritePing() {
    batch_.clear();
    buffers_.clear();
    AppendChunkHead(kPingMessage.size());
    buffers_.push_back(asio::buffer(kPingMessage.data(), kPingMessage.size()));
    if (chunked_) buffers_.push_back(asio::buffer(kCRLF.data(), kCRLF.size()));
    Write();
  }

  void AppendChunkHead(size_t size) {
    if (!chunked_) return;
    // The size is hexadecimal: the 22 bytes of the ping message give "16". The array has room for
    // 16 digits, CR, LF and the closing NUL.
    const int n = std::snprintf(chunk_head_, sizeof chunk_head_, "%zx\r\n", size);
    buffers_.push_back(asio::buffer(chunk_head_, static_cast<size_t>(n)));
  }

  void Write() {
    writing_ = true;
    // OnTimer measures WriteTimeout from here, so the limit applies to the batch as a whole, even
    // if the client takes some of it.
    write_started_ = Clock::now();
    asio::async_write(socket_, buffers_, [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
      self->writing_ = false;
      if (self->closed_) return;
      // The frames were held until now because buffers_ points into their text.
      self->batch_.clear();
      if (ec) return self->Close();
      self->last_write_ = Clock::now();
      self->Drain(/*head=*/false);
    });
  }

  // Lets the queue go: no more wakes, and the front end is told (once).
  void EndStream() {
    // queue_ also marks a stream whose end has not been reported, so a repeated call does nothing.
    if (!queue_) return;
    queue_->SetWaker(nullptr);
    queue_.reset();
    if (events_ended_) {
      auto ended = std::move(events_ended_);
      events_ended_ = nullptr;
      ended();
    }
  }

  HttpServer::Impl& server_;
  const std::shared_ptr<Loop> loop_;
  tcp::socket socket_;
  asio::steady_timer timer_;
  Clock::time_point deadline_;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  bool timed_out_ = false;
  bool closed_ = false;
  Phase phase_ = Phase::kRequest;
  uint64_t ticket_ = 0;  // while waiting for a request

  // The request being read.
  beast::flat_buffer input_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool request_begun_ = false;
  bool header_checked_ = false;
  // 11 for HTTP/1.1 and 10 for HTTP/1.0; 0 until a request has been parsed.
  unsigned version_ = 0;
  bool keep_alive_ = false;
  bool head_ = false;

  // The answer being written.
  Response answer_;
  std::string head_text_;
  // Receives bytes that are to be dropped; its size also caps a single read into input_.
  char scratch_[4096];

  // The event stream.
  std::shared_ptr<FrameQueue> queue_;
  std::function<void()> events_ended_;
  bool chunked_ = false;
  bool writing_ = false;
  Clock::time_point last_write_;
  Clock::time_point write_started_;
  std::string stream_head_;
  std::vector<FramePtr> batch_;  // the frames of the write in flight
  // Views only: whatever they point to must stay unchanged until the write completes.
  std::vector<asio::const_buffer> buffers_;
  char chunk_head_[24];
};

// With three loops, sockets go to 0, 1, 2, 0 and so on. The socket is made on its target loop's
// context, so that its operations complete there. One accept is pending at a time, and OnAccept
// starts the next.
void HttpServer::Impl::Accept() {
  std::shared_ptr<Loop> loop = loops_[next_loop_++ % loops_.size()];
  acceptor_->async_accept(loop->ioc, [this, loop](const boost::system::error_code& ec, tcp::socket socket) {
    OnAccept(ec, std::move(socket), loop);
  });
}

void HttpServer::Impl::OnAccept(const boost::system::error_code& ec, tcp::socket socket, std::shared_ptr<Loop> loop) {
  if (stopping_.load() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of files, most likely: try again shortly rather than spin.
    accept_retry_->expires_after(std::chrono::milliseconds(50));
    accept_retry_->async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopping_.load()) Accept();
    });
    return;
  }
  bool full = false;
  {
    absl::MutexLock lock(&countMu_);
    // The test and the later increment may take the lock separately, because only this loop raises
    // the count; other threads just lower it.
    full = connections_ >= max_connections_;
  }
  // The evicted connection closes later, on its own loop, so the count may pass the bound for a
  // moment. With none to evict, the new socket is closed without an answer.
  if (full && !EvictOne()) {
    boost::system::error_code ignored;
    socket.close(ignored);
    return Accept();
  }
  auto connection = std::make_shared<Connection>(*this, loop, std::move(socket));
  {
    absl::MutexLock lock(&countMu_);
    connections_++;
  }
  {
    absl::MutexLock lock(&allMu_);
    // Entered before anything is posted to the connection, so that Close finds the entry it has to
    // remove.
    all_.emplace(connection.get(), connection);
  }
  asio::post(loop->ioc, [connection] { connection->Start(); });
  Accept();
}

bool HttpServer::Impl::EvictOne() {
  std::shared_ptr<Connection> oldest;
  {
    absl::MutexLock lock(&waitingMu_);
    // Entries whose connection is gone are discarded on the way. The chosen one is erased too, so
    // the next call picks another.
    while (!waiting_.empty() && !oldest) {
      oldest = waiting_.begin()->second.lock();
      waiting_.erase(waiting_.begin());
    }
  }
  if (!oldest) return false;
  asio::post(oldest->loop().ioc, [oldest] { oldest->Close(); });
  return true;
}

base::Error HttpServer::Impl::Shutdown(const base::ContextPtr& ctx) {
  // After a successful Shutdown this returns at once. After one that timed out, or beside one
  // still waiting, the steps run again and the wait follows this call's own context.
  if (stopping_.exchange(true)) {
    if (stopped_.load()) return {};
  }
  asio::post(loops_[0]->ioc, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    accept_retry_->cancel();
  });
  std::vector<std::shared_ptr<Connection>> open;
  {
    absl::MutexLock lock(&allMu_);
    for (const auto& [raw, weak] : all_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  for (auto& connection : open) {
    asio::post(connection->loop().ioc, [connection] { connection->Close(); });
  }
  open.clear();
  absl::MutexLock lock(&countMu_);
  auto none = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(countMu_) { return connections_ == 0; };
  // Without a deadline the wait is unbounded. The mutex is released while waiting, so that Closed
  // can lower the count.
  absl::Duration left = absl::InfiniteDuration();
  if (auto deadline = ctx->Deadline()) left = absl::FromChrono(*deadline - base::Clock::now());
  if (!countMu_.AwaitWithTimeout(absl::Condition(&none), left)) {
    return base::Errorf("%d connections still open: %w", connections_, ctx->Err());
  }
  stopped_.store(true);
  return {};
}

// The order matters: closes are posted while the loops still run, the call pool ends while its
// answers can still be delivered, and only then do the work guards go, letting run() return when
// nothing is pending. The acceptor is destroyed after the joins because the first loop uses it.
void HttpServer::Impl::StopLoops() {
  stopping_.store(true);
  asio::post(loops_[0]->ioc, [this] {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
    accept_retry_->cancel();
  });
  {
    absl::MutexLock lock(&allMu_);
    for (const auto& [raw, weak] : all_) {
      if (auto connection = weak.lock()) {
        asio::post(connection->loop().ioc, [connection] { connection->Close(); });
      }
    }
  }
  // Calls in progress finish (their answers find their connection closed)
  // before the loops end.
  calls_.reset();
  for (auto& loop : loops_) loop->work.reset();
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  acceptor_.reset();
  accept_retry_.reset();
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because deleting Impl needs its complete type.
HttpServer::~HttpServer() = default;

// A port already in use is reported here, before the caller has a server. On failure impl is
// destroyed, which also joins the loops its constructor started.
base::Result<std::unique_ptr<HttpServer>> HttpServer::Listen(const std::string& host, int port, const Router& router,
                                                            ServerLimits limits) {
  auto impl = std::make_unique<Impl>(router, limits);
  if (base::Error err = impl->Bind(host, port)) return err;
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

int HttpServer::Port() const { return impl_->Port(); }
void HttpServer::Start() { impl_->Start(); }
base::Error HttpServer::Shutdown(const base::ContextPtr& ctx) { return impl_->Shutdown(ctx); }
size_t HttpServer::Connections() const { return impl_->Connections(); }

}  // namespace kavex::frontend
