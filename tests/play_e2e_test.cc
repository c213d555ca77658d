// End-to-end tests of the program itself: the real kavex binary (path in
// KAVEX_BINARY) run as a child process, watched through its output, its exit
// status and its gRPC port. Every test picks its own free ports, so the tests
// can run in parallel.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/listener.h"
#include "base/signal.h"
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "server.grpc.pb.h"

extern char** environ;

namespace kavex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A TCP port nobody listens on right now.
int FreePort() {
  auto listener = base::Listener::Listen("127.0.0.1:0");
  EXPECT_TRUE(listener.ok()) << listener.error().Message();
  const int port = (*listener)->Port();
  (*listener)->Close();
  return port;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The program running as a child process, with its standard output and
// error collected as they come.
class Kavex {
 public:
  explicit Kavex(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    const char* binary = std::getenv("KAVEX_BINARY");
    if (binary == nullptr) throw std::runtime_error("KAVEX_BINARY is not set");
    std::vector<std::string> argv_store = {binary};
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    // No test ever asks the outside world for a version, unless it says so.
    std::vector<std::string> env_store;
    for (char** e = environ; *e != nullptr; e++) {
      const std::string entry = *e;
      const std::string key = entry.substr(0, entry.find('='));
      if (key == "KAVEX_VERSION_HOST" || env.count(key) != 0) continue;
      env_store.push_back(entry);
    }
    for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
    // Everything the child needs is prepared before fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv, envp;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    sigset_t none;
    sigemptyset(&none);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    readers_.emplace_back([this, fd = out[0]] { Collect(fd, stdout_); });
    readers_.emplace_back([this, fd = err[0]] { Collect(fd, stderr_); });
    waiter_ = std::thread([this] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      status_ = status;
      exited_at_ = Clock::now();
      cv_.notify_all();
    });
  }

  ~Kavex() {
    if (!WaitExit(milliseconds(0))) {
      kill(pid_, SIGKILL);
    }
    waiter_.join();
    for (auto& r : readers_) r.join();
  }

  void Signal(int sig) { kill(pid_, sig); }

  // Waits until the program has written `text` on standard error.
  bool WaitForStderr(const std::string& text, Clock::duration timeout = seconds(60)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return stderr_.find(text) != std::string::npos || status_; });
  }

  // The wait status once the program has ended and its output is complete.
  std::optional<int> WaitExit(Clock::duration timeout = seconds(60)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return status_.has_value() && open_pipes_ == 0; });
    if (!status_ || open_pipes_ != 0) return std::nullopt;
    return status_;
  }

  Clock::time_point ExitedAt() {
    std::lock_guard lock(mu_);
    return exited_at_;
  }
  std::string Stdout() {
    std::lock_guard lock(mu_);
    return stdout_;
  }
  std::string Stderr() {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (size_t at = stderr_.find(text); at != std::string::npos; at = stderr_.find(text, at + 1)) n++;
    return n;
  }

 private:
  void Collect(int fd, std::string& into) {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      into.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
    close(fd);
    std::lock_guard lock(mu_);
    open_pipes_--;
    cv_.notify_all();
  }

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string stdout_;  // guarded by mu_
  std::string stderr_;  // guarded by mu_
  int open_pipes_ = 2;  // guarded by mu_
  std::optional<int> status_;
  Clock::time_point exited_at_;
  std::vector<std::thread> readers_;
  std::thread waiter_;
};

bool ExitedWith(std::optional<int> status, int code) {
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == code;
}

std::string Describe(std::optional<int> status) {
  if (!status) return "still running";
  if (WIFEXITED(*status)) return "exit status " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by signal " + std::to_string(WTERMSIG(*status));
  return "status " + std::to_string(*status);
}

// A channel on a connection of its own.
std::shared_ptr<grpc::Channel> Dial(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

// Waits until the health service answers SERVING.
bool WaitServing(int port) {
  auto stub = grpc::health::v1::Health::NewStub(Dial(port));
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(60));
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&ctx, request, &response);
  return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

std::set<std::string> ListServices(int port) {
  auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(Dial(port));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
  auto stream = stub->ServerReflectionInfo(&ctx);
  grpc::reflection::v1alpha::ServerReflectionRequest request;
  request.set_list_services("*");
  std::set<std::string> names;
  if (!stream->Write(request)) return names;
  grpc::reflection::v1alpha::ServerReflectionResponse response;
  if (stream->Read(&response)) {
    for (const auto& s : response.list_services_response().service()) names.insert(s.name());
  }
  stream->WritesDone();
  stream->Finish();
  return names;
}

bool PortOpen(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return open;
}

// The JSON line of the program's fatal message.
std::optional<nlohmann::json> FatalLine(const std::string& err) {
  for (const auto& line : Lines(err)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.value("level", "") == "fatal") return doc;
  }
  return std::nullopt;
}

// A watcher of the Broadcast service, reading every event on a thread.
class Watcher {
 public:
  explicit Watcher(int port) : stub_(Broadcast::NewStub(Dial(port))) {
    ctx_.set_wait_for_ready(true);
    WatcherRequest request;
    request.set_uuid("e2e-watcher");
    reader_ = stub_->OnEvent(&ctx_, request);
    thread_ = std::thread([this] {
      GameEvent event;
      while (reader_->Read(&event)) {
        std::lock_guard lock(mu_);
        events_.push_back(event);
        if (event.has_game_over()) game_over_ = event.game_over();
        if (event.game_snapshot().turn() >= 3 && event.game_snapshot().state() == GameSnapshot::LISTENING) {
          match_going_.Fire();
        }
        first_event_.Fire();
        if (event.has_game_over()) saw_game_over_.Fire();
      }
      reader_->Finish();
      ended_.Fire();
    });
  }
  ~Watcher() {
    if (!ended_.WaitFor(seconds(0))) ctx_.TryCancel();
    thread_.join();
  }
  std::optional<EventGameOver> GameOver() {
    std::lock_guard lock(mu_);
    return game_over_;
  }
  // The kinds of the events that came after the game over.
  std::vector<std::string> AfterGameOver() {
    std::lock_guard lock(mu_);
    std::vector<std::string> kinds;
    bool over = false;
    for (const auto& e : events_) {
      if (over) kinds.push_back(e.GetDescriptor()->FindFieldByNumber(e.event_case())->name());
      over = over || e.has_game_over();
    }
    return kinds;
  }

  base::Signal first_event_;
  base::Signal match_going_;
  base::Signal saw_game_over_;
  base::Signal ended_;

 private:
  std::unique_ptr<Broadcast::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<GameEvent>> reader_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<GameEvent> events_;
  std::optional<EventGameOver> game_over_;
};

// A bot that joins and reads its snapshots until the server ends the stream.
class Bot {
 public:
  Bot(int port, Team::Side side, uint32_t number) : stub_(Game::NewStub(Dial(port))) {
    JoinRequest request;
    request.set_team_side(side);
    request.set_number(number);
    request.set_protocol_version("0.0.1");
    const int x = number == 1 ? 500 : 3000 + static_cast<int>(number % 3) * 1500;
    const int y = number == 1 ? 5000 : 1000 + static_cast<int>(number) * 700;
    request.mutable_init_position()->set_x(side == Team::HOME ? x : 20000 - x);
    request.mutable_init_position()->set_y(y);
    ctx_.set_wait_for_ready(true);
    reader_ = stub_->JoinATeam(&ctx_, request);
    thread_ = std::thread([this] {
      GameSnapshot snapshot;
      while (reader_->Read(&snapshot)) snapshots_++;
      reader_->Finish();
      ended_.Fire();
    });
  }
  ~Bot() {
    if (!ended_.WaitFor(seconds(0))) ctx_.TryCancel();
    thread_.join();
  }
  base::Signal ended_;

 private:
  std::unique_ptr<Game::Stub> stub_;
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReader<GameSnapshot>> reader_;
  std::thread thread_;
  std::atomic<int> snapshots_{0};
};

// ---- Output of the three logging modes ----

TEST(PlayLogs, DefaultModeShowsOnlyWhatBotDevelopersFollow) {
  const int port = FreePort();
  Kavex kavex({"play", "--headless", "--grpc-port", std::to_string(port)});
  ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
  Bot bot(port, Team::HOME, 7);
  ASSERT_TRUE(kavex.WaitForStderr("HOME-7 has joined to the team HOME (1 players now)")) << kavex.Stderr();
  kavex.Signal(SIGINT);
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << kavex.Stderr();

  const std::string err = kavex.Stderr();
  std::optional<nlohmann::json> fields;
  for (const auto& line : Lines(err)) {
    EXPECT_NE(line.front(), '{') << "no JSON line in the default mode: " << line;
    const auto at = line.find("starting service\t");
    if (at != std::string::npos) fields = nlohmann::json::parse(line.substr(at + 17));
  }
  ASSERT_TRUE(fields.has_value()) << err;
  EXPECT_EQ(*fields, nlohmann::json::parse(R"({"port":":)" + std::to_string(port) +
                                           R"(","waiting_duration":"5m0s","knockout_max_score_diff":10,)"
                                           R"("knockout_time_limit":"1m0s","dev_mode":false,)"
                                           R"("grpc":"localhost:)" + std::to_string(port) +
                                           R"(","metrics":[]})"));
  EXPECT_NE(err.find("INFO"), std::string::npos);
  EXPECT_NE(err.find("starting KavexServer"), std::string::npos);
  EXPECT_NE(err.find("Stopping KavexServer"), std::string::npos);
  EXPECT_NE(err.find("EXTERNAL_REQUEST"), std::string::npos);
  for (const char* internal : {"starting task", "external request to stop", "task stopped", "Game Over"}) {
    EXPECT_EQ(err.find(internal), std::string::npos) << internal << " comes from an internal logger\n" << err;
  }
  EXPECT_TRUE(kavex.Stdout().empty());
}

TEST(PlayLogs, VerboseModeWritesJsonLinesOfEveryLogger) {
  const int port = FreePort();
  Kavex kavex({"play", "--headless", "--verbose", "--grpc-port", std::to_string(port)});
  ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
  kavex.Signal(SIGTERM);
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << kavex.Stderr();

  std::set<std::string> messages;
  for (const auto& line : Lines(kavex.Stderr())) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "not a JSON line: " << line;
    EXPECT_TRUE(doc.contains("level") && doc.contains("ts") && doc.contains("msg")) << line;
    EXPECT_NE(doc.value("level", ""), "debug") << "the global logger drops debug entries: " << line;
    messages.insert(doc.value("msg", ""));
  }
  for (const char* expected : {"starting service", "[game]: starting task", "[grpc-server]: starting task",
                               "external request to stop", "[game]: task stopped", "[grpc-server]: task stopped"}) {
    EXPECT_EQ(messages.count(expected), 1u) << expected << "\n" << kavex.Stderr();
  }
}

// The start-up line names every address served; --log-format picks the form
// whatever the level, and readable lines written to a file (not a terminal)
// carry no colour codes.
TEST(PlayLogs, StartUpLineAndLogFormats) {
  const struct {
    std::vector<std::string> flags;
    bool json;
  } cases[] = {
      {{}, false},
      {{"--log-format", "json"}, true},
      {{"--verbose", "--log-format", "text"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    const int port = FreePort(), http = FreePort(), metrics = FreePort();
    std::vector<std::string> args = {"play", "--grpc-port", std::to_string(port), "--http-port", std::to_string(http),
                                     "--metrics-port", std::to_string(metrics)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Kavex kavex(args);
    ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
    kavex.Signal(SIGTERM);
    ASSERT_TRUE(ExitedWith(kavex.WaitExit(), 0)) << kavex.Stderr();
    const std::string err = kavex.Stderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no escape codes off a terminal:\n" << err;
    std::optional<nlohmann::json> started;
    for (const auto& line : Lines(err)) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      EXPECT_EQ(!doc.is_discarded(), c.json) << line;
      if (c.json && doc.value("msg", "") == "starting service") started = doc;
      const auto at = line.find("starting service\t");
      if (!c.json && at != std::string::npos) started = nlohmann::json::parse(line.substr(at + 17));
    }
    ASSERT_TRUE(started.has_value()) << err;
    EXPECT_EQ(started->value("grpc", ""), "localhost:" + std::to_string(port));
    EXPECT_EQ(started->value("viewer", ""), "http://localhost:" + std::to_string(http));
    EXPECT_EQ((*started)["metrics"], nlohmann::json::array({"http://localhost:" + std::to_string(http) + "/metrics",
                                                            "http://localhost:" + std::to_string(metrics) + "/metrics"}));
  }
}

// The command line's habits, on the real program: --version, help, a usage
// error with its hint on a line of its own, flags that exclude each other.
TEST(CommandLine, VersionHelpAndUsageErrors) {
  Kavex version({"version"});
  ASSERT_TRUE(ExitedWith(version.WaitExit(), 0));
  const struct {
    std::vector<std::string> args;
    int status;
    std::string out;            // a part of standard output ("" = empty)
    std::string fatal;          // the fatal message ("" = none)
    std::string error;          // a part of its error field
    std::string hint;           // the last line of standard error
  } cases[] = {
      {{"--version"}, 0, version.Stdout(), "", "", ""},
      {{"help"}, 0, "Usage:\n  kavex [command]", "", "", ""},
      {{"help", "play"}, 0, "Usage:\n  kavex play [flags]", "", "", ""},
      {{"play", "--stating-mode", "wait"},
       1, "", "failure executing arguments", "--stating-mode", "Run 'kavex help play' for usage."},
      {{"play", "--verbose", "--quiet"},
       1, "", "failure executing arguments", "--verbose excludes --quiet", "Run 'kavex help play' for usage."},
      {{"play", "--starting-mode", "later"},
       1, "", "invalid arguments", "invalid value for --starting-mode: later", "Run 'kavex help play' for usage."},
      {{"help", "kickoff"}, 1, "", "failure executing arguments", "unknown help topic", "Run 'kavex help' for usage."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    if (args[0] == "play") args.push_back("--grpc-port=" + std::to_string(FreePort()));
    Kavex kavex(args);
    const auto status = kavex.WaitExit();
    ASSERT_TRUE(ExitedWith(status, c.status)) << Describe(status) << "\n" << kavex.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(kavex.Stdout(), "");
    } else {
      EXPECT_NE(kavex.Stdout().find(c.out), std::string::npos) << kavex.Stdout();
    }
    if (c.fatal.empty()) {
      EXPECT_EQ(kavex.Stderr(), "");
      continue;
    }
    const auto lines = Lines(kavex.Stderr());
    ASSERT_EQ(lines.size(), 2u) << kavex.Stderr();
    const auto fatal = FatalLine(lines[0]);
    ASSERT_TRUE(fatal.has_value()) << kavex.Stderr();
    EXPECT_EQ(fatal->value("msg", ""), c.fatal);
    EXPECT_NE(fatal->value("error", "").find(c.error), std::string::npos) << fatal->dump();
    EXPECT_EQ(lines[1], c.hint);
  }
}

// ---- Services and ports ----

TEST(PlayServices, RemoteOnlyInDevelopmentModeAndNoHttpWhenHeadless) {
  for (const bool dev : {false, true}) {
    SCOPED_TRACE(dev ? "dev mode" : "normal mode");
    const int port = FreePort();
    const int http = FreePort();
    std::vector<std::string> args = {"play",        "--headless",        "--quiet", "--grpc-port", std::to_string(port),
                                     "--http-port", std::to_string(http)};
    if (dev) args.push_back("--dev-mode");
    Kavex kavex(args);
    ASSERT_TRUE(WaitServing(port));
    const auto services = ListServices(port);
    for (const char* name :
         {"grpc.reflection.v1alpha.ServerReflection", "kavex.Game", "grpc.health.v1.Health", "kavex.Broadcast"}) {
      EXPECT_EQ(services.count(name), 1u) << name;
    }
    EXPECT_EQ(services.count("kavex.Remote"), dev ? 1u : 0u);
    EXPECT_FALSE(PortOpen(http)) << "the HTTP port stays closed when headless";
    kavex.Signal(SIGINT);
    EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0));
  }
}

// Sends `bytes` as the request of `method` and returns the call's status. A
// server-streaming call reads until its end (any message read is counted in
// `messages`).
grpc::Status CallWithBytes(const std::shared_ptr<grpc::Channel>& channel, const std::string& method,
                           const std::string& bytes, bool server_streaming, int* messages) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(30));
  grpc::Slice slice(bytes);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::CompletionQueue cq;
  void* tag = nullptr;
  bool ok = false;
  grpc::Status status;
  grpc::ByteBuffer response;
  if (!server_streaming) {
    auto call = stub.PrepareUnaryCall(&ctx, method, request, &cq);
    call->StartCall();
    call->Finish(&response, &status, &status);
    cq.Next(&tag, &ok);
  } else {
    auto call = stub.PrepareCall(&ctx, method, &cq);
    call->StartCall(&ctx);
    cq.Next(&tag, &ok);
    call->WriteLast(request, grpc::WriteOptions(), &ctx);
    cq.Next(&tag, &ok);
    for (;;) {
      call->Read(&response, &response);
      if (!cq.Next(&tag, &ok) || !ok) break;
      ++*messages;
    }
    call->Finish(&status, &status);
    cq.Next(&tag, &ok);
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Every method of every service answers a request that does not decode with
// INVALID_ARGUMENT and the name of what it could not read, whether the bytes
// are broken or a string field is not UTF-8; a watcher's stream ends at once.
TEST(PlayServices, EveryMethodRefusesAnUnreadableRequest) {
  const int port = FreePort();
  Kavex kavex({"play", "--headless", "--dev-mode", "--grpc-port", std::to_string(port)});
  ASSERT_TRUE(WaitServing(port));
  const std::string broken = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  const struct {
    std::string method, message;
    bool streaming = false;
    std::string not_utf8;  // a string field holding the byte ff, when the request has one
  } cases[] = {
      {"/kavex.Game/JoinATeam", "registration failed: unreadable join request", true, "\x0a\x01\xff"},
      {"/kavex.Game/SendOrders", "unreadable kavex.OrderSet", false, "\x1a\x01\xff"},
      {"/grpc.health.v1.Health/Check", "unreadable grpc.health.v1.HealthCheckRequest", false, "\x0a\x01\xff"},
      {"/kavex.Broadcast/OnEvent", "unreadable kavex.WatcherRequest", true, "\x0a\x01\xff"},
      {"/kavex.Broadcast/GetGameSetup", "unreadable kavex.WatcherRequest", false, "\x0a\x01\xff"},
      {"/kavex.Broadcast/StartGame", "unreadable kavex.StartRequest", false, "\x0a\x01\xff"},
      {"/kavex.Remote/PauseOrResume", "unreadable kavex.PauseResumeRequest", false, ""},
      {"/kavex.Remote/NextTurn", "unreadable kavex.NextTurnRequest", false, ""},
      {"/kavex.Remote/NextOrder", "unreadable kavex.NextOrderRequest", false, ""},
      {"/kavex.Remote/SetBallProperties", "unreadable kavex.BallProperties", false, ""},
      {"/kavex.Remote/SetPlayerProperties", "unreadable kavex.PlayerProperties", false, ""},
      {"/kavex.Remote/SetGameProperties", "unreadable kavex.GameProperties", false, ""},
      {"/kavex.Remote/ResumeListeningPhase", "unreadable kavex.ResumeListeningRequest", false, ""},
      {"/kavex.Remote/ResetPlayerPositions", "unreadable kavex.ResetPlayerPositionsRequest", false, ""},
      {"/kavex.Remote/ResetGame", "unreadable kavex.ResetGameRequest", false, ""},
      {"/kavex.Remote/GetGameSnapshot", "unreadable kavex.GameSnapshotRequest", false, ""},
  };
  auto channel = Dial(port);
  for (const auto& c : cases) {
    for (const std::string& bytes : {broken, c.not_utf8}) {
      if (bytes.empty()) continue;
      SCOPED_TRACE(c.method + (bytes == broken ? " (broken bytes)" : " (not UTF-8)"));
      int messages = 0;
      const grpc::Status status = CallWithBytes(channel, c.method, bytes, c.streaming, &messages);
      EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << status.error_message();
      EXPECT_EQ(status.error_message(), c.message);
      EXPECT_EQ(messages, 0);
    }
  }
  kavex.Signal(SIGINT);
  EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0)) << kavex.Stderr();
}

TEST(PlayStartUp, BusyGrpcPortEndsTheProgramAtOnce) {
  auto busy = base::Listener::Listen(":0");
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  Kavex kavex({"play", "--headless", "--grpc-port", std::to_string((*busy)->Port())});
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(ExitedWith(status, 0)) << Describe(status);
  const auto fatal = FatalLine(kavex.Stderr());
  ASSERT_TRUE(fatal.has_value()) << kavex.Stderr();
  EXPECT_EQ(fatal->value("msg", ""), "could not start the game server");
  EXPECT_EQ(fatal->value("error", "").rfind("failed on listen grpc port: ", 0), 0u) << fatal->dump();
  EXPECT_EQ(kavex.Stderr().find("Waiting for players"), std::string::npos) << "nothing started";
}

TEST(PlayStartUp, RefusedCommandLinesFailWithTheirMessage) {
  const struct {
    std::vector<std::string> args;
    std::string msg;
    std::string error;  // a part of the error field
  } cases[] = {
      {{"play", "--listening-duration", "999us"},
       "invalid arguments",
       "the interval between frames must be greater than 1ms"},
      {{"play", "--timer-mode", "remote"},
       "invalid arguments",
       "--timer-mode 'remote' can only be used when dev mode is on: remote"},
      {{"play", "--tokens-file", "/nonexistent/tokens.json"}, "invalid arguments", "could not read the tokens file"},
      {{"play", "a", "b"}, "failure executing arguments", "accepts at most 1 arg(s), received 2"},
      {{"replay"}, "failure executing arguments", "accepts 1 arg(s), received 0"},
      {{"gym", "--timer-mode", "rush"}, "failure executing arguments", "--timer-mode"},
      {{"play", "--grpc-port", "70000"}, "failure executing arguments", "70000"},
      {{"play", "--waiting-duration", "soon"}, "failure executing arguments", "--waiting-duration"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // Should a refusal be missed, the program must not take a common port.
    args.push_back("--grpc-port=" + std::to_string(FreePort()));
    if (c.args.back() == "70000") args.pop_back();
    Kavex kavex(args);
    const auto status = kavex.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(status, 1)) << Describe(status);
    const auto fatal = FatalLine(kavex.Stderr());
    ASSERT_TRUE(fatal.has_value()) << kavex.Stderr();
    EXPECT_EQ(fatal->value("msg", ""), c.msg);
    EXPECT_NE(fatal->value("error", "").find(c.error), std::string::npos) << fatal->dump();
  }
}

TEST(Version, PrintsTheVersionAndWarnsAboutANewerOne) {
  {
    Kavex kavex({"version"});
    EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0));
    EXPECT_EQ(kavex.Stdout(), "Server version: v2.4\n");
    EXPECT_EQ(kavex.Stderr(), "");
  }
  httplib::Server endpoint;
  std::atomic<int> asked{0};
  endpoint.Get("/api/server/check-update", [&](const httplib::Request& req, httplib::Response& res) {
    asked++;
    res.set_content(req.get_param_value("version") == "v2.4" ? "v2.5" : "?", "text/plain");
  });
  const int port = endpoint.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { endpoint.listen_after_bind(); });
  while (!endpoint.is_running()) std::this_thread::yield();
  {
    Kavex kavex({"version"}, {{"KAVEX_VERSION_HOST", "http://127.0.0.1:" + std::to_string(port)}});
    EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0));
    EXPECT_EQ(kavex.Stdout(), "Server version: v2.4\n");
    EXPECT_EQ(asked.load(), 1);
    const auto lines = Lines(kavex.Stderr());
    ASSERT_EQ(lines.size(), 1u) << kavex.Stderr();
    const auto doc = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(doc["level"], "warn");
    EXPECT_EQ(doc["msg"], "new version available");
    EXPECT_EQ(doc["current-version"], "v2.4");
    EXPECT_EQ(doc["new-version"], "v2.5");
  }
  endpoint.stop();
  serving.join();
}

// ---- Stop signals ----

struct StopCase {
  int signal;
  bool with_match;  // 22 bots playing, else still waiting for players
};

void PrintTo(const StopCase& c, std::ostream* os) {
  *os << strsignal(c.signal) << (c.with_match ? " during a match" : " while waiting for players");
}

class PlayStop : public testing::TestWithParam<StopCase> {};

TEST_P(PlayStop, SignalStopsThePlayInAnOrderlyWay) {
  const int port = FreePort();
  Kavex kavex({"play", "--headless", "--verbose", "--grpc-port", std::to_string(port), "--listening-duration", "20ms",
               "--get-ready-duration", "10ms"});
  ASSERT_TRUE(WaitServing(port)) << kavex.Stderr();
  auto watcher = std::make_unique<Watcher>(port);
  std::vector<std::unique_ptr<Bot>> bots;
  if (GetParam().with_match) {
    for (const auto side : {Team::HOME, Team::AWAY}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) bots.push_back(std::make_unique<Bot>(port, side, n));
    }
    ASSERT_TRUE(watcher->match_going_.WaitFor(seconds(120))) << "the match did not get going\n" << kavex.Stderr();
  } else {
    ASSERT_TRUE(watcher->first_event_.WaitFor(seconds(60))) << kavex.Stderr();
  }

  const auto signalled = Clock::now();
  kavex.Signal(GetParam().signal);
  // A second signal once the stop is under way changes nothing.
  ASSERT_TRUE(kavex.WaitForStderr("[game]: stopping task")) << kavex.Stderr();
  kavex.Signal(GetParam().signal);

  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << Describe(status) << "\n" << kavex.Stderr();
  EXPECT_LT(kavex.ExitedAt() - signalled, seconds(5)) << "the stop takes the manager's 5 s at most";
  EXPECT_EQ(kavex.Count("external request to stop"), 1);
  EXPECT_EQ(kavex.Count("[game]: task stopped"), 1);
  EXPECT_EQ(kavex.Count("[grpc-server]: task stopped"), 1);
  EXPECT_EQ(kavex.Count("interrupted"), 0) << kavex.Stderr();

  ASSERT_TRUE(watcher->ended_.WaitFor(seconds(30)));
  const auto over = watcher->GameOver();
  ASSERT_TRUE(over.has_value()) << "the watcher saw no game over";
  EXPECT_EQ(over->reason(), EventGameOver::EXTERNAL_REQUEST);
  // Only the players' departures may follow the end of the match.
  for (const auto& kind : watcher->AfterGameOver()) EXPECT_EQ(kind, "lost_player");
  for (auto& bot : bots) EXPECT_TRUE(bot->ended_.WaitFor(seconds(30))) << "a player's stream outlived the server";
}

std::string StopCaseName(const testing::TestParamInfo<StopCase>& info) {
  const char* sig = info.param.signal == SIGINT ? "SIGINT" : info.param.signal == SIGTERM ? "SIGTERM" : "SIGQUIT";
  return std::string(sig) + (info.param.with_match ? "_DuringMatch" : "_WhileWaiting");
}

INSTANTIATE_TEST_SUITE_P(Signals, PlayStop,
                         testing::Values(StopCase{SIGINT, false}, StopCase{SIGTERM, false}, StopCase{SIGQUIT, false},
                                         StopCase{SIGINT, true}, StopCase{SIGTERM, true}, StopCase{SIGQUIT, true}),
                         StopCaseName);

}  // namespace
}  // namespace kavex
