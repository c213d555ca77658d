// End-to-end tests of the web viewer: the real program ("kavex play", path
// in KAVEX_BINARY) with its HTTP port, real HTTP clients (cpp-httplib, and
// plain sockets for what a client library will not send), event streams
// parsed as a browser parses them, and 22 bots of the client kit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/listener.h"
#include "botclient/botclient.h"
#include "example_bot.h"
#include "field/match.h"
#include "support/channel.h"
#include "support/example_players.h"
#include "support/kit_squad.h"
#include "support/program.h"
#include "support/proc_status.h"
#include "support/program.h"
#include "support/raw_http.h"
#include "support/sse_client.h"
#include "support/viewer_setup.h"
#include "support/wait.h"

namespace kavex {
namespace {

using e2e::Eventually;
using e2e::FreePort;
using e2e::Program;
using e2e::ReadFile;
using e2e::SSEMessage;
using e2e::SSEReader;
using e2e::TempDir;
using namespace std::chrono_literals;
namespace bc = botclient;
using Clock = std::chrono::steady_clock;

httplib::Client Http(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  client.set_connection_timeout(2, 0);
  return client;
}

bool Serving(int http_port) {
  return Eventually([&] {
    auto res = Http(http_port).Get("/favicon.png");
    return res && res->status == 200;
  });
}

// The viewer's setup once the broker is connected.
nlohmann::json ConnectedSetup(int http_port) { return e2e::ConnectedViewerSetup(http_port); }

// 22 kit clients: the example team at home, and away either the example
// team too or players that stand still.
struct Team22 {
  Team22(int grpc_port, bool still_away) : example_(example::NewExampleBot()), still_(example::NewStillBot()) {
    const base::Error err = squad_.Start(
        e2e::LocalAddress(grpc_port),
        [&](e2e::KitSquad::Player& p, Team::Side side, uint32_t number) {
          if (side == Team::HOME || !still_away) {
            p.own_bot = e2e::ExampleRawBot(*p.client, side, number, *example_);
          } else {
            p.bot = still_.get();
          }
        },
        [](Team::Side side, uint32_t number) { return example::StartingPosition(side, number); });
    if (err) error = err.Message();
  }
  std::string error;

 private:
  std::unique_ptr<bc::Bot> example_;
  std::unique_ptr<bc::RawBot> still_;
  e2e::KitSquad squad_;  // stopped before the bots go
};

std::string Clock2(uint64_t ms) {
  char text[16];
  std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>((ms / 1000) % 60));
  return text;
}

std::vector<std::string> Play(int grpc, int http, std::vector<std::string> extra) {
  std::vector<std::string> args = {"play", "--grpc-port", std::to_string(grpc), "--http-port", std::to_string(http)};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

TEST(Viewer, ServedOnTheHttpPortAndABusyPortFailsTheStartUp) {
  TempDir dir("kavex-viewer-e2e");
  const int grpc = FreePort(), http = FreePort();
  {
    Program play(Play(grpc, http, {"--verbose"}), dir.Path("stderr"));
    ASSERT_TRUE(Serving(http)) << ReadFile(dir.Path("stderr"));
    auto client = Http(http);
    std::set<std::string> ids;
    for (int i = 0; i < 330; i++) {
      auto page = client.Get("/");
      ASSERT_TRUE(page);
      ASSERT_EQ(page->status, 200) << "load " << i + 1;
      std::smatch m;
      ASSERT_TRUE(std::regex_search(page->body, m, std::regex("const uuid = \"([a-z_ ]+_[0-9]{1,4})\";")));
      ids.insert(m[1].str());
    }
    EXPECT_GT(ids.size(), 320u);
    const nlohmann::json setup = ConnectedSetup(http);
    EXPECT_EQ(setup.value("connection_state", ""), "up") << setup.dump();
    EXPECT_EQ(setup["game_setup"].value("game_duration", 0), 6000);
    play.Signal(SIGINT);
    const auto status = play.WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  }
  {
    auto busy = base::Listener::Listen(":0");
    ASSERT_TRUE(busy.ok());
    Program play(Play(FreePort(), (*busy)->Port(), {}), dir.Path("stderr-busy"));
    const auto status = play.WaitExit(20s);
    ASSERT_TRUE(status.has_value()) << "a busy HTTP port must end the program";
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    const std::string err = ReadFile(dir.Path("stderr-busy"));
    EXPECT_NE(err.find("could not start the game server"), std::string::npos) << err;
    EXPECT_NE(err.find("\"failed to start the frontend server: "), std::string::npos) << err;
    EXPECT_EQ(err.find("Waiting for players"), std::string::npos) << "nothing started";
  }
}

TEST(Viewer, RealMatchInDevelopmentModeStreamsEveryFrameWithItsClocks) {
  TempDir dir("kavex-viewer-e2e");
  const int grpc = FreePort(), http = FreePort();
  Program play(Play(grpc, http,
                    {"--dev-mode", "--timer-mode", "rush", "--listening-duration", "20ms", "--get-ready-duration",
                     "10ms", "--knockout-time-limit", "15s", "--knockout-score-diff", "2"}),
               dir.Path("stderr"));
  ASSERT_TRUE(Serving(http)) << ReadFile(dir.Path("stderr"));
  SSEReader stream("127.0.0.1", http, "/game-state/local/teal_1");
  // The broker's connection frame is the stream's first or comes soon after.
  ASSERT_TRUE(stream.WaitFor([](auto& m) { return !m.empty(); }));
  ASSERT_EQ(ConnectedSetup(http).value("connection_state", ""), "up") << ReadFile(dir.Path("stderr"));
  Team22 team(grpc, /*still_away=*/true);
  ASSERT_EQ(team.error, "");
  ASSERT_TRUE(stream.WaitForEvent("game_over", 1, 180s)) << ReadFile(dir.Path("stderr"));

  const std::vector<SSEMessage> messages = stream.Messages();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(SSEReader::Count(messages, "new_player"), 22u);
  EXPECT_EQ(SSEReader::Count(messages, "connection_lots"), 0u);
  EXPECT_GE(SSEReader::Count(messages, "goal"), 1u);
  EXPECT_GT(SSEReader::Count(messages, "state_change"), 100u);
  uint32_t last_turn = 0;
  for (size_t i = 0; i < messages.size(); i++) {
    const SSEMessage& m = messages[i];
    if (m.event == "ping" || !m.named || m.event.rfind("connection_", 0) == 0) continue;
    SCOPED_TRACE(m.event + " #" + std::to_string(i));
    const nlohmann::json data = nlohmann::json::parse(m.data);
    const nlohmann::json& snapshot = data["game_event"]["game_snapshot"];
    ASSERT_TRUE(data["game_event"].contains(m.event)) << "the event's member matches the frame's name";
    const uint32_t turn = snapshot.value("turn", 0u);
    EXPECT_GE(turn, last_turn) << "frames keep the match's order";
    last_turn = turn;
    EXPECT_EQ(data.value("time_remaining", ""), Clock2(20ull * (6000 - turn)));
    const uint64_t shot_ms = snapshot["shot_clock"].is_null() ? 0 : 20ull * snapshot["shot_clock"].value("remaining_turns", 0u);
    char shot[8];
    std::snprintf(shot, sizeof shot, "%02llu", static_cast<unsigned long long>(shot_ms / 1000));
    EXPECT_EQ(data.value("shot_time", ""), shot);
    EXPECT_FALSE(data.value("debug_mode", true));
    if (m.event == "goal") {
      // No pause after a goal in development mode.
      ASSERT_LT(i + 1, messages.size());
      EXPECT_LT(messages[i + 1].at - m.at, 3s) << "the frame after a goal came late";
    }
  }
  auto over = std::find_if(messages.begin(), messages.end(), [](const SSEMessage& m) { return m.event == "game_over"; });
  ASSERT_NE(over, messages.end());
  EXPECT_EQ(nlohmann::json::parse(over->data)["game_event"]["game_snapshot"].value("state", ""), "OVER");
}

TEST(Viewer, RushMatchOutsideDevelopmentModeNeverLosesTheBroker) {
  TempDir dir("kavex-viewer-e2e");
  const int grpc = FreePort(), http = FreePort();
  Program play(Play(grpc, http,
                    {"--verbose", "--timer-mode", "rush", "--listening-duration", "20ms", "--get-ready-duration",
                     "10ms", "--knockout-time-limit", "15s", "--knockout-score-diff", "2"}),
               dir.Path("stderr"));
  ASSERT_TRUE(Serving(http)) << ReadFile(dir.Path("stderr"));
  SSEReader stream("127.0.0.1", http, "/game-state/local/teal_2");
  // The broker's connection frame is the stream's first or comes soon after.
  ASSERT_TRUE(stream.WaitFor([](auto& m) { return !m.empty(); }));
  ASSERT_EQ(ConnectedSetup(http).value("connection_state", ""), "up") << ReadFile(dir.Path("stderr"));
  Team22 team(grpc, /*still_away=*/true);
  ASSERT_EQ(team.error, "");
  // The broker logs the game over when it reads it; its browsers get it
  // later, paced.
  ASSERT_TRUE(Eventually([&] { return ReadFile(dir.Path("stderr")).find("\"game over\"") != std::string::npos; }, 180s))
      << ReadFile(dir.Path("stderr"));
  const std::string err = ReadFile(dir.Path("stderr"));
  EXPECT_EQ(err.find("broadcast interrupted"), std::string::npos) << err;
  size_t subscriptions = 0;
  for (size_t at = err.find("starting broadcasting"); at != std::string::npos;
       at = err.find("starting broadcasting", at + 1)) {
    subscriptions++;
  }
  EXPECT_EQ(subscriptions, 1u) << "the broker subscribed again";
  // The HTTP server's threads were all made at start-up, at the ordinary
  // policy: none took the idle policy of a match thread that caused its
  // creation.
  const auto policies = e2e::ThreadPolicies(play.pid(), "kavex-http");
  EXPECT_FALSE(policies.empty());
  for (const auto& [thread, policy] : policies) EXPECT_EQ(policy, SCHED_OTHER) << "thread " << thread;
  const auto messages = stream.Messages();
  EXPECT_EQ(SSEReader::Count(messages, "connection_lots"), 0u);
  // Paced: no burst faster than 40 state changes a second (with slack).
  std::vector<Clock::time_point> changes;
  for (const auto& m : messages) {
    if (m.event == "state_change") changes.push_back(m.at);
  }
  ASSERT_GE(changes.size(), 41u);
  EXPECT_GE(changes.back() - changes[changes.size() - 41], 800ms);
}

TEST(Viewer, DevelopmentRoutesDriveARealMatch) {
  TempDir dir("kavex-viewer-e2e");
  const int grpc = FreePort(), http = FreePort();
  Program play(Play(grpc, http, {"--dev-mode", "--listening-duration", "50ms"}), dir.Path("stderr"));
  ASSERT_TRUE(Serving(http)) << ReadFile(dir.Path("stderr"));
  SSEReader stream("127.0.0.1", http, "/game-state/local/teal_3");
  // The broker's connection frame is the stream's first or comes soon after.
  ASSERT_TRUE(stream.WaitFor([](auto& m) { return !m.empty(); }));
  ASSERT_EQ(ConnectedSetup(http).value("connection_state", ""), "up") << ReadFile(dir.Path("stderr"));
  Team22 team(grpc, /*still_away=*/false);
  ASSERT_EQ(team.error, "");
  ASSERT_TRUE(stream.WaitForEvent("new_player", field::FullMatchPlayers));
  ASSERT_TRUE(stream.WaitForEvent("state_change", 5));
  auto client = Http(http);

  auto pause = client.Post("/remote/pause-resume", "", "application/json");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->status, 200) << pause->body;
  ASSERT_TRUE(stream.WaitForEvent("breakpoint"));
  for (const char* step : {"/remote/next-turn", "/remote/next-order"}) {
    auto res = client.Post(step, "", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200) << step << ": " << res->body;
  }
  ASSERT_TRUE(stream.WaitForEvent("breakpoint", 2));
  for (const auto& m : stream.Messages()) {
    if (m.event == "breakpoint") EXPECT_TRUE(nlohmann::json::parse(m.data).value("debug_mode", false));
  }

  struct Move {
    std::string team;
    const char* side;  // where the player must be found
  };
  for (const Move& move : {Move{"away", "away_team"}, Move{"Away", "home_team"}, Move{"home", "home_team"}}) {
    SCOPED_TRACE(move.team);
    auto res = client.Patch("/remote/players/" + move.team + "/7", R"({"X": 1234, "Y": 2345, "z": 1})",
                            "application/json");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    const nlohmann::json answer = nlohmann::json::parse(res->body);
    bool found = false;
    for (const auto& player : answer["game_snapshot"][move.side]["players"]) {
      if (player.value("number", 0) != 7) continue;
      found = true;
      EXPECT_EQ(player["position"].value("x", 0), 1234);
      EXPECT_EQ(player["position"].value("y", 0), 2345);
    }
    EXPECT_TRUE(found) << res->body;
  }
  auto bad = client.Patch("/remote/players/away/seven", R"({"X": 1, "Y": 2})", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 500);
  EXPECT_EQ(bad->body, "{}");
  EXPECT_TRUE(Eventually([&] {
    return ReadFile(dir.Path("stderr")).find("invalid player number seven: ") != std::string::npos;
  }));

  auto resume = client.Post("/remote/pause-resume", "", "application/json");
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->status, 200);
  ASSERT_TRUE(stream.WaitForEvent("debug_released"));
  for (const auto& m : stream.Messages()) {
    if (m.event == "debug_released") EXPECT_FALSE(nlohmann::json::parse(m.data).value("debug_mode", true)) << m.data;
  }
}

// The program keeps the 5 s itself: a task that does not stop within the
// manager's 5 s is logged as an error instead of as stopped.
TEST(Viewer, SigtermWithOpenStreamsStopsWithinFiveSeconds) {
  TempDir dir("kavex-viewer-e2e");
  const int grpc = FreePort(), http = FreePort();
  Program play(Play(grpc, http, {"--verbose"}), dir.Path("stderr"));
  ASSERT_TRUE(Serving(http)) << ReadFile(dir.Path("stderr"));
  std::vector<std::unique_ptr<SSEReader>> streams;
  for (int i = 0; i < 20; i++) {
    streams.push_back(std::make_unique<SSEReader>("127.0.0.1", http, "/game-state/local/s_" + std::to_string(i)));
  }
  for (auto& s : streams) ASSERT_TRUE(s->WaitForEvent("ping"));
  const auto status = play.Stop(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "still running after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  const std::string err = play.Stderr();
  for (const char* stopped : {"[http-server]: task stopped", "[http-binder]: task stopped"}) {
    EXPECT_NE(err.find(stopped), std::string::npos) << stopped << "\n" << err;
  }
  EXPECT_EQ(err.find("error stopping task"), std::string::npos) << err;
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnded());
}

// ---- What a client can and cannot do to the HTTP port ----

// The program with the viewer and no bots, serving and its broker connected.
struct Served {
  Served() : grpc(FreePort()), http(FreePort()), play(Play(grpc, http, {}), dir.Path("stderr")) {}
  bool Ready() {
    return Serving(http) && ConnectedSetup(http).value("connection_state", "") == "up";
  }
  std::string Log() const { return ReadFile(dir.Path("stderr")); }
  // How long one page load takes, or nothing when it failed.
  std::optional<Clock::duration> TimePageLoad() {
    const auto start = Clock::now();
    auto page = Http(http).Get("/");
    if (!page || page->status != 200) return std::nullopt;
    return Clock::now() - start;
  }

  TempDir dir{"kavex-viewer-e2e"};
  const int grpc, http;
  Program play;
};

// The listening socket's backlog, as `ss` reports it, or -1.
int ListenBacklog(int port) {
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(port) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[512];
  int backlog = -1;
  if (std::fgets(line, sizeof line, pipe)) {
    char state[32];
    int recv_q = 0;
    if (std::sscanf(line, "%31s %d %d", state, &recv_q, &backlog) != 3) backlog = -1;
  }
  ::pclose(pipe);
  return backlog;
}

// Connections opened all at once, without waiting for one another, each
// asking for an event stream; tells when each has its first message.
class ManyStreams {
 public:
  ManyStreams(int port, int count) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; i++) {
      Stream s;
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);  // EINPROGRESS
      s.request = e2e::RawGet("/game-state/local/many_" + std::to_string(i));
      streams_.push_back(std::move(s));
    }
  }
  ~ManyStreams() {
    for (auto& s : streams_) ::close(s.fd);
  }
  // Drives every connection until each has its first event-stream message
  // or `limit` passes; how many have it.
  size_t WaitAnswered(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
      std::vector<pollfd> fds;
      std::vector<Stream*> waiting;
      for (auto& s : streams_) {
        if (s.answered || s.failed) continue;
        fds.push_back({s.fd, static_cast<short>(s.sent < s.request.size() ? POLLOUT : POLLIN), 0});
        waiting.push_back(&s);
      }
      if (waiting.empty() || Clock::now() >= until) break;
      if (::poll(fds.data(), fds.size(), 100) < 0) break;
      for (size_t i = 0; i < fds.size(); i++) {
        Stream& s = *waiting[i];
        if (fds[i].revents & (POLLERR | POLLHUP)) {
          s.failed = true;
        } else if (fds[i].revents & POLLOUT) {
          const ssize_t n = ::send(s.fd, s.request.data() + s.sent, s.request.size() - s.sent, MSG_NOSIGNAL);
          if (n > 0) s.sent += static_cast<size_t>(n);
        } else if (fds[i].revents & POLLIN) {
          char buffer[4096];
          const ssize_t n = ::recv(s.fd, buffer, sizeof buffer, 0);
          if (n <= 0) {
            s.failed = true;
            continue;
          }
          s.received.append(buffer, static_cast<size_t>(n));
          const size_t body = s.received.find("\r\n\r\n");
          const size_t data = s.received.find("data:", body == std::string::npos ? 0 : body);
          s.answered = s.received.rfind("HTTP/1.1 200", 0) == 0 && body != std::string::npos &&
                       data != std::string::npos && s.received.find("\n\n", data) != std::string::npos;
        }
      }
    }
    size_t answered = 0;
    for (const auto& s : streams_) answered += s.answered;
    return answered;
  }

 private:
  struct Stream {
    int fd = -1;
    std::string request;
    size_t sent = 0;
    std::string received;
    bool answered = false;
    bool failed = false;
  };
  std::vector<Stream> streams_;
};

TEST(ViewerServing, AThousandBrowsersAtOnceAreAnsweredOnAFixedNumberOfThreads) {
  Served served;
  ASSERT_TRUE(served.Ready()) << served.Log();
  std::ifstream somaxconn("/proc/sys/net/core/somaxconn");
  int system_max = 0;
  somaxconn >> system_max;
  EXPECT_EQ(ListenBacklog(served.http), system_max) << "the HTTP port's listen backlog";

  const int threads_before = e2e::ThreadCount(served.play.pid());
  ManyStreams browsers(served.http, 1000);
  // Within a few seconds: a connection that had to wait on SYN retries
  // would take 1, 3, 7, 15 s more.
  EXPECT_EQ(browsers.WaitAnswered(10s), 1000u);
  const int threads_during = e2e::ThreadCount(served.play.pid());
  EXPECT_LE(threads_during, threads_before + 4) << "threads before: " << threads_before;
  // The page and the setup are served while the thousand stream.
  const auto page = served.TimePageLoad();
  ASSERT_TRUE(page.has_value());
  auto setup = Http(served.http).Get("/setup/local/many_7");
  ASSERT_TRUE(setup);
  EXPECT_EQ(setup->status, 200);
  EXPECT_EQ(browsers.WaitAnswered(0ms), 1000u) << "streams ended";
}

TEST(ViewerServing, BodiesAreCountedAsTheyComeFramingIsStrictAndPipelinesAnswered) {
  Served served;
  ASSERT_TRUE(served.Ready()) << served.Log();
  const pid_t pid = served.play.pid();

  // 20 MB chunked bodies, to an unknown route and to a route that reads its
  // body: refused at the limit, never held.
  for (const char* target : {"POST /no/such/route", "PATCH /remote/players/away/7"}) {
    SCOPED_TRACE(target);
    const long peak_before = e2e::StatusKB(pid, "VmHWM");
    e2e::RawConnection conn(served.http);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(std::string(target) + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    for (int sent = 0; sent < 20 * 16; sent++) {
      if (!conn.Send(chunk)) break;  // the server stopped taking it
    }
    auto answer = conn.Next();
    ASSERT_TRUE(answer) << "no answer; got: " << conn.Unparsed();
    EXPECT_EQ(answer->status, 413);
    EXPECT_TRUE(conn.WaitClosed());
    EXPECT_LT(e2e::StatusKB(pid, "VmHWM") - peak_before, 10 * 1024) << "peak RSS grew by the body";
  }

  struct Case {
    const char* name;
    std::string request;
    std::vector<int> statuses;
  };
  const Case cases[] = {
      {"two different lengths",
       "POST /no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}x", {400}},
      {"length and chunked",
       "POST /no/such/route HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\n{}\r\n0\r\n\r\n",
       {400}},
      {"three pipelined", e2e::RawGet("/favicon.png") + e2e::RawGet("/no/such/route") + e2e::RawGet("/setup/local/p_1"),
       {200, 404, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::RawConnection conn(served.http);
    ASSERT_TRUE(conn.Send(c.request));
    for (int status : c.statuses) {
      auto answer = conn.Next();
      ASSERT_TRUE(answer) << "no answer; got: " << conn.Unparsed();
      EXPECT_EQ(answer->status, status);
      if (status == 200 && c.statuses.size() > 1 && &status == &c.statuses.back()) {
        EXPECT_NE(answer->body.find("game_setup"), std::string::npos) << "answers out of order: " << answer->body;
      }
    }
  }
}

TEST(ViewerServing, TricklingHeadersAreCutAtTheDeadlineAndNeverHoldUpAPage) {
  Served served;
  ASSERT_TRUE(served.Ready()) << served.Log();
  const pid_t pid = served.play.pid();
  const int threads_before = e2e::ThreadCount(pid);
  // Headers that would take a minute at 2 bytes a second.
  const std::string header = "GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(120, 's') + "\r\n\r\n";
  std::vector<std::unique_ptr<e2e::RawConnection>> slow;
  for (int i = 0; i < 300; i++) {
    slow.push_back(std::make_unique<e2e::RawConnection>(served.http));
    ASSERT_TRUE(slow.back()->Connected()) << i;
  }
  const auto start = Clock::now();
  int max_threads = threads_before;
  std::optional<Clock::duration> slowest_page = Clock::duration::zero();
  size_t open = slow.size();
  for (size_t byte = 0; byte < header.size() && open > 0; byte++) {
    open = 0;
    for (auto& conn : slow) {
      if (conn->Closed()) continue;
      // Closed by the server: the next byte fails, or the end is seen.
      if (!conn->Send(header.substr(byte, 1)) || conn->WaitClosed(0ms)) continue;
      open++;
    }
    max_threads = std::max(max_threads, e2e::ThreadCount(pid));
    if (byte % 4 == 0) {
      const auto page = served.TimePageLoad();
      if (!page) {
        slowest_page.reset();
      } else if (slowest_page) {
        slowest_page = std::max(*slowest_page, *page);
      }
    }
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(open, 0u) << "connections still trickling after " << (Clock::now() - start) / 1s << " s";
  EXPECT_LT(Clock::now() - start, 30s) << "the header deadline did not cut them";
  EXPECT_LE(max_threads, threads_before + 4) << "threads before: " << threads_before;
  ASSERT_TRUE(slowest_page.has_value()) << "a page load failed meanwhile";
  EXPECT_LT(*slowest_page, 1s) << "a page load waited behind the trickling connections";
}

}  // namespace
}  // namespace kavex
