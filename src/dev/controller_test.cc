/*
 * Tests the remote control through a real gRPC client and server joined by an in-process channel.
 * The fixture RemoteTest owns the snapshot that the service edits and gives it a FakeMutator as
 * referee, whose lock also guards the reads and writes made by the tests. Most tests use
 * FakeDebugger, which answers at once or blocks on request, to look at one command alone.
 * RemoteWithDebuggerTest uses the real BreakpointDebugger, with a thread or direct Wait calls
 * playing the match. A test sets up its fakes, calls Start, sends requests through Ask, and
 * compares both the answer and the live snapshot with the expected state.
 */
#include "dev/controller.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/signal.h"
#include "dev/debugger.h"
#include "proto/snapshot.h"

namespace kavex::dev {
namespace {

using namespace std::chrono_literals;
using BP = EventDebugBreakpoint;

// A referee that only locks and moves players where told (or refuses).
class FakeMutator : public rules::Mutator {
 public:
  // The lock is not re-entrant: a command that asks for the guard while it still holds one hangs,
  // and its test fails at the deadline of Ask. The flag is set after acquiring and cleared before
  // releasing, so it is never true while the lock is free.
  rules::SnapshotGuard GuardSnapshot() override {
    lock_.acquire();
    held_ = true;
    return rules::SnapshotGuard([this] {
      held_ = false;
      lock_.release();
    });
  }
  std::function<void()> LockSnapshotForReading(const base::ContextPtr&) override {
    // Kept in a shared_ptr because a std::function must be copyable: all copies of the returned
    // function then share one guard.
    auto guard = std::make_shared<rules::SnapshotGuard>(GuardSnapshot());
    return [guard] { guard->Release(); };
  }
  // Gives the three results the service has to tell apart: nothing when the player does not exist,
  // true when the position is refused, false when the player was moved. It takes the lock itself,
  // so a service that called it under the guard would hang.
  std::optional<bool> SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number, const Point& target,
                                          const base::Logger&) override {
    rules::SnapshotGuard guard = GuardSnapshot();
    // Recorded before the lookup, so a call for an unknown player or a refused position counts as
    // well.
    moves.push_back({side, number, target});
    Player* player = proto::MutablePlayer(snapshot, side, number);
    if (!player) return std::nullopt;
    if (refuse) return true;
    *player->mutable_position() = target;
    return false;
  }
  bool Held() const { return held_; }

  struct MoveCall {
    Team::Side side;
    uint32_t number;
    Point target;
  };
  std::vector<MoveCall> moves;  // written under the lock
  // When true, an existing player is left where it is and the refusal is returned. Tests set it
  // under the lock.
  bool refuse = false;

  // Not used by the remote control.
  std::pair<bool, Team::Side> CheckGoal(GameSnapshot&, const base::Logger&) override { return {false, Team::HOME}; }
  bool ExecuteCatchOrder(GameSnapshot&, Player&, const Catch&, const base::Logger&) override { return false; }
  base::Error ExecuteJumpOrder(Player&, Ball&, const Jump&, const base::Logger&) override { return {}; }
  base::Error ExecuteKickOrder(Ball&, Player&, const Kick&, const base::Logger&) override { return {}; }
  base::Error ExecuteMoveOrder(Player&, Ball&, const Move&, const base::Logger&) override { return {}; }
  void MoveBall(Ball&) override {}
  void ResetElementPositions(GameSnapshot&, const base::Logger&) override {}
  bool SetPlayerPosition(Player&, const Point&, const base::Logger&) override { return false; }
  base::Error ShiftPossession(GameSnapshot&, const base::Logger&) override { return {}; }
  void UpdatePlayerPosition(Player&, Ball&, const base::Logger&) override {}
  uint32_t WatchBallInGoalZone(Ball&, uint32_t turns) override { return turns; }

 private:
  // A semaphore rather than a mutex, since a semaphore may be released by a different thread than
  // the one that acquired it.
  std::binary_semaphore lock_{1};
  // Atomic, because a test may read it through Held without taking the lock.
  std::atomic<bool> held_{false};
};

// A debugger that records the step commands and reset offers it gets.
class FakeDebugger : public rules::Debugger {
 public:
  // No error means that a window was open and is now closed, so with this fake PauseOrResume would
  // take its releasing path and never reach StopAt.
  base::Error Close() override { return {}; }
  void OnResumeListeningPhase(const base::ContextPtr&, std::function<void()>) override {}
  void ResumeListeningPhase() override { resumes++; }
  bool ShouldReset() override { return false; }
  // Records what was asked for, then returns the prepared result. With wait_for_token set it first
  // blocks until the token ends, as a step does when the match never reaches its breakpoint.
  bool StopAt(const base::ContextPtr& ctx, BP::Breakpoint breakpoint) override {
    kind = breakpoint;
    deadline = ctx->Deadline();
    if (wait_for_token) {
      // Fired before the wait, so that the test cancels only once the command has really got this
      // far.
      stop_at_called.Fire();
      ctx->Wait();
      token_ended.Fire();
    }
    return reached;
  }
  base::Error Wait(BP::Breakpoint, base::Duration, const std::function<void()>&) override { return {}; }
  void WaitResetGame(const base::ContextPtr&) override {
    // Runs on the thread of ResetGame, at the moment the service waits for the match, so a test
    // can inspect or change the snapshot between the two resets.
    if (on_reset) on_reset();
  }

  bool reached = true;
  bool wait_for_token = false;
  // Kind and deadline are plain fields: they are written on the thread of the command and read by
  // the test only after the answer has arrived.
  std::optional<BP::Breakpoint> kind;
  std::optional<base::TimePoint> deadline;
  base::Signal stop_at_called;
  base::Signal token_ended;
  std::atomic<int> resumes{0};
  std::function<void()> on_reset;
};

// The initial position lies (1000, 100) away from the current one, so a reset that misses a player
// shows up. HOME-2 of MatchInPlay stands at (2000, 3000) and starts from (3000, 3100).
Player MakePlayer(Team::Side side, uint32_t number, int32_t x, int32_t y) {
  Player p;
  p.set_number(number);
  p.set_team_side(side);
  p.mutable_position()->set_x(x);
  p.mutable_position()->set_y(y);
  p.mutable_init_position()->set_x(x + 1000);
  p.mutable_init_position()->set_y(y + 100);
  p.mutable_velocity()->mutable_direction()->set_x(100);
  p.mutable_velocity()->set_speed(30);
  return p;
}

// A match in play: three home players, two away players, the ball held by
// HOME-2 (its copy of the holder is stale on purpose), a shot clock.
std::shared_ptr<GameSnapshot> MatchInPlay() {
  auto s = std::make_shared<GameSnapshot>();
  s->set_state(GameSnapshot::PLAYING);
  // Turn 42 and scores 2 and 1 differ from each other and from the values after a reset (1, 0 and
  // 0), so a swapped or untouched field is noticed.
  s->set_turn(42);
  s->mutable_home_team()->set_score(2);
  s->mutable_away_team()->set_score(1);
  s->mutable_away_team()->set_side(Team::AWAY);
  for (uint32_t n : {1u, 2u, 3u}) *s->mutable_home_team()->add_players() = MakePlayer(Team::HOME, n, 1000 * n, 3000);
  for (uint32_t n : {1u, 2u}) *s->mutable_away_team()->add_players() = MakePlayer(Team::AWAY, n, 15000, 2000 * n);
  Ball* ball = s->mutable_ball();
  ball->mutable_position()->set_x(500);
  ball->mutable_position()->set_y(600);
  ball->mutable_velocity()->mutable_direction()->set_y(100);
  ball->mutable_velocity()->set_speed(7);
  *ball->mutable_holder() = MakePlayer(Team::HOME, 2, 1, 1);  // stale copy
  s->mutable_shot_clock()->set_team_side(Team::HOME);
  s->mutable_shot_clock()->set_remaining_turns(120);
  return s;
}

// The Remote service on an in-process gRPC server.
class RemoteTest : public ::testing::Test {
 protected:
  // The service is built before the server because RegisterService only borrows it. Fakes that a
  // test configures for the whole run are set before this call.
  void Start(rules::Debugger& debugger, RemoteOptions options = {}) {
    remote_ = std::make_unique<Remote>(snapshot_, debugger, mutator_, base::Logger(), options);
    grpc::ServerBuilder builder;
    builder.RegisterService(remote_.get());
    server_ = builder.BuildAndStart();
    // The in-process channel needs no port, so tests can run side by side.
    stub_ = kavex::Remote::NewStub(server_->InProcessChannel(grpc::ChannelArguments()));
  }
  void TearDown() override {
    // The server goes first: calls still open after 5 seconds are cancelled, which ends their
    // tokens, and then the destructor of Remote can wait for its threads. The other order would
    // destroy a service still in use.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + 5s);
    remote_.reset();
  }

  // Back to the match of MatchInPlay().
  void Restore() {
    // The content is replaced, not the pointer: the service keeps its own shared_ptr to this same
    // object and would go on using the old match.
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    *snapshot_ = *MatchInPlay();
  }

  // Returns a copy made under the lock, so a test can examine it at leisure while the service goes
  // on. It must not be called while the test holds the guard.
  GameSnapshot Live() {
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    return *snapshot_;
  }

  // Request and Response are named by the caller and the stub method is deduced. The deadline
  // turns a hanging command into a failed test; 120 seconds is longer than the default step limit
  // of 50, so a step can still report its own timeout.
  template <typename Request, typename Response, typename Method>
  Response Ask(Method method, const Request& request, base::Duration deadline = 120s) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + deadline);
    Response response;
    grpc::Status status = (stub_.get()->*method)(&ctx, request, &response);
    // Only the transport is checked here. A refused command also has an OK status, and its code is
    // left for the test to compare.
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response;
  }
  CommandResponse SetBall(const BallProperties& r) {
    return Ask<BallProperties, CommandResponse>(&kavex::Remote::Stub::SetBallProperties, r);
  }
  CommandResponse PlayerProps(const PlayerProperties& r) {
    return Ask<PlayerProperties, CommandResponse>(&kavex::Remote::Stub::SetPlayerProperties, r);
  }
  CommandResponse Pause() {
    return Ask<PauseResumeRequest, CommandResponse>(&kavex::Remote::Stub::PauseOrResume, PauseResumeRequest());
  }
  CommandResponse Turn() {
    return Ask<NextTurnRequest, CommandResponse>(&kavex::Remote::Stub::NextTurn, NextTurnRequest());
  }

  std::shared_ptr<GameSnapshot> snapshot_ = MatchInPlay();
  FakeMutator mutator_;
  FakeDebugger fake_;
  std::unique_ptr<Remote> remote_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<kavex::Remote::Stub> stub_;
};

Point P(int32_t x, int32_t y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

// Takes the side as an int so that a case can send a value that is neither HOME nor AWAY, such as
// 7.
Player Holder(int side, uint32_t number) {
  Player p;
  p.set_team_side(static_cast<Team::Side>(side));
  p.set_number(number);
  return p;
}

// The cases cover position, velocity and holder, each present or left out. Without a velocity the
// ball keeps its speed of 7, and without a position it stays at (500, 600).
TEST_F(RemoteTest, SetBallProperties) {
  struct Case {
    std::string name;
    std::optional<Point> position;
    std::optional<Velocity> velocity;
    std::optional<Player> holder;
    std::string details;
    // Empty when the ball must end up free, which also covers the holder it had at the start,
    // HOME-2.
    std::optional<std::pair<Team::Side, uint32_t>> new_holder;
    Point want_position;
    double want_speed;
  };
  // Length 5, scaled to 100 by the service: 3 / 5 * 100 = 60 and 4 / 5 * 100 = 80, the values
  // checked below. The speed of 250 must come through unscaled.
  Velocity fast;
  fast.mutable_direction()->set_x(3);
  fast.mutable_direction()->set_y(4);
  fast.set_speed(250);
  const std::vector<Case> cases = {
      {"free ball placed and thrown", P(9000, 4000), fast, std::nullopt, "", std::nullopt, P(9000, 4000), 250},
      {"away holder found", P(100, 200), std::nullopt, Holder(Team::AWAY, 2), "holder replaced",
       std::make_pair(Team::AWAY, 2u), P(100, 200), 7},
      {"any side but HOME means away", P(100, 200), std::nullopt, Holder(7, 1), "holder replaced",
       std::make_pair(Team::AWAY, 1u), P(100, 200), 7},
      {"holder not on the team", P(100, 200), std::nullopt, Holder(Team::HOME, 9), "holder node found", std::nullopt,
       P(100, 200), 7},
      {"no position keeps the ball where it is", std::nullopt, std::nullopt, Holder(Team::HOME, 3), "holder replaced",
       std::make_pair(Team::HOME, 3u), P(500, 600), 7},
  };
  Start(fake_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    BallProperties request;
    if (c.position) *request.mutable_position() = *c.position;
    if (c.velocity) *request.mutable_velocity() = *c.velocity;
    if (c.holder) *request.mutable_holder() = *c.holder;
    CommandResponse answer = SetBall(request);
    EXPECT_EQ(answer.code(), CommandResponse::SUCCESS);
    EXPECT_EQ(answer.details(), c.details);

    const GameSnapshot live = Live();
    EXPECT_EQ(live.ball().position().x(), c.want_position.x());
    EXPECT_EQ(live.ball().position().y(), c.want_position.y());
    EXPECT_DOUBLE_EQ(live.ball().velocity().speed(), c.want_speed);
    if (c.velocity) {
      EXPECT_DOUBLE_EQ(live.ball().velocity().direction().x(), 60);
      EXPECT_DOUBLE_EQ(live.ball().velocity().direction().y(), 80);
    }
    ASSERT_EQ(live.ball().has_holder(), c.new_holder.has_value());
    if (c.new_holder) {
      const Player* record = proto::GetPlayer(live, c.new_holder->first, c.new_holder->second);
      ASSERT_NE(record, nullptr);
      // Comparing whole records shows that the player's own data was stored; the request carried
      // only a side and a number.
      EXPECT_EQ(live.ball().holder().SerializeAsString(), record->SerializeAsString());
    }
    // The answer carries the snapshot after the change.
    EXPECT_EQ(answer.game_snapshot().SerializeAsString(), proto::CopyForOutput(live).SerializeAsString());
  }
}

TEST_F(RemoteTest, SetBallPropertiesRefusesNumbersThatAreNotFinite) {
  Start(fake_);
  BallProperties request;
  *request.mutable_position() = P(1, 1);
  // One bad number is enough. The valid position (1, 1) is sent along to show that the request is
  // refused as a whole.
  request.mutable_velocity()->mutable_direction()->set_x(std::nan(""));
  request.mutable_velocity()->set_speed(10);
  CommandResponse answer = SetBall(request);
  EXPECT_EQ(answer.code(), CommandResponse::INVALID_VALUE);
  EXPECT_EQ(answer.details(), kDetailsInvalidVelocity);
  // Compared with a fresh match, so that any partial change, including the loss of the holder, is
  // caught.
  EXPECT_EQ(Live().SerializeAsString(), MatchInPlay()->SerializeAsString());
}

TEST_F(RemoteTest, SetPlayerProperties) {
  struct Case {
    std::string name;
    int side;
    uint32_t number;
    std::optional<Point> position;
    bool refuse;
    CommandResponse::StatusCode code;
    std::string details;
    // True for the unknown number too: with a position, the search for the player is left to the
    // referee, so it is called even when there is nobody to move.
    bool moved;  // the referee was asked to move it
  };
  const std::vector<Case> cases = {
      {"known player moved", Team::HOME, 3, P(7000, 7000), false, CommandResponse::SUCCESS, "", true},
      {"refused position still succeeds", Team::AWAY, 2, P(19900, 5000), true, CommandResponse::SUCCESS, "", true},
      {"any side but HOME means away", 5, 1, P(16000, 1000), false, CommandResponse::SUCCESS, "", true},
      {"unknown number", Team::AWAY, 3, P(100, 100), false, CommandResponse::INVALID_VALUE, "player not found", true},
      {"no position keeps the player", Team::HOME, 1, std::nullopt, false, CommandResponse::SUCCESS, "", false},
      {"no position, unknown number", Team::HOME, 11, std::nullopt, false, CommandResponse::INVALID_VALUE,
       "player not found", false},
  };
  Start(fake_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restore();
    {
      // The previous case wrote these fields from a gRPC thread, hence the lock.
      rules::SnapshotGuard guard = mutator_.GuardSnapshot();
      mutator_.moves.clear();
      mutator_.refuse = c.refuse;
    }
    PlayerProperties request;
    request.set_side(static_cast<Team::Side>(c.side));
    request.set_number(c.number);
    if (c.position) *request.mutable_position() = *c.position;
    request.mutable_velocity()->set_speed(99);  // not used
    CommandResponse answer = PlayerProps(request);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.details(), c.details);

    const Team::Side side = c.side == Team::HOME ? Team::HOME : Team::AWAY;
    std::vector<FakeMutator::MoveCall> moves;
    {
      rules::SnapshotGuard guard = mutator_.GuardSnapshot();
      moves = mutator_.moves;
    }
    ASSERT_EQ(moves.size(), c.moved ? 1u : 0u);
    // The side recorded must be the mapped one: side 5 of the request reaches the referee as AWAY.
    if (c.moved) {
      EXPECT_EQ(moves[0].side, side);
      EXPECT_EQ(moves[0].number, c.number);
    }
    const GameSnapshot live = Live();
    // Skipped for the cases with an unknown number, where the code and details checked above are
    // what counts.
    if (const Player* p = proto::GetPlayer(live, side, c.number)) {
      // A refused or unrequested move must leave the starting position. The temporary match lives
      // until the end of this statement, so the position has to be copied, not referenced.
      const Point want =
          c.moved && !c.refuse ? *c.position : proto::GetPlayer(*MatchInPlay(), side, c.number)->position();
      EXPECT_EQ(p->position().SerializeAsString(), want.SerializeAsString());
      // Still the speed from MakePlayer: the 99 in the request must have no effect.
      EXPECT_DOUBLE_EQ(p->velocity().speed(), 30);
    }
    EXPECT_EQ(answer.game_snapshot().SerializeAsString(), proto::CopyForOutput(live).SerializeAsString());
  }
}

TEST_F(RemoteTest, SetGamePropertiesAppliesZeroesToo) {
  Start(fake_);
  GameProperties request;
  request.set_turn(5999);
  request.set_home_score(4);
  request.set_away_score(3);
  // Like the shot clock set next, a field that the command ignores; the clock must still show 120
  // turns afterwards.
  request.set_frame_interval(77);
  request.mutable_shot_clock()->set_remaining_turns(1);
  CommandResponse answer = Ask<GameProperties, CommandResponse>(&kavex::Remote::Stub::SetGameProperties, request);
  EXPECT_EQ(answer.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(answer.game_snapshot().turn(), 5999u);
  EXPECT_EQ(answer.game_snapshot().home_team().score(), 4u);
  EXPECT_EQ(answer.game_snapshot().away_team().score(), 3u);
  EXPECT_EQ(answer.game_snapshot().shot_clock().remaining_turns(), 120u);  // not used

  // An empty request carries zero for turn and scores, and these zeroes must overwrite 5999, 4 and
  // 3.
  answer = Ask<GameProperties, CommandResponse>(&kavex::Remote::Stub::SetGameProperties, GameProperties());
  const GameSnapshot live = Live();
  EXPECT_EQ(live.turn(), 0u);
  EXPECT_EQ(live.home_team().score(), 0u);
  EXPECT_EQ(live.away_team().score(), 0u);
  EXPECT_EQ(answer.game_snapshot().SerializeAsString(), proto::CopyForOutput(live).SerializeAsString());
}

// Ball at the centre at rest and free, no shot clock, every player on its
// initial position with its velocity untouched.
void ExpectPositionsReset(const GameSnapshot& s) {
  // Written as numbers rather than with the constants of the header, so a change of those
  // constants makes the tests fail.
  EXPECT_EQ(s.ball().position().x(), 10000);
  EXPECT_EQ(s.ball().position().y(), 5000);
  EXPECT_EQ(s.ball().velocity().direction().x(), 0);
  EXPECT_EQ(s.ball().velocity().direction().y(), 1);
  EXPECT_EQ(s.ball().velocity().speed(), 0);
  EXPECT_FALSE(s.ball().has_holder());
  EXPECT_FALSE(s.has_shot_clock());
  int players = 0;
  for (const Team& team : {s.home_team(), s.away_team()}) {
    for (const Player& p : team.players()) {
      players++;
      EXPECT_EQ(p.position().SerializeAsString(), p.init_position().SerializeAsString()) << p.ShortDebugString();
      EXPECT_DOUBLE_EQ(p.velocity().speed(), 30);
    }
  }
  // Three home and two away players. Without this count, a snapshot with no players would pass the
  // loop unnoticed.
  EXPECT_EQ(players, 5);
}

TEST_F(RemoteTest, ResetPlayerPositionsLeavesTurnScoresAndStateAlone) {
  Start(fake_);
  auto answer = Ask<ResetPlayerPositionsRequest, ResetPlayerPositionsResponse>(
      &kavex::Remote::Stub::ResetPlayerPositions, ResetPlayerPositionsRequest());
  const GameSnapshot live = Live();
  ExpectPositionsReset(live);
  // Turn, scores and state as MatchInPlay set them: this is the difference from ResetGame.
  EXPECT_EQ(live.turn(), 42u);
  EXPECT_EQ(live.home_team().score(), 2u);
  EXPECT_EQ(live.away_team().score(), 1u);
  EXPECT_EQ(live.state(), GameSnapshot::PLAYING);
  EXPECT_EQ(answer.game_snapshot().SerializeAsString(), live.SerializeAsString());
}

TEST_F(RemoteTest, ResetGameResetsPositionsBeforeTheOfferAndTurnAndScoresAfter) {
  bool positions_reset_when_offered = false;
  // Runs before the answer is sent, so the test may read the flag without a lock after the call
  // returns. Taking the lock in here also shows that the service does not hold it while it waits.
  fake_.on_reset = [&] {
    GameSnapshot at_offer = Live();
    positions_reset_when_offered =
        at_offer.ball().position().x() == 10000 && !at_offer.has_shot_clock() && at_offer.turn() == 42;
    // The turn in progress moves a player before the match takes the reset.
    rules::SnapshotGuard guard = mutator_.GuardSnapshot();
    *snapshot_->mutable_home_team()->mutable_players(0)->mutable_position() = P(1, 1);
  };
  Start(fake_);
  CommandResponse answer = Ask<ResetGameRequest, CommandResponse>(&kavex::Remote::Stub::ResetGame, ResetGameRequest());
  EXPECT_TRUE(positions_reset_when_offered);
  EXPECT_EQ(answer.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(answer.game_snapshot().turn(), 1u);
  EXPECT_EQ(answer.game_snapshot().home_team().score(), 0u);
  EXPECT_EQ(answer.game_snapshot().away_team().score(), 0u);
  // Fails if the positions are reset only once: the first home player was put at (1, 1) during the
  // wait, and only the second reset brings it back.
  ExpectPositionsReset(answer.game_snapshot());
  EXPECT_EQ(answer.game_snapshot().SerializeAsString(), Live().SerializeAsString());
}

TEST_F(RemoteTest, GetGameSnapshotCarriesTheHoldersCurrentRecord) {
  Start(fake_);
  auto answer =
      Ask<GameSnapshotRequest, GameSnapshotResponse>(&kavex::Remote::Stub::GetGameSnapshot, GameSnapshotRequest());
  const GameSnapshot& got = answer.game_snapshot();
  EXPECT_EQ(got.turn(), 42u);
  // The ball started with a stale copy of HOME-2 at (1, 1). Index 1 is HOME-2, so the answer must
  // carry the record with its real position (2000, 3000).
  EXPECT_EQ(got.ball().holder().SerializeAsString(), got.home_team().players(1).SerializeAsString());
  // The guard must have been given back by the time the answer arrives.
  EXPECT_FALSE(mutator_.Held());
}

TEST_F(RemoteTest, StepCommandsAskForTheirKindWithinTheStepLimit) {
  // 37 seconds differs from the default of 50, so the test shows that the option is used. It is
  // also shorter than the 120 seconds of Ask, so the step limit is the deadline that StopAt sees.
  Start(fake_, RemoteOptions{.StepLimit = 37s});
  struct Case {
    bool next_order;
    bool reached;
    CommandResponse::StatusCode code;
    std::string details;
  };
  for (const Case& c : std::vector<Case>{
           {false, true, CommandResponse::SUCCESS, ""},
           {false, false, CommandResponse::DEADLINE_EXCEEDED, "command waited too long until the game be interrupted."},
           {true, true, CommandResponse::SUCCESS, ""},
           {true, false, CommandResponse::DEADLINE_EXCEEDED, "command waited too long until the game be interrupted."},
       }) {
    fake_.reached = c.reached;
    const auto before = base::Clock::now();
    CommandResponse answer =
        c.next_order ? Ask<NextOrderRequest, CommandResponse>(&kavex::Remote::Stub::NextOrder, NextOrderRequest())
                     : Turn();
    EXPECT_EQ(fake_.kind, c.next_order ? BP::ORDERS : BP::TURN);
    ASSERT_TRUE(fake_.deadline.has_value());
    // The exact deadline is unknown, but it was set between the two clock readings, so it must lie
    // between the earlier one plus 37 seconds and the later one plus 37 seconds.
    EXPECT_GE(*fake_.deadline, before + 37s);
    EXPECT_LE(*fake_.deadline, base::Clock::now() + 37s);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_EQ(answer.details(), c.details);
    EXPECT_EQ(answer.game_snapshot().turn(), 42u);
  }
}

TEST_F(RemoteTest, StepEndsWhenTheCallIsCancelled) {
  fake_.wait_for_token = true;
  // With a limit of one hour and no client deadline, only the cancellation can end the wait within
  // the time of the test.
  Start(fake_, RemoteOptions{.StepLimit = 1h});
  grpc::ClientContext ctx;
  CommandResponse response;
  // The call blocks, so it runs on another thread while this one cancels it.
  auto status = std::async(std::launch::async, [&] { return stub_->NextTurn(&ctx, NextTurnRequest(), &response); });
  ASSERT_TRUE(fake_.stop_at_called.WaitFor(30s));
  ctx.TryCancel();
  // Shows only that the client gave up; the signal checked next shows that the cancellation also
  // reached the token on the server's side.
  EXPECT_EQ(status.get().error_code(), grpc::StatusCode::CANCELLED);
  EXPECT_TRUE(fake_.token_ended.WaitFor(30s));
}

TEST_F(RemoteTest, ResumeListeningPhaseGoesToTheDebugger) {
  Start(fake_);
  Ask<ResumeListeningRequest, ResumeListeningResponse>(&kavex::Remote::Stub::ResumeListeningPhase,
                                                       ResumeListeningRequest());
  EXPECT_EQ(fake_.resumes, 1);
}

// With the real debugger: what the match sees after the step commands.
class RemoteWithDebuggerTest : public RemoteTest {
 protected:
  // Destroyed before the members of the base fixture, so the Remote that borrows it must be gone
  // by then. TearDown sees to that, as it runs before any destructor.
  BreakpointDebugger debugger_;
};

// Follows one full toggle. The first call finds no window and opens one for TURN, the match is
// held there, and the second call closes the window and lets it go.
TEST_F(RemoteWithDebuggerTest, PauseHoldsAtTheNextTurnAndASecondPauseReleases) {
  Start(debugger_);
  EXPECT_EQ(Pause().code(), CommandResponse::SUCCESS);
  // The window for TURN is open as soon as the answer is there.
  EXPECT_TRUE(base::Is(debugger_.Wait(BP::ORDERS, 10ms, nullptr), ErrPointNotBeingWaited()));
  std::promise<base::Error> held;
  base::Signal paused;
  // Wait blocks while the match is held, so the match needs its own thread. The callback fires
  // once it is held, which makes sure the second Pause meets a match that is waiting.
  std::thread match([&] { held.set_value(debugger_.Wait(BP::TURN, 60s, [&] { paused.Fire(); })); });
  ASSERT_TRUE(paused.WaitFor(30s));

  CommandResponse second = Pause();
  match.join();
  EXPECT_TRUE(held.get_future().get().ok());  // released, not timed out
  EXPECT_EQ(second.code(), CommandResponse::SUCCESS);
  EXPECT_EQ(second.game_snapshot().turn(), 42u);
  // With the window closed, the match runs freely: Wait reports this instead of holding for 60
  // seconds.
  EXPECT_TRUE(base::Is(debugger_.Wait(BP::TURN, 60s, nullptr), ErrDebuggerIsClosed()));
}

TEST_F(RemoteWithDebuggerTest, StepPastTheLimitLeavesTheMatchToBeHeld) {
  // No match is running, so the step is certain to use up its 50 ms.
  Start(debugger_, RemoteOptions{.StepLimit = 50ms});
  CommandResponse answer = Turn();
  EXPECT_EQ(answer.code(), CommandResponse::DEADLINE_EXCEEDED);
  EXPECT_EQ(answer.details(), kDetailsWaitedTooLong);
  int pauses = 0;
  // The window left by the step still holds the match: the callback runs once, and Wait ends after
  // its own 10 ms because nobody releases it.
  EXPECT_TRUE(base::Is(debugger_.Wait(BP::TURN, 10ms, [&] { pauses++; }), ErrDebuggerExceededTime()));
  EXPECT_EQ(pauses, 1);
}

TEST_F(RemoteWithDebuggerTest, NextTurnAnswersOnceTheMatchIsHeld) {
  Start(debugger_);
  auto answer = std::async(std::launch::async, [&] { return Turn(); });
  std::atomic<bool> paused{false};
  std::promise<base::Error> held;
  std::thread match([&] {
    // The match may get here before NextTurn has opened its window. Wait then reports a closed
    // debugger, and the loop tries again every millisecond until it is held; any other result ends
    // the thread.
    for (;;) {
      base::Error err = debugger_.Wait(BP::TURN, 60s, [&] { paused = true; });
      if (!base::Is(err, ErrDebuggerIsClosed())) return held.set_value(err);
      std::this_thread::sleep_for(1ms);
    }
  });
  CommandResponse got = answer.get();
  // The answer may come only after the match was held, so the callback must already have run.
  EXPECT_TRUE(paused);
  EXPECT_EQ(got.code(), CommandResponse::SUCCESS);
  // NextTurn leaves the match held and its window open, so this call closes the window instead of
  // pausing again. Without it, join would wait until the 60 seconds ran out.
  EXPECT_EQ(Pause().code(), CommandResponse::SUCCESS);  // releases
  match.join();
  EXPECT_TRUE(held.get_future().get().ok());
}

}  // namespace
}  // namespace kavex::dev
