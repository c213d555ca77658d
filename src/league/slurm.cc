/*
 * Hands the pending matches to Slurm as one job array and reports each of them as its task leaves
 * the queue. RunOnSlurm writes the batch script, submits it with sbatch, then polls squeue and
 * keeps the indices not yet reported in one set. Slurm only tells when a task is over; how the
 * match went is read by Ended from the files in the match's folder, with sacct asked for a reason
 * when those files give none.
 */
#include "league/slurm.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>
#include <absl/strings/strip.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "base/format.h"
#include "league/child_process.h"

namespace kavex::league {
namespace {

namespace fs = std::filesystem;

// A text the shell takes as one word, whatever it holds.
std::string ShellQuote(const std::string& text) {
  // Inside single quotes the shell expands nothing, but a single quote cannot stand there itself.
  // Each one closes the word, adds an escaped quote and opens the word again: it's becomes
  // 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return std::string(absl::StripAsciiWhitespace(line));
}

// The states in which a task has not ended yet.
bool Active(const std::string& state) {
  // A state that is not in this list counts as ended, and RunOnSlurm then reports the match at
  // once and stops following it.
  static const std::set<std::string> active = {"PENDING",   "RUNNING",       "CONFIGURING", "COMPLETING", "SUSPENDED",
                                               "REQUEUED",  "REQUEUE_HOLD",  "REQUEUE_FED", "RESIZING",   "SIGNALING",
                                               "STAGE_OUT", "RESV_DEL_HOLD", "STOPPED"};
  return active.count(state) > 0;
}

// The array's tasks that have not ended, by index; nothing when squeue
// fails (the controller is busy, or the job is unknown: ended long ago).
std::optional<std::set<int>> ActiveTasks(const std::string& job) {
  // -r prints one line per array task. Without it waiting tasks share a line with a range of
  // indices, which the number parsing below would drop. %K is the array index and %T the state's
  // long name, so a line reads "3|RUNNING".
  auto out = RunCommand({"squeue", "-h", "-r", "-j", job, "-o", "%K|%T"});
  // No value means "unknown", while an empty set means that every task has ended. RunOnSlurm
  // depends on the difference: the one is tried again, the other settles all that is left.
  if (!out.ok() || !out->Succeeded()) return std::nullopt;
  std::set<int> active;
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(out->out, '\n', absl::SkipWhitespace()))) {
    std::vector<std::string> parts = absl::StrSplit(line, '|');
    int index = 0;
    if (parts.size() == 2 && absl::SimpleAtoi(parts[0], &index) &&
        Active(std::string(absl::StripAsciiWhitespace(parts[1])))) {
      active.insert(index);
    }
  }
  return active;
}

// How Slurm says the task of this match ended ("FAILED, exit code 1:0"),
// from the job id the task left in its folder; empty when nobody knows.
std::string SlurmEnd(const League& league, const ScheduledMatch& match) {
  std::ifstream in(FolderOf(league, match).slurm_job);
  std::string job;
  // A task that never got as far as writing its job id leaves no file, so the read fails and there
  // is nothing to ask sacct about.
  if (!(in >> job) || job.empty()) return "";
  // Accounting data is asked first; the second pass runs when that command fails or has no line
  // for this job.
  for (bool completion : {false, true}) {
    // -X leaves out the job's steps, and JobIDRaw gives the plain job number instead of the array
    // form "<job>_<index>", so it can be compared with the id from the folder.
    std::vector<std::string> argv = {"sacct", "-n", "-P", "-X", "-j", job, "-o", "JobIDRaw,State,ExitCode"};
    if (completion) argv.insert(argv.begin() + 1, "-c");  // job-completion data, without accounting storage
    auto out = RunCommand(argv);
    if (!out.ok() || !out->Succeeded()) continue;
    for (const std::string& line : std::vector<std::string>(absl::StrSplit(out->out, '\n', absl::SkipWhitespace()))) {
      std::vector<std::string> parts = absl::StrSplit(line, '|');
      if (parts.size() == 3 && parts[0] == job) return base::Sprintf("%s, exit code %s", parts[1], parts[2]);
    }
  }
  return "";
}

// The order of the checks is the rule: a settled result counts even if the league was interrupted
// meanwhile, and only a match without one becomes interrupted or failed.
MatchOutcome Ended(const League& league, const ScheduledMatch& match, bool interrupted) {
  MatchOutcome outcome;
  if (auto result = FinalResult(league, match)) {
    outcome.status = MatchStatus::kPlayed;
    outcome.result = std::move(result);
    return outcome;
  }
  if (interrupted) {
    outcome.status = MatchStatus::kInterrupted;
    return outcome;
  }
  outcome.status = MatchStatus::kFailed;
  std::ifstream failed(FolderOf(league, match).failed);
  // A missing or broken failed.json gives a discarded value instead of an exception, and the
  // checks below then lead to the sacct branch.
  const auto doc = nlohmann::json::parse(failed, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_discarded() && doc.contains("error") && doc["error"].is_string()) {
    outcome.error = doc["error"].get<std::string>();
  } else {
    const std::string end = SlurmEnd(league, match);
    outcome.error = "the Slurm task ended without a result" + (end.empty() ? "" : " (" + end + ")");
  }
  return outcome;
}

}  // namespace

// exec puts the program in the shell's place, so its exit status is the task's. The paths are
// quoted here, but the task id stays in double quotes because the shell must expand it in each
// task.
std::string BatchScript(const League& league, const std::string& kavex_binary) {
  return "#!/bin/sh\n"
         "# Written by \"kavex league\": each task of the job array plays one match of the league.\n"
         "exec " +
         ShellQuote(kavex_binary) + " league " + ShellQuote(league.file) + " --output " + ShellQuote(league.output) +
         " --task \"$SLURM_ARRAY_TASK_ID\"\n";
}

std::string ArrayRanges(const std::vector<int>& indices) {
  std::string out;
  for (size_t i = 0; i < indices.size();) {
    // i is the start of a run and j its last member. From 0,1,2,3,5 the first run ends at j = 3
    // and gives "0-3"; the next starts at 5, where j stays equal to i, and gives "5".
    size_t j = i;
    while (j + 1 < indices.size() && indices[j + 1] == indices[j] + 1) j++;
    if (!out.empty()) out += ",";
    out += j == i ? std::to_string(indices[i]) : base::Sprintf("%d-%d", indices[i], indices[j]);
    i = j + 1;
  }
  return out;
}

base::Error RunOnSlurm(const League& league, const std::vector<ScheduledMatch>& pending, const SlurmOptions& options,
                       const std::function<void(const ScheduledMatch&, const MatchOutcome&)>& finished) {
  // Without this an empty list would ask sbatch for an array with no indices.
  if (pending.empty()) return {};
  const fs::path slurm_dir = fs::path(league.output) / "slurm";
  std::error_code ec;
  fs::create_directories(slurm_dir, ec);
  if (ec) return base::Errorf("could not create %s: %s", slurm_dir.string(), ec.message());
  const std::string script = (slurm_dir / "league.sh").string();
  {
    std::ofstream out(script, std::ios::trunc);
    out << BatchScript(league, options.kavex_binary);
    if (!out) return base::Errorf("could not write %s", script);
  }
  fs::permissions(script, fs::perms::owner_exec | fs::perms::group_exec, fs::perm_options::add, ec);

  std::vector<int> indices;
  // The pointers refer to the caller's vector, which must stay unchanged until this function
  // returns.
  std::map<int, const ScheduledMatch*> by_index;
  for (const ScheduledMatch& m : pending) {
    indices.push_back(m.index);
    by_index[m.index] = &m;
  }
  // With indices 0 to 3 and 5 and a parallel of 2 the array option reads "--array=0-3,5%2". In the
  // output name Slurm itself fills in %A, the array's job id, and %a, the task index.
  std::vector<std::string> argv = {"sbatch",
                                   "--parsable",
                                   "--job-name=kavex-league",
                                   "--array=" + ArrayRanges(indices) + "%" + std::to_string(league.parallel),
                                   "--cpus-per-task=1",
                                   "--chdir=" + slurm_dir.string(),
                                   "--output=" + (slurm_dir / "%A_%a.out").string()};
  if (!league.slurm.partition.empty()) argv.push_back("--partition=" + league.slurm.partition);
  argv.insert(argv.end(), league.slurm.sbatch_args.begin(), league.slurm.sbatch_args.end());
  // The script has to come last, since sbatch passes whatever follows it to the script as
  // arguments.
  argv.push_back(script);
  auto submitted = RunCommand(argv);
  if (!submitted.ok()) return base::Wrap(submitted.error(), "could not run sbatch");
  if (!submitted->Succeeded()) {
    return base::Errorf("sbatch refused the job array (%s): %s", DescribeStatus(submitted->status),
                        FirstLine(submitted->out));
  }
  // --parsable: "<job id>" or "<job id>;<cluster>".
  const std::string job = FirstLine(submitted->out).substr(0, FirstLine(submitted->out).find(';'));
  // The id goes into every squeue and scancel call below, so anything but digits ends here, before
  // the loop starts.
  if (job.empty() || job.find_first_not_of("0123456789") != std::string::npos) {
    return base::Errorf("sbatch gave no job id: %s", FirstLine(submitted->out));
  }
  std::printf("league: submitted to Slurm as job array %s (%zu tasks, at most %d at a time)\n", job.c_str(),
              pending.size(), league.parallel);
  std::fflush(stdout);

  // The indices not reported yet. Each one goes to `finished` once, either in the loop or in one
  // of the two sweeps over what is left.
  std::set<int> left(indices.begin(), indices.end());
  bool cancelled = false;
  base::TimePoint cancelled_at;
  int failures = 0;
  while (!left.empty()) {
    // scancel is sent once. The loop then goes on polling, so tasks that end after the cancel are
    // still reported one by one.
    if (!cancelled && options.interrupt->IsDone()) {
      RunCommand({"scancel", job});
      cancelled = true;
      cancelled_at = base::Clock::now();
    }
    if (cancelled && base::Clock::now() - cancelled_at > options.cancel_wait) break;
    std::optional<std::set<int>> active = ActiveTasks(job);
    if (!active) {
      // squeue forgets a job some minutes after its end; until then a
      // failure is the controller's, and is tried again.
      if (++failures >= 10) {
        // Ten failures in a row end the following; at the default poll that is about 18 seconds of
        // waiting. The matches left are still judged by their folders, so results already written
        // are kept.
        for (int index : left) finished(*by_index[index], Ended(league, *by_index[index], cancelled));
        return base::Errorf("squeue could not follow job %s", job);
      }
    } else {
      // Only failures in a row count; one good answer starts the count anew.
      failures = 0;
      for (auto it = left.begin(); it != left.end();) {
        if (active->count(*it)) {
          ++it;
          continue;
        }
        finished(*by_index[*it], Ended(league, *by_index[*it], cancelled));
        it = left.erase(it);
      }
    }
    if (left.empty()) break;
    base::WaitAny({options.interrupt}, options.poll);
    // The interrupt is already done by now and no longer holds WaitAny back, so this sleep keeps
    // the pace of the polling.
    if (cancelled) std::this_thread::sleep_for(options.poll);
  }
  // Only a cancelled array that outlasted cancel_wait leaves indices here. They are reported as
  // interrupted unless their folder holds a settled result.
  for (int index : left) finished(*by_index[index], Ended(league, *by_index[index], true));
  return {};
}

}  // namespace kavex::league
