// The bot's view of one turn: a snapshot of the match seen by one player.
//
// Each turn the kit builds a SnapshotInspector for your player and hands it
// to your bot. It answers the usual questions (where am I, where is the ball,
// who holds it, where are my team-mates and the opponents) and makes valid
// orders from points, vectors and named directions:
//
//   if (auto move = inspector.MakeOrderMoveMaxSpeed(inspector.GetBall()->position()); move.ok()) {
//     orders.push_back(*move);
//   }
//
// Coordinates are integer field units: x from 0 (the home goal) to 20000
// (the away goal), y from 0 to 10000. A direction's length carries no
// meaning; the order makers normalise every direction to length 100. Speeds
// are field units per turn: players walk at most at 100, the ball flies at
// most at 400 (the server cuts faster orders).
//
// Every pointer and reference an inspector returns points into its snapshot
// and lives as long as the inspector.
//
// Thread-safety: an inspector is immutable; share it freely.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "botclient/orders.h"
#include "server.pb.h"

namespace kavex::botclient {

// A move direction relative to your team's attacking direction: "forward",
// "backward", "left", "right", "forward_left", "forward_right",
// "backward_left" and "backward_right". "forward" is +x for the home team and
// -x for the away team.
using Direction = std::string_view;
inline constexpr Direction kForward = "forward";
inline constexpr Direction kBackward = "backward";
inline constexpr Direction kLeft = "left";
inline constexpr Direction kRight = "right";
inline constexpr Direction kForwardLeft = "forward_left";
inline constexpr Direction kForwardRight = "forward_right";
inline constexpr Direction kBackwardLeft = "backward_left";
inline constexpr Direction kBackwardRight = "backward_right";

// The highest useful speeds of a player's move and of a kick (the game's own
// numbers; snapshot_inspector.cc checks that they are).
inline constexpr double PlayerMaxSpeed = 100;
inline constexpr double BallMaxSpeed = 400;

class SnapshotInspector {
 public:
  virtual ~SnapshotInspector() = default;

  // --- Lookups ---

  virtual const GameSnapshot& GetSnapshot() const = 0;
  // Your own player.
  virtual const Player& GetMe() const = 0;
  // The ball, or nullptr when the snapshot has none.
  virtual const Ball* GetBall() const = 0;
  // The player holding the ball, or nullptr when the ball is free.
  virtual const Player* GetBallHolder() const = 0;
  // Whether `player` holds the ball (same side and number as the holder).
  virtual bool IsBallHolder(const Player& player) const = 0;
  // The home team for HOME, the away team for any other value. An absent
  // team reads as an empty one.
  virtual const Team& GetTeam(Team::Side side) const = 0;
  virtual const Team& GetMyTeam() const = 0;
  virtual const Team& GetOpponentTeam() const = 0;
  // The first player of that side's team with that number, or nullptr.
  virtual const Player* GetPlayer(Team::Side side, uint32_t number) const = 0;
  virtual const google::protobuf::RepeatedPtrField<Player>& GetMyTeamPlayers() const = 0;
  virtual const google::protobuf::RepeatedPtrField<Player>& GetOpponentPlayers() const = 0;
  // Player number 1 of a team, or nullptr.
  virtual const Player* GetMyTeamGoalkeeper() const = 0;
  virtual const Player* GetOpponentGoalkeeper() const = 0;

  // --- Order makers ---
  // Each direction is normalised to length 100; speeds are passed as given
  // (the server applies its own limits).

  // A move from `origin` towards `target`; fails with "vector can not have
  // zero length" when both are the same point.
  virtual base::Result<Move> MakeOrderMoveFromPoint(const Point& origin, const Point& target, double speed) const = 0;
  // A move from your position towards `target`.
  virtual base::Result<Move> MakeOrderMove(const Point& target, double speed) const = 0;
  virtual base::Result<Move> MakeOrderMoveMaxSpeed(const Point& target) const = 0;
  // A move along `vector`, or none when it leads nowhere.
  virtual std::optional<Move> MakeOrderMoveFromVector(const Vector& vector, double speed) const = 0;
  // A move in a named direction (see Direction), or none for a name the kit
  // does not know.
  virtual std::optional<Move> MakeOrderMoveByDirection(Direction direction, double speed) const = 0;
  // A move with speed 0 that keeps your facing.
  virtual std::optional<Move> MakeOrderMoveToStop() const = 0;
  // The goalkeeper's jump from its position towards `target`.
  virtual base::Result<Jump> MakeOrderJump(const Point& target, double speed) const = 0;
  // A kick that sends the ball towards `target`. The aim is taken from the
  // ball, not from you, and allows for the ball's present motion. Fails when
  // the ball lies on the target or the snapshot has no ball.
  virtual base::Result<Kick> MakeOrderKick(const Point& target, double speed) const = 0;
  virtual base::Result<Kick> MakeOrderKickMaxSpeed(const Point& target) const = 0;
  // Takes the ball; it works when you are close enough to it.
  virtual Catch MakeOrderCatch() const = 0;
};

// The inspector of `snapshot` for the player `number` of team `side`; fails
// with "could not to find the player <side>-<number>" when the team has no
// such player.
base::Result<std::shared_ptr<const SnapshotInspector>> NewGameSnapshotInspector(
    Team::Side side, uint32_t number, std::shared_ptr<const GameSnapshot> snapshot);

// The implementation of SnapshotInspector. It also tells its own side and
// the opponents' side.
class inspector final : public SnapshotInspector {
 public:
  // `me` points into `snapshot`.
  inspector(Team::Side side, uint32_t number, const Player* me, std::shared_ptr<const GameSnapshot> snapshot);

  Team::Side GetMyTeamSide() const { return mySide; }
  Team::Side GetOpponentSide() const;

  const GameSnapshot& GetSnapshot() const override { return *snapshot; }
  const Player& GetMe() const override { return *me; }
  const Ball* GetBall() const override;
  const Player* GetBallHolder() const override;
  bool IsBallHolder(const Player& player) const override;
  const Team& GetTeam(Team::Side side) const override;
  const Team& GetMyTeam() const override;
  const Team& GetOpponentTeam() const override;
  const Player* GetPlayer(Team::Side side, uint32_t number) const override;
  const google::protobuf::RepeatedPtrField<Player>& GetMyTeamPlayers() const override;
  const google::protobuf::RepeatedPtrField<Player>& GetOpponentPlayers() const override;
  const Player* GetMyTeamGoalkeeper() const override;
  const Player* GetOpponentGoalkeeper() const override;

  base::Result<Move> MakeOrderMoveFromPoint(const Point& origin, const Point& target, double speed) const override;
  base::Result<Move> MakeOrderMove(const Point& target, double speed) const override;
  base::Result<Move> MakeOrderMoveMaxSpeed(const Point& target) const override;
  std::optional<Move> MakeOrderMoveFromVector(const Vector& vector, double speed) const override;
  std::optional<Move> MakeOrderMoveByDirection(Direction direction, double speed) const override;
  std::optional<Move> MakeOrderMoveToStop() const override;
  base::Result<Jump> MakeOrderJump(const Point& target, double speed) const override;
  base::Result<Kick> MakeOrderKick(const Point& target, double speed) const override;
  base::Result<Kick> MakeOrderKickMaxSpeed(const Point& target) const override;
  Catch MakeOrderCatch() const override { return Catch(); }

 private:
  const Team::Side mySide;
  const uint32_t myNumber;
  const Player* const me;
  const std::shared_ptr<const GameSnapshot> snapshot;
};

}  // namespace kavex::botclient
