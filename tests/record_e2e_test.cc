// End-to-end tests of "kavex play --record-path" and "kavex export": the real
// program, real bots over gRPC, real record files.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "broadcast.pb.h"
#include "field/match.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "server.grpc.pb.h"
#include "support/program.h"
#include "support/still_bots.h"

extern char** environ;

namespace kavex {
namespace {

using e2e::Bot;
using e2e::FreePort;
using e2e::Progress;
using e2e::Program;
using e2e::ReadFile;
using e2e::TempDir;

using namespace std::chrono_literals;

TEST(PlayRecordPath, AnExistingPathStopsThePlayCommandBeforeTheMatch) {
  TempDir dir("kavex-record-e2e");
  const std::string path = dir.Path("taken.rec");
  { std::ofstream(path) << "an older match\n"; }
  Program play({"play", "--headless", "--grpc-port", std::to_string(FreePort()), "--record-path", path},
               dir.Path("stderr"));
  ASSERT_TRUE(play.started());
  const auto status = play.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "play did not stop";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status;
  const std::string err = ReadFile(dir.Path("stderr"));
  EXPECT_NE(err.find("could not start the game server"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to create a writer to write the game export file: recording file '" + path +
                     "' already exist - must be a new file"),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("starting service"), std::string::npos) << "nothing was started: " << err;
  EXPECT_EQ(ReadFile(path), "an older match\n");
}

// The match that nobody joins, recorded by the real program: exactly five
// lines once the waiting time has run out.
TEST(PlayRecordPath, AMatchWithoutPlayersMakesFiveLines) {
  TempDir dir("kavex-record-e2e");
  const std::string path = dir.Path("empty.rec");
  const int port = FreePort();
  Program play(
      {"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", path, "--waiting-duration", "1s"},
      dir.Path("stderr"));
  ASSERT_TRUE(play.started());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 60s))
      << "the server did not come up: " << ReadFile(dir.Path("stderr"));

  // A watcher sees the game over (the last event first, if it came late).
  auto broadcast = Broadcast::NewStub(channel);
  grpc::ClientContext watch;
  watch.set_deadline(std::chrono::system_clock::now() + 120s);
  WatcherRequest request;
  request.set_uuid("record-e2e");
  auto events = broadcast->OnEvent(&watch, request);
  GameEvent event;
  bool over = false;
  while (!over && events->Read(&event)) over = event.has_game_over();
  watch.TryCancel();
  events->Finish();
  ASSERT_TRUE(over) << ReadFile(dir.Path("stderr"));

  play.Signal(SIGTERM);
  const auto status = play.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "play did not stop after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  const std::string content = ReadFile(path);
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5) << content;
  EXPECT_EQ(content.back(), '\n');
  auto file = recorder::NewLocalFileReader(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_EQ((*reader)->GetGameSetup().game_duration(), 6000u);
  const struct {
    int previous;
    GameSnapshot::State next;
  } changes[] = {{-1, GameSnapshot::WAITING}, {GameSnapshot::WAITING, GameSnapshot::OVER}};
  for (const auto& change : changes) {
    auto e = (*reader)->ReadNextEvent();
    ASSERT_TRUE(e.ok()) << e.error().Message();
    ASSERT_TRUE(e->has_state_change()) << e->ShortDebugString();
    EXPECT_EQ(e->state_change().previous_state(), change.previous);
    EXPECT_EQ(e->state_change().new_state(), change.next);
  }
  auto last = (*reader)->ReadNextEvent();
  ASSERT_TRUE(last.ok()) << last.error().Message();
  EXPECT_EQ(last->game_over().reason(), EventGameOver::WAITING_EXPIRED);
  EXPECT_EQ(last->game_over().blame(), EventGameOver::BOTH_TEAMS);
  EXPECT_TRUE(base::Is((*reader)->ReadNextEvent().error(), recorder::ErrEOF()));
}

// Runs "play" on an empty match (one second of waiting) recorded to `path`,
// until a watcher has seen the game over; then ends it with SIGTERM. The
// program's wait status, or nothing when it did not stop.
std::optional<int> PlayAnEmptyMatch(const TempDir& dir, const std::string& path,
                                    std::optional<rlim_t> file_size_limit = std::nullopt) {
  const int port = FreePort();
  Program play(
      {"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", path, "--waiting-duration", "1s"},
      dir.Path("stderr"), file_size_limit);
  EXPECT_TRUE(play.started());
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  EXPECT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 60s))
      << "the server did not come up: " << ReadFile(dir.Path("stderr"));
  auto broadcast = Broadcast::NewStub(channel);
  grpc::ClientContext watch;
  watch.set_deadline(std::chrono::system_clock::now() + 120s);
  auto events = broadcast->OnEvent(&watch, WatcherRequest());
  GameEvent event;
  bool over = false;
  while (!over && events->Read(&event)) over = event.has_game_over();
  watch.TryCancel();
  events->Finish();
  EXPECT_TRUE(over) << ReadFile(dir.Path("stderr"));
  play.Signal(SIGTERM);
  return play.WaitExit(60s);
}

// The file size limit stands in for a full disk. The limit falls in the
// middle of the fourth line of the empty match's record: the file keeps its
// three whole lines, the operator is told once in the default log mode, and
// the program ends with a failure status saying that the record is
// incomplete.
TEST(PlayRecordPath, ARecordThatCannotBeWrittenEndsWithWholeLinesAndAFailureStatus) {
  TempDir dir("kavex-record-e2e");
  const std::string whole = dir.Path("whole.rec");
  const auto whole_status = PlayAnEmptyMatch(dir, whole);
  ASSERT_TRUE(whole_status.has_value());
  ASSERT_TRUE(WIFEXITED(*whole_status) && WEXITSTATUS(*whole_status) == 0) << "status " << *whole_status;
  const std::string content = ReadFile(whole);
  std::vector<size_t> ends;
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] == '\n') ends.push_back(i + 1);
  }
  ASSERT_EQ(ends.size(), 5u) << content;
  const rlim_t limit = ends[2] + (ends[3] - ends[2]) / 2;

  const std::string path = dir.Path("limited.rec");
  const auto status = PlayAnEmptyMatch(dir, path, limit);
  ASSERT_TRUE(status.has_value()) << "play did not stop";
  const std::string err = ReadFile(dir.Path("stderr"));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status << "\n" << err;
  size_t reported = 0;
  for (size_t at = err.find("could not write the record file: "); at != std::string::npos;
       at = err.find("could not write the record file: ", at + 1)) {
    reported++;
  }
  EXPECT_EQ(reported, 1u) << err;
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_NE(err.find("the record file is incomplete"), std::string::npos) << err;

  const std::string limited = ReadFile(path);
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 3) << limited;
  ASSERT_FALSE(limited.empty());
  EXPECT_EQ(limited.back(), '\n');
  auto file = recorder::NewLocalFileReader(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  auto first = (*reader)->ReadNextEvent();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->state_change().new_state(), GameSnapshot::WAITING);
  auto end = (*reader)->ReadNextEvent();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), recorder::ErrEOF())) << end.error().Message();
}

TEST(PlayRecordPath, TerminationInTheMiddleOfAMatchLeavesACompleteRecord) {
  TempDir dir("kavex-record-e2e");
  const std::string path = dir.Path("match.rec");
  const int port = FreePort();
  Program play({"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", path,
                "--listening-duration", "20ms", "--get-ready-duration", "20ms", "--waiting-duration", "2m"},
               dir.Path("stderr"));
  ASSERT_TRUE(play.started());
  const std::string address = "127.0.0.1:" + std::to_string(port);
  {
    auto probe = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(probe->WaitForConnected(std::chrono::system_clock::now() + 60s))
        << "the server did not come up: " << ReadFile(dir.Path("stderr"));
  }

  Progress progress;
  std::vector<std::unique_ptr<Bot>> bots;
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++)
      bots.push_back(std::make_unique<Bot>(address, side, n, progress));
  }
  for (auto& bot : bots) bot->Play();

  // The match is under way once the bots have played a few turns.
  if (!progress.WaitForTurn(5, 120s)) {
    std::string refused;
    for (auto& bot : bots) {
      if (!bot->refusal().empty()) refused += "\n  a bot's join ended: " + bot->refusal();
    }
    FAIL() << "the match did not start" << refused << "\n" << ReadFile(dir.Path("stderr"));
  }

  play.Signal(SIGTERM);
  const auto status = play.WaitExit(60s);
  for (auto& bot : bots) bot->Stop();
  ASSERT_TRUE(status.has_value()) << "play did not stop after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  // Every line decodes to a document of its kind.
  const std::string content = ReadFile(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  auto file = recorder::NewLocalFileReader(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  std::vector<GameEvent> events;
  for (;;) {
    auto event = (*reader)->ReadNextEvent();
    if (!event.ok()) {
      EXPECT_TRUE(base::Is(event.error(), recorder::ErrEOF())) << event.error().Message();
      break;
    }
    events.push_back(std::move(event).value());
  }

  // In the order of the match: the turns never go back, and each state
  // change starts from the state the one before it ended in.
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().state_change().new_state(), GameSnapshot::WAITING);
  int state = -1;
  uint32_t turn = 0;
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_GE(events[i].game_snapshot().turn(), turn) << i << ": " << events[i].ShortDebugString();
    turn = events[i].game_snapshot().turn();
    if (!events[i].has_state_change()) continue;
    EXPECT_EQ(events[i].state_change().previous_state(), state) << i << ": " << events[i].ShortDebugString();
    state = events[i].state_change().new_state();
  }
  EXPECT_EQ(state, GameSnapshot::OVER);
  size_t game_over = events.size();
  for (size_t i = 0; i < events.size(); i++) {
    if (events[i].has_game_over()) {
      EXPECT_EQ(game_over, events.size()) << "one game over only";
      game_over = i;
    }
  }
  ASSERT_LT(game_over, events.size()) << "no game over in the record";
  EXPECT_EQ(events[game_over].game_over().reason(), EventGameOver::EXTERNAL_REQUEST);
  size_t lost = 0;
  for (size_t i = game_over + 1; i < events.size(); i++) {
    EXPECT_TRUE(events[i].has_lost_player()) << i << ": " << events[i].ShortDebugString();
    lost += events[i].has_lost_player() ? 1 : 0;
  }
  size_t joined = 0;
  for (auto& bot : bots) joined += bot->joined() ? 1 : 0;
  EXPECT_EQ(joined, 22u);
  EXPECT_EQ(lost, joined) << "one lost player per player still connected at the end";
}

// Processes that keep every processor busy, each spinning until it is
// killed at the end.
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int i = 0; i < n; i++) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Every event line of a record, read with the record reader; fails the test
// on a line that cannot be read.
std::vector<GameEvent> ReadWholeRecord(const std::string& path) {
  std::vector<GameEvent> events;
  auto file = recorder::NewLocalFileReader(path);
  EXPECT_TRUE(file.ok()) << file.error().Message();
  if (!file.ok()) return events;
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  EXPECT_TRUE(reader.ok()) << reader.error().Message();
  if (!reader.ok()) return events;
  for (;;) {
    auto event = (*reader)->ReadNextEvent();
    if (!event.ok()) {
      EXPECT_TRUE(base::Is(event.error(), recorder::ErrEOF())) << "line " << events.size() + 3 << ": "
                                                                << event.error().Message();
      return events;
    }
    events.push_back(std::move(event).value());
  }
}

// A rush match recorded and watched, stopped while busy processes keep every
// processor busy: the threads that write the record and the watcher's events
// yield the processors while they keep up, and must leave that at the stop
// for the program to end within its 5 s. Five times in a row.
TEST(PlayRecordPath, AStopUnderCpuContentionEndsWithinFiveSecondsWithAWholeRecord) {
  for (int round = 1; round <= 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir("kavex-record-e2e");
    const std::string path = dir.Path("match.rec");
    const int port = FreePort();
    Program play({"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", path, "--timer-mode",
                  "rush", "--listening-duration", "100ms", "--get-ready-duration", "10ms", "--waiting-duration", "2m"},
                 dir.Path("stderr"));
    ASSERT_TRUE(play.started());
    const std::string address = "127.0.0.1:" + std::to_string(port);
    auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
    ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 60s))
        << "the server did not come up: " << ReadFile(dir.Path("stderr"));

    grpc::ClientContext watch;
    auto events = Broadcast::NewStub(channel)->OnEvent(&watch, WatcherRequest());
    std::atomic<size_t> watched{0};
    std::thread watcher([&] {
      GameEvent event;
      while (events->Read(&event)) watched++;
    });
    Progress progress;
    std::vector<std::unique_ptr<Bot>> bots;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; n++)
        bots.push_back(std::make_unique<Bot>(address, side, n, progress));
    }
    for (auto& bot : bots) bot->Play();
    ASSERT_TRUE(progress.WaitForTurn(5, 120s)) << "the match did not start\n" << ReadFile(dir.Path("stderr"));

    std::optional<int> status;
    std::chrono::duration<double> stopping{};
    {
      BusyProcesses busy(6);
      ASSERT_EQ(busy.size(), 6u);
      // Long enough for the record to fall behind the match.
      EXPECT_TRUE(progress.WaitForTurn(85, 120s)) << ReadFile(dir.Path("stderr"));
      const auto signalled = std::chrono::steady_clock::now();
      play.Signal(SIGTERM);
      status = play.WaitExit(60s);
      stopping = std::chrono::steady_clock::now() - signalled;
    }
    for (auto& bot : bots) bot->Stop();
    watch.TryCancel();
    watcher.join();
    events->Finish();

    ASSERT_TRUE(status.has_value()) << "play did not stop after SIGTERM";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n"
                                                                 << ReadFile(dir.Path("stderr"));
    EXPECT_LE(stopping.count(), 5.0) << "the stop took " << stopping.count() << " s";
    EXPECT_GT(watched.load(), 0u);
    const std::vector<GameEvent> recorded = ReadWholeRecord(path);
    ASSERT_FALSE(recorded.empty());
    EXPECT_GE(recorded.back().game_snapshot().turn(), 85u);
    size_t game_over = 0;
    for (const auto& e : recorded) game_over += e.has_game_over() ? 1 : 0;
    EXPECT_EQ(game_over, 1u) << "the record goes to the end of the match";
  }
}

// "kavex export" on a record the real program made: the CSV holds a row per
// player and one for the ball for every event, the JSON lines parse as the
// viewer's frames, and a damaged line ends the export with its number after
// the rows before it.
TEST(Export, WritesEveryEventOfARecordAndStopsAtADamagedLine) {
  TempDir dir("kavex-export-e2e");
  const std::string record = dir.Path("match.rec");
  {
    const int port = FreePort();
    Program play({"play", "--headless", "--grpc-port", std::to_string(port), "--record-path", record,
                  "--timer-mode", "rush", "--listening-duration", "100ms", "--waiting-duration", "2m"},
                 dir.Path("play.stderr"));
    const std::string address = "127.0.0.1:" + std::to_string(port);
    Progress progress;
    std::vector<std::unique_ptr<Bot>> bots;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; n++)
        bots.push_back(std::make_unique<Bot>(address, side, n, progress));
    }
    for (auto& bot : bots) bot->Play();
    ASSERT_TRUE(progress.WaitForTurn(20, 120s)) << ReadFile(dir.Path("play.stderr"));
    play.Signal(SIGTERM);
    ASSERT_TRUE(play.WaitExit(60s).has_value());
    for (auto& bot : bots) bot->Stop();
  }
  const std::vector<GameEvent> events = ReadWholeRecord(record);
  ASSERT_GT(events.size(), 40u);

  auto run = [&](std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), "export");
    Program exporter(args, dir.Path(log));
    return exporter.WaitExit(120s);
  };
  auto lines_of = [](const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  };
  auto split = [](const std::string& row) {
    std::vector<std::string> cells;
    std::istringstream in(row);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    if (!row.empty() && row.back() == ',') cells.push_back("");
    return cells;
  };

  // CSV: a header, then the rows of each event in order.
  const auto csv_status = run({record, "--format", "csv", "--output", dir.Path("match.csv")}, "csv.stderr");
  ASSERT_TRUE(csv_status.has_value());
  EXPECT_TRUE(WIFEXITED(*csv_status) && WEXITSTATUS(*csv_status) == 0) << ReadFile(dir.Path("csv.stderr"));
  const std::vector<std::string> rows = lines_of(ReadFile(dir.Path("match.csv")));
  // Where each event's rows start: after the header and the rows before.
  std::vector<size_t> first_row;
  size_t expected_rows = 1;
  for (const auto& e : events) {
    first_row.push_back(expected_rows);
    expected_rows += e.game_snapshot().home_team().players_size() + e.game_snapshot().away_team().players_size() + 1;
  }
  ASSERT_EQ(rows.size(), expected_rows);
  EXPECT_EQ(rows[0], "line,turn,state,object,side,number,x,y,velocity,direction_x,direction_y,holder,score");
  // The last event with a full home team: its first player's row, then (after
  // both teams) its ball's.
  size_t k = events.size() - 1;
  while (k > 0 && events[k].game_snapshot().home_team().players_size() < field::FullTeamPlayers) k--;
  const GameSnapshot& snapshot = events[k].game_snapshot();
  ASSERT_EQ(snapshot.home_team().players_size(), field::FullTeamPlayers);
  const Player& first = snapshot.home_team().players(0);
  const std::vector<std::string> player = split(rows[first_row[k]]);
  ASSERT_EQ(player.size(), 13u) << rows[first_row[k]];
  EXPECT_EQ(player[0], std::to_string(k + 3));
  EXPECT_EQ(player[1], std::to_string(snapshot.turn()));
  EXPECT_EQ(player[2], GameSnapshot::State_Name(snapshot.state()));
  EXPECT_EQ(player[3], "player");
  EXPECT_EQ(player[4], "HOME");
  EXPECT_EQ(player[5], std::to_string(first.number()));
  EXPECT_EQ(player[6], std::to_string(first.position().x()));
  EXPECT_EQ(player[7], std::to_string(first.position().y()));
  EXPECT_EQ(player[12], std::to_string(snapshot.home_team().score()));
  const size_t ball_row = first_row[k] + 11 + snapshot.away_team().players_size();
  const std::vector<std::string> ball = split(rows[ball_row]);
  ASSERT_EQ(ball.size(), 13u) << rows[ball_row];
  EXPECT_EQ(ball[0], std::to_string(k + 3));
  EXPECT_EQ(ball[3], "ball");
  EXPECT_EQ(ball[6], std::to_string(snapshot.ball().position().x()));
  EXPECT_EQ(ball[7], std::to_string(snapshot.ball().position().y()));
  EXPECT_EQ(ball[11], snapshot.ball().has_holder() ? "true" : "false");

  // JSON lines (the default format): one frame per event.
  const auto jsonl_status = run({record, "--output", dir.Path("match.jsonl")}, "jsonl.stderr");
  ASSERT_TRUE(jsonl_status.has_value());
  EXPECT_TRUE(WIFEXITED(*jsonl_status) && WEXITSTATUS(*jsonl_status) == 0) << ReadFile(dir.Path("jsonl.stderr"));
  const std::vector<std::string> documents = lines_of(ReadFile(dir.Path("match.jsonl")));
  ASSERT_EQ(documents.size(), events.size());
  for (size_t i = 0; i < documents.size(); i++) {
    const auto frame = nlohmann::json::parse(documents[i], nullptr, false);
    ASSERT_FALSE(frame.is_discarded()) << i << ": " << documents[i];
    EXPECT_EQ(frame["game_event"]["game_snapshot"]["turn"], events[i].game_snapshot().turn()) << i;
    EXPECT_TRUE(frame.contains("time_remaining")) << i;
  }

  // A damaged line: the rows of the events before it, then its number.
  std::vector<std::string> lines = lines_of(ReadFile(record));
  const size_t damaged = 3 + events.size() / 2;  // the file's lines count from 1
  lines[damaged - 1] = "@@@@";
  std::string content;
  for (const auto& line : lines) content += line + "\n";
  {
    std::ofstream out(dir.Path("damaged.rec"), std::ios::binary);
    out << content;
  }
  const auto damaged_status =
      run({dir.Path("damaged.rec"), "--format", "csv", "--output", dir.Path("damaged.csv")}, "damaged.stderr");
  ASSERT_TRUE(damaged_status.has_value());
  EXPECT_TRUE(WIFEXITED(*damaged_status) && WEXITSTATUS(*damaged_status) != 0);
  const std::string err = ReadFile(dir.Path("damaged.stderr"));
  EXPECT_NE(err.find("line " + std::to_string(damaged) + ": file corrupted: could not decode a line"),
            std::string::npos)
      << err;
  EXPECT_EQ(lines_of(ReadFile(dir.Path("damaged.csv"))).size(), first_row[damaged - 3]);
}

}  // namespace
}  // namespace kavex
