/*
 * Runs a league: loads it with its schedule, plays the matches that have no final result yet, here
 * or through Slurm, and writes the standings. RunLeague is the entry; given a task number, it
 * hands over to RunTask, which deals with that one match. Otherwise it locks the output folder,
 * collects the pending matches and has their outcomes reported to a Progress. Results are read
 * back from the output folder, so a stopped run can be started again and goes on from there. A
 * stop signal reaches the matches as a cancelled context.
 */
#include "league/league.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "league/match_play.h"
#include "league/slurm.h"
#include "league/standings.h"
#include "tasks/manager.h"

namespace kavex::league {
namespace {

namespace fs = std::filesystem;

// Exit statuses next to 0 for success and 1 for a failed match, run or table: this one means
// refused before a match started.
constexpr int kRefused = 2;
constexpr int kInterrupted = 130;

// Whole seconds, fractions dropped: 3725 s gives 1h02m05s and 125 s gives 2m05s.
std::string Clock(base::Duration d) {
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return s >= 3600 ? base::Sprintf("%dh%02dm%02ds", s / 3600, s / 60 % 60, s % 60)
                   : base::Sprintf("%dm%02ds", s / 60, s % 60);
}

// Turns a stop signal into the league's interruption, on a thread of its own.
class Interruption {
 public:
  Interruption() {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    watcher_ = std::thread([this, cancel = cancel] {
      // Only the first signal counts: the thread cancels the context and ends. A zero ends it
      // without cancelling, for a run that finished undisturbed.
      if (queue_.Receive() == 0) return;
      std::fprintf(stderr, "league: interrupted: stopping the matches in progress, keeping the finished ones\n");
      cancel();
    });
  }
  ~Interruption() {
    // Closing comes first: it wakes a watcher still in Receive, where the join would otherwise
    // wait for a signal.
    queue_.Close();
    watcher_.join();
  }
  const base::ContextPtr& Context() const { return ctx_; }

 private:
  tasks::SignalQueue queue_;
  base::ContextPtr ctx_;
  std::thread watcher_;
};

// Counts the finished matches and prints a line for each.
class Progress {
 public:
  Progress(const League& league, size_t total, size_t done_before, size_t to_play)
      : league_(league), total_(total), done_(done_before), to_play_(to_play), start_(base::Clock::now()) {}

  void Finished(const ScheduledMatch& match, const MatchOutcome& outcome) {
    absl::MutexLock lock(&mu_);
    // An interrupted match has no outcome to count; it stays pending for the next run.
    if (outcome.status == MatchStatus::kInterrupted) return;
    done_++;
    // `done_` includes results of earlier runs and numbers the line; `finished_` counts this run
    // alone, as the estimate from `elapsed` needs.
    finished_++;
    if (outcome.status == MatchStatus::kFailed) failed_.push_back(match.id);
    const base::Duration elapsed = base::Clock::now() - start_;
    // Mean wall time per finished match times the matches left, which takes parallel play into
    // account. 4 of 10 finished after 10m00s gives 150 s * 6 = 15m00s. `finished_` is at least 1
    // here.
    const auto left = elapsed / finished_ * static_cast<int64_t>(to_play_ - finished_);
    std::string what;
    if (outcome.result) {
      const result::MatchResult& r = *outcome.result;
      what = base::Sprintf("%s %d - %d %s (%s", league_.teams[match.home].name, r.home.score, r.away.score,
                           league_.teams[match.away].name, EventGameOver::EndingReason_Name(r.reason));
      if (r.blame != EventGameOver::NORMAL) what += ", blame " + EventGameOver::BlameStop_Name(r.blame);
      what += ")";
    } else {
      what = "failed: " + outcome.error;
    }
    // Printed under the lock so that lines of parallel matches come out whole and in the order of
    // their numbers.
    std::printf("[%zu/%zu] %s: %s; elapsed %s, about %s left\n", done_, total_, match.id.c_str(), what.c_str(),
                Clock(elapsed).c_str(), Clock(left).c_str());
    std::fflush(stdout);
  }

  std::vector<std::string> Failed() {
    absl::MutexLock lock(&mu_);
    return failed_;
  }

 private:
  const League& league_;
  const size_t total_;
  absl::Mutex mu_;
  size_t done_ ABSL_GUARDED_BY(mu_);
  const size_t to_play_;
  size_t finished_ ABSL_GUARDED_BY(mu_) = 0;
  std::vector<std::string> failed_ ABSL_GUARDED_BY(mu_);
  const base::TimePoint start_;
};

// Holds <output>/.lock for the life of the run.
class OutputLock {
 public:
  static base::Result<std::unique_ptr<OutputLock>> Take(const std::string& output) {
    const std::string path = (fs::path(output) / ".lock").string();
    // The lock belongs to the open file, so the kernel drops it however the runner ends, and a
    // leftover .lock file blocks nobody. O_CLOEXEC keeps started programs from inheriting the
    // descriptor and holding the lock longer.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return base::Errorf("could not open %s: %s", path, std::strerror(errno));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return base::Errorf("the league in %s is being played by another runner", output);
    }
    return std::unique_ptr<OutputLock>(new OutputLock(fd));
  }
  ~OutputLock() { ::close(fd_); }

 private:
  explicit OutputLock(int fd) : fd_(fd) {}
  int fd_;
};

// Writes beside the target and renames over it, so a reader finds the old text or the new one, not
// half of it. The flush comes before the test so that errors of buffered output are seen too.
base::Error WriteReplacing(const std::string& path, const std::string& text) {
  const std::string temp = path + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc | std::ios::binary);
    out << text;
    out.flush();
    if (!out) return base::Errorf("could not write %s", temp);
  }
  std::error_code ec;
  fs::rename(temp, path, ec);
  if (ec) return base::Errorf("could not write %s: %s", path, ec.message());
  return {};
}

// The table from every settled result in the output folder.
base::Error WriteStandings(const League& league, const std::vector<ScheduledMatch>& schedule) {
  std::vector<ScheduledMatch> played;
  std::vector<result::MatchResult> results;
  std::vector<std::string> failed;
  for (const ScheduledMatch& m : schedule) {
    // A result wins over a failure mark. A match with neither is in no list and shows only in the
    // total.
    if (auto r = FinalResult(league, m)) {
      played.push_back(m);
      results.push_back(std::move(*r));
    } else if (std::error_code ec; fs::exists(FolderOf(league, m).failed, ec)) {
      failed.push_back(m.id);
    }
  }
  const std::vector<Standing> table = ComputeStandings(league, played, results);
  if (base::Error err =
          WriteReplacing((fs::path(league.output) / "standings.json").string(), StandingsJson(table).dump(2) + "\n")) {
    return err;
  }
  const std::string md = StandingsMarkdown(table, played.size(), schedule.size(), failed);
  if (base::Error err = WriteReplacing((fs::path(league.output) / "standings.md").string(), md)) return err;
  std::printf("\n%s\nstandings: %s/standings.md, %s/standings.json\n", md.c_str(), league.output.c_str(),
              league.output.c_str());
  std::fflush(stdout);
  return {};
}

// One task of a Slurm job array: the match at `command.task`.
int RunTask(const League& league, const std::vector<ScheduledMatch>& schedule, int task, const base::Logger& global) {
  if (task < 0 || task >= static_cast<int>(schedule.size())) {
    global.Error("no such match in the league", {{"task", task}, {"matches", schedule.size()}});
    return kRefused;
  }
  const ScheduledMatch& match = schedule[task];
  // A task started again for a match already settled ends at once with success.
  if (FinalResult(league, match)) return 0;
  const MatchFolder folder = FolderOf(league, match);
  std::error_code ec;
  fs::create_directories(folder.dir, ec);
  if (const char* job = std::getenv("SLURM_JOB_ID"); job != nullptr) {
    std::ofstream(folder.slurm_job, std::ios::trunc) << job << "\n";
  }
  Interruption interruption;
  PortPool ports;
  PlayEnvironment env;
  env.kavex_binary = ThisProgram();
  env.interrupt = interruption.Context();
  env.ports = &ports;
  const MatchOutcome outcome = PlayMatch(league, match, env);
  switch (outcome.status) {
    case MatchStatus::kPlayed:
      return 0;
    case MatchStatus::kInterrupted:
      return kInterrupted;
    case MatchStatus::kFailed:
      global.Error("the match failed", {{"match", match.id}, {"error", outcome.error}});
      return 1;
  }
  return 1;
}

void PlayLocally(const League& league, const std::vector<ScheduledMatch>& pending, const base::ContextPtr& interrupt,
                 Progress& progress) {
  PortPool ports;
  PlayEnvironment env;
  env.kavex_binary = ThisProgram();
  env.interrupt = interrupt;
  env.ports = &ports;
  // Each `next++` hands an index to exactly one worker, so a free worker takes the next match
  // whatever the others do.
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  const size_t count = std::min<size_t>(pending.size(), static_cast<size_t>(league.parallel));
  for (size_t w = 0; w < count; w++) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < pending.size() && !interrupt->IsDone(); i = next++) {
        progress.Finished(pending[i], PlayMatch(league, pending[i], env));
      }
    });
  }
  // The workers hold references to locals of this function, so it must not return before they end.
  for (std::thread& t : workers) t.join();
}

}  // namespace

int RunLeague(const LeagueCommand& command, const base::Logger& global) {
  // hardware_concurrency may return 0 when the number is unknown; then 1 is passed.
  const unsigned processors = std::thread::hardware_concurrency();
  auto loaded = LoadLeague(command.file, command.output, processors == 0 ? 1 : static_cast<int>(processors));
  if (!loaded.ok()) {
    global.Error("league refused", {{"error", loaded.error()}});
    return kRefused;
  }
  const League& league = *loaded;
  const std::vector<ScheduledMatch> schedule = Schedule(league);
  // Comes before the lock, so that tasks of one job array can run side by side and while a runner
  // holds the folder.
  if (command.task >= 0) return RunTask(league, schedule, command.task, global);
  if (command.executor != "local" && command.executor != "slurm") {
    global.Error("league refused",
                 {{"error", base::Sprintf("unknown executor %q (local or slurm)", command.executor)}});
    return kRefused;
  }

  std::error_code ec;
  fs::create_directories(league.output, ec);
  if (ec) {
    global.Error("league refused", {{"error", base::Sprintf("could not create %s: %s", league.output, ec.message())}});
    return kRefused;
  }
  auto lock = OutputLock::Take(league.output);
  if (!lock.ok()) {
    global.Error("league refused", {{"error", lock.error()}});
    return kRefused;
  }

  // Collected under the lock, so a second runner cannot pick the same matches. A match marked as
  // failed but without a final result is played again.
  std::vector<ScheduledMatch> pending;
  for (const ScheduledMatch& m : schedule) {
    if (!FinalResult(league, m)) pending.push_back(m);
  }
  const size_t done_before = schedule.size() - pending.size();
  std::printf("league: %zu matches, %zu with a result, %zu to play (%s, %d at a time), into %s\n", schedule.size(),
              done_before, pending.size(), command.executor.c_str(), league.parallel, league.output.c_str());
  std::fflush(stdout);

  Interruption interruption;
  Progress progress(league, schedule.size(), done_before, pending.size());
  base::Error run_err;
  if (command.executor == "slurm") {
    SlurmOptions options;
    options.kavex_binary = ThisProgram();
    options.interrupt = interruption.Context();
    run_err = RunOnSlurm(league, pending, options,
                         [&progress](const ScheduledMatch& m, const MatchOutcome& o) { progress.Finished(m, o); });
    if (run_err) global.Error("the Slurm run failed", {{"error", run_err}});
  } else {
    PlayLocally(league, pending, interruption.Context(), progress);
  }
  const std::vector<std::string> failed = progress.Failed();
  // Done also after an interruption or a failed Slurm run, so that the finished matches reach the
  // table.
  if (base::Error err = WriteStandings(league, schedule)) {
    global.Error("could not write the standings", {{"error", err}});
    return 1;
  }
  if (interruption.Context()->IsDone()) return kInterrupted;
  return failed.empty() && !run_err ? 0 : 1;
}

}  // namespace kavex::league
