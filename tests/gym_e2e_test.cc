// The gym command against the real program: a controller drives a match
// through the RLAssistant service while the Remote service moves the ball,
// the turn and the scores, as a training program and its tools do.
//
// Bounds are generous (the machine is shared); nothing here is timed.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "field/match.h"
#include "remote.grpc.pb.h"
#include "rl_assistant.grpc.pb.h"
#include "support/free_port.h"
#include "support/program.h"
#include "support/watcher.h"

namespace kavex {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

// gRPC deadlines are points in time, not durations, so this is worked out anew for each call; a
// stored value would leave later calls less than the full 30 seconds.
std::chrono::system_clock::time_point Deadline() { return std::chrono::system_clock::now() + kWait; }

// The result points into `s`, so the snapshot must outlive it. A shirt number that is not on the
// field gives null, and any side other than HOME is looked up in the away team.
const Player* Find(const GameSnapshot& s, Team::Side side, uint32_t number) {
  for (const Player& p : (side == Team::HOME ? s.home_team() : s.away_team()).players()) {
    if (p.number() == number) return &p;
  }
  return nullptr;
}

Order MoveRight() {
  Order order;
  Velocity* v = order.mutable_move()->mutable_velocity();
  v->mutable_direction()->set_x(100);
  v->mutable_direction()->set_y(0);
  v->set_speed(100);
  return order;
}

// `side` is a plain int so that a test can send a value that is neither HOME nor AWAY. An empty
// `orders` still adds an entry that names the player but carries no order.
PlayersOrders OrdersFor(int side, uint32_t number, std::vector<Order> orders) {
  PlayersOrders request;
  PlayerOrdersOnRLSession* entry = request.add_players_orders();
  entry->set_team_side(static_cast<Team::Side>(side));
  entry->set_number(number);
  for (Order& o : orders) *entry->add_orders() = std::move(o);
  return request;
}

// Every player at the same place in both snapshots, but `except`.
void ExpectOnlyMoved(const GameSnapshot& before, const GameSnapshot& after, const Player* except) {
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      const Player* a = Find(before, side, n);
      const Player* b = Find(after, side, n);
      // A missing player ends this helper, not the calling test, which runs on with the failure
      // recorded. Both snapshots must therefore hold full teams.
      ASSERT_TRUE(a && b) << side << "-" << n;
      const bool moved = a->position().x() != b->position().x() || a->position().y() != b->position().y();
      // Only the side and number of `except` are compared, so it may come from an older snapshot
      // than `before`. The check works both ways: the named player must have moved, and with null
      // nobody may have.
      const bool expected = except && except->team_side() == side && except->number() == n;
      EXPECT_EQ(moved, expected) << side << "-" << n;
    }
  }
}

// A controller's connection: a session stream plus the Remote and Broadcast
// services of the same program.
struct Controller {
  explicit Controller(const std::string& target)
      : channel(grpc::CreateChannel(target, grpc::InsecureChannelCredentials())),
        rl(RLAssistant::NewStub(channel)),
        remote(Remote::NewStub(channel)) {}

  // Opens a session and returns its first snapshot.
  GameSnapshot Open() {
    // A ClientContext serves a single call, so each session gets its own. It carries no deadline,
    // because that would cut the stream off in the middle of a test.
    session_ctx = std::make_unique<grpc::ClientContext>();
    session = rl->StartSession(session_ctx.get(), RLSessionConfig());
    GameSnapshot first;
    EXPECT_TRUE(session->Read(&first)) << "no first snapshot";
    return first;
  }
  // Needs an open session. Cancelling does not wait for the stream to end, so the reads drain what
  // is still under way until one fails, and only then is Finish called. Its status is dropped,
  // since a cancelled call is not expected to end OK.
  void Close() {
    session_ctx->TryCancel();
    GameSnapshot ignored;
    while (session->Read(&ignored)) {
    }
    session->Finish();
    session.reset();
  }

  // Hands the status back unchecked, for the tests that expect a refusal; TurnOk wraps it for
  // calls that must succeed.
  grpc::Status Turn(const PlayersOrders& request, TurnOutcome& outcome) {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    return rl->SendPlayersOrders(&ctx, request, &outcome);
  }
  TurnOutcome TurnOk(const PlayersOrders& request = {}) {
    TurnOutcome outcome;
    const grpc::Status status = Turn(request, outcome);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return outcome;
  }
  TurnOutcome Reset() {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    TurnOutcome outcome;
    const grpc::Status status = rl->ResetEnv(&ctx, RLResetConfig(), &outcome);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return outcome;
  }
  // Reads the match through the Remote service rather than the session, so it also works after a
  // refused turn or once the session is closed.
  GameSnapshot Live() {
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    GameSnapshotResponse response;
    EXPECT_TRUE(remote->GetGameSnapshot(&ctx, GameSnapshotRequest(), &response).ok());
    return response.game_snapshot();
  }
  void SetBall(int32_t x, int32_t y, int32_t dx, int32_t dy, double speed) {
    BallProperties ball;
    ball.mutable_position()->set_x(x);
    ball.mutable_position()->set_y(y);
    ball.mutable_velocity()->mutable_direction()->set_x(dx);
    ball.mutable_velocity()->mutable_direction()->set_y(dy);
    ball.mutable_velocity()->set_speed(speed);
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    CommandResponse response;
    ASSERT_TRUE(remote->SetBallProperties(&ctx, ball, &response).ok());
    ASSERT_EQ(response.code(), CommandResponse::SUCCESS) << response.details();
  }
  // Changes the turn in the match but not in the bots. The tests call Reset afterwards, so that
  // the bots send their next orders with the new number.
  void SetTurn(uint32_t turn) {
    GameProperties properties;
    properties.set_turn(turn);
    grpc::ClientContext ctx;
    ctx.set_deadline(Deadline());
    CommandResponse response;
    ASSERT_TRUE(remote->SetGameProperties(&ctx, properties, &response).ok());
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<RLAssistant::Stub> rl;
  std::unique_ptr<Remote::Stub> remote;
  // Declared before `session` so that it is destroyed after it: the reader uses this context, and
  // a test may end without calling Close.
  std::unique_ptr<grpc::ClientContext> session_ctx;
  std::unique_ptr<grpc::ClientReader<GameSnapshot>> session;
};

// Each test gets its own program, port and folder, so turns, scores and sessions do not carry over
// from one test to the next.
class GymTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = e2e::FreePort();
    program_ = std::make_unique<e2e::Program>(
        std::vector<std::string>{"gym", "--grpc-port", std::to_string(port_), "--quiet", "--headless",
                                 "--get-ready-duration", "10ms"},
        dir_.Path("stderr"));
    ASSERT_TRUE(program_->started());
    controller_ = std::make_unique<Controller>(Target());
    // The program needs time to open its port, so this wait doubles as the check that it is up. On
    // a timeout the program's stderr is shown, which may tell why it did not start.
    ASSERT_TRUE(controller_->channel->WaitForConnected(Deadline())) << e2e::ReadFile(dir_.Path("stderr"));
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Members are destroyed in reverse order: the controller lets go of its connection first, then
  // the program goes, and the folder holding its stderr goes last.
  e2e::TempDir dir_{"kavex-gym"};
  int port_ = 0;
  std::unique_ptr<e2e::Program> program_;
  std::unique_ptr<Controller> controller_;
};

TEST_F(GymTest, SessionStartsAtTheStartingPositionsAndTurnsMoveOnlyTheNamedPlayers) {
  Controller& c = *controller_;
  const GameSnapshot first = c.Open();
  ASSERT_EQ(first.state(), GameSnapshot::LISTENING);
  ASSERT_EQ(first.home_team().players_size(), field::FullTeamPlayers);
  ASSERT_EQ(first.away_team().players_size(), field::FullTeamPlayers);
  for (uint32_t n = 2; n <= field::MaxShirtNumber; n++) {  // the server places the goalkeepers itself
    // For example, number 5 is expected at y = 1000 + 400 * 5 = 3000 on both sides, with x 5000
    // for home and 15001 for away.
    for (auto [side, x] : {std::pair{Team::HOME, 5000}, std::pair{Team::AWAY, 15001}}) {
      const Player* p = Find(first, side, n);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->position().x(), x) << side << "-" << n;
      EXPECT_EQ(p->position().y(), static_cast<int32_t>(1000 + 400 * n)) << side << "-" << n;
    }
  }

  // Orders for home 5 only: it alone moves, and the answer is the next turn.
  const TurnOutcome moved = c.TurnOk(OrdersFor(Team::HOME, 5, {MoveRight()}));
  const GameSnapshot& after = moved.game_snapshot();
  EXPECT_EQ(after.turn(), first.turn() + 1);
  EXPECT_EQ(after.state(), GameSnapshot::LISTENING);
  EXPECT_GT(Find(after, Team::HOME, 5)->position().x(), 5000);
  ExpectOnlyMoved(first, after, Find(first, Team::HOME, 5));
  EXPECT_FALSE(moved.score_changed() || moved.shot_clock_expired() || moved.goal_zone_timer_expired());

  // An empty call plays a turn; an entry for side 2 is ignored.
  const TurnOutcome empty = c.TurnOk();
  EXPECT_EQ(empty.game_snapshot().turn(), after.turn() + 1);
  // Number 6 has no other orders in this test, so if side 2 were taken for a real team, a 6 would
  // show up as moved in the comparison below.
  const TurnOutcome other_side = c.TurnOk(OrdersFor(2, 6, {MoveRight()}));
  EXPECT_EQ(other_side.game_snapshot().turn(), after.turn() + 2);
  // Home 5 runs on; nobody else moves.
  ExpectOnlyMoved(empty.game_snapshot(), other_side.game_snapshot(), Find(first, Team::HOME, 5));
  c.Close();
}

TEST_F(GymTest, RefusedCallsPlayNoTurnAndTheNextGoodCallWorks) {
  Controller& c = *controller_;
  const GameSnapshot first = c.Open();
  PlayersOrders twice = OrdersFor(Team::AWAY, 4, {MoveRight()});
  *twice.add_players_orders() = twice.players_orders(0);
  struct Case {
    const char* name;
    PlayersOrders request;
    std::string message;
  };
  // The first case puts a valid order ahead of the bad one, so it also shows that the good part of
  // a refused request has no effect on the field.
  const std::vector<Case> cases = {
      {"order without action", OrdersFor(Team::HOME, 5, {MoveRight(), Order()}),
       "could not send the bot order for bot home-5: could not determine bot order type: <nil>"},
      {"same player twice", twice,
       "could not send the bot order for bot away-4: RL assistant lost synchrony with the game server - orders has "
       "already been sent"},
      {"number without bot", OrdersFor(Team::HOME, 12, {}), "could not find bot for team home 12"},
  };
  for (const Case& k : cases) {
    TurnOutcome outcome;
    const grpc::Status status = c.Turn(k.request, outcome);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << k.name;
    EXPECT_EQ(status.error_message(), k.message) << k.name;
    // A refused call gives no outcome to look at, so the state is read from the match itself.
    const GameSnapshot live = c.Live();
    EXPECT_EQ(live.turn(), first.turn()) << k.name;
    ExpectOnlyMoved(first, live, nullptr);
  }
  // Away 4 is the player of the duplicate case. Had the refused call left an order pending, this
  // one would be refused as already sent; had home 5's valid order been kept, home 5 would move
  // here too.
  const TurnOutcome good = c.TurnOk(OrdersFor(Team::AWAY, 4, {MoveRight()}));
  EXPECT_EQ(good.game_snapshot().turn(), first.turn() + 1);
  ExpectOnlyMoved(first, good.game_snapshot(), Find(first, Team::AWAY, 4));
  c.Close();
}

TEST_F(GymTest, ResetEnvBringsTheBotsUpToDateWithRemoteChanges) {
  Controller& c = *controller_;
  c.Open();
  // Speed 0 keeps the ball in place, so the same position can be expected again after the turn
  // that follows the reset.
  c.SetBall(3000, 3000, 0, 100, 0);
  c.SetTurn(100);
  const TurnOutcome reset = c.Reset();
  EXPECT_EQ(reset.game_snapshot().ball().position().x(), 3000);
  EXPECT_EQ(reset.game_snapshot().ball().position().y(), 3000);
  EXPECT_EQ(reset.game_snapshot().turn(), 100u);

  // The bots now send with turn 100: the match accepts home 7's order.
  const TurnOutcome next = c.TurnOk(OrdersFor(Team::HOME, 7, {MoveRight()}));
  EXPECT_EQ(next.game_snapshot().turn(), 101u);
  EXPECT_EQ(next.game_snapshot().ball().position().x(), 3000);
  ExpectOnlyMoved(reset.game_snapshot(), next.game_snapshot(), Find(reset.game_snapshot(), Team::HOME, 7));
  c.Close();
}

TEST_F(GymTest, ClosingASessionStopsItsBotsAndANewSessionStartsNewOnesOnAResetMatch) {
  Controller& c = *controller_;
  const GameSnapshot first = c.Open();
  // These turns move the counter away from its first value; without them, the comparison with the
  // new session's turn would prove little.
  for (int i = 0; i < 3; i++) c.TurnOk();

  // Watch the players leave when the session closes: the watcher is
  // subscribed once it has seen the events of one more turn.
  e2e::Watcher watcher(Target());
  // The turn runs on another thread so that this one can wait for the events it causes.
  auto turn = std::async(std::launch::async, [&c] { return c.TurnOk(); });
  const auto subscribed = watcher.Await([](const GameEvent& e) { return e.has_state_change(); });
  turn.get();
  ASSERT_TRUE(subscribed);
  // The controller gives up a turn call half-way, then goes away.
  {
    grpc::ClientContext ctx;
    const PlayersOrders request = OrdersFor(Team::HOME, 3, {MoveRight()});
    TurnOutcome ignored;
    // The callback, the request and the context all refer to locals of this block, so the block
    // must not be left before the callback has reported the end of the call. Cancelling alone does
    // not guarantee that.
    std::promise<void> sent;
    c.rl->async()->SendPlayersOrders(&ctx, &request, &ignored,
                                     [&sent](grpc::Status) { sent.set_value(); });
    ctx.TryCancel();
    sent.get_future().wait();
  }
  c.Close();
  EXPECT_TRUE(watcher.WaitFor([&](const std::vector<e2e::Watcher::Seen>& seen) {
    int lost = 0;
    // `subscribed` is the index of the awaited event, so counting starts there. The 22 are both
    // full teams.
    for (size_t i = *subscribed; i < seen.size(); i++) lost += seen[i].event.has_lost_player();
    return lost == 22;
  }));
  EXPECT_EQ(c.Live().home_team().players_size() + c.Live().away_team().players_size(), 0);

  const GameSnapshot again = c.Open();
  EXPECT_EQ(again.state(), GameSnapshot::LISTENING);
  EXPECT_EQ(again.turn(), first.turn()) << "the match was not reset";
  EXPECT_EQ(again.home_team().players_size() + again.away_team().players_size(), field::FullMatchPlayers);
  EXPECT_EQ(c.TurnOk().game_snapshot().turn(), again.turn() + 1);
  c.Close();
}

TEST_F(GymTest, TurnOutcomeTellsGoalsClearancesAndTheEndOfTheMatch) {
  Controller& c = *controller_;
  c.Open();

  // A ball at rest in the away goal zone is cleared on its 40th turn there.
  c.SetBall(19000, 6000, 0, 100, 0);
  // Zero means not cleared yet. The loop runs a few turns past 40 so that a late clearance, say on
  // turn 42, is reported as 42 and not as missing.
  int cleared_at = 0;
  for (int turn = 1; turn <= 45 && cleared_at == 0; turn++) {
    const TurnOutcome outcome = c.TurnOk();
    EXPECT_FALSE(outcome.score_changed() || outcome.shot_clock_expired());
    if (outcome.goal_zone_timer_expired()) cleared_at = turn;
  }
  EXPECT_EQ(cleared_at, 40);

  // A ball rolling into the away goal: home scores in this turn.
  c.SetBall(19900, 5000, 100, 0, 300);
  const TurnOutcome goal = c.TurnOk();
  EXPECT_TRUE(goal.score_changed());
  EXPECT_FALSE(goal.goal_zone_timer_expired());
  EXPECT_EQ(goal.game_snapshot().home_team().score(), 1u);
  EXPECT_EQ(goal.game_snapshot().state(), GameSnapshot::LISTENING);
  // The flag describes a single turn: the score stays at 1, but the next outcome no longer reports
  // a change.
  EXPECT_FALSE(c.TurnOk().score_changed());

  // The turn that ends the match answers at once with the final snapshot.
  c.SetTurn(5999);
  c.Reset();
  const TurnOutcome last = c.TurnOk();
  EXPECT_EQ(last.game_snapshot().state(), GameSnapshot::OVER);
  c.Close();
}

TEST_F(GymTest, StopsInAnOrderlyWayWhileASessionHoldsTheMatch) {
  // The session is deliberately left open, so the program has to end while a stream is still being
  // served.
  controller_->Open();
  controller_->TurnOk();
  program_->Signal(SIGTERM);
  const auto status = program_->WaitExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value()) << "still running";
  // WIFEXITED rules out death by the signal itself: the program must handle SIGTERM and return 0.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

TEST(GymCommandTest, RefusesTimerModeAndPlayServesNoAssistant) {
  e2e::TempDir dir("kavex-gym-cmd");
  {
    e2e::Program gym({"gym", "--timer-mode", "rush", "--grpc-port", std::to_string(e2e::FreePort())},
                     dir.Path("gym"));
    const auto status = gym.WaitExit(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0);
    // A non-zero exit could have other causes, such as a port in use, so the message must name the
    // option.
    EXPECT_NE(e2e::ReadFile(dir.Path("gym")).find("timer-mode"), std::string::npos);
  }
  const int port = e2e::FreePort();
  e2e::Program play({"play", "--dev-mode", "--headless", "--quiet", "--grpc-port", std::to_string(port)},
                    dir.Path("play"));
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  // Connecting first makes sure that the error below is the answer of a running server and not a
  // failure to reach it.
  ASSERT_TRUE(channel->WaitForConnected(Deadline()));
  grpc::ClientContext ctx;
  ctx.set_deadline(Deadline());
  TurnOutcome outcome;
  const grpc::Status status = RLAssistant::NewStub(channel)->SendPlayersOrders(&ctx, PlayersOrders(), &outcome);
  // This is the status a gRPC server gives for a service it has not registered.
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

}  // namespace
}  // namespace kavex
