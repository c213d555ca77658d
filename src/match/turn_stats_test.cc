/*
 * Checks the recorder, its file form and the percentile on fixed numbers, then the recorder inside
 * a running match. The fixed cases derive their time points from one clock reading, so spans can
 * be compared exactly. The match cases pass a TurnStats in through the options and read it only
 * after StopAndJoin, because the match loop writes to it until then.
 */
#include "match/turn_stats.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "match/match_harness_test.h"

namespace kavex::match {
namespace {

// The process id keeps test runs going on at the same time from sharing a file.
std::string TempPath(const std::string& name) {
  return (std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))).string();
}

TEST(TurnStatsTest, KeepsTurnsUpToItsCapacityAndSpansFirstStartToLastEnd) {
  TurnStats stats(2);
  EXPECT_EQ(stats.Span(), base::Duration::zero());
  const base::TimePoint t0 = base::Clock::now();
  stats.Record({1, 100, 200, 22}, t0, t0 + 5ms);
  stats.Record({2, -1, 300, 0}, t0 + 6ms, t0 + 9ms);
  stats.Record({3, 400, 500, 21}, t0 + 10ms, t0 + 12ms);  // beyond the capacity
  ASSERT_EQ(stats.Entries().size(), 2u);
  EXPECT_EQ(stats.Entries()[1].turn, 2u);
  EXPECT_EQ(stats.Entries()[1].fanout_to_last_order_ns, -1);
  EXPECT_EQ(stats.Dropped(), 1u);
  // Runs from t0 to the end of the third turn, although that turn was dropped; the 1 ms gaps
  // between turns count too.
  EXPECT_EQ(stats.Span(), 12ms);
}

TEST(TurnStatsTest, FileRoundTripAndRefusals) {
  TurnStats stats;
  const base::TimePoint t0 = base::Clock::now();
  stats.Record({7, 123456, 789, 22}, t0, t0 + 2ms);
  stats.Record({8, -1, 42, 0}, t0 + 2ms, t0 + 3ms);
  const std::string path = TempPath("kavex-turn-stats");
  ASSERT_TRUE(stats.WriteFile(path).ok());

  auto read = TurnStats::ReadFile(path);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->span, 3ms);
  EXPECT_EQ(read->dropped, 0u);
  ASSERT_EQ(read->turns.size(), 2u);
  EXPECT_EQ(read->turns[0].turn, 7u);
  EXPECT_EQ(read->turns[0].fanout_to_last_order_ns, 123456);
  EXPECT_EQ(read->turns[0].playing_ns, 789);
  EXPECT_EQ(read->turns[0].orders, 22u);
  EXPECT_EQ(read->turns[1].fanout_to_last_order_ns, -1);

  // In order: a wrong first line, a span that is not a number, and a turn line with two of its
  // four numbers.
  for (const char* bad :
       {"not stats\n", "# kavex turn stats\nspan_ns x\n", "# kavex turn stats\nspan_ns 1 dropped 0\n1 2\n"}) {
    // The temporary stream closes at the end of this statement, so the text is on file before
    // ReadFile opens it.
    std::ofstream(path, std::ios::trunc) << bad;
    EXPECT_FALSE(TurnStats::ReadFile(path).ok()) << bad;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(TurnStats::ReadFile(path).ok());
  EXPECT_FALSE(stats.WriteFile("/nonexistent-dir/stats").ok());
}

TEST(PercentileTest, NearestRank) {
  const std::vector<int64_t> hundred = [] {
    std::vector<int64_t> v;
    for (int64_t i = 100; i >= 1; --i) v.push_back(i);  // unsorted on purpose
    return v;
  }();
  // The cases include an empty list, a single value, and both ends of the range: p = 100 gives the
  // largest value and p = 0 the smallest.
  struct Case {
    std::vector<int64_t> values;
    double p;
    int64_t want;
  } cases[] = {
      {{}, 50, 0},       {{5}, 99, 5},        {{3, 1, 2}, 50, 2}, {hundred, 50, 50},
      {hundred, 99, 99}, {hundred, 100, 100}, {hundred, 0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(Percentile(c.values, c.p), c.want) << c.p << " of " << c.values.size();
}

// The set holds a turn but no orders; it still counts as one order set in the timings.
OrderSet SetFor(uint32_t turn) {
  OrderSet set;
  set.set_turn(turn);
  return set;
}

TEST(MatchTest, TurnStatsTimeEveryPlayedTurn) {
  MatchHarness m;
  m.config.ListeningMode = config::kListeningRush;
  // Far longer than the test, so a turn moves on because all the order sets are in, not because
  // the window ran out.
  m.config.ListeningDuration = 1h;
  m.options.Stats = std::make_shared<TurnStats>();
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  for (uint32_t turn = 1; turn <= 3; ++turn) {
    // Sending before this turn's LISTENING frame could put the sets in the wrong turn.
    ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, turn));
    // The zero deadline keeps this call from waiting for the match to end, which needs the sets
    // sent below. Those are still accepted, but turn 3 leaves no entry, so two are expected.
    if (turn == 3) m.server->Stop(MatchHarness::Deadline(0ms));  // ends before this turn is played
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n)
        ASSERT_EQ(m.Send(side, n, SetFor(turn)), OrderResponse::SUCCESS);
    }
    if (turn < 3) {
      ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, turn));
    }
  }
  m.StopAndJoin();

  const TurnStats& stats = *m.options.Stats;
  ASSERT_EQ(stats.Entries().size(), 2u);
  int64_t total = 0;
  for (uint32_t i = 0; i < 2; ++i) {
    const TurnTiming& t = stats.Entries()[i];
    EXPECT_EQ(t.turn, i + 1);
    EXPECT_EQ(t.orders, 22u);
    EXPECT_GE(t.fanout_to_last_order_ns, 0);
    EXPECT_GT(t.playing_ns, 0);
    total += t.playing_ns;
  }
  // The span also covers the listening time of both turns, so it must exceed the two PLAYING steps
  // together.
  EXPECT_GT(stats.Span().count(), total);
}

TEST(MatchTest, TurnStatsMarkATurnWithoutOrders) {
  MatchHarness m;  // a 1 ms window nobody answers in
  m.options.Stats = std::make_shared<TurnStats>();
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  // Once turn 2 is listening, turn 1 has been played without any order set.
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 2));
  m.StopAndJoin();
  // The loop may play further turns before the stop takes effect, so only a minimum is certain.
  ASSERT_GE(m.options.Stats->Entries().size(), 1u);
  const TurnTiming& first = m.options.Stats->Entries()[0];
  EXPECT_EQ(first.turn, 1u);
  EXPECT_EQ(first.orders, 0u);
  EXPECT_EQ(first.fanout_to_last_order_ns, -1);
}

}  // namespace
}  // namespace kavex::match
