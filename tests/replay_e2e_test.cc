// End-to-end tests of "kavex replay": the real program replaying record files
// that the real program made ("kavex play --record-path") with real bots.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/listener.h"
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "health.grpc.pb.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "recorder/reference_reader.h"
#include "remote.grpc.pb.h"
#include "server.grpc.pb.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/program.h"
#include "support/record_events.h"
#include "support/sse_client.h"
#include "support/viewer_setup.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using e2e::BotSquad;
using e2e::Eventually;
using e2e::ExitedWith;
using e2e::FreePort;
using e2e::kWait;
using e2e::LocalAddress;
using e2e::Program;
using e2e::ReadFile;
using e2e::RecordEvents;
using e2e::TempDir;
using e2e::Watcher;

using namespace std::chrono_literals;

std::chrono::system_clock::time_point Deadline(std::chrono::seconds s = kWait) {
  return std::chrono::system_clock::now() + s;
}

// The lines of a file, without their line feeds.
std::vector<std::string> Lines(const std::string& path) { return e2e::Lines(ReadFile(path)); }

void WriteLines(const std::string& path, const std::vector<std::string>& lines) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& line : lines) out << line << '\n';
}

// ---- Records made by the program, once per test program ----

TempDir& RecordDir() {
  static TempDir dir("kavex-replay-records");
  return dir;
}

// A match nobody joined: WAITING, OVER, game over.
const std::string& EmptyRecord() {
  static const std::string path = [] {
    const std::string p = RecordDir().Path("empty.rec");
    Program play({"play", "--headless", "--grpc-port", std::to_string(FreePort()), "--record-path", p,
                  "--waiting-duration", "300ms"},
                 RecordDir().Path("empty.stderr"));
    // Header, setup, WAITING, OVER and the game over.
    EXPECT_TRUE(Eventually([&] { return Lines(p).size() == 5; })) << ReadFile(RecordDir().Path("empty.stderr"));
    play.Signal(SIGTERM);
    EXPECT_TRUE(play.WaitExit(kWait).has_value());
    return p;
  }();
  return path;
}

// A match of 22 bots with a goal, ended by SIGTERM: joins, turns, a goal, the
// game over and the players lost at the end.
const std::string& MatchRecord() {
  static const std::string path = [] {
    const std::string p = RecordDir().Path("match.rec");
    const std::string err = RecordDir().Path("match.stderr");
    const int port = FreePort();
    Program play({"play", "--headless", "--dev-mode", "--grpc-port", std::to_string(port), "--record-path", p,
                  "--listening-duration", "20ms", "--get-ready-duration", "20ms", "--waiting-duration", "2m"},
                 err);
    EXPECT_TRUE(e2e::WaitForServer(LocalAddress(port))) << ReadFile(err);
    // A watcher that tells when the goal happened.
    Watcher watcher(LocalAddress(port), "record-maker");
    BotSquad bots(LocalAddress(port));
    EXPECT_TRUE(bots.WaitForTurn(5, 120s)) << "the match did not start\n" << ReadFile(err);

    // The home team scores: the ball, just before the away goal, rolls in.
    BallProperties ball;
    ball.mutable_position()->set_x(19700);
    ball.mutable_position()->set_y(5000);
    ball.mutable_velocity()->mutable_direction()->set_x(100);
    ball.mutable_velocity()->set_speed(400);
    grpc::ClientContext set;
    set.set_deadline(Deadline());
    CommandResponse answer;
    const grpc::Status status =
        Remote::NewStub(e2e::OwnChannel(LocalAddress(port)))->SetBallProperties(&set, ball, &answer);
    EXPECT_TRUE(status.ok()) << status.error_message();

    const auto scored = watcher.Await([](const GameEvent& e) { return e.has_goal(); });
    EXPECT_TRUE(scored.has_value()) << "no goal\n" << ReadFile(err);
    const uint32_t turn = scored ? watcher.At(*scored).event.game_snapshot().turn() : 0;
    EXPECT_TRUE(bots.WaitForTurn(turn + 10, 120s)) << ReadFile(err);

    play.Signal(SIGTERM);
    EXPECT_TRUE(play.WaitExit(kWait).has_value());
    bots.Stop();
    return p;
  }();
  return path;
}

// ---- A replay and its watchers ----

class Replay {
 public:
  // Headless unless `with_viewer`, which serves the viewer on http_port().
  explicit Replay(std::vector<std::string> args, bool with_viewer = false)
      : port_(FreePort()), http_port_(FreePort()) {
    std::vector<std::string> all = {"replay", "--grpc-port", std::to_string(port_)};
    if (with_viewer) {
      all.insert(all.end(), {"--http-port", std::to_string(http_port_)});
    } else {
      all.push_back("--headless");
    }
    all.insert(all.end(), args.begin(), args.end());
    program_ = std::make_unique<Program>(all);
  }
  int http_port() const { return http_port_; }
  Program& program() { return *program_; }
  std::string Log() const { return program_->Stderr(); }
  // Its address, once it serves.
  std::string Address() {
    EXPECT_TRUE(e2e::WaitForServer(LocalAddress(port_))) << "the replay did not come up: " << Log();
    return LocalAddress(port_);
  }
  std::shared_ptr<grpc::Channel> Connect() { return e2e::OwnChannel(Address()); }
  // Stops it with `sig` and returns its exit status, or nothing when it did
  // not end.
  std::optional<int> Stop(int sig) { return program_->Stop(sig); }

 private:
  const int port_;
  const int http_port_;
  std::unique_ptr<Program> program_;
};

// A watcher that comes now gets the file's first event: nothing has started
// the replay before it. Then the replay stops cleanly.
void ExpectTheFilesFirstEventThenStop(Replay& replay) {
  Watcher watcher(replay.Address());
  auto first = watcher.Next();
  ASSERT_TRUE(first.has_value()) << replay.Log();
  EXPECT_EQ(first->state_change().previous_state(), -1) << first->ShortDebugString();
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

// ---- Tests ----

TEST(ReplayE2E, ANoPlayerRecordSendsThreeEventsThenServesUntilInterrupted) {
  const std::string& record = EmptyRecord();
  Replay replay({record});
  Watcher first(replay.Address(), "first");
  const struct {
    int previous;
    GameSnapshot::State next;
  } changes[] = {{-1, GameSnapshot::WAITING}, {GameSnapshot::WAITING, GameSnapshot::OVER}};
  for (const auto& change : changes) {
    auto e = first.Next();
    ASSERT_TRUE(e.has_value()) << replay.Log();
    ASSERT_TRUE(e->has_state_change()) << e->ShortDebugString();
    EXPECT_EQ(e->state_change().previous_state(), change.previous);
    EXPECT_EQ(e->state_change().new_state(), change.next);
  }
  auto over = first.Next();
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->game_over().reason(), EventGameOver::WAITING_EXPIRED);
  ASSERT_TRUE(replay.program().WaitForStderr("\"msg\":\"replay finished\",\"events\":3")) << replay.Log();

  // Still serving: a late watcher gets the game over, then nothing until the
  // stop ends its stream.
  Watcher late(replay.Address(), "late");
  auto last = late.Next();
  ASSERT_TRUE(last.has_value()) << replay.Log();
  EXPECT_TRUE(last->has_game_over()) << last->ShortDebugString();

  const auto status = replay.Stop(SIGINT);
  EXPECT_TRUE(ExitedWith(status, 0)) << replay.Log();
  EXPECT_FALSE(late.Next().has_value()) << "nothing after the last event";
  EXPECT_FALSE(first.Next().has_value());
}

TEST(ReplayE2E, AMatchRecordReachesTheWatcherWholeAndPacedByTheListeningDuration) {
  const std::string& record = MatchRecord();
  const std::vector<GameEvent> expected = RecordEvents(record);
  ASSERT_GT(expected.size(), 50u);
  // What the record must hold for this test to mean something.
  size_t joins = 0, goals = 0, over = 0, turn_changes = 0;
  for (size_t i = 0; i < expected.size(); i++) {
    joins += expected[i].has_new_player();
    goals += expected[i].has_goal();
    over += expected[i].has_game_over();
    if (i > 0 && expected[i].game_snapshot().turn() != expected[i - 1].game_snapshot().turn()) turn_changes++;
  }
  ASSERT_EQ(joins, 22u);
  ASSERT_GE(goals, 1u);
  ASSERT_EQ(over, 1u);
  ASSERT_GE(turn_changes, 10u);

  constexpr auto kListening = 30ms;
  {
    Replay replay({"--listening-duration", "30ms", record});
    const std::string address = replay.Address();
    // The replay begins once this watcher has subscribed.
    const auto subscribed = std::chrono::steady_clock::now();
    Watcher watcher(address);
    for (size_t i = 0; i < expected.size(); i++) {
      auto e = watcher.Next();
      ASSERT_TRUE(e.has_value()) << "stream ended at event " << i << "\n" << replay.Log();
      ASSERT_EQ(e->SerializeAsString(), expected[i].SerializeAsString())
          << "event " << i << ":\n  got " << e->ShortDebugString() << "\n want " << expected[i].ShortDebugString();
    }
    ASSERT_TRUE(replay.program().WaitForStderr("\"msg\":\"replay finished\",\"events\":" +
                                               std::to_string(expected.size())))
        << replay.Log();
    // At least one listening duration per turn: not all at once.
    EXPECT_GE(watcher.At(expected.size() - 1).at - subscribed, turn_changes * kListening);
    EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
  }

  // One duration per turn, not one per event: with a duration longer than
  // this test may take, every event of the first turn still comes, each once
  // and in order.
  size_t first_turn = 0;
  while (first_turn < expected.size() &&
         expected[first_turn].game_snapshot().turn() == expected[0].game_snapshot().turn()) {
    first_turn++;
  }
  ASSERT_GE(first_turn, 2u) << "the record's first turn has one event";
  Replay slow({"--listening-duration", "10m", record});
  Watcher watcher(slow.Address());
  for (size_t i = 0; i < first_turn; i++) {
    auto e = watcher.Next();
    ASSERT_TRUE(e.has_value()) << "event " << i << " of the first turn did not come\n" << slow.Log();
    EXPECT_EQ(e->SerializeAsString(), expected[i].SerializeAsString()) << "event " << i;
  }
  EXPECT_TRUE(ExitedWith(slow.Stop(SIGTERM), 0)) << slow.Log();
}

// The viewer's own broker is not a spectator: once it follows the replay, a
// gRPC watcher that comes afterwards still gets the file's first event.
TEST(ReplayE2E, TheViewersBrokerDoesNotStartTheReplay) {
  Replay replay({EmptyRecord()}, /*with_viewer=*/true);
  replay.Connect();
  ASSERT_EQ(e2e::ConnectedViewerSetup(replay.http_port(), kWait, "someone").value("connection_state", ""), "up")
      << "the broker did not connect\n" << replay.Log();
  ExpectTheFilesFirstEventThenStop(replay);
}

// A browser opening the event stream starts the replay, and the stream shows
// the match: joins, state changes, the goal and the game over.
TEST(ReplayE2E, ABrowserStartsTheReplayAndTheViewerShowsTheMatch) {
  const std::string& record = MatchRecord();
  Replay replay({"--listening-duration", "10ms", record}, /*with_viewer=*/true);
  replay.Connect();
  e2e::SSEReader browser("127.0.0.1", replay.http_port(), "/game-state/local/browser");
  ASSERT_TRUE(browser.WaitForEvent("game_over", 1, 90s)) << replay.Log();
  const auto frames = browser.Messages();
  EXPECT_EQ(e2e::SSEReader::Count(frames, "new_player"), 22u);
  EXPECT_GE(e2e::SSEReader::Count(frames, "state_change"), 10u);
  EXPECT_GE(e2e::SSEReader::Count(frames, "goal"), 1u);
  EXPECT_TRUE(replay.program().WaitForStderr("\"msg\":\"replay finished\"")) << replay.Log();
  browser.Close();
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

TEST(ReplayE2E, OnlyTheBroadcastServiceIsServed) {
  Replay replay({EmptyRecord()});
  auto channel = replay.Connect();
  const struct {
    const char* call;
    std::function<grpc::Status(grpc::ClientContext*)> run;
  } calls[] = {
      {"Game.SendOrders",
       [&](grpc::ClientContext* c) {
         OrderResponse r;
         return Game::NewStub(channel)->SendOrders(c, OrderSet(), &r);
       }},
      {"Game.JoinATeam",
       [&](grpc::ClientContext* c) {
         auto stream = Game::NewStub(channel)->JoinATeam(c, JoinRequest());
         GameSnapshot s;
         while (stream->Read(&s)) {
         }
         return stream->Finish();
       }},
      {"Health.Check",
       [&](grpc::ClientContext* c) {
         grpc::health::v1::HealthCheckResponse r;
         return grpc::health::v1::Health::NewStub(channel)->Check(c, grpc::health::v1::HealthCheckRequest(), &r);
       }},
      {"Remote.PauseOrResume",
       [&](grpc::ClientContext* c) {
         CommandResponse r;
         return Remote::NewStub(channel)->PauseOrResume(c, PauseResumeRequest(), &r);
       }},
  };
  for (const auto& call : calls) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    EXPECT_EQ(call.run(&ctx).error_code(), grpc::StatusCode::UNIMPLEMENTED) << call.call;
  }
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

// The setup is the replay's own, not the file's; StartGame is refused unless
// the replay runs in the "wait" starting mode, and starts nothing either way:
// a watcher that subscribes afterwards still gets the file's first event.
TEST(ReplayE2E, SetupAndStartGameAnswerForTheReplayAndChangeNothing) {
  const std::string& record = EmptyRecord();
  const struct {
    const char* starting_mode;
    grpc::StatusCode start_game;
    GameSetup::StartingMode announced;
  } cases[] = {
      {"no-wait", grpc::StatusCode::FAILED_PRECONDITION, GameSetup::NO_WAIT},
      {"wait", grpc::StatusCode::OK, GameSetup::WAIT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starting_mode);
    ::setenv("HOME_TEAM_NAME", "Replayed Home", 1);
    Replay replay({"--starting-mode", c.starting_mode, "--listening-duration", "35ms", record});
    ::unsetenv("HOME_TEAM_NAME");
    auto stub = Broadcast::NewStub(replay.Connect());

    GameSetup setup;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(Deadline());
      ASSERT_TRUE(stub->GetGameSetup(&ctx, WatcherRequest(), &setup).ok()) << replay.Log();
    }
    EXPECT_EQ(setup.home_team().name(), "Replayed Home");
    EXPECT_EQ(setup.start_mode(), c.announced);
    EXPECT_EQ(setup.listening_mode(), GameSetup::TIMER);
    EXPECT_EQ(setup.listening_duration(), 35u);
    EXPECT_EQ(setup.game_duration(), 6000u);
    auto file = recorder::NewLocalFileReader(record);
    ASSERT_TRUE(file.ok());
    auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
    ASSERT_TRUE(reader.ok());
    EXPECT_NE(setup.listening_duration(), (*reader)->GetGameSetup().listening_duration()) << "the file's setup";

    grpc::ClientContext start;
    start.set_deadline(Deadline());
    GameSetup started;
    const grpc::Status status = stub->StartGame(&start, StartRequest(), &started);
    EXPECT_EQ(status.error_code(), c.start_game) << status.error_message();
    if (status.ok()) {
      EXPECT_EQ(started.SerializeAsString(), setup.SerializeAsString());
    } else {
      EXPECT_EQ(status.error_message(), "game server is not on 'wait' starting mode");
    }

    ExpectTheFilesFirstEventThenStop(replay);
  }
}

TEST(ReplayE2E, AWrongNumberOfArgumentsIsRefused) {
  const struct {
    std::vector<std::string> args;
    const char* error;
  } cases[] = {
      {{"replay"}, "accepts 1 arg(s), received 0"},
      {{"replay", "a.rec", "b.rec"}, "accepts 1 arg(s), received 2"},
  };
  TempDir dir("kavex-replay-e2e");
  for (const auto& c : cases) {
    Program program(c.args, dir.Path("stderr"));
    const auto status = program.WaitExit(kWait);
    const std::string log = ReadFile(dir.Path("stderr"));
    EXPECT_TRUE(ExitedWith(status, 1)) << log;
    EXPECT_NE(log.find("\"msg\":\"failure executing arguments\",\"error\":\"" + std::string(c.error) + "\""),
              std::string::npos)
        << log;
  }
}

// Start-up failures: exit status 1 and the fatal line with the error chain,
// before anything is served.
TEST(ReplayE2E, StartUpFailuresAreFatalWithTheirChain) {
  TempDir dir("kavex-replay-e2e");
  const std::string missing = dir.Path("missing.rec");
  const std::string first_line_only = dir.Path("first-line.rec");
  WriteLines(first_line_only, {Lines(EmptyRecord()).at(0)});
  auto busy = base::Listener::Listen(":0");
  ASSERT_TRUE(busy.ok()) << busy.error().Message();

  const struct {
    std::vector<std::string> args;
    std::string error;  // the start of the error's text
  } cases[] = {
      {{missing}, "failed to create the file reader: could not read the game file: "},
      {{first_line_only}, "failed to create the game reproducer: file to read the file second line: EOF"},
      {{"--grpc-port", std::to_string((*busy)->Port()), EmptyRecord()}, "failed on listen grpc port: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Replay replay(c.args);
    const auto status = replay.program().WaitExit(kWait);
    const std::string log = replay.Log();
    EXPECT_TRUE(ExitedWith(status, 1)) << log;
    EXPECT_NE(log.find("\"msg\":\"game service could not be initialised\",\"error\":\"" + c.error),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("starting task"), std::string::npos) << "nothing was started: " << log;
  }
}

// A corrupt last line (not Base64, numbers that are not all finite, a
// document that decompresses past the limit of a line's): the lines before
// it are played, then the replay ends with the corrupt line's error. No
// watcher ever gets a non-finite number.
TEST(ReplayE2E, ACorruptLaterLineIsPlayedUpToThatLineThenEndsTheProgram) {
  const auto compressed = [](const std::string& document) {
    auto line = recorder::compressLine(document);
    EXPECT_TRUE(line.ok());
    EXPECT_LT(line.ok() ? line->size() : 0, 65536u) << "the line itself is within the line limit";
    return line.ok() ? *line : std::string();
  };
  const struct {
    const char* name;
    std::string line;
    std::string error;
  } cases[] = {
      {"not base64", "not base64 at all!", "file corrupted: could not decode a line: "},
      {"NaN and Infinity",
       compressed(R"({"game_snapshot":{"state":"OVER","ball":{"velocity":{"direction":{"x":"NaN","y":"Infinity"},)"
                  R"("speed":"NaN"}}},"game_over":{}})"),
       "could not marshall a game event: kavex.Vector.x is not a finite number"},
      {"1.5 MiB inflated",
       compressed(R"({"game_snapshot":{"state":"OVER","home_team":{"name":")" + std::string(3 << 19, 'a') +
                  R"("}},"game_over":{}})"),
       "file corrupted: could not read the decompressed line: the document is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("kavex-replay-e2e");
    std::vector<std::string> lines = Lines(EmptyRecord());
    ASSERT_EQ(lines.size(), 5u);
    ASSERT_FALSE(c.line.empty());
    lines[4] = c.line;
    const std::string path = dir.Path("bad.rec");
    WriteLines(path, lines);

    Replay replay({path});
    Watcher watcher(replay.Address());
    for (GameSnapshot::State state : {GameSnapshot::WAITING, GameSnapshot::OVER}) {
      auto e = watcher.Next();
      ASSERT_TRUE(e.has_value()) << replay.Log();
      EXPECT_EQ(e->state_change().new_state(), state);
    }
    const auto status = replay.program().WaitExit(kWait);
    const std::string log = replay.Log();
    EXPECT_TRUE(ExitedWith(status, 1)) << log;
    EXPECT_NE(log.find("\"msg\":\"game service could not be initialised\",\"error\":\"" + c.error), std::string::npos)
        << log;
    EXPECT_FALSE(watcher.Next().has_value()) << "nothing after the lines before the corrupt one";
  }
}

// ---- Studying a replay: pause, speed, seek, steps, goals ----

// A rush match of the still bots, recorded in `name` and stopped once the
// server's log says `until`.
std::string PlayRushRecord(const std::string& name, std::vector<std::string> options, const std::string& until,
                           std::chrono::seconds limit) {
  const std::string p = RecordDir().Path(name + ".rec");
  const std::string err = RecordDir().Path(name + ".stderr");
  const int port = FreePort();
  std::vector<std::string> args = {"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", p,
                                   "--timer-mode", "rush", "--waiting-duration", "2m"};
  args.insert(args.end(), options.begin(), options.end());
  Program play(args, err);
  BotSquad bots(LocalAddress(port));
  EXPECT_TRUE(play.WaitForStderr(until, limit)) << name << ": no \"" << until << "\" in the log";
  play.Signal(SIGTERM);
  EXPECT_TRUE(play.WaitExit(kWait).has_value());
  bots.Stop();
  return p;
}

// A whole match of 6000 turns.
const std::string& FullRecord() {
  static const std::string path = PlayRushRecord("full", {"--listening-duration", "100ms"}, "TIME_IS_OVER", 600s);
  return path;
}

// A match ended by knockout: with a score difference of 0 the rule ends
// every match once its time limit is over.
const std::string& KnockoutRecord() {
  static const std::string path =
      PlayRushRecord("knockout",
                     {"--listening-duration", "20ms", "--knockout-score-diff", "0", "--knockout-time-limit", "2s"},
                     "knockout detected", 120s);
  return path;
}

// The JSON answer of a replay route.
nlohmann::json Post(httplib::Client& http, const std::string& path, const std::string& body = "{}",
                    int status = 200) {
  auto res = http.Post(path.c_str(), body, "application/json");
  EXPECT_TRUE(res) << path;
  if (!res) return {};
  EXPECT_EQ(res->status, status) << path << " " << res->body;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// The last event of each turn in the record: what a move to that turn shows.
std::map<uint32_t, GameEvent> LastOfEachTurn(const std::vector<GameEvent>& events) {
  std::map<uint32_t, GameEvent> last;
  for (const auto& e : events) last[e.game_snapshot().turn()] = e;
  return last;
}

// A paused replay moved about through its routes: a seek, steps back and
// forward and the next goal each show the target turn to a gRPC watcher and
// to a browser, and the setup answer tells the viewer that it is a replay.
TEST(ReplayControlsE2E, MovesShowTheTargetTurnToWatchersAndBrowsers) {
  const std::string& record = MatchRecord();
  const auto events = RecordEvents(record);
  const auto last = LastOfEachTurn(events);
  uint32_t goal = 0;
  for (const auto& e : events) {
    if (e.has_goal()) goal = e.game_snapshot().turn();
  }
  ASSERT_GT(goal, 3u);

  Replay replay({"--paused", record}, /*with_viewer=*/true);
  Watcher watcher(replay.Address());
  httplib::Client http("127.0.0.1", replay.http_port());
  const nlohmann::json setup = e2e::ConnectedViewerSetup(replay.http_port(), kWait, "someone");
  ASSERT_EQ(setup.value("connection_state", ""), "up") << replay.Log();
  ASSERT_TRUE(setup.contains("replay")) << setup.dump();
  EXPECT_EQ(setup["replay"]["goals"], nlohmann::json::array({goal}));
  EXPECT_EQ(setup["replay"]["last_turn"], last.rbegin()->first);
  EXPECT_EQ(setup["replay"]["paused"], true);
  e2e::SSEReader browser("127.0.0.1", replay.http_port(), "/game-state/local/browser");

  const uint32_t target = goal - 2;
  const struct {
    std::string route, body;
    uint32_t turn;
    bool shown;  // one state change with the turn's last snapshot; else the turn's events
  } moves[] = {
      {"/replay/seek", "{\"turn\":" + std::to_string(target) + "}", target, true},
      {"/replay/step-back", "{}", target - 1, true},
      {"/replay/step-forward", "{}", target, false},
      {"/replay/next-goal", "{}", goal, true},
  };
  for (const auto& move : moves) {
    const nlohmann::json answer = Post(http, move.route, move.body);
    EXPECT_EQ(answer.value("turn", 0u), move.turn) << move.route << " " << answer.dump();
    EXPECT_EQ(answer.value("paused", false), true);
    auto e = watcher.Next();
    ASSERT_TRUE(e.has_value()) << replay.Log();
    EXPECT_EQ(e->game_snapshot().turn(), move.turn) << move.route;
    if (move.shown) {
      ASSERT_TRUE(e->has_state_change()) << e->ShortDebugString();
      EXPECT_EQ(e->game_snapshot().SerializeAsString(), last.at(move.turn).game_snapshot().SerializeAsString())
          << move.route;
      // The browser receives the same picture.
      const std::string turn_key = "\"turn\":" + std::to_string(move.turn) + ",";
      EXPECT_TRUE(browser.WaitFor([&](const std::vector<e2e::SSEMessage>& frames) {
        return !frames.empty() && frames.back().event == "state_change" &&
               frames.back().data.find(turn_key) != std::string::npos;
      })) << move.route;
    } else {
      // The turn's events, each once, then nothing while paused.
      std::vector<GameEvent> turn_events;
      for (const auto& r : events) {
        if (r.game_snapshot().turn() == move.turn) turn_events.push_back(r);
      }
      EXPECT_EQ(e->SerializeAsString(), turn_events.front().SerializeAsString());
      for (size_t i = 1; i < turn_events.size(); i++) {
        auto more = watcher.Next();
        ASSERT_TRUE(more.has_value());
        EXPECT_EQ(more->game_snapshot().turn(), move.turn);
      }
    }
  }
  // No later goal; a speed out of range; a body without a turn.
  EXPECT_EQ(Post(http, "/replay/next-goal", "{}", 409).value("error", ""), "no later goal");
  EXPECT_EQ(Post(http, "/replay/speed", "{\"speed\":9}", 400).value("error", ""), "speed must be between 0.1 and 8");
  Post(http, "/replay/seek", "{\"to\":3}", 400);
  browser.Close();
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

// The speed paces the turns: a stretch of the record arrives whole and in
// order at any speed, and its turns leave one listening duration divided by
// the speed apart, so it takes at least that long from the resume. A slow
// machine only makes it longer; at speed 0.5 the bound is twice what the
// stretch takes at speed 1, so a replay that ignored the speed would fail it.
TEST(ReplayControlsE2E, TheSpeedPacesTheTurnsOfAStretch) {
  const std::string& record = FullRecord();
  constexpr uint32_t kFrom = 100, kTurns = 20;
  constexpr auto kListening = 50ms;
  // The record's events from the first of turn kFrom to the first of turn
  // kFrom + kTurns, both included.
  std::vector<GameEvent> stretch;
  for (const GameEvent& e : RecordEvents(record)) {
    const uint32_t turn = e.game_snapshot().turn();
    if (turn < kFrom) continue;
    stretch.push_back(e);
    if (turn >= kFrom + kTurns) break;
  }
  ASSERT_GT(stretch.size(), kTurns);
  ASSERT_EQ(stretch.front().game_snapshot().turn(), kFrom);
  size_t turn_changes = 0;
  for (size_t i = 1; i < stretch.size(); i++) {
    turn_changes += stretch[i].game_snapshot().turn() != stretch[i - 1].game_snapshot().turn();
  }
  ASSERT_GE(turn_changes, kTurns / 2);

  Replay replay({"--paused", "--listening-duration", "50ms", "--from-turn", "20", record}, /*with_viewer=*/true);
  Watcher watcher(replay.Address());
  httplib::Client http("127.0.0.1", replay.http_port());
  ASSERT_TRUE(Eventually([&] {
    auto res = http.Get("/replay");
    return res && res->status == 200;
  })) << replay.Log();

  for (const double speed : {2.0, 0.5}) {
    SCOPED_TRACE("speed " + std::to_string(speed));
    Post(http, "/replay/seek", "{\"turn\":" + std::to_string(kFrom - 1) + "}");
    EXPECT_EQ(Post(http, "/replay/speed", "{\"speed\":" + std::to_string(speed) + "}").value("speed", 0.0), speed);
    for (;;) {  // the state change of the seek
      auto e = watcher.Next();
      ASSERT_TRUE(e.has_value()) << replay.Log();
      if (e->game_snapshot().turn() == kFrom - 1) break;
    }
    const auto resumed = std::chrono::steady_clock::now();
    Post(http, "/replay/resume");
    for (size_t i = 0; i < stretch.size(); i++) {
      auto e = watcher.Next();
      ASSERT_TRUE(e.has_value()) << "stream ended at event " << i << "\n" << replay.Log();
      ASSERT_EQ(e->SerializeAsString(), stretch[i].SerializeAsString())
          << "event " << i << ":\n  got " << e->ShortDebugString() << "\n want " << stretch[i].ShortDebugString();
    }
    Post(http, "/replay/pause");
    // Nothing of the stretch can leave before the resume.
    const auto took = watcher.At(watcher.NextCount() - 1).at - resumed;
    const auto paced = std::chrono::duration_cast<std::chrono::milliseconds>(kListening / speed) * turn_changes;
    EXPECT_GE(took, paced * 9 / 10) << turn_changes << " turn changes";
  }
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

// A whole match's record is indexed before the replay serves: the setup
// answer knows its last turn as soon as the viewer answers.
TEST(ReplayControlsE2E, AFullMatchIsIndexedWhileServingStarts) {
  const std::string& record = FullRecord();
  Replay replay({record}, /*with_viewer=*/true);
  replay.Connect();
  httplib::Client http("127.0.0.1", replay.http_port());
  nlohmann::json setup;
  ASSERT_TRUE(Eventually([&] {
    auto res = http.Get("/setup/local/someone");
    if (!res || res->status != 200) return false;
    setup = nlohmann::json::parse(res->body, nullptr, false);
    return true;
  })) << replay.Log();
  ASSERT_TRUE(setup.contains("replay")) << setup.dump();
  EXPECT_GE(setup["replay"].value("last_turn", 0u), 6000u) << setup.dump();
  EXPECT_FALSE(setup["replay"]["game_over"].is_null());
  EXPECT_TRUE(replay.program().WaitForStderr("\"msg\":\"record indexed\"")) << replay.Log();
  // The end is one seek away.
  const nlohmann::json at_end = Post(http, "/replay/seek", "{\"turn\":6000}");
  EXPECT_EQ(at_end.value("turn", 0u), 6000u) << at_end.dump();
  EXPECT_TRUE(ExitedWith(replay.Stop(SIGTERM), 0)) << replay.Log();
}

// A seek past a damaged line stops there with the error a replay that plays
// through reports.
TEST(ReplayControlsE2E, ASeekPastADamagedLineEndsWithThePlayThroughError) {
  TempDir dir("kavex-replay-damaged");
  std::vector<std::string> lines = Lines(MatchRecord());
  const size_t damaged = lines.size() * 2 / 3;
  lines[damaged] = "@@@@";
  const std::string path = dir.Path("damaged.rec");
  WriteLines(path, lines);

  auto plain = std::make_unique<Replay>(std::vector<std::string>{"--listening-duration", "1ms", path});
  Watcher early(plain->Address());
  ASSERT_TRUE(plain->program().WaitExit(kWait).has_value());
  const std::string plain_log = plain->Log();
  const size_t at = plain_log.find("could not decode a line");
  ASSERT_NE(at, std::string::npos) << plain_log;

  Replay replay({"--paused", path}, /*with_viewer=*/true);
  replay.Connect();
  httplib::Client http("127.0.0.1", replay.http_port());
  ASSERT_TRUE(Eventually([&] {
    auto res = http.Get("/replay");
    return res && res->status == 200;
  })) << replay.Log();
  http.Post("/replay/seek", "{\"turn\":100000}", "application/json");
  const auto status = replay.program().WaitExit(kWait);
  ASSERT_TRUE(status.has_value()) << replay.Log();
  EXPECT_FALSE(ExitedWith(status, 0));
  // The same fatal error line as playing through.
  auto error_of = [](const std::string& log) {
    const size_t from = log.find("\"error\":\"");
    return from == std::string::npos ? std::string() : log.substr(from, log.find('"', from + 9) - from);
  };
  EXPECT_FALSE(error_of(plain_log).empty()) << plain_log;
  EXPECT_EQ(error_of(replay.Log()), error_of(plain_log)) << replay.Log();
}

// The record reader against protobuf's own JSON parser (the reference) on
// every record these tests make: a whole match, a match with a goal, a
// knockout, a match nobody joined, and damaged copies. Every line gives the
// same event, and a damaged line the same kind of corruption; the real
// records never need protobuf's parser.
TEST(RecordReaderE2E, ReadsEveryRecordAsProtobufsParserDoes) {
  TempDir dir("kavex-record-reader");
  {
    const std::vector<std::string> knockout = Lines(KnockoutRecord());
    std::vector<std::string> reasons;
    for (size_t i = 2; i < knockout.size(); i++) {
      auto doc = recorder::decompress(knockout[i]);
      ASSERT_TRUE(doc.ok()) << "line " << i + 1;
      const nlohmann::json event = nlohmann::json::parse(*doc);
      if (event.contains("game_over")) reasons.push_back(event["game_over"].value("reason", ""));
    }
    EXPECT_EQ(reasons, std::vector<std::string>{"KNOCKOUT"});
  }
  for (const std::string* record : {&FullRecord(), &MatchRecord(), &KnockoutRecord(), &EmptyRecord()}) {
    const size_t lines = Lines(*record).size();
    auto compared = recorder::CompareReaders(*record);
    ASSERT_TRUE(compared.ok()) << *record << ": " << compared.error().Message();
    EXPECT_EQ(compared->disagreement, "") << *record;
    EXPECT_FALSE(compared->corrupt) << *record;
    EXPECT_EQ(compared->events, lines - 2) << *record;
    EXPECT_EQ(compared->handovers, 0u) << *record;
  }
  EXPECT_GT(Lines(FullRecord()).size(), 12000u) << "6000 turns, at least two events each";

  // Damaged at every level: Base64, gzip, JSON, a non-finite number.
  const std::vector<std::string> match = Lines(MatchRecord());
  const size_t at = match.size() / 2;
  auto json_of = [&](size_t i) {
    auto doc = recorder::decompress(match[i]);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? *doc : std::string();
  };
  std::string cut_json = json_of(at);
  cut_json.resize(cut_json.size() / 2);
  std::string nan_json = json_of(at);
  const size_t player = nan_json.find("\"players\":[{");
  ASSERT_NE(player, std::string::npos) << nan_json;
  nan_json.insert(player + 12, R"("velocity":{"speed":"NaN"},)");
  const struct {
    const char* name;
    std::string line;
    std::string kind;
  } damages[] = {
      {"not base64", match[at].substr(0, match[at].size() - 5) + "%%%%=", "file corrupted: could not decode a line"},
      {"cut gzip", match[at].substr(0, match[at].size() / 2 / 4 * 4), "file corrupted: could not read the decompressed line"},
      {"cut JSON", *recorder::compressLine(cut_json), "could not marshall a game event"},
      {"NaN", *recorder::compressLine(nan_json), "could not marshall a game event"},
  };
  for (const auto& d : damages) {
    std::vector<std::string> damaged = match;
    damaged[at] = d.line;
    const std::string path = dir.Path("damaged.rec");
    WriteLines(path, damaged);
    auto compared = recorder::CompareReaders(path);
    ASSERT_TRUE(compared.ok()) << d.name << ": " << compared.error().Message();
    EXPECT_EQ(compared->disagreement, "") << d.name;
    EXPECT_TRUE(compared->corrupt) << d.name;
    EXPECT_EQ(compared->corruptLine, at + 1) << d.name;
    EXPECT_EQ(compared->events, at - 2) << d.name;
    auto file = recorder::NewLocalFileReader(path);
    ASSERT_TRUE(file.ok());
    auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
    ASSERT_TRUE(reader.ok());
    base::Error err;
    for (size_t i = 0; i <= at - 2; i++) err = (*reader)->ReadNextEvent().error();
    EXPECT_EQ(recorder::CorruptionKind(err), d.kind) << d.name << ": " << err.Message();
  }
}

}  // namespace
}  // namespace kavex
