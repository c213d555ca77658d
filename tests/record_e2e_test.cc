// End-to-end tests of "kavex play --record-path" and "kavex export": the real
// program, real bots over gRPC, real record files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "field/match.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/program.h"
#include "support/record_events.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using e2e::BotSquad;
using e2e::FreePort;
using e2e::LocalAddress;
using e2e::Program;
using e2e::ReadFile;
using e2e::RecordEvents;
using e2e::TempDir;
using e2e::Watcher;

using namespace std::chrono_literals;

// The output path is occupied before the program starts. The test then pins three things: the
// refusal is an ordinary failure exit, it comes before any service starts, and the old file is
// left as it was.
TEST(PlayRecordPath, AnExistingPathStopsThePlayCommandBeforeTheMatch) {
  TempDir dir("kavex-record-e2e");
  const std::string path = dir.Path("taken.rec");
  { std::ofstream(path) << "an older match\n"; }
  Program play({"play", "--headless", "--grpc-port", std::to_string(FreePort()), "--record-path", path},
               dir.Path("stderr"));
  ASSERT_TRUE(play.started());
  const auto status = play.WaitExit(60s);
  ASSERT_TRUE(status.has_value()) << "play did not stop";
  // WEXITSTATUS has a meaning only when WIFEXITED holds, so the two are tested together. A crash
  // by signal therefore does not pass as a refusal.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status;
  const std::string err = ReadFile(dir.Path("stderr"));
  EXPECT_NE(err.find("could not start the game server"), std::string::npos) << err;
  EXPECT_NE(err.find("failed to create a writer to write the game export file: recording file '" + path +
                     "' already exist - must be a new file"),
            std::string::npos)
      << err;
  // The log shows the order of the start-up: the path has to be rejected before the first service
  // is started, so no client can reach a match that has no record.
  EXPECT_EQ(err.find("starting service"), std::string::npos) << "nothing was started: " << err;
  // Comparing the whole content catches both a truncation and an append, either of which could
  // happen if the file were opened before the check.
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
  ASSERT_TRUE(e2e::WaitForServer(LocalAddress(port))) << "the server did not come up: " << play.Stderr();

  // A watcher sees the game over (the last event first, if it came late).
  Watcher watcher(LocalAddress(port), "record-e2e");
  ASSERT_TRUE(watcher.WaitGameOver(120s)) << play.Stderr();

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
  EXPECT_TRUE(e2e::WaitForServer(LocalAddress(port))) << "the server did not come up: " << play.Stderr();
  Watcher watcher(LocalAddress(port));
  EXPECT_TRUE(watcher.WaitGameOver(120s)) << play.Stderr();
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
  // A first run without a limit measures the record, because the length of its lines is not known
  // beforehand.
  const auto whole_status = PlayAnEmptyMatch(dir, whole);
  ASSERT_TRUE(whole_status.has_value());
  ASSERT_TRUE(WIFEXITED(*whole_status) && WEXITSTATUS(*whole_status) == 0) << "status " << *whole_status;
  const std::string content = ReadFile(whole);
  // Each entry is the file's length up to and including one line feed. Lines of 10, 20, 30 and 40
  // bytes would give 10, 30, 60 and 100.
  std::vector<size_t> ends;
  for (size_t i = 0; i < content.size(); i++) {
    if (content[i] == '\n') ends.push_back(i + 1);
  }
  ASSERT_EQ(ends.size(), 5u) << content;
  // Halfway through the fourth line: with ends of 60 and 100 the limit is 60 + 40 / 2 = 80 bytes.
  // The second run writes a new record, and aiming at the middle leaves room for its lines to
  // differ a little in length while three still fit and the fourth does not.
  const rlim_t limit = ends[2] + (ends[3] - ends[2]) / 2;

  const std::string path = dir.Path("limited.rec");
  const auto status = PlayAnEmptyMatch(dir, path, limit);
  ASSERT_TRUE(status.has_value()) << "play did not stop";
  const std::string err = ReadFile(dir.Path("stderr"));
  // Passing the file size limit raises SIGXFSZ, whose default action kills the process. Requiring
  // a normal exit with a failure code means the program has to survive the signal and report the
  // error itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << "status " << *status << "\n" << err;
  size_t reported = 0;
  // The search resumes one character after each match, so every occurrence is counted. A single
  // find would not notice the message being repeated for the lines that fail after the first.
  for (size_t at = err.find("could not write the record file: "); at != std::string::npos;
       at = err.find("could not write the record file: ", at + 1)) {
    reported++;
  }
  EXPECT_EQ(reported, 1u) << err;
  // This is the system's text for EFBIG, the error of a write beyond the limit, so the operator is
  // shown the cause as well as the failure.
  EXPECT_NE(err.find("File too large"), std::string::npos) << err;
  EXPECT_NE(err.find("the record file is incomplete"), std::string::npos) << err;

  const std::string limited = ReadFile(path);
  // Three line feeds with one of them last mean that nothing of the fourth line remains, although
  // part of it would have fitted below the limit.
  EXPECT_EQ(std::count(limited.begin(), limited.end(), '\n'), 3) << limited;
  ASSERT_FALSE(limited.empty());
  EXPECT_EQ(limited.back(), '\n');
  auto file = recorder::NewLocalFileReader(path);
  ASSERT_TRUE(file.ok()) << file.error().Message();
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  // Of the three lines kept, two precede the events, so exactly one event is left. The EOF after
  // it shows that a record cut at a line boundary still reads as a well-formed file.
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
  ASSERT_TRUE(e2e::WaitForServer(LocalAddress(port))) << "the server did not come up: " << play.Stderr();

  BotSquad bots(LocalAddress(port));
  // The match is under way once the bots have played a few turns.
  ASSERT_TRUE(bots.WaitForTurn(5, 120s)) << "the match did not start" << bots.Refusals() << "\n" << play.Stderr();

  play.Signal(SIGTERM);
  const auto status = play.WaitExit(60s);
  bots.Stop();
  ASSERT_TRUE(status.has_value()) << "play did not stop after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status;

  // Every line decodes to a document of its kind.
  const std::string content = ReadFile(path);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.back(), '\n');
  const std::vector<GameEvent> events = RecordEvents(path);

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
  const size_t joined = bots.Joined();
  EXPECT_EQ(joined, 22u);
  EXPECT_EQ(lost, joined) << "one lost player per player still connected at the end";
}

// Processes that keep every processor busy, each spinning until it is
// killed at the end.
class BusyProcesses {
 public:
  explicit BusyProcesses(int n) {
    for (int i = 0; i < n; i++) {
      // A failed fork returns -1, which matches neither branch, so the process is simply not
      // counted and the caller must compare size() with the number it wanted. The child never
      // leaves its loop, so it runs no test code or destructors, and it makes no call that could
      // need a lock held by another thread at the fork.
      const pid_t pid = ::fork();
      if (pid == 0) {
        // The volatile access keeps the loop from being optimised away; without it the compiler
        // may assume that a loop with no side effects ends.
        volatile uint64_t spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyProcesses() {
    // All are killed before the first is waited for, so they stop together. The waits then reap
    // them, leaving no zombies behind for the next round.
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// A rush match recorded and watched, stopped while busy processes keep every
// processor busy: the threads that write the record and the watcher's events
// yield the processors while they keep up, and must leave that at the stop
// for the program to end within its 5 s. The program keeps that time itself:
// a task that does not stop within the manager's 5 s is logged as an error
// instead of as stopped, and a record not closed within its 5 s is logged as
// failing. Five times in a row.
TEST(PlayRecordPath, AStopUnderCpuContentionEndsWithinFiveSecondsWithAWholeRecord) {
  for (int round = 1; round <= 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir("kavex-record-e2e");
    const std::string path = dir.Path("match.rec");
    const int port = FreePort();
    Program play({"play", "--headless", "--verbose", "--grpc-port", std::to_string(port), "--record-path", path,
                  "--timer-mode", "rush", "--listening-duration", "100ms", "--get-ready-duration", "10ms",
                  "--waiting-duration", "2m"},
                 dir.Path("stderr"));
    ASSERT_TRUE(play.started());
    ASSERT_TRUE(e2e::WaitForServer(LocalAddress(port))) << "the server did not come up: " << play.Stderr();

    Watcher watcher(LocalAddress(port), {.uuid = "record-e2e", .keep = false, .on_event = nullptr});
    BotSquad bots(LocalAddress(port));
    ASSERT_TRUE(bots.WaitForTurn(5, 120s)) << "the match did not start\n" << play.Stderr();

    std::optional<int> status;
    {
      BusyProcesses busy(6);
      ASSERT_EQ(busy.size(), 6u);
      // Long enough for the record to fall behind the match.
      EXPECT_TRUE(bots.WaitForTurn(85, 120s)) << play.Stderr();
      play.Signal(SIGTERM);
      status = play.WaitExit(60s);
    }
    bots.Stop();

    ASSERT_TRUE(status.has_value()) << "play did not stop after SIGTERM";
    const std::string err = play.Stderr();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\n" << err;
    EXPECT_NE(err.find("[game]: task stopped"), std::string::npos) << err;
    EXPECT_EQ(err.find("error stopping task"), std::string::npos) << err;
    EXPECT_EQ(err.find("failed while closing the recording file"), std::string::npos) << err;
    EXPECT_GT(watcher.Received(), 0u);
    const std::vector<GameEvent> recorded = RecordEvents(path);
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
    BotSquad bots(LocalAddress(port));
    ASSERT_TRUE(bots.WaitForTurn(20, 120s)) << play.Stderr();
    play.Signal(SIGTERM);
    ASSERT_TRUE(play.WaitExit(60s).has_value());
    bots.Stop();
  }
  const std::vector<GameEvent> events = RecordEvents(record);
  ASSERT_GT(events.size(), 40u);

  auto run = [&](std::vector<std::string> args, const std::string& log) {
    args.insert(args.begin(), "export");
    Program exporter(args, dir.Path(log));
    return exporter.WaitExit(120s);
  };
  const auto lines_of = e2e::Lines;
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
