// The decisions of the match's end, as pure functions.
#include "rules/match_end.h"

#include <gtest/gtest.h>

#include "base/logger.h"
#include "field/match.h"
#include "proto/snapshot.h"

// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavex::rules {
namespace {

using namespace std::chrono_literals;

TEST(StopRequestTest, ReadsAsAnError) {
  // A reason and a blame that both differ from the struct's defaults, so the text can only match
  // if both fields reach it.
  StopRequest r{EventGameOver::WAITING_EXPIRED, EventGameOver::AWAY_TEAM};
  EXPECT_EQ(r.AsError().Message(), "stoped due to WAITING_EXPIRED (blame AWAY_TEAM)");
}

// The skip test at the entry of LISTENING, as a table.
TEST(ShouldSkipListeningTest, Cases) {
  // The defaults describe a match that plays on: full teams, no goals, no shot clock and a
  // knockout limit already passed. A row therefore changes just the fields that should tip the
  // decision.
  struct Case {
    std::string name;
    uint32_t turn = 10;
    int home = field::FullTeamPlayers, away = field::FullTeamPlayers;
    uint32_t home_score = 0, away_score = 0;
    // Unset leaves the snapshot without a shot clock, which differs from a clock that is present
    // and stands at 0.
    std::optional<uint32_t> shot_clock;
    bool dev = false;
    int64_t max_diff = 10;
    base::Duration limit = 60s;
    // One second past the limit, so a row that sets only the scores tests the goal difference
    // alone.
    base::Duration elapsed = 61s;
    SkipDecision want;
  };
  const auto over = [](EventGameOver::EndingReason r, EventGameOver::BlameStop b) {
    return SkipDecision{true, GameSnapshot::OVER, StopRequest{r, b}};
  };
  const SkipDecision play{false, GameSnapshot::LISTENING, std::nullopt};
  const SkipDecision shift{true, GameSnapshot::SHIFTING, std::nullopt};
  // Rows sit on both sides of each threshold: turns 5999 and 6000, five and six players, nine and
  // ten goals, 59 and 60 seconds. Others pin what development mode switches off (the player
  // minimum and the knockout) and what it keeps (the end of time and the shot clock). With a
  // difference of 0, even a goalless draw is a knockout once the limit has passed.
  const std::vector<Case> cases = {
      {.name = "turn 5999 is played", .turn = 5999, .want = play},
      {.name = "turn 6000 ends it", .turn = 6000, .want = over(EventGameOver::TIME_IS_OVER, EventGameOver::NORMAL)},
      {.name = "time even in dev mode",
       .turn = 6001,
       .dev = true,
       .want = over(EventGameOver::TIME_IS_OVER, EventGameOver::NORMAL)},
      {.name = "five away", .away = 5, .want = over(EventGameOver::NO_ENOUGH_PLAYER, EventGameOver::AWAY_TEAM)},
      {.name = "five home", .home = 5, .want = over(EventGameOver::NO_ENOUGH_PLAYER, EventGameOver::HOME_TEAM)},
      {.name = "both short blames away",
       .home = 2,
       .away = 3,
       .want = over(EventGameOver::NO_ENOUGH_PLAYER, EventGameOver::AWAY_TEAM)},
      {.name = "six is enough", .home = 6, .away = 6, .want = play},
      {.name = "dev mode has no minimum", .home = 0, .away = 1, .dev = true, .want = play},
      {.name = "shot clock out", .shot_clock = 0, .want = shift},
      {.name = "shot clock out in dev mode", .shot_clock = 0, .dev = true, .want = shift},
      {.name = "shot clock running", .shot_clock = 1, .want = play},
      {.name = "ten-goal lead after the limit",
       .home_score = 10,
       .want = over(EventGameOver::KNOCKOUT, EventGameOver::NORMAL)},
      {.name = "ten-goal away lead",
       .home_score = 2,
       .away_score = 12,
       .want = over(EventGameOver::KNOCKOUT, EventGameOver::NORMAL)},
      {.name = "ten-goal lead at the limit exactly",
       .home_score = 10,
       .elapsed = 60s,
       .want = over(EventGameOver::KNOCKOUT, EventGameOver::NORMAL)},
      {.name = "ten-goal lead before the limit", .home_score = 10, .elapsed = 59s, .want = play},
      {.name = "nine-goal lead never", .home_score = 9, .elapsed = 10h, .want = play},
      {.name = "no knockout in dev mode", .home_score = 30, .dev = true, .want = play},
      {.name = "difference 0 always", .max_diff = 0, .want = over(EventGameOver::KNOCKOUT, EventGameOver::NORMAL)},
      {.name = "difference 0 before the limit", .max_diff = 0, .elapsed = 1s, .want = play},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, as all rows share the same assertions.
    SCOPED_TRACE(c.name);
    config::Configuration config;
    config.DevMode = c.dev;
    config.KnockoutMaxScoreDiff = c.max_diff;
    config.KnockoutTimeLimit = c.limit;
    auto s = std::make_shared<GameSnapshot>();
    s->set_turn(c.turn);
    // The skip test looks only at how many players a side has; the numbers merely keep the records
    // distinct.
    for (int i = 0; i < c.home; ++i) s->mutable_home_team()->add_players()->set_number(i + 1);
    for (int i = 0; i < c.away; ++i) s->mutable_away_team()->add_players()->set_number(i + 1);
    s->mutable_home_team()->set_score(c.home_score);
    s->mutable_away_team()->set_score(c.away_score);
    // Setting the field through the mutable accessor creates the message even for 0, so the
    // exhausted clock counts as present.
    if (c.shot_clock) s->mutable_shot_clock()->set_remaining_turns(*c.shot_clock);
    auto sink = std::make_shared<base::MemorySink>();
    // The current time is derived from this one reading, so the elapsed time is exact and nothing
    // sleeps: the ten-hour row costs no more than the others, and the 60-second row hits the limit
    // precisely.
    const base::TimePoint start = base::Clock::now();
    SkipDecision got = ShouldSkipListening(base::Logger(sink), *s, config, start, start + c.elapsed);
    EXPECT_EQ(got.skip, c.want.skip);
    EXPECT_EQ(got.next, c.want.next);
    // Fatal on purpose: the comparisons below dereference both requests, which is valid only when
    // the two agree on having one. A mismatch ends the whole test, including the rows still to
    // come.
    ASSERT_EQ(got.request.has_value(), c.want.request.has_value());
    if (got.request) {
      EXPECT_EQ(got.request->Reason, c.want.request->Reason);
      EXPECT_EQ(got.request->Blame, c.want.request->Blame);
    }
    const bool knockout = got.request && got.request->Reason == EventGameOver::KNOCKOUT;
    // Checked for every row, so a knockout must log exactly once and any other outcome not at all.
    EXPECT_EQ(sink->Count("knockout detected"), knockout ? 1 : 0);
    if (knockout) {
      // Only the presence of the log's field names is pinned, not their values.
      const nlohmann::json fields = sink->Records().front().fields;
      EXPECT_TRUE(fields.contains("dev_mode"));
      EXPECT_TRUE(fields.contains("diff_score"));
      EXPECT_TRUE(fields.contains("dif_time"));
    }
  }
}

}  // namespace
}  // namespace kavex::rules
