// Many threads against one running match: registrations, drops, order sets,
// State and Stop racing the loop, over many rounds. Also built with
// ThreadSanitizer (-DKAVEX_TSAN=ON).

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "match/match_harness_test.h"
#include "match/states.h"

namespace kavex::match {
namespace {

using Kind = FakeDiffuser::Kind;

// Rounds are spread over the three stop phases by round % 3, so 12 rounds give each phase four
// turns.
constexpr int kRounds = 12;
constexpr uint32_t kTurnsPerRound = 25;

struct Slot {
  Team::Side side;
  uint32_t number;
};

std::vector<Slot> AllSlots() {
  std::vector<Slot> slots;
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) slots.push_back({side, n});
  }
  return slots;
}

// Joins, leaves and sends orders on random slots until `done`; every thread
// may hit the same slot as another.
void Churn(MatchHarness& m, const std::atomic<bool>& done, unsigned seed, std::atomic<int>& joined,
           std::atomic<int>& bad_codes) {
  // Seeds are round * 31 + i with i below 3, so no two churn threads of the test share one; the
  // thread interleaving still differs from run to run.
  std::mt19937 rng(seed);
  const std::vector<Slot> slots = AllSlots();
  while (!done.load()) {
    const Slot s = slots[rng() % slots.size()];
    // One pick in six joins, one drops, and the other four send an order set.
    switch (rng() % 6) {
      case 0: {
        auto r = m.server->RegisterPlayer(JoinOf(s.side, s.number), std::make_shared<FakeStream>());
        if (r.ok()) {
          // Each success here must later show up as exactly one kNewPlayer event. The one refusal
          // allowed is a taken position; any other error counts as bad.
          joined.fetch_add(1);
        } else if (!base::Is(r.error(), rules::ErrPositionNotAvailable())) {
          bad_codes.fetch_add(1);
        }
        break;
      }
      case 1:
        m.server->DropPlayer(s.side, s.number);
        break;
      default: {
        std::vector<Order> orders;
        // Gives 0 to 3 orders, so empty sets are sent too.
        for (int i = rng() % 4; i > 0; --i) {
          switch (rng() % 4) {
            case 0:
              orders.push_back(MoveOrder(rng() % 120));
              break;
            case 1:
              orders.push_back(KickOrder(rng() % 500));
              break;
            case 2:
              orders.push_back(CatchOrder());
              break;
            default:
              orders.push_back(JumpOrder(rng() % 250));
              break;
          }
        }
        // About one set in eight names the previous turn, so stale sets reach the server as well.
        // At turn 0 the subtraction wraps to 4294967295, a turn far ahead.
        const uint32_t turn = m.Turn() - (rng() % 8 == 0 ? 1 : 0);
        const auto [code, err] = m.server->ProcessOrder(JoinOf(s.side, s.number), OrdersFor(turn, orders));
        // The slot may be empty or the turn already over, so refusals are expected; only an error
        // or the code OTHER is a failure.
        if (!err.ok() || code == OrderResponse::OTHER) bad_codes.fetch_add(1);
        break;
      }
    }
  }
}

TEST(MatchStressTest, RegistrationsDropsOrdersAndStopsRaceTheLoop) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    MatchHarness m;
    m.config.DevMode = true;  // drops never end the match; no late-join delay
    m.config.ListeningMode = config::kListeningRush;
    m.config.ListeningDuration = 2ms;
    m.Run();

    std::atomic<bool> done{false};
    std::atomic<int> joined{0}, bad_codes{0};
    std::vector<std::thread> threads;
    // Ends the churn however the round ends (a failed assertion included).
    struct Joiner {
      std::atomic<bool>& done;
      std::vector<std::thread>& threads;
      // Runs before m, done and threads are destroyed, since the joiner is declared after them.
      // Destroying a std::thread that is still joinable would terminate the program. After a
      // normal round the threads are already joined, and joinable() skips them.
      ~Joiner() {
        done.store(true);
        for (auto& t : threads) {
          if (t.joinable()) t.join();
        }
      }
    } joiner{done, threads};
    // State readers throughout.
    std::atomic<int> bad_states{0};
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!done.load()) {
          const int s = m.server->State();
          if (s != -1 && !GameSnapshot::State_IsValid(s)) bad_states.fetch_add(1);
        }
      });
    }
    // Rounds 0, 3, 6 and 9 stop without waiting for any state; 1, 4, 7 and 10 stop once GET_READY
    // is seen; 2, 5, 8 and 11 stop after turn 25.
    const int phase = round % 3;  // where the stop lands: WAITING, early play, later play
    if (phase > 0) {
      ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
      m.RegisterAll();
      // Counts the harness's own joins, which produce kNewPlayer events like those of the churn.
      // The churn starts only below, so it cannot take a slot before RegisterAll does.
      joined.fetch_add(field::FullMatchPlayers);
      ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY));
    }
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] { Churn(m, done, round * 31 + i, joined, bad_codes); });
    }
    if (phase == 2) {
      ASSERT_TRUE(m.diffuser.WaitFor(
          [](const FakeDiffuser::Event& e) { return e.kind == Kind::kStateChange && e.turn >= kTurnsPerRound; }));
      // Of the phase 2 rounds, only 2 and 8 are even, so only these add a reset just ahead of the
      // stops.
      if (round % 2 == 0) m.debugger.RequestReset();
    }

    // Several stops at once, while everything else goes on.
    std::vector<std::thread> stoppers;
    for (int i = 0; i < 3; ++i) {
      stoppers.emplace_back([&] { EXPECT_TRUE(m.server->Stop(MatchHarness::Deadline(kPatience)).ok()); });
    }
    for (auto& t : stoppers) t.join();
    m.StopAndJoin();
    // Set only after the match has ended, so the churn and the state readers also call into a
    // stopped match. The counters are read after the joins, when they no longer change.
    done.store(true);
    for (auto& t : threads) t.join();

    EXPECT_TRUE(m.start_returned.load());
    EXPECT_EQ(m.server->State(), GameSnapshot::OVER);
    EXPECT_EQ(bad_codes.load(), 0);
    EXPECT_EQ(bad_states.load(), 0);
    const auto over = m.diffuser.OfKind(Kind::kGameOver);
    // Several stops must still yield a single game-over event. This is an ASSERT because the next
    // line indexes the vector.
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].reason, EventGameOver::EXTERNAL_REQUEST);

    // No record lost or duplicated: every record is its listed player, and
    // each slot's history alternates join, leave, join...
    MatchInspector inspector(*m.server);
    EXPECT_TRUE(inspector.RecordsMatchTeams());
    std::map<std::string, int> present;
    int news = 0;
    for (const auto& e : m.diffuser.Events()) {
      if (e.kind != Kind::kNewPlayer && e.kind != Kind::kLostPlayer) continue;
      // A key seen for the first time starts at 0, meaning absent. Join, leave, join takes it
      // through 1, 0, 1; a repeated join finds 1 and fails.
      int& p = present[Key(e.side, e.number)];
      if (e.kind == Kind::kNewPlayer) {
        ++news;
        EXPECT_EQ(p, 0) << "second join of " << Key(e.side, e.number);
        p = 1;
      } else {
        EXPECT_EQ(p, 1) << "leave without join of " << Key(e.side, e.number);
        p = 0;
      }
    }
    EXPECT_EQ(news, joined.load());
    std::set<std::string> listed;
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (const Player& p : proto::GetTeam(*m.snapshot, side).players()) {
        EXPECT_TRUE(listed.insert(Key(side, p.number())).second) << "listed twice: " << Key(side, p.number());
      }
    }
    // The slots whose last event was a join must match both the players listed in the snapshot and
    // the match's own records.
    std::set<std::string> want;
    for (auto& [key, p] : present) {
      if (p) want.insert(key);
    }
    EXPECT_EQ(listed, want);
    const auto ids = inspector.RecordIds();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()), want);
  }
}

}  // namespace
}  // namespace kavex::match
