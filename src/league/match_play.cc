/*
 * Plays one match by running a server and two teams as child processes, and tells whether it was
 * played, failed or was interrupted. PlayMatch clears the match's folder, takes a port from the
 * PortPool and lets PlayOnce try, at most twice. PlayOnce starts the server, waits until its port
 * answers, starts both teams, waits for the server to end and reads the result file it wrote. The
 * result comes through that file alone, so an old one has to be gone before each attempt. The pool
 * is locked because matches on several threads can share it.
 */
#include "league/match_play.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "league/child_process.h"

namespace kavex::league {
namespace {

namespace fs = std::filesystem;

// A port the kernel considers free on every interface (the server listens
// on all of them).
int FreePort() {
  // Closed on exec, so that a child started by another thread at this moment does not inherit the
  // socket and keep the port bound.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  int port = 0;
  socklen_t len = sizeof(addr);
  // The port in addr is still 0, which asks the kernel to pick one; getsockname then reads its
  // choice. Closing the socket frees the port again, so PortPool has to remember which numbers are
  // in use.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool PortAnswers(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// One line from the runner into a child's log.
void Note(const std::string& log, const std::string& text) {
  std::ofstream(log, std::ios::app) << "kavex league: " << text << "\n";
}

void Remove(const std::string& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// What a server that could not play leaves behind, so that the next attempt
// (or run) starts clean. The logs are kept and appended to.
void ClearAttempt(const MatchFolder& f) {
  Remove(f.record);
  // PlayOnce reads this path once the server has ended, so a file from an earlier attempt would
  // pass for a new result.
  Remove(f.result);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(f.dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("result.json.tmp-", 0) == 0) fs::remove(entry.path(), ec);
  }
}

// Waits until the server's port answers: true; false when it ended, did not
// answer within the limit, or the league was interrupted.
bool WaitReady(ChildProcess& server, int port, const PlayEnvironment& env) {
  const base::TimePoint deadline = base::Clock::now() + env.server_ready_limit;
  while (base::Clock::now() < deadline && !env.interrupt->IsDone()) {
    if (PortAnswers(port)) return true;
    // Serves as the pause between two tries and also notices when the server has ended, so a crash
    // at start does not use up the whole limit.
    if (server.Wait(std::chrono::milliseconds(50))) return false;
  }
  return false;
}

std::unique_ptr<ChildProcess> StartTeam(const League& league, const TeamEntry& team, const char* side, int port,
                                        const std::string& log) {
  SpawnOptions options;
  options.argv = team.command;
  options.argv.insert(options.argv.end(), {"--server", base::Sprintf("127.0.0.1:%d", port), "--side", side});
  options.cwd = league.base_dir;
  options.log_path = log;
  auto child = ChildProcess::Spawn(options);
  if (!child.ok()) {
    // Left to the server: the side stays empty and the result blames it.
    Note(log, base::Sprintf("could not start the %s team %q: %s", side, team.name, child.error().Message()));
    return nullptr;
  }
  return std::move(child).value();
}

// PlayOnce sets just one of the three: the interrupt flag, a final result, or the text of an error
// that lets PlayMatch try again.
struct Attempt {
  bool interrupted = false;
  std::optional<result::MatchResult> result;
  std::string error;
};

Attempt PlayOnce(const League& league, const ScheduledMatch& match, const PlayEnvironment& env, const MatchFolder& f,
                 int port) {
  Attempt attempt;
  SpawnOptions server_options;
  server_options.argv = {env.kavex_binary, "play"};
  server_options.argv.insert(server_options.argv.end(), league.play_args.begin(), league.play_args.end());
  server_options.argv.insert(server_options.argv.end(),
                             {"--headless", "--exit-when-over", "--grpc-port", std::to_string(port), "--record-path",
                              f.record, "--result-path", f.result, "--uuid", match.id});
  server_options.env = {{"HOME_TEAM_NAME", league.teams[match.home].name},
                        {"AWAY_TEAM_NAME", league.teams[match.away].name}};
  server_options.cwd = league.base_dir;
  server_options.log_path = f.server_log;
  auto server = ChildProcess::Spawn(server_options);
  if (!server.ok()) {
    attempt.error = "the match server could not be started: " + server.error().Message();
    return attempt;
  }
  if (!WaitReady(**server, port, env)) {
    const int status = (*server)->Terminate(std::chrono::seconds(2));
    // WaitReady gives false for an interrupt too; only a real failure to start may count as an
    // error and lead to another attempt.
    if (env.interrupt->IsDone()) {
      attempt.interrupted = true;
    } else {
      attempt.error = "the match server did not start (" + DescribeStatus(status) + ")";
    }
    return attempt;
  }
  // The teams start only now that the port answers, so they have a server to connect to. A null
  // pointer means a team did not start; the match goes on without it.
  std::unique_ptr<ChildProcess> home = StartTeam(league, league.teams[match.home], "home", port, f.home_log);
  std::unique_ptr<ChildProcess> away = StartTeam(league, league.teams[match.away], "away", port, f.away_log);

  std::optional<int> status;
  // Wait gives no value while the server still runs, so an interrupt is noticed within about 100
  // ms.
  while (!(status = (*server)->Wait(std::chrono::milliseconds(100)))) {
    if (env.interrupt->IsDone()) {
      // In order: the server ends the match, tells the teams and writes its
      // result; only then are the teams ended.
      (*server)->Signal(SIGTERM);
      status = (*server)->Wait(env.server_stop_grace);
      if (!status) status = (*server)->Terminate(base::Duration::zero());
      attempt.interrupted = true;
      break;
    }
  }
  // Both teams are signalled before either is waited for, so that they shut down side by side
  // instead of one after the other.
  for (auto* team : {home.get(), away.get()}) {
    if (team != nullptr) team->Signal(SIGTERM);
  }
  for (auto* team : {home.get(), away.get()}) {
    if (team != nullptr) team->Terminate(env.team_grace);
  }
  if (attempt.interrupted) return attempt;

  // The status has a value here: the loop ends either with one or through the interrupt, which has
  // returned above.
  auto read = result::ReadResultFile(f.result);
  if (read.ok() && IsFinal(*read)) {
    attempt.result = std::move(read).value();
  } else if (read.ok()) {
    attempt.error = "the match server was stopped from outside (" + DescribeStatus(*status) + ")";
  } else {
    attempt.error = "the match server ended without a result (" + DescribeStatus(*status) + ")";
  }
  return attempt;
}

}  // namespace

MatchFolder FolderOf(const League& league, const ScheduledMatch& match) {
  const fs::path dir = fs::path(league.output) / match.id;
  auto in = [&dir](const char* name) { return (dir / name).string(); };
  // The values fill the fields of MatchFolder by position, so their order must follow its
  // declaration; all are strings, and a swap would still compile.
  return {dir.string(),   in("match.kavex"), in("result.json"), in("server.log"),
          in("home.log"), in("away.log"),    in("failed.json"), in("slurm_job")};
}

// A file that cannot be read, or whose result is not final, counts the same as no file.
std::optional<result::MatchResult> FinalResult(const League& league, const ScheduledMatch& match) {
  const MatchFolder f = FolderOf(league, match);
  std::error_code ec;
  if (!fs::exists(f.result, ec)) return std::nullopt;
  auto read = result::ReadResultFile(f.result);
  if (!read.ok() || !IsFinal(*read)) return std::nullopt;
  return std::move(read).value();
}

int PortPool::Take() {
  // The kernel may offer a number that another match has taken but not yet bound; insert then
  // fails and a new one is asked for. After 50 tries the answer is 0, which costs PlayMatch one
  // attempt.
  for (int tries = 0; tries < 50; tries++) {
    const int port = FreePort();
    if (port == 0) continue;
    absl::MutexLock lock(&mu_);
    if (taken_.insert(port).second) return port;
  }
  return 0;
}

void PortPool::Give(int port) {
  absl::MutexLock lock(&mu_);
  taken_.erase(port);
}

MatchOutcome PlayMatch(const League& league, const ScheduledMatch& match, const PlayEnvironment& env) {
  MatchOutcome outcome;
  const MatchFolder f = FolderOf(league, match);
  std::error_code ec;
  fs::create_directories(f.dir, ec);
  if (ec) {
    outcome.error = base::Sprintf("could not create %s: %s", f.dir, ec.message());
    return outcome;
  }
  // What an earlier, unfinished run of this match left.
  ClearAttempt(f);
  Remove(f.failed);
  // Logs are removed only here, before the first attempt; a second attempt adds to the lines of
  // the first.
  for (const std::string& log : {f.server_log, f.home_log, f.away_log}) Remove(log);

  constexpr int kAttempts = 2;
  std::string error;
  for (int n = 1; n <= kAttempts; n++) {
    if (env.interrupt->IsDone()) {
      outcome.status = MatchStatus::kInterrupted;
      return outcome;
    }
    if (n > 1) {
      for (const std::string& log : {f.server_log, f.home_log, f.away_log}) {
        Note(log, base::Sprintf("attempt %d, after: %s", n, error));
      }
    }
    const int port = env.ports->Take();
    if (port == 0) {
      error = "no free port for the match server";
      continue;
    }
    Attempt attempt = PlayOnce(league, match, env, f, port);
    // Given back only after PlayOnce, which does not return while its server is still in play.
    env.ports->Give(port);
    if (attempt.interrupted) {
      outcome.status = MatchStatus::kInterrupted;
      return outcome;
    }
    if (attempt.result) {
      outcome.status = MatchStatus::kPlayed;
      outcome.result = std::move(attempt.result);
      return outcome;
    }
    error = attempt.error;
    // Also done after the last attempt, so a failed match leaves no result file beside its failure
    // record.
    ClearAttempt(f);
  }
  outcome.status = MatchStatus::kFailed;
  outcome.error = error;
  const nlohmann::json failed = {
      {"match", match.id}, {"error", error}, {"attempts", kAttempts}, {"at", result::NowRfc3339()}};
  std::ofstream(f.failed, std::ios::trunc) << failed.dump(2) << "\n";
  return outcome;
}

std::string ThisProgram() {
  std::error_code ec;
  // The link holds the absolute path of the running program, which stays right whatever folder a
  // child is started in; the bare name is used when the link cannot be read.
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("kavex") : self.string();
}

}  // namespace kavex::league
