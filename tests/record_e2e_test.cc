// End-to-end tests of "kavex play --record-path": the real program, real bots
// over gRPC, a real record file.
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
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "support/program.h"
#include "support/still_bots.h"
#include "broadcast.pb.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "server.grpc.pb.h"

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
    for (uint32_t n = 1; n <= 11; n++) bots.push_back(std::make_unique<Bot>(address, side, n, progress));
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

}  // namespace
}  // namespace kavex
