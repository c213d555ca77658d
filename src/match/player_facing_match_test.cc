/*
 * Tests the match's player-facing side: joining, dropping and sending order sets, run against a
 * real server built on fake referee, stream and diffuser parts. The registration tests mostly call
 * a server that is built but not running, with the late-join delay off, and then compare the
 * result, snapshot, connection records and announced events. The intake tests need a running
 * match: the fixture joins both teams, waits for turn 1 to listen and clears the recorded referee
 * calls. A turn there closes on the number of sets received, so each test must count its sets, and
 * must see the next turn's snapshot before reading the calls of the last one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "match/match_harness_test.h"
#include "match/states.h"

namespace kavex::match {
namespace {

using Kind = FakeDiffuser::Kind;
using Call = FakeMutator::Call;

constexpr auto kHome = Team::HOME;
constexpr auto kAway = Team::AWAY;

// Join requests against a server that has not started; the late-join delay is
// off so nothing waits.
TEST(RegisterPlayerTest, ValidatesEveryRequest) {
  // One join request and its expected outcome. A default `want` is an error that is ok(), so `{}`
  // in the table reads as accepted.
  struct Case {
    std::string name;
    Team::Side side;
    uint32_t number;
    std::optional<Point> at;  // none: no initial position at all
    base::Error want;         // none: accepted
    // Where the player ends up if not at `at`. Goalkeepers need it: AWAY-1 asks for (3000, 3000)
    // and is put at (20000, 5000).
    std::optional<Point> placed = std::nullopt;
  };
  const Point kOk = proto::MakePoint(5000, 2000);
  const auto at = [](int32_t x, int32_t y) { return std::optional<Point>(proto::MakePoint(x, y)); };
  // The limits are tested from both sides. The centre is (10000, 5000), so x = 8801 is 1199 away
  // and refused while x = 8800 is 1200 away and accepted. The half line belongs to the away half:
  // x = 10000 is refused for home and accepted for away, and 9999 is refused for away.
  const std::vector<Case> cases = {
      {"taken number", kHome, 5, at(5000, 2000), rules::ErrPositionNotAvailable()},
      {"taken number, other side is free", kAway, 5, at(15000, 2000), {}},
      {"number 0", kHome, 0, kOk, rules::ErrInvalidPlayerNumber()},
      {"number 12", kHome, 12, kOk, rules::ErrInvalidPlayerNumber()},
      {"number 11", kHome, 11, kOk, {}},
      {"no position", kHome, 7, std::nullopt, rules::ErrInvalidInitialPosition()},
      {"home in the away half", kHome, 7, at(10000, 2000), rules::ErrInvalidInitialPosition()},
      {"away on the half line", kAway, 7, at(10000, 2000), {}},
      {"away in the home half", kAway, 7, at(9999, 2000), rules::ErrInvalidInitialPosition()},
      {"1199 from the centre", kHome, 7, at(8801, 5000), rules::ErrInvalidInitialPosition()},
      {"1200 from the centre", kHome, 7, at(8800, 5000), {}},
      {"away 1200 from the centre", kAway, 7, at(11200, 5000), {}},
      {"below the field", kHome, 7, at(9000, 10001), rules::ErrInvalidInitialPosition()},
      {"behind the goal line", kHome, 7, at(-1, 5000), rules::ErrInvalidInitialPosition()},
      {"field corner", kHome, 7, at(0, 0), {}},
      {"home goal zone", kHome, 7, at(1000, 5000), rules::ErrInvalidInitialPosition()},
      {"away goal zone", kAway, 7, at(19000, 5000), rules::ErrInvalidInitialPosition()},
      {"near a post", kHome, 7, at(500, 2300), rules::ErrInvalidInitialPosition()},
      {"just outside the zone", kHome, 7, at(1400, 5000), {}},
      {"goalkeeper anywhere", kAway, 1, at(-500, 20000), {}, at(20000, 5000)},
      {"goalkeeper in the other half", kAway, 1, at(3000, 3000), {}, at(20000, 5000)},
      {"goalkeeper without position", kAway, 1, std::nullopt, rules::ErrInvalidInitialPosition()},
      {"goalkeeper number taken", kHome, 1, at(0, 5000), rules::ErrPositionNotAvailable()},
      {"side 2", static_cast<Team::Side>(2), 7, kOk, rules::ErrInvalidTeamSide()},
      {"side -1", static_cast<Team::Side>(-1), 7, kOk, rules::ErrInvalidTeamSide()},
  };
  // Every case gets its own server, so an accepted join cannot take a number that a later case
  // asks for.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchHarness m;
    m.options.LateJoinDelay = 0ms;
    m.Build();
    // HOME-5 and HOME-1 are in place before the tested request; the two "taken" cases collide with
    // them, and the same numbers stay free for away.
    ASSERT_TRUE(m.Register(JoinOf(kHome, 5, proto::MakePoint(5000, 2000))).ok());
    ASSERT_TRUE(m.Register(JoinOf(kHome, 1)).ok());
    // Taken after the two set-up joins, so that a refusal can be shown to add no event.
    const size_t events = m.diffuser.Events().size();

    JoinRequest request = JoinOf(c.side, c.number);
    if (c.at) {
      *request.mutable_init_position() = *c.at;
    } else {
      // Cleared explicitly, so the case does not depend on a position that JoinOf may have filled
      // in.
      request.clear_init_position();
    }
    auto result = m.Register(request);
    if (!c.want.ok()) {
      ASSERT_FALSE(result.ok());
      EXPECT_TRUE(base::Is(result.error(), c.want)) << result.error().Message();
      // The message is compared as well as the identity, so a refusal must carry the rule's own
      // text unchanged.
      EXPECT_EQ(result.error().Message(), c.want.Message());
      // Nothing stored, nothing announced.
      EXPECT_EQ(m.diffuser.Events().size(), events);
      // Records and snapshot players are kept in separate structures, so both are counted: the two
      // set-up joins and nothing else.
      EXPECT_EQ(MatchInspector(*m.server).RecordIds().size(), 2u);
      EXPECT_EQ(m.snapshot->home_team().players_size() + m.snapshot->away_team().players_size(), 2);
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error().Message();
    const std::string id = Key(c.side, c.number);
    EXPECT_EQ(result->id, id);
    // The token derives from the stream's context, so it stays open as long as the stream does and
    // the player is not dropped.
    EXPECT_FALSE(result->token->IsDone());
    const Player* p = proto::GetPlayer(*m.snapshot, c.side, c.number);
    ASSERT_NE(p, nullptr);
    // The position is checked against where the player was placed, but the direction further down
    // against where it asked to stand. For a goalkeeper the two points differ.
    const Point want_at = c.placed ? *c.placed : *c.at;
    EXPECT_TRUE(proto::SamePoint(p->position(), want_at)) << p->ShortDebugString();
    EXPECT_TRUE(proto::SamePoint(p->init_position(), want_at));
    EXPECT_EQ(p->team_side(), c.side);
    EXPECT_FALSE(p->is_jumping());
    EXPECT_EQ(p->velocity().speed(), 0);
    // Facing the centre from where it asked to stand, length 100.
    Vector want_dir = *proto::NewVector(*c.at, proto::MakePoint(10000, 5000));
    proto::Normalize(want_dir);
    // Compared with a tolerance, because normalizing leaves rounding errors in the components.
    EXPECT_NEAR(p->velocity().direction().x(), want_dir.x(), 1e-9);
    EXPECT_NEAR(p->velocity().direction().y(), want_dir.y(), 1e-9);
    // A record points at its Player inside the snapshot, so the two structures have to agree after
    // every change.
    EXPECT_TRUE(MatchInspector(*m.server).RecordsMatchTeams());
    const auto joined = m.diffuser.OfKind(Kind::kNewPlayer);
    // `events` counted events of all kinds, so this equality also shows that the two set-up joins
    // caused new-player events and no others.
    ASSERT_EQ(joined.size(), events + 1);
    EXPECT_EQ(joined.back().number, c.number);
    // The number in the message is the size of the joining side with the new player included: the
    // first away player logs 1, a third home player logs 3.
    EXPECT_EQ(
        m.dev_sink->Count(base::Sprintf("%s has joined to the team %s (%d players now)", id, Team::Side_Name(c.side),
                                        proto::GetTeam(*m.snapshot, c.side).players_size())),
        1);
  }
}

// A goalkeeper who asks for the centre itself leaves no distance from which to derive a direction
// towards it. It must then face the other goal, +100 in x for home and -100 for away, and still be
// placed on its own goal line.
TEST(RegisterPlayerTest, GoalkeeperAskingForTheCentreGetsAValidDirection) {
  for (Team::Side side : {kHome, kAway}) {
    MatchHarness m;
    m.options.LateJoinDelay = 0ms;
    m.Build();
    ASSERT_TRUE(m.Register(JoinOf(side, 1, proto::MakePoint(10000, 5000))).ok());
    const Player* p = proto::GetPlayer(*m.snapshot, side, 1);
    EXPECT_EQ(p->velocity().direction().x(), side == kHome ? 100 : -100);
    EXPECT_EQ(p->velocity().direction().y(), 0);
    EXPECT_EQ(p->velocity().speed(), 0);
    EXPECT_EQ(p->position().x(), side == kHome ? 0 : 20000);
  }
}

// The lookup tries the key of side and number first and falls back to the side's key only when the
// first is absent. HOME-7 has its own key, so the side's token is refused for it; HOME-8 has none
// and is checked against the side's. AWAY-3 finds neither key and is refused, because the token
// map is not empty.
TEST(RegisterPlayerTest, AccessTokens) {
  struct Case {
    std::string name;
    Team::Side side;
    uint32_t number;
    std::string token;
    bool accepted;
  };
  // The prefix and the longer token differ from the right one in length, which alone makes the
  // comparison fail.
  const std::vector<Case> cases = {
      {"player key", kHome, 7, "seven-secret", true},
      {"player key wins over the side key", kHome, 7, "home-secret", false},
      {"side key", kHome, 8, "home-secret", true},
      {"wrong side token", kHome, 8, "away-secret", false},
      {"prefix of the token", kHome, 8, "home-secre", false},
      {"longer than the token", kHome, 8, "home-secretX", false},
      {"no key at all", kAway, 3, "away-secret", false},
      {"empty token", kAway, 4, "", false},
  };
  const std::vector<std::string> secrets = {"seven-secret", "home-secret", "away-secret"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MatchHarness m;
    m.options.LateJoinDelay = 0ms;
    m.config.PlayerToken["HOME-7"] = std::make_shared<std::string>("seven-secret");
    m.config.PlayerToken["HOME"] = std::make_shared<std::string>("home-secret");
    m.config.PlayerToken["AWAY-4"] = std::make_shared<std::string>("four-secret");
    m.Build();
    JoinRequest request = JoinOf(c.side, c.number);
    request.set_token(c.token);
    auto result = m.Register(request);
    EXPECT_EQ(result.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_TRUE(base::Is(result.error(), rules::ErrInvalidToken()));
      EXPECT_EQ(result.error().Message(), "invalid token");
      // The token is checked before the registry is touched, so a refusal leaves neither an event
      // nor a record.
      EXPECT_TRUE(m.diffuser.Events().empty());
      EXPECT_TRUE(MatchInspector(*m.server).RecordIds().empty());
    }
    // No token ever reaches a log.
    for (auto* sink : {m.log_sink.get(), m.dev_sink.get()}) {
      // A token could show up in the text or in the structured fields, so both are searched, in
      // both logs, for accepted and refused joins alike.
      for (const auto& r : sink->Records()) {
        for (const std::string& secret : secrets) {
          EXPECT_EQ(r.message.find(secret), std::string::npos);
          EXPECT_EQ(r.fields.dump().find(secret), std::string::npos);
        }
      }
    }
  }
}

// An empty token map turns the check off; a token sent anyway is ignored.
TEST(RegisterPlayerTest, WithoutTokensEveryTokenIsAccepted) {
  MatchHarness m;
  m.options.LateJoinDelay = 0ms;
  m.Build();
  JoinRequest request = JoinOf(kAway, 9);
  request.set_token("anything");
  EXPECT_TRUE(m.Register(request).ok());
}

// Runs a registration on its own thread; a registration stuck in its delay
// is freed by closing its stream.
struct PendingJoin {
  std::shared_ptr<FakeStream> stream = std::make_shared<FakeStream>();
  std::future<base::Result<rules::Registration>> result;
  // Written by the registering thread before it returns, so read it only once the future is ready.
  base::Duration took{};

  // The thread is started in the body, when all members are initialized, since it uses `stream`
  // and writes `took`. It captures `this`, so the object must stay where it is until the thread
  // ends. The request is copied and may be a temporary.
  PendingJoin(Match& server, const JoinRequest& request) {
    result = std::async(std::launch::async, [this, &server, request] {
      const auto start = base::Clock::now();
      auto r = server.RegisterPlayer(request, stream);
      took = base::Clock::now() - start;
      return r;
    });
  }
  // Whether it returned within the test's patience.
  bool Returned() {
    // On a timeout the stream is closed before reporting failure. A future from std::async waits
    // for its thread when destroyed, so a registration still in its delay would otherwise hold up
    // the whole test.
    if (result.wait_for(kPatience) == std::future_status::ready) return true;
    stream->Close();
    return false;
  }
};

// The delay applies when the match is not WAITING and development mode is off. The first three
// blocks cover the delayed join and the two ways round the delay; the last one ends the stream
// instead of letting the delay run out.
TEST(RegisterPlayerTest, LateJoinDelay) {
  {
    SCOPED_TRACE("normal mode, not waiting: delayed");
    MatchHarness m;
    m.options.LateJoinDelay = 200ms;
    m.Build();
    PendingJoin join(*m.server, JoinOf(kHome, 7));
    ASSERT_TRUE(join.Returned());
    EXPECT_TRUE(join.result.get().ok());
    // Only the lower bound is checked, since a loaded machine may take longer.
    EXPECT_GE(join.took, 200ms);
  }
  {
    SCOPED_TRACE("development mode: at once");
    MatchHarness m;
    m.config.DevMode = true;  // the delay is an hour
    m.Build();
    PendingJoin join(*m.server, JoinOf(kHome, 7));
    ASSERT_TRUE(join.Returned());
    EXPECT_TRUE(join.result.get().ok());
  }
  {
    SCOPED_TRACE("normal mode while waiting: at once");
    MatchHarness m;
    m.Run();
    // Joining before this state is reached would run into the late-join delay.
    ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
    PendingJoin join(*m.server, JoinOf(kAway, 7));
    ASSERT_TRUE(join.Returned());
    EXPECT_TRUE(join.result.get().ok());
    m.StopAndJoin();
  }
  {
    SCOPED_TRACE("the bot leaves during the delay: not registered");
    MatchHarness m;
    m.Build();
    PendingJoin join(*m.server, JoinOf(kAway, 7));
    // The close may come before the thread has reached its delay or in the middle of it; the
    // outcome must be the same.
    join.stream->Close();
    ASSERT_TRUE(join.Returned());
    auto r = join.result.get();
    ASSERT_FALSE(r.ok());
    // The cancellation comes back wrapped in a longer message, so it is recognized by identity and
    // not by its text.
    EXPECT_TRUE(base::Is(r.error(), base::Context::Canceled()));
    EXPECT_TRUE(m.diffuser.Events().empty());
    EXPECT_EQ(m.snapshot->away_team().players_size(), 0);
  }
}

// There are two ways to end a player's token: the stream's context ends, from which the token is
// derived, or DropPlayer calls the record's stop function. Each is tried on its own player.
TEST(RegisterPlayerTest, PlayerTokenEndsWithTheStreamOrTheDrop) {
  MatchHarness m;
  m.options.LateJoinDelay = 0ms;
  m.Build();
  auto first = m.Register(JoinOf(kHome, 3));
  auto second = m.Register(JoinOf(kHome, 4));
  ASSERT_TRUE(first.ok() && second.ok());
  m.Stream(kHome, 3)->Close();
  EXPECT_TRUE(first->token->Wait(kPatience));
  // Closing one player's stream must not reach the others.
  EXPECT_FALSE(second->token->IsDone());
  m.server->DropPlayer(kHome, 4);
  EXPECT_TRUE(second->token->Wait(kPatience));
}

TEST(DropPlayerTest, RemovesTheHolderAndKeepsTheOrder) {
  MatchHarness m;
  m.options.LateJoinDelay = 0ms;
  m.Build();
  // Joined in an unsorted order, so that a list kept in join order can be told from a sorted one.
  for (uint32_t n : {4, 7, 2, 9}) ASSERT_TRUE(m.Register(JoinOf(kAway, n)).ok());
  ASSERT_TRUE(m.Register(JoinOf(kHome, 7)).ok());
  {
    // The guard is held in a scope of its own, because DropPlayer takes it too.
    rules::SnapshotGuard guard = m.referee.GuardSnapshot();
    *m.snapshot->mutable_ball()->mutable_holder() = *proto::GetPlayer(*m.snapshot, kAway, 7);
  }
  EXPECT_TRUE(m.server->DropPlayer(kAway, 7).ok());

  EXPECT_FALSE(m.snapshot->ball().has_holder());
  std::vector<uint32_t> left;
  for (const Player& p : m.snapshot->away_team().players()) left.push_back(p.number());
  // AWAY-7 is swapped step by step to the end, 4 7 2 9 to 4 2 7 9 to 4 2 9 7, and then released.
  // Swapping it straight with the last one would give 4 9 2.
  EXPECT_THAT(left, testing::ElementsAre(4, 2, 9));
  // Numbers are unique per side only, so the home player with the same number has to stay.
  EXPECT_NE(proto::GetPlayer(*m.snapshot, kHome, 7), nullptr);
  const auto lost = m.diffuser.OfKind(Kind::kLostPlayer);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].side, kAway);
  EXPECT_EQ(lost[0].number, 7u);
  // Records come out by side and number, unlike the team list above, which keeps the order of
  // joining.
  EXPECT_THAT(MatchInspector(*m.server).RecordIds(),
              testing::ElementsAre("HOME-7", "AWAY-2", "AWAY-4", "AWAY-9"));
  // The swaps exchange pointers inside the repeated field and do not copy players, so the records
  // of those who stay still point at the right ones.
  EXPECT_TRUE(MatchInspector(*m.server).RecordsMatchTeams());

  // A player that is not there: nothing happens, no event.
  EXPECT_TRUE(m.server->DropPlayer(kAway, 7).ok());
  // With no player removed, DropPlayer returns before taking an announcement ticket, so the count
  // stays at one.
  EXPECT_EQ(m.diffuser.OfKind(Kind::kLostPlayer).size(), 1u);
  // A holder of the other side with the same number keeps the ball.
  {
    rules::SnapshotGuard guard = m.referee.GuardSnapshot();
    *m.snapshot->mutable_ball()->mutable_holder() = *proto::GetPlayer(*m.snapshot, kHome, 7);
  }
  m.server->DropPlayer(kAway, 4);
  EXPECT_TRUE(m.snapshot->ball().has_holder());

  // Joining again gives a new record.
  ASSERT_TRUE(m.Register(JoinOf(kAway, 7)).ok());
  EXPECT_TRUE(MatchInspector(*m.server).RecordsMatchTeams());
}

// A running match in rush mode with an hour-long window: a turn ends when
// every registered player has sent one set.
class IntakeTest : public testing::Test {
 protected:
  void SetUp() override {
    // Rush mode and the long window go together: the turn is meant to end on the set count, not on
    // the clock.
    m.config.ListeningMode = config::kListeningRush;
    m.config.ListeningDuration = 1h;
    m.Run();
    // Players who join during WAITING skip the late-join delay, so the state must be reached
    // before RegisterAll.
    ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
    m.RegisterAll();
    ASSERT_TRUE(Listening(1));
    // Drops the calls recorded up to here, so a test reads only what its own turns cause.
    m.referee.TakeCalls();
  }
  void TearDown() override {
    // Read before stopping, so that the sets sent below are for the turn that may still be open.
    const uint32_t turn = m.Turn();
    m.server->Stop(MatchHarness::Deadline(0ms));
    // A window left open could last an hour, so empty sets bring it to its count. Tests that
    // already closed their turn may have opened the next one, hence the state check.
    if (m.server->State() == GameSnapshot::LISTENING) Fill(turn, {});
    m.StopAndJoin();
  }

  // The window of `turn` is open: its snapshot has reached the players.
  bool Listening(uint32_t turn) { return m.Stream(kHome, 1)->WaitFrame(GameSnapshot::LISTENING, turn); }

  // Sends an empty set for `turn` from every player not in `skip`.
  void Fill(uint32_t turn, const std::set<std::string>& skip) {
    for (Team::Side side : {kHome, kAway}) {
      for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) {
        // The status is ignored on purpose: a dropped player's set is refused, and a set sent
        // after the window has closed comes too late, and neither matters to the callers.
        if (!skip.count(Key(side, n))) m.Send(side, n, OrdersFor(turn));
      }
    }
  }

  // Plays one turn in which `player` sends `sets` (in that order) and everyone
  // else an empty set; returns the referee calls made for `player`.
  std::vector<Call> PlayTurn(Team::Side side, uint32_t number, const std::vector<OrderSet>& sets) {
    const uint32_t turn = m.Turn();
    // A set sent before the window opens would be refused with NOT_LISTENING.
    EXPECT_TRUE(Listening(turn));
    // The player under test sends first, ahead of the sets that complete the count. With one set
    // from it, the 21 empty ones make 22 and end the turn.
    for (const OrderSet& s : sets) EXPECT_EQ(m.Send(side, number, s), OrderResponse::SUCCESS);
    Fill(turn, {Key(side, number)});
    // The next turn's snapshot shows that this turn's sets have been applied, so the calls taken
    // below are complete.
    EXPECT_TRUE(Listening(turn + 1));
    std::vector<Call> mine;
    for (const Call& c : m.referee.TakeCalls()) {
      // Entries without an operation name are left out, since callers compare the list of names
      // exactly.
      if (c.number == number && c.side == side && !c.op.empty()) mine.push_back(c);
    }
    return mine;
  }

  MatchHarness m;
};

std::vector<std::string> Ops(const std::vector<Call>& calls) {
  std::vector<std::string> ops;
  for (const Call& c : calls) ops.push_back(c.op);
  return ops;
}

// Runs within a single turn: only one set is accepted, far from the count that ends the window, so
// `turn` stays current through all the checks.
TEST_F(IntakeTest, StatusCodes) {
  const uint32_t turn = m.Turn();
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(turn - 1)), OrderResponse::WRONG_TURN);
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(turn + 1)), OrderResponse::WRONG_TURN);
  EXPECT_EQ(m.Send(kHome, 4, OrderSet()), OrderResponse::WRONG_TURN);  // no turn at all
  EXPECT_TRUE(m.log_sink->Contains(base::Sprintf("at turn %d got order for turn %d", turn, turn - 1)));
  // Dropped in the middle of the window, to show that a player who was known a moment ago is
  // refused like one on a side that does not exist.
  m.server->DropPlayer(kAway, 6);
  EXPECT_EQ(m.Send(kAway, 6, OrdersFor(turn)), OrderResponse::UNKNOWN_PLAYER);
  EXPECT_EQ(m.Send(static_cast<Team::Side>(5), 6, OrdersFor(turn)), OrderResponse::UNKNOWN_PLAYER);
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(turn)), OrderResponse::SUCCESS);
  EXPECT_TRUE(m.dev_sink->Contains("got to turn's order"));
}

// A bot's debug message reaches the operator's log once, bounded and with
// its control characters escaped, however long and whatever it holds.
TEST_F(IntakeTest, TheDebugMessageIsLoggedOnceBoundedAndEscaped) {
  const uint32_t turn = m.Turn();
  OrderSet flood = OrdersFor(turn);
  // The escape sequences take 14 bytes (4 for the first, 9 and the closing 0x07 for the second),
  // so the message is 3,900,014 bytes long, the total that the cut notice must name.
  flood.set_debug_message("\x1b[2J\x1b]0;owned\x07" + std::string(3'900'000, 'x'));
  EXPECT_EQ(m.Send(kHome, 4, flood), OrderResponse::SUCCESS);
  std::vector<base::MemorySink::Record> logged;
  for (const auto& r : m.dev_sink->Records()) {
    if (r.message == "got to turn's order") logged.push_back(r);
  }
  ASSERT_EQ(logged.size(), 1u);
  const std::string fields = logged[0].fields.dump();
  // The bound leaves room for the other fields and for the backslashes that the JSON dump doubles.
  EXPECT_LT(fields.size(), 2 * base::kLogTextLimit) << "the message is not carried twice";
  const std::string msg = logged[0].fields["msg"].get<std::string>();
  EXPECT_LE(msg.size(), base::kLogTextLimit);
  // Finding the text at position 0 means that the message starts with it: the control bytes appear
  // as visible escapes and the plain text after them is unchanged.
  EXPECT_EQ(msg.rfind("\\x1b[2J\\x1b]0;owned\\x07xxx", 0), 0u) << msg;
  EXPECT_NE(msg.find("(cut, 3900014 bytes in all)"), std::string::npos) << msg;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative and fail
  // the check.
  for (char ch : msg) EXPECT_GE(static_cast<unsigned char>(ch), 0x20) << "a control character reached the log";
  EXPECT_EQ(logged[0].fields["turn"], turn);
  EXPECT_EQ(logged[0].fields["player"], "HOME-4");
}

// Sends the same valid set before the start, in WAITING and in GET_READY. The player is registered
// first, so the refusal is due to the state and not to an unknown sender.
TEST(IntakeOutsideListeningTest, NotListening) {
  MatchHarness m;
  m.options.LateJoinDelay = 0ms;
  m.Build();
  ASSERT_TRUE(m.Register(JoinOf(kHome, 4)).ok());
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(1)), OrderResponse::NOT_LISTENING);  // not started
  // Set before the match runs, so that it does not move on from GET_READY before the last send is
  // checked.
  m.starter.Hold();
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(1)), OrderResponse::NOT_LISTENING);
  // HOME-4 is already in and its number would be refused, so home is completed around it: 1 to 3
  // here, then 5 to 11.
  m.RegisterTeam(kHome, 3);
  for (uint32_t n = 5; n <= field::MaxShirtNumber; ++n) ASSERT_TRUE(m.Register(JoinOf(kHome, n)).ok());
  // The last of these joins makes it 11 against 11, which ends the waiting window early.
  m.RegisterTeam(kAway, field::FullTeamPlayers);
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY));
  EXPECT_EQ(m.Send(kHome, 4, OrdersFor(1)), OrderResponse::NOT_LISTENING);
  m.StopAndJoin();
}

TEST_F(IntakeTest, RushWindowEndsAtAsManySetsAsPlayers) {
  // One player sends two sets and another none: 22 sets end the window.
  const uint32_t turn = m.Turn();
  EXPECT_EQ(m.Send(kHome, 2, OrdersFor(turn)), OrderResponse::SUCCESS);
  // Leaves out two of the 22 players, so 20 sets follow the one already sent.
  Fill(turn, {Key(kAway, 11), Key(kHome, 2)});
  EXPECT_EQ(m.server->State(), GameSnapshot::LISTENING);  // 21 sets so far
  EXPECT_EQ(m.Send(kHome, 2, OrdersFor(turn)), OrderResponse::SUCCESS);
  // The 22nd set has ended the window although AWAY-11 is still silent: sets are counted, not
  // senders.
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, turn));
  ASSERT_TRUE(Listening(turn + 1));
  // Both sets of HOME-2 were applied; AWAY-11 sent none and did not move.
  int home2 = 0, away11 = 0;
  for (const Call& c : m.referee.TakeCalls()) {
    // The comparison adds 1 for each call of that player. The sets hold no orders, so each one
    // applied shows up as a single call.
    home2 += c.side == kHome && c.number == 2;
    away11 += c.side == kAway && c.number == 11;
  }
  EXPECT_EQ(home2, 2);
  EXPECT_EQ(away11, 0);
}

TEST_F(IntakeTest, OrderSetsAreAppliedInArrivalOrder) {
  const uint32_t turn = m.Turn();
  // Mixes sides and numbers, so that neither sorting by side nor by number would give the same
  // list.
  const std::vector<std::pair<Team::Side, uint32_t>> order = {{kAway, 3}, {kHome, 8}, {kAway, 1}, {kHome, 2}};
  std::set<std::string> senders;
  for (auto [side, n] : order) {
    ASSERT_EQ(m.Send(side, n, OrdersFor(turn, {MoveOrder()})), OrderResponse::SUCCESS);
    senders.insert(Key(side, n));
  }
  // The remaining 18 sets hold no orders and cause no "Move", so they do not disturb the list
  // collected below.
  Fill(turn, senders);
  ASSERT_TRUE(Listening(turn + 1));
  std::vector<std::pair<Team::Side, uint32_t>> moved;
  for (const Call& c : m.referee.TakeCalls()) {
    if (c.op == "Move") moved.emplace_back(c.side, c.number);
  }
  EXPECT_EQ(moved, order);
}

// With the ordered application (the gym), a turn's sets are applied home
// before away, then by number, a player's own sets in arrival order.
class OrderedIntakeTest : public IntakeTest {
 protected:
  void SetUp() override {
    // Must be set before the base SetUp, which already builds and runs the match.
    m.options.OrderedApplication = true;
    IntakeTest::SetUp();
  }
};

TEST_F(OrderedIntakeTest, OrderSetsAreAppliedBySideThenNumber) {
  const uint32_t turn = m.Turn();
  // HOME-8 sends two separate sets, a move and a kick, with another player's set between them.
  // They must end up next to each other with the move still first.
  const std::vector<std::tuple<Team::Side, uint32_t, Order>> sent = {
      {kAway, 3, MoveOrder()}, {kHome, 8, MoveOrder()}, {kAway, 1, MoveOrder()},
      {kHome, 8, KickOrder()}, {kHome, 2, MoveOrder()}, {kAway, 11, MoveOrder()}};
  std::set<std::string> senders;
  for (const auto& [side, n, order] : sent) {
    ASSERT_EQ(m.Send(side, n, OrdersFor(turn, {order})), OrderResponse::SUCCESS);
    senders.insert(Key(side, n));
  }
  // Five senders have sent six sets, so the other 17 make 23, one more than the window needs. The
  // set that may come too late is an empty one and does not affect the result.
  Fill(turn, senders);
  ASSERT_TRUE(Listening(turn + 1));
  std::vector<std::tuple<Team::Side, uint32_t, std::string>> applied;
  for (const Call& c : m.referee.TakeCalls()) {
    // Empty sets cause "Update" calls, which are left out here.
    if (c.op == "Move" || c.op == "Kick") applied.emplace_back(c.side, c.number, c.op);
  }
  const std::vector<std::tuple<Team::Side, uint32_t, std::string>> want = {
      {kHome, 2, "Move"}, {kHome, 8, "Move"}, {kHome, 8, "Kick"},
      {kAway, 1, "Move"}, {kAway, 3, "Move"}, {kAway, 11, "Move"}};
  EXPECT_EQ(applied, want);
}

// The order in which the GET_READY snapshot of turn 1 reaches the 22
// players of a match whose shuffle was seeded with `seed`.
std::vector<std::string> FanOutOrder(uint64_t seed) {
  MatchHarness m;
  m.Build();
  // Seeded before the match runs, so that the first shuffle already draws from the seed.
  m.server->SeedShuffle(seed);
  m.Run();
  EXPECT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  // Shared with the stream callbacks, which hold their own references. These locals are destroyed
  // before the harness, whose server may still hold the streams.
  auto order = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<absl::Mutex>();
  for (Team::Side side : {kHome, kAway}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) {
      auto stream = std::make_shared<FakeStream>();
      // Each stream adds its player's key when the GET_READY frame arrives, so the vector records
      // the order of delivery.
      stream->OnSend([order, mu, key = Key(side, n)](const rules::SnapshotFramePtr& frame) {
        absl::MutexLock lock(mu.get());
        if (frame->Message().state() == GameSnapshot::GET_READY) order->push_back(key);
      });
      // Registers on the server directly, to pass in the stream that carries the callback.
      EXPECT_TRUE(m.server->RegisterPlayer(JoinOf(side, n), stream).ok());
    }
  }
  // By the time the match listens, the GET_READY snapshot has gone out to the players.
  EXPECT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING));
  m.StopAndJoin();
  absl::MutexLock lock(mu.get());
  return *order;
}

TEST(SeedShuffleTest, TheSameSeedServesThePlayersInTheSameOrder) {
  const std::vector<std::string> first = FanOutOrder(42);
  ASSERT_EQ(first.size(), 22u);
  EXPECT_EQ(FanOutOrder(42), first);
  // Without this check a fixed order that ignores the seed would pass too.
  EXPECT_NE(FanOutOrder(43), first);
}

// A set gets one movement, the first Move or Jump, and later ones are ignored. Without any
// movement the set ends in an "Update", as in the kick and catch cases. A catch that succeeded
// blocks further catches in that set, while a missed one may be tried again.
TEST_F(IntakeTest, OneMovementAndOneSuccessfulCatchPerSet) {
  struct Case {
    std::string name;
    std::vector<Order> orders;
    bool catch_succeeds = true;
    std::vector<std::string> want;
  };
  Order empty;
  Order move_without_velocity;
  // Selects the move action but leaves its velocity unset. The referee is still called once and
  // refuses it, and the kick after it is never reached.
  move_without_velocity.mutable_move();
  const std::vector<Case> cases = {
      {"two moves", {MoveOrder(10), MoveOrder(20)}, true, {"Move"}},
      {"move then jump", {MoveOrder(), JumpOrder()}, true, {"Move"}},
      {"jump then move", {JumpOrder(), MoveOrder()}, true, {"Jump"}},
      {"two kicks", {KickOrder(), KickOrder()}, true, {"Kick", "Kick", "Update"}},
      {"caught, then catch again", {CatchOrder(), CatchOrder()}, true, {"Catch", "Update"}},
      {"missed, then catch again", {CatchOrder(), CatchOrder()}, false, {"Catch", "Catch", "Update"}},
      {"no orders", {}, true, {"Update"}},
      {"order without action", {empty, MoveOrder()}, true, {"Move"}},
      {"refused move stops the set", {move_without_velocity, KickOrder()}, true, {"Move"}},
  };
  // A field player: its jumps change nothing in the referee, but count.
  uint32_t number = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set between turns, before the case's set is sent.
    m.referee.catch_succeeds = c.catch_succeeds;
    const uint32_t turn = m.Turn();
    EXPECT_EQ(Ops(PlayTurn(kHome, number, {OrdersFor(turn, c.orders)})), c.want);
    // The nine cases use HOME-2 to HOME-10, so the numbers stay within the team.
    ++number;  // a fresh player per case: jump bookkeeping starts at 0
  }
  EXPECT_TRUE(m.log_sink->Contains("ignoring 2nd movement order: "));
  // Exactly one: the case with the missed catch must not log it.
  EXPECT_EQ(m.log_sink->Count("ignoring catch order: the ball was already catch this turn"), 1);
  EXPECT_TRUE(m.log_sink->Contains("ignoring unknown action type: "));
  EXPECT_EQ(m.log_sink->Count("critical error while processing ordersMapping: move without velocity"), 1);
}

// Follows one jump through its turns: the counter starts at 3, a turn with only a kick leaves it
// there, and three turns with movement orders use it up. The fourth movement order is a normal
// move again.
TEST_F(IntakeTest, GoalkeeperJumpLastsThreeMovementOrders) {
  const auto gk = [&](const std::vector<Order>& orders) { return PlayTurn(kAway, 1, {OrdersFor(m.Turn(), orders)}); };
  // Copies the player under the guard, so the checks do not read the snapshot while the match
  // changes it.
  const auto keeper = [&] {
    rules::SnapshotGuard guard = m.referee.GuardSnapshot();
    return *proto::GetPlayer(*m.snapshot, kAway, 1);
  };
  EXPECT_EQ(Ops(gk({JumpOrder(150)})), std::vector<std::string>{"Jump"});
  EXPECT_TRUE(keeper().is_jumping());
  EXPECT_EQ(MatchInspector(*m.server).JumpCounter(kAway, 1), 3);

  // A turn without a movement order does not count.
  EXPECT_EQ(Ops(gk({KickOrder()})), (std::vector<std::string>{"Kick", "Update"}));
  EXPECT_EQ(MatchInspector(*m.server).JumpCounter(kAway, 1), 3);

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto calls = gk({MoveOrder(60)});
    // The order asks for a move at 60, but in the air it only advances the jump: an "Update" at
    // 150 and no "Move".
    ASSERT_EQ(Ops(calls), std::vector<std::string>{"Update"});
    EXPECT_EQ(calls[0].speed, 150);  // moving on at the jump's speed
  }
  // The third movement order ends the jump, and the goalkeeper lands at rest instead of keeping
  // the jump's speed.
  EXPECT_FALSE(keeper().is_jumping());
  EXPECT_EQ(keeper().velocity().speed(), 0);
  EXPECT_EQ(Ops(gk({MoveOrder(60)})), std::vector<std::string>{"Move"});
}

// The set is accepted while HOME-5 is connected and applied after the drop. It still counts
// towards the end of the window, but applying it fails with a logged error and must not hold up
// the other sets.
TEST_F(IntakeTest, SetOfADroppedPlayerIsSkipped) {
  const uint32_t turn = m.Turn();
  ASSERT_EQ(m.Send(kHome, 5, OrdersFor(turn, {MoveOrder()})), OrderResponse::SUCCESS);
  m.server->DropPlayer(kHome, 5);
  // 21 players left: 20 more sets (21 in all) end the window.
  Fill(turn, {Key(kHome, 5), Key(kAway, 11)});
  ASSERT_TRUE(Listening(turn + 1));
  EXPECT_EQ(m.log_sink->Count("critical error while processing ordersMapping: player HOME-5 is not connected any more"),
            1);
  int updates = 0;
  for (const Call& c : m.referee.TakeCalls()) updates += c.op == "Update";
  // One "Update" for each empty set: the 22 players less HOME-5, whose set is skipped, and
  // AWAY-11, who sent none.
  EXPECT_EQ(updates, 20);
}

}  // namespace
}  // namespace kavex::match
