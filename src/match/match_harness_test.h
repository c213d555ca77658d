// A player's stream that keeps its frames, order builders, and a harness
// that runs a Match on the fakes of fakes_test.h. Test-only.
#pragma once

#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "config/configuration.h"
#include "match/fakes_test.h"
#include "match/states.h"
#include "proto/geometry.h"
#include "proto/snapshot.h"
#include "rules/contracts.h"

namespace kavex::match {

// A player's stream: keeps every frame it is sent.
class FakeStream : public rules::SnapshotStream {
 public:
  // The context has no deadline and Background as its parent, so only Close ends it.
  FakeStream() { std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background()); }

  // A failing stream still records the frame and runs the callback. The error only reaches the
  // caller, so Frames also shows what was sent while fail was set.
  base::Error Send(const rules::SnapshotFramePtr& frame) override {
    std::function<void(const rules::SnapshotFramePtr&)> on_send;
    {
      absl::MutexLock lock(&mu_);
      frames_.push_back(frame);
      on_send = on_send_;
    }
    // Run from a copy, with mu_ released: absl::Mutex is not reentrant, and a callback that reads
    // Frames would otherwise deadlock.
    if (on_send) on_send(frame);
    if (fail.load()) return base::Error::New("stream broken");
    return {};
  }
  // A held stream keeps its sends in flight (as a transport that has not
  // taken the bytes yet) until Release.
  void StartSend(const rules::SnapshotFramePtr& frame, std::function<void(base::Error)> done) override {
    // The frame is recorded before held_ is looked at, so WaitFrame sees it although its send is
    // still in flight. The result is fixed here too: changing fail before Release does not alter
    // it.
    base::Error err = Send(frame);
    {
      absl::MutexLock lock(&mu_);
      if (held_) {
        in_flight_.push_back([done = std::move(done), err] { done(err); });
        return;
      }
    }
    done(err);
  }
  // While a send is held its done is not called, so the match's wait for the turn's sends cannot
  // finish: the loop stays in GET_READY or LISTENING until Release.
  void Hold() {
    absl::MutexLock lock(&mu_);
    held_ = true;
  }
  void Release() {
    std::vector<std::function<void()>> pending;
    {
      absl::MutexLock lock(&mu_);
      held_ = false;
      // Taken out under the lock and completed outside it, in sending order, so that a completion
      // may use this stream again.
      pending.swap(in_flight_);
    }
    for (auto& complete : pending) complete();
  }

  base::ContextPtr Context() override { return ctx_; }

  void Close() { cancel_(); }
  std::vector<rules::SnapshotFramePtr> Frames() {
    absl::MutexLock lock(&mu_);
    return frames_;
  }
  // Waits for a frame with this state (and turn).
  bool WaitFrame(int state, std::optional<uint32_t> turn = std::nullopt, base::Duration timeout = kPatience) {
    absl::MutexLock lock(&mu_);
    const auto sent = [&] {
      for (const auto& f : frames_) {
        if (f->Message().state() == state && (!turn || f->Message().turn() == *turn)) return true;
      }
      return false;
    };
    return mu_.AwaitWithTimeout(absl::Condition(&sent), absl::FromChrono(timeout));
  }
  // Called on the sending thread after each frame is recorded.
  void OnSend(std::function<void(const rules::SnapshotFramePtr&)> f) {
    absl::MutexLock lock(&mu_);
    on_send_ = std::move(f);
  }

  std::atomic<bool> fail{false};

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  absl::Mutex mu_;
  std::vector<rules::SnapshotFramePtr> frames_;
  std::function<void(const rules::SnapshotFramePtr&)> on_send_;
  bool held_ = false;                              // guarded by mu_
  std::vector<std::function<void()>> in_flight_;  // guarded by mu_
};

// A valid initial position for a field player (numbers 2..11); goalkeepers
// may ask for anything.
inline Point FieldPosition(Team::Side side, uint32_t number) {
  // Three columns, 2000 apart, in rows 2500 apart; away is mirrored on x. Number 7 gives 5 % 3 = 2
  // and 5 / 3 = 1, so (7000, 3500) for home and (13000, 3500) for away. A number below 2 would
  // wrap around in the unsigned subtraction.
  const int32_t x = 3000 + static_cast<int32_t>((number - 2) % 3) * 2000;
  const int32_t y = 1000 + static_cast<int32_t>((number - 2) / 3) * 2500;
  return proto::MakePoint(side == Team::HOME ? x : 20000 - x, y);
}

// A position given in at is used as it is, unchecked, so a test can ask for one that should be
// refused.
inline JoinRequest JoinOf(Team::Side side, uint32_t number, std::optional<Point> at = std::nullopt) {
  JoinRequest r;
  r.set_team_side(side);
  r.set_number(number);
  if (at) {
    *r.mutable_init_position() = *at;
  } else if (number >= 2 && number <= field::MaxShirtNumber) {
    *r.mutable_init_position() = FieldPosition(side, number);
  } else {  // a goalkeeper, or a number that is refused anyway
    *r.mutable_init_position() = proto::MakePoint(side == Team::HOME ? 500 : 19500, 5000);
  }
  return r;
}

inline std::string Key(Team::Side side, uint32_t number) {
  return base::Sprintf("%s-%d", Team::Side_Name(side), number);
}

// With no orders the set is still an answer: ProcessOrder queues it and counts it towards ending
// the window early.
inline OrderSet OrdersFor(uint32_t turn, std::vector<Order> orders = {}) {
  OrderSet set;
  set.set_turn(turn);
  for (Order& o : orders) *set.add_orders() = std::move(o);
  return set;
}

inline Order MoveOrder(double speed = 50) {
  Order o;
  *o.mutable_move()->mutable_velocity() = proto::MakeVelocity(1, 0, speed);
  return o;
}
inline Order JumpOrder(double speed = 150) {
  Order o;
  *o.mutable_jump()->mutable_velocity() = proto::MakeVelocity(0, 1, speed);
  return o;
}
inline Order KickOrder(double speed = 200) {
  Order o;
  *o.mutable_kick()->mutable_velocity() = proto::MakeVelocity(1, 0, speed);
  return o;
}
inline Order CatchOrder() {
  Order o;
  o.mutable_catch_();
  return o;
}

// One Match on fakes, with short durations, its loop on a thread.
class MatchHarness {
 public:
  MatchHarness() {
    // The hour-long limits keep the clock from driving a test. In this listening mode the window's
    // stop does nothing, so each window lasts its 1ms even when every player has answered.
    config.WaitingDuration = 1h;
    config.ListeningDuration = 1ms;
    config.GetReadyDuration = 0ms;
    config.ListeningMode = config::kListeningWait;
    config.KnockoutTimeLimit = 1h;
    config.HomeTeam.Name = "home";
    config.AwayTeam.Name = "away";
    options.LateJoinDelay = 1h;
    options.BreakpointWait = 600s;
    options.StopPoll = 20ms;
    // Made from config as it stands here; later changes to config do not reach this snapshot.
    snapshot = InitialSnapshot(config);
  }
  ~MatchHarness() {
    // Not joinable after StopAndJoin or without Run. Otherwise the join is required, since
    // destroying a joinable std::thread terminates the process.
    if (loop_.joinable()) {
      server->Stop(Deadline(kPatience));
      loop_.join();
    }
  }

  // Builds the server; the snapshot may be prepared before.
  Match& Build() {
    server = NewMatch(base::Logger(log_target ? log_target : log_sink).Named("gamer"), base::Logger(dev_sink), snapshot,
                      diffuser, referee, config, debugger, starter, options);
    return *server;
  }
  void Run() {
    if (!server) Build();
    loop_ = std::thread([this] {
      start_error = server->Start();
      // Stored after start_error, so a test that reads true here may read the error from its own
      // thread.
      start_returned.store(true);
    });
  }
  void StopAndJoin() {
    // A failed stop returns from here without joining; the destructor then tries again.
    ASSERT_TRUE(server->Stop(Deadline(kPatience)).ok());
    loop_.join();
  }
  // To be read before StopAndJoin: a joined thread has the default id.
  std::thread::id LoopThread() const { return loop_.get_id(); }
  static base::ContextPtr Deadline(base::Duration d) {
    return base::Context::WithTimeout(base::Context::Background(), d).first;
  }

  base::Result<rules::Registration> Register(const JoinRequest& request) {
    auto stream = std::make_shared<FakeStream>();
    auto result = server->RegisterPlayer(request, stream);
    // A refused registration leaves both maps as they were; an accepted one replaces what its key
    // held.
    if (result.ok()) {
      absl::MutexLock lock(&mu_);
      streams[Key(request.team_side(), request.number())] = stream;
      tokens[Key(request.team_side(), request.number())] = result->token;
    }
    return result;
  }
  void RegisterTeam(Team::Side side, int players) {
    for (int n = 1; n <= players; ++n) {
      auto r = Register(JoinOf(side, n));
      ASSERT_TRUE(r.ok()) << r.error().Message();
    }
  }
  void RegisterAll() {
    RegisterTeam(Team::HOME, field::FullTeamPlayers);
    RegisterTeam(Team::AWAY, field::FullTeamPlayers);
  }
  std::shared_ptr<FakeStream> Stream(Team::Side side, uint32_t number) {
    absl::MutexLock lock(&mu_);
    return streams.at(Key(side, number));
  }
  OrderResponse::StatusCode Send(Team::Side side, uint32_t number, const OrderSet& set) {
    // ProcessOrder uses only the side and number of the request, so the position need not match
    // the one registered.
    JoinRequest r = JoinOf(side, number);
    return server->ProcessOrder(r, set).first;
  }
  uint32_t Turn() {
    // The loop thread changes this same snapshot, hence the guard.
    rules::SnapshotGuard guard = referee.GuardSnapshot();
    return snapshot->turn();
  }

  config::Configuration config;
  MatchOptions options;
  std::shared_ptr<base::MemorySink> log_sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::MemorySink> dev_sink = std::make_shared<base::MemorySink>();
  std::shared_ptr<base::Sink> log_target;  // replaces log_sink when set
  FakeMutator referee;
  FakeDiffuser diffuser{referee};
  FakeDebugger debugger;
  FakeStarter starter;
  std::shared_ptr<GameSnapshot> snapshot;
  // Declared after the fakes it is built on, so it is destroyed before them.
  std::unique_ptr<Match> server;
  std::map<std::string, std::shared_ptr<FakeStream>> streams;
  std::map<std::string, base::ContextPtr> tokens;  // the player tokens
  std::atomic<bool> start_returned{false};
  base::Error start_error;

 private:
  absl::Mutex mu_;
  std::thread loop_;
};

}  // namespace kavex::match
