// A match as a batch job, against the real program: "play --exit-when-over"
// ends the process by itself once the end of the match has reached a
// watcher and the record, and "--result-path" writes one whole result
// document however the match ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/error.h"
#include "base/signal.h"
#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "support/channel.h"
#include "support/program.h"
#include "support/record_events.h"
#include "support/watcher.h"

namespace kavex::e2e {
namespace {

using std::chrono::seconds;

// The example team program is expected in the same directory as the binary named by KAVEX_BINARY,
// which must be set.
std::string ExampleTeam() {
  return (std::filesystem::path(std::getenv("KAVEX_BINARY")).parent_path() / "example_team").string();
}

// With exceptions off, text that is not valid JSON gives a discarded value, for which is_object()
// is false. Callers rely on this to tell a whole document from a broken one.
nlohmann::json ReadJson(const std::string& path) {
  return nlohmann::json::parse(ReadFile(path), nullptr, /*allow_exceptions=*/false);
}

// A failed ASSERT in here leaves only this helper; the calling test goes on.
void ExpectResultShape(const nlohmann::json& doc) {
  ASSERT_TRUE(doc.is_object()) << doc.dump();
  for (const char* key :
       {"home", "away", "reason", "blame", "turns", "goals", "started_at", "ended_at", "record", "version"}) {
    EXPECT_TRUE(doc.contains(key)) << key << " in " << doc.dump();
  }
  for (const char* side : {"home", "away"}) {
    for (const char* key : {"name", "score", "players"}) EXPECT_TRUE(doc[side].contains(key)) << side << "." << key;
  }
}

// The flags common to these tests. Each test adds its own waiting and knockout limits, and the
// record and result land in its own temporary directory.
std::vector<std::string> PlayArgs(int port, const TempDir& dir) {
  return {"play", "--headless",    "--grpc-port",           std::to_string(port), "--timer-mode",
          "rush", "--record-path", dir.Path("match.kavex"), "--result-path",      dir.Path("result.json")};
}

TEST(PlayAsBatchJob, ExitWhenOverEndsTheProgramOnceAWatcherAndTheRecordHaveTheEnd) {
  TempDir dir("kavex-batch");
  const int port = FreePort();
  std::vector<std::string> args = PlayArgs(port, dir);
  // A short knockout rule makes the first goal end the match.
  args.insert(args.end(), {"--exit-when-over", "--waiting-duration", "60s", "--knockout-time-limit", "1s",
                           "--knockout-score-diff", "1"});
  // Set only around the start of the server, which takes the team names from its environment; the
  // team programs started later do not inherit them.
  setenv("HOME_TEAM_NAME", "Foxes", 1);
  setenv("AWAY_TEAM_NAME", "Still", 1);
  Program server(args, dir.Path("server.log"));
  unsetenv("HOME_TEAM_NAME");
  unsetenv("AWAY_TEAM_NAME");
  ASSERT_TRUE(server.started());
  Watcher watcher(LocalAddress(port), "batch-e2e");
  const std::string address = LocalAddress(port);
  Program home(Program::Binary{ExampleTeam()}, {"--server", address, "--side", "home"}, dir.Path("home.log"));
  Program away(Program::Binary{ExampleTeam()}, {"--server", address, "--side", "away", "--still"},
               dir.Path("away.log"));

  // Nobody stops it: it ends by itself.
  const std::optional<int> status = server.WaitExit(seconds(300));
  ASSERT_TRUE(ExitedWith(status, 0)) << ReadFile(dir.Path("server.log")).substr(0, 2000);
  // The server is already gone, so the watcher can have the event only if it was sent before the
  // exit. The wait covers just the watcher's own handling of it.
  ASSERT_TRUE(watcher.WaitGameOver(seconds(10)));
  EXPECT_EQ(watcher.GameOver()->game_over().reason(), EventGameOver::KNOCKOUT);

  // The record is whole: every line readable, the game over in it.
  const std::vector<GameEvent> events = RecordEvents(dir.Path("match.kavex"));
  ASSERT_FALSE(events.empty());
  // The size serves as "not found". The loop keeps the last match: with 10 events and the game
  // over at index 8, `over` is 8, and only index 9 remains to be checked below.
  size_t over = events.size();
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].has_game_over()) over = i;
  }
  ASSERT_LT(over, events.size()) << "no game over in the record";
  // Players dropping off are the only events allowed after the end.
  for (size_t i = over + 1; i < events.size(); i++) EXPECT_TRUE(events[i].has_lost_player());

  const nlohmann::json result = ReadJson(dir.Path("result.json"));
  ExpectResultShape(result);
  EXPECT_EQ(result["reason"], "KNOCKOUT");
  EXPECT_EQ(result["blame"], "NORMAL");
  EXPECT_EQ(result["home"]["name"], "Foxes");
  EXPECT_EQ(result["away"]["name"], "Still");
  EXPECT_EQ(result["home"]["players"], field::FullTeamPlayers);
  EXPECT_EQ(result["away"]["players"], field::FullTeamPlayers);
  // The result must agree with the snapshot carried by the game-over event itself, not with a
  // later event.
  EXPECT_EQ(result["home"]["score"], events[over].game_snapshot().home_team().score());
  EXPECT_EQ(result["away"]["score"], events[over].game_snapshot().away_team().score());
  EXPECT_EQ(result["turns"], events[over].game_snapshot().turn());
  EXPECT_EQ(result["record"], std::filesystem::absolute(dir.Path("match.kavex")).string());
  EXPECT_EQ(result["version"], "v2.4");
  // One entry per goal of the record, in order, with its side.
  std::vector<std::pair<uint32_t, std::string>> goals;
  // The result is expected to number a goal's turn one lower than the snapshot sent with the goal
  // event: a snapshot at turn 41 must appear as turn 40.
  for (const GameEvent& e : events) {
    if (e.has_goal()) goals.emplace_back(e.game_snapshot().turn() - 1, Team::Side_Name(e.goal().side()));
  }
  ASSERT_EQ(result["goals"].size(), goals.size());
  // Two empty lists would match and prove nothing; a knockout by one goal needs at least one.
  ASSERT_FALSE(goals.empty());
  for (size_t i = 0; i < goals.size(); i++) {
    EXPECT_EQ(result["goals"][i]["turn"], goals[i].first);
    EXPECT_EQ(result["goals"][i]["side"], goals[i].second);
    EXPECT_TRUE(result["goals"][i].contains("number"));
  }
  // No temporary file may remain beside the finished result.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("result.json.tmp")));
}

// No team ever connects, so the 1 s waiting period runs out and ends the match without a player or
// a goal.
TEST(PlayAsBatchJob, TheResultOfAnExpiredWaitIsWrittenWhileTheServerStaysUp) {
  TempDir dir("kavex-batch");
  const int port = FreePort();
  std::vector<std::string> args = PlayArgs(port, dir);
  args.insert(args.end(), {"--waiting-duration", "1s"});
  Program server(args, dir.Path("server.log"));
  ASSERT_TRUE(server.started());
  Watcher watcher(LocalAddress(port), "batch-e2e");
  ASSERT_TRUE(watcher.WaitGameOver(seconds(60)));
  // Without --exit-when-over the server keeps serving; the result is there.
  nlohmann::json result;
  // Polled, because the watcher may hear of the end before the file is written. The last document
  // read stays in `result` for the checks below.
  EXPECT_TRUE(Eventually([&] { return (result = ReadJson(dir.Path("result.json"))).is_object(); }));
  ExpectResultShape(result);
  EXPECT_EQ(result["reason"], "WAITING_EXPIRED");
  EXPECT_EQ(result["blame"], "BOTH_TEAMS");
  EXPECT_EQ(result["home"]["players"], 0);
  EXPECT_TRUE(result["goals"].empty());
  // A zero wait only asks whether the program has ended; no status means it is still up.
  EXPECT_FALSE(server.WaitExit(seconds(0)));
  server.Signal(SIGTERM);
  EXPECT_TRUE(ExitedWith(server.WaitExit(seconds(30)), 0));
  // The stop after the end changes nothing.
  EXPECT_EQ(ReadJson(dir.Path("result.json"))["reason"], "WAITING_EXPIRED");
}

// Stops a match in full play and watches the result file from outside throughout the shutdown,
// which a single read after the exit could not show.
TEST(PlayAsBatchJob, SigtermMidMatchWritesAnExternalRequestResultThatIsNeverPartial) {
  TempDir dir("kavex-batch");
  const int port = FreePort();
  std::vector<std::string> args = PlayArgs(port, dir);
  // The long knockout limit keeps an early goal from ending the match before the signal does.
  args.insert(args.end(), {"--waiting-duration", "60s", "--knockout-time-limit", "10m"});
  Program server(args, dir.Path("server.log"));
  ASSERT_TRUE(server.started());
  Watcher watcher(LocalAddress(port), "batch-e2e");
  Program teams(Program::Binary{ExampleTeam()}, {"--server", LocalAddress(port), "--side", "both"},
                dir.Path("teams.log"));
  // Waits until the match is well under way, which also gives the lower bound for the turn count
  // checked at the end.
  ASSERT_TRUE(watcher.Await([](const GameEvent& e) { return e.game_snapshot().turn() >= 20; }, 0, seconds(120)));

  // A reader that keeps reading the result file while the match ends: each
  // read finds no file or a whole document.
  std::atomic<bool> stop{false};
  std::atomic<int> whole{0}, partial{0};
  // Started before the signal, so that it is already reading when the file first appears.
  std::thread reader([&] {
    while (!stop) {
      // A file that does not exist yet is skipped, or it would be counted as partial.
      if (!std::filesystem::exists(dir.Path("result.json"))) continue;
      (ReadJson(dir.Path("result.json")).is_object() ? whole : partial)++;
    }
  });
  server.Signal(SIGTERM);
  const std::optional<int> status = server.WaitExit(seconds(60));
  // Set only after the server has exited, so the reading covers the whole shutdown.
  stop = true;
  reader.join();
  EXPECT_TRUE(ExitedWith(status, 0));
  // Without at least one whole read, a count of zero partial reads would mean nothing.
  EXPECT_GT(whole.load(), 0);
  EXPECT_EQ(partial.load(), 0);
  const nlohmann::json result = ReadJson(dir.Path("result.json"));
  ExpectResultShape(result);
  EXPECT_EQ(result["reason"], "EXTERNAL_REQUEST");
  EXPECT_EQ(result["blame"], "NORMAL");
  // The watcher saw turn 20 or later before the signal was sent, so the result cannot report fewer
  // turns.
  EXPECT_GE(result["turns"].get<int>(), 20);
  EXPECT_EQ(result["home"]["players"], 11);
  ASSERT_TRUE(watcher.WaitGameOver());
  EXPECT_EQ(watcher.GameOver()->game_over().reason(), EventGameOver::EXTERNAL_REQUEST);
}

TEST(PlayAsBatchJob, AnExistingResultFileStopsThePlayCommandBeforeTheMatch) {
  TempDir dir("kavex-batch");
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the server starts.
  std::ofstream(dir.Path("result.json")) << "an earlier match";
  const int port = FreePort();
  Program server(PlayArgs(port, dir), dir.Path("server.log"));
  ASSERT_TRUE(server.started());
  const std::optional<int> status = server.WaitExit(seconds(60));
  // The program must end by itself here: nobody signals it, and --exit-when-over is not given.
  ASSERT_TRUE(status);
  EXPECT_FALSE(ExitedWith(status, 0));
  const std::string log = ReadFile(dir.Path("server.log"));
  EXPECT_NE(log.find("could not start the game server"), std::string::npos) << log;
  EXPECT_NE(log.find("result file '" + dir.Path("result.json") + "' already exists - must be a new file"),
            std::string::npos)
      << log;
  // The earlier result must survive the refusal unchanged.
  EXPECT_EQ(ReadFile(dir.Path("result.json")), "an earlier match");
  // Refused before anything was created.
  EXPECT_FALSE(std::filesystem::exists(dir.Path("match.kavex")));
}

}  // namespace
}  // namespace kavex::e2e
