// A whole match in process: the state machine with the real referee, 22
// players joined through RegisterPlayer on recording streams, and one simple
// bot per player answering every LISTENING snapshot.
//
// The home team chases the ball, catches it and, during the attacking part,
// runs it towards the away goal and shoots; during the holding part it keeps
// the ball until the shot clock runs out. The away team stands still. The
// match starts at turn 5000, so it ends by time after a thousand turns.

#include <absl/synchronization/mutex.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>

#include "field/field.h"
#include "match/match_harness_test.h"
#include "match/states.h"
#include "referee/referee.h"

namespace kavex::match {
namespace {

using Kind = FakeDiffuser::Kind;

constexpr uint32_t kFirstTurn = 5000;
constexpr uint32_t kHoldingFrom = 5500;

Order MoveTowards(const Point& from, const Point& to, double speed) {
  Order o;
  const double dx = to.x() - from.x();
  const double dy = to.y() - from.y();
  *o.mutable_move()->mutable_velocity() =
      (dx == 0 && dy == 0) ? proto::MakeVelocity(1, 0, 0) : proto::MakeVelocity(dx, dy, speed);
  return o;
}

// One player's answer to a LISTENING snapshot.
OrderSet Decide(const GameSnapshot& s, Team::Side side, uint32_t number) {
  OrderSet set;
  set.set_turn(s.turn());
  const Player* me = proto::GetPlayer(s, side, number);
  if (me == nullptr || side == Team::AWAY) return set;  // the away team stands still

  const Ball& ball = s.ball();
  const bool we_hold = ball.has_holder() && ball.holder().team_side() == Team::HOME;
  if (we_hold) {
    const bool i_hold = ball.holder().number() == number;
    if (i_hold && s.turn() < kHoldingFrom) {
      const Point goal = field::AwaySideTeamGoal().Center;
      if (ball.position().x() >= 14000) {
        Order kick;
        *kick.mutable_kick()->mutable_velocity() =
            proto::MakeVelocity(goal.x() - ball.position().x(), goal.y() - ball.position().y(), 400);
        *set.add_orders() = kick;
      } else {
        *set.add_orders() = MoveTowards(me->position(), proto::MakePoint(goal.x(), goal.y()), 100);
      }
    } else {
      *set.add_orders() = MoveTowards(me->position(), me->position(), 0);  // stand still
    }
    return set;
  }
  if (proto::DistanceTo(me->position(), ball.position()) <= 300) {
    *set.add_orders() = CatchOrder();
  } else {
    *set.add_orders() = MoveTowards(me->position(), ball.position(), 100);
  }
  return set;
}

// A bot: takes the frames its stream receives and answers the LISTENING
// ones, on its own thread.
class Bot {
 public:
  Bot(Match& server, Team::Side side, uint32_t number)
      : server_(server), side_(side), number_(number), stream_(std::make_shared<FakeStream>()) {
    stream_->OnSend([this](const rules::SnapshotFramePtr& frame) {
      absl::MutexLock lock(&mu_);
      inbox_.push_back(frame);
    });
  }
  ~Bot() {
    {
      absl::MutexLock lock(&mu_);
      quit_ = true;
    }
    if (thread_.joinable()) thread_.join();
  }

  base::Result<rules::Registration> Join() {
    JoinRequest request = JoinOf(side_, number_);
    auto r = server_.RegisterPlayer(request, stream_);
    if (r.ok()) thread_ = std::thread([this, request] { Play(request); });
    return r;
  }
  FakeStream& Stream() { return *stream_; }
  int Refused() const { return refused_.load(); }

 private:
  void Play(const JoinRequest& request) {
    while (true) {
      rules::SnapshotFramePtr frame;
      {
        const auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return quit_ || !inbox_.empty(); };
        absl::MutexLock lock(&mu_, absl::Condition(&ready));
        if (quit_) return;
        frame = inbox_.front();
        inbox_.pop_front();
      }
      if (frame->Message().state() != GameSnapshot::LISTENING) continue;
      const auto [code, err] = server_.ProcessOrder(request, Decide(frame->Message(), side_, number_));
      // A window that ended before this answer refuses it; nothing else may.
      if (code != OrderResponse::SUCCESS && code != OrderResponse::NOT_LISTENING) refused_.fetch_add(1);
    }
  }

  Match& server_;
  const Team::Side side_;
  const uint32_t number_;
  std::shared_ptr<FakeStream> stream_;
  absl::Mutex mu_;
  std::deque<rules::SnapshotFramePtr> inbox_ ABSL_GUARDED_BY(mu_);
  bool quit_ ABSL_GUARDED_BY(mu_) = false;
  std::atomic<int> refused_{0};
  std::thread thread_;
};

TEST(FullMatchTest, TwentyTwoBotsPlayToTheEnd) {
  config::Configuration config;
  config.WaitingDuration = 1h;
  config.ListeningMode = config::kListeningRush;
  // Rush mode ends each window as soon as all 22 have answered; the long
  // bound only keeps a loaded machine from closing a window on a slow bot,
  // which would make its answer arrive for a turn already gone.
  config.ListeningDuration = 10s;
  config.GetReadyDuration = 1ms;
  config.KnockoutTimeLimit = 1h;
  config.HomeTeam.Name = "chasers";
  config.AwayTeam.Name = "statues";
  auto sink = std::make_shared<base::MemorySink>();
  auto referee = referee::NewMutator(base::Logger(base::NewDiscardSink()));
  FakeDiffuser diffuser(*referee);
  FakeDebugger debugger;
  FakeStarter starter;
  auto snapshot = InitialSnapshot(config);
  snapshot->set_turn(kFirstTurn);
  auto server = NewMatch(base::Logger(base::NewDiscardSink()), base::Logger(sink), snapshot, diffuser, *referee, config,
                         debugger, starter);

  base::Error start_error;
  std::thread loop([&] { start_error = server->Start(); });
  ASSERT_TRUE(diffuser.WaitState(GameSnapshot::WAITING));
  std::vector<std::unique_ptr<Bot>> bots;
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) {
      bots.push_back(std::make_unique<Bot>(*server, side, n));
      auto r = bots.back()->Join();
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  ASSERT_TRUE(diffuser.WaitGameOver(300s));
  EXPECT_TRUE(server->Stop(base::Context::WithTimeout(base::Context::Background(), kPatience).first).ok());
  loop.join();
  EXPECT_TRUE(start_error.ok());

  const auto over = diffuser.OfKind(Kind::kGameOver);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].reason, EventGameOver::TIME_IS_OVER);
  EXPECT_EQ(snapshot->turn(), 6000u);

  // Goals by the attacking team, counted into its score.
  const auto goals = diffuser.OfKind(Kind::kGoal);
  EXPECT_GE(goals.size(), 2u);
  for (const auto& g : goals) EXPECT_EQ(g.side, Team::HOME);
  EXPECT_EQ(snapshot->home_team().score(), goals.size());
  EXPECT_EQ(snapshot->away_team().score(), 0u);

  // The states the match went through.
  std::vector<std::pair<int, uint32_t>> sent;  // GET_READY and LISTENING, in order
  int shifts = 0, get_ready = 0, listening = 0;
  for (const auto& e : diffuser.OfKind(Kind::kStateChange)) {
    if (e.state == GameSnapshot::SHIFTING) ++shifts;
    if (e.state == GameSnapshot::GET_READY) ++get_ready;
    if (e.state == GameSnapshot::LISTENING) ++listening;
    if (e.state == GameSnapshot::GET_READY || e.state == GameSnapshot::LISTENING) sent.emplace_back(e.state, e.turn);
  }
  EXPECT_GE(shifts, 1);
  RecordProperty("goals", static_cast<int>(goals.size()));
  RecordProperty("shifts", shifts);
  EXPECT_EQ(get_ready, static_cast<int>(goals.size()) + 1);
  EXPECT_EQ(listening, 1000);

  // Every player received the snapshot at every GET_READY and LISTENING, in
  // order, and nothing else.
  for (auto& bot : bots) {
    std::vector<std::pair<int, uint32_t>> got;
    for (const auto& f : bot->Stream().Frames()) got.emplace_back(f->Message().state(), f->Message().turn());
    EXPECT_EQ(got, sent);
    EXPECT_EQ(bot->Refused(), 0);
  }
  EXPECT_EQ(sink->Count("Stopping KavexServer"), 1);
}

}  // namespace
}  // namespace kavex::match
