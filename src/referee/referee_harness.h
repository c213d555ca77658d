// Test support for the referee: a match of 22 players lined up by the
// registration's placement rules, a match played in lock-step through the
// match's own turn step (rules/turn_step.h) with counts, the referee's
// invariants as a checker, and a scenario driver that plays many turns
// chosen by a byte string (the fuzz target, a deterministic GoogleTest
// replay and the benchmark use them).
//
// Thread-safety: none; each call works on its own snapshot and referee.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/logger.h"
#include "config/configuration.h"
#include "field/match.h"
#include "referee/referee.h"
#include "rules/contracts.h"
#include "rules/turn_step.h"
#include "server.pb.h"

namespace kavex::referee {

// Reads a byte string as the choices of a scenario; past its end every byte
// reads as 0.
class ByteReader {
 public:
  explicit ByteReader(std::span<const uint8_t> data) : data_(data) {}
  bool Exhausted() const { return pos_ >= data_.size(); }
  uint8_t Byte() { return pos_ < data_.size() ? data_[pos_++] : 0; }
  // A number in 0..n-1 (0 when n is 0).
  uint32_t Below(uint32_t n);
  // Mostly ordinary speeds and components, often extremes: 0, -0, huge,
  // negative, tiny, the caps and just above them, NaN, infinities, and any
  // bit pattern at all.
  double Real();
  // A coordinate: on the field, just outside it, or anywhere in int32.
  int32_t Coordinate(int32_t limit);

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// A match in LISTENING with 11 players a side, each placed by registration's
// placement rules (rules/placement_rules.h). `reader` asks for other
// starting positions, taken when registration would accept them; an
// exhausted reader gives a fixed formation.
GameSnapshot NewTestMatch(ByteReader& reader);

// What a scenario went through, to show that it reached the interesting
// parts of the game.
struct ScenarioStats {
  uint64_t turns = 0;
  uint64_t order_sets = 0;
  uint64_t catches = 0;  // successful catch orders
  uint64_t kicks = 0;    // kicks that set the ball free
  uint64_t goals = 0;
  uint64_t shifts = 0;      // possession shifts at the end of the shot clock
  uint64_t clearances = 0;  // balls cleared out of a goal zone
  void Add(const ScenarioStats& o);
};

// A development match (neither too few players nor a knockout ends it)
// played turn after turn through a referee of its own, without the match's
// loop, clock or players' streams, by the match's own turn step: before each
// turn rules::OpenTurn (the end of the match, the shot clock's SHIFTING),
// then rules::PlayTurn on the turn's order sets, and after a goal the
// kick-off positions of GET_READY. It counts what happened; with `check`, it
// also checks the referee's invariants after every operation of a turn and
// keeps the first broken one.
class LockStepMatch {
 public:
  LockStepMatch(GameSnapshot start, bool check);
  LockStepMatch(const LockStepMatch&) = delete;
  LockStepMatch& operator=(const LockStepMatch&) = delete;
  ~LockStepMatch();

  // What comes before a turn's order sets are taken; false when the match
  // is over or the referee refused a possession shift (see Broken).
  bool OpenTurn();
  // The PLAYING step on `sets` (the players are all in the match), in that
  // order, then the kick-off after a goal.
  rules::TurnOutcome PlayTurn(std::span<const rules::QueuedOrderSet> sets);

  GameSnapshot& Snapshot() { return snapshot_; }
  // The referee, for the operations a turn does not make itself.
  Referee& Ref() { return referee_; }
  const ScenarioStats& Stats() const { return stats_; }
  // The first broken invariant and where it broke; empty while all hold.
  const std::string& Broken() const;

 private:
  class CheckingJudge;
  class Hooks;

  const base::Logger logger_;  // discards
  config::Configuration config_;
  Referee referee_;
  GameSnapshot snapshot_;
  ScenarioStats stats_;
  uint8_t jump_counters_[2][field::MaxShirtNumber + 1] = {};
  const std::unique_ptr<CheckingJudge> checking_;
};

// What a plain bot orders this turn: run to the ball and catch it; with the
// ball, run towards the opponent's goal or shoot at it (sometimes wide,
// sometimes with an odd speed); a goalkeeper with the ball mostly holds it.
// `r` picks among the options.
OrderSet PlainOrders(ByteReader& r, const Player& player, const GameSnapshot& snapshot);

// Every invariant the referee keeps, checked on `snapshot`; empty when all
// hold, else a description of the first broken one.
std::string CheckInvariants(const GameSnapshot& snapshot);

// Plays a match chosen by `data` as a LockStepMatch: the match's turns (ball,
// shot clock, order sets with extreme values, goal test, goal-zone count,
// kick-offs after goals, possession shifts), remote moves and reads. Checks
// the invariants after every operation, and that the shot clock counts
// every turn; returns the first broken one with where it broke, or empty.
std::string RunScenario(std::span<const uint8_t> data, ScenarioStats* stats = nullptr);

}  // namespace kavex::referee
