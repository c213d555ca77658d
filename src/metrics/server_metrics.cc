/*
 * Binds the components' metric sets to their exposed names in a registry. Plain metrics are
 * registered as pointers into their set, made by Part, so the registry sees the very objects the
 * components update and nothing is copied at registration. The match state is the exception: it
 * becomes one computed gauge per state. NewServerRegistry makes the registry, already holding the
 * process metrics, to which the Register functions then add the sets of the components in use.
 */
#include "metrics/server_metrics.h"

#include <initializer_list>

#include "metrics/process.h"
#include "server.pb.h"

namespace kavex::metrics {
namespace {

// The first error of a list of registrations.
base::Error First(std::initializer_list<base::Error> errors) {
  // The registrations are arguments, so they have all run, from left to right, before this loop
  // starts. One that fails does not stop those after it; only the earliest error is reported.
  for (const base::Error& err : errors) {
    if (err) return err;
  }
  return {};
}

// A member of a shared set as a shared pointer of its own, keeping the set alive.
template <typename Set, typename Metric>
std::shared_ptr<const Metric> Part(const std::shared_ptr<const Set>& set, const Metric Set::*member) {
  // The aliasing constructor points at the member but shares ownership of the whole set. The set
  // therefore lives as long as any of its parts is held, even after its component has gone. `set`
  // must not be null, as it is dereferenced here.
  return std::shared_ptr<const Metric>(set, &((*set).*member));
}

}  // namespace

base::Error RegisterMatch(Registry& r, std::shared_ptr<const MatchMetrics> m) {
  const std::string state_help = "The state of the match: 1 for the state it is in, 0 for the others.";
  for (int s = GameSnapshot::State_MIN; s <= GameSnapshot::State_MAX; s++) {
    // Enum numbers may have gaps between the smallest and the largest; a number without a state
    // gets no series.
    if (!GameSnapshot::State_IsValid(s)) continue;
    // One series per state, told apart by the label, as Prometheus has no text values. The
    // callback holds its own copy of `m`, so the set stays alive, and compares the current state
    // when it runs: in state 2 the series for 2 gives 1 and the others 0. Unlike the list below,
    // this loop stops at the first error, and the metrics after it are then not registered.
    if (base::Error err = r.AddGaugeFunction("kavex_match_state", state_help,
                                             {{"state", GameSnapshot::State_Name(static_cast<GameSnapshot::State>(s))}},
                                             [m, s] { return m->state.Value() == s ? 1.0 : 0.0; })) {
      return err;
    }
  }
  const std::string goals = "Goals scored since the program started, by the side that scored.";
  const std::string players = "Players connected, by side.";
  const std::string orders = "Order sets received from the bots, by outcome: in_time (queued for the turn they "
                             "name), late (after the listening window or for a turn already played), refused.";
  // Series that share a name differ only in their label and share one help string, because
  // Prometheus keeps a single help text for each metric name.
  return First({
      r.AddCounter("kavex_turns_total", "Turns played since the program started.", {}, Part(m, &MatchMetrics::turns)),
      r.AddCounter("kavex_goals_total", goals, {{"side", "home"}}, Part(m, &MatchMetrics::goals_home)),
      r.AddCounter("kavex_goals_total", goals, {{"side", "away"}}, Part(m, &MatchMetrics::goals_away)),
      r.AddGauge("kavex_players", players, {{"side", "home"}}, Part(m, &MatchMetrics::players_home)),
      r.AddGauge("kavex_players", players, {{"side", "away"}}, Part(m, &MatchMetrics::players_away)),
      r.AddHistogram("kavex_turn_duration_seconds",
                     "Time from the opening of a turn's listening window to the end of its playing step.", {},
                     Part(m, &MatchMetrics::turn_duration)),
      r.AddHistogram("kavex_listening_window_seconds", "How long the listening window of a turn stayed open.", {},
                     Part(m, &MatchMetrics::listening_window)),
      r.AddCounter("kavex_order_sets_total", orders, {{"outcome", "in_time"}}, Part(m, &MatchMetrics::order_sets_in_time)),
      r.AddCounter("kavex_order_sets_total", orders, {{"outcome", "late"}}, Part(m, &MatchMetrics::order_sets_late)),
      r.AddCounter("kavex_order_sets_total", orders, {{"outcome", "refused"}}, Part(m, &MatchMetrics::order_sets_refused)),
  });
}

// A gauge for the watchers, whose number rises and falls, and a counter for the dropped ones,
// which only adds up.
base::Error RegisterWatchers(Registry& r, std::shared_ptr<const WatcherMetrics> m) {
  return First({
      r.AddGauge("kavex_watchers", "Watchers subscribed to the Broadcast service.", {},
                 Part(m, &WatcherMetrics::watchers)),
      r.AddCounter("kavex_watchers_dropped_total",
                   "Watcher subscriptions ended because an event was not taken in time.", {},
                   Part(m, &WatcherMetrics::dropped)),
  });
}

base::Error RegisterViewer(Registry& r, std::shared_ptr<const ViewerMetrics> m) {
  return First({
      r.AddGauge("kavex_browsers", "Browsers following the match through the web viewer's event stream.", {},
                 Part(m, &ViewerMetrics::browsers)),
      r.AddCounter("kavex_frames_dropped_total",
                   "Frames of the web viewer dropped because the viewer or a browser was behind.", {},
                   Part(m, &ViewerMetrics::frames_dropped)),
  });
}

base::Error RegisterRecord(Registry& r, std::shared_ptr<const RecordMetrics> m) {
  return First({
      r.AddGauge("kavex_record_queue_lines", "Events waiting to be written to the record file.", {},
                 Part(m, &RecordMetrics::queue_lines)),
      r.AddCounter("kavex_record_bytes_total", "Bytes written to the record file.", {}, Part(m, &RecordMetrics::bytes)),
      r.AddCounter("kavex_record_write_errors_total", "Lines of the record file that could not be written.", {},
                   Part(m, &RecordMetrics::write_errors)),
  });
}

// The step histogram is built with the same TurnBuckets as the two match histograms, so their
// distributions can be compared bucket by bucket.
base::Error RegisterGym(Registry& r, std::shared_ptr<const GymMetrics> m) {
  return First({
      r.AddCounter("kavex_gym_steps_total", "Turns played through the training assistant.", {},
                   Part(m, &GymMetrics::steps)),
      r.AddHistogram("kavex_gym_step_duration_seconds", "Time the training assistant took to answer one turn call.",
                     {}, Part(m, &GymMetrics::step_duration)),
  });
}

// With a single metric there is no list to search, so its error is returned directly.
base::Error RegisterReplay(Registry& r, std::shared_ptr<const ReplayMetrics> m) {
  return r.AddGauge("kavex_replay_turn", "The turn of the last event the replay sent.", {},
                    Part(m, &ReplayMetrics::turn));
}

base::Result<std::shared_ptr<Registry>> NewServerRegistry() {
  auto registry = std::make_shared<Registry>();
  // The process metrics go in first. If one fails, the caller gets the error and the partly filled
  // registry is released with the local pointer.
  if (base::Error err = AddProcessMetrics(*registry)) return err;
  return registry;
}

}  // namespace kavex::metrics
