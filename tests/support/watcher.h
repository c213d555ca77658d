// A watcher of the Broadcast service for tests and benchmarks: it subscribes
// on a connection of its own (waiting for the server to come up, as a real
// viewer dials), reads every event on a thread of its own and keeps each with
// the time it came.
//
// The events reach it through the server's feeder and this reading thread:
// an event the server has already sent may still be on its way when a test
// acts. Mark a place in the stream by what it holds (the first event of turn
// N, the state change after a command), never by how many events have come.
//
// Thread-safety: every method may be called from any thread; the callback
// of the options runs on the reading thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broadcast.grpc.pb.h"
#include "support/wait.h"

namespace kavex::e2e {

struct WatcherOptions {
  std::string uuid = "e2e-watcher";
  // Keep every event for Await, Next and Events. A watcher of a whole match
  // that only counts (a benchmark) keeps none.
  bool keep = true;
  // Called on the reading thread with every event, before waiters are told.
  std::function<void(const GameEvent&)> on_event;
};

class Watcher {
 public:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    GameEvent event;
    Clock::time_point at;  // when this watcher read it
  };
  using Match = std::function<bool(const GameEvent&)>;
  static constexpr size_t kEnd = std::numeric_limits<size_t>::max();

  explicit Watcher(const std::string& address, WatcherOptions options);
  // One that keeps every event, subscribed as `uuid`.
  explicit Watcher(const std::string& address, const std::string& uuid = "e2e-watcher")
      : Watcher(address, WatcherOptions{.uuid = uuid, .keep = true, .on_event = nullptr}) {}
  // Ends the call if the server has not.
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Whether the server answered the subscription within `limit`: from then
  // on every event it sends reaches this watcher. (A call that failed is
  // answered too; nothing comes on it.)
  bool WaitSubscribed(std::chrono::milliseconds limit = kWait);
  // The index of the first kept event from index `from` on that `match`
  // takes, waiting up to `limit` for it.
  std::optional<size_t> Await(const Match& match, size_t from = 0, std::chrono::milliseconds limit = kWait);
  // Whether `done` holds for the kept events within `limit`.
  bool WaitFor(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::milliseconds limit = kWait);
  // The kept event after the one Next gave last (the first one at first),
  // waiting up to `limit`; nothing once the stream has ended without more.
  std::optional<GameEvent> Next(std::chrono::milliseconds limit = kWait);
  // How many events Next has given.
  size_t NextCount();

  Seen At(size_t i);
  // The kept events from index `from` up to (not including) `to`.
  std::vector<GameEvent> Events(size_t from = 0, size_t to = kEnd);
  // How many events it has read, kept or not. Not a place in the stream:
  // see the header's paragraph.
  size_t Received();
  // Whether it has read `count` events within `limit`.
  bool WaitReceived(size_t count, std::chrono::milliseconds limit = kWait);

  // The first game over it read.
  std::optional<GameEvent> GameOver();
  bool WaitGameOver(std::chrono::milliseconds limit = kWait);
  // Whether the stream has ended (the server ended it, or Cancel).
  bool WaitEnded(std::chrono::milliseconds limit = kWait);
  bool Ended();
  void Cancel() { context_.TryCancel(); }

 private:
  const WatcherOptions options_;
  std::unique_ptr<Broadcast::Stub> stub_;
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReader<GameEvent>> stream_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;           // guarded by mu_
  size_t received_ = 0;              // guarded by mu_
  size_t next_ = 0;                  // guarded by mu_
  std::optional<GameEvent> over_;    // guarded by mu_
  bool subscribed_ = false;          // guarded by mu_
  bool ended_ = false;               // guarded by mu_
  std::thread thread_;
};

// What a test often looks for.
inline bool IsStateChangeTo(const GameEvent& e, GameSnapshot::State state) {
  return e.has_state_change() && e.state_change().new_state() == state;
}
// The name of the event's member ("goal", "lost_player", ...).
inline std::string EventKind(const GameEvent& e) {
  const auto* field = e.GetDescriptor()->FindFieldByNumber(e.event_case());
  return field == nullptr ? "" : field->name();
}

}  // namespace kavex::e2e
