// The metrics of the Kavex server, one set per component, and where each is
// exposed under its Prometheus name. Every name and help text of the
// program's own metrics lives here.
//
// A component holds its set through a shared pointer and updates it as it
// works; a component built without one makes its own, which nobody scrapes,
// so that counting never needs a test for "no metrics". The program
// registers the sets of the components it runs (Register* below).
//
// Thread-safety: as metrics.h: the sets are atomics, updated from any thread.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "metrics/metrics.h"

namespace kavex::metrics {

// The match (Match).
struct MatchMetrics {
  Counter turns;                 // kavex_turns_total
  Gauge state{};                 // kavex_match_state: GameSnapshot::State, -1 before the start
  Counter goals_home, goals_away;      // kavex_goals_total{side}
  Gauge players_home, players_away;    // kavex_players{side}
  Histogram turn_duration{TurnBuckets()};     // kavex_turn_duration_seconds
  Histogram listening_window{TurnBuckets()};  // kavex_listening_window_seconds
  // kavex_order_sets_total{outcome}: queued for the turn they name; too late
  // (outside the listening window, or for a turn already played); refused
  // (unknown player, a turn not yet reached).
  Counter order_sets_in_time, order_sets_late, order_sets_refused;

  MatchMetrics() { state.Set(-1); }
};

// The gRPC watchers of the broadcaster.
struct WatcherMetrics {
  Gauge watchers;         // kavex_watchers
  Counter dropped;        // kavex_watchers_dropped_total: subscriptions ended for being too slow
};

// The web viewer's broker.
struct ViewerMetrics {
  Gauge browsers;         // kavex_browsers: browsers fed by the broker
  Counter frames_dropped; // kavex_frames_dropped_total
};

// The game recorder.
struct RecordMetrics {
  Gauge queue_lines;      // kavex_record_queue_lines
  Counter bytes;          // kavex_record_bytes_total
  Counter write_errors;   // kavex_record_write_errors_total
};

// The training assistant.
struct GymMetrics {
  Counter steps;                            // kavex_gym_steps_total
  Histogram step_duration{TurnBuckets()};   // kavex_gym_step_duration_seconds
};

// The replay driver.
struct ReplayMetrics {
  Gauge turn;             // kavex_replay_turn
};

base::Error RegisterMatch(Registry& registry, std::shared_ptr<const MatchMetrics> m);
base::Error RegisterWatchers(Registry& registry, std::shared_ptr<const WatcherMetrics> m);
base::Error RegisterViewer(Registry& registry, std::shared_ptr<const ViewerMetrics> m);
base::Error RegisterRecord(Registry& registry, std::shared_ptr<const RecordMetrics> m);
base::Error RegisterGym(Registry& registry, std::shared_ptr<const GymMetrics> m);
base::Error RegisterReplay(Registry& registry, std::shared_ptr<const ReplayMetrics> m);

// A registry with the process metrics, ready for the sets above.
base::Result<std::shared_ptr<Registry>> NewServerRegistry();

}  // namespace kavex::metrics
