/*
 * Feeds a ResultKeeper hand-built events and checks the file it writes, then covers the rules for
 * new paths and the refusals of FromJson. Snapshot builds the state of the match, and Holding,
 * Kickoff, Goal and Over put it into an event and freeze it for OnSend. The keeper runs on the
 * test's own thread, so the file can be checked as soon as the call with the game over returns.
 * Tests on ResultDir work in a fresh directory that is removed afterwards.
 */
#include "result/result_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "field/match.h"
#include "proto/snapshot.h"

namespace kavex::result {
namespace {

class ResultDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X in place, so it needs a writable string, and dir_ is taken from
    // it afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavex-result-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  // Counting entries reveals a leftover temporary file without knowing its random name.
  size_t Entries() const {
    return std::distance(std::filesystem::directory_iterator(dir_), std::filesystem::directory_iterator());
  }
  std::filesystem::path dir_;
};

GameSnapshot Snapshot(uint32_t turn, int home_score, int away_score) {
  GameSnapshot s;
  s.set_turn(turn);
  s.mutable_home_team()->set_name("Foxes");
  s.mutable_home_team()->set_score(home_score);
  s.mutable_away_team()->set_name("Herons");
  s.mutable_away_team()->set_score(away_score);
  // The home side gets MaxShirtNumber players and the away side 10, so swapped teams would show in
  // the player counts.
  for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) s.mutable_home_team()->add_players()->set_number(n);
  for (uint32_t n = 1; n <= 10; n++) s.mutable_away_team()->add_players()->set_number(n);
  return s;
}

// Uses LISTENING because a change to GET_READY would make the keeper forget the holder.
rules::EventFramePtr Holding(GameSnapshot s, Team::Side side, uint32_t number) {
  GameEvent e;
  s.mutable_ball()->mutable_holder()->set_team_side(side);
  s.mutable_ball()->mutable_holder()->set_number(number);
  *e.mutable_game_snapshot() = s;
  e.mutable_state_change()->set_new_state(GameSnapshot::LISTENING);
  return proto::Freeze(e);
}

// GET_READY is the state change at which the keeper clears the last holder.
rules::EventFramePtr Kickoff(GameSnapshot s) {
  GameEvent e;
  *e.mutable_game_snapshot() = s;
  e.mutable_state_change()->set_new_state(GameSnapshot::GET_READY);
  return proto::Freeze(e);
}

// Expects the snapshot as it stands after the goal, with the score raised and the turn already
// moved on.
rules::EventFramePtr Goal(GameSnapshot s, Team::Side side) {
  GameEvent e;
  *e.mutable_game_snapshot() = s;
  e.mutable_goal()->set_side(side);
  return proto::Freeze(e);
}

rules::EventFramePtr Over(GameSnapshot s, EventGameOver::EndingReason reason, EventGameOver::BlameStop blame) {
  GameEvent e;
  *e.mutable_game_snapshot() = s;
  e.mutable_game_over()->set_reason(reason);
  e.mutable_game_over()->set_blame(blame);
  return proto::Freeze(e);
}

TEST_F(ResultDir, KeeperWritesTheMatchAtItsGameOverWithTheScorers) {
  ResultKeeper keeper({Path("result.json"), std::string("/x/match.kavex"), "v2.4", "m1"}, base::Logger());
  keeper.OnSend(Kickoff(Snapshot(1, 0, 0)));
  keeper.OnSend(Holding(Snapshot(10, 0, 0), Team::HOME, 9));
  keeper.OnSend(Goal(Snapshot(15, 1, 0), Team::HOME));  // scored by HOME-9 in turn 14
  keeper.OnSend(Kickoff(Snapshot(15, 1, 0)));
  keeper.OnSend(Holding(Snapshot(20, 1, 0), Team::HOME, 4));
  // HOME-4 was the last holder, and the keeper names a scorer just when the holder's side matches
  // the goal's side.
  keeper.OnSend(Goal(Snapshot(30, 1, 1), Team::AWAY));  // an own goal: no away scorer
  keeper.OnSend(Kickoff(Snapshot(30, 1, 1)));
  keeper.OnSend(Goal(Snapshot(40, 1, 2), Team::AWAY));  // nobody had the ball since the kick-off
  EXPECT_FALSE(keeper.GameOver()->Fired());
  // Goals and kick-offs stay in memory; the file must not appear before the game over.
  EXPECT_FALSE(std::filesystem::exists(Path("result.json")));

  keeper.OnSend(Over(Snapshot(6000, 1, 2), EventGameOver::NO_ENOUGH_PLAYER, EventGameOver::AWAY_TEAM));
  ASSERT_TRUE(keeper.GameOver()->Fired());
  EXPECT_FALSE(keeper.WriteError());
  auto read = ReadResultFile(Path("result.json"));
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read->home.name, "Foxes");
  EXPECT_EQ(read->home.score, 1u);
  EXPECT_EQ(read->home.players, 11u);
  EXPECT_EQ(read->away.players, 10u);
  EXPECT_EQ(read->away.score, 2u);
  EXPECT_EQ(read->reason, EventGameOver::NO_ENOUGH_PLAYER);
  EXPECT_EQ(read->blame, EventGameOver::AWAY_TEAM);
  EXPECT_EQ(read->turns, 6000u);
  ASSERT_EQ(read->goals.size(), 3u);
  EXPECT_EQ(read->goals[0].turn, 14u);
  EXPECT_EQ(read->goals[0].side, Team::HOME);
  EXPECT_EQ(read->goals[0].number, std::optional<uint32_t>(9));
  EXPECT_EQ(read->goals[1].side, Team::AWAY);
  EXPECT_EQ(read->goals[1].number, std::nullopt);
  EXPECT_EQ(read->goals[2].number, std::nullopt);
  EXPECT_EQ(read->record, std::optional<std::string>("/x/match.kavex"));
  EXPECT_EQ(read->version, "v2.4");
  EXPECT_EQ(read->uuid, "m1");
  EXPECT_FALSE(read->started_at.empty());
  // Equality is allowed, since the whole match may pass within one millisecond here.
  EXPECT_LE(read->started_at, read->ended_at);

  // Whatever comes later (the players dropped at the end) changes nothing.
  keeper.OnSend(Over(Snapshot(6000, 5, 5), EventGameOver::TIME_IS_OVER, EventGameOver::NORMAL));
  keeper.FinishWithoutGameOver();
  // The late event carried a score of 5, so a rewritten file would no longer show 1.
  EXPECT_EQ(ReadResultFile(Path("result.json"))->home.score, 1u);
  EXPECT_EQ(Entries(), 1u);  // no temporary file left
}

TEST_F(ResultDir, KeeperWithoutGameOverWritesAnExternalRequestWithNullRecord) {
  ResultKeeper keeper({Path("r.json"), std::nullopt, "v2.4", ""}, base::Logger());
  keeper.OnSend(Kickoff(Snapshot(1, 0, 0)));
  keeper.FinishWithoutGameOver();
  // Parsed directly and not through FromJson, so that the key names and the explicit null in the
  // file itself are checked.
  const nlohmann::json doc = nlohmann::json::parse(std::ifstream(Path("r.json")));
  EXPECT_EQ(doc["reason"], "EXTERNAL_REQUEST");
  EXPECT_EQ(doc["blame"], "NORMAL");
  EXPECT_TRUE(doc["record"].is_null());
  for (const char* key :
       {"home", "away", "reason", "blame", "turns", "goals", "started_at", "ended_at", "record", "version"}) {
    EXPECT_TRUE(doc.contains(key)) << key;
  }
}

TEST_F(ResultDir, AnExistingFileIsRefusedAndNeverReplaced) {
  std::ofstream(Path("taken.json")) << "mine";
  const base::Error refused = CheckNewResultPath(Path("taken.json"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.Message(), "result file '" + Path("taken.json") + "' already exists - must be a new file");
  // Goes straight to the writer without the path check, so the refusal has to come from the writer
  // itself. The single entry counted below shows that its temporary file was removed.
  EXPECT_TRUE(WriteNewFileAtomically(Path("taken.json"), "other"));
  std::ifstream in(Path("taken.json"));
  // The extra parentheses keep this from being read as a function declaration.
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "mine");
  EXPECT_EQ(Entries(), 1u);

  // The check must accept a free path; in the next line the path is free as well, and the refusal
  // comes from its missing parent directory.
  EXPECT_FALSE(CheckNewResultPath(Path("new.json")));
  EXPECT_TRUE(CheckNewResultPath(Path("no-such-dir/new.json")));
}

TEST(ResultJson, RefusalsNameTheKey) {
  MatchResult whole;
  whole.home.name = "A";
  whole.away.name = "B";
  // The round trip through text gives the numbers the form the parser stores, as when a file is
  // read.
  const nlohmann::json good = nlohmann::json::parse(ToJson(whole).dump());
  // The unchanged document has to pass, so that a refusal below can be put down to the one change
  // made.
  ASSERT_TRUE(FromJson(good).ok());
  struct Case {
    const char* pointer;
    nlohmann::json value;  // null with remove = true: the key is removed
    bool remove;
    // Includes the quotes that %q puts around a key, so the bare word elsewhere in the message
    // does not match.
    const char* key;
  };
  // The cases fail at different checks: a removed key in Field, "two" and 5 by their type, -3 in
  // IsCount, "LATE" when the enum name is parsed, and "LEFT" in the loop over the goals.
  const Case cases[] = {
      {"/home", nullptr, true, "\"home\""},
      {"/away/score", "two", false, "\"score\""},
      {"/reason", "LATE", false, "\"reason\""},
      {"/blame", nullptr, true, "\"blame\""},
      {"/turns", -3, false, "\"turns\""},
      {"/goals", nlohmann::json::array({{{"turn", 1}, {"side", "LEFT"}}}), false, "\"goals\""},
      {"/record", 5, false, "\"record\""},
      {"/ended_at", nullptr, true, "\"ended_at\""},
  };
  for (const Case& c : cases) {
    // A fresh copy per case keeps one change from leaking into the next.
    nlohmann::json doc = good;
    const nlohmann::json::json_pointer at(c.pointer);
    if (c.remove) {
      // A pointer can address a value but not erase it, so the key is removed from its parent. For
      // "/home" the parent is the whole document and back() is "home".
      doc[at.parent_pointer()].erase(at.back());
    } else {
      doc[at] = c.value;
    }
    auto parsed = FromJson(doc);
    ASSERT_FALSE(parsed.ok()) << c.pointer;
    EXPECT_NE(parsed.error().Message().find(c.key), std::string::npos) << parsed.error().Message();
  }
}

}  // namespace
}  // namespace kavex::result
