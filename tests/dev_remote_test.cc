// The remote control against a real match in development mode: the state
// machine, the referee, the debugger, the Game endpoint and the broadcaster
// on one gRPC host, wired as the program wires them, with 22 simple bots on
// their own connections, a watcher, and the Remote service as a tool uses it.
//
// Durations are short (listening windows of a few tens of milliseconds, the
// step limit and the longest pause injected); waits are on events, with
// generous bounds. A few checks that the match is *not* moving wait a
// stretch of many listening windows for an event that must not come.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/listener.h"
#include "broadcast.grpc.pb.h"
#include "dev/controller.h"
#include "dev/debugger.h"
#include "events/broadcaster.h"
#include "events/diffuser.h"
#include "field/match.h"
#include "match/states.h"
#include "proto/snapshot.h"
#include "referee/referee.h"
#include "remote.grpc.pb.h"
#include "server.grpc.pb.h"
#include "endpoint/game_endpoint.h"
#include "endpoint/grpc_host.h"
#include "support/bots.h"
#include "support/channel.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using namespace std::chrono_literals;
using BP = EventDebugBreakpoint;
using e2e::kWait;
// A stretch of many listening windows in which a held match must not move.
constexpr auto kQuiet = 500ms;

using e2e::IsStateChangeTo;
// A short name bound by reference to the shared helper, since nearly every wait below tests an
// event for a change to one given state.
constexpr auto& IsState = IsStateChangeTo;

// The presence check has to come first: reading an unset message field yields its default
// instance, so without it an event with no breakpoint could match the kind whose value is the
// enum's default.
bool IsBreakpoint(const GameEvent& e, BP::Breakpoint kind) {
  return e.has_breakpoint() && e.breakpoint().breakpoint() == kind;
}

// What a test may vary about its match. Tests set these with designated initializers such as
// {.step_limit = 300ms, .join = false}, which must follow the order of declaration, so moving a
// field can break the callers.
struct Settings {
  std::string listening_mode = config::kListeningRush;
  base::Duration listening = 40ms;
  base::Duration waiting = 120s;  // the 22nd join ends the first waiting
  // How long a step command waits for the match to be held before it answers DEADLINE_EXCEEDED.
  base::Duration step_limit = 20s;
  // How long a hold lasts before the match goes on by itself. It must stay well above kQuiet, or a
  // hold could run out while StaysHeldAfter is watching it.
  base::Duration longest_pause = 60s;
  // When false the match stays in WAITING until the test calls JoinAll itself.
  bool join = true;
};

// Runs the server inside the test process. A test calls StartMatch once, sends commands through
// remote_stub_ and judges their effect by the events watcher_ has recorded; an index into that
// record marks a point in the match, from which later searches start.
class DevMatchTest : public ::testing::Test {
 protected:
  // Builds the parts from the broadcaster upwards, as each takes references to those before it,
  // then serves them, and starts the match only when the watcher is subscribed. It returns after
  // the WAITING state was seen and, unless told otherwise, the bots were created.
  void StartMatch(const Settings& s) {
    config_.DevMode = true;
    config_.StartingMode = config::kStartNoWait;
    config_.ListeningMode = s.listening_mode;
    config_.ListeningDuration = s.listening;
    config_.GetReadyDuration = 1ms;
    config_.WaitingDuration = s.waiting;

    broadcaster_ = events::NewBroadcaster(base::Logger(), config_);
    diffuser_ = std::make_unique<events::Diffuser>(*broadcaster_);
    referee_ = referee::NewMutator(base::Logger());
    // Set before the match thread exists, so the locker is in place before the match sends its
    // first event. It is a plain pointer; referee_ keeps the ownership.
    diffuser_->SetSnapshotLocker(referee_.get());
    snapshot_ = match::InitialSnapshot(config_);
    // The remote gets the same snapshot, debugger and referee as the match below. That sharing is
    // how a command reaches the match: a changed turn or position is what the match plays on, and
    // a hold asked of the debugger is where it stops.
    remote_ = std::make_unique<dev::Remote>(snapshot_, debugger_, *referee_, base::Logger(),
                                            dev::RemoteOptions{.StepLimit = s.step_limit});
    match::MatchOptions options;
    options.BreakpointWait = s.longest_pause;
    match_ = match::NewMatch(base::Logger(), base::Logger(), snapshot_, *diffuser_, *referee_, config_, debugger_,
                               *broadcaster_, options);
    game_ = std::make_unique<endpoint::GameEndpoint>(base::Logger(), *match_, tracker_);
    // All four services share one host and so one address: bots, watcher and remote control differ
    // only in the connection they use.
    host_ = std::make_unique<endpoint::GrpcHost>(std::vector<grpc::Service*>{game_->GameService(), game_->HealthService(),
                                                                           broadcaster_->Service(), remote_.get()},
                                               *game_, tracker_);
    // Port 0 lets the system choose a free port, so that tests running at the same time don't
    // collide. The number chosen is read back from the listener for the clients' address.
    auto listener = base::Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = std::move(*listener);
    target_ = "127.0.0.1:" + std::to_string(listener_->Port());
    serve_ = std::thread([this] { host_->Serve(*listener_); });

    // The subscription must stand before the match starts. Otherwise the first WAITING event could
    // be missed, and the wait for it below would fail.
    watcher_ = std::make_unique<e2e::Watcher>(target_, std::string("dev-remote-test"));
    ASSERT_TRUE(watcher_->WaitSubscribed());
    remote_stub_ = Remote::NewStub(e2e::OwnChannel(target_));
    // The match gets a thread of its own, which leaves the test's thread free to send commands
    // while turns are played. TearDown joins it.
    match_thread_ = std::thread([this] { match_->Start(); });
    ASSERT_TRUE(watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::WAITING); }));
    if (s.join) JoinAll();
  }

  // The bots get a pointer to policy_, not a copy, so a test can change their behaviour in the
  // middle of a match. The policy must therefore outlive them.
  void JoinAll() { bots_ = std::make_unique<e2e::BotSquad>(target_, &policy_); }

  // Takes things down in the order of their dependence: first the match, then the serving thread,
  // then the clients, and last the services and the match object that the host and the endpoint
  // refer to.
  void TearDown() override {
    if (match_thread_.joinable()) {
      // Whatever the test left held or listening goes on, so the stop is
      // seen at the next step.
      auto stopped = std::async(std::launch::async, [this] {
        // Stop runs on another thread because it may have to wait for a match that is held or
        // listening, and this thread is needed to set that match going again.
        match_->Stop(base::Context::WithTimeout(base::Context::Background(), kWait).first);
      });
      // Released again every 10 ms rather than once: after one release the match may still open
      // another window, and in the remote listening mode that window would stay open until
      // somebody ends it.
      while (stopped.wait_for(10ms) != std::future_status::ready) {
        debugger_.Close();
        debugger_.ResumeListeningPhase();
      }
      match_thread_.join();
    }
    if (host_) {
      // Stopping the host lets Serve return; the join after it would otherwise wait for ever.
      host_->Stop();
      serve_.join();
    }
    bots_.reset();
    watcher_.reset();
    remote_stub_.reset();
    // The host was built from raw pointers to the services of remote_, game_ and broadcaster_, so
    // it goes before them. In the same way game_ goes before match_, which it refers to.
    host_.reset();
    remote_.reset();
    game_.reset();
    match_.reset();
  }

  // Sends one blocking call. Only Response is named by the caller; the other types follow from the
  // arguments. A failed call is recorded as a test failure and an empty response is returned, so
  // the test goes on. A command that was refused is not a failed call: its verdict is in the
  // response's own code.
  template <typename Response, typename Request, typename Method>
  Response Ask(Method method, const Request& request) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 2 * kWait);
    Response response;
    // The member pointer is applied to the raw pointer because unique_ptr has no ->* operator.
    grpc::Status status = (remote_stub_.get()->*method)(&ctx, request, &response);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    return response;
  }
  CommandResponse NextTurn() { return Ask<CommandResponse>(&Remote::Stub::NextTurn, NextTurnRequest()); }
  CommandResponse NextOrder() { return Ask<CommandResponse>(&Remote::Stub::NextOrder, NextOrderRequest()); }
  // One call for both directions: on a running match it asks for a hold, on a held one it releases
  // it. A test has to know which state the match is in to know what this does.
  CommandResponse Pause() { return Ask<CommandResponse>(&Remote::Stub::PauseOrResume, PauseResumeRequest()); }
  // Returned by value on purpose: the accessor gives a reference into the temporary response,
  // which is gone when this returns.
  GameSnapshot Snapshot() {
    return Ask<GameSnapshotResponse>(&Remote::Stub::GetGameSnapshot, GameSnapshotRequest()).game_snapshot();
  }
  // With no `to` the position field stays unset, which differs from a position of (0, 0): the
  // server can tell that no move was asked for.
  CommandResponse MovePlayer(Team::Side side, uint32_t number, std::optional<std::pair<int, int>> to) {
    PlayerProperties request;
    request.set_side(side);
    request.set_number(number);
    if (to) {
      request.mutable_position()->set_x(to->first);
      request.mutable_position()->set_y(to->second);
    }
    return Ask<CommandResponse>(&Remote::Stub::SetPlayerProperties, request);
  }

  // Waits until the match has begun listening at `turn` or later.
  void AwaitTurn(uint32_t turn) {
    ASSERT_TRUE(watcher_->Await([turn](const GameEvent& e) {
      return IsState(e, GameSnapshot::LISTENING) && e.game_snapshot().turn() >= turn;
    }));
  }
  // The index of the breakpoint event of `kind` at `turn`.
  std::optional<size_t> AwaitBreakpoint(BP::Breakpoint kind, uint32_t turn, size_t from = 0) {
    // Pass `from` when the same kind of breakpoint may have come before: the search includes that
    // index, so "after event i" is i + 1. The result is empty if no such event comes in time.
    return watcher_->Await(
        [&](const GameEvent& e) { return IsBreakpoint(e, kind) && e.game_snapshot().turn() == turn; }, from);
  }
  // True when nothing but breakpoint events came after event `index` for a
  // stretch of many listening windows: the match is held.
  bool StaysHeldAfter(size_t index) {
    // With the default window of 40 ms, the 500 ms of kQuiet would hold about twelve windows, so a
    // match that was running would show itself. An event already recorded after `index` counts as
    // well.
    return !watcher_->Await([](const GameEvent& e) { return !e.has_breakpoint(); }, index + 1, kQuiet);
  }

  e2e::BotPolicy policy_;
  config::Configuration config_;
  // Members are destroyed in reverse order of declaration, so whatever TearDown leaves is released
  // users first: diffuser_, which refers to broadcaster_, goes before it. Keep that order when
  // adding a part.
  std::unique_ptr<events::Broadcaster> broadcaster_;
  std::unique_ptr<events::Diffuser> diffuser_;
  std::unique_ptr<referee::Referee> referee_;
  std::shared_ptr<GameSnapshot> snapshot_;
  // Held by value and declared before remote_ and match_, both of which refer to it.
  dev::BreakpointDebugger debugger_;
  std::unique_ptr<dev::Remote> remote_;
  std::unique_ptr<match::Match> match_;
  std::shared_ptr<endpoint::ConnectionTracker> tracker_ = std::make_shared<endpoint::ConnectionTracker>();
  std::unique_ptr<endpoint::GameEndpoint> game_;
  std::unique_ptr<endpoint::GrpcHost> host_;
  std::unique_ptr<base::Listener> listener_;
  std::string target_;
  // Both threads must be joined before the fixture is destroyed: destroying a joinable std::thread
  // terminates the whole program.
  std::thread serve_;
  std::thread match_thread_;
  std::unique_ptr<e2e::Watcher> watcher_;
  std::unique_ptr<Remote::Stub> remote_stub_;
  std::unique_ptr<e2e::BotSquad> bots_;
};

// Development mode by itself must not disturb a match: thirty turns go by with neither a hold nor
// a release among the events.
TEST_F(DevMatchTest, WithoutCommandsNoBreakpointIsAnnounced) {
  StartMatch({});
  AwaitTurn(30);
  for (const GameEvent& e : watcher_->Events()) {
    EXPECT_FALSE(e.has_breakpoint() || e.has_debug_released()) << e.ShortDebugString();
  }
}

TEST_F(DevMatchTest, NextTurnHoldsARunningMatchAtItsNextTurn) {
  StartMatch({});
  AwaitTurn(3);
  CommandResponse held = NextTurn();
  ASSERT_EQ(held.code(), CommandResponse::SUCCESS) << held.details();
  EXPECT_EQ(held.details(), "");
  EXPECT_EQ(held.game_snapshot().state(), GameSnapshot::PLAYING);
  // The turn is taken from the answer, since the match kept running after AwaitTurn(3) and may
  // have been held at turn 3 or any later one.
  const uint32_t turn = held.game_snapshot().turn();
  auto bp = AwaitBreakpoint(BP::TURN, turn);
  ASSERT_TRUE(bp);
  EXPECT_EQ(watcher_->At(*bp).event.game_snapshot().state(), GameSnapshot::PLAYING);
  EXPECT_TRUE(StaysHeldAfter(*bp));
  GameSnapshot now = Snapshot();
  EXPECT_EQ(now.turn(), turn);
  EXPECT_EQ(now.state(), GameSnapshot::PLAYING);
}

TEST_F(DevMatchTest, NextTurnOnAHeldMatchPlaysExactlyOneTurn) {
  StartMatch({});
  AwaitTurn(3);
  CommandResponse first = NextTurn();
  ASSERT_EQ(first.code(), CommandResponse::SUCCESS);
  const uint32_t turn = first.game_snapshot().turn();
  auto first_bp = AwaitBreakpoint(BP::TURN, turn);
  ASSERT_TRUE(first_bp);

  CommandResponse second = NextTurn();
  ASSERT_EQ(second.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(second.game_snapshot().turn(), turn + 1);
  EXPECT_EQ(second.game_snapshot().state(), GameSnapshot::PLAYING);
  // The search starts behind the first breakpoint, so its index also bounds the list of events
  // taken below.
  auto second_bp = AwaitBreakpoint(BP::TURN, turn + 1, *first_bp + 1);
  ASSERT_TRUE(second_bp);

  // Released at the end of the held turn, one listening and playing step,
  // held again.
  std::vector<GameEvent> between = watcher_->Events(*first_bp + 1, *second_bp);
  // Both breakpoints are left out, as the range includes its start but not its end. Held at turn
  // 4, for example, the events between are the release, LISTENING 5 and PLAYING 5. The count is
  // asserted because the lines below index the list.
  ASSERT_EQ(between.size(), 3u);
  EXPECT_TRUE(between[0].has_debug_released());
  EXPECT_TRUE(IsState(between[1], GameSnapshot::LISTENING));
  EXPECT_EQ(between[1].game_snapshot().turn(), turn + 1);
  EXPECT_TRUE(IsState(between[2], GameSnapshot::PLAYING));
  EXPECT_TRUE(StaysHeldAfter(*second_bp));
}

TEST_F(DevMatchTest, NextOrderSkipsTurnsWithoutOrderSets) {
  policy_.from_turn = std::numeric_limits<uint32_t>::max();  // no orders for now
  StartMatch({});
  AwaitTurn(3);
  CommandResponse held = NextTurn();
  ASSERT_EQ(held.code(), CommandResponse::SUCCESS);
  const uint32_t turn = held.game_snapshot().turn();
  auto turn_bp = AwaitBreakpoint(BP::TURN, turn);
  ASSERT_TRUE(turn_bp);

  // The bots send orders again from two turns on: turns `turn` and `turn+1`
  // have no order set and are played without stopping.
  policy_.from_turn = turn + 2;
  CommandResponse order = NextOrder();
  ASSERT_EQ(order.code(), CommandResponse::SUCCESS) << order.details();
  EXPECT_EQ(order.game_snapshot().turn(), turn + 2);
  EXPECT_EQ(order.game_snapshot().state(), GameSnapshot::PLAYING);
  auto order_bp = AwaitBreakpoint(BP::ORDERS, turn + 2, *turn_bp + 1);
  ASSERT_TRUE(order_bp);
  int listening = 0;
  for (const GameEvent& e : watcher_->Events(*turn_bp + 1, *order_bp)) {
    EXPECT_FALSE(e.has_breakpoint()) << e.ShortDebugString();
    listening += IsState(e, GameSnapshot::LISTENING);
  }
  // If the match was held at turn 4, from_turn is 6: turn 5 is listened to and played with no
  // orders, and turn 6 is listened to and then held. That makes two windows, 5 and 6; the window
  // of turn 4 came before the hold.
  EXPECT_EQ(listening, 2);
  EXPECT_TRUE(StaysHeldAfter(*order_bp));
}

// No bots have joined, so the match can't reach a turn and the command runs out of its 300 ms. The
// request outlives its answer, though: once the bots join, turn 1 is held without a second
// command.
TEST_F(DevMatchTest, NextTurnWhileWaitingForPlayersTimesOutAndHoldsTheFirstTurn) {
  StartMatch({.step_limit = 300ms, .join = false});
  CommandResponse early = NextTurn();
  EXPECT_EQ(early.code(), CommandResponse::DEADLINE_EXCEEDED);
  EXPECT_EQ(early.details(), "command waited too long until the game be interrupted.");
  EXPECT_EQ(early.game_snapshot().state(), GameSnapshot::WAITING);

  JoinAll();
  auto bp = AwaitBreakpoint(BP::TURN, 1);
  ASSERT_TRUE(bp);
  EXPECT_EQ(watcher_->At(*bp).event.game_snapshot().state(), GameSnapshot::PLAYING);
  EXPECT_TRUE(StaysHeldAfter(*bp));
}

TEST_F(DevMatchTest, TwoPauseOrResumeHoldThenRelease) {
  StartMatch({});
  AwaitTurn(3);
  EXPECT_EQ(Pause().code(), CommandResponse::SUCCESS);
  // The breakpoint is sought by kind alone, as the turn at which the pause takes hold isn't known
  // beforehand; it is read from the event found.
  auto bp = watcher_->Await([](const GameEvent& e) { return IsBreakpoint(e, BP::TURN); });
  ASSERT_TRUE(bp);
  const uint32_t turn = watcher_->At(*bp).event.game_snapshot().turn();
  EXPECT_TRUE(StaysHeldAfter(*bp));

  CommandResponse resumed = Pause();
  EXPECT_EQ(resumed.code(), CommandResponse::SUCCESS);
  auto released = watcher_->Await([](const GameEvent& e) { return e.has_debug_released(); }, *bp + 1);
  ASSERT_TRUE(released);
  // It runs freely again: more turns, no further breakpoint.
  auto later = watcher_->Await(
      [turn](const GameEvent& e) {
        // Ten turns on is well past the single turn a step command would have played, so this
        // tells a real release from a step.
        return IsState(e, GameSnapshot::LISTENING) && e.game_snapshot().turn() >= turn + 10;
      },
      *released);
  ASSERT_TRUE(later);
  for (const GameEvent& e : watcher_->Events(*released, *later)) EXPECT_FALSE(e.has_breakpoint());
}

TEST_F(DevMatchTest, HeldMatchGoesOnAfterTheLongestPauseAndIsHeldAgain) {
  StartMatch({.longest_pause = 400ms});
  AwaitTurn(3);
  CommandResponse held = NextTurn();
  ASSERT_EQ(held.code(), CommandResponse::SUCCESS);
  const uint32_t turn = held.game_snapshot().turn();
  auto first = AwaitBreakpoint(BP::TURN, turn);
  ASSERT_TRUE(first);
  auto released = watcher_->Await([](const GameEvent& e) { return e.has_debug_released(); }, *first + 1);
  ASSERT_TRUE(released);
  // The bound lies 50 ms under the 400 ms configured, to allow for small differences in when the
  // two events were timed.
  EXPECT_GE(watcher_->At(*released).at - watcher_->At(*first).at, 350ms);
  // Held again at the next turn, without a command.
  auto again = AwaitBreakpoint(BP::TURN, turn + 1, *released);
  ASSERT_TRUE(again);
}

TEST_F(DevMatchTest, SetPlayerProperties) {
  StartMatch({});
  AwaitTurn(3);
  // Held, so that nothing but the commands changes the snapshot; only then can whole snapshots be
  // compared byte for byte below.
  ASSERT_EQ(NextTurn().code(), CommandResponse::SUCCESS);  // a still match
  const GameSnapshot before = Snapshot();

  CommandResponse unknown = MovePlayer(Team::HOME, 12, std::make_pair(8000, 7000));
  EXPECT_EQ(unknown.code(), CommandResponse::INVALID_VALUE);
  EXPECT_EQ(unknown.details(), "player not found");
  EXPECT_EQ(unknown.game_snapshot().SerializeAsString(), before.SerializeAsString());

  CommandResponse moved = MovePlayer(Team::HOME, 5, std::make_pair(8000, 7000));
  EXPECT_EQ(moved.code(), CommandResponse::SUCCESS);
  // The pointer leads into the snapshot inside `moved`, so it is good only as long as that
  // response lives; it is looked up afresh in each later response.
  const Player* five = proto::GetPlayer(moved.game_snapshot(), Team::HOME, 5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->position().x(), 8000);
  EXPECT_EQ(five->position().y(), 7000);

  // Into the away goal zone: the referee refuses, the command succeeds.
  CommandResponse refused = MovePlayer(Team::HOME, 5, std::make_pair(19500, 5000));
  // SUCCESS here doesn't mean the player moved. Only the position in the returned snapshot, still
  // (8000, 7000), shows the refusal.
  EXPECT_EQ(refused.code(), CommandResponse::SUCCESS);
  five = proto::GetPlayer(refused.game_snapshot(), Team::HOME, 5);
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(five->position().x(), 8000);
  EXPECT_EQ(five->position().y(), 7000);

  // Without a position the player stays where it is.
  CommandResponse stays = MovePlayer(Team::HOME, 5, std::nullopt);
  EXPECT_EQ(stays.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(stays.game_snapshot().SerializeAsString(), refused.game_snapshot().SerializeAsString());
}

TEST_F(DevMatchTest, SetBallPropertiesWithAHolderFoundOrNot) {
  StartMatch({});
  AwaitTurn(3);
  ASSERT_EQ(NextTurn().code(), CommandResponse::SUCCESS);

  BallProperties to_away7;
  to_away7.mutable_position()->set_x(12000);
  to_away7.mutable_position()->set_y(3000);
  to_away7.mutable_holder()->set_team_side(Team::AWAY);
  to_away7.mutable_holder()->set_number(7);
  CommandResponse found = Ask<CommandResponse>(&Remote::Stub::SetBallProperties, to_away7);
  EXPECT_EQ(found.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(found.details(), "holder replaced");
  const GameSnapshot& s = found.game_snapshot();
  ASSERT_TRUE(s.ball().has_holder());
  const Player* away7 = proto::GetPlayer(s, Team::AWAY, 7);
  ASSERT_NE(away7, nullptr);
  // The ball carries a full copy of its holder, not just a number, and that copy must match the
  // player in the team list in every field.
  EXPECT_EQ(s.ball().holder().SerializeAsString(), away7->SerializeAsString());
  EXPECT_EQ(s.ball().position().x(), 12000);

  BallProperties to_nobody;
  to_nobody.mutable_holder()->set_team_side(Team::HOME);
  to_nobody.mutable_holder()->set_number(12);
  CommandResponse not_found = Ask<CommandResponse>(&Remote::Stub::SetBallProperties, to_nobody);
  EXPECT_EQ(not_found.code(), CommandResponse::SUCCESS);
  // An unknown holder is no error either: the command succeeds, the ball loses away 7 as its
  // holder, and only the details text tells this case from the other.
  EXPECT_EQ(not_found.details(), "holder node found");
  EXPECT_FALSE(not_found.game_snapshot().ball().has_holder());
  EXPECT_EQ(not_found.game_snapshot().ball().position().x(), 12000);  // no position: kept
  EXPECT_EQ(not_found.game_snapshot().ball().position().y(), 3000);
}

TEST_F(DevMatchTest, Turn5999EndsTheMatchByTimeOneTurnLater) {
  StartMatch({});
  AwaitTurn(3);
  ASSERT_EQ(NextTurn().code(), CommandResponse::SUCCESS);
  GameProperties last;
  last.set_turn(5999);
  last.set_home_score(3);
  last.set_away_score(2);
  CommandResponse set = Ask<CommandResponse>(&Remote::Stub::SetGameProperties, last);
  EXPECT_EQ(set.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(set.game_snapshot().turn(), 5999u);
  EXPECT_EQ(set.game_snapshot().home_team().score(), 3u);
  // Turn 5999 was set on a match already held in PLAYING, so the release finishes that turn. The
  // step to 6000 then ends the match, with no further window or play, which is why the loop below
  // allows neither state from 5999 on.
  EXPECT_EQ(Pause().code(), CommandResponse::SUCCESS);  // the held turn 5999 is played

  auto over = watcher_->Await([](const GameEvent& e) { return e.has_game_over(); });
  ASSERT_TRUE(over);
  const GameEvent end = watcher_->At(*over).event;
  EXPECT_EQ(end.game_over().reason(), EventGameOver::TIME_IS_OVER);
  EXPECT_EQ(end.game_snapshot().turn(), 6000u);
  EXPECT_EQ(end.game_snapshot().home_team().score(), 3u);
  EXPECT_EQ(end.game_snapshot().away_team().score(), 2u);
  // Marked by content, not by a count: the watcher is fed by another thread,
  // so an event of turn 4 may still arrive after the turn was set.
  for (const GameEvent& e : watcher_->Events(0, *over)) {
    if (e.game_snapshot().turn() < 5999) continue;
    EXPECT_FALSE(IsState(e, GameSnapshot::LISTENING) || IsState(e, GameSnapshot::PLAYING)) << e.ShortDebugString();
  }
}

TEST_F(DevMatchTest, ResetGameDuringPlayingGoesBackToWaiting) {
  // The waiting that follows the reset must last long enough for the Snapshot call at the end to
  // find the match still in it.
  StartMatch({.waiting = 20s});
  AwaitTurn(3);
  GameProperties scores;
  // A turn, two scores and a moved player are changed first, so that the reset has something
  // visible to undo.
  scores.set_turn(40);
  scores.set_home_score(2);
  scores.set_away_score(5);
  Ask<CommandResponse>(&Remote::Stub::SetGameProperties, scores);
  ASSERT_EQ(MovePlayer(Team::AWAY, 4, std::make_pair(12000, 9000)).code(), CommandResponse::SUCCESS);
  CommandResponse held = NextTurn();
  ASSERT_EQ(held.code(), CommandResponse::SUCCESS);
  ASSERT_EQ(held.game_snapshot().state(), GameSnapshot::PLAYING);
  // What comes after the hold, marked by content: an event sent before the
  // command may still be on its way to the watcher.
  const auto hold = AwaitBreakpoint(BP::TURN, held.game_snapshot().turn());
  ASSERT_TRUE(hold);

  // The held match takes the reset once released.
  auto reset = std::async(std::launch::async,
                          [this] { return Ask<CommandResponse>(&Remote::Stub::ResetGame, ResetGameRequest()); });
  // The reset is answered only once the match takes it, which a held match doesn't do. It is
  // therefore asked on another thread while this one releases the hold.
  EXPECT_EQ(Pause().code(), CommandResponse::SUCCESS);
  CommandResponse answer = reset.get();
  EXPECT_EQ(answer.code(), CommandResponse::SUCCESS);
  const GameSnapshot& s = answer.game_snapshot();
  EXPECT_EQ(s.turn(), 1u);
  EXPECT_EQ(s.home_team().score(), 0u);
  EXPECT_EQ(s.away_team().score(), 0u);
  EXPECT_EQ(s.ball().position().x(), 10000);
  EXPECT_EQ(s.ball().position().y(), 5000);
  EXPECT_EQ(s.ball().velocity().speed(), 0);
  EXPECT_FALSE(s.ball().has_holder());
  EXPECT_FALSE(s.has_shot_clock());
  ASSERT_EQ(s.home_team().players_size() + s.away_team().players_size(), field::FullMatchPlayers);
  for (const Team& team : {s.home_team(), s.away_team()}) {
    for (const Player& p : team.players()) {
      EXPECT_EQ(p.position().SerializeAsString(), p.init_position().SerializeAsString()) << p.ShortDebugString();
    }
  }
  // Back to waiting with its players.
  ASSERT_TRUE(watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::WAITING); }, *hold + 1));
  const GameSnapshot waiting = Snapshot();
  EXPECT_EQ(waiting.state(), GameSnapshot::WAITING);
  EXPECT_EQ(waiting.turn(), 1u);
  EXPECT_EQ(waiting.home_team().players_size() + waiting.away_team().players_size(), field::FullMatchPlayers);
}

TEST_F(DevMatchTest, ResumeListeningPhaseEndsARemoteListeningWindow) {
  StartMatch({.listening_mode = config::kListeningRemote});
  auto listening = watcher_->Await(
      [](const GameEvent& e) { return IsState(e, GameSnapshot::LISTENING) && e.game_snapshot().turn() == 1; });
  ASSERT_TRUE(listening);
  // Every bot has answered long ago; the window stays open all the same.
  EXPECT_FALSE(
      watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::PLAYING); }, *listening, kQuiet));
  Ask<ResumeListeningResponse>(&Remote::Stub::ResumeListeningPhase, ResumeListeningRequest());
  auto playing = watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::PLAYING); }, *listening);
  ASSERT_TRUE(playing);
  EXPECT_EQ(watcher_->At(*playing).event.game_snapshot().turn(), 1u);
  auto next = watcher_->Await(
      [](const GameEvent& e) { return IsState(e, GameSnapshot::LISTENING) && e.game_snapshot().turn() == 2; },
      *playing);
  ASSERT_TRUE(next);
  // One resume ends one window: it isn't carried over, and turn 2 stays open until it is resumed
  // in turn.
  EXPECT_FALSE(watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::PLAYING); }, *next, kQuiet));
}

// Takes the listening mode as its parameter. WithParamInterface is used, not TestWithParam,
// because DevMatchTest already derives from ::testing::Test and a second such base would be
// ambiguous.
class TimedListeningTest : public DevMatchTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(TimedListeningTest, ResumeListeningPhaseDoesNothing) {
  constexpr auto kWindow = 3s;
  policy_.silent = true;  // in rush mode the window then lasts its whole length
  StartMatch({.listening_mode = GetParam(), .listening = kWindow});
  auto listening = watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::LISTENING); });
  ASSERT_TRUE(listening);
  const uint32_t turn = watcher_->At(*listening).event.game_snapshot().turn();
  Ask<ResumeListeningResponse>(&Remote::Stub::ResumeListeningPhase, ResumeListeningRequest());
  // Answered without waiting for the window to end, and without ending it:
  // the match still listens at that turn.
  const GameSnapshot answered = Snapshot();
  EXPECT_EQ(answered.state(), GameSnapshot::LISTENING);
  EXPECT_EQ(answered.turn(), turn);
  auto playing = watcher_->Await([](const GameEvent& e) { return IsState(e, GameSnapshot::PLAYING); }, *listening);
  ASSERT_TRUE(playing);
  EXPECT_EQ(watcher_->At(*playing).event.game_snapshot().turn(), turn);
  // The bound is 2 s, not 2.4 s: kWindow counts whole seconds, so 3 s * 8 / 10 is 24 s / 10, cut
  // down to 2 s. It is still far longer than a window ended by the resume would have lasted.
  EXPECT_GE(watcher_->At(*playing).at - watcher_->At(*listening).at, kWindow * 8 / 10);
}

// The remote mode is left out, since there the same command does end the window.
INSTANTIATE_TEST_SUITE_P(RushAndWait, TimedListeningTest,
                         ::testing::Values(config::kListeningRush, config::kListeningWait));

}  // namespace
}  // namespace kavex
