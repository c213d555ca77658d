// The broker's frames (clocks, debug flag, JSON) and the EventBroker against a
// real gRPC server that plays the Broadcast service with events the test
// hands it.
#include "frontend/broker.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "proto/snapshot.h"
#include "support/free_port.h"

namespace kavex::frontend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- Frames ----

TEST(Frames, ClocksFollowTheSetupAndTheSnapshot) {
  // One clock scenario: the setup's turn length and match length, the snapshot's turn, and the two
  // clock texts expected in the frame. The shot_clock flag separates a snapshot without a shot
  // clock from one whose clock stands at zero turns.
  struct Case {
    uint32_t listening_ms, game_duration, turn;
    bool shot_clock;
    uint32_t remaining_turns;
    const char* time_remaining;
    const char* shot_time;
  };
  // In the third row (3000 - 2400) turns of 50 ms leave 30 s, shown as "00:30", and 300 turns on
  // the shot clock are 15 s. In the last row 5999 turns of 100 ms are 599.9 s, cut to "09:59",
  // while 123.4 s become "123", because the shot clock counts plain seconds and is not split into
  // minutes.
  const Case cases[] = {
      {50, 3000, 2400, false, 0, "00:30", "00"},
      {50, 3000, 3000, false, 0, "00:00", "00"},
      {50, 3000, 2400, true, 300, "00:30", "15"},
      {50, 6000, 0, true, 0, "05:00", "00"},
      {100, 6000, 1, true, 1234, "09:59", "123"},  // seconds are truncated
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listening_ms << "/" << c.game_duration << "/" << c.turn);
    GameSetup setup;
    setup.set_listening_duration(c.listening_ms);
    setup.set_game_duration(c.game_duration);
    auto event = std::make_shared<GameEvent>();
    event->mutable_game_snapshot()->set_turn(c.turn);
    // Calling mutable_shot_clock creates the submessage even when nothing is set in it, so rows
    // without a clock must not reach this call. That keeps "no clock" and "clock at 0" apart as
    // inputs, although both read "00".
    if (c.shot_clock) event->mutable_game_snapshot()->mutable_shot_clock()->set_remaining_turns(c.remaining_turns);
    // A frame is refused for an event with no member set, so a state change is chosen here
    // although the clocks come from the snapshot alone.
    event->mutable_state_change();
    auto made = createFrame(event, setup, false);
    ASSERT_TRUE(made.ok()) << made.error().Message();
    EXPECT_EQ(made->first->Update.TimeRemaining, c.time_remaining);
    EXPECT_EQ(made->first->Update.ShotTime, c.shot_time);
  }
}

TEST(Frames, DebugFlagIsSetByBreakpointsAndClearedByReleases) {
  GameSetup setup;
  auto make = [](auto set) {
    auto e = std::make_shared<GameEvent>();
    set(*e);
    return e;
  };
  // Each step pairs an event with the flag expected after it. The goal in the middle shows that an
  // event which neither pauses nor releases hands the flag on unchanged.
  const std::vector<std::pair<std::shared_ptr<GameEvent>, bool>> steps = {
      {make([](GameEvent& e) { e.mutable_state_change(); }), false},
      {make([](GameEvent& e) { e.mutable_breakpoint(); }), true},
      {make([](GameEvent& e) { e.mutable_state_change(); }), true},
      {make([](GameEvent& e) { e.mutable_goal(); }), true},
      {make([](GameEvent& e) { e.mutable_debug_released(); }), false},
      {make([](GameEvent& e) { e.mutable_state_change(); }), false},
  };
  // createFrame keeps no state of its own: the flag goes in as an argument and comes back as the
  // second half of the result. Feeding it into the next call is what carries a breakpoint over to
  // later frames.
  bool debug = false;
  for (size_t i = 0; i < steps.size(); i++) {
    auto made = createFrame(steps[i].first, setup, debug);
    ASSERT_TRUE(made.ok());
    debug = made->second;
    EXPECT_EQ(made->first->Update.DebugMode, steps[i].second) << "step " << i;
    EXPECT_EQ(debug, steps[i].second) << "step " << i;
  }
}

// The broker reads events undecoded: what it takes from the bytes must be
// what a decode would give, merging rules included.
TEST(Frames, EncodedEventsArePreparedLikeDecodedOnes) {
  GameSetup setup;
  setup.set_listening_duration(50);
  setup.set_game_duration(6000);
  // Taking a plain function pointer works because the lambdas passed in capture nothing.
  auto encode = [](void (*set)(GameEvent&)) {
    GameEvent event;
    set(event);
    return event.SerializeAsString();
  };
  GameEvent with_clock;
  with_clock.mutable_game_snapshot()->set_turn(1200);
  with_clock.mutable_game_snapshot()->mutable_shot_clock()->set_remaining_turns(300);
  with_clock.mutable_game_snapshot()->mutable_home_team()->set_name("Lions");
  with_clock.mutable_goal()->set_side(Team::AWAY);
  // Parsing two joined encodings equals merging the messages. Here the later turn 1300 replaces
  // 1200, the shot clock and the team name of the first survive, and the breakpoint replaces the
  // goal. The frame therefore shows (6000 - 1300) x 50 ms = 235 s, or "03:55", with "15" on the
  // shot clock and the debug flag on.
  GameEvent later;  // appended: its snapshot merges, its member wins
  later.mutable_game_snapshot()->set_turn(1300);
  later.mutable_breakpoint();
  // The submessage is present but encodes to zero bytes of content, which a reader working on the
  // raw bytes has to accept as a clock with zero turns left.
  GameEvent empty_clock;
  empty_clock.mutable_game_snapshot()->mutable_shot_clock();
  empty_clock.mutable_state_change();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"state change", encode([](GameEvent& e) { e.mutable_game_snapshot()->set_turn(2400); e.mutable_state_change(); })},
      {"joined", encode([](GameEvent& e) { e.mutable_new_player()->mutable_player()->set_number(3); })},
      {"left", encode([](GameEvent& e) { e.mutable_lost_player(); })},
      {"game over", encode([](GameEvent& e) { e.mutable_game_snapshot()->set_turn(6000); e.mutable_game_over(); })},
      {"released", encode([](GameEvent& e) { e.mutable_debug_released(); })},
      {"goal with a shot clock", with_clock.SerializeAsString()},
      {"empty shot clock", empty_clock.SerializeAsString()},
      {"merged", with_clock.SerializeAsString() + later.SerializeAsString()},
      {"no member", encode([](GameEvent& e) { e.mutable_game_snapshot()->set_turn(5); })},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    GameEvent decoded;
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    // Both incoming flags are tried because a state change passes the flag through while a
    // breakpoint or a release overrides it. One value alone could hide a member read wrongly from
    // the bytes.
    for (bool debug : {false, true}) {
      auto want = prepareFrame(decoded, setup, debug);
      auto got = prepareFrame(bytes, setup, debug);
      ASSERT_EQ(got.ok(), want.ok());
      // A refused event, such as the one without a member, has no frame to compare. Both forms
      // must then give the same message, and the loop moves on before the results are
      // dereferenced.
      if (!want.ok()) {
        EXPECT_EQ(got.error().Message(), want.error().Message());
        continue;
      }
      EXPECT_EQ(got->first.Type, want->first.Type);
      EXPECT_EQ(got->first.Update.TimeRemaining, want->first.Update.TimeRemaining);
      EXPECT_EQ(got->first.Update.ShotTime, want->first.Update.ShotTime);
      EXPECT_EQ(got->first.Update.DebugMode, want->first.Update.DebugMode);
      EXPECT_EQ(got->second, want->second);
      // finishFrame takes the prepared frame by move, so every comparison of its fields has to
      // come before this point. The stream bytes compared below contain the JSON data as well,
      // which extends the check to the event's whole text.
      auto frame = finishFrame(std::move(got->first));
      auto want_frame = finishFrame(std::move(want->first));
      ASSERT_TRUE(frame.ok() && want_frame.ok());
      EXPECT_EQ((*frame)->SSE, (*want_frame)->SSE);
    }
  }

  // Broken framing fails like a decode would.
  const std::string whole = with_clock.SerializeAsString();
  // The inputs include a message cut short by three bytes and a whole one with a stray byte after
  // it. The explicit length 2 is needed for the string that begins with a zero byte, since a plain
  // literal would end there and give an empty string, which is a valid empty message.
  for (const std::string& broken : {whole.substr(0, whole.size() - 3), std::string("\x0a\x05\x10"),
                                    std::string("\x00\x01", 2), whole + "\x22"}) {
    GameEvent decoded;
    // The ordinary parser has to reject the input too, otherwise the case would not show that both
    // readers agree.
    EXPECT_FALSE(decoded.ParseFromString(broken));
    auto got = prepareFrame(broken, setup, false);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message(), "error marshalling event message: cannot decode the event");
  }
}

TEST(Frames, EventWithoutMemberIsRefused) {
  auto made = createFrame(std::make_shared<GameEvent>(), GameSetup(), false);
  ASSERT_FALSE(made.ok());
  // The error is checked by identity, which is what code can branch on, and below by its exact
  // text.
  EXPECT_TRUE(base::Is(made.error(), ErrUnknownEventType()));
  EXPECT_EQ(made.error().Message(), "unknown event type");
}

TEST(Frames, DataKeysComeInOrderWithHtmlCharactersEscaped) {
  auto event = std::make_shared<GameEvent>();
  event->mutable_game_snapshot()->mutable_home_team()->set_name("<b>&</b>");
  event->mutable_goal()->set_side(Team::AWAY);
  auto made = createFrame(event, GameSetup(), false);
  ASSERT_TRUE(made.ok());
  const std::string& data = *made->first->Data;
  EXPECT_EQ(data.find("<"), std::string::npos) << data;
  EXPECT_EQ(data.find(">"), std::string::npos) << data;
  EXPECT_EQ(data.find("&"), std::string::npos) << data;
  EXPECT_NE(data.find(R"(\u003cb\u003e\u0026\u003c/b\u003e)"), std::string::npos) << data;
  // nlohmann::json sorts object keys by default, so the parsed document cannot show the order in
  // which they were written. The order is therefore checked on offsets in the raw text, and the
  // parsed form serves for values only.
  const nlohmann::json doc = nlohmann::json::parse(data);
  std::vector<std::string> keys;
  const size_t positions[] = {data.find("\"game_event\""), data.find("\"time_remaining\""),
                              data.find("\"shot_time\""), data.find("\"debug_mode\""),
                              data.find("\"buffer_percentile\"")};
  for (size_t i = 1; i < std::size(positions); i++) EXPECT_LT(positions[i - 1], positions[i]) << data;
  EXPECT_EQ(doc["game_event"]["goal"]["side"], "AWAY");
  // The frame form writes defaults and null for absent messages.
  EXPECT_TRUE(doc["game_event"]["game_snapshot"]["ball"].is_null()) << data;
  EXPECT_EQ(doc["buffer_percentile"], 0);

  // A browser's very first frame: no type, a null event, empty clocks.
  EXPECT_EQ(MarshalUpdate(UpdateData{}),
            R"({"game_event":null,"time_remaining":"","shot_time":"","debug_mode":false,"buffer_percentile":0})");
}

// A stream entry is an optional event line, a data line and the blank line that ends it.
// Relabelling builds new stream bytes around another type but shares the pointer to the data text,
// so announcing a lost link does not serialise the last event again.
TEST(Frames, EventStreamBytesAreMadeOnceAndSharedByRelabels) {
  UpdateData update;
  update.TimeRemaining = "01:00";
  FramePtr goal = MakeFrame(nullptr, "goal", update, kStateUp);
  EXPECT_EQ(goal->SSE, "event:goal\ndata:" + *goal->Data + "\n\n");
  FramePtr first = MakeFrame(nullptr, "", UpdateData{}, "");
  EXPECT_EQ(first->SSE, "data:" + *first->Data + "\n\n") << "no event line for an empty type";
  FramePtr lost = Relabel(*goal, kConnectionLost, kStateDown);
  EXPECT_EQ(lost->Data, goal->Data) << "the very same data text";
  EXPECT_EQ(lost->SSE, "event:connection_lots\ndata:" + *goal->Data + "\n\n");
}

TEST(FrameQueue, TakeArmsTheWakerOnlyWhenEmptyAndCloseAlwaysWakes) {
  // Three slots are enough to tell an armed waker, a disarmed one and a full queue apart. The
  // counter below goes from 0 to 1 on the first push after an empty Take, and to 2 on Close.
  FrameQueue queue(3);
  int wakes = 0;
  queue.SetWaker([&wakes] { wakes++; });
  std::vector<FramePtr> out;
  FramePtr frame = MakeFrame(nullptr, "state_change", UpdateData{}, kStateUp);
  // Not armed yet: pushes wake nobody.
  ASSERT_TRUE(queue.TryPush(frame));
  ASSERT_TRUE(queue.TryPush(frame));
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(queue.Take(out, 1), FrameQueue::PopStatus::kFrame);
  EXPECT_EQ(queue.Take(out, 10), FrameQueue::PopStatus::kFrame);
  // Take appends to the vector instead of replacing its content: one frame from the first call,
  // limited to 1, and one from the second make two. Neither call found the queue empty, so the
  // waker is still not armed.
  EXPECT_EQ(out.size(), 2u);
  // Empty: armed, and the next push wakes once.
  EXPECT_EQ(queue.Take(out, 10), FrameQueue::PopStatus::kTimeout);
  ASSERT_TRUE(queue.TryPush(frame));
  ASSERT_TRUE(queue.TryPush(frame));
  // The first push used up the arming, so the second is silent. A reader has to drain the queue
  // until Take reports it empty before it can count on another wake.
  EXPECT_EQ(wakes, 1);
  // Full: refused, whatever the waker.
  ASSERT_TRUE(queue.TryPush(frame));
  EXPECT_FALSE(queue.TryPush(frame));
  queue.Close();
  // No Take has armed the waker since the last wake, yet closing calls it. Without that a reader
  // that is not waiting for a push could miss the end of its stream.
  EXPECT_EQ(wakes, 2);
  // What was queued is still handed out, then the end.
  out.clear();
  EXPECT_EQ(queue.Take(out, 10), FrameQueue::PopStatus::kFrame);
  EXPECT_EQ(out.size(), 3u);
  EXPECT_EQ(queue.Take(out, 10), FrameQueue::PopStatus::kClosed);
  // A waker taken away is never called again.
  FrameQueue other(3);
  other.SetWaker([&wakes] { wakes++; });
  EXPECT_EQ(other.Take(out, 1), FrameQueue::PopStatus::kTimeout);
  other.SetWaker(nullptr);
  ASSERT_TRUE(other.TryPush(frame));
  other.Close();
  EXPECT_EQ(wakes, 2);
}

// ---- A Broadcast service under the test's control ----

class FakeBroadcast final : public Broadcast::Service {
 public:
  // Serves one subscriber until the client cancels or the test ends the streams. Several calls can
  // run at once, each with its own position in the shared event log.
  grpc::Status OnEvent(grpc::ServerContext* context, const WatcherRequest* request,
                       grpc::ServerWriter<GameEvent>* writer) override {
    std::unique_lock lock(mu_);
    // A subscriber starts at the end of the log and gets nothing sent before it came. Tests
    // therefore wait for the subscription before they send, and a broker that reconnects is not
    // shown old events again.
    size_t next = events_.size();
    subscriptions_++;
    watcher_ids_.push_back(request->uuid());
    auto meta = context->client_metadata().find(kBrokerWatcherKey);
    // Metadata values are not zero-terminated, so the string is built from pointer and length. A
    // call without the key is recorded as an empty tag, which keeps the tags in step with the ids.
    watcher_tags_.push_back(meta == context->client_metadata().end() ? ""
                                                                        : std::string(meta->second.data(), meta->second.size()));
    changed_.notify_all();
    // Remembering the generation at the start lets EndStreams end the calls open at that moment,
    // while a call that arrives later picks up the new number and stays open.
    const int generation = generation_;
    for (;;) {
      // A cancelled call does not signal this condition variable, so the wait runs out every 20 ms
      // to let the cancellation be noticed.
      changed_.wait_for(lock, 20ms, [&] { return next < events_.size() || generation_ != generation; });
      if (context->IsCancelled() || generation_ != generation) return grpc::Status::OK;
      while (next < events_.size()) {
        // The event is copied while the lock is held, because Send may grow the vector and move
        // its elements as soon as the lock is released.
        GameEvent event = events_[next++];
        // Write can block when the client reads slowly. Holding the lock across it would stall
        // Send, EndStreams and the setup call along with it.
        lock.unlock();
        writer->Write(event);
        lock.lock();
      }
    }
  }
  grpc::Status GetGameSetup(grpc::ServerContext*, const WatcherRequest*, GameSetup* out) override {
    std::lock_guard lock(mu_);
    if (fail_setup_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "no setup for you");
    *out = setup_;
    return grpc::Status::OK;
  }

  void Send(const GameEvent& event) {
    std::lock_guard lock(mu_);
    events_.push_back(event);
    changed_.notify_all();
  }
  // Ends every open OnEvent call.
  void EndStreams() {
    // The open calls return OK, so the broker sees its stream end without an error status from the
    // service.
    std::lock_guard lock(mu_);
    generation_++;
    changed_.notify_all();
  }
  bool WaitSubscriptions(int n) {
    std::unique_lock lock(mu_);
    // The counter is raised under the same lock that fixes the subscriber's position in the log,
    // so once this returns true, events sent from then on reach that subscriber as long as its
    // call stays open.
    return changed_.wait_for(lock, 20s, [&] { return subscriptions_ >= n; });
  }
  void SetSetup(GameSetup setup, bool fail = false) {
    std::lock_guard lock(mu_);
    setup_ = std::move(setup);
    fail_setup_ = fail;
  }
  int Subscriptions() {
    std::lock_guard lock(mu_);
    return subscriptions_;
  }
  std::pair<std::string, std::string> Watcher(size_t i) {
    std::lock_guard lock(mu_);
    return {watcher_ids_.at(i), watcher_tags_.at(i)};
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Events are appended and not removed, which keeps the index each open call holds valid.
  std::vector<GameEvent> events_;
  // Counts the subscriptions ever made, not those open now. A reconnect therefore shows as 2.
  int subscriptions_ = 0;
  int generation_ = 0;
  std::vector<std::string> watcher_ids_, watcher_tags_;
  GameSetup setup_;
  bool fail_setup_ = false;
};

struct FakeServer {
  // The service is borrowed, not owned: it must outlive the server. Tests use this to restart a
  // server on the same port with the same service and its event log.
  explicit FakeServer(int port, FakeBroadcast& service) {
    grpc::ServerBuilder builder;
    // Port 0: in-process channels only.
    if (port != 0) builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
    builder.RegisterService(&service);
    server = builder.BuildAndStart();
  }
  ~FakeServer() {
    // The deadline matters because an OnEvent call stays open as long as its client does. After
    // one second gRPC cancels what is left, which the service loop notices through IsCancelled.
    // The server pointer is null if it could not be started.
    if (server) server->Shutdown(std::chrono::system_clock::now() + 1s);
  }
  std::unique_ptr<grpc::Server> server;
};

// With 50 ms turns and 6000 of them the match lasts 300 s. The clock texts expected in later tests
// follow from this: turn 1 leaves 299.95 s and shows "04:59".
GameSetup MatchSetup(bool dev_mode) {
  GameSetup setup;
  setup.set_dev_mode(dev_mode);
  setup.set_listening_duration(50);
  setup.set_game_duration(6000);
  setup.mutable_home_team()->set_name("Lions");
  setup.mutable_away_team()->set_name("Tigers");
  return setup;
}

// The callback picks the event's member. One that does nothing yields an event with a snapshot but
// no member, which a test below uses as an event that must not be shown.
GameEvent Event(int turn, void (*set)(GameEvent&)) {
  GameEvent event;
  event.mutable_game_snapshot()->set_turn(turn);
  set(event);
  return event;
}
GameEvent StateChange(int turn) { return Event(turn, [](GameEvent& e) { e.mutable_state_change(); }); }
GameEvent Goal(int turn) { return Event(turn, [](GameEvent& e) { e.mutable_goal(); }); }
GameEvent GameOver(int turn) { return Event(turn, [](GameEvent& e) { e.mutable_game_over(); }); }
GameEvent Joined(int turn) { return Event(turn, [](GameEvent& e) { e.mutable_new_player(); }); }
GameEvent Breakpoint(int turn) { return Event(turn, [](GameEvent& e) { e.mutable_breakpoint(); }); }

// The time is taken on the reading thread just after the frame left the queue, so differences
// between entries measure the broker's pacing as a browser would see it.
struct Received {
  FramePtr frame;
  Clock::time_point at;
};

// Pops frames of one browser queue on a thread of its own.
class Browser {
 public:
  explicit Browser(std::shared_ptr<FrameQueue> queue) : queue_(std::move(queue)) {
    thread_ = std::thread([this] {
      for (;;) {
        FramePtr frame;
        // Pop runs without the lock, so the test can inspect the frames meanwhile. Its 20 ms limit
        // bounds how long a stop request waits when no frames come.
        const auto status = queue_->Pop(20ms, frame);
        std::lock_guard lock(mu_);
        if (stop_) return;
        if (status == FrameQueue::PopStatus::kClosed) {
          closed_ = true;
          changed_.notify_all();
          return;
        }
        if (status == FrameQueue::PopStatus::kFrame) {
          frames_.push_back({frame, Clock::now()});
          changed_.notify_all();
        }
      }
    });
  }
  ~Browser() {
    {
      // The lock is confined to this block. Joining while holding it would deadlock, because the
      // reading thread needs the same mutex to see the stop flag.
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    thread_.join();
  }
  // The predicate runs with the lock held and must work on the vector it is given; calling Frames
  // from inside it would deadlock.
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(frames_); });
  }
  // Counts frames from the browser's first one on, not from the time of the call. Waiting for a
  // second occurrence therefore means passing 2.
  bool WaitType(const std::string& type, size_t count = 1) {
    return WaitFor([&](const std::vector<Received>& f) {
      return static_cast<size_t>(std::count_if(f.begin(), f.end(),
                                               [&](const Received& r) { return r.frame->Type == type; })) >= count;
    });
  }
  std::vector<Received> Frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Received> frames_;
  bool closed_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// A EventBroker running its task on a thread, stopped at the end.
class Running {
 public:
  Running(int port, EventBrokerOptions options, bool stays = true, base::Logger logger = base::Logger())
      : broker(Config{":" + std::to_string(port), true, stays, {}, {}}, logger, std::move(options)) {}
  void Start() {
    thread_ = std::thread([this] { result = broker.Start(); });
  }
  // Stop has to come before the join, since a broker that stays when disconnected keeps its Start
  // call running until it is told to end. The thread is not joinable if the test never started it,
  // and joining it then would throw.
  ~Running() {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
    broker.Stop(ctx);
    cancel();
    if (thread_.joinable()) thread_.join();
  }
  EventBroker broker;
  base::Error result;

 private:
  std::thread thread_;
};

// Short durations that still leave room for measurement: tests check for at least 550 ms after a
// goal against the 600 ms pause, and 180 ms against the 200 ms re-send delay. The capacities keep
// their defaults, on which the test with the stalled browser relies.
EventBrokerOptions Fast() {
  EventBrokerOptions o;
  o.ConnectTimeout = 500ms;
  o.RetryPause = 50ms;
  o.GoalPause = 600ms;
  o.StateChangesPerSecond = 50;
  o.ResendDelay = 200ms;
  return o;
}

// A broker following a fake server of a match in development mode or not.
struct Following {
  explicit Following(bool dev_mode, EventBrokerOptions options = Fast())
      : port(e2e::FreePort()), server(port, WithSetup(service, dev_mode)), r(port, std::move(options)) {}
  // Starts the broker; whether it subscribed to the server's events.
  bool Start() {
    r.Start();
    return service.WaitSubscriptions(1);
  }

  // The order of these members matters. The port and the service must exist before the server is
  // built from them, and destruction runs in reverse, so the broker is stopped first, then the
  // server, and the service goes last.
  const int port;
  FakeBroadcast service;
  FakeServer server;
  Running r;

 private:
  static FakeBroadcast& WithSetup(FakeBroadcast& service, bool dev_mode) {
    // Runs while the server member is being initialised, so the setup is in place before the first
    // client can ask for it.
    service.SetSetup(MatchSetup(dev_mode));
    return service;
  }
};

TEST(EventBroker, FirstFrameIsEmptyThenTheConnectionAndTheRealSetup) {
  const int port = e2e::FreePort();
  FakeBroadcast service;
  service.SetSetup(MatchSetup(false));
  Running r(port, Fast());

  // Before any connection: the empty frame, and the placeholder setup "down".
  Browser browser(r.broker.StreamEventsTo("teal_1"));
  ASSERT_TRUE(browser.WaitFor([](auto& f) { return !f.empty(); }));
  EXPECT_EQ(browser.Frames()[0].frame->Type, "");
  EXPECT_EQ(*browser.Frames()[0].frame->Data,
            R"({"game_event":null,"time_remaining":"","shot_time":"","debug_mode":false,"buffer_percentile":0})");
  auto placeholder = r.broker.GetGameConfig("teal_1");
  ASSERT_TRUE(placeholder.ok());
  EXPECT_EQ(placeholder->ConnectionState, "down");
  // Empty names and zero colour values are left out of the setup's JSON, so the placeholder is
  // reduced to nested empty objects. The frame form differs here, as it writes defaults.
  EXPECT_EQ(placeholder->GameSetup, R"({"home_team":{"colors":{"primary":{},"secondary":{}}},)"
                                    R"("away_team":{"colors":{"primary":{},"secondary":{}}}})");

  FakeServer server(port, service);
  r.Start();
  ASSERT_TRUE(browser.WaitType(kConnectionReestablished));
  ASSERT_TRUE(service.WaitSubscriptions(1));
  // The broker's subscription says who it is.
  EXPECT_EQ(service.Watcher(0), std::make_pair(std::string("frontend"), std::string("broker")));
  auto real = r.broker.GetGameConfig("teal_1");
  ASSERT_TRUE(real.ok());
  EXPECT_EQ(real->ConnectionState, "up");
  EXPECT_EQ(nlohmann::json::parse(real->GameSetup)["home_team"]["name"], "Lions");
  ASSERT_NE(r.broker.GetRemote(), nullptr);

  service.Send(Joined(1));
  ASSERT_TRUE(browser.WaitType("new_player"));
  const auto frames = browser.Frames();
  EXPECT_EQ(frames.back().frame->ConnectionState, "up");
  // (6000 - 1) turns of 50 ms are 299.95 s. The value also proves that the clocks now use the
  // setup read from the server, not the placeholder.
  EXPECT_EQ(frames.back().frame->Update.TimeRemaining, "04:59");
}

TEST(EventBroker, FailedSetupReadLeavesNoSetup) {
  const int port = e2e::FreePort();
  FakeBroadcast service;
  service.SetSetup(MatchSetup(false), /*fail=*/true);
  FakeServer server(port, service);
  auto sink = std::make_shared<base::MemorySink>();
  Running r(port, Fast(), true, base::Logger(sink));
  r.Start();
  // The log line marks the end of a failed attempt. Asking for the setup earlier could still find
  // the placeholder from before the first connection.
  ASSERT_TRUE(sink->WaitFor("failure on connecting to the game server", 20s));
  auto set = r.broker.GetGameConfig("x");
  ASSERT_FALSE(set.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(set.error().Message().rfind("error marshalling event message: ", 0), 0u) << set.error().Message();
  EXPECT_EQ(r.broker.GetRemote(), nullptr);
}

// Outside development mode a goal holds the frames after it and state
// changes are paced. In development mode nothing waits: with a goal pause and
// a pace that would hold the frames far longer than the test waits, every
// frame still comes, in order.
TEST(EventBroker, PacingOutsideDevelopmentModeOnly) {
  EventBrokerOptions stalling = Fast();
  // One hour between frames exceeds the 20 s limit of the waits by far, so a single pause applied
  // in development mode makes the test fail instead of merely slowing it down.
  stalling.GoalPause = 1h;
  stalling.StateChangesPerSecond = 1.0 / 3600;
  for (bool dev_mode : {false, true}) {
    SCOPED_TRACE(dev_mode ? "development mode" : "normal mode");
    Following f(dev_mode, dev_mode ? stalling : Fast());
    // The browser registers before the broker starts, so it sees the goal and every state change
    // after it.
    Browser browser(f.r.broker.StreamEventsTo("b"));
    ASSERT_TRUE(f.Start());
    f.service.Send(Goal(10));
    for (int i = 0; i < 30; i++) f.service.Send(StateChange(11 + i));
    ASSERT_TRUE(browser.WaitType("state_change", 30));
    const auto frames = browser.Frames();
    auto goal = std::find_if(frames.begin(), frames.end(), [](const Received& r) { return r.frame->Type == "goal"; });
    ASSERT_NE(goal, frames.end());
    const auto first_change = goal + 1;
    ASSERT_NE(first_change, frames.end());
    if (dev_mode) {
      std::vector<int> turns;
      for (auto f = first_change; f != frames.end(); ++f) {
        if (f->frame->Type != "state_change") continue;
        turns.push_back(nlohmann::json::parse(*f->frame->Data)["game_event"]["game_snapshot"]["turn"].get<int>());
      }
      ASSERT_EQ(turns.size(), 30u);
      for (int i = 0; i < 30; i++) EXPECT_EQ(turns[i], 11 + i);
    } else {
      // The pause set by Fast is 600 ms, and 50 ms are allowed for the delay between the broker
      // handing over the goal and the browser thread noting its time. The check below likewise
      // asks for 500 of the nominal 580 ms.
      EXPECT_GE(first_change->at - goal->at, 550ms);
      // 30 changes at 50 a second: 29 intervals of 20 ms after the first.
      EXPECT_GE(frames.back().at - first_change->at, 500ms);
    }
  }
}

TEST(EventBroker, FullBufferDropsOnlyTheOldestStateChanges) {
  EventBrokerOptions options = Fast();
  // Ten slots are far fewer than the frames sent during the pause. The browser's queue and the
  // pace are set generously, so that losses come from this buffer and not from a dropped browser.
  options.BufferCapacity = 10;
  options.ConsumerCapacity = 1000;
  options.StateChangesPerSecond = 1000;
  options.GoalPause = 1500ms;
  Following f(false, options);
  Browser browser(f.r.broker.StreamEventsTo("b"));
  ASSERT_TRUE(f.Start());
  // The goal holds the draining loop while 60 frames arrive.
  f.service.Send(Goal(1));
  for (int i = 0; i < 25; i++) f.service.Send(StateChange(2 + i));
  f.service.Send(Joined(30));
  for (int i = 0; i < 25; i++) f.service.Send(StateChange(31 + i));
  f.service.Send(GameOver(60));
  ASSERT_TRUE(browser.WaitType("game_over"));
  const auto frames = browser.Frames();
  std::vector<uint32_t> changes;
  bool joined = false;
  for (const auto& f : frames) {
    if (f.frame->Type == "new_player") joined = true;
    if (f.frame->Type == "state_change") changes.push_back(nlohmann::json::parse(*f.frame->Data)["game_event"]["game_snapshot"]["turn"].get<uint32_t>());
  }
  EXPECT_TRUE(joined);
  // At most the buffer's worth survived, and they are the newest.
  EXPECT_LE(changes.size(), 10u);
  ASSERT_FALSE(changes.empty());
  // The second batch starts at turn 31 and has 25 changes, so its last one is turn 55. It must
  // survive, because older state changes make room for newer ones.
  EXPECT_EQ(changes.back(), 55u);
}

TEST(EventBroker, BrowserThatStopsReadingIsDroppedAndGetsTheLastFrameFirstOnReturn) {
  // Development mode switches the pacing off, so 99 state changes pass at once.
  Following f(true);
  Running& r = f.r;
  auto stalled = r.broker.StreamEventsTo("slow_1");
  Browser reader(r.broker.StreamEventsTo("fast_1"));
  ASSERT_TRUE(f.Start());
  // The stalled queue holds the empty frame and the connection frame: 98
  // more fill it, the next one drops it.
  for (int i = 0; i < 98; i++) f.service.Send(StateChange(i + 1));
  ASSERT_TRUE(reader.WaitType("state_change", 98));
  EXPECT_FALSE(stalled->Closed());
  f.service.Send(StateChange(99));
  ASSERT_TRUE(reader.WaitType("state_change", 99));
  // The drop follows the fan-out of that frame.
  const auto until = Clock::now() + 10s;
  while (!stalled->Closed() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(stalled->Closed());
  // The refused frame was not queued, and closing did not discard the 100 frames already there.
  EXPECT_EQ(stalled->Size(), 100u);
  EXPECT_EQ(r.broker.ConsumerCount(), 1u);

  auto back = r.broker.StreamEventsTo("slow_1");
  FramePtr first;
  ASSERT_EQ(back->Pop(1s, first), FrameQueue::PopStatus::kFrame);
  EXPECT_EQ(first->Type, "state_change");
  EXPECT_EQ(nlohmann::json::parse(*first->Data)["game_event"]["game_snapshot"]["turn"], 99);
}

TEST(EventBroker, AnEndedStreamFreesItsQueueButNotANewerOne) {
  // The task is not started, which shows that registering and removing browsers needs no
  // connection.
  EventBroker broker(Config{":1", true, false, {}, {}}, base::Logger());
  // Browsers that came once and left hold nothing.
  for (int i = 0; i < 1000; i++) {
    const std::string id = "once_" + std::to_string(i);
    broker.StopStreamingTo(id, broker.StreamEventsTo(id));
  }
  EXPECT_EQ(broker.ConsumerCount(), 0u);
  // The end of an older stream under the same id leaves the newer one fed.
  auto old_queue = broker.StreamEventsTo("twice_1");
  auto new_queue = broker.StreamEventsTo("twice_1");
  // Opening a stream under an id already in use closes the queue registered before, so one id has
  // at most one queue that is fed.
  EXPECT_TRUE(old_queue->Closed());
  broker.StopStreamingTo("twice_1", old_queue);
  EXPECT_EQ(broker.ConsumerCount(), 1u);
  EXPECT_FALSE(new_queue->Closed());
}

TEST(EventBroker, SetupRequestResendsTheLastFrameASecondLater) {
  Following f(true);
  Running& r = f.r;
  Browser browser(r.broker.StreamEventsTo("b"));
  ASSERT_TRUE(f.Start());
  f.service.Send(Joined(7));
  ASSERT_TRUE(browser.WaitType("new_player"));
  // Taken before the request, so the measured gap covers the whole delay and cannot come out
  // shorter than it.
  const auto asked = Clock::now();
  ASSERT_TRUE(r.broker.GetGameConfig("b").ok());
  ASSERT_TRUE(r.broker.GetGameConfig("nobody").ok());  // no queue: nothing happens
  ASSERT_TRUE(browser.WaitType("new_player", 2));
  const auto frames = browser.Frames();
  EXPECT_GE(frames.back().at - asked, 180ms);
  // Pointers are compared: the re-send hands out the very same frame object, not a new one with
  // equal content.
  EXPECT_EQ(frames.back().frame, frames[frames.size() - 2].frame);
}

TEST(EventBroker, ServerRestartIsAnnouncedAndResetsTheDebugFlag) {
  const int port = e2e::FreePort();
  FakeBroadcast service;
  service.SetSetup(MatchSetup(true));
  Running r(port, Fast());
  Browser one(r.broker.StreamEventsTo("one"));
  Browser two(r.broker.StreamEventsTo("two"));
  auto server = std::make_unique<FakeServer>(port, service);
  r.Start();
  ASSERT_TRUE(service.WaitSubscriptions(1));
  service.Send(Breakpoint(40));
  ASSERT_TRUE(one.WaitType("breakpoint"));
  ASSERT_TRUE(two.WaitType("breakpoint"));
  // Kept as the text the lost-link frame must repeat, so that a browser still has the last picture
  // while the link is down.
  const std::string last_picture = *one.Frames().back().frame->Data;
  EXPECT_TRUE(one.Frames().back().frame->Update.DebugMode);

  // Ending the streams first lets the open call return by itself, so shutting the server down need
  // not wait for its one second deadline.
  service.EndStreams();
  server.reset();
  for (Browser* b : {&one, &two}) {
    ASSERT_TRUE(b->WaitType(kConnectionLost));
    auto frames = b->Frames();
    auto lost = std::find_if(frames.begin(), frames.end(),
                             [](const Received& f) { return f.frame->Type == kConnectionLost; });
    EXPECT_EQ(*lost->frame->Data, last_picture);
    EXPECT_EQ(lost->frame->ConnectionState, "down");
  }
  server = std::make_unique<FakeServer>(port, service);
  // The first connection was announced with this type too, hence the count of 2.
  for (Browser* b : {&one, &two}) ASSERT_TRUE(b->WaitType(kConnectionReestablished, 2));
  ASSERT_TRUE(service.WaitSubscriptions(2));
  service.Send(StateChange(41));
  ASSERT_TRUE(one.WaitType("state_change"));
  // The breakpoint came in before the restart and no release followed. The flag is off because a
  // new connection cycle starts with it cleared.
  EXPECT_FALSE(one.Frames().back().frame->Update.DebugMode);
  EXPECT_EQ(one.Frames().back().frame->ConnectionState, "up");
}

// A broker of the server's own process never dials its address to follow
// the match (nobody listens there). It waits for the server to serve, reads
// the setup in-process, and makes no OnEvent call: it subscribes once a
// cycle, after the setup was read, takes each event before the deliverer's
// call returns (the broadcaster's feeder must never wait for it), makes the
// same frames of them as of a stream's, and ends the subscription when it
// is stopped.
TEST(EventBroker, LocalEventsComeFromTheSubscriptionNotAnEventCall) {
  FakeBroadcast service;
  service.SetSetup(MatchSetup(true));  // development mode: nothing is paced
  std::mutex mu;
  std::condition_variable changed;
  std::unique_ptr<FakeServer> server;
  int asked = 0;
  Config config{":" + std::to_string(e2e::FreePort()), true, true, {}, {}};
  // Stands in for the host's in-process calls: it returns false without running the function while
  // there is no server. The function runs with the mutex held, so the server cannot be replaced
  // underneath it.
  config.LocalCalls = [&](const std::function<void(const std::shared_ptr<grpc::Channel>&)>& start) {
    std::lock_guard lock(mu);
    asked++;
    if (!server || !server->server) return false;
    start(server->server->InProcessChannel(grpc::ChannelArguments()));
    return true;
  };
  std::shared_ptr<rules::EventListener> listener;
  int subscribed = 0, ended = 0;
  // Hands the broker's listener to the test, which then plays the broadcaster. The returned
  // function ends the subscription and here just counts its calls.
  config.LocalEvents = [&](std::shared_ptr<rules::EventListener> l) -> std::function<void()> {
    std::lock_guard lock(mu);
    listener = std::move(l);
    subscribed++;
    changed.notify_all();
    return [&] {
      std::lock_guard lock(mu);
      ended++;
    };
  };
  EventBroker broker(config, base::Logger(), Fast());
  Browser browser(broker.StreamEventsTo("b"));
  std::thread task([&] { EXPECT_TRUE(broker.Start().ok()); });

  // No server yet: the attempt keeps asking until it times out, and the
  // browsers hear that the link is down.
  ASSERT_TRUE(browser.WaitType(kConnectionLost));
  {
    std::lock_guard lock(mu);
    // More than one question shows that the attempt polls for the server until the timeout. No
    // subscription may exist yet, because that comes after the setup was read.
    EXPECT_GT(asked, 1);
    EXPECT_EQ(subscribed, 0);
  }
  EXPECT_EQ(broker.GetGameConfig("b")->ConnectionState, "down");
  {
    std::lock_guard lock(mu);
    server = std::make_unique<FakeServer>(0, service);  // no port
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return subscribed == 1; }));
  }
  ASSERT_TRUE(browser.WaitType(kConnectionReestablished));
  EXPECT_EQ(nlohmann::json::parse(broker.GetGameConfig("b")->GameSetup)["home_team"]["name"], "Lions");
  // The stub exists although nobody listens on the configured port, since its channel connects
  // when first used.
  EXPECT_NE(broker.GetRemote(), nullptr);
  EXPECT_EQ(listener->HowToDeliver(), rules::EventListener::Delivery::kStart);

  // Turn 1200 leaves 4800 x 50 ms = 240 s, or "04:00", and 300 turns are 15 s. The next event, at
  // turn 1201, leaves 239.95 s and shows "03:59"; it has no shot clock and falls back to "00".
  GameEvent paused = Breakpoint(1200);
  paused.mutable_game_snapshot()->mutable_shot_clock()->set_remaining_turns(300);
  const GameEvent events[] = {paused, StateChange(1201), Event(1202, [](GameEvent&) {}),  // no member: not shown
                              Event(1203, [](GameEvent& e) { e.mutable_debug_released(); }), GameOver(6000)};
  int taken = 0;
  for (const GameEvent& event : events) {
    listener->StartSend(proto::Freeze(event), [&taken](base::Error err) {
      EXPECT_FALSE(err) << err.Message();
      taken++;
    });
    // The pointer difference is the index of the event, so after the first one exactly one
    // completion is expected. The event without a member counts too: it is taken without an error
    // although no frame comes of it.
    EXPECT_EQ(taken, static_cast<int>(&event - events) + 1) << "taken before the call returns";
  }
  ASSERT_TRUE(browser.WaitType("game_over"));
  struct Want {
    const char* type;
    bool debug;
    const char* time_remaining;
    const char* shot_time;
  };
  const Want want[] = {{"breakpoint", true, "04:00", "15"},
                       {"state_change", true, "03:59", "00"},
                       {"debug_released", false, "03:59", "00"},
                       {"game_over", false, "00:00", "00"}};
  std::vector<Received> shown;
  // The empty first frame and the connection frames are filtered out, because the match frames are
  // what the table describes.
  for (const Received& r : browser.Frames()) {
    const std::string& type = r.frame->Type;
    if (type != kConnectionLost && type != kConnectionReestablished && !type.empty()) shown.push_back(r);
  }
  ASSERT_EQ(shown.size(), std::size(want));
  for (size_t i = 0; i < shown.size(); i++) {
    SCOPED_TRACE(want[i].type);
    const FrontEndUpdate& frame = *shown[i].frame;
    EXPECT_EQ(frame.Type, want[i].type);
    EXPECT_EQ(frame.Update.DebugMode, want[i].debug);
    EXPECT_EQ(frame.Update.TimeRemaining, want[i].time_remaining);
    EXPECT_EQ(frame.Update.ShotTime, want[i].shot_time);
    EXPECT_EQ(frame.ConnectionState, "up");
  }
  EXPECT_EQ(nlohmann::json::parse(*shown[0].frame->Data)["game_event"]["game_snapshot"]["turn"], 1200);
  EXPECT_EQ(service.Subscriptions(), 0) << "no OnEvent call";

  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(broker.Stop(ctx).ok());
  cancel();
  task.join();
  std::lock_guard lock(mu);
  server.reset();
  EXPECT_EQ(subscribed, 1);
  EXPECT_EQ(ended, 1);
  // A delivery already under way when the subscription ended still
  // completes, into nothing.
  listener->StartSend(proto::Freeze(StateChange(1300)), [&taken](base::Error err) {
    EXPECT_FALSE(err);
    taken++;
  });
  // The five events above and this late one make six completions. The deliverer gets its answer
  // even after the broker was stopped, so it is not left waiting.
  EXPECT_EQ(taken, static_cast<int>(std::size(events)) + 1);
}

TEST(EventBroker, StopWithExpiredTokenReportsTheUnsafeClose) {
  const int port = e2e::FreePort();  // nobody listens
  EventBrokerOptions options = Fast();
  // With nobody listening, the long timeout keeps the broker inside its connection attempt, so a
  // stop whose time has already run out cannot find the task finished.
  options.ConnectTimeout = 3s;
  Running r(port, options);
  auto queue = r.broker.StreamEventsTo("b");
  r.Start();
  auto [expired, cancel] = base::Context::WithTimeout(base::Context::Background(), 0ms);
  const base::Error err = r.broker.Stop(expired);
  cancel();
  EXPECT_EQ(err.Message(), "http binder was not able to close all connections safely: context deadline exceeded");
  EXPECT_TRUE(base::Is(err, base::Context::DeadlineExceeded()));
  // A stop that ran out of time leaves the browsers' queues open. They are closed by the later
  // stop that completes, so calling Stop again after a failure is valid.
  EXPECT_FALSE(queue->Closed());

  // A stop with time enough ends the task and every browser's queue.
  auto [ctx, cancel2] = base::Context::WithTimeout(base::Context::Background(), 10s);
  EXPECT_TRUE(r.broker.Stop(ctx).ok());
  cancel2();
  EXPECT_TRUE(queue->Closed());
}

TEST(EventBroker, GivesUpAfterTheAttemptsWhenNotStaying) {
  const int port = e2e::FreePort();
  EventBrokerOptions options = Fast();
  options.ConnectTimeout = 50ms;
  options.RetryPause = 10ms;
  options.MaxAttempts = 3;
  // The third value switches off staying when disconnected, which puts the limit of three attempts
  // in a row into effect.
  EventBroker broker(Config{":" + std::to_string(port), true, false, {}, {}}, base::Logger(), options);
  // Runs on the test's own thread, since Start returns by itself here once the attempts are used
  // up.
  const base::Error err = broker.Start();
  EXPECT_TRUE(base::Is(err, ErrNotConnected())) << err.Message();
  // The loss is recorded as the last update even with no browser registered, so one that comes
  // later would start with it.
  EXPECT_EQ(broker.LastUpdate()->Type, kConnectionLost);
}

}  // namespace
}  // namespace kavex::frontend
