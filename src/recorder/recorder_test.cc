#include "recorder/recorder.h"

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/runtime.h"
#include "events/broadcaster.h"
#include "events/diffuser.h"
#include "field/match.h"
#include "protojson/proto_json.h"
#include "proto/snapshot.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "recorder/test_util.h"

namespace kavex::recorder {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::ReadFile;
using testing::SplitLines;
using testing::TempDir;
using testing::WriteFile;

// A failed compression marks the test as failed but lets it run on with an empty string, since
// EXPECT does not leave the function.
std::string Encoded(const std::string& document) {
  auto line = compressLine(document);
  EXPECT_TRUE(line.ok());
  return line.ok() ? *line : std::string();
}

// A record file made of these documents, one encoded line each.
std::string EncodedFile(const std::vector<std::string>& documents) {
  std::string out;
  for (const auto& d : documents) out += Encoded(d) + "\n";
  return out;
}

// What `base64 -d | gzip -d` makes of one line.
std::string ShellDecode(const TempDir& dir, const std::string& line) {
  // The two file names are the same on each call, so a call overwrites what the one before it
  // left; the text is returned by value and stays valid.
  WriteFile(dir.Path("line.b64"), line + "\n");
  const std::string cmd =
      "/bin/sh -c \"base64 -d < '" + dir.Path("line.b64") + "' | gzip -d > '" + dir.Path("line.json") + "'\"";
  // The status of a shell pipe is that of its last command, here gzip, which also fails when the
  // bytes that reach it are not a whole gzip member.
  EXPECT_EQ(std::system(cmd.c_str()), 0) << line;
  return ReadFile(dir.Path("line.json"));
}

// The smallest snapshot that still has both teams and a ball. The home side is left unset because
// HOME is the default, so setting it would change nothing in the JSON.
GameSnapshot WaitingSnapshot() {
  GameSnapshot s;
  s.set_turn(1);
  s.mutable_home_team()->set_name("Home");
  s.mutable_away_team()->set_name("Away");
  s.mutable_away_team()->set_side(Team::AWAY);
  s.mutable_ball()->mutable_position()->set_x(10000);
  s.mutable_ball()->mutable_position()->set_y(5000);
  // Calling the mutable accessor marks the direction as present with x and y at zero.
  // MessageDifferencer::Equals tells a present empty message from an absent one, so the round trip
  // has to keep that difference.
  s.mutable_ball()->mutable_velocity()->mutable_direction();
  return s;
}

// `previous` is an int so that a test can pass -1, which has no enumerator name and is therefore
// written as a number. The snapshot is taken by value: its state is set to `next` here without
// touching the caller's copy.
GameEvent StateChange(GameSnapshot s, int previous, GameSnapshot::State next) {
  GameEvent e;
  s.set_state(next);
  *e.mutable_game_snapshot() = s;
  e.mutable_state_change()->set_previous_state(static_cast<GameSnapshot::State>(previous));
  e.mutable_state_change()->set_new_state(next);
  return e;
}

// Sets the state to OVER whatever the snapshot held, so that the same waiting snapshot can serve
// for the events before the end and for the end itself.
GameEvent GameOver(GameSnapshot s, EventGameOver::EndingReason reason, EventGameOver::BlameStop blame) {
  GameEvent e;
  s.set_state(GameSnapshot::OVER);
  *e.mutable_game_snapshot() = s;
  e.mutable_game_over()->set_reason(reason);
  e.mutable_game_over()->set_blame(blame);
  return e;
}

// A match in full swing: 22 players, a held ball, a running shot clock.
GameEvent FullEvent() {
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_state(GameSnapshot::LISTENING);
  s->set_turn(2345);
  s->set_turns_ball_in_goal_zone(7);
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    Team* team = side == Team::HOME ? s->mutable_home_team() : s->mutable_away_team();
    team->set_name(side == Team::HOME ? "Rock & <Roll>" : "Away");
    team->set_score(side == Team::HOME ? 3 : 1);
    team->set_side(side);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(side);
      p->mutable_position()->set_x(static_cast<int32_t>(n * 1700 + side));
      p->mutable_position()->set_y(static_cast<int32_t>(n * 800));
      p->mutable_velocity()->mutable_direction()->set_x(70.71067811865476);
      // Both components have a long fraction, so a writer that printed too few digits would fail
      // the comparison after the round trip.
      p->mutable_velocity()->mutable_direction()->set_y(-70.71067811865476 + n);
      // Covers a tiny value, 1e-7, beside products such as 3 * 0.1, which as a double is
      // 0.30000000000000004 and not 0.3.
      p->mutable_velocity()->set_speed(n == 4 ? 1e-7 : n * 0.1);
      p->mutable_init_position()->set_x(static_cast<int32_t>(n * 900));
      p->mutable_init_position()->set_y(5000);
      p->set_is_jumping(n == 1 && side == Team::AWAY);
    }
  }
  // The ball lies next to its holder, players(1) of the home team. Index 1 is shirt number 2, at x
  // = 2 * 1700 + 0 = 3400 and y = 2 * 800 = 1600, HOME being the zero value of the side.
  s->mutable_ball()->mutable_position()->set_x(3401);
  s->mutable_ball()->mutable_position()->set_y(1600);
  s->mutable_ball()->mutable_velocity()->mutable_direction()->set_x(100);
  s->mutable_ball()->mutable_velocity()->set_speed(0);
  *s->mutable_ball()->mutable_holder() = s->home_team().players(1);
  s->mutable_shot_clock()->set_team_side(Team::HOME);
  s->mutable_shot_clock()->set_remaining_turns(288);
  *e.mutable_lost_player()->mutable_player() = s->away_team().players(10);
  return e;
}

// A context without a deadline: a Close that gets it waits until the queued lines are written,
// however long that takes.
base::ContextPtr Ctx() { return base::Context::Background(); }

// A writer that keeps the lines in memory and fails where it is told to.
struct FakeWriterState {
  std::vector<std::string> lines;
  // Counted from zero over all appends: 0 is the header, 1 the setup and 2 the first event. The
  // default of -1 matches no index.
  int fail_append = -1;  // index of the append that fails
  size_t byte_limit = SIZE_MAX;  // an append that would pass it fails
  size_t bytes = 0;
  // Counts the attempts, failed ones included, whereas `lines` holds the successful ones; the
  // difference shows whether anything was tried after a failure.
  int appends = 0;
  int closes = 0;
};

class FakeWriter : public FileWriter {
 public:
  explicit FakeWriter(std::shared_ptr<FakeWriterState> state) : state_(std::move(state)) {}
  base::Error AppendContents(const base::ContextPtr& ctx, std::string_view line) override {
    // Checked here because the deadline is set by the recorder for each append, on whichever
    // thread makes it, and not by the caller of OnSend.
    EXPECT_TRUE(ctx->Deadline().has_value()) << "every line is written with a deadline";
    if (state_->appends++ == state_->fail_append) return base::Error::New("disk full");
    // The extra byte is the line feed that a real file would get. A refused line leaves `bytes`
    // and `lines` as they were, like a file that ends with its last whole line.
    if (state_->bytes + line.size() + 1 > state_->byte_limit) return base::Error::New("file too large");
    state_->bytes += line.size() + 1;
    state_->lines.emplace_back(line);
    return {};
  }
  base::Error Close(const base::ContextPtr&) override {
    state_->closes++;
    // Fails on each call, which lets a test see that the first Close of the recorder hands on the
    // writer's result and that a second one returns no error without reaching the writer.
    return base::Error::New("close failed");
  }

 private:
  std::shared_ptr<FakeWriterState> state_;
};

config::Configuration RecordingConfig(const std::string& path) {
  config::Configuration c;
  c.RecordPath = path;
  c.HomeTeam.Name = "Home";
  c.AwayTeam.Name = "Away";
  c.HomeTeam.Colors.PrimaryColor = {255, 0, 0};
  return c;
}

// The file of a match that no player joined: header, setup, the state
// changes to WAITING and to OVER, and the game over, delivered the way the
// match delivers them (diffuser, broadcaster). The debugger's events reach
// the recorder too, and are left out.
TEST(KavexGameRecorder, RecordsAMatchWithoutPlayersInFiveLines) {
  TempDir dir;
  const std::string path = dir.Path("match.rec");
  const config::Configuration config = RecordingConfig(path);
  // This time and the one taken after the recorder is made enclose the moment at which the
  // header's date is read from the clock.
  const auto before = std::chrono::system_clock::now();
  auto recorder = InitializeGameRecorder(config, base::Logger(), base::Logger());
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  const auto after = std::chrono::system_clock::now();
  EXPECT_FALSE((*recorder)->Abort("too slow")) << "the recorder is never dropped";

  const std::vector<GameEvent> recorded = {
      StateChange(WaitingSnapshot(), -1, GameSnapshot::WAITING),
      StateChange(WaitingSnapshot(), GameSnapshot::WAITING, GameSnapshot::OVER),
      GameOver(WaitingSnapshot(), EventGameOver::WAITING_EXPIRED, EventGameOver::BOTH_TEAMS),
  };
  {
    // The broadcaster lives in its own block so that it is gone before the recorder is closed; an
    // event that reached OnSend after the close would end the record with an error.
    auto broadcaster = events::NewBroadcaster(base::Logger(), config);
    broadcaster->AddListener(*recorder);
    events::Diffuser diffuser(*broadcaster);
    GameSnapshot live = WaitingSnapshot();
    diffuser.DiffuseStateChange(live, static_cast<GameSnapshot::State>(-1));
    diffuser.DiffuseDebugBreakpoint(live, EventDebugBreakpoint::TURN);
    // Changes the snapshot while the first event may still be in the recorder's queue. The third
    // line of the file must nevertheless show the WAITING state, so a queued event may not follow
    // later changes of the live snapshot.
    live.set_state(GameSnapshot::OVER);
    diffuser.DiffuseStateChange(live, GameSnapshot::WAITING);
    diffuser.DiffuseDebugReleased(live);
    diffuser.DiffuseGameOver(live, EventGameOver::WAITING_EXPIRED, EventGameOver::BOTH_TEAMS);
    EXPECT_TRUE(broadcaster->LastEvent()->Message().has_game_over());
  }
  EXPECT_TRUE((*recorder)->Close(Ctx()).ok());
  // A repeated Close finds closed_ already set and returns at once, without joining the thread or
  // closing the writer a second time.
  EXPECT_TRUE((*recorder)->Close(Ctx()).ok());

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  // SplitLines keeps the empty piece after the last line feed, so five complete lines give six
  // pieces; without the final line feed there would be five.
  ASSERT_EQ(lines.size(), 6u) << "five lines, each ending with a line feed";
  EXPECT_EQ(lines[5], "");

  std::vector<nlohmann::ordered_json> docs;
  for (int i = 0; i < 5; i++) {
    const std::string text = ShellDecode(dir, lines[i]);
    // The ordered variant keeps the keys in the order of the text. With plain nlohmann::json the
    // keys would be sorted, and dump() could differ from the text although the document is
    // compact.
    const auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(doc.dump(), text) << "compact JSON";
    docs.push_back(doc);
  }

  ASSERT_EQ(docs[0].size(), 1u);
  const std::string date = docs[0].at("date");
  // The fraction may be absent, or have one to nine digits of which the last is not zero: "07.12"
  // matches, "07.120" and "07." do not.
  EXPECT_TRUE(std::regex_match(date, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d))")))
      << date;
  auto header = UnmarshalFileHeader(docs[0].dump());
  ASSERT_TRUE(header.ok());
  // Rounding the lower bound down to a microsecond leaves a little slack for a date that has been
  // through its text form.
  EXPECT_GE(header->Date, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(header->Date, after);

  // The duration is written out as 6000 instead of taken from the field constant, so a change of
  // that constant shows up here as a change of the record's contents.
  auto [setup, setup_err] = config::ConvertToGameSetup(config, 6000);
  ASSERT_TRUE(setup_err.ok());
  EXPECT_EQ(docs[1].dump(), protojson::Write(setup, protojson::RecordForm()));
  EXPECT_EQ(docs[1].at("protocol_version"), "0.0.1");
  EXPECT_EQ(docs[1].at("game_duration"), 6000);

  EXPECT_FALSE(docs[2]["game_snapshot"].contains("state")) << "WAITING is the default state";
  EXPECT_FALSE(docs[2]["game_snapshot"]["home_team"].contains("side")) << "HOME is the default side";
  EXPECT_EQ(docs[2]["game_snapshot"]["away_team"]["side"], "AWAY");
  // new_state is WAITING, the default, and so is left out; previous_state is -1, not a default,
  // and stays.
  EXPECT_EQ(docs[2]["state_change"].dump(), R"({"previous_state":-1})");
  EXPECT_EQ(docs[3]["game_snapshot"]["state"], "OVER");
  // The mirror case of the line before: here previous_state is WAITING and is dropped, while
  // new_state is kept by name.
  EXPECT_EQ(docs[3]["state_change"].dump(), R"({"new_state":"OVER"})");
  EXPECT_EQ(docs[4]["game_over"].dump(), R"({"reason":"WAITING_EXPIRED","blame":"BOTH_TEAMS"})");
  for (const auto& doc : docs) {
    EXPECT_FALSE(doc.contains("breakpoint") || doc.contains("debug_released")) << doc.dump();
  }

  // And the reader gives the same three events, then the end of the file.
  auto file = NewLocalFileReader(path);
  ASSERT_TRUE(file.ok());
  auto reader = NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_TRUE(MessageDifferencer::Equals((*reader)->GetGameSetup(), setup));
  EXPECT_EQ((*reader)->GetFileHeader().Date, header->Date);
  // The comparison is by position, so a breakpoint or debug_released event that had slipped into
  // the file would shift the rest and fail here too.
  for (const GameEvent& expected : recorded) {
    auto event = (*reader)->ReadNextEvent();
    ASSERT_TRUE(event.ok()) << event.error().Message();
    EXPECT_TRUE(MessageDifferencer::Equals(*event, expected)) << event->ShortDebugString();
  }
  auto end = (*reader)->ReadNextEvent();
  ASSERT_FALSE(end.ok());
  EXPECT_TRUE(base::Is(end.error(), ErrEOF()));
  // The whole text is checked, although callers test for the end with base::Is, because it shows
  // that the cause is wrapped and not replaced.
  EXPECT_EQ(end.error().Message(), "file to read the next line: EOF");
  EXPECT_TRUE((*reader)->Close(Ctx()).ok());
}

TEST(KavexGameRecorder, AFullEventRoundTrips) {
  TempDir dir;
  const std::string path = dir.Path("full.rec");
  auto recorder = InitializeGameRecorder(RecordingConfig(path), base::Logger(), base::Logger());
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  const GameEvent event = FullEvent();
  ASSERT_TRUE((*recorder)->OnSend(proto::Freeze(event)).ok());
  ASSERT_TRUE((*recorder)->Close(Ctx()).ok());

  const std::vector<std::string> lines = SplitLines(ReadFile(path));
  // Header, setup, one event and the empty piece after the last line feed; the event is therefore
  // lines[2].
  ASSERT_EQ(lines.size(), 4u);
  auto json = decompress(lines[2]);
  ASSERT_TRUE(json.ok());
  const nlohmann::json doc = nlohmann::json::parse(*json);
  EXPECT_EQ(doc["game_snapshot"]["home_team"]["name"], "Rock & <Roll>");
  EXPECT_NE(json->find(R"("name":"Rock \u0026 \u003cRoll\u003e")"), std::string::npos) << *json;
  // FullEvent sets team_side on the home players as well, but HOME is the default value and the
  // record form leaves it out; the away players keep theirs.
  for (const auto& p : doc["game_snapshot"]["home_team"]["players"]) EXPECT_FALSE(p.contains("team_side"));
  for (const auto& p : doc["game_snapshot"]["away_team"]["players"]) EXPECT_EQ(p["team_side"], "AWAY");
  EXPECT_FALSE(doc["game_snapshot"]["shot_clock"].contains("team_side"));

  auto file = NewLocalFileReader(path);
  ASSERT_TRUE(file.ok());
  auto reader = NewKavexGameRecordReader(std::move(file).value());
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  auto back = (*reader)->ReadNextEvent();
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_TRUE(MessageDifferencer::Equals(*back, event));
}

// The failure of a line reaches the broadcaster through the next OnSend, once,
// since the line is written on the recorder thread.
TEST(KavexGameRecorder, ReportsWriteFailures) {
  // The first part fails the two appends made while the recorder is built. Both errors come
  // straight from the factory and no recorder is returned, so there is no thread to stop.
  const GameSetup setup;
  for (int fail_at : {0, 1}) {
    auto state = std::make_shared<FakeWriterState>();
    state->fail_append = fail_at;
    auto recorder = NewKavexEventRecorder(std::make_unique<FakeWriter>(state), setup);
    ASSERT_FALSE(recorder.ok());
    EXPECT_EQ(recorder.error().Message(), fail_at == 0 ? "failed to write file header: disk full"
                                                       : "failed to write the game setup to the file: disk full");
  }

  auto state = std::make_shared<FakeWriterState>();
  state->fail_append = 2;
  auto sink = std::make_shared<base::MemorySink>();
  auto recorder = NewKavexEventRecorder(std::make_unique<FakeWriter>(state), setup, base::Logger(sink));
  ASSERT_TRUE(recorder.ok());
  const auto event = proto::Freeze(StateChange(WaitingSnapshot(), -1, GameSnapshot::WAITING));
  EXPECT_TRUE((*recorder)->OnSend(event).ok()) << "the line is written later";
  // WriteEvent stores the failure and the pending report under the lock before it logs. Once the
  // message is in the sink, WriteError and the next OnSend are sure to see the failure, which
  // makes the checks below independent of timing.
  ASSERT_TRUE(sink->WaitFor("could not write the record file: disk full", std::chrono::seconds(60)));
  EXPECT_EQ((*recorder)->WriteError().Message(), "disk full");
  // The report for the broadcaster is wrapped, while WriteError above holds the bare cause. This
  // call takes the report out of the shared state, so the next one finds none.
  EXPECT_EQ((*recorder)->OnSend(event).Message(), "failed to write the event to the file: disk full");
  EXPECT_TRUE((*recorder)->OnSend(event).ok()) << "reported once";

  EXPECT_EQ((*recorder)->Close(Ctx()).Message(), "close failed");
  EXPECT_TRUE((*recorder)->Close(Ctx()).ok());
  EXPECT_EQ(state->closes, 1);
  // The header, the setup and the event that failed. The two later events were never queued,
  // because OnSend returns before the push once the record has failed.
  EXPECT_EQ(state->appends, 3);
}

// A writer that runs out of room after some events: the failure is logged
// once at error level, nothing is written after it (the record keeps whole
// lines only), and it stays known until the end; the events keep coming.
TEST(KavexGameRecorder, StopsAtTheFirstFailedLineAndSaysSoOnce) {
  const GameSetup setup;
  const auto event = proto::Freeze(StateChange(WaitingSnapshot(), -1, GameSnapshot::WAITING));
  // The size of one event line with its line feed. The same event is sent each time, so its lines
  // all have this size, provided that compressing equal documents gives equal bytes.
  const size_t line_size = compressLine(protojson::Write(event->Message(), protojson::RecordForm()))->size() + 1;
  auto state = std::make_shared<FakeWriterState>();
  auto sink = std::make_shared<base::MemorySink>();
  auto recorder = NewKavexEventRecorder(std::make_unique<FakeWriter>(state), setup, base::Logger(sink));
  ASSERT_TRUE(recorder.ok());
  // Set after the recorder is made, when `bytes` already counts the header and the setup. With
  // lines of 200 bytes, say, it leaves 3 * 200 + 100 = 700 bytes: three events take 600 and the
  // fourth would need 800.
  state->byte_limit = state->bytes + 3 * line_size + line_size / 2;  // room for three events and a half

  // None of these four calls can return the failure, however fast the recorder's thread is: it
  // arises on the fourth line, which is written only after the fourth call has queued it.
  for (int i = 0; i < 4; i++) ASSERT_TRUE((*recorder)->OnSend(event).ok()) << i;
  ASSERT_TRUE(sink->WaitFor("could not write the record file: ", std::chrono::seconds(60)));
  // The results are ignored on purpose: the first of these calls returns the pending report and
  // the others return no error.
  for (int i = 0; i < 5; i++) (*recorder)->OnSend(event);
  (*recorder)->Close(Ctx());
  EXPECT_EQ(state->appends, 2 + 4) << "nothing is written after the failure";
  // The header, the setup and the three events that fitted.
  EXPECT_EQ(state->lines.size(), 5u);
  EXPECT_EQ((*recorder)->WriteError().Message(), "file too large");
  const auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::Level::kError);
  EXPECT_EQ(records[0].message, "could not write the record file: file too large");
  EXPECT_EQ(state->closes, 1);
}

// A writer whose appends wait while it is held.
class HeldWriter : public FileWriter {
 public:
  struct State {
    absl::Mutex mu;
    bool held = false;               // guarded by mu
    std::vector<std::string> lines;  // guarded by mu
    std::vector<int> policies;       // guarded by mu; the appending thread's scheduling policy, line by line
    pid_t thread = 0;                // guarded by mu; the last appending thread
    base::Signal waiting;            // an append waits for the release
    base::Signal closed;
  };

  explicit HeldWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  // The context is ignored, so a hold can outlast the recorder's one-second limit for a line
  // without turning into a write error.
  base::Error AppendContents(const base::ContextPtr&, std::string_view line) override {
    absl::MutexLock lock(&state_->mu);
    // Zero stands for the calling thread. The policy is noted before the wait below, so it is the
    // one under which the line was begun, even if the thread is held afterwards.
    state_->policies.push_back(sched_getscheduler(0));
    state_->thread = gettid();
    if (state_->held) state_->waiting.Fire();
    const auto released = [this] { return !state_->held; };
    // Await gives up the mutex while it waits and tests the condition again when another thread
    // releases it, so Hold needs no separate wake-up. The Condition keeps a pointer to the lambda,
    // which is why that is a named variable and not a temporary.
    state_->mu.Await(absl::Condition(&released));
    // Reached only after the release: `lines` counts finished appends, while `policies` already
    // includes the one that is held.
    state_->lines.emplace_back(line);
    return {};
  }
  base::Error Close(const base::ContextPtr&) override {
    state_->closed.Fire();
    return {};
  }

  static void Hold(State& state, bool held) {
    absl::MutexLock lock(&state.mu);
    state.held = held;
  }
  // Whether `n` lines were written within a minute.
  static bool WaitForLines(State& state, size_t n) {
    absl::MutexLock lock(&state.mu);
    const auto written = [&] { return state.lines.size() >= n; };
    return state.mu.AwaitWithTimeout(absl::Condition(&written), absl::Seconds(60));
  }

 private:
  std::shared_ptr<State> state_;
};

// The turn numbers run from 1, which makes the documents differ so that a changed order would
// show. A longer series begins with the same events as a shorter one, and the tests rely on that.
std::vector<rules::EventFramePtr> NumberedEvents(int n) {
  std::vector<rules::EventFramePtr> events;
  for (int turn = 1; turn <= n; turn++) {
    GameSnapshot s = WaitingSnapshot();
    s.set_turn(turn);
    events.push_back(proto::Freeze(StateChange(s, GameSnapshot::WAITING, GameSnapshot::GET_READY)));
  }
  return events;
}

// The match goes on while the file is slow, until the queue is full; then it
// waits, and once the file catches up every line arrives in order, each the
// very bytes of its event's encoding.
TEST(KavexGameRecorder, ASlowFileHoldsTheMatchOnlyOnceTheQueueIsFull) {
  constexpr size_t kBound = 4;
  auto state = std::make_shared<HeldWriter::State>();
  auto sink = std::make_shared<base::MemorySink>();
  auto recorder = NewKavexEventRecorder(std::make_unique<HeldWriter>(state), GameSetup(), base::Logger(sink), kBound);
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  // The hold starts after the recorder is made. Set earlier, it would block the append of the
  // header on this very thread, which could then never lift it.
  HeldWriter::Hold(*state, true);

  const auto events = NumberedEvents(12);
  // Counts the calls of OnSend that have returned. The events are sent from a second thread
  // because the fifth call blocks until this one releases the writer.
  std::atomic<size_t> sent{0};
  base::Signal bound_reached;
  std::thread match([&] {
    for (const auto& event : events) {
      EXPECT_TRUE((*recorder)->OnSend(event).ok());
      if (++sent == kBound) bound_reached.Fire();
    }
  });
  ASSERT_TRUE(state->waiting.WaitFor(std::chrono::seconds(60))) << "the first line is not being written";
  EXPECT_TRUE(bound_reached.WaitFor(std::chrono::seconds(60))) << "the queue did not take " << kBound << " lines";
  EXPECT_TRUE(sink->WaitFor("the match waits for room in its queue", std::chrono::seconds(60)));
  // The line being written keeps its place in the queue until it is in the file. A bound of 4 thus
  // means one line in progress and three behind it, and the fifth call has to wait.
  EXPECT_EQ(sent.load(), kBound) << "an event went past a full queue";
  {
    absl::MutexLock lock(&state->mu);
    EXPECT_TRUE(state->lines.size() == 2) << "only the header and the setup are written";
  }

  HeldWriter::Hold(*state, false);
  match.join();
  EXPECT_EQ(sent.load(), events.size());

  // The close writes what is still queued: the last events wait for the file
  // when it starts.
  ASSERT_TRUE(HeldWriter::WaitForLines(*state, 2 + events.size()));
  // The wait before this makes sure that the first twelve events are in the file, so the hold
  // catches the events sent next.
  HeldWriter::Hold(*state, true);
  const auto last = NumberedEvents(15);
  // Sent from the thread that holds the writer, so a full queue would hang the test. It cannot
  // fill up: at worst the line just written still counts, and the third call then finds 1 + 2 = 3
  // lines, below the bound of 4.
  for (size_t i = events.size(); i < last.size(); i++) ASSERT_TRUE((*recorder)->OnSend(last[i]).ok());
  base::Signal closing;
  base::Error close_err;
  std::thread closer([&] {
    closing.Fire();
    close_err = (*recorder)->Close(Ctx());
  });
  // Tells only that the closing thread has started, not that it is already inside Close. Either
  // order must give the same file, as Close writes whatever is still queued.
  closing.Wait();
  HeldWriter::Hold(*state, false);
  closer.join();
  EXPECT_TRUE(close_err.ok()) << close_err.Message();
  EXPECT_TRUE(state->closed.Fired());
  EXPECT_FALSE((*recorder)->WriteError());

  // Read without the lock, which is fine once Close has joined the thread that appends.
  ASSERT_EQ(state->lines.size(), 2 + last.size());
  for (size_t i = 0; i < last.size(); i++) {
    EXPECT_EQ(state->lines[2 + i], Encoded(protojson::Write(last[i]->Message(), protojson::RecordForm()))) << i;
  }

  // An event after the close ends the record.
  EXPECT_EQ((*recorder)->OnSend(events[0]).Message(),
            "failed to write the event to the file: the record file is closed");
  EXPECT_EQ((*recorder)->WriteError().Message(), "the record file is closed");
  EXPECT_EQ(state->lines.size(), 2 + last.size());
}

// While it keeps up, the recorder's thread runs only on an otherwise idle
// processor; once more than half its queue waits it takes its fair share
// (batch policy), and goes back to idle once it has caught up. Where the
// system would not let it out of the idle policy it stays a batch thread.
TEST(KavexGameRecorder, TheThreadYieldsWhileItKeepsUpAndTakesItsShareWhenBehind) {
  // With room for 8 lines, the thread counts as behind from 5 queued lines on, because 5 * 2 > 8
  // while 4 * 2 is not. The batch is also 8 here, so the lines of this test go out when the linger
  // ends.
  constexpr size_t kBound = 8;
  auto state = std::make_shared<HeldWriter::State>();
  auto recorder = NewKavexEventRecorder(std::make_unique<HeldWriter>(state), GameSetup(), base::Logger(), kBound);
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  const auto events = NumberedEvents(8);

  ASSERT_TRUE((*recorder)->OnSend(events[0]).ok());
  ASSERT_TRUE(HeldWriter::WaitForLines(*state, 3));
  HeldWriter::Hold(*state, true);
  ASSERT_TRUE((*recorder)->OnSend(events[1]).ok());
  // The other events may follow only once the thread has picked this line up from a queue of one.
  // Were they queued earlier, this line too might be written with the batch policy.
  ASSERT_TRUE(state->waiting.WaitFor(std::chrono::seconds(60))) << "the second line is not being written";
  for (int i = 2; i < 7; i++) ASSERT_TRUE((*recorder)->OnSend(events[i]).ok());  // 6 of 8 queued
  HeldWriter::Hold(*state, false);
  ASSERT_TRUE(HeldWriter::WaitForLines(*state, 9));
  const int idle = base::IdlePolicyIsReversible() ? SCHED_IDLE : SCHED_BATCH;
  if (idle == SCHED_IDLE) {
    // The thread finds its queue empty once the last line is in the file.
    pid_t thread;
    {
      absl::MutexLock lock(&state->mu);
      thread = state->thread;
    }
    // A line counts as written before the thread has taken it off the queue and gone back to idle.
    // An event sent in that gap could still be written with the batch policy, so the test polls
    // until the change is visible. If the time runs out, the comparison at the end fails instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sched_getscheduler(thread) != SCHED_IDLE && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  ASSERT_TRUE((*recorder)->OnSend(events[7]).ok());
  ASSERT_TRUE(HeldWriter::WaitForLines(*state, 10));
  ASSERT_TRUE((*recorder)->Close(Ctx()).ok());

  std::vector<int> policies;
  {
    absl::MutexLock lock(&state->mu);
    policies.assign(state->policies.begin() + 2, state->policies.end());  // lines 1 and 2: the caller's
  }
  // Events 0 and 1 are each picked up alone, hence idle. After the release, event 1 leaves 5 lines
  // behind it, so event 2 starts the batch policy; events 3 to 6 keep it although the queue drops
  // to 4 and below, since only an empty queue ends it. Event 7 comes after that and is idle again.
  EXPECT_EQ(policies, (std::vector<int>{idle, idle, SCHED_BATCH, SCHED_BATCH, SCHED_BATCH, SCHED_BATCH, SCHED_BATCH,
                                        idle}))
      << "idle " << SCHED_IDLE << ", batch " << SCHED_BATCH;
}

// The recorder's thread lets lines gather into batches, but none waits for
// the close: a lone line and a batch and a half reach the file while the
// recorder is open, in order.
TEST(KavexGameRecorder, LinesReachTheFileWithoutWaitingForTheClose) {
  auto state = std::make_shared<HeldWriter::State>();
  auto recorder = NewKavexEventRecorder(std::make_unique<HeldWriter>(state), GameSetup(), base::Logger());
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  // With a batch of 32 this makes 1 + 32 + 16 = 49 events, far below the default room of 512, so
  // no call waits for the file.
  const auto events = NumberedEvents(1 + kRecorderBatchLines + kRecorderBatchLines / 2);
  ASSERT_TRUE((*recorder)->OnSend(events[0]).ok());
  // One line never fills a batch; it goes out because the linger of 50 ms runs out.
  EXPECT_TRUE(HeldWriter::WaitForLines(*state, 3)) << "a lone line stays queued";
  for (size_t i = 1; i < events.size(); i++) ASSERT_TRUE((*recorder)->OnSend(events[i]).ok());
  EXPECT_TRUE(HeldWriter::WaitForLines(*state, 2 + events.size())) << "the lines after a full batch stay queued";
  {
    // The recorder is still open and its thread alive, so the lines are read under the lock.
    absl::MutexLock lock(&state->mu);
    ASSERT_EQ(state->lines.size(), 2 + events.size());
    for (size_t i = 0; i < events.size(); i++) {
      EXPECT_EQ(state->lines[2 + i], Encoded(protojson::Write(events[i]->Message(), protojson::RecordForm()))) << i;
    }
  }
  EXPECT_FALSE(state->closed.Fired());
  EXPECT_TRUE((*recorder)->Close(Ctx()).ok());
}

// A close whose time runs out while the file is stuck says what is lost and
// returns; the recorder thread closes the file once its line is done.
TEST(KavexGameRecorder, ACloseThatRunsOutOfTimeGivesUpTheQueuedLines) {
  auto state = std::make_shared<HeldWriter::State>();
  auto recorder = NewKavexEventRecorder(std::make_unique<HeldWriter>(state), GameSetup(), base::Logger(), 8);
  ASSERT_TRUE(recorder.ok()) << recorder.error().Message();
  HeldWriter::Hold(*state, true);
  for (const auto& event : NumberedEvents(5)) ASSERT_TRUE((*recorder)->OnSend(event).ok());
  // The count in the error depends on this wait: with the first of five lines in progress, 5 - 1 =
  // 4 are lost. A close before the thread had picked it up would report 5.
  ASSERT_TRUE(state->waiting.WaitFor(std::chrono::seconds(60)));

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), std::chrono::milliseconds(50));
  const base::Error err = (*recorder)->Close(ctx);
  cancel();
  EXPECT_EQ(err.Message(), "the record file was closed with 4 lines left unwritten: context deadline exceeded");
  // Close stores the same error it returns as the end of the record, so a caller that ignored the
  // result can still find it.
  EXPECT_EQ((*recorder)->WriteError().Message(), err.Message());
  EXPECT_FALSE(state->closed.Fired()) << "the line in progress goes on";

  HeldWriter::Hold(*state, false);
  // Close detached the recorder's thread, so nothing can be joined; the writer's own signal is the
  // way to learn that the thread has finished its line, dropped the rest and closed the file.
  EXPECT_TRUE(state->closed.WaitFor(std::chrono::seconds(60)));
  absl::MutexLock lock(&state->mu);
  EXPECT_EQ(state->lines.size(), 3u) << "the line in progress, and no other";
}

TEST(InitializeGameRecorder, RefusesAnExistingPath) {
  TempDir dir;
  const std::string path = dir.Path("taken.rec");
  WriteFile(path, "an older match\n");
  auto recorder = InitializeGameRecorder(RecordingConfig(path), base::Logger(), base::Logger());
  ASSERT_FALSE(recorder.ok());
  EXPECT_EQ(recorder.error().Message(), "failed to create a writer to write the game export file: recording file '" +
                                            path + "' already exist - must be a new file");
  // The older file must be unchanged: the refusal has to come before anything is truncated or
  // written.
  EXPECT_EQ(ReadFile(path), "an older match\n");
}

TEST(FileHeader, DateInRfc3339WithTheZoneOffset) {
  using namespace std::chrono;
  // Twelve o'clock is in UTC. The expected texts follow from it: 5 * 3600 + 1800 seconds east turn
  // 12:03:07 into 17:33:07, and three hours west turn it into 09:03:07.
  const sys_seconds base = sys_days{2024y / May / 1} + 12h + 3min + 7s;
  const struct {
    system_clock::time_point time;
    absl::TimeZone zone;
    const char* json;
  } cases[] = {
      {base + 120ms, absl::UTCTimeZone(), R"({"date":"2024-05-01T12:03:07.12Z"})"},
      {base + 120ms, absl::FixedTimeZone(5 * 3600 + 1800), R"({"date":"2024-05-01T17:33:07.12+05:30"})"},
      {base, absl::FixedTimeZone(-3 * 3600), R"({"date":"2024-05-01T09:03:07-03:00"})"},
      {base + 123456789ns, absl::UTCTimeZone(), R"({"date":"2024-05-01T12:03:07.123456789Z"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarshalFileHeader(FileHeader{c.time}, c.zone), c.json);
    auto back = UnmarshalFileHeader(c.json);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    // Two times are equal when they are the same instant, so the offset in the text must be taken
    // into account when it is read back.
    EXPECT_EQ(back->Date, c.time) << c.json;
  }
  auto extra = UnmarshalFileHeader(R"({"version":2,"date":"2024-05-01T12:03:07Z"})");
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->Date, base);
  // One document for each refusal: not an object, a date that is not a text, a text that is not a
  // time, and broken JSON.
  for (const char* bad : {"[]", R"({"date":5})", R"({"date":"yesterday"})", "{"}) {
    EXPECT_FALSE(UnmarshalFileHeader(bad).ok()) << bad;
  }
}

constexpr char kHeader[] = R"({"date":"2024-05-01T12:03:07Z"})";
constexpr char kSetup[] = R"({"protocol_version":"0.0.1","game_duration":6000})";
// AWAY is not the default side, so a reader that skipped the field would be noticed.
constexpr char kEvent[] = R"({"game_snapshot":{"turn":3},"goal":{"side":"AWAY"}})";

base::Result<std::unique_ptr<KavexGameRecordReader>> OpenRecord(const TempDir& dir, const std::string& content) {
  const std::string path = dir.Path("record");
  WriteFile(path, content);
  auto file = NewLocalFileReader(path);
  EXPECT_TRUE(file.ok());
  return NewKavexGameRecordReader(std::move(file).value());
}

TEST(KavexGameRecordReader, ReadsLowerCamelCaseKeys) {
  TempDir dir;
  auto reader = OpenRecord(
      dir, EncodedFile({kHeader, R"({"protocolVersion":"0.0.1","listeningMode":"RUSH","homeTeam":{"name":"H"}})",
                        R"({"gameSnapshot":{"homeTeam":{"name":"H"},"turnsBallInGoalZone":4},)"
                        R"("stateChange":{"previousState":"LISTENING","newState":3}})"}));
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_EQ((*reader)->GetGameSetup().listening_mode(), GameSetup::RUSH);
  EXPECT_EQ((*reader)->GetGameSetup().home_team().name(), "H");
  auto event = (*reader)->ReadNextEvent();
  ASSERT_TRUE(event.ok()) << event.error().Message();
  EXPECT_EQ(event->game_snapshot().turns_ball_in_goal_zone(), 4u);
  EXPECT_EQ(event->state_change().previous_state(), GameSnapshot::LISTENING);
  // The document gives this state as the number 3 and the previous one by name, so both forms of
  // an enumeration are read in one event.
  EXPECT_EQ(event->state_change().new_state(), GameSnapshot::PLAYING);
}

TEST(KavexGameRecordReader, FileWithoutEventsEndsAtTheFirstEvent) {
  TempDir dir;
  auto reader = OpenRecord(dir, EncodedFile({kHeader, kSetup}));
  ASSERT_TRUE(reader.ok()) << reader.error().Message();
  EXPECT_EQ((*reader)->GetGameSetup().game_duration(), 6000u);
  auto event = (*reader)->ReadNextEvent();
  ASSERT_FALSE(event.ok());
  EXPECT_TRUE(base::Is(event.error(), ErrEOF()));
}

// The real events are read first; then the bad line fails the way it should,
// and not as the end of the file.
TEST(KavexGameRecordReader, ReportsABadLineAfterTheGoodOnes) {
  TempDir dir;
  const std::string good = EncodedFile({kHeader, kSetup, kEvent, kEvent});
  // Each tail reaches one stage further than a simpler fault would. The cut line keeps 40 Base64
  // characters, a multiple of four that decodes to 30 bytes: enough for the ten-byte gzip header,
  // so it fails only while the data is inflated. The empty line is a line of its own and must not
  // pass for the end of the file.
  const struct {
    const char* name;
    std::string tail;
    std::string error_prefix;
  } cases[] = {
      {"trailing empty line", "\n", "file corrupted: could not decompress a line: "},
      {"70 kB line", std::string(70 * 1024, 'A') + "\n", "file to read the next line: line too long"},
      {"not base64", "@@@@\n", "file corrupted: could not decode a line: "},
      {"not gzip", "bm90IGd6aXA=\n", "file corrupted: could not decompress a line: "},
      {"cut gzip data", Encoded(kEvent).substr(0, 40) + "\n", "file corrupted: could not read the decompressed line: "},
      {"unknown key", EncodedFile({R"({"game_snapshot":{},"halftime":{}})"}), "could not marshall a game event: "},
      {"not JSON", EncodedFile({"{"}), "could not marshall a game event: "},
      {"not a finite number",
       EncodedFile({R"({"game_snapshot":{"ball":{"velocity":{"direction":{"x":"NaN","y":"Infinity"},"speed":1}}}})"}),
       "could not marshall a game event: kavex.Vector.x is not a finite number"},
      {"a line that inflates past the limit",
       EncodedFile({R"({"game_snapshot":{"home_team":{"name":")" + std::string(kMaxDocumentSize, 'a') + R"("}}})"}),
       "file corrupted: could not read the decompressed line: the document is longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    auto reader = OpenRecord(dir, good + c.tail);
    ASSERT_TRUE(reader.ok()) << c.name;
    for (int i = 0; i < 2; i++) {
      auto event = (*reader)->ReadNextEvent();
      ASSERT_TRUE(event.ok()) << c.name << ": " << event.error().Message();
      EXPECT_EQ(event->goal().side(), Team::AWAY);
    }
    auto bad = (*reader)->ReadNextEvent();
    ASSERT_FALSE(bad.ok()) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix; what follows
    // it may come from a library and is left open.
    EXPECT_EQ(bad.error().Message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << bad.error().Message();
    // A caller takes ErrEOF as the regular end of a match, so a damaged line that wrapped it would
    // make a broken record look complete.
    EXPECT_FALSE(base::Is(bad.error(), ErrEOF())) << c.name;
  }
}

TEST(NewKavexGameRecordReader, ReportsABadHeaderOrSetup) {
  TempDir dir;
  // The cases follow the order of reading, and the first fault decides: a bad header is reported
  // although a good setup follows. Decoding errors carry no mention of which line they came from,
  // unlike the read and parse errors.
  const struct {
    const char* name;
    std::string content;
    std::string error_prefix;
  } cases[] = {
      {"empty file", "", "file to read the file first line: EOF"},
      {"header not base64", "#\n", "file corrupted: could not decode a line: "},
      {"header not an object", EncodedFile({"[1]", kSetup}), "could not marshall the header (first line): "},
      {"header date not a time", EncodedFile({R"({"date":"noon"})", kSetup}),
       "could not marshall the header (first line): "},
      {"header only", EncodedFile({kHeader}), "file to read the file second line: EOF"},
      {"setup not gzip", EncodedFile({kHeader}) + "bm90IGd6aXA=\n", "file corrupted: could not decompress a line: "},
      {"setup with an unknown key", EncodedFile({kHeader, R"({"protocol_version":"0.0.1","rounds":2})"}),
       "could not marshall game setup (second line): "},
  };
  for (const auto& c : cases) {
    auto reader = OpenRecord(dir, c.content);
    ASSERT_FALSE(reader.ok()) << c.name;
    EXPECT_EQ(reader.error().Message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << reader.error().Message();
  }
}

}  // namespace
}  // namespace kavex::recorder
