/*
 * Turns a string of bytes into a whole match, plays it through a real Referee and returns the
 * first broken invariant as text, or an empty string. RunScenario builds the match and hands the
 * rest of the bytes to PlayScenario, which mixes turns with outside interference. A turn is
 * OpenTurn followed by PlayTurn; in both, the rules code calls CheckingJudge, which forwards to
 * the referee, counts and checks, while Hooks finds the player of each order set. One ByteReader
 * feeds all choices, so adding or moving a read changes what an existing input means.
 */
#include "referee/referee_harness.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "base/format.h"
#include "field/field.h"
#include "field/match.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "referee/referee.h"
#include "rules/placement_rules.h"
#include "rules/turn_step.h"

namespace kavex::referee {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Real() picks an entry by a byte modulo the size of the table, so adding or reordering entries
// changes what existing inputs play.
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
  // A goalkeeper holds the ball straight out from its goal line whatever its velocity says: one of
  // AWAY at (20000, 5400) holds it at (19800, 5400). Any other player holds it along the direction
  // of its velocity.
  Vector facing = !field::IsGoalkeeper(holder.number()) ? holder.velocity().direction()
                                       : proto::MakeVector(holder.team_side() == Team::HOME ? 1 : -1, 0);
  (void)proto::SetLength(facing, field::BallHoldingDistance);
  return proto::TargetFrom(facing, holder.position());
}

// Declared ahead of its definition because Hooks::WithPlayerOf calls it. The later unnamed
// namespaces reopen this same one, so the definition near the end belongs to this declaration.
std::string CheckBall(const GameSnapshot& s);

// Returns the first rule the player breaks, or an empty string.
std::string CheckPlayer(const Player& p) {
  if (!field::OnField(p.position())) return "player off the field: " + Describe(p);
  if (!p.has_velocity()) return "player without velocity: " + Describe(p);
  const Velocity& v = p.velocity();
  // Has to come before the speed check: a comparison with NaN is false, so a NaN speed would pass
  // as being within the cap.
  if (!FiniteVelocity(v)) return "player velocity not finite: " + Describe(p);
  if (!Normalized(v.direction())) return "player direction not of length 100: " + Describe(p);
  // The goalkeeper gets the jump speed as its cap whether or not it is jumping at the moment. The
  // check takes the absolute value, so negative speeds are bounded too.
  const double cap = field::IsGoalkeeper(p.number()) ? field::JumpMaxSpeed : field::PlayerMaxSpeed;
  if (std::fabs(v.speed()) > cap + 0.0001) return "player speed above its cap: " + Describe(p);
  // The goalkeeper must stand exactly on its own line, x = 0 for HOME and FieldWidth for AWAY,
  // with both ends of the y range allowed. The other players must stay out of both goal zones,
  // their own included.
  if (field::IsGoalkeeper(p.number())) {
    const int32_t line = p.team_side() == Team::HOME ? 0 : field::FieldWidth;
    if (p.position().x() != line || p.position().y() < field::GoalkeeperMinY ||
        p.position().y() > field::GoalkeeperMaxY) {
      return "goalkeeper off its goal line: " + Describe(p);
    }
  } else if (field::InAnyGoalZone(p.position())) {
    return "field player inside a goal zone: " + Describe(p);
  }
  return "";
}

// Three cases in eight draw a free direction, two aim at the ball, and one each goes to a goal, an
// axis and no direction at all. The result is neither scaled nor limited, so the referee gets it
// raw.
Velocity RandomVelocity(ByteReader& r, const Player& player, const GameSnapshot& s) {
  Velocity v;
  switch (r.Byte() % 8) {
    case 0:
    case 1:
    case 2: {
      // Two statements fix which bytes become x and which y; C++ leaves the order in which call
      // arguments are evaluated open.
      const double x = r.Real();
      const double y = r.Real();
      *v.mutable_direction() = proto::MakeVector(x, y);
      break;
    }
    case 3:
    case 4: {  // towards the ball
      // NewVector can fail, and the fallback here is a zero vector, which gives the referee a
      // direction that is present but has no length. The goal case falls back to (1, 0) instead.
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
      // The last entry is a direction of length zero, which differs from the default case below,
      // where the direction field is absent.
      static const double kAxes[][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {0, 0}};
      const auto& a = kAxes[r.Byte() % 5];
      *v.mutable_direction() = proto::MakeVector(a[0], a[1]);
      break;
    }
    default:  // no direction at all
      v.clear_direction();
      break;
  }
  // One speed in four comes from Real() and may be NaN, infinite or negative. The rest are whole
  // numbers from 0 to 449, so some lie above the ball's limit of 400.
  v.set_speed(r.Byte() % 4 == 0 ? r.Real() : static_cast<double>(r.Below(450)));
  return v;
}

Order RandomOrder(ByteReader& r, const Player& player, const GameSnapshot& s) {
  Order order;
  const uint8_t kind = r.Byte();
  // The top values of the same byte leave the velocity out. The action still follows from the
  // remainder: 250 is a move without velocity, 252 a kick and 253 a jump, while 251 is an ordinary
  // catch.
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
    // The order is still added to its set, with no action chosen.
    default:
      break;  // no action
  }
  return order;
}

// The direction is scaled, but the speed goes in as given and may be any double. When NewVector
// fails, the direction is along +x.
Velocity Towards(const Point& from, const Point& to, double speed) {
  auto d = proto::NewVector(from, to);
  Velocity v;
  *v.mutable_direction() = d.ok() ? *d : proto::MakeVector(1, 0);
  proto::Normalize(*v.mutable_direction());
  v.set_speed(speed);
  return v;
}

}  // namespace

// Orders as a simple bot would give them: the holder kicks at the opponent's goal or runs towards
// it, and everyone else goes for the ball and tries to catch it.
OrderSet PlainOrders(ByteReader& r, const Player& player, const GameSnapshot& s) {
  OrderSet orders;
  orders.set_turn(s.turn());
  // One byte settles several choices through separate bits. For a holder the low two bits choose
  // the kick, 0x10 a scattered aim and 0x20 a speed from Real(); 0x30, for example, is a kick with
  // both. For the others the low three bits choose a goalkeeper's jump and 0x40 a second catch.
  const uint8_t choice = r.Byte();
  const Point goal = field::GetGoal(proto::GetOpponentSide(player.team_side())).Center;
  if (proto::IsHoldingTheBall(player, s.ball())) {
    if (choice % 4 == 0) {
      Point aim = goal;
      // Below(4001) spreads the aim from 500 under the lower post to 3500 above it. With a mouth
      // from 3500 to 6500 that is y = 3000 to 7000, so some kicks miss on either side.
      if (choice & 0x10) aim.set_y(field::GoalBottomY - 500 + static_cast<int32_t>(r.Below(4001)));
      *orders.add_orders()->mutable_kick()->mutable_velocity() =
          Towards(player.position(), aim, choice & 0x20 ? r.Real() : field::BallMaxSpeed);
    } else if (!field::IsGoalkeeper(player.number())) {
      *orders.add_orders()->mutable_move()->mutable_velocity() =
          Towards(player.position(), goal, field::PlayerMaxSpeed);
    }
    // A goalkeeper that holds the ball and does not kick returns an empty set here and so keeps
    // the ball.
    return orders;
  }
  Order* movement = orders.add_orders();
  if (field::IsGoalkeeper(player.number()) && choice % 8 == 0) {
    *movement->mutable_jump()->mutable_velocity() =
        Towards(player.position(), s.ball().position(), field::JumpMaxSpeed);
  } else {
    *movement->mutable_move()->mutable_velocity() =
        Towards(player.position(), s.ball().position(), field::PlayerMaxSpeed);
  }
  orders.add_orders()->mutable_catch_();
  // A repeated catch in the same set, to see that the second one does no harm to the invariants.
  if (choice & 0x40) orders.add_orders()->mutable_catch_();
  return orders;
}

namespace {

// Often the player of a side nearest to the ball, else anyone.
Player* ChoosePlayer(ByteReader& r, GameSnapshot& s) {
  // Bit 0 chooses the side and bit 1 the way of choosing. The caller dereferences the result,
  // which relies on NewTestMatch having filled both teams with all shirt numbers; an empty team
  // would give null.
  const uint8_t b = r.Byte();
  const auto side = static_cast<Team::Side>(b % 2);
  if (b & 0x2) {
    Player* nearest = nullptr;
    double best = 0;
    for (Player& p : *proto::MutableTeam(s, side)->mutable_players()) {
      const double d = proto::DistanceTo(p.position(), s.ball().position());
      // With equal distances the player listed first is kept.
      if (nearest == nullptr || d < best) {
        nearest = &p;
        best = d;
      }
    }
    return nearest;
  }
  return proto::MutablePlayer(s, side, 1 + r.Below(field::MaxShirtNumber));
}

}  // namespace

// Two bytes give 0 to 65535, so for n above 65536 the highest results cannot occur. For n = 0
// nothing is read, which also keeps the modulo from dividing by zero.
uint32_t ByteReader::Below(uint32_t n) {
  if (n == 0) return 0;
  const uint32_t v = static_cast<uint32_t>(Byte()) | static_cast<uint32_t>(Byte()) << 8;
  return v % n;
}

double ByteReader::Real() {
  const uint8_t kind = Byte() % 8;
  if (kind == 0) return kExtremes[Byte() % std::size(kExtremes)];
  if (kind == 1) {
    // Eight bytes become the bit pattern of a double, first byte highest, so every value can
    // occur, NaNs and denormals among them.
    uint64_t bits = 0;
    for (int i = 0; i < 8; i++) bits = bits << 8 | Byte();
    return std::bit_cast<double>(bits);
  }
  // An ordinary value in -512..512 with a fraction.
  const auto raw = static_cast<int16_t>(static_cast<uint16_t>(Byte()) | static_cast<uint16_t>(Byte()) << 8);
  // The signed 16-bit value goes in steps of 1/64: 6400 gives 100, -32768 gives -512, and the
  // highest is just under 512.
  return raw / 64.0;
}

// Two cases in six return the int32_t limits, where careless sums would overflow. Two more
// straddle an edge by up to 1000 on either side, and the remaining two lie between 0 and the
// limit, both included.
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
    for (uint32_t number = 1; number <= field::MaxShirtNumber; number++) {
      // The fixed formation: two lines in each half.
      const int32_t depth = number <= 6 ? 3000 : 7000;
      // Five lanes, from 1000 to 9000. Number 7 has depth 7000 and lane 1000 + (6 % 5) * 2000 =
      // 3000, so HOME's stands at (7000, 3000) and AWAY's, mirrored, at (13000, 3000).
      const int32_t lane = 1000 + static_cast<int32_t>((number - 1) % 5) * 2000;
      JoinRequest request;
      request.set_team_side(side);
      request.set_number(number);
      *request.mutable_init_position() = proto::MakePoint(side == Team::HOME ? depth : field::FieldWidth - depth, lane);
      // Once the input has run out, the remaining players take the formation, so even an empty
      // input yields two full teams.
      if (!reader.Exhausted()) {
        // Where the reader asks, when registration would accept it.
        JoinRequest asked = request;
        *asked.mutable_init_position() = proto::MakePoint(static_cast<int32_t>(reader.Below(field::FieldWidth + 1)),
                                                          static_cast<int32_t>(reader.Below(field::FieldHeight + 1)));
        // The request is judged against the players placed so far, which is why the new one is
        // added only afterwards. A refused place falls back to the formation.
        if (!rules::validateJoinRequest(s, asked)) request = asked;
      }
      rules::PlaceNewPlayer(*proto::MutableTeam(s, side)->add_players(), request);
    }
  }
  return s;
}

// A counter added to the struct needs a line here too, or sums over several scenarios will leave
// it out.
void ScenarioStats::Add(const ScenarioStats& o) {
  turns += o.turns;
  order_sets += o.order_sets;
  catches += o.catches;
  kicks += o.kicks;
  goals += o.goals;
  shifts += o.shifts;
  clearances += o.clearances;
}

// The referee of a lock-step match, counting the catches that succeed and
// the kicks that set the ball free and, when asked, checking the invariants
// after each of the turn's own operations.
class LockStepMatch::CheckingJudge final : public rules::Mutator {
 public:
  // Keeps references to the referee, snapshot and counters, which must all outlive this object.
  CheckingJudge(Referee& referee, GameSnapshot& s, ScenarioStats& stats, bool check)
      : checking_(referee), s_(s), stats_(stats), check_(check) {}

  bool Checks() const { return check_; }
  const std::string& Broken() const { return broken_; }
  // Whether a catch set the shot clock going for a new side since the last
  // call.
  bool TakeClockRestart() { return std::exchange(clock_restarted_, false); }
  // Keeps `what` as the first broken invariant, unless one already is.
  void Break(std::string what) {
    if (broken_.empty()) broken_ = base::Sprintf("turn %d, %s", s_.turn(), what);
  }
  // Does nothing once an invariant is broken, so the first report stays and the snapshot is not
  // walked again.
  void Check(const char* after) {
    if (!check_ || !broken_.empty()) return;
    const std::string broken = CheckInvariants(s_);
    if (!broken.empty()) Break(base::Sprintf("after %s: %s", after, broken));
  }

  rules::SnapshotGuard GuardSnapshot() override { return checking_.GuardSnapshot(); }
  std::pair<bool, Team::Side> CheckGoal(GameSnapshot& snapshot, const base::Logger& logger) override {
    const uint32_t home_before = snapshot.home_team().score();
    const uint32_t away_before = snapshot.away_team().score();
    // A copy, because the verdict below must rest on the ball as it was before the call.
    const Ball ball_before = snapshot.ball();
    const auto [goal, side] = checking_.CheckGoal(snapshot, logger);
    stats_.goals += goal;
    if (!check_) return {goal, side};
    const bool on_goal_line = ball_before.position().x() <= 0 || ball_before.position().x() >= field::FieldWidth;
    const bool in_mouth =
        ball_before.position().y() >= field::GoalBottomY && ball_before.position().y() <= field::GoalTopY;
    // The rule worked out a second time, apart from the referee: a free ball, on or past a goal
    // line, between the posts with both ends included. The verdict must agree in both directions,
    // so missed goals are reported as well as false ones.
    if (goal != (!ball_before.has_holder() && on_goal_line && in_mouth)) {
      Break(base::Sprintf("CheckGoal said %v for ball %s", goal, ball_before));
    }
    const uint32_t home_goals = snapshot.home_team().score() - home_before;
    const uint32_t away_goals = snapshot.away_team().score() - away_before;
    // A goal adds exactly one point, to the returned side; without a goal neither score may move.
    if (home_goals + away_goals != (goal ? 1u : 0u) || (goal && (side == Team::HOME) != (home_goals == 1))) {
      Break("the score does not match the goal");
    }
    return {goal, side};
  }
  bool ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch& order,
                         const base::Logger& logger) override {
    // Without a clock, shot_clock() reads as the default message with a default side. Comparing
    // the side alone would miss a clock started for that very side, so its presence is compared
    // too.
    const bool had_clock = snapshot.has_shot_clock();
    const Team::Side side = snapshot.shot_clock().team_side();
    const bool caught = checking_.ExecuteCatchOrder(snapshot, player, order, logger);
    stats_.catches += caught;
    // Gathers over all catches of a turn until TakeClockRestart reads and clears it. A catch by
    // the side that already has the clock leaves it as it was.
    clock_restarted_ |= snapshot.has_shot_clock() != had_clock || snapshot.shot_clock().team_side() != side;
    return caught;
  }
  base::Error ExecuteJumpOrder(Player& player, Ball& ball, const Jump& order, const base::Logger& logger) override {
    return checking_.ExecuteJumpOrder(player, ball, order, logger);
  }
  base::Error ExecuteKickOrder(Ball& ball, Player& player, const Kick& order, const base::Logger& logger) override {
    const bool held = ball.has_holder();
    base::Error err = checking_.ExecuteKickOrder(ball, player, order, logger);
    // Counts only kicks that turned a held ball into a free one; an order from a player without
    // the ball adds nothing.
    stats_.kicks += held && !ball.has_holder();
    return err;
  }
  base::Error ExecuteMoveOrder(Player& player, Ball& ball, const Move& order, const base::Logger& logger) override {
    return checking_.ExecuteMoveOrder(player, ball, order, logger);
  }
  std::function<void()> LockSnapshotForReading(const base::ContextPtr& ctx) override {
    return checking_.LockSnapshotForReading(ctx);
  }
  void MoveBall(Ball& ball) override {
    checking_.MoveBall(ball);
    Check("MoveBall");
  }
  void ResetElementPositions(GameSnapshot& snapshot, const base::Logger& logger) override {
    checking_.ResetElementPositions(snapshot, logger);
    Check("the kick-off after a goal");
  }
  bool SetPlayerPosition(Player& player, const Point& target, const base::Logger& logger) override {
    return checking_.SetPlayerPosition(player, target, logger);
  }
  std::optional<bool> SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number, const Point& target,
                                          const base::Logger& logger) override {
    return checking_.SetPlayerPositionOf(snapshot, side, number, target, logger);
  }
  base::Error ShiftPossession(GameSnapshot& snapshot, const base::Logger& logger) override {
    const Team::Side from = snapshot.shot_clock().team_side();
    base::Error err = checking_.ShiftPossession(snapshot, logger);
    // A failure is passed on without being counted or recorded here; OpenTurn records it as a
    // break.
    if (err) return err;
    stats_.shifts++;
    // The clock must now belong to the other side and show the full number of turns.
    if (check_ && (snapshot.shot_clock().team_side() == from ||
                   snapshot.shot_clock().remaining_turns() != field::ShotClockTurns)) {
      Break("ShiftPossession did not hand the clock over");
    }
    Check("ShiftPossession");
    return err;
  }
  void UpdatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) override {
    checking_.UpdatePlayerPosition(player, ball, logger);
  }
  uint32_t WatchBallInGoalZone(Ball& ball, uint32_t turns) override {
    const uint32_t after = checking_.WatchBallInGoalZone(ball, turns);
    // The count may climb to one below the limit. On reaching it the ball has to be cleared and
    // the count returned as 0, so the limit itself must not be seen here.
    if (check_ && after >= field::BallTimeInGoalZone) {
      Break(base::Sprintf("the ball stayed %d turns in a goal zone", after));
    }
    Check("WatchBallInGoalZone");
    return after;
  }

 private:
  Referee& checking_;
  GameSnapshot& s_;
  ScenarioStats& stats_;
  const bool check_;
  std::string broken_;
  bool clock_restarted_ = false;
};

// Every set's player is in the match (nobody leaves a lock-step match); each
// set is checked on its own.
class LockStepMatch::Hooks final : public rules::TurnHooks {
 public:
  explicit Hooks(LockStepMatch& match) : m_(match) {}

  void WithPlayerOf(const rules::QueuedOrderSet& set, rules::OrderSetApplier apply) override {
    // With no such player the set is dropped: the break is recorded and apply is not called.
    Player* player = proto::MutablePlayer(m_.snapshot_, set.teamSide, set.playerNumber);
    if (player == nullptr) {
      m_.checking_->Break(base::Sprintf("an order set for %s-%d, who is not in the match", Team::Side_Name(set.teamSide),
                                     set.playerNumber));
      return;
    }
    m_.stats_.order_sets++;
    // Indexed only after the lookup, so the number belongs to a player of the match. The reference
    // lets apply change the counter, which the match keeps from one turn to the next.
    uint8_t& jump_counter = m_.jump_counters_[set.teamSide == Team::AWAY][set.playerNumber];
    apply(*player, jump_counter, m_.logger_);
    if (!m_.checking_->Checks() || !m_.checking_->Broken().empty()) return;
    // An order set changes its player, the ball and the clock; the whole
    // snapshot is checked once the turn is over.
    std::string broken = CheckPlayer(*player);
    // The flag and the counter must agree after each set: a player is jumping exactly while jump
    // turns remain.
    if (broken.empty() && player->is_jumping() != (jump_counter > 0)) {
      broken = base::Sprintf("jumping %v with %d jump turns to come: %s", player->is_jumping(), jump_counter,
                             Describe(*player));
    }
    if (broken.empty()) broken = CheckBall(m_.snapshot_);
    if (!broken.empty()) m_.checking_->Break(base::Sprintf("after an order set: %s orders %s", broken, set.order));
  }

 private:
  LockStepMatch& m_;
};

// The judge is given references to members of this very object, so a match must stay where it was
// built.
LockStepMatch::LockStepMatch(GameSnapshot start, bool check)
    : referee_(logger_),
      snapshot_(std::move(start)),
      checking_(std::make_unique<CheckingJudge>(referee_, snapshot_, stats_, check)) {
  config_.DevMode = true;
}

// Defined here because CheckingJudge is complete only in this file, and destroying the unique_ptr
// needs the complete type.
LockStepMatch::~LockStepMatch() = default;

const std::string& LockStepMatch::Broken() const { return checking_->Broken(); }

// False means that no turn may be played, either because the match is over or because the shift
// failed. Broken() tells the two apart: it stays empty at a normal end.
bool LockStepMatch::OpenTurn() {
  const rules::TurnOpening opening = rules::OpenTurn(*checking_, snapshot_, config_, logger_);
  if (opening.error) checking_->Break(base::Sprintf("ShiftPossession failed: %s", opening.error));
  return !opening.end && !opening.error;
}

rules::TurnOutcome LockStepMatch::PlayTurn(std::span<const rules::QueuedOrderSet> sets) {
  stats_.turns++;
  // Copied before the turn, as the play changes the clock in place.
  const std::optional<ShotClock> clock =
      snapshot_.has_shot_clock() ? std::optional<ShotClock>(snapshot_.shot_clock()) : std::nullopt;
  // Drops a restart noted earlier, so that the flag read after the play speaks of this turn only.
  checking_->TakeClockRestart();
  Hooks hooks(*this);
  const rules::TurnOutcome outcome = rules::PlayTurn(*checking_, snapshot_, sets, hooks, logger_);
  stats_.clearances += outcome.goal_zone_cleared;
  if (checking_->Checks()) {
    // The clock counts every turn down, and a catch for the other side sets
    // it going again for that side.
    std::optional<uint32_t> want;
    // A restart leaves the full count after the turn, not one less. Otherwise 7 becomes 6 and 0
    // stays 0, and without a clock or a restart there must still be none.
    if (checking_->TakeClockRestart()) {
      want = field::ShotClockTurns;
    } else if (clock) {
      want = clock->remaining_turns() > 0 ? clock->remaining_turns() - 1 : 0;
    }
    const std::optional<uint32_t> got =
        snapshot_.has_shot_clock() ? std::optional<uint32_t>(snapshot_.shot_clock().remaining_turns()) : std::nullopt;
    // An empty optional equals only another empty one, so a clock that appears or vanishes
    // unexpectedly is reported as well as a wrong count.
    if (got != want) {
      checking_->Break(base::Sprintf("the shot clock stands at %s after the turn, not at %s (it was %s)",
                                  got ? std::to_string(*got) : "none", want ? std::to_string(*want) : "none",
                                  clock ? clock->ShortDebugString() : "none"));
    }
  }
  // The state with the ball in the goal is checked before the kick-off below overwrites it; the
  // reset then goes through the judge and is checked in turn.
  checking_->Check("the turn");
  if (outcome.goal) checking_->ResetElementPositions(snapshot_, logger_);
  return outcome;
}

// Players come first: CheckBall works out where a held ball must lie from its holder's record,
// which has then already passed.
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
  if (!field::OnField(ball.position())) return "ball off the field:" + where();
  if (!ball.has_velocity()) return "ball without velocity:" + where();
  if (!FiniteVelocity(ball.velocity())) return "ball velocity not finite:" + where();
  if (std::fabs(ball.velocity().speed()) > field::BallMaxSpeed) return "ball speed above 400:" + where();
  const Vector& d = ball.velocity().direction();
  // The ball placed for a kick-off has the direction (0, 1), of length 1 rather than 100. That is
  // accepted only for a ball at rest; with any speed the direction must be scaled.
  const bool kick_off_rest = d.x() == 0 && d.y() == 1 && ball.velocity().speed() == 0;
  if (!Normalized(d) && !kick_off_rest) return "ball direction not of length 100:" + where();
  if (ball.has_holder()) {
    // Ball.holder is a copy of a player, so the record in the team is looked up and taken as the
    // truth for the place of the ball and for the comparison below.
    const Player* record = proto::GetPlayer(s, ball.holder().team_side(), ball.holder().number());
    if (record == nullptr) return "ball held by a player who is not in the match:" + where();
    if (!proto::SamePoint(ball.position(), HeldBallPosition(*record))) {
      return "held ball not in front of its holder:" + where() + " holder " + Describe(*record);
    }
    // Only position and direction are compared, so the copy may differ in other fields, such as
    // the speed.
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

namespace {

// The turns of a scenario on `match`: mostly PLAYING steps with order sets
// chosen by `r`; now and then something else happens first.
std::string PlayScenario(ByteReader& r, LockStepMatch& match) {
  const base::Logger logger;  // discards
  GameSnapshot& s = match.Snapshot();
  Referee& referee = match.Ref();
  // At most 2000 steps, and fewer when the bytes run out or the match ends.
  const uint32_t turns = 1 + r.Below(2000);
  std::string broken;
  // Returns true when all is well and otherwise leaves the text in `broken`, which the callers
  // return.
  auto check = [&](const char* after) {
    broken = CheckInvariants(s);
    if (!broken.empty()) broken = base::Sprintf("turn %d, after %s: %s", s.turn(), after, broken);
    return broken.empty();
  };
  if (!check("the kick-off")) return broken;

  for (uint32_t step = 1; step <= turns && !r.Exhausted(); step++) {
    // Values below 236 go straight to a turn. From 236 to 245 the clock is cut short first and the
    // turn still follows; the interference from 246 up ends with `continue`, using up a step
    // without a turn. With a clock set, 255 is an ordinary turn too.
    const uint8_t op = r.Byte();
    if (op >= 236 && op < 246 && s.has_shot_clock()) {  // many turns of possession pass
      auto guard = referee.GuardSnapshot();
      // min() keeps this from lengthening the time left, which ends at 2 or less. The guard ends
      // with the block, before operations such as MoveBall want the same lock.
      s.mutable_shot_clock()->set_remaining_turns(std::min(s.shot_clock().remaining_turns(), r.Below(3)));
    }
    if (op >= 246 && op < 250) {  // the remote control moves a player
      const auto side = static_cast<Team::Side>(r.Byte() % 2);
      // Reaches one past the highest shirt number, and for exactly that number the referee must
      // report that there is no such player.
      const uint32_t number = 1 + r.Below(field::MaxShirtNumber + 1);
      // The target may lie far outside the field; the check afterwards demands that the player is
      // still on it and within its own zone rules.
      const Point target = proto::MakePoint(r.Coordinate(field::FieldWidth), r.Coordinate(field::FieldHeight));
      const auto result = referee.SetPlayerPositionOf(s, side, number, target, logger);
      if (result.has_value() != (number <= field::MaxShirtNumber)) {
        return base::Sprintf("turn %d: remote move found no player", s.turn());
      }
      if (!check("SetPlayerPositionOf")) return broken;
      continue;
    }
    if (op >= 250 && op < 254) {  // the remote control reads the snapshot
      auto release = referee.LockSnapshotForReading(base::Context::Background());
      // Copied while the lock is held. The second release below must have no effect.
      GameSnapshot copy = proto::CopyForOutput(s);
      release();
      release();
      if (copy.ball().has_holder()) {
        const Player* record = proto::GetPlayer(copy, copy.ball().holder().team_side(), copy.ball().holder().number());
        // Stricter than CheckBall: in an output copy the holder must equal its record in every
        // field.
        if (record == nullptr || record->SerializeAsString() != copy.ball().holder().SerializeAsString()) {
          return base::Sprintf("turn %d: an output copy does not carry the holder's record", s.turn());
        }
      }
      continue;
    }
    if (op == 254) {
      referee.ResetElementPositions(s, logger);
      if (s.has_shot_clock() || s.ball().has_holder()) {
        return base::Sprintf("turn %d: reset left a holder or a clock", s.turn());
      }
      if (!check("ResetElementPositions")) return broken;
      continue;
    }
    if (op == 255 && !s.has_shot_clock()) {
      const std::string before = s.SerializeAsString();
      const base::Error err = referee.ShiftPossession(s, logger);
      // Both halves matter: the error must be this particular one, and the snapshot must not have
      // changed at all.
      if (!base::Is(err, ErrShotClockNotSet()) || s.SerializeAsString() != before) {
        return base::Sprintf("turn %d: ShiftPossession without a clock changed something or did not fail", s.turn());
      }
      continue;
    }

    // Between two PLAYING steps: the end of the match, or SHIFTING when the
    // clock has run out.
    if (!match.OpenTurn()) return match.Broken();
    // The players decide on the snapshot of the turn's start, as bots do.
    const uint8_t b = r.Byte();
    // Seven times in eight there are 0 to 5 order sets, otherwise as many as a full match has
    // players. Players are drawn anew for each set, so one may appear several times in a turn.
    const uint32_t count = b < 224 ? b % 6 : field::FullMatchPlayers;
    std::vector<rules::QueuedOrderSet> sets;
    for (uint32_t i = 0; i < count; i++) {
      const Player& player = *ChoosePlayer(r, s);
      rules::QueuedOrderSet& set = sets.emplace_back();
      set.playerNumber = player.number();
      set.teamSide = player.team_side();
      // About a third of the sets hold up to four arbitrary orders that may contradict each other;
      // the rest are plain play, which keeps the ball moving between the teams.
      if (r.Byte() % 3 == 0) {
        set.order.set_turn(s.turn());
        const uint32_t orders = r.Byte() % 5;
        for (uint32_t k = 0; k < orders; k++) *set.order.add_orders() = RandomOrder(r, player, s);
      } else {
        set.order = PlainOrders(r, player, s);
      }
    }
    match.PlayTurn(sets);
    if (!match.Broken().empty()) return match.Broken();
  }
  return "";
}

}  // namespace

// `stats` may be null. Otherwise it is filled in even when an invariant broke, with the counts up
// to that point.
std::string RunScenario(std::span<const uint8_t> data, ScenarioStats* stats) {
  ByteReader r(data);
  // Building the match takes its bytes first and PlayScenario goes on from there with the same
  // reader.
  LockStepMatch match(NewTestMatch(r), /*check=*/true);
  match.Ref().ResetElementPositions(match.Snapshot(), base::Logger());
  const std::string broken = PlayScenario(r, match);
  if (stats != nullptr) *stats = match.Stats();
  return broken;
}

}  // namespace kavex::referee
