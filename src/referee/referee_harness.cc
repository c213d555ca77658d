#include "referee/referee_harness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "field/field.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "referee/modifier.h"

namespace kavex::referee {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kExtremes[] = {
    0,
    -0.0,
    1,
    -1,
    0.5,
    -0.5,
    3,
    100,
    100.00005,
    100.0001,
    100.001,
    -100,
    -150,
    150,
    200,
    200.00005,
    200.001,
    -250,
    399.9,
    400,
    400.5,
    -400,
    -1000,
    1e6,
    -1e6,
    1e300,
    -1e300,
    std::numeric_limits<double>::max(),
    -std::numeric_limits<double>::max(),
    std::numeric_limits<double>::min(),
    std::numeric_limits<double>::denorm_min(),
    -std::numeric_limits<double>::denorm_min(),
    std::numeric_limits<double>::quiet_NaN(),
    -std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::signaling_NaN(),
    kInf,
    -kInf,
};

bool InAnyGoalZone(const Point& p) {
  static const field::Goal home = field::HomeSideTeamGoal();
  static const field::Goal away = field::AwaySideTeamGoal();
  return field::GoalZoneInvasion(p, home) > 0 || field::GoalZoneInvasion(p, away) > 0;
}

bool OnField(const Point& p) {
  return p.x() >= 0 && p.x() <= field::FieldWidth && p.y() >= 0 && p.y() <= field::FieldHeight;
}

bool ValidFieldPlayerStart(Team::Side side, const Point& p) {
  if (side == Team::HOME ? p.x() >= 10000 : p.x() < 10000) return false;
  if (proto::DistanceTo(p, field::FieldCenter()) < field::CenterCircleRadius) return false;
  return OnField(p) && !InAnyGoalZone(p);
}

// A stored direction has length 100 (relative tolerance for rounding).
bool Normalized(const Vector& v) { return std::fabs(proto::Length(v) - 100) <= 1e-9 * 100; }

bool FiniteVelocity(const Velocity& v) {
  return std::isfinite(v.speed()) && std::isfinite(v.direction().x()) && std::isfinite(v.direction().y());
}

std::string Describe(const Player& p) {
  return base::Sprintf("%s-%d %s", Team::Side_Name(p.team_side()), p.number(), p);
}

// Where a held ball lies: 200 in front of its holder.
Point HeldBallPosition(const Player& holder) {
  Vector facing = holder.number() != 1 ? holder.velocity().direction()
                                       : proto::MakeVector(holder.team_side() == Team::HOME ? 1 : -1, 0);
  (void)proto::SetLength(facing, field::BallHoldingDistance);
  return proto::TargetFrom(facing, holder.position());
}

std::string CheckBall(const GameSnapshot& s);

std::string CheckPlayer(const Player& p) {
  if (!OnField(p.position())) return "player off the field: " + Describe(p);
  if (!p.has_velocity()) return "player without velocity: " + Describe(p);
  const Velocity& v = p.velocity();
  if (!FiniteVelocity(v)) return "player velocity not finite: " + Describe(p);
  if (!Normalized(v.direction())) return "player direction not of length 100: " + Describe(p);
  const double cap = p.number() == 1 ? field::JumpMaxSpeed : field::PlayerMaxSpeed;
  if (std::fabs(v.speed()) > cap + 0.0001) return "player speed above its cap: " + Describe(p);
  if (p.number() == 1) {
    const int32_t line = p.team_side() == Team::HOME ? 0 : field::FieldWidth;
    if (p.position().x() != line || p.position().y() < field::GoalkeeperMinY ||
        p.position().y() > field::GoalkeeperMaxY) {
      return "goalkeeper off its goal line: " + Describe(p);
    }
  } else if (InAnyGoalZone(p.position())) {
    return "field player inside a goal zone: " + Describe(p);
  }
  return "";
}

Velocity RandomVelocity(ByteReader& r, const Player& player, const GameSnapshot& s) {
  Velocity v;
  switch (r.Byte() % 8) {
    case 0:
    case 1:
    case 2: {
      const double x = r.Real();
      const double y = r.Real();
      *v.mutable_direction() = proto::MakeVector(x, y);
      break;
    }
    case 3:
    case 4: {  // towards the ball
      auto d = proto::NewVector(player.position(), s.ball().position());
      *v.mutable_direction() = d.ok() ? *d : proto::MakeVector(0, 0);
      break;
    }
    case 5: {  // towards a goal
      const field::Goal goal = field::GetGoal(static_cast<Team::Side>(r.Byte() % 2));
      auto d = proto::NewVector(player.position(), goal.Center);
      *v.mutable_direction() = d.ok() ? *d : proto::MakeVector(1, 0);
      break;
    }
    case 6: {  // along an axis
      static const double kAxes[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0, 0}};
      const auto& a = kAxes[r.Byte() % 5];
      *v.mutable_direction() = proto::MakeVector(a[0], a[1]);
      break;
    }
    default:  // no direction at all
      v.clear_direction();
      break;
  }
  v.set_speed(r.Byte() % 4 == 0 ? r.Real() : static_cast<double>(r.Below(450)));
  return v;
}

Order RandomOrder(ByteReader& r, const Player& player, const GameSnapshot& s) {
  Order order;
  const uint8_t kind = r.Byte();
  const bool without_velocity = kind >= 250;
  switch (kind % 5) {
    case 0:
      if (!without_velocity)
        *order.mutable_move()->mutable_velocity() = RandomVelocity(r, player, s);
      else
        order.mutable_move();
      break;
    case 1:
      order.mutable_catch_();
      break;
    case 2:
      if (!without_velocity)
        *order.mutable_kick()->mutable_velocity() = RandomVelocity(r, player, s);
      else
        order.mutable_kick();
      break;
    case 3:
      if (!without_velocity)
        *order.mutable_jump()->mutable_velocity() = RandomVelocity(r, player, s);
      else
        order.mutable_jump();
      break;
    default:
      break;  // no action
  }
  return order;
}

Velocity Towards(const Point& from, const Point& to, double speed) {
  auto d = proto::NewVector(from, to);
  Velocity v;
  *v.mutable_direction() = d.ok() ? *d : proto::MakeVector(1, 0);
  proto::Normalize(*v.mutable_direction());
  v.set_speed(speed);
  return v;
}

}  // namespace

OrderSet PlainOrders(ByteReader& r, const Player& player, const GameSnapshot& s) {
  OrderSet orders;
  orders.set_turn(s.turn());
  const uint8_t choice = r.Byte();
  const Point goal = field::GetGoal(proto::GetOpponentSide(player.team_side())).Center;
  if (proto::IsHoldingTheBall(player, s.ball())) {
    if (choice % 4 == 0) {
      Point aim = goal;
      if (choice & 0x10) aim.set_y(field::GoalBottomY - 500 + static_cast<int32_t>(r.Below(4001)));
      *orders.add_orders()->mutable_kick()->mutable_velocity() =
          Towards(player.position(), aim, choice & 0x20 ? r.Real() : field::BallMaxSpeed);
    } else if (player.number() != 1) {
      *orders.add_orders()->mutable_move()->mutable_velocity() =
          Towards(player.position(), goal, field::PlayerMaxSpeed);
    }
    return orders;
  }
  Order* movement = orders.add_orders();
  if (player.number() == 1 && choice % 8 == 0) {
    *movement->mutable_jump()->mutable_velocity() =
        Towards(player.position(), s.ball().position(), field::JumpMaxSpeed);
  } else {
    *movement->mutable_move()->mutable_velocity() =
        Towards(player.position(), s.ball().position(), field::PlayerMaxSpeed);
  }
  orders.add_orders()->mutable_catch_();
  if (choice & 0x40) orders.add_orders()->mutable_catch_();
  return orders;
}

namespace {

// Often the player of a side nearest to the ball, else anyone.
Player* ChoosePlayer(ByteReader& r, GameSnapshot& s) {
  const uint8_t b = r.Byte();
  const auto side = static_cast<Team::Side>(b % 2);
  if (b & 0x2) {
    Player* nearest = nullptr;
    double best = 0;
    for (Player& p : *proto::MutableTeam(s, side)->mutable_players()) {
      const double d = proto::DistanceTo(p.position(), s.ball().position());
      if (nearest == nullptr || d < best) {
        nearest = &p;
        best = d;
      }
    }
    return nearest;
  }
  return proto::MutablePlayer(s, side, 1 + r.Below(11));
}

}  // namespace

uint32_t ByteReader::Below(uint32_t n) {
  if (n == 0) return 0;
  const uint32_t v = static_cast<uint32_t>(Byte()) | static_cast<uint32_t>(Byte()) << 8;
  return v % n;
}

double ByteReader::Real() {
  const uint8_t kind = Byte() % 8;
  if (kind == 0) return kExtremes[Byte() % std::size(kExtremes)];
  if (kind == 1) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits = bits << 8 | Byte();
    return std::bit_cast<double>(bits);
  }
  // An ordinary value in -512..512 with a fraction.
  const auto raw = static_cast<int16_t>(static_cast<uint16_t>(Byte()) | static_cast<uint16_t>(Byte()) << 8);
  return raw / 64.0;
}

int32_t ByteReader::Coordinate(int32_t limit) {
  switch (Byte() % 6) {
    case 0:
      return std::numeric_limits<int32_t>::min();
    case 1:
      return std::numeric_limits<int32_t>::max();
    case 2:
      return static_cast<int32_t>(Below(2001)) - 1000;  // near 0
    case 3:
      return limit - 1000 + static_cast<int32_t>(Below(2001));  // near the far edge
    default:
      return static_cast<int32_t>(Below(static_cast<uint32_t>(limit) + 1));
  }
}

GameSnapshot NewTestMatch(ByteReader& reader) {
  GameSnapshot s;
  s.set_state(GameSnapshot::LISTENING);
  s.set_turn(1);
  s.mutable_home_team()->set_name("home");
  s.mutable_home_team()->set_side(Team::HOME);
  s.mutable_away_team()->set_name("away");
  s.mutable_away_team()->set_side(Team::AWAY);
  *s.mutable_ball()->mutable_position() = field::FieldCenter();
  *s.mutable_ball()->mutable_velocity() = proto::MakeVelocity(0, 1, 0);
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    Team* team = proto::MutableTeam(s, side);
    for (uint32_t number = 1; number <= 11; number++) {
      // The fixed formation: two lines in each half.
      const int32_t depth = number <= 6 ? 3000 : 7000;
      const int32_t lane = 1000 + static_cast<int32_t>((number - 1) % 5) * 2000;
      Point start = proto::MakePoint(side == Team::HOME ? depth : field::FieldWidth - depth, lane);
      if (!reader.Exhausted()) {
        Point asked = proto::MakePoint(static_cast<int32_t>(reader.Below(field::FieldWidth + 1)),
                                       static_cast<int32_t>(reader.Below(field::FieldHeight + 1)));
        if (number == 1 || ValidFieldPlayerStart(side, asked)) start = asked;
      }
      Player* p = team->add_players();
      p->set_number(number);
      p->set_team_side(side);
      auto direction = proto::NewVector(start, field::FieldCenter());
      Vector d = direction.ok() ? *direction : proto::MakeVector(side == Team::HOME ? 1 : -1, 0);
      proto::Normalize(d);
      *p->mutable_velocity()->mutable_direction() = d;
      p->mutable_velocity()->set_speed(0);
      if (number == 1) start = field::GetGoal(side).Center;
      *p->mutable_init_position() = start;
      *p->mutable_position() = start;
    }
  }
  return s;
}

void ScenarioStats::Add(const ScenarioStats& o) {
  turns += o.turns;
  order_sets += o.order_sets;
  catches += o.catches;
  kicks += o.kicks;
  goals += o.goals;
  shifts += o.shifts;
  clearances += o.clearances;
}

void ApplyOrderSet(machine::Mutator& judge, GameSnapshot& snapshot, Player& player, const OrderSet& orders,
                   uint8_t& jump_counter, const base::Logger& logger, ScenarioStats* stats) {
  ScenarioStats ignored;
  if (stats == nullptr) stats = &ignored;
  stats->order_sets++;
  Ball& ball = *snapshot.mutable_ball();
  bool moved = false;
  bool caught = false;
  for (const Order& order : orders.orders()) {
    base::Error err;
    switch (order.action_case()) {
      case Order::kCatch:
        if (!caught) {
          caught = judge.ExecuteCatchOrder(snapshot, player, order.catch_(), logger);
          stats->catches += caught;
        }
        break;
      case Order::kKick: {
        const bool held = ball.has_holder();
        err = judge.ExecuteKickOrder(ball, player, order.kick(), logger);
        stats->kicks += held && !ball.has_holder();
        break;
      }
      case Order::kMove:
      case Order::kJump:
        if (moved) break;
        moved = true;
        if (jump_counter > 0) {
          judge.UpdatePlayerPosition(player, ball, logger);
          if (--jump_counter == 0) {
            auto guard = judge.GuardSnapshot();
            player.mutable_velocity()->set_speed(0);
            player.set_is_jumping(false);
          }
        } else if (order.action_case() == Order::kMove) {
          err = judge.ExecuteMoveOrder(player, ball, order.move(), logger);
        } else {
          err = judge.ExecuteJumpOrder(player, ball, order.jump(), logger);
          if (err.ok()) {
            jump_counter = field::JumpDurationTurns;
            auto guard = judge.GuardSnapshot();
            player.set_is_jumping(true);
          }
        }
        break;
      default:
        break;
    }
    if (!err.ok()) return;
  }
  if (!moved) judge.UpdatePlayerPosition(player, ball, logger);
}

std::string CheckInvariants(const GameSnapshot& s) {
  for (const Team* team : {&s.home_team(), &s.away_team()}) {
    for (const Player& p : team->players()) {
      std::string broken = CheckPlayer(p);
      if (!broken.empty()) return broken;
    }
  }
  return CheckBall(s);
}

namespace {

std::string CheckBall(const GameSnapshot& s) {
  const Ball& ball = s.ball();
  const auto where = [&ball] { return " ball " + ball.ShortDebugString(); };
  if (!OnField(ball.position())) return "ball off the field:" + where();
  if (!ball.has_velocity()) return "ball without velocity:" + where();
  if (!FiniteVelocity(ball.velocity())) return "ball velocity not finite:" + where();
  if (std::fabs(ball.velocity().speed()) > field::BallMaxSpeed) return "ball speed above 400:" + where();
  const Vector& d = ball.velocity().direction();
  const bool kick_off_rest = d.x() == 0 && d.y() == 1 && ball.velocity().speed() == 0;
  if (!Normalized(d) && !kick_off_rest) return "ball direction not of length 100:" + where();
  if (ball.has_holder()) {
    const Player* record = proto::GetPlayer(s, ball.holder().team_side(), ball.holder().number());
    if (record == nullptr) return "ball held by a player who is not in the match:" + where();
    if (!proto::SamePoint(ball.position(), HeldBallPosition(*record))) {
      return "held ball not in front of its holder:" + where() + " holder " + Describe(*record);
    }
    if (!proto::SamePoint(ball.holder().position(), record->position()) ||
        !proto::IsEqualTo(ball.holder().velocity().direction(), record->velocity().direction())) {
      return "Ball.holder differs from the holder's record:" + where() + " record " + Describe(*record);
    }
  }
  if (s.has_shot_clock() && s.shot_clock().remaining_turns() > field::ShotClockTurns) {
    return "shot clock above 300: " + s.shot_clock().ShortDebugString();
  }
  return "";
}

}  // namespace

std::string RunScenario(std::span<const uint8_t> data, ScenarioStats* stats) {
  ScenarioStats ignored;
  if (stats == nullptr) stats = &ignored;
  ByteReader r(data);
  const base::Logger logger;  // discards
  Modifier judge(logger);
  GameSnapshot s = NewTestMatch(r);
  judge.ResetElementPositions(s, logger);
  uint8_t jump_counters[2][12] = {};
  const uint32_t turns = 1 + r.Below(2000);
  std::string broken = CheckInvariants(s);
  auto check = [&](uint32_t turn, const char* after) {
    if (broken.empty()) {
      broken = CheckInvariants(s);
      if (!broken.empty()) broken = base::Sprintf("turn %d, after %s: %s", turn, after, broken);
    }
    return broken.empty();
  };
  if (!broken.empty()) return "at kick-off: " + broken;

  for (uint32_t turn = 1; turn <= turns && !r.Exhausted(); turn++) {
    stats->turns++;
    // Mostly PLAYING steps; now and then something else happens first.
    const uint8_t op = r.Byte();
    if (op >= 236 && op < 246 && s.has_shot_clock()) {  // many turns of possession pass
      auto guard = judge.GuardSnapshot();
      s.mutable_shot_clock()->set_remaining_turns(std::min(s.shot_clock().remaining_turns(), r.Below(3)));
    }
    if (op >= 246 && op < 250) {  // the remote control moves a player
      const auto side = static_cast<Team::Side>(r.Byte() % 2);
      const uint32_t number = 1 + r.Below(12);
      const Point target = proto::MakePoint(r.Coordinate(field::FieldWidth), r.Coordinate(field::FieldHeight));
      const auto result = judge.SetPlayerPositionOf(s, side, number, target, logger);
      if (result.has_value() != (number <= 11)) return base::Sprintf("turn %d: remote move found no player", turn);
      if (!check(turn, "SetPlayerPositionOf")) return broken;
      continue;
    }
    if (op >= 250 && op < 254) {  // the remote control reads the snapshot
      auto release = judge.LockSnapshotForReading(base::Context::Background());
      GameSnapshot copy = proto::CopyForOutput(s);
      release();
      release();
      if (copy.ball().has_holder()) {
        const Player* record = proto::GetPlayer(copy, copy.ball().holder().team_side(), copy.ball().holder().number());
        if (record == nullptr || record->SerializeAsString() != copy.ball().holder().SerializeAsString()) {
          return base::Sprintf("turn %d: an output copy does not carry the holder's record", turn);
        }
      }
      continue;
    }
    if (op == 254) {
      judge.ResetElementPositions(s, logger);
      if (s.has_shot_clock() || s.ball().has_holder())
        return base::Sprintf("turn %d: reset left a holder or a clock", turn);
      if (!check(turn, "ResetElementPositions")) return broken;
      continue;
    }
    if (op == 255 && !s.has_shot_clock()) {
      const std::string before = s.SerializeAsString();
      const base::Error err = judge.ShiftPossession(s, logger);
      if (!base::Is(err, ErrShotClockNotSet()) || s.SerializeAsString() != before) {
        return base::Sprintf("turn %d: ShiftPossession without a clock changed something or did not fail", turn);
      }
      continue;
    }

    // SHIFTING, when the clock has run out.
    if (s.has_shot_clock() && s.shot_clock().remaining_turns() == 0) {
      const Team::Side from = s.shot_clock().team_side();
      if (!judge.ShiftPossession(s, logger).ok()) return base::Sprintf("turn %d: ShiftPossession failed", turn);
      stats->shifts++;
      if (s.shot_clock().team_side() == from || s.shot_clock().remaining_turns() != field::ShotClockTurns) {
        return base::Sprintf("turn %d: ShiftPossession did not hand the clock over", turn);
      }
      if (!check(turn, "ShiftPossession")) return broken;
    }

    // PLAYING.
    judge.MoveBall(*s.mutable_ball());
    if (!check(turn, "MoveBall")) return broken;
    {
      auto guard = judge.GuardSnapshot();
      if (s.has_shot_clock()) s.mutable_shot_clock()->set_remaining_turns(s.shot_clock().remaining_turns() - 1);
    }
    const uint8_t b = r.Byte();
    const uint32_t sets = b < 224 ? b % 6 : 22;
    for (uint32_t i = 0; i < sets; i++) {
      Player* player = ChoosePlayer(r, s);
      OrderSet orders;
      if (r.Byte() % 3 == 0) {
        orders.set_turn(s.turn());
        const uint32_t count = r.Byte() % 5;
        for (uint32_t k = 0; k < count; k++) *orders.add_orders() = RandomOrder(r, *player, s);
      } else {
        orders = PlainOrders(r, *player, s);
      }
      ApplyOrderSet(judge, s, *player, orders, jump_counters[player->team_side()][player->number()], logger, stats);
      // An order set changes its player, the ball and the clock; the whole
      // snapshot is checked once the turn is over.
      broken = CheckPlayer(*player);
      if (broken.empty()) broken = CheckBall(s);
      if (!broken.empty()) {
        return base::Sprintf("turn %d, after an order set: %s orders %s", turn, broken, orders);
      }
    }
    const uint32_t home_before = s.home_team().score();
    const uint32_t away_before = s.away_team().score();
    const Ball ball_before = s.ball();
    const auto [goal, side] = judge.CheckGoal(s, logger);
    const bool on_goal_line = ball_before.position().x() <= 0 || ball_before.position().x() >= field::FieldWidth;
    const bool in_mouth =
        ball_before.position().y() >= field::GoalBottomY && ball_before.position().y() <= field::GoalTopY;
    if (goal != (!ball_before.has_holder() && on_goal_line && in_mouth)) {
      return base::Sprintf("turn %d: CheckGoal said %v for ball %s", turn, goal, ball_before);
    }
    const uint32_t home_goals = s.home_team().score() - home_before;
    const uint32_t away_goals = s.away_team().score() - away_before;
    if (home_goals + away_goals != (goal ? 1u : 0u) || (goal && (side == Team::HOME) != (home_goals == 1))) {
      return base::Sprintf("turn %d: the score does not match the goal", turn);
    }
    s.set_turn(s.turn() + 1);
    if (goal) {
      stats->goals++;
      judge.ResetElementPositions(s, logger);
      if (!check(turn, "the kick-off after a goal")) return broken;
    } else {
      const uint32_t before = s.turns_ball_in_goal_zone();
      s.set_turns_ball_in_goal_zone(judge.WatchBallInGoalZone(*s.mutable_ball(), before));
      stats->clearances += before + 1 >= field::BallTimeInGoalZone && s.turns_ball_in_goal_zone() == 0;
      if (s.turns_ball_in_goal_zone() >= field::BallTimeInGoalZone) {
        return base::Sprintf("turn %d: the ball stayed %d turns in a goal zone", turn, s.turns_ball_in_goal_zone());
      }
      if (!check(turn, "WatchBallInGoalZone")) return broken;
    }
  }
  return "";
}

}  // namespace kavex::referee
