// End-to-end test of a whole match: the real program ("kavex play"), 22 bots
// made with the bot client kit in this process (the example team against a
// team that stands still), a watcher on the Broadcast service, and the record
// file the program writes.
#include <absl/strings/escaping.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "botclient/botclient.h"
#include "example_bot.h"
#include "field/match.h"
#include "recorder/reference_reader.h"
#include "support/channel.h"
#include "support/example_players.h"
#include "support/kit_squad.h"
#include "support/program.h"
#include "support/watcher.h"

namespace kavex {
namespace {

using e2e::FreePort;
using e2e::Program;
using e2e::ReadFile;
using e2e::TempDir;

using namespace std::chrono_literals;
namespace bc = botclient;

// ---- The record file: Base64 lines of gzip members of JSON documents ----

std::optional<std::string> Gunzip(const std::string& data) {
  z_stream z{};
  // The window size 15 is zlib's largest, and adding 32 makes inflate detect a gzip or zlib header
  // by itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int rc = Z_OK;
  // Each round empties the 16384-byte buffer into `out`, so 40000 bytes of output take three
  // rounds: 16384, 16384 and 7232. Input cut off in the middle of a member can't loop forever:
  // once nothing is left to read or write, inflate returns Z_BUF_ERROR, which is not Z_OK.
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof(buffer) - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // The reset keeps next_in and avail_in, so decoding goes on at the first byte after the
      // finished member and its output is appended to the same string.
      inflateReset(&z);  // another member follows
    } else if (rc != Z_OK) {
      break;
    }
  }
  inflateEnd(&z);
  // Only an input that ends exactly at the end of a member counts. Broken, truncated or empty data
  // gives nullopt, even if some output was already produced.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// Returns one document per line, in file order. The checks are EXPECTs because gtest's ASSERT
// macros need a function returning void. Text that unpacks but is not JSON makes parse throw,
// which gtest reports as a failure of the calling test.
std::vector<nlohmann::json> ReadRecord(const std::string& path) {
  std::vector<nlohmann::json> documents;
  std::stringstream in(ReadFile(path));
  std::string line;
  while (std::getline(in, line)) {
    std::string compressed;
    EXPECT_TRUE(absl::Base64Unescape(line, &compressed)) << "line " << documents.size() + 1;
    const auto json = Gunzip(compressed);
    EXPECT_TRUE(json.has_value()) << "line " << documents.size() + 1;
    // Stopping here keeps documents.size() + 1 equal to the current line number in the messages:
    // every earlier line has added exactly one document.
    if (!json) break;
    documents.push_back(nlohmann::json::parse(*json));
  }
  return documents;
}

// A goal as the watcher received it. The test keeps goals in order of arrival, so that their sides
// can be compared one by one with the recorded ones.
struct Goal {
  Team::Side side;
  uint32_t home_score, away_score;
};

// ---- Players ----

// Counts the answers to the orders it sends through the client's sender.
class CountingSender : public bc::OrderSender {
 public:
  explicit CountingSender(std::unique_ptr<bc::OrderSender> inner) : inner_(std::move(inner)) {}
  base::Result<OrderResponse> Send(const base::ContextPtr& token, uint32_t turn,
                                   const std::vector<bc::PlayerOrder>& orders,
                                   const std::string& debug_message) override {
    // The inner sender does the real work and its response goes back unchanged, so the client
    // behaves as it would without the counter. A failed call still counts as sent; enqueued needs
    // both the SUCCESS code and the exact detail text.
    auto response = inner_->Send(token, turn, orders, debug_message);
    sent++;
    if (response.ok() && response->code() == OrderResponse::SUCCESS && response->details() == "enqueued") enqueued++;
    return response;
  }
  // Atomic, so that the test may read the counters from a thread other than the one that sends.
  std::atomic<int> sent{0}, enqueued{0};

 private:
  std::unique_ptr<bc::OrderSender> inner_;
};

// Counts the snapshots a bot is given.
class CountingBot : public bc::RawBot {
 public:
  // The wrapped bot is only referenced and must outlive this object. The players of the still team
  // all wrap one shared bot, while each has a counter of its own.
  explicit CountingBot(bc::RawBot& inner) : inner_(inner) {}
  void GetReadyHandler(const base::ContextPtr& token, const bc::SnapshotInspector* inspector) override {
    get_ready++;
    inner_.GetReadyHandler(token, inspector);
  }
  base::Result<bc::TurnOrders> TurnHandler(const base::ContextPtr& token,
                                           const bc::SnapshotInspector* inspector) override {
    // Counted before the call is passed on, so a turn counts even when the inner bot returns an
    // error.
    turns++;
    return inner_.TurnHandler(token, inspector);
  }
  std::atomic<int> get_ready{0}, turns{0};

 private:
  bc::RawBot& inner_;
};

// What one player counted.
struct Counted {
  // The two raw pointers don't own anything: the sender belongs to the player's client and the
  // counting bot to the player. They can be read as long as the squad keeps its players.
  CountingSender* sender = nullptr;
  std::unique_ptr<bc::RawBot> wrapper;  // the example bot as the kit wraps it
  CountingBot* bot = nullptr;
};

TEST(Match, ExampleTeamBeatsAStillTeamInACompleteRecordedMatch) {
  TempDir dir("kavex-match-e2e");
  const int port = FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const std::string record = dir.Path("match.kavex");
  Program play({"play", "--headless", "--grpc-port", std::to_string(port), "--http-port", std::to_string(FreePort()),
                "--timer-mode", "rush", "--listening-duration", "20ms", "--get-ready-duration", "10ms",
                "--waiting-duration", "2m", "--record-path", record,
                // A lead of 3 after 20 s ends the match early; without one it
                // runs its 6000 turns (about a minute).
                "--knockout-time-limit", "20s", "--knockout-score-diff", "3"},
               dir.Path("stderr"));
  ASSERT_TRUE(play.started());
  ASSERT_TRUE(e2e::WaitForServer(address, 30s)) << "the server did not come up: " << ReadFile(dir.Path("stderr"));

  // The watcher must be listening before the match can start.
  e2e::Watcher watcher(address, "match-e2e");
  ASSERT_TRUE(watcher.WaitSubscribed(30s)) << "the watcher could not subscribe";
  // The order of these declarations matters. Locals are destroyed in reverse, so `players` goes
  // first, then the wrappers in `counted` that its bots refer to, and last the example and still
  // bots beneath them.
  const std::unique_ptr<bc::Bot> example = example::NewExampleBot();
  const std::unique_ptr<bc::RawBot> still = example::NewStillBot();
  std::map<const e2e::KitSquad::Player*, Counted> counted;
  e2e::KitSquad players;
  const base::Error joined = players.Start(
      address,
      [&](e2e::KitSquad::Player& p, Team::Side side, uint32_t number) {
        // Keyed by the player's address, which the checks after the match look up again.
        // References into a std::map stay valid while entries for other players are added.
        Counted& c = counted[&p];
        auto sender = std::make_unique<CountingSender>(std::move(p.client->Sender));
        // The pointer is taken before ownership moves to the client; after the move the local
        // unique_ptr is empty.
        c.sender = sender.get();
        p.client->Sender = std::move(sender);
        if (side == Team::HOME) {
          // A home player gets two layers: the counter calls the kit's wrapper, which is built
          // around the shared example bot. The wrapper is stored in `counted` because the counter
          // holds just a reference to it.
          c.wrapper = e2e::ExampleRawBot(*p.client, side, number, *example);
          auto bot = std::make_unique<CountingBot>(*c.wrapper);
          c.bot = bot.get();
          p.own_bot = std::move(bot);
        } else {
          auto bot = std::make_unique<CountingBot>(*still);
          c.bot = bot.get();
          p.own_bot = std::move(bot);
        }
      },
      [](Team::Side side, uint32_t number) { return example::StartingPosition(side, number); });
  ASSERT_FALSE(joined) << joined.Message();

  const bool ended = watcher.WaitGameOver(150s);
  const std::optional<GameEvent> over = watcher.GameOver();
  // If the match has not ended in time the players are told to stop, so that Join is not left
  // waiting for an end that may not come. The failure is reported only after they have been
  // joined.
  if (!ended) players.Stop();
  players.Join();
  ASSERT_TRUE(ended && over.has_value()) << "the match did not end; server log:\n" << ReadFile(dir.Path("stderr"));

  // Every kit client played: snapshots in, orders accepted, a clean end.
  int sent = 0, enqueued = 0;
  for (const auto& p : players.players()) {
    const bc::Config& c = p->client->GetConfig();
    SCOPED_TRACE(Team::Side_Name(c.TeamSide) + "-" + std::to_string(c.Number));
    const Counted& n = counted.at(p.get());
    EXPECT_GE(n.bot->get_ready, 1);
    EXPECT_GT(n.bot->turns, 0);
    EXPECT_GT(n.sender->enqueued, 0);
    EXPECT_TRUE(base::Is(p->result, bc::ErrConnectionClosed())) << p->result.Message();
    sent += n.sender->sent;
    enqueued += n.sender->enqueued;
  }
  // Late answers are refused now and then on a busy machine; most arrive.
  EXPECT_GT(enqueued, sent / 2) << enqueued << " of " << sent << " order sets enqueued";

  // The score agrees with the goals the watcher saw.
  const GameSnapshot& final_snapshot = over->game_snapshot();
  std::vector<Goal> goals;
  for (const GameEvent& e : watcher.Events()) {
    if (e.has_goal()) {
      goals.push_back({e.goal().side(), e.game_snapshot().home_team().score(), e.game_snapshot().away_team().score()});
    }
  }
  uint32_t home_goals = 0, away_goals = 0;
  // The conditional yields the counter itself, not a copy, so the increment lands on the side that
  // the goal names.
  for (const Goal& g : goals) (g.side == Team::HOME ? home_goals : away_goals)++;
  EXPECT_EQ(final_snapshot.home_team().score(), home_goals);
  EXPECT_EQ(final_snapshot.away_team().score(), away_goals);
  EXPECT_EQ(final_snapshot.state(), GameSnapshot::OVER);
  std::cout << "example team " << final_snapshot.home_team().score() << " - " << final_snapshot.away_team().score()
            << " still team, " << EventGameOver::EndingReason_Name(over->game_over().reason()) << " at turn "
            << final_snapshot.turn() << ", " << enqueued << "/" << sent << " order sets enqueued" << std::endl;
  EXPECT_GT(final_snapshot.home_team().score(), final_snapshot.away_team().score());
  EXPECT_EQ(over->game_over().blame(), EventGameOver::NORMAL);
  if (over->game_over().reason() == EventGameOver::KNOCKOUT) {
    // The scores are unsigned, so a home team that is behind would give a huge difference here;
    // the EXPECT_GT above reports that case.
    EXPECT_GE(final_snapshot.home_team().score() - final_snapshot.away_team().score(), 3u);
  } else {
    EXPECT_EQ(over->game_over().reason(), EventGameOver::TIME_IS_OVER);
    EXPECT_GE(final_snapshot.turn(), 6000u);
  }

  // The program ends cleanly, and its record holds the same match.
  play.Signal(SIGTERM);
  const auto status = play.WaitExit(30s);
  ASSERT_TRUE(status.has_value()) << "the server did not stop on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << "status " << *status;

  // Read only after the program has exited, when nothing more can be written to the file.
  const std::vector<nlohmann::json> lines = ReadRecord(record);
  // Two leading lines, one with the date and one with the game's settings, and at least one event.
  // The fixed indexes below rely on this check.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_TRUE(lines[0].contains("date")) << lines[0];
  EXPECT_EQ(lines[1].value("listening_mode", ""), "RUSH") << lines[1];
  EXPECT_EQ(lines[1].value("game_duration", 0), 6000) << lines[1];
  std::vector<std::string> recorded_goals;
  int recorded_overs = 0;
  for (size_t i = 2; i < lines.size(); i++) {
    const nlohmann::json& event = lines[i];
    ASSERT_TRUE(event.contains("game_snapshot")) << "line " << i + 1;
    // Protobuf's JSON form leaves out fields that hold their default value, so a goal without a
    // side belongs to HOME. The defaults for the reason and the scores below work the same way.
    if (event.contains("goal")) recorded_goals.push_back(event["goal"].value("side", "HOME"));
    if (event.contains("game_over")) {
      recorded_overs++;
      EXPECT_EQ(event["game_over"].value("reason", "TIME_IS_OVER"),
                EventGameOver::EndingReason_Name(over->game_over().reason()));
      const nlohmann::json& s = event["game_snapshot"];
      EXPECT_EQ(s["home_team"].value("score", 0u), final_snapshot.home_team().score());
      EXPECT_EQ(s["away_team"].value("score", 0u), final_snapshot.away_team().score());
    }
  }
  EXPECT_EQ(recorded_overs, 1);
  // The sizes must agree before the loop, which indexes recorded_goals by the length of the
  // watcher's list.
  ASSERT_EQ(recorded_goals.size(), goals.size());
  for (size_t i = 0; i < goals.size(); i++) EXPECT_EQ(recorded_goals[i], Team::Side_Name(goals[i].side)) << i;

  // The record reader gives what protobuf's own parser gives for every line
  // of a match with goals (and, mostly, a knockout), without needing it.
  auto compared = recorder::CompareReaders(record);
  ASSERT_TRUE(compared.ok()) << compared.error().Message();
  EXPECT_EQ(compared->disagreement, "");
  EXPECT_FALSE(compared->corrupt);
  // The two leading lines are not events: a record of 6002 lines must give 6000 events.
  EXPECT_EQ(compared->events, lines.size() - 2);
  EXPECT_EQ(compared->handovers, 0u);
}

}  // namespace
}  // namespace kavex
