/*
 * Gathers the outcome of one match from its events, writes it as a JSON document, and reads such a
 * document back with checks. OnSend folds events into result_ under mu_ and passes a game over to
 * Finish, which FinishWithoutGameOver also calls; the first call to get there settles the result
 * and later ones return early. Finish builds the text under the lock, writes the file outside it
 * and fires the signal last. In the other direction ReadResultFile parses the text and FromJson
 * checks it field by field, stopping at the first problem.
 */
#include "result/result_file.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "base/format.h"

namespace kavex::result {
namespace {

nlohmann::ordered_json TeamJson(const TeamResult& t) {
  return {{"name", t.name}, {"score", t.score}, {"players", t.players}};
}

// A side other than AWAY is written as HOME, so the output stays within the two words FromJson
// accepts.
std::string SideName(Team::Side side) { return side == Team::AWAY ? "AWAY" : "HOME"; }

// The value of `key` in `doc`, refused when missing or not of the kind
// `is_kind` accepts.
template <typename IsKind>
base::Result<const nlohmann::json*> Field(const nlohmann::json& doc, const std::string& key, const char* kind,
                                          IsKind is_kind) {
  auto it = doc.find(key);
  if (it == doc.end()) return base::Errorf("missing key %q", key);
  if (!is_kind(*it)) return base::Errorf("key %q must be %s", key, kind);
  // Points into `doc`, which must outlive the result.
  return &*it;
}

// The parser stores non-negative integers as unsigned, while a value set from a C++ int is signed,
// so both forms are accepted: 3 passes either way, -3 and 3.0 do not.
bool IsCount(const nlohmann::json& j) {
  return j.is_number_unsigned() || (j.is_number_integer() && j.get<int64_t>() >= 0);
}

base::Result<TeamResult> TeamFromJson(const nlohmann::json& doc, const std::string& key) {
  auto team = Field(doc, key, "an object", [](const nlohmann::json& j) { return j.is_object(); });
  if (!team.ok()) return team.error();
  TeamResult t;
  auto name = Field(**team, "name", "a text", [](const nlohmann::json& j) { return j.is_string(); });
  // Wrapping with `key` records which of the two teams the bad field belongs to.
  if (!name.ok()) return base::Wrap(name.error(), key);
  auto score = Field(**team, "score", "a whole number", IsCount);
  if (!score.ok()) return base::Wrap(score.error(), key);
  auto players = Field(**team, "players", "a whole number", IsCount);
  if (!players.ok()) return base::Wrap(players.error(), key);
  // The conversions come after the kind checks because get throws on a value of another type.
  t.name = (*name)->get<std::string>();
  t.score = (*score)->get<uint32_t>();
  t.players = (*players)->get<uint32_t>();
  return t;
}

// Takes the error number as an argument because errno may be overwritten by calls made before the
// message is built.
base::Error SystemError(const std::string& what, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", what, path, std::strerror(err));
}

}  // namespace

// Fixed width and one time zone, so two of these texts compare as strings in time order.
std::string NowRfc3339() { return absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::Now(), absl::UTCTimeZone()); }

nlohmann::ordered_json ToJson(const MatchResult& r) {
  nlohmann::ordered_json goals = nlohmann::ordered_json::array();
  for (const GoalResult& g : r.goals) {
    // A goal without a known scorer still gets its "number" key, with null as the value.
    goals.push_back({{"turn", g.turn},
                     {"side", SideName(g.side)},
                     {"number", g.number ? nlohmann::ordered_json(*g.number) : nlohmann::ordered_json(nullptr)}});
  }
  return {{"home", TeamJson(r.home)},
          {"away", TeamJson(r.away)},
          {"reason", EventGameOver::EndingReason_Name(r.reason)},
          {"blame", EventGameOver::BlameStop_Name(r.blame)},
          {"turns", r.turns},
          {"goals", std::move(goals)},
          {"started_at", r.started_at},
          {"ended_at", r.ended_at},
          {"record", r.record ? nlohmann::ordered_json(*r.record) : nlohmann::ordered_json(nullptr)},
          {"version", r.version},
          {"uuid", r.uuid}};
}

base::Result<MatchResult> FromJson(const nlohmann::json& doc) {
  if (!doc.is_object()) return base::Error::New("not a JSON object");
  MatchResult r;
  auto home = TeamFromJson(doc, "home");
  if (!home.ok()) return home.error();
  auto away = TeamFromJson(doc, "away");
  if (!away.ok()) return away.error();
  r.home = *home;
  r.away = *away;
  auto is_text = [](const nlohmann::json& j) { return j.is_string(); };
  auto reason = Field(doc, "reason", "an ending reason", is_text);
  if (!reason.ok()) return reason.error();
  // The kind check lets through any text; a word such as "LATE" is turned down here because it
  // names no ending reason.
  if (!EventGameOver::EndingReason_Parse((*reason)->get<std::string>(), &r.reason)) {
    return base::Errorf("key %q must be an ending reason", "reason");
  }
  auto blame = Field(doc, "blame", "a blame", is_text);
  if (!blame.ok()) return blame.error();
  if (!EventGameOver::BlameStop_Parse((*blame)->get<std::string>(), &r.blame)) {
    return base::Errorf("key %q must be a blame", "blame");
  }
  auto turns = Field(doc, "turns", "a whole number", IsCount);
  if (!turns.ok()) return turns.error();
  r.turns = (*turns)->get<uint32_t>();
  auto goals = Field(doc, "goals", "a list", [](const nlohmann::json& j) { return j.is_array(); });
  if (!goals.ok()) return goals.error();
  for (const nlohmann::json& g : **goals) {
    // The order matters: contains must come before the lookup, since operator[] on a const object
    // requires the key to exist.
    if (!g.is_object() || !g.contains("turn") || !IsCount(g["turn"]) || !g.contains("side") || !g["side"].is_string() ||
        (g["side"] != "HOME" && g["side"] != "AWAY")) {
      return base::Errorf("key %q must hold goals with a turn and a side", "goals");
    }
    GoalResult goal;
    goal.turn = g["turn"].get<uint32_t>();
    goal.side = g["side"] == "AWAY" ? Team::AWAY : Team::HOME;
    // Lenient, unlike turn and side: a missing, null or unsuitable number leaves the scorer
    // unknown.
    if (g.contains("number") && IsCount(g["number"])) goal.number = g["number"].get<uint32_t>();
    r.goals.push_back(goal);
  }
  for (auto [key, target] :
       {std::pair{"started_at", &r.started_at}, std::pair{"ended_at", &r.ended_at}, std::pair{"version", &r.version}}) {
    auto text = Field(doc, key, "a text", is_text);
    if (!text.ok()) return text.error();
    *target = (*text)->get<std::string>();
  }
  auto record =
      Field(doc, "record", "a path or null", [](const nlohmann::json& j) { return j.is_string() || j.is_null(); });
  if (!record.ok()) return record.error();
  // The key itself is required, but null passes the check and leaves r.record empty.
  if ((*record)->is_string()) r.record = (*record)->get<std::string>();
  // A missing or non-text uuid is not an error; the field just stays empty.
  if (auto uuid = doc.find("uuid"); uuid != doc.end() && uuid->is_string()) r.uuid = uuid->get<std::string>();
  return r;
}

base::Result<MatchResult> ReadResultFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("could not read the result file %s", path);
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions off, malformed or empty text yields a discarded value, which the next line
  // turns into an error.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Errorf("invalid result file %s: not a JSON document", path);
  auto result = FromJson(doc);
  if (!result.ok()) return base::Wrap(result.error(), base::Sprintf("invalid result file %s", path));
  return result;
}

// The answer holds for the moment of the call. WriteNewFileAtomically refuses an existing path
// again when it links the file.
base::Error CheckNewResultPath(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a symbolic link counts as existing even when its target is
  // gone.
  if (::lstat(path.c_str(), &st) == 0) {
    return base::Errorf("result file '%s' already exists - must be a new file", path);
  }
  // ENOENT also comes back when the parent directory is missing; the access check below catches
  // that case.
  if (errno != ENOENT) return SystemError("could not check the result file", path, errno);
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare name such as "result.json" has an empty parent, and access would fail on an empty path.
  if (parent.empty()) parent = ".";
  if (::access(parent.c_str(), W_OK | X_OK) != 0) {
    return SystemError("could not write the result file in", parent.string(), errno);
  }
  return {};
}

base::Error WriteNewFileAtomically(const std::string& path, const std::string& contents) {
  std::random_device random;
  // Built from `path` so that it lies in the same directory: a hard link cannot cross file
  // systems. The process id and random number keep concurrent writers apart, and O_EXCL below
  // refuses a name already taken.
  const std::string temp = base::Sprintf("%s.tmp-%d-%x", path, ::getpid(), random());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return SystemError("could not create", temp, errno);
  size_t written = 0;
  int err = 0;
  // write may take less than it was given: after 4096 of 10000 bytes the next round starts at
  // offset 4096 and asks for the remaining 5904. An interrupted call is simply repeated.
  while (written < contents.size()) {
    const ssize_t n = ::write(fd, contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    written += static_cast<size_t>(n);
  }
  // Has to precede the link, so that the final name refers to contents already flushed.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  // Closes after a failed write too, and keeps the first error rather than a later one.
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return SystemError("could not write", temp, err);
  }
  // link, unlike rename, never replaces a file that appeared meanwhile.
  const int linked = ::link(temp.c_str(), path.c_str());
  // Saved at once, because the unlink that follows may change errno. That unlink drops just the
  // temporary name; after a successful link the file lives on under `path`.
  const int link_err = errno;
  ::unlink(temp.c_str());
  if (linked != 0) {
    if (link_err == EEXIST) return base::Errorf("result file '%s' already exists - must be a new file", path);
    return SystemError("could not put in place", path, link_err);
  }
  return {};
}

ResultKeeper::ResultKeeper(Options options, base::Logger logger)
    : options_(std::move(options)), logger_(std::move(logger)) {
  absl::MutexLock lock(&mu_);
  // Reads options_ because the parameter has been moved from.
  result_.record = options_.record;
  result_.version = options_.version;
  result_.uuid = options_.uuid;
}

base::Error ResultKeeper::OnSend(const rules::EventFramePtr& event) {
  if (event == nullptr) return {};
  const GameEvent& message = event->Message();
  const GameSnapshot& snapshot = message.game_snapshot();
  // Carries the game over out of the locked block: Finish takes mu_ itself, and absl::Mutex cannot
  // be locked twice by one thread.
  std::optional<std::pair<EventGameOver::EndingReason, EventGameOver::BlameStop>> over;
  {
    absl::MutexLock lock(&mu_);
    // Keeps result_ equal to what Finish turned into text.
    if (finished_) return {};
    if (result_.started_at.empty()) result_.started_at = NowRfc3339();
    // Teams and turn are replaced from the snapshot of each event, so the score is the snapshot's
    // own and not a count of goals.
    result_.home = {snapshot.home_team().name(), static_cast<uint32_t>(snapshot.home_team().score()),
                    static_cast<uint32_t>(snapshot.home_team().players_size())};
    result_.away = {snapshot.away_team().name(), static_cast<uint32_t>(snapshot.away_team().score()),
                    static_cast<uint32_t>(snapshot.away_team().players_size())};
    result_.turns = snapshot.turn();
    // A snapshot without a holder leaves the last one in place, so a player still gets the goal
    // after the ball has left him.
    if (snapshot.ball().has_holder()) {
      lastHolder_ = {snapshot.ball().holder().team_side(), snapshot.ball().holder().number()};
    }
    if (message.has_goal()) {
      GoalResult goal;
      // The turn counter has moved on when the goal is announced.
      goal.turn = snapshot.turn() > 0 ? snapshot.turn() - 1 : 0;
      goal.side = message.goal().side();
      // With HOME-9 as last holder, a goal for HOME gets number 9 and a goal for AWAY gets none.
      if (lastHolder_ && lastHolder_->first == goal.side) goal.number = lastHolder_->second;
      result_.goals.push_back(goal);
    } else if (message.has_state_change() && message.state_change().new_state() == GameSnapshot::GET_READY) {
      lastHolder_.reset();  // a kick-off
    } else if (message.has_game_over()) {
      over = {message.game_over().reason(), message.game_over().blame()};
    }
  }
  if (over) Finish(over->first, over->second);
  // A failed write is not reported here; it is kept for WriteError().
  return {};
}

void ResultKeeper::FinishWithoutGameOver() { Finish(EventGameOver::EXTERNAL_REQUEST, EventGameOver::NORMAL); }

void ResultKeeper::Finish(EventGameOver::EndingReason reason, EventGameOver::BlameStop blame) {
  std::string text;
  {
    absl::MutexLock lock(&mu_);
    // The losing caller returns at once, possibly before the file is written; GameOver() tells
    // when that is done.
    if (finished_) return;
    finished_ = true;
    result_.reason = reason;
    result_.blame = blame;
    result_.ended_at = NowRfc3339();
    // No event ever arrived, so the match starts and ends at the same time.
    if (result_.started_at.empty()) result_.started_at = result_.ended_at;
    // Made under the lock, while the slow file work below runs without it and does not hold up
    // Current().
    text = ToJson(result_).dump(2) + "\n";
  }
  if (!options_.path.empty()) {
    base::Error err = WriteNewFileAtomically(options_.path, text);
    if (err) {
      logger_.Error("could not write the result file", {{"path", options_.path}, {"error", err}});
      absl::MutexLock lock(&mu_);
      writeError_ = err;
    }
  }
  // Comes after writeError_ is set, so whoever waits for the signal can read the outcome of the
  // write.
  over_->Fire();
}

MatchResult ResultKeeper::Current() const {
  absl::MutexLock lock(&mu_);
  return result_;
}

base::Error ResultKeeper::WriteError() const {
  absl::MutexLock lock(&mu_);
  return writeError_;
}

}  // namespace kavex::result
