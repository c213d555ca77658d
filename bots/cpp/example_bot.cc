// The example team's strategy. See example_bot.h.
#include "example_bot.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace bc = kavex::botclient;
using kavex::Player;
using kavex::Point;
using kavex::Team;
using kavex::base::ContextPtr;
using kavex::base::Result;

namespace {

// ---- A little geometry -----------------------------------------------------

constexpr int kFieldWidth = 20000;
constexpr int kFieldHeight = 10000;
constexpr double kCatchDistance = 300;  // how close a player must be to catch the ball
constexpr double kShootingDistance = 4500;

Point MakePoint(double x, double y) {
  Point p;
  p.set_x(static_cast<int32_t>(std::lround(x)));
  p.set_y(static_cast<int32_t>(std::lround(y)));
  return p;
}

double Distance(const Point& a, const Point& b) { return std::hypot(a.x() - b.x(), a.y() - b.y()); }

// +1 when the team attacks towards x = 20000 (home), -1 otherwise (away).
double Attack(Team::Side side) { return side == Team::HOME ? 1 : -1; }
Point OpponentGoal(Team::Side side) { return MakePoint(side == Team::HOME ? kFieldWidth : 0, 5000); }

// Field players may not step into a goal zone (1400 around each goal), so
// keep every target well out of them.
Point OnThePitch(double x, double y) {
  return MakePoint(std::clamp(x, 1600.0, kFieldWidth - 1600.0), std::clamp(y, 300.0, kFieldHeight - 300.0));
}

// Where a free ball will be in `turns` turns: it slows down by 10 every turn
// (covering speed - 5 units) until it stops.
Point BallIn(const kavex::Ball& ball, int turns) {
  double x = ball.position().x(), y = ball.position().y();
  double speed = ball.velocity().speed();
  const double dx = ball.velocity().direction().x(), dy = ball.velocity().direction().y();
  const double length = std::hypot(dx, dy);
  for (int i = 0; i < turns && speed > 0 && length > 0 && !ball.has_holder(); i++) {
    x += dx / length * (speed - 5);
    y += dy / length * (speed - 5);
    speed = speed - 10 < 2 ? 0 : speed - 10;
  }
  return MakePoint(std::clamp(x, 0.0, double(kFieldWidth)), std::clamp(y, 0.0, double(kFieldHeight)));
}

// The first point of the ball's path that `player` can reach in time.
Point Interception(const kavex::Ball& ball, const Player& player) {
  for (int turns = 1; turns < 40; turns++) {
    const Point there = BallIn(ball, turns);
    if (Distance(player.position(), there) <= bc::PlayerMaxSpeed * turns + kCatchDistance / 2) return there;
  }
  return BallIn(ball, 40);
}

// The starting places, for the home team (the away team mirrors them).
const Point& FormationPlace(uint32_t number) {
  static const std::vector<Point> places = {
      MakePoint(0, 5000),                                                   // 1, goalkeeper
      MakePoint(4000, 2000), MakePoint(3500, 5000), MakePoint(4000, 8000),  // 2-4, defenders
      MakePoint(6500, 1500), MakePoint(6000, 4000), MakePoint(6000, 6000),  // 5-7, midfield
      MakePoint(6500, 8500), MakePoint(8500, 2500), MakePoint(8500, 7500),  // 8-10
      MakePoint(8700, 5000),                                                // 11, striker
  };
  return places.at(std::clamp<uint32_t>(number, 1, 11) - 1);
}

// ---- The bot ---------------------------------------------------------------

// Adds the order to the list when the maker managed to make one.
template <typename R>
void Add(std::vector<bc::PlayerOrder>& orders, const R& made) {
  if (made) orders.push_back(*made);
}
template <typename T>
void Add(std::vector<bc::PlayerOrder>& orders, const Result<T>& made) {
  if (made.ok()) orders.push_back(*made);
}

class ExampleBot : public bc::Bot {
 public:
  Result<bc::TurnOrders> AsGoalkeeper(const ContextPtr&, const bc::SnapshotInspector& in,
                                      bc::PlayerState state) override {
    if (state == bc::PlayerStateHolding) return Pass(in, "clearing");
    const Player& me = in.GetMe();
    const kavex::Ball* ball = in.GetBall();
    if (ball == nullptr) return bc::TurnOrders{};
    // Stand between the ball and the goal: on our line, at the ball's y
    // (the server keeps the goalkeeper on its line and between the posts).
    const Point next = BallIn(*ball, 1);
    std::vector<bc::PlayerOrder> orders;
    const Point spot = MakePoint(me.position().x(), next.y());
    if (Distance(me.position(), spot) < 20) {
      Add(orders, in.MakeOrderMoveToStop());
    } else {
      Add(orders, in.MakeOrderMove(spot, std::min(bc::PlayerMaxSpeed, Distance(me.position(), spot))));
    }
    // A catch that fails costs nothing: try whenever the ball is near.
    if (std::abs(next.x() - me.position().x()) < 600 && std::abs(next.y() - me.position().y()) < 900) {
      orders.push_back(in.MakeOrderCatch());
    }
    return bc::TurnOrders{orders, "guarding"};
  }

  Result<bc::TurnOrders> OnDisputing(const ContextPtr&, const bc::SnapshotInspector& in) override {
    return ChaseOrKeepPlace(in);
  }

  Result<bc::TurnOrders> OnDefending(const ContextPtr&, const bc::SnapshotInspector& in) override {
    // Catching works on an opponent's ball too: the nearest of us tries.
    return ChaseOrKeepPlace(in);
  }

  Result<bc::TurnOrders> OnSupporting(const ContextPtr&, const bc::SnapshotInspector& in) override {
    // Move up to offer a pass.
    return KeepPlace(in, 2000, "supporting");
  }

  Result<bc::TurnOrders> OnHolding(const ContextPtr&, const bc::SnapshotInspector& in) override {
    const Player& me = in.GetMe();
    const Team::Side side = me.team_side();
    const Point goal = OpponentGoal(side);
    if (Distance(me.position(), goal) < kShootingDistance) {
      // Aim at the corner the goalkeeper does not cover.
      const Player* keeper = in.GetOpponentGoalkeeper();
      const int y = (keeper != nullptr && keeper->position().y() > 5000) ? 3800 : 6200;
      std::vector<bc::PlayerOrder> orders;
      Add(orders, in.MakeOrderMoveToStop());  // a standing kick goes where it is aimed
      Add(orders, in.MakeOrderKickMaxSpeed(MakePoint(goal.x(), y)));
      return bc::TurnOrders{orders, "shooting"};
    }
    // An opponent close enough to catch the ball takes a standing pass as
    // well (it catches it in the turn it is kicked, or before): run away
    // from it, on towards the goal. Two players standing at the ball and
    // passing it into each other's hands would never let it go.
    if (const Player* presser = Presser(in)) {
      const double dx = me.position().x() - presser->position().x(), dy = me.position().y() - presser->position().y();
      const double length = std::max(1.0, std::hypot(dx, dy));
      std::vector<bc::PlayerOrder> orders;
      Add(orders, in.MakeOrderMoveMaxSpeed(OnThePitch(me.position().x() + 1000 * (dx / length + Attack(side)),
                                                      me.position().y() + 1000 * dy / length)));
      return bc::TurnOrders{orders, "escaping"};
    }
    if (Blocked(in)) return Pass(in, "passing");
    // Dribble: run towards the goal, leaving room for the shot.
    std::vector<bc::PlayerOrder> orders;
    Add(orders, in.MakeOrderMoveMaxSpeed(OnThePitch(goal.x(), (me.position().y() + goal.y()) / 2.0)));
    return bc::TurnOrders{orders, "dribbling"};
  }

  void OnGetReady(const ContextPtr&, const bc::SnapshotInspector&) override {}

 private:
  // The nearest opponent within catching distance of the holder, if any.
  static const Player* Presser(const bc::SnapshotInspector& in) {
    const Player& me = in.GetMe();
    const Player* nearest = nullptr;
    double nearest_distance = kCatchDistance;
    for (const Player& opponent : in.GetOpponentPlayers()) {
      const double d = Distance(opponent.position(), me.position());
      if (d < nearest_distance) {
        nearest = &opponent;
        nearest_distance = d;
      }
    }
    return nearest;
  }

  // Whether an opponent stands close in front of the holder.
  static bool Blocked(const bc::SnapshotInspector& in) {
    const Player& me = in.GetMe();
    const double attack = Attack(me.team_side());
    for (const Player& opponent : in.GetOpponentPlayers()) {
      const double ahead = (opponent.position().x() - me.position().x()) * attack;
      if (ahead > 0 && Distance(opponent.position(), me.position()) < 800) return true;
    }
    return false;
  }

  // A team-mate with no opponent within 1000 units, the most advanced one;
  // nullptr when everybody is marked.
  static const Player* FreeTeamMate(const bc::SnapshotInspector& in) {
    const Player& me = in.GetMe();
    const double attack = Attack(me.team_side());
    const Player* best = nullptr;
    for (const Player& mate : in.GetMyTeamPlayers()) {
      if (mate.number() == me.number() || mate.number() == 1) continue;
      if (Distance(mate.position(), me.position()) > 7000) continue;
      bool marked = false;
      for (const Player& opponent : in.GetOpponentPlayers())
        marked |= Distance(opponent.position(), mate.position()) < 1000;
      if (marked) continue;
      if (best == nullptr || mate.position().x() * attack > best->position().x() * attack) best = &mate;
    }
    return best;
  }

  // Passes to a free team-mate, or kicks the ball up the field.
  static Result<bc::TurnOrders> Pass(const bc::SnapshotInspector& in, const char* what) {
    const Player& me = in.GetMe();
    const Player* mate = FreeTeamMate(in);
    const Point target =
        mate != nullptr ? mate->position() : OnThePitch(me.position().x() + 5000 * Attack(me.team_side()), 5000);
    std::vector<bc::PlayerOrder> orders;
    Add(orders, in.MakeOrderMoveToStop());
    Add(orders, in.MakeOrderKickMaxSpeed(target));
    return bc::TurnOrders{orders, what};
  }

  // The player of my team nearest to the ball goes for it; the others keep
  // their places.
  static Result<bc::TurnOrders> ChaseOrKeepPlace(const bc::SnapshotInspector& in) {
    const kavex::Ball* ball = in.GetBall();
    if (ball == nullptr) return KeepPlace(in, 0, "waiting");
    const Player& me = in.GetMe();
    const double mine = Distance(me.position(), ball->position());
    for (const Player& mate : in.GetMyTeamPlayers()) {
      if (mate.number() != 1 && Distance(mate.position(), ball->position()) < mine) return KeepPlace(in, 0, "marking");
    }
    std::vector<bc::PlayerOrder> orders;
    const Point target = Interception(*ball, me);
    if (Distance(me.position(), target) > 1) {
      Add(orders, in.MakeOrderMove(target, std::min(bc::PlayerMaxSpeed, Distance(me.position(), target))));
    }
    orders.push_back(in.MakeOrderCatch());  // orders run in turn: the catch comes after the move
    return bc::TurnOrders{orders, "chasing"};
  }

  // Keeps the formation place, shifted with the ball and by `forward` towards
  // the opponent's goal.
  static Result<bc::TurnOrders> KeepPlace(const bc::SnapshotInspector& in, double forward, const char* what) {
    const Player& me = in.GetMe();
    const kavex::Ball* ball = in.GetBall();
    const Point home = me.init_position();
    const double ball_x = ball != nullptr ? ball->position().x() : kFieldWidth / 2.0;
    const double ball_y = ball != nullptr ? ball->position().y() : kFieldHeight / 2.0;
    const Point place = OnThePitch(home.x() + (ball_x - kFieldWidth / 2.0) * 0.6 + forward * Attack(me.team_side()),
                                   home.y() * 0.8 + ball_y * 0.2);
    std::vector<bc::PlayerOrder> orders;
    const double distance = Distance(me.position(), place);
    if (distance < 50) {
      Add(orders, in.MakeOrderMoveToStop());
    } else {
      Add(orders, in.MakeOrderMove(place, std::min(bc::PlayerMaxSpeed, distance)));
    }
    return bc::TurnOrders{orders, what};
  }
};

// A team that stands still: it answers every turn with no orders at all.
class StillBot : public bc::RawBot {
 public:
  void GetReadyHandler(const ContextPtr&, const bc::SnapshotInspector*) override {}
  Result<bc::TurnOrders> TurnHandler(const ContextPtr&, const bc::SnapshotInspector*) override {
    return bc::TurnOrders{};
  }
};
}  // namespace

namespace example {

Point StartingPosition(Team::Side side, uint32_t number) {
  const Point& p = FormationPlace(number);
  return side == Team::HOME ? p : MakePoint(kFieldWidth - p.x(), p.y());
}

std::unique_ptr<bc::Bot> NewExampleBot() { return std::make_unique<ExampleBot>(); }
std::unique_ptr<bc::RawBot> NewStillBot() { return std::make_unique<StillBot>(); }

}  // namespace example
