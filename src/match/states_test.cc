/*
 * Runs whole matches on the harness and checks them by the events, frames and log records they
 * leave behind. A test sets the configuration and the snapshot before Run, which starts the loop
 * in another thread, then waits for WAITING before it registers players, since a join in another
 * state is delayed outside development mode. From there it steers the match through the doubles of
 * referee, debugger, starter and streams, and waits on an event or a frame to know how far the
 * loop has come. StopAndJoin ends the loop, so what is read after it no longer changes. Once the
 * loop runs, the tests write to the snapshot only under the referee's guard.
 */
#include "match/states.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>

#include "match/match_harness_test.h"

// Table rows name only the fields that differ from the defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavex::match {
namespace {

using Kind = FakeDiffuser::Kind;
using Event = FakeDiffuser::Event;

// Returns a list of its own: state changes announced later do not appear in it, so a test calls
// this again after waiting.
std::vector<Event> StateChanges(FakeDiffuser& d) { return d.OfKind(Kind::kStateChange); }

// Sends one order set for `turn` from every registered player.
// Every player (but the one named, if any) sends an order set for `turn`.
void SendFromEveryone(MatchHarness& m, uint32_t turn, std::optional<std::pair<Team::Side, uint32_t>> but = {}) {
  // Needs two full teams and an open window for `turn`: an unregistered shirt number or another
  // turn is answered with a code other than SUCCESS and fails the test.
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) {
      // Leaves out a player whose set for this turn the test has already sent itself.
      if (but && but->first == side && but->second == n) continue;
      EXPECT_EQ(m.Send(side, n, OrdersFor(turn)), OrderResponse::SUCCESS);
    }
  }
}

// Stops a rush-mode match listening at `turn` with an hour-long window: Stop
// never cuts a window short, so everyone sends and the window ends.
void StopDuringRush(MatchHarness& m, uint32_t turn) {
  // The frame shows that the loop has reached LISTENING at this turn, so the sets sent below find
  // the right turn.
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, turn));
  // With a deadline of 0 ms Stop leaves its request and returns without waiting for the loop. A
  // longer deadline would hold this thread here while the loop waits for the order sets that only
  // the next line sends.
  m.server->Stop(MatchHarness::Deadline(0ms));
  SendFromEveryone(m, turn);
  m.StopAndJoin();
}

TEST(InitialSnapshotTest, BuildsTheUnstartedMatch) {
  config::Configuration config;
  config.HomeTeam.Name = "Lions";
  config.AwayTeam.Name = "Tigers";
  auto s = InitialSnapshot(config);
  // Compared as an int because -1 has no name in the enum.
  EXPECT_EQ(static_cast<int>(s->state()), -1);
  EXPECT_EQ(s->turn(), 1u);
  EXPECT_EQ(s->home_team().name(), "Lions");
  EXPECT_EQ(s->away_team().name(), "Tigers");
  EXPECT_EQ(s->away_team().side(), Team::AWAY);
  EXPECT_EQ(s->home_team().players_size(), 0);
  EXPECT_EQ(s->ball().position().x(), 10000);
  EXPECT_EQ(s->ball().position().y(), 5000);
  EXPECT_EQ(s->ball().velocity().direction().y(), 1);
  EXPECT_EQ(s->ball().velocity().speed(), 0);
  // These two check presence, not a value: at the start nobody holds the ball and there is no shot
  // clock at all.
  EXPECT_FALSE(s->ball().has_holder());
  EXPECT_FALSE(s->has_shot_clock());
}

// The waiting window ends without two full teams.
TEST(MatchTest, WaitingExpiresWithTheBlameOfTheShortSide) {
  // How many players of each side join, and which side must be blamed when the window runs out.
  struct Case {
    int home, away;
    EventGameOver::BlameStop blame;
  };
  // A side is to blame when it has fewer than 11 players. With 11 and 10 only the away side is
  // short; with 3 and 0 both are, so both are blamed although one side has more players than the
  // other.
  for (const Case& c : std::vector<Case>{{0, 0, EventGameOver::BOTH_TEAMS},
                                         {11, 10, EventGameOver::AWAY_TEAM},
                                         {10, 11, EventGameOver::HOME_TEAM},
                                         {3, 0, EventGameOver::BOTH_TEAMS}}) {
    SCOPED_TRACE(testing::Message() << c.home << " home, " << c.away << " away");
    MatchHarness m;
    // Short enough to run out during the test, which is the case wanted here.
    m.config.WaitingDuration = 30ms;
    m.options.LateJoinDelay = 0ms;  // the players join before the start
    // Built apart from Run because the teams join in between, while the state is still -1. That is
    // not WAITING, so the late-join delay would apply to every one of them if it were not set to
    // zero above.
    m.Build();
    m.RegisterTeam(Team::HOME, c.home);
    m.RegisterTeam(Team::AWAY, c.away);
    m.Run();
    ASSERT_TRUE(m.diffuser.WaitGameOver());

    const auto changes = StateChanges(m.diffuser);
    // From -1 to WAITING and from there straight to OVER: GET_READY is never entered.
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].previous, -1);
    EXPECT_EQ(changes[0].state, GameSnapshot::WAITING);
    EXPECT_EQ(changes[1].previous, GameSnapshot::WAITING);
    EXPECT_EQ(changes[1].state, GameSnapshot::OVER);
    const auto over = m.diffuser.OfKind(Kind::kGameOver);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].reason, EventGameOver::WAITING_EXPIRED);
    EXPECT_EQ(over[0].blame, c.blame);
    EXPECT_EQ(m.log_sink->Count("Stopping KavexServer, no enough players"), 1);
    EXPECT_EQ(m.dev_sink->Count("Waiting for players"), 1);
    // Events: the joins, the two state changes and the end; nothing else.
    EXPECT_EQ(m.diffuser.Events().size(), static_cast<size_t>(c.home + c.away + 3));
    // After its end the match stays in OVER until it is stopped, so Start returns, and its error
    // can be read, only after this.
    m.StopAndJoin();
    EXPECT_TRUE(m.start_error.ok());
  }
}

TEST(MatchTest, TwentySecondPlayerEndsWaitingAtOnce) {
  MatchHarness m;  // the waiting window lasts an hour
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  // With an hour-long window, getting here within the harness's patience shows that the last join
  // ended the wait.
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY));
  // Every player got the snapshot of GET_READY, then of the first LISTENING.
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 1));
  for (auto& [key, stream] : m.streams) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(stream->WaitFrame(GameSnapshot::GET_READY, 1));
    EXPECT_TRUE(stream->WaitFrame(GameSnapshot::LISTENING, 1));
  }
  EXPECT_EQ(m.log_sink->Count("ready to start - waiting starting mode's firing event"), 1);
  m.StopAndJoin();
}

// A player leaving right after the 22nd join cut the window short: the match
// waits for the rest of the window instead of ending as expired.
TEST(MatchTest, LeaveRightAfterTheTwentySecondJoinKeepsWaiting) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  // 11 and 10 make 21 players, one short, so the window stays open until the test registers the
  // last one.
  m.RegisterTeam(Team::HOME, field::FullTeamPlayers);
  m.RegisterTeam(Team::AWAY, 10);
  // When the loop wakes and is about to count the players, AWAY-3 leaves.
  m.referee.BeforeNextGuard(m.LoopThread(), [&] { std::thread([&] { m.server->DropPlayer(Team::AWAY, 3); }).join(); });
  // The 22nd join wakes the loop. The hook set above then runs at the loop's next snapshot guard
  // and takes AWAY-3 out, so the loop counts 21 players with the window already cut short.
  ASSERT_TRUE(m.Register(JoinOf(Team::AWAY, 11)).ok());
  ASSERT_TRUE(m.diffuser.WaitFor([](const Event& e) { return e.kind == Kind::kLostPlayer; }));
  // Nothing announces that the match goes on waiting, so the test gives a wrong end 100 ms to show
  // itself.
  EXPECT_FALSE(m.diffuser.WaitState(GameSnapshot::OVER, std::nullopt, 100ms));
  EXPECT_EQ(m.server->State(), GameSnapshot::WAITING);
  // The same shirt number is free again after the drop, and this join brings the count back to 22.
  ASSERT_TRUE(m.Register(JoinOf(Team::AWAY, 3)).ok());
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY));
  m.StopAndJoin();
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver)[0].reason, EventGameOver::EXTERNAL_REQUEST);
}

TEST(MatchTest, StopDuringWaitingEndsTheMatchAsAnExternalRequest) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.StopAndJoin();
  EXPECT_TRUE(m.start_error.ok());
  EXPECT_EQ(m.server->State(), GameSnapshot::OVER);
  const auto over = m.diffuser.OfKind(Kind::kGameOver);
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].reason, EventGameOver::EXTERNAL_REQUEST);
  // A requested stop is nobody's fault, so neither team is blamed.
  EXPECT_EQ(over[0].blame, EventGameOver::NORMAL);
  EXPECT_EQ(StateChanges(m.diffuser).size(), 2u);
  EXPECT_EQ(m.log_sink->Count("stopping waiting for players, the server is already stopped."), 1);
  const auto stopping = m.dev_sink->Records();
  // Searched for by message, since the position of the record among the other development logs is
  // not fixed.
  const auto it =
      std::find_if(stopping.begin(), stopping.end(), [](const auto& r) { return r.message == "Stopping KavexServer"; });
  ASSERT_NE(it, stopping.end());
  EXPECT_EQ(it->fields["reason"], "EXTERNAL_REQUEST");
  EXPECT_EQ(it->fields["blame"], "NORMAL");
  // The record carries the state that the match has entered, not the WAITING it has left.
  EXPECT_EQ(it->fields["status"], "OVER");
}

TEST(MatchTest, StopBeforeStartEndsTheMatchAtOnce) {
  MatchHarness m;
  m.Build();
  // There is no loop to wait for yet, and Stop still reports no error; the request is kept for the
  // Start that follows.
  ASSERT_TRUE(m.server->Stop(MatchHarness::Deadline(kPatience)).ok());
  // Called in the test's own thread. Start normally blocks until Stop, so its return shows that
  // the earlier request was seen.
  EXPECT_TRUE(m.server->Start().ok());
  const auto changes = StateChanges(m.diffuser);
  // The request is looked at before the first phase: the only change is from -1 to OVER, without
  // WAITING.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].previous, -1);
  EXPECT_EQ(changes[0].state, GameSnapshot::OVER);
  ASSERT_EQ(m.diffuser.OfKind(Kind::kGameOver).size(), 1u);
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver)[0].reason, EventGameOver::EXTERNAL_REQUEST);
}

// Turn 5999 is the last one played; the match then stays OVER until Stop,
// which keeps the reason.
TEST(MatchTest, LastTurnIs5999AndTheEndByTimeSurvivesStop) {
  MatchHarness m;
  // Starts two turns before the end, so that the test plays 5998 and 5999 instead of the whole
  // match.
  m.snapshot->set_turn(5998);
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitGameOver());

  std::vector<uint32_t> played, listened;
  for (const Event& e : StateChanges(m.diffuser)) {
    if (e.state == GameSnapshot::PLAYING) played.push_back(e.turn);
    if (e.state == GameSnapshot::LISTENING) listened.push_back(e.turn);
  }
  EXPECT_THAT(played, testing::ElementsAre(5998, 5999));
  EXPECT_THAT(listened, testing::ElementsAre(5998, 5999));
  // Playing 5999 advances the turn to 6000, and OVER is announced with that number.
  EXPECT_EQ(StateChanges(m.diffuser).back().turn, 6000u);
  for (auto& [key, stream] : m.streams) {
    // Turn 6000 exists only in the events; no player is ever sent a snapshot of it.
    for (const auto& f : stream->Frames()) EXPECT_LT(f->Message().turn(), 6000u) << key;
  }
  // The match is over (the players were let go, the last thing it does),
  // but the task stays until it is stopped.
  for (auto& [key, token] : m.tokens) ASSERT_TRUE(token->Wait(kPatience)) << key;
  EXPECT_EQ(m.server->State(), GameSnapshot::OVER);
  // Read before the stop below: the loop has finished the match, yet Start has not returned.
  EXPECT_FALSE(m.start_returned.load());

  m.StopAndJoin();
  EXPECT_TRUE(m.start_returned.load());
  EXPECT_EQ(m.log_sink->Count("Game Over"), 1);
  EXPECT_EQ(m.server->State(), GameSnapshot::OVER);
  const auto over = m.diffuser.OfKind(Kind::kGameOver);
  // Still a single end after the stop: Stop neither announces a second one nor replaces the reason
  // with EXTERNAL_REQUEST.
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(over[0].reason, EventGameOver::TIME_IS_OVER);
  EXPECT_EQ(over[0].blame, EventGameOver::NORMAL);
}

// Development mode may set any turn while a turn is being played; the turn
// after it never wraps to 0, and the match ends by time.
TEST(MatchTest, TurnSetPastTheLengthDuringATurnEndsByTime) {
  // Adding 1 to UINT32_MAX would give 0, the wrap this test looks for. The second value lies just
  // below that limit, and the third is the last ordinary turn, whose successor is exactly the
  // length of the match.
  for (const uint32_t set : {UINT32_MAX, UINT32_MAX - 5, field::GameDurationTurns - 1}) {
    SCOPED_TRACE(set);
    MatchHarness m;
    m.config.DevMode = true;
    m.Run();
    ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
    m.RegisterAll();
    // The callback runs while the loop is held at the breakpoint, so the number is replaced during
    // the turn and before the turn advances.
    m.debugger.HoldOnce(EventDebugBreakpoint::TURN, [&] {
      // The loop's thread and others share the live snapshot; the guard is released when the
      // callback ends.
      rules::SnapshotGuard guard = m.referee.GuardSnapshot();
      m.snapshot->set_turn(set);
    });
    const auto wrapped = [](const Event& e) { return e.kind == Kind::kStateChange && e.turn == 0; };
    // Waits for either outcome, so that a wrapped turn fails at once instead of leaving the test
    // to wait for an end that is a whole match away.
    ASSERT_TRUE(m.diffuser.WaitFor([&](const Event& e) { return e.kind == Kind::kGameOver || wrapped(e); }));
    for (const Event& e : m.diffuser.Events()) EXPECT_FALSE(wrapped(e)) << "state " << e.state;
    const auto over = m.diffuser.OfKind(Kind::kGameOver);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].reason, EventGameOver::TIME_IS_OVER);
    // At least the length rather than exactly it, because the final number depends on the value
    // that was set.
    EXPECT_GE(StateChanges(m.diffuser).back().turn, field::GameDurationTurns);
    m.StopAndJoin();
  }
}

TEST(MatchTest, OverCancelsEveryPlayerToken) {
  MatchHarness m;
  // One turn is left, so the match ends by itself soon after the last player joins.
  m.snapshot->set_turn(5999);
  m.Build();
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  std::vector<base::ContextPtr> tokens;
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) {
      auto r = m.Register(JoinOf(side, n));
      ASSERT_TRUE(r.ok());
      // Kept by the test, to be checked once the match has ended.
      tokens.push_back(r->token);
    }
  }
  ASSERT_TRUE(m.diffuser.WaitGameOver());
  // Letting the players go is the last thing the end does, after the game-over event, so each
  // token is waited for instead of read at once.
  for (auto& t : tokens) EXPECT_TRUE(t->Wait(kPatience));
  m.StopAndJoin();
}

TEST(MatchTest, StartTwiceIsRefused) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  // Called from the test's thread, where a Start that was not refused would block. The message
  // names the state the match was in.
  base::Error err = m.server->Start();
  EXPECT_EQ(err.Message(), "cannot start the machine in start: WAITING");
  // The refused Start did not end the running task: Stop still waits for
  // the loop to finish the match.
  EXPECT_FALSE(m.start_returned.load());
  // Called directly because its return is what is tested: it comes when the loop is done, so the
  // end can be checked on the next line without waiting.
  ASSERT_TRUE(m.server->Stop(MatchHarness::Deadline(kPatience)).ok());
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver).size(), 1u);
  EXPECT_TRUE(m.log_sink->Contains("Game Over"));
  m.StopAndJoin();
  EXPECT_TRUE(m.start_error.ok());
  // A finished match cannot be started again either: OVER is as far from -1 as WAITING is.
  EXPECT_EQ(m.server->Start().Message(), "cannot start the machine in start: OVER");
}

// A shot clock at 0 sends the match through SHIFTING: no LISTENING state
// change for the skipped step, and no new turn.
TEST(MatchTest, ExhaustedShotClockShiftsPossessionWithoutATurn) {
  MatchHarness m;
  m.snapshot->set_turn(100);
  m.snapshot->mutable_shot_clock()->set_team_side(Team::HOME);
  // Turn 100 uses up the one turn left and the match advances to 101. The next listening step
  // finds the clock at 0 and goes to SHIFTING, still at 101; then 101 is listened to and played as
  // usual.
  m.snapshot->mutable_shot_clock()->set_remaining_turns(1);
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 101));
  m.StopAndJoin();

  std::vector<std::pair<int, uint32_t>> flow;
  for (const Event& e : StateChanges(m.diffuser)) {
    // Leaves out the way to the kick-off, so that the list begins with the first LISTENING.
    if (e.state != GameSnapshot::WAITING && e.state != GameSnapshot::GET_READY) flow.emplace_back(e.state, e.turn);
  }
  // The match runs on until the stop, so there may be more entries than the five compared. This
  // check also keeps the range below inside the list.
  ASSERT_GE(flow.size(), 5u);
  EXPECT_THAT(std::vector(flow.begin(), flow.begin() + 5),
              testing::ElementsAre(std::pair<int, uint32_t>{GameSnapshot::LISTENING, 100},
                                   std::pair<int, uint32_t>{GameSnapshot::PLAYING, 100},
                                   std::pair<int, uint32_t>{GameSnapshot::SHIFTING, 101},
                                   std::pair<int, uint32_t>{GameSnapshot::LISTENING, 101},
                                   std::pair<int, uint32_t>{GameSnapshot::PLAYING, 101}));
  EXPECT_EQ(m.referee.Count("ShiftPossession"), 1);
  // Read without the guard, which is possible because the loop has been joined.
  EXPECT_EQ(m.snapshot->shot_clock().team_side(), Team::AWAY);
}

TEST(MatchTest, KnockoutEndsTheMatchAtTheFirstListeningAfterTheLimit) {
  MatchHarness m;
  // With a limit of zero any playing time is enough, so the lead alone decides.
  m.config.KnockoutTimeLimit = 0ms;
  m.snapshot->mutable_home_team()->set_score(10);
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitGameOver());
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver)[0].reason, EventGameOver::KNOCKOUT);
  // The test for a knockout comes before the change of state: the match goes from GET_READY to
  // OVER, and LISTENING is never announced.
  for (const Event& e : StateChanges(m.diffuser)) EXPECT_NE(e.state, GameSnapshot::LISTENING);
  EXPECT_EQ(m.dev_sink->Count("knockout detected"), 1);
  m.StopAndJoin();
}

TEST(MatchTest, DevModeKeepsPlayingWithoutMinimumOrKnockout) {
  MatchHarness m;
  m.config.DevMode = true;
  m.config.KnockoutTimeLimit = 0ms;
  // Together with the zero limit, a lead like this ends a match outside development mode.
  m.snapshot->mutable_away_team()->set_score(20);
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 2));
  for (uint32_t n = 1; n <= field::MaxShirtNumber; ++n) m.server->DropPlayer(Team::HOME, n);
  // Read after the whole home side has left, so the turns up to this one plus 3 are played with no
  // home player.
  const uint32_t turn = m.Turn();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, turn + 3));
  EXPECT_TRUE(m.diffuser.OfKind(Kind::kGameOver).empty());
  m.StopAndJoin();
}

TEST(MatchTest, TooFewPlayersEndTheMatchOutsideDevMode) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 2));
  for (uint32_t n = 2; n <= 7; ++n) m.server->DropPlayer(Team::HOME, n);  // 5 left
  ASSERT_TRUE(m.diffuser.WaitGameOver());
  const auto over = m.diffuser.OfKind(Kind::kGameOver);
  EXPECT_EQ(over[0].reason, EventGameOver::NO_ENOUGH_PLAYER);
  // Six of the eleven home players have left and five are too few, while the away side is still
  // full, so only the home side is blamed.
  EXPECT_EQ(over[0].blame, EventGameOver::HOME_TEAM);
  m.StopAndJoin();
}

TEST(MatchTest, RushWindowEndsWhenEveryPlayerHasSent) {
  MatchHarness m;
  m.config.ListeningMode = config::kListeningRush;
  // Far longer than the test waits: a turn can be played only because the last order set closed
  // the window.
  m.config.ListeningDuration = 1h;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  for (uint32_t turn = 1; turn <= 3; ++turn) {
    // Sets are accepted only for the turn being listened to, so each round waits for its own
    // snapshot before it sends.
    ASSERT_TRUE(m.Stream(Team::AWAY, 4)->WaitFrame(GameSnapshot::LISTENING, turn));
    SendFromEveryone(m, turn);
    ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, turn));
  }
  StopDuringRush(m, 4);
  // All 22 answered in each of the turns, so the log about missing orders must not appear.
  EXPECT_FALSE(m.log_sink->Contains("player did not send orders on time"));
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver)[0].reason, EventGameOver::EXTERNAL_REQUEST);
}

TEST(MatchTest, PlayersWithoutOrdersAreCounted) {
  MatchHarness m;  // a 1 ms window nobody answers in
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 1));
  m.StopAndJoin();
  // Searched for once the match has been joined. The number counts players without a set, here
  // both full teams.
  EXPECT_TRUE(m.log_sink->Contains("22 player did not send orders on time"));
  // Nobody sent a set: nobody moved.
  EXPECT_EQ(m.referee.Count("Update"), 0);
}

TEST(MatchTest, WaitWindowLastsItsFullDuration) {
  MatchHarness m;
  m.config.ListeningMode = config::kListeningWait;
  m.config.ListeningDuration = 300ms;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.Stream(Team::HOME, 9)->WaitFrame(GameSnapshot::LISTENING, 1));
  // Every set arrives early, which would end a rush window at once; here it must make no
  // difference.
  SendFromEveryone(m, 1);
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 1));
  const auto changes = StateChanges(m.diffuser);
  // Both searches find an event, since PLAYING has been waited for and LISTENING comes before it.
  const auto listening =
      std::find_if(changes.begin(), changes.end(), [](const Event& e) { return e.state == GameSnapshot::LISTENING; });
  const auto playing =
      std::find_if(changes.begin(), changes.end(), [](const Event& e) { return e.state == GameSnapshot::PLAYING; });
  // Measured between the two state changes by the times recorded with them. Only the lower bound
  // is checked, as a busy machine may make the turn later.
  EXPECT_GE(playing->at - listening->at, 300ms);
  m.StopAndJoin();
}

// In remote mode the window ends only when the developer resumes it; a Stop
// meanwhile waits for that and returns at its caller's deadline.
TEST(MatchTest, RemoteWindowEndsOnlyOnResumeAndStopWaitsForIt) {
  MatchHarness m;
  m.config.DevMode = true;
  m.config.ListeningMode = config::kListeningRemote;
  // Has no effect in remote mode: the check below waits 200 times as long and the window is still
  // open.
  m.config.ListeningDuration = 1ms;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.Stream(Team::HOME, 2)->WaitFrame(GameSnapshot::LISTENING, 1));
  SendFromEveryone(m, 1);
  // Neither the expired duration nor a complete set of orders ends this window.
  EXPECT_FALSE(m.diffuser.WaitState(GameSnapshot::PLAYING, 1, 200ms));

  const base::TimePoint before = base::Clock::now();
  // Stop reports no error even when its deadline passes before the loop has ended.
  EXPECT_TRUE(m.server->Stop(MatchHarness::Deadline(150ms)).ok());
  EXPECT_GE(base::Clock::now() - before, 150ms);
  // The request has been left, but the loop is still inside the window and has not acted on it.
  EXPECT_EQ(m.server->State(), GameSnapshot::LISTENING);
  EXPECT_TRUE(m.diffuser.OfKind(Kind::kGameOver).empty());

  // Ends the window. The loop then sees the waiting request before it begins the next phase.
  m.debugger.ResumeListeningPhase();
  ASSERT_TRUE(m.diffuser.WaitGameOver());
  const auto over = m.diffuser.OfKind(Kind::kGameOver);
  EXPECT_EQ(over[0].reason, EventGameOver::EXTERNAL_REQUEST);
  // The stop is seen between steps: the listened turn is not played.
  EXPECT_FALSE(m.diffuser.WaitState(GameSnapshot::PLAYING, std::nullopt, 0ms));
  m.StopAndJoin();
}

TEST(MatchTest, GoalLeadsToGetReadyWithoutWaitingForTheTrigger) {
  MatchHarness m;
  // Takes the place of the referee's goal check, so it must raise the score itself. It reports a
  // goal for HOME at turn 3 and at no other turn.
  m.referee.OnCheckGoal([](GameSnapshot& s) -> std::pair<bool, Team::Side> {
    if (s.turn() != 3) return {false, Team::AWAY};
    s.mutable_home_team()->set_score(s.home_team().score() + 1);
    return {true, Team::HOME};
  });
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 1));
  // Set only after the first LISTENING, when the first kick-off has already been given; earlier,
  // it would hold that one too.
  m.starter.Hold();  // a second wait for the kick-off would block
  // The goal at turn 3 leads to GET_READY at turn 4; turn 5 is reached only if that GET_READY does
  // not ask the starter again.
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 5));
  m.StopAndJoin();

  const auto goals = m.diffuser.OfKind(Kind::kGoal);
  ASSERT_EQ(goals.size(), 1u);
  EXPECT_EQ(goals[0].side, Team::HOME);
  EXPECT_EQ(goals[0].turn, 4u);  // the turn has already advanced
  // A wait of 0 ms only looks through what has already been recorded, as the match is over by now.
  EXPECT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY, 4, 0ms));
  // Once for the first kick-off and once after the goal.
  EXPECT_EQ(m.referee.Count("ResetElementPositions"), 2);
  EXPECT_EQ(m.log_sink->Count("ready to start - waiting starting mode's firing event"), 1);
  EXPECT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::GET_READY, 4, 0ms));
}

TEST(MatchTest, StopWhileWaitingForTheKickOff) {
  MatchHarness m;
  // Held before the run, so the kick-off never comes and the match stays in GET_READY until it is
  // stopped.
  m.starter.Hold();
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::GET_READY));
  m.StopAndJoin();
  EXPECT_EQ(m.log_sink->Count("waiting for starting fire event, the server is already stopped."), 1);
  EXPECT_EQ(m.diffuser.OfKind(Kind::kGameOver)[0].reason, EventGameOver::EXTERNAL_REQUEST);
  // No snapshot was sent: the kick-off never came.
  for (auto& [key, stream] : m.streams) EXPECT_TRUE(stream->Frames().empty()) << key;
}

TEST(MatchTest, PendingResetGoesBackToWaitingWithThePlayers) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 2));
  m.debugger.RequestReset();
  ASSERT_TRUE(m.diffuser.WaitFor([](const Event& e) {
    // The previous state tells this return to WAITING from the first entry, which came from -1.
    return e.kind == Kind::kStateChange && e.state == GameSnapshot::WAITING && e.previous != -1;
  }));
  EXPECT_EQ(m.server->State(), GameSnapshot::WAITING);
  // A reset drops nobody: the 22 connection records made before it are still there.
  EXPECT_EQ(MatchInspector(*m.server).RecordIds().size(), 22u);
  m.StopAndJoin();
}

TEST(MatchTest, DebuggerHoldsAreAnnouncedAndReleased) {
  MatchHarness m;
  m.config.ListeningMode = config::kListeningRush;
  // No turn ends before everyone has sent, so the test can set each hold before the turn it is
  // meant for is played.
  m.config.ListeningDuration = 1h;
  // An unusual value, to show below that the option itself is what reaches the debugger.
  m.options.BreakpointWait = 42s;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 1));
  // Turn 1 is still listening for orders, so the hold is in place before that turn is played.
  m.debugger.HoldOnce(EventDebugBreakpoint::TURN);
  SendFromEveryone(m, 1);
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 2));
  m.debugger.HoldOnce(EventDebugBreakpoint::ORDERS);
  SendFromEveryone(m, 2);
  StopDuringRush(m, 3);

  std::vector<std::tuple<Kind, uint32_t>> seen;
  for (const Event& e : m.diffuser.Events()) {
    // Keeps the turn with each event: a hold at turn 1 is announced with 1 and released with 2,
    // because the turn advances in between.
    if (e.kind == Kind::kBreakpoint || e.kind == Kind::kReleased) seen.emplace_back(e.kind, e.turn);
  }
  // Released after the turn advanced, once per held turn.
  EXPECT_THAT(seen, testing::ElementsAre(std::tuple{Kind::kBreakpoint, 1u}, std::tuple{Kind::kReleased, 2u},
                                         std::tuple{Kind::kBreakpoint, 2u}, std::tuple{Kind::kReleased, 3u}));
  EXPECT_EQ(m.log_sink->Count("waiting debug"), 1);
  EXPECT_EQ(m.debugger.LastLongest(), 42s);
  EXPECT_TRUE(m.log_sink->Contains("break point 'next-turn' not used"));
}

TEST(MatchTest, FanOutSendsOneSharedCopyAndSurvivesAFailedSend) {
  MatchHarness m;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  // Every later send to this one stream fails; the match must still get to turn 3.
  m.Stream(Team::AWAY, 7)->fail = true;
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::LISTENING, 3));
  m.StopAndJoin();

  // Turn 2's LISTENING frame: the same object on every stream.
  std::set<const rules::SnapshotFrame*> frames;
  for (auto& [key, stream] : m.streams) {
    for (const auto& f : stream->Frames()) {
      if (f->Message().state() == GameSnapshot::LISTENING && f->Message().turn() == 2) frames.insert(f.get());
    }
  }
  EXPECT_EQ(frames.size(), 1u);
  EXPECT_EQ((*frames.begin())->Message().home_team().players_size(), field::FullTeamPlayers);
  // The stream fails at each send, so the record may appear several times; it must appear at least
  // once, and each time name this player.
  bool logged = false;
  for (const auto& r : m.log_sink->Records()) {
    if (r.message == "error sending message to client") {
      logged = true;
      EXPECT_EQ(r.fields["destination"], "AWAY-7");
      EXPECT_EQ(r.fields["error"], "stream broken");
    }
  }
  EXPECT_TRUE(logged);
}

// A player whose transport has not taken its snapshot holds the turn, not
// the others: the players already served have their order sets queued
// while that send is in flight, and the turn ends once it is done, even if
// every order set came before.
TEST(MatchTest, OrderSetsAreTakenWhileASendIsInFlight) {
  MatchHarness m;
  m.config.ListeningMode = config::kListeningRush;
  m.config.ListeningDuration = 1h;
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  // Held from turn 2's send on: the hold is taken on the sending thread, so
  // it cannot miss that send however fast the match runs.
  auto slow = m.Stream(Team::AWAY, 7);
  // The hook belongs to the stream, so it takes a plain pointer to it; an owning one would make
  // the stream keep itself alive.
  slow->OnSend([s = slow.get()](const rules::SnapshotFramePtr& f) {
    if (f->Message().state() == GameSnapshot::LISTENING && f->Message().turn() == 2) s->Hold();
  });
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 1));
  SendFromEveryone(m, 1);
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 1));

  // The held stream has been handed its snapshot although the send is not complete, so from here
  // on the loop has a send in flight.
  ASSERT_TRUE(slow->WaitFrame(GameSnapshot::LISTENING, 2));
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 2));
  // Sent from another thread, so that an intake blocked by the fan-out shows up as a timeout in
  // the next check.
  auto queued = std::async(std::launch::async, [&] { return m.Send(Team::HOME, 1, OrdersFor(2)); });
  ASSERT_EQ(queued.wait_for(kPatience), std::future_status::ready) << "the intake waited for the fan-out";
  EXPECT_EQ(queued.get(), OrderResponse::SUCCESS);
  EXPECT_FALSE(m.diffuser.WaitState(GameSnapshot::PLAYING, 2, 50ms)) << "the turn waits for the send in flight";

  // HOME-1 has sent already, so the other 21 complete the turn's sets.
  SendFromEveryone(m, 2, std::pair{Team::HOME, 1u});
  EXPECT_FALSE(m.diffuser.WaitState(GameSnapshot::PLAYING, 2, 50ms))
      << "every order set is in, and the turn still waits for the send in flight";
  // Completes the last send. With all the sets in, nothing else holds the turn.
  slow->Release();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::PLAYING, 2));
  StopDuringRush(m, 3);
}

TEST(MatchDeathTest, PlayerWithoutConnectionIsFatal) {
  // This style runs the test program afresh for the child process instead of only forking, which
  // matters for code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process. The pattern is matched against its standard error, which
  // is why the log is sent there.
  EXPECT_DEATH(
      {
        MatchHarness m;
        m.config.WaitingDuration = 1ms;
        // Players listed in the snapshot that never registered.
        for (int n = 1; n <= field::FullTeamPlayers; ++n) {
          // 11 players on each side make both teams look full, so the match does not end as
          // expired; the 22 listed players then meet no connection record at all.
          m.snapshot->mutable_home_team()->add_players()->set_number(n);
          m.snapshot->mutable_away_team()->add_players()->set_number(n);
        }
        m.log_target = base::NewJsonSink(stderr, base::Level::kDebug, false);
        m.Build();
        m.server->Start();
      },
      "mapped players do not match with gRPC connections");
}

}  // namespace
}  // namespace kavex::match

namespace kavex::match {
namespace {

// The match's metrics follow its turns, goals, players and order sets, and
// none of its counters goes down when the match is reset (the snapshot's
// turn and score go back, as the remote control's reset does).
TEST(MatchTest, MetricsCountTheMatchAndNeverGoDownOnReset) {
  MatchHarness m;
  auto metrics = std::make_shared<metrics::MatchMetrics>();
  // The test keeps its own reference, so it can read the counters while the match runs and after
  // it.
  m.options.Metrics = metrics;
  m.config.ListeningMode = config::kListeningRush;
  m.config.ListeningDuration = 1h;
  // Gives the away side one goal, at turn 2, so the two goal counters can be told apart.
  m.referee.OnCheckGoal([](GameSnapshot& s) -> std::pair<bool, Team::Side> {
    if (s.turn() != 2) return {false, Team::HOME};
    s.mutable_away_team()->set_score(s.away_team().score() + 1);
    return {true, Team::AWAY};
  });
  // The state gauge starts at -1, like the snapshot, even before a match is built.
  EXPECT_EQ(metrics->state.Value(), -1);
  m.Run();
  ASSERT_TRUE(m.diffuser.WaitState(GameSnapshot::WAITING));
  m.RegisterAll();
  EXPECT_EQ(metrics->players_home.Value(), field::FullTeamPlayers);
  EXPECT_EQ(metrics->players_away.Value(), field::FullTeamPlayers);

  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 1));
  EXPECT_EQ(metrics->state.Value(), GameSnapshot::LISTENING);
  // Turns 0 and 7 are answered with the same code but counted differently: a turn already past is
  // late, one still to come is refused, and so is a shirt number nobody has.
  EXPECT_EQ(m.Send(Team::HOME, 3, OrdersFor(0)), OrderResponse::WRONG_TURN);      // late
  EXPECT_EQ(m.Send(Team::HOME, 3, OrdersFor(7)), OrderResponse::WRONG_TURN);      // refused
  EXPECT_EQ(m.Send(Team::HOME, 12, OrdersFor(1)), OrderResponse::UNKNOWN_PLAYER);  // refused
  SendFromEveryone(m, 1);
  // The snapshot of turn 2 shows that turn 1 is over, so its counters have their final values.
  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 2));
  EXPECT_EQ(metrics->turns.Value(), 1u);
  // The last cumulative bucket holds the number of all observations, here one for the one turn
  // played.
  EXPECT_EQ(metrics->turn_duration.Read().cumulative.back(), 1u);
  EXPECT_EQ(metrics->listening_window.Read().cumulative.back(), 1u);
  EXPECT_EQ(m.Send(Team::AWAY, 4, OrdersFor(1)), OrderResponse::WRONG_TURN);  // late: turn 1 is played
  SendFromEveryone(m, 2);

  ASSERT_TRUE(m.Stream(Team::HOME, 1)->WaitFrame(GameSnapshot::LISTENING, 3));
  EXPECT_EQ(metrics->turns.Value(), 2u);
  EXPECT_EQ(metrics->goals_away.Value(), 1u);
  EXPECT_EQ(metrics->goals_home.Value(), 0u);
  // Two full rounds of 22 sets. The late ones are those for turn 0 and for turn 1 sent during turn
  // 2; the refused ones are turn 7 and shirt 12.
  EXPECT_EQ(metrics->order_sets_in_time.Value(), 44u);
  EXPECT_EQ(metrics->order_sets_late.Value(), 2u);
  EXPECT_EQ(metrics->order_sets_refused.Value(), 2u);

  // Requested while the window of turn 3 is open; the sets sent next close it, and the loop takes
  // the reset up after that.
  m.debugger.RequestReset();
  SendFromEveryone(m, 3);
  ASSERT_TRUE(m.diffuser.WaitFor([](const Event& e) {
    return e.kind == Kind::kStateChange && e.state == GameSnapshot::WAITING && e.previous != -1;
  }));
  {
    // The match is waiting but its loop is still running, so the write needs the guard; the braces
    // release it before the counters are read.
    rules::SnapshotGuard guard = m.referee.GuardSnapshot();
    m.snapshot->set_turn(1);
    m.snapshot->mutable_away_team()->set_score(0);
  }
  EXPECT_EQ(metrics->state.Value(), GameSnapshot::WAITING);
  // Turn 3 was listened to but never played, so it does not count.
  EXPECT_EQ(metrics->turns.Value(), 2u);
  EXPECT_EQ(metrics->goals_away.Value(), 1u);
  // Sets are counted when they are taken in, so the 22 for turn 3 join the earlier 44 although
  // that turn was not played.
  EXPECT_EQ(metrics->order_sets_in_time.Value(), 66u);
  // False means no error: the player was found and dropped.
  ASSERT_FALSE(m.server->DropPlayer(Team::HOME, 5));
  // Unlike the counters, this gauge follows the players present and goes down from 11.
  EXPECT_EQ(metrics->players_home.Value(), 10);
  m.StopAndJoin();
  EXPECT_EQ(metrics->state.Value(), GameSnapshot::OVER);
  // Ending the match adds no turn.
  EXPECT_EQ(metrics->turns.Value(), 2u);
}

}  // namespace
}  // namespace kavex::match
