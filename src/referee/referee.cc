#include "referee/referee.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "field/field.h"
#include "field/match.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"

namespace kavex::referee {
namespace {

using field::BallDeceleration;
using field::BallHoldingDistance;
using field::BallMaxSpeed;
using field::BallMinSpeed;
using field::FieldHeight;
using field::FieldWidth;

// Holds the snapshot lock for one scope.
class ABSL_SCOPED_LOCKABLE Locked {
 public:
  explicit Locked(SnapshotLock& s) ABSL_EXCLUSIVE_LOCK_FUNCTION(s) : s_(s) { s_.acquire(); }
  ~Locked() ABSL_UNLOCK_FUNCTION() { s_.release(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  SnapshotLock& s_;
};

// The goals, built once.
const field::Goal& HomeGoal() {
  static const field::Goal goal = field::HomeSideTeamGoal();
  return goal;
}
const field::Goal& AwayGoal() {
  static const field::Goal goal = field::AwaySideTeamGoal();
  return goal;
}

bool IsFinite(const Velocity& v) {
  return std::isfinite(v.speed()) && std::isfinite(v.direction().x()) && std::isfinite(v.direction().y());
}

bool IsZero(const Vector& v) { return v.x() == 0 && v.y() == 0; }

// The stored speed of a player's order: above cap (with the usual tolerance of
// 0.0001) it becomes the cap; a negative speed, with which the player stands
// still, is kept but never below -cap.
double CapOrderSpeed(double speed, double cap) {
  if (speed > cap + 0.0001) return cap;
  if (speed < -cap) return -cap;
  return speed;
}

// Why an order is refused before anything changes, or nothing when it may be
// executed.
const char* Refusal(const Velocity& v, const char* not_finite, const char* zero_length) {
  if (!IsFinite(v)) return not_finite;
  if (IsZero(v.direction())) return zero_length;
  return nullptr;
}

// Whether the bounding box of the ball's path from `from` to `to` touches the
// goal's mouth (the segment between its posts).
bool PathTouchesMouth(const Point& from, const Point& to, const field::Goal& goal) {
  const int32_t path_min_x = std::min(from.x(), to.x());
  const int32_t path_max_x = std::max(from.x(), to.x());
  const int32_t path_min_y = std::min(from.y(), to.y());
  const int32_t path_max_y = std::max(from.y(), to.y());
  const int32_t mouth_min_x = std::min(goal.BottomPost.x(), goal.TopPost.x());
  const int32_t mouth_max_x = std::max(goal.BottomPost.x(), goal.TopPost.x());
  const int32_t mouth_min_y = std::min(goal.BottomPost.y(), goal.TopPost.y());
  const int32_t mouth_max_y = std::max(goal.BottomPost.y(), goal.TopPost.y());
  return !(path_max_x < mouth_min_x || path_min_x > mouth_max_x || path_max_y < mouth_min_y ||
           path_min_y > mouth_max_y);
}

// Reflects one coordinate off the edges 0 and `limit`; true when it had to.
// The result is kept inside 0..limit even for a coordinate far outside.
bool Reflect(int32_t& coordinate, int32_t limit) {
  int64_t c = coordinate;
  if (c < 0) {
    c = -c;
  } else if (c > limit) {
    c = 2 * static_cast<int64_t>(limit) - c;
  } else {
    return false;
  }
  coordinate = static_cast<int32_t>(std::clamp<int64_t>(c, 0, limit));
  return true;
}

}  // namespace

const base::Error& ErrShotClockNotSet() {
  static const base::Error kErr =
      base::Error::New("wrong state: it cannot shit possetiong when shot clock is not set ");
  return kErr;
}

const base::Error& ErrOrderWithoutVelocity() {
  static const base::Error kErr = base::Error::New("order velocity is not set");
  return kErr;
}

Referee::Referee(base::Logger logger) : logger_(std::move(logger)) {}

Referee::~Referee() {
  {
    absl::MutexLock lock(&deadlineMu_);
    stopping_ = true;
  }
  stop_.Fire();
  if (deadline_waiter_.joinable()) deadline_waiter_.join();
}

std::unique_ptr<Referee> NewMutator(base::Logger logger) { return std::make_unique<Referee>(std::move(logger)); }

// ---------------------------------------------------------------------------
// The snapshot lock.

rules::SnapshotGuard Referee::GuardSnapshot() {
  locker_.acquire();
  return rules::SnapshotGuard([this]() ABSL_UNLOCK_FUNCTION(locker_) { locker_.release(); });
}

std::function<void()> Referee::LockSnapshotForReading(const base::ContextPtr& ctx) {
  locker_.acquire();
  auto [token, cancel] = base::Context::WithCancel(ctx ? ctx : base::Context::Background());
  {
    // The referee keeps the token alive (and so its link to `ctx`) until the
    // next hold replaces it; by then it has ended, since the lock is free.
    absl::MutexLock lock(&holdMu_);
    held_token_ = token;
  }
  // The token ends when `ctx` ends or the caller releases; the first of the
  // two gives the lock back, on whichever thread it happens.
  // Whether this callback releases is decided at run time, which the lock
  // checks cannot follow.
  auto released = std::make_shared<std::atomic<bool>>(false);
  token->DoneSignal().Subscribe([this, released]() ABSL_NO_THREAD_SAFETY_ANALYSIS {
    if (!released->exchange(true)) locker_.release();
  });
  if (!token->IsDone() && token->Deadline()) watchDeadline(token);
  return cancel;
}

void Referee::watchDeadline(base::ContextPtr token) {
  absl::MutexLock lock(&deadlineMu_);
  if (stopping_) return;
  pending_deadline_ = std::move(token);
  if (!deadline_waiter_.joinable()) deadline_waiter_ = std::thread([this] { deadlineLoop(); });
}

void Referee::deadlineLoop() {
  for (;;) {
    base::ContextPtr token;
    {
      absl::MutexLock lock(&deadlineMu_, absl::Condition(this, &Referee::deadlineLoopHasWork));
      if (stopping_) return;
      token = std::exchange(pending_deadline_, nullptr);
    }
    // Observing the token at its deadline ends it, which releases the hold.
    base::WaitAny({token, stop_});
  }
}

// ---------------------------------------------------------------------------
// Orders.

base::Error Referee::ExecuteMoveOrder(Player& player, Ball& ball, const Move& order, const base::Logger& logger) {
  if (!order.has_velocity() || !order.velocity().has_direction()) return ErrOrderWithoutVelocity();
  Locked lock(locker_);
  if (const char* refusal =
          Refusal(order.velocity(), "bot sent invalid move order, the velocity is not a finite number",
                  "bot sent invalid move order, the velocity length is zero")) {
    logger.Warn(refusal, {{"previous", player.velocity()}, {"new", player.velocity()}});
    return {};
  }
  std::optional<Velocity> previous;
  if (logger.Enabled(base::Level::kDebug)) previous = player.velocity();

  Velocity* velocity = player.mutable_velocity();
  *velocity = order.velocity();
  proto::Normalize(*velocity->mutable_direction());
  velocity->set_speed(CapOrderSpeed(velocity->speed(), field::PlayerMaxSpeed));
  updatePlayerPosition(player, ball, logger);

  if (previous) logger.Debug("Move Order Executed", {{"previous", *previous}, {"new", player.velocity()}});
  return {};
}

base::Error Referee::ExecuteJumpOrder(Player& player, Ball& ball, const Jump& order, const base::Logger& logger) {
  Locked lock(locker_);
  if (!field::IsGoalkeeper(player.number())) return {};
  if (!order.has_velocity() || !order.velocity().has_direction()) return ErrOrderWithoutVelocity();
  if (const char* refusal =
          Refusal(order.velocity(), "bot sent invalid jump order, the velocity is not a finite number",
                  "bot sent invalid jump order, the velocity length is zero")) {
    logger.Warn(refusal, {{"previous", player.velocity()}, {"new", player.velocity()}});
    return {};
  }
  Velocity* velocity = player.mutable_velocity();
  *velocity = order.velocity();
  proto::Normalize(*velocity->mutable_direction());
  velocity->set_speed(CapOrderSpeed(velocity->speed(), field::JumpMaxSpeed));
  updatePlayerPosition(player, ball, logger);
  return {};
}

bool Referee::ExecuteCatchOrder(GameSnapshot& snapshot, Player& player, const Catch& order,
                                 const base::Logger& logger) {
  Locked lock(locker_);
  Ball& ball = *snapshot.mutable_ball();
  const int64_t dx = std::llabs(static_cast<int64_t>(ball.position().x()) - player.position().x());
  const int64_t dy = std::llabs(static_cast<int64_t>(ball.position().y()) - player.position().y());
  const int32_t distance = proto::RoundToInt32(proto::DistanceTo(player.position(), ball.position()));
  const bool goalkeeper_reach = field::IsGoalkeeper(player.number()) && dx <= field::GoalkeeperReachX && dy <= field::GoalkeeperReachY;
  if (distance > field::CatchMaxDistance && !goalkeeper_reach) return false;

  // The player becomes the holder (the sync designates it).
  ball.mutable_velocity()->set_speed(0);
  syncBallPositionWithHolder(ball, player);

  if (!snapshot.has_shot_clock() || snapshot.shot_clock().team_side() != player.team_side()) {
    ShotClock* clock = snapshot.mutable_shot_clock();
    clock->set_team_side(player.team_side());
    clock->set_remaining_turns(field::ShotClockTurns);
  }
  return true;
}

base::Error Referee::ExecuteKickOrder(Ball& ball, Player& player, const Kick& order, const base::Logger& logger) {
  Locked lock(locker_);
  if (!proto::IsHoldingTheBall(player, ball)) return {};
  if (!order.has_velocity() || !order.velocity().has_direction()) return ErrOrderWithoutVelocity();
  if (const char* refusal =
          Refusal(order.velocity(), "bot sent invalid kick order, the velocity is not a finite number",
                  "bot sent invalid kick order, the velocity length is zero")) {
    logger.Warn(refusal, {{"order", order.velocity()}});
    return {};
  }
  Velocity kick = order.velocity();
  // The cap applies to the speed's magnitude: a negative speed kicks as hard
  // as its absolute value, never harder than the limit.
  double speed = std::fabs(kick.speed());
  if (speed > BallMaxSpeed) {
    speed = BallMaxSpeed;
    logger.Warnf("Requested ball speed is greater than the limit, setting to max (%.2f)", BallMaxSpeed);
  }
  proto::Normalize(*kick.mutable_direction());
  double angle = proto::AngleWith(player.velocity().direction(), kick.direction());
  if (!std::isfinite(angle)) angle = 0;  // a kicker without a direction kicks at full strength
  speed *= 0.5 + 0.5 * (180 - std::fabs(angle)) / 180;
  kick.set_speed(speed);

  syncBallPositionWithHolder(ball, player);
  applyKickProperties(ball, std::move(kick));
  moveBall(ball);
  return {};
}

// ---------------------------------------------------------------------------
// Players.

void Referee::UpdatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) {
  Locked lock(locker_);
  updatePlayerPosition(player, ball, logger);
}

bool Referee::SetPlayerPosition(Player& player, const Point& target, const base::Logger& logger) {
  Locked lock(locker_);
  return setPlayerPosition(player, target);
}

std::optional<bool> Referee::SetPlayerPositionOf(GameSnapshot& snapshot, Team::Side side, uint32_t number,
                                                  const Point& target, const base::Logger& logger) {
  Locked lock(locker_);
  Player* player = proto::MutablePlayer(snapshot, side, number);
  if (player == nullptr) return std::nullopt;
  const bool blocked = setPlayerPosition(*player, target);
  // A held ball goes with its holder.
  if (snapshot.has_ball() && proto::IsHoldingTheBall(*player, snapshot.ball())) {
    syncBallPositionWithHolder(*snapshot.mutable_ball(), *player);
  }
  return blocked;
}

void Referee::updatePlayerPosition(Player& player, Ball& ball, const base::Logger& logger) {
  if (player.has_velocity() && player.velocity().speed() > 0) {
    const Point from = player.position();
    const Point next = proto::GetNextPoint(player.velocity(), from);
    if (setPlayerPosition(player, next)) player.mutable_velocity()->set_speed(0);
    logger.Debugf("Moved from %s to %s \tVel: %s", from, player.position(), player.velocity());
  }
  if (proto::IsHoldingTheBall(player, ball)) syncBallPositionWithHolder(ball, player);
}

bool Referee::setPlayerPosition(Player& player, const Point& target) {
  if (proto::SamePoint(player.position(), target)) return false;
  Point* position = player.mutable_position();
  if (field::IsGoalkeeper(player.number())) {
    // A goalkeeper stays on its own goal line.
    position->set_x(player.team_side() == Team::HOME ? 0 : FieldWidth);
    position->set_y(std::clamp(target.y(), field::GoalkeeperMinY, field::GoalkeeperMaxY));
    return false;
  }
  // The zone test looks at the point the player would really stand on: a
  // target beyond the goal line is limited to the line first.
  const Point limited = proto::MakePoint(std::clamp(target.x(), 0, FieldWidth), std::clamp(target.y(), 0, FieldHeight));
  if (field::InAnyGoalZone(limited)) return true;
  *position = limited;
  return false;
}

// ---------------------------------------------------------------------------
// The ball.

void Referee::MoveBall(Ball& ball) {
  Locked lock(locker_);
  moveBall(ball);
}

void Referee::moveBall(Ball& ball) {
  if (ball.has_holder() || !ball.has_velocity() || ball.velocity().speed() == 0) return;
  const Point previous = ball.position();
  Velocity& velocity = *ball.mutable_velocity();
  // The distance a body slowing down by BallDeceleration per turn covers in
  // one turn; negative for a ball slower than half of it, which then moves
  // backwards.
  const double step = velocity.speed() - BallDeceleration / 2;
  if (step != 0) {
    Vector& direction = *velocity.mutable_direction();
    (void)proto::SetLength(direction, step);
    *ball.mutable_position() = proto::TargetFrom(direction, previous);
    proto::Normalize(direction);
  }
  double speed = velocity.speed() - BallDeceleration;
  if (speed < BallMinSpeed) speed = 0;
  velocity.set_speed(speed);

  const Point& now = ball.position();
  if (now.x() <= 0 || now.x() >= FieldWidth) {
    if (PathTouchesMouth(previous, now, HomeGoal()) || PathTouchesMouth(previous, now, AwayGoal())) {
      // Into the goal: the ball stays on the goal line for the goal test.
      ball.mutable_position()->set_x(now.x() < FieldWidth ? 0 : FieldWidth);
      return;
    }
  }
  fixBallPosition(ball);
}

bool Referee::fixBallPosition(Ball& ball) {
  Point& position = *ball.mutable_position();
  Vector& direction = *ball.mutable_velocity()->mutable_direction();
  int32_t x = position.x();
  int32_t y = position.y();
  const bool bounced_x = Reflect(x, FieldWidth);
  const bool bounced_y = Reflect(y, FieldHeight);
  if (bounced_x) {
    position.set_x(x);
    (void)proto::SetX(direction, -direction.x());
  }
  if (bounced_y) {
    position.set_y(y);
    (void)proto::SetY(direction, -direction.y());
  }
  return bounced_x || bounced_y;
}

void Referee::syncBallPositionWithHolder(Ball& ball, const Player& holder) {
  // A field player holds the ball where it runs to; a goalkeeper towards the
  // opponent's goal.
  Vector facing = !field::IsGoalkeeper(holder.number()) ? holder.velocity().direction()
                                       : proto::MakeVector(holder.team_side() == Team::HOME ? 1 : -1, 0);
  (void)proto::SetLength(facing, BallHoldingDistance);
  *ball.mutable_position() = proto::TargetFrom(facing, holder.position());
  Velocity& velocity = *ball.mutable_velocity();
  velocity = holder.velocity();
  proto::Normalize(*velocity.mutable_direction());
  *ball.mutable_holder() = holder;
  // A held ball that would lie outside the field bounces in and is lost.
  if (fixBallPosition(ball)) ball.clear_holder();
}

void Referee::applyKickProperties(Ball& ball, Velocity velocity) {
  ball.clear_holder();
  velocity.set_speed(std::fabs(velocity.speed()));
  Velocity& current = *ball.mutable_velocity();
  if (current.speed() != 0) {
    proto::Add(current, velocity);
  } else {
    current = std::move(velocity);
  }
  proto::Normalize(*current.mutable_direction());
  if (current.speed() > BallMaxSpeed) current.set_speed(BallMaxSpeed);
}

// ---------------------------------------------------------------------------
// Rules.

std::pair<bool, Team::Side> Referee::CheckGoal(GameSnapshot& snapshot, const base::Logger& logger) {
  Locked lock(locker_);
  const Ball& ball = snapshot.ball();
  if (ball.has_holder()) return {false, Team::AWAY};
  const int32_t y = ball.position().y();
  if (y < field::GoalBottomY || y > field::GoalTopY) return {false, Team::AWAY};
  const int32_t x = ball.position().x();
  if (x <= 0) {
    Team* away = snapshot.mutable_away_team();
    away->set_score(away->score() + 1);
    return {true, Team::AWAY};
  }
  if (x >= FieldWidth) {
    Team* home = snapshot.mutable_home_team();
    home->set_score(home->score() + 1);
    return {true, Team::HOME};
  }
  return {false, Team::AWAY};
}

uint32_t Referee::WatchBallInGoalZone(Ball& ball, uint32_t turns) {
  Locked lock(locker_);
  if (!field::InAnyGoalZone(ball.position())) return 0;
  if (!field::GoalZoneClearanceDue(turns)) return turns + 1;
  // Too long in a goal zone: the ball is cleared towards the centre.
  ball.clear_holder();
  ball.mutable_velocity()->set_speed(0);
  auto direction = proto::NewVector(ball.position(), field::FieldCenter());
  if (direction.ok()) {
    Velocity clearance;
    *clearance.mutable_direction() = *direction;
    clearance.set_speed(BallMaxSpeed);
    applyKickProperties(ball, std::move(clearance));
    moveBall(ball);
  }
  return 0;
}

base::Error Referee::ShiftPossession(GameSnapshot& snapshot, const base::Logger& logger) {
  Locked lock(locker_);
  if (!snapshot.has_shot_clock()) return ErrShotClockNotSet();
  const Team::Side side = proto::GetOpponentSide(snapshot.shot_clock().team_side());
  ShotClock* clock = snapshot.mutable_shot_clock();
  clock->set_team_side(side);
  clock->set_remaining_turns(field::ShotClockTurns);

  Ball& ball = *snapshot.mutable_ball();
  ball.mutable_velocity()->set_speed(0);
  if (Player* goalkeeper = proto::MutablePlayer(snapshot, side, field::GoalkeeperNumber)) {
    syncBallPositionWithHolder(ball, *goalkeeper);
  } else {
    // Nobody to hand the ball to: it stays free and at rest where it is.
    ball.clear_holder();
    logger.Warn("no goalkeeper to take the ball, it stays where it is", {{"team_granted", Team::Side_Name(side)}});
  }
  logger.Info("ball possetion shiftted", {{"team_granted", Team::Side_Name(side)}});
  return {};
}

void Referee::ResetElementPositions(GameSnapshot& snapshot, const base::Logger& logger) {
  Locked lock(locker_);
  Ball& ball = *snapshot.mutable_ball();
  *ball.mutable_position() = field::FieldCenter();
  *ball.mutable_velocity() = proto::MakeVelocity(0, 1, 0);
  // The kick-off ball is free.
  ball.clear_holder();
  snapshot.clear_shot_clock();
  auto back_to_start = [](Team* team) {
    for (Player& player : *team->mutable_players()) {
      if (player.has_init_position()) *player.mutable_position() = player.init_position();
    }
  };
  if (snapshot.has_away_team()) back_to_start(snapshot.mutable_away_team());
  if (snapshot.has_home_team()) back_to_start(snapshot.mutable_home_team());
}

}  // namespace kavex::referee
