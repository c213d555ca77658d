// The bot kit's handler side: the player's state from the snapshot and the
// RawBot wrapper of a Bot.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/logger.h"
#include "botclient/client.h"
#include "botclient/test_snapshots.h"
#include "proto/geometry.h"

namespace kavex::botclient {
namespace {

using namespace std::chrono_literals;
using namespace testkit;

// ---- defineMyState and rawBotWrapper ----

TEST(DefineMyState, FollowsTheBallsHolder) {
  // The ball has no holder here; the cases below derive theirs from it with WithHolder.
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);
  GameSnapshot ballless = free;
  ballless.clear_ball();
  struct Case {
    const char* name;
    GameSnapshot snapshot;
    Team::Side side;
    uint32_t number;
    std::string want;  // a state, or an error text
  } cases[] = {
      {"free ball", free, Team::HOME, 7, "disputing"},
      {"free ball, goalkeeper", free, Team::HOME, 1, "disputing"},
      {"opponent holds", WithHolder(free, Team::AWAY, 9), Team::HOME, 7, "defending"},
      {"opponent with my number holds", WithHolder(free, Team::AWAY, 7), Team::HOME, 7, "defending"},
      {"I hold", WithHolder(free, Team::HOME, 7), Team::HOME, 7, "holding"},
      {"team-mate holds", WithHolder(free, Team::HOME, 1), Team::HOME, 7, "supporting"},
      {"no ball", ballless, Team::HOME, 7, "no ball found in the snapshot"},
      {"not in my team", free, Team::AWAY, 7, "player not found in the game snapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = defineMyState(&c.snapshot, c.number, c.side);
    // Folds both outcomes into one string, so a single `want` column covers states and errors.
    EXPECT_EQ(state.ok() ? std::string(*state) : state.error().Message(), c.want);
  }
  // Kept out of the table because a Case holds its snapshot by value and cannot express null.
  EXPECT_TRUE(base::Is(defineMyState(nullptr, 7, Team::HOME).error(), ErrNoBall()));
}

// Records which handler ran with which state; fails when told to.
class RecordingBot : public Bot {
 public:
  // Puts the state into the record, since this is the one turn handler that receives it as an
  // argument.
  base::Result<TurnOrders> AsGoalkeeper(const base::ContextPtr&, const SnapshotInspector&, PlayerState s) override {
    return Answer("goalkeeper/" + std::string(s));
  }
  base::Result<TurnOrders> OnDefending(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("defending");
  }
  base::Result<TurnOrders> OnDisputing(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("disputing");
  }
  base::Result<TurnOrders> OnHolding(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("holding");
  }
  base::Result<TurnOrders> OnSupporting(const base::ContextPtr&, const SnapshotInspector&) override {
    return Answer("supporting");
  }
  void OnGetReady(const base::ContextPtr&, const SnapshotInspector& inspector) override {
    // Takes the number from the inspector, which shows that the right view reached the bot.
    called = "get-ready/" + std::to_string(inspector.GetMe().number());
  }

  std::string called;
  // Holds no error by default, so the handlers succeed until a test sets one.
  base::Error fail;

 private:
  // Notes the name before it looks at `fail`, so a failing handler is recorded as well. On success
  // the same name travels as the debug message, which lets a test see that the answer came
  // through.
  base::Result<TurnOrders> Answer(std::string name) {
    called = std::move(name);
    if (!fail.ok()) return fail;
    return TurnOrders{{Catch()}, called};
  }
};

// Makes an inspector over its own copy of the snapshot, so the argument may be a temporary. The
// result is dereferenced unchecked: the player must be in the snapshot.
std::shared_ptr<const SnapshotInspector> Inspect(const GameSnapshot& s, Team::Side side, uint32_t number) {
  return *NewGameSnapshotInspector(side, number, std::make_shared<const GameSnapshot>(s));
}

// Runs each state through the wrapper and checks both the handler called and the orders returned.
TEST(RawBotWrapper, CallsTheHandlerOfThePlayersState) {
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);
  struct Case {
    GameSnapshot snapshot;
    uint32_t number;
    std::string handler;
  } cases[] = {
      {free, 7, "disputing"},
      {WithHolder(free, Team::HOME, 7), 7, "holding"},
      {WithHolder(free, Team::HOME, 1), 7, "supporting"},
      {WithHolder(free, Team::AWAY, 9), 7, "defending"},
      // The goalkeeper gets its own handler whatever the state.
      {free, 1, "goalkeeper/disputing"},
      {WithHolder(free, Team::HOME, 1), 1, "goalkeeper/holding"},
      {WithHolder(free, Team::AWAY, 9), 1, "goalkeeper/defending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handler);
    RecordingBot bot;
    rawBotWrapper wrapper(DiscardLogger(), c.number, Team::HOME, bot);
    // Kept in a variable because TurnHandler gets only a raw pointer and does not share ownership.
    auto inspector = Inspect(c.snapshot, Team::HOME, c.number);
    auto result = wrapper.TurnHandler(base::Context::Background(), inspector.get());
    ASSERT_TRUE(result.ok()) << result.error().Message();
    EXPECT_EQ(bot.called, c.handler);
    // Equal only if the wrapper returns the bot's answer unchanged.
    EXPECT_EQ(result->debug_message, c.handler);
    ASSERT_EQ(result->orders.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<Catch>(result->orders[0]));
  }
}

// Covers errors from the bot, which are wrapped with a method name, and errors found before the
// bot is asked, which are not.
TEST(RawBotWrapper, WrapsErrors) {
  RecordingBot bot;
  bot.fail = base::Error::New("boom");
  const GameSnapshot free = MakeSnapshot(GameSnapshot::LISTENING, 3);

  rawBotWrapper field(DiscardLogger(), 7, Team::HOME, bot);
  // The temporary inspector lives until the end of the full expression, so the raw pointer from
  // get() is valid throughout the call.
  auto holding =
      field.TurnHandler(base::Context::Background(), Inspect(WithHolder(free, Team::HOME, 7), Team::HOME, 7).get());
  ASSERT_FALSE(holding.ok());
  EXPECT_EQ(holding.error().Message(), "method holding returned an error: boom");
  // The text has grown a prefix, yet the original error must still be found underneath it.
  EXPECT_TRUE(base::Is(holding.error(), bot.fail));

  // Player 1 takes the goalkeeper branch, whose error carries a fixed name and not the state
  // "disputing".
  rawBotWrapper keeper(DiscardLogger(), 1, Team::HOME, bot);
  EXPECT_EQ(keeper.TurnHandler(base::Context::Background(), Inspect(free, Team::HOME, 1).get()).error().Message(),
            "method GoalkeeperNumber returned an error: boom");

  // Without an inspector there is no snapshot to read a turn from, so this message has no turn
  // number, unlike the one below.
  auto nil = field.TurnHandler(base::Context::Background(), nullptr);
  EXPECT_EQ(nil.error().Message(), "error processing turn: invalid snapshot state (nil)");

  // The inspector's player is not the wrapper's player.
  rawBotWrapper stranger(DiscardLogger(), 5, Team::HOME, bot);
  // The inspector is built for player 7, who exists, but the wrapper looks up its own number 5 and
  // fails. The 3 is the snapshot's turn.
  EXPECT_EQ(stranger.TurnHandler(base::Context::Background(), Inspect(free, Team::HOME, 7).get()).error().Message(),
            "error processing turn 3: player not found in the game snapshot");

  // Earlier calls left a handler's name here; clearing it makes sure that the next check sees only
  // the get-ready call.
  bot.called.clear();
  // `fail` is still set, but OnGetReady returns nothing and does not look at it.
  field.GetReadyHandler(base::Context::Background(), Inspect(free, Team::HOME, 7).get());
  EXPECT_EQ(bot.called, "get-ready/7");
}

}  // namespace
}  // namespace kavex::botclient
