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
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "server.grpc.pb.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/program.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using std::chrono::seconds;

using e2e::DescribeStatus;
using e2e::ExitedWith;
using e2e::FreePort;
using e2e::Lines;
using e2e::LocalAddress;
using e2e::OwnChannel;
using e2e::Program;

// How many times `part` stands in `text`.
int Occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  // The search resumes one character after each hit, not after its end, so overlapping hits count
  // too: "aa" stands twice in "aaa".
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Waits until the health service answers SERVING.
bool WaitServing(int port) {
  // One call is enough even while the program is still starting: with wait_for_ready the call
  // waits for a connection instead of failing on the first refused one. The deadline bounds that
  // wait, and a timeout gives false.
  auto stub = grpc::health::v1::Health::NewStub(OwnChannel(LocalAddress(port)));
  grpc::ClientContext ctx;
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + seconds(60));
  grpc::health::v1::HealthCheckRequest request;
  grpc::health::v1::HealthCheckResponse response;
  const grpc::Status status = stub->Check(&ctx, request, &response);
  return status.ok() && response.status() == grpc::health::v1::HealthCheckResponse::SERVING;
}

// Asks the reflection service, over one stream with a single request and a single answer, for the
// names of the services the server offers. A failed call gives an empty set, which the caller sees
// as missing services.
std::set<std::string> ListServices(int port) {
  auto stub = grpc::reflection::v1alpha::ServerReflection::NewStub(OwnChannel(LocalAddress(port)));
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
  // Closing the sending side tells the server that no more requests follow, so it can end the
  // stream; Finish then waits for that end.
  stream->WritesDone();
  stream->Finish();
  return names;
}

// True when something accepts a TCP connection on the IPv4 loopback address. A port nobody listens
// on refuses the connection, so connect fails and the answer is false.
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
  // Parsing without exceptions turns lines that are not JSON, such as readable log lines or a
  // usage hint, into discarded values, which are skipped. The first line with level "fatal" wins.
  for (const auto& line : Lines(err)) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded() && doc.is_object() && doc.value("level", "") == "fatal") return doc;
  }
  return std::nullopt;
}

// ---- Output of the three logging modes ----

TEST(PlayLogs, DefaultModeShowsOnlyWhatBotDevelopersFollow) {
  // Plays the shortest session that shows the main messages: the server starts, one player joins,
  // and SIGINT ends it. The log is judged after the exit, when it is complete, so that a message
  // found missing can't still be on its way.
  const int port = FreePort();
  Program kavex({"play", "--headless", "--grpc-port", std::to_string(port)});
  ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
  e2e::Bot bot(LocalAddress(port), Team::HOME, 7);
  bot.Play();
  ASSERT_TRUE(kavex.WaitForStderr("HOME-7 has joined to the team HOME (1 players now)")) << kavex.Stderr();
  kavex.Signal(SIGINT);
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << "\n" << kavex.Stderr();

  const std::string err = kavex.Stderr();
  std::optional<nlohmann::json> fields;
  for (const auto& line : Lines(err)) {
    EXPECT_FALSE(!line.empty() && line.front() == '{') << "no JSON line in the default mode: " << line;
    const auto at = line.find("starting service\t");
    // The 17 characters skipped are the 16 of "starting service" and the tab; what remains of the
    // line is a JSON object with the entry's fields.
    if (at != std::string::npos) fields = nlohmann::json::parse(line.substr(at + 17));
  }
  ASSERT_TRUE(fields.has_value()) << err;
  // Compared as JSON values, so the order of the keys does not matter, but a missing, extra or
  // changed field fails. On port 5000 the expected object has "port" as ":5000" and "grpc" as
  // "localhost:5000".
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
  Program kavex({"play", "--headless", "--verbose", "--grpc-port", std::to_string(port)});
  ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
  kavex.Signal(SIGTERM);
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << "\n" << kavex.Stderr();

  // A set, so a message logged many times is held once: the count of 1 below means "at least
  // once", not "exactly once".
  std::set<std::string> messages;
  for (const auto& line : Lines(kavex.Stderr())) {
    const auto doc = nlohmann::json::parse(line, nullptr, false);
    // This has to stop the test, because reading fields from a discarded value would throw.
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
  // The first case takes the default form. The other two ask for the form that their level would
  // not use by itself: JSON without --verbose, and readable text with it.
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
    // Without --headless the program also serves its viewer over HTTP, so the start-up line has a
    // viewer address to check.
    std::vector<std::string> args = {"play", "--grpc-port", std::to_string(port), "--http-port", std::to_string(http),
                                     "--metrics-port", std::to_string(metrics)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Program kavex(args);
    ASSERT_TRUE(kavex.WaitForStderr("Waiting for players")) << kavex.Stderr();
    kavex.Signal(SIGTERM);
    ASSERT_TRUE(ExitedWith(kavex.WaitExit(), 0)) << kavex.Stderr();
    const std::string err = kavex.Stderr();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << "no escape codes off a terminal:\n" << err;
    std::optional<nlohmann::json> started;
    for (const auto& line : Lines(err)) {
      const auto doc = nlohmann::json::parse(line, nullptr, false);
      // One comparison serves both forms: with JSON every line must parse, with text no line may.
      EXPECT_EQ(!doc.is_discarded(), c.json) << line;
      if (c.json && doc.value("msg", "") == "starting service") started = doc;
      const auto at = line.find("starting service\t");
      if (!c.json && at != std::string::npos) started = nlohmann::json::parse(line.substr(at + 17));
    }
    ASSERT_TRUE(started.has_value()) << err;
    EXPECT_EQ(started->value("grpc", ""), "localhost:" + std::to_string(port));
    EXPECT_EQ(started->value("viewer", ""), "http://localhost:" + std::to_string(http));
    // The metrics are offered on the viewer's port as well as on their own. Arrays compare in
    // order, so the viewer's address has to come first.
    EXPECT_EQ((*started)["metrics"], nlohmann::json::array({"http://localhost:" + std::to_string(http) + "/metrics",
                                                            "http://localhost:" + std::to_string(metrics) + "/metrics"}));
  }
}

// The command line's habits, on the real program: --version, help, a usage
// error with its hint on a line of its own, flags that exclude each other.
TEST(CommandLine, VersionHelpAndUsageErrors) {
  // Run first because its output is the expected text of the --version case below: both spellings
  // must print the same version.
  Program version({"version"});
  ASSERT_TRUE(ExitedWith(version.WaitExit(), 0));
  // The two fatal messages separate two stages. The misspelt --stating-mode and the excluded pair
  // of flags fail while the command line is read, "failure executing arguments"; --starting-mode
  // is a known flag whose value "later" is refused afterwards, "invalid arguments".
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
    // The port goes at the end, so args[0] stays the command, and only to `play`: the help and
    // version cases run with exactly the arguments listed.
    if (args[0] == "play") args.push_back("--grpc-port=" + std::to_string(FreePort()));
    Program kavex(args);
    const auto status = kavex.WaitExit();
    ASSERT_TRUE(ExitedWith(status, c.status)) << DescribeStatus(status) << "\n" << kavex.Stderr();
    if (c.out.empty()) {
      EXPECT_EQ(kavex.Stdout(), "");
    } else {
      EXPECT_NE(kavex.Stdout().find(c.out), std::string::npos) << kavex.Stdout();
    }
    if (c.fatal.empty()) {
      EXPECT_EQ(kavex.Stderr(), "");
      // Cases without a fatal message are done here; the rest examines the two lines of a refusal.
      continue;
    }
    const auto lines = Lines(kavex.Stderr());
    // The fatal entry and the hint, nothing else. The check must stop the test, since both lines
    // are indexed below.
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
    Program kavex(args);
    // The server has to be up before the checks below: a closed HTTP port would prove little about
    // a program that is still starting.
    ASSERT_TRUE(WaitServing(port));
    const auto services = ListServices(port);
    for (const char* name :
         {"grpc.reflection.v1alpha.ServerReflection", "kavex.Game", "grpc.health.v1.Health", "kavex.Broadcast"}) {
      EXPECT_EQ(services.count(name), 1u) << name;
    }
    // Remote is the one service that depends on the mode; the four names above must be there in
    // both.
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
  // The generic stub sends the bytes as they are. A generated stub would encode a message object,
  // and so could not send a request that fails to decode.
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
    // The queue has a single operation pending, so the next event must be this call's end, and the
    // tag need not be compared.
    call->Finish(&response, &status, &status);
    cq.Next(&tag, &ok);
  } else {
    // At this level a server-streaming call is driven by hand, one operation at a time. Each
    // completion is taken from the queue before the next operation starts, so here too the tags
    // need no comparison.
    auto call = stub.PrepareCall(&ctx, method, &cq);
    call->StartCall(&ctx);
    cq.Next(&tag, &ok);
    // Sends the only request and closes the sending side in one step, which is how a
    // server-streaming method expects its request.
    call->WriteLast(request, grpc::WriteOptions(), &ctx);
    cq.Next(&tag, &ok);
    for (;;) {
      call->Read(&response, &response);
      // A read that completes with ok false means that the stream has no more messages; the status
      // still has to be fetched with Finish.
      if (!cq.Next(&tag, &ok) || !ok) break;
      ++*messages;
    }
    call->Finish(&status, &status);
    cq.Next(&tag, &ok);
  }
  // A completion queue must be shut down and drained before it is destroyed; Next returns false
  // once it is empty.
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
  // Development mode is needed here: without it the Remote service is not offered and its methods
  // could not be reached.
  Program kavex({"play", "--headless", "--dev-mode", "--grpc-port", std::to_string(port)});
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
  // All calls go to the same running server, so a request that brought it down would also fail the
  // cases after it. The exit status at the end confirms that it survived them all.
  auto channel = OwnChannel(LocalAddress(port));
  for (const auto& c : cases) {
    for (const std::string& bytes : {broken, c.not_utf8}) {
      // Requests without a string field have no second form to send.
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
  // Port 0 lets the system choose a free port, and the listener holds it until the test ends. A
  // number from FreePort would not do, because nothing would be occupying it.
  auto busy = base::Listener::Listen(":0");
  ASSERT_TRUE(busy.ok()) << busy.error().Message();
  Program kavex({"play", "--headless", "--grpc-port", std::to_string((*busy)->Port())});
  const auto status = kavex.WaitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(ExitedWith(status, 0)) << DescribeStatus(status);
  const auto fatal = FatalLine(kavex.Stderr());
  ASSERT_TRUE(fatal.has_value()) << kavex.Stderr();
  EXPECT_EQ(fatal->value("msg", ""), "could not start the game server");
  // rfind with position 0 looks only at the start of the text, so this tests for a prefix; the
  // system's own reason may follow it.
  EXPECT_EQ(fatal->value("error", "").rfind("failed on listen grpc port: ", 0), 0u) << fatal->dump();
  EXPECT_EQ(kavex.Stderr().find("Waiting for players"), std::string::npos) << "nothing started";
}

TEST(PlayStartUp, RefusedCommandLinesFailWithTheirMessage) {
  // As for the usage errors, the message tells the stages apart. The value 999us is a valid
  // duration just under the 1 ms limit and gives "invalid arguments", while "soon" is no duration
  // at all and fails while the flags are read.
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
    // The case that tests the port flag itself must keep 70000, which is above the highest port
    // 65535, as its only value. In the other cases the added port is a single flag with "=", so
    // the counts of positional arguments stay 2 for `play a b` and 0 for `replay`.
    if (c.args.back() == "70000") args.pop_back();
    Program kavex(args);
    const auto status = kavex.WaitExit();
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(ExitedWith(status, 1)) << DescribeStatus(status);
    const auto fatal = FatalLine(kavex.Stderr());
    ASSERT_TRUE(fatal.has_value()) << kavex.Stderr();
    EXPECT_EQ(fatal->value("msg", ""), c.msg);
    EXPECT_NE(fatal->value("error", "").find(c.error), std::string::npos) << fatal->dump();
  }
}

TEST(Version, PrintsTheVersionAndWarnsAboutANewerOne) {
  {
    Program kavex({"version"});
    EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0));
    EXPECT_EQ(kavex.Stdout(), "Server version: v2.4\n");
    EXPECT_EQ(kavex.Stderr(), "");
  }
  httplib::Server endpoint;
  // Atomic because the handler runs on a thread of the HTTP server while the test reads the count.
  std::atomic<int> asked{0};
  endpoint.Get("/api/server/check-update", [&](const httplib::Request& req, httplib::Response& res) {
    asked++;
    // The newer version is offered only to a program that reports itself as v2.4. Any other report
    // is answered with "?", which would show up in the new-version check below.
    res.set_content(req.get_param_value("version") == "v2.4" ? "v2.5" : "?", "text/plain");
  });
  const int port = endpoint.bind_to_any_port("127.0.0.1");
  // The port is bound before the thread starts, so its number is already known. The loop below
  // waits until the server runs, so that neither the program's request nor stop() can come too
  // early.
  std::thread serving([&] { endpoint.listen_after_bind(); });
  while (!endpoint.is_running()) std::this_thread::yield();
  {
    Program kavex({"version"}, "", std::nullopt, "", {"KAVEX_VERSION_HOST=http://127.0.0.1:" + std::to_string(port)});
    EXPECT_TRUE(ExitedWith(kavex.WaitExit(), 0));
    // The version on standard output is the same as without an update; the notice goes to standard
    // error alone, so scripts reading the output are not disturbed.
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
  // stop() makes listen_after_bind return, which ends the thread; joining first would wait
  // forever.
  endpoint.stop();
  serving.join();
}

// ---- Stop signals ----

struct StopCase {
  // One run of the PlayStop test: which signal to send and in which phase of the game.
  int signal;
  bool with_match;  // 22 bots playing, else still waiting for players
};

// gtest finds this function through the parameter's namespace and uses it to describe a case in
// its messages; otherwise it would print the raw bytes of the struct.
void PrintTo(const StopCase& c, std::ostream* os) {
  *os << strsignal(c.signal) << (c.with_match ? " during a match" : " while waiting for players");
}

// Holds no state of its own; it only gives the test its StopCase through GetParam().
class PlayStop : public testing::TestWithParam<StopCase> {};

// Brings the game to the wanted phase, sends the signal twice, and then checks the stop from three
// sides: the exit status and log of the program, the events the watcher received, and the ends of
// the players' streams.
TEST_P(PlayStop, SignalStopsThePlayInAnOrderlyWay) {
  const int port = FreePort();
  Program kavex({"play", "--headless", "--verbose", "--grpc-port", std::to_string(port), "--listening-duration", "20ms",
                 "--get-ready-duration", "10ms"});
  ASSERT_TRUE(WaitServing(port)) << kavex.Stderr();
  // Subscribed before any player joins, so that it follows the whole match up to the game over.
  e2e::Watcher watcher(LocalAddress(port));
  // The bots only read their snapshots: the match goes on by its clock.
  e2e::BotPolicy silent;
  // Passed to the squad by address, so it is declared before `bots` and outlives them.
  silent.silent = true;
  // Stays empty in the waiting cases; the check of the players' streams at the end depends on
  // that.
  std::optional<e2e::BotSquad> bots;
  if (GetParam().with_match) {
    bots.emplace(LocalAddress(port), &silent);
    // Waiting for turn 3 in the LISTENING state puts the signal in the middle of play rather than
    // at the kick-off.
    ASSERT_TRUE(watcher.Await([](const GameEvent& e) {
      return e.game_snapshot().turn() >= 3 && e.game_snapshot().state() == GameSnapshot::LISTENING;
    }, 0, seconds(120))) << "the match did not get going\n" << kavex.Stderr();
  } else {
    // Any event will do: it shows that the watcher is connected and will be there to see the game
    // over.
    ASSERT_TRUE(watcher.Await([](const GameEvent&) { return true; })) << kavex.Stderr();
  }

  kavex.Signal(GetParam().signal);
  // A second signal once the stop is under way changes nothing.
  ASSERT_TRUE(kavex.WaitForStderr("[game]: stopping task")) << kavex.Stderr();
  // Sent only after the log shows the game task stopping, so it surely arrives during the stop and
  // not together with the first signal.
  kavex.Signal(GetParam().signal);

  const auto status = kavex.WaitExit();
  ASSERT_TRUE(ExitedWith(status, 0)) << DescribeStatus(status) << "\n" << kavex.Stderr();
  // The stop is bounded by the program's own clock: the manager gives its
  // tasks 5 s, and a task that misses it is logged as an error, not as
  // stopped.
  const std::string err = kavex.Stderr();
  // Exactly one of each: a second signal that started another stop would raise these counts to 2.
  EXPECT_EQ(Occurrences(err, "external request to stop"), 1);
  EXPECT_EQ(Occurrences(err, "[game]: task stopped"), 1);
  EXPECT_EQ(Occurrences(err, "[grpc-server]: task stopped"), 1);
  EXPECT_EQ(Occurrences(err, "error stopping task"), 0) << err;
  EXPECT_EQ(Occurrences(err, "interrupted"), 0) << err;

  // The stream must have ended before the events are read; otherwise a late event could be missing
  // from the list.
  ASSERT_TRUE(watcher.WaitEnded(seconds(30)));
  const auto over = watcher.GameOver();
  ASSERT_TRUE(over.has_value()) << "the watcher saw no game over";
  EXPECT_EQ(over->game_over().reason(), EventGameOver::EXTERNAL_REQUEST);
  // Only the players' departures may follow the end of the match.
  const std::vector<GameEvent> events = watcher.Events();
  bool after_over = false;
  for (const GameEvent& e : events) {
    // The flag is raised after this check, so the game_over event itself is not held to the rule.
    // With a state change, game_over and lost_player in a row, only the last is compared.
    if (after_over) EXPECT_EQ(e2e::EventKind(e), "lost_player");
    after_over = after_over || e.has_game_over();
  }
  if (bots) {
    for (const auto& bot : bots->bots()) {
      EXPECT_TRUE(bot->WaitEnd(seconds(30)).has_value()) << "a player's stream outlived the server";
    }
  }
}

// gtest allows only letters, digits and underscores in these names, so the text from strsignal
// can't be used. {SIGTERM, true} becomes "SIGTERM_DuringMatch". Every signal other than SIGINT and
// SIGTERM is named SIGQUIT, so a new signal in the list below needs its own name here to keep the
// names distinct.
std::string StopCaseName(const testing::TestParamInfo<StopCase>& info) {
  const char* sig = info.param.signal == SIGINT ? "SIGINT" : info.param.signal == SIGTERM ? "SIGTERM" : "SIGQUIT";
  return std::string(sig) + (info.param.with_match ? "_DuringMatch" : "_WhileWaiting");
}

// Three signals in two phases make six runs, and each must end in the same orderly way.
INSTANTIATE_TEST_SUITE_P(Signals, PlayStop,
                         testing::Values(StopCase{SIGINT, false}, StopCase{SIGTERM, false}, StopCase{SIGQUIT, false},
                                         StopCase{SIGINT, true}, StopCase{SIGTERM, true}, StopCase{SIGQUIT, true}),
                         StopCaseName);

}  // namespace
}  // namespace kavex
