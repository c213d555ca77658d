/*
 * Turns the text of a league file into a checked League, or into an error that says where the file
 * is wrong. LoadLeague reads the file and hands its text to ParseLeague, which makes the path
 * absolute and wraps errors from Parse with the path as the caller gave it. Parse goes through the
 * keys in order and stops at the first error, so a League comes back only when the checks have
 * passed. The helpers return either a value or an error and keep no state between calls.
 */
#include "league/league_file.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "base/format.h"

namespace kavex::league {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// An absolute path replaces the base, a relative one is joined to it: "out" under
// "/leagues/spring" becomes "/leagues/spring/out". The cleanup of "." and ".." works on the text
// alone, so the path need not exist yet.
std::string Absolute(const fs::path& base, const std::string& path) {
  const fs::path p(path);
  return (p.is_absolute() ? p : base / p).lexically_normal().string();
}

// Refuses a key of `object` that is not in `known`; `where` prefixes the
// message ("" for the top level, "teams[2]: " for a team).
base::Error CheckKeys(const json& object, const std::vector<std::string>& known, const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) != known.end()) continue;
    std::string list;
    for (const std::string& k : known) list += (list.empty() ? "" : ", ") + k;
    return base::Errorf("%sunknown key %q (expected %s)", where, key, list);
  }
  return {};
}

// An empty list passes here; a caller that needs at least one entry, as Team does, checks that
// itself.
base::Result<std::vector<std::string>> Texts(const json& value, const std::string& key) {
  if (!value.is_array()) return base::Errorf("%q must be a list of texts", key);
  std::vector<std::string> out;
  for (const json& v : value) {
    if (!v.is_string()) return base::Errorf("%q must be a list of texts", key);
    out.push_back(v.get<std::string>());
  }
  return out;
}

base::Result<int> Count(const json& doc, const std::string& key, int fallback) {
  auto it = doc.find(key);
  if (it == doc.end()) return fallback;
  // The type test comes first, so 1.5 is refused before it could be cut to 1. The upper bound of
  // 1000000 keeps the cast to int below from changing the value.
  if (!it->is_number_integer() || it->get<int64_t>() < 1 || it->get<int64_t>() > 1000000) {
    return base::Errorf("%q must be a whole number of at least 1, not %s", key, it->dump());
  }
  return static_cast<int>(it->get<int64_t>());
}

base::Result<TeamEntry> Team(const json& entry, size_t index, const fs::path& base) {
  const std::string where = base::Sprintf("teams[%d]", index);
  if (!entry.is_object()) return base::Errorf("%s must be an object with a \"name\" and a \"command\"", where);
  if (base::Error err = CheckKeys(entry, {"name", "command"}, where + ": ")) return err;
  auto name = entry.find("name");
  if (name == entry.end()) return base::Errorf("%s has no \"name\"", where);
  if (!name->is_string() || name->get<std::string>().empty()) {
    return base::Errorf("%s: \"name\" must be a non-empty text", where);
  }
  TeamEntry team;
  team.name = name->get<std::string>();
  // From here on messages carry the name as well as the index, as in teams[1] ("B").
  const std::string named = base::Sprintf("%s (%q)", where, team.name);
  auto command = entry.find("command");
  if (command == entry.end()) return base::Errorf("%s has no \"command\"", named);
  auto argv = Texts(*command, "command");
  if (!argv.ok()) return base::Wrap(argv.error(), named);
  if (argv->empty() || (*argv)[0].empty()) {
    return base::Errorf("%s: \"command\" must name a program (a non-empty list)", named);
  }
  team.command = std::move(argv).value();
  // Only a program with a slash is tied to the league file's folder: "build/bin/example_team"
  // becomes absolute, while "python3" stays as it is, to be looked up on PATH.
  if (team.command[0].find('/') != std::string::npos) team.command[0] = Absolute(base, team.command[0]);
  return team;
}

base::Error CheckPlayArgs(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    // Cuts "--grpc-port=5000" to "--grpc-port"; without a '=' find gives npos and substr keeps the
    // whole argument, so both spellings of a flag are caught.
    const std::string flag = arg.substr(0, arg.find('='));
    const auto& owned = RunnerPlayFlags();
    if (std::find(owned.begin(), owned.end(), flag) != owned.end()) {
      return base::Errorf("\"play_args\" may not hold %s: the runner sets it for every match", flag);
    }
  }
  return {};
}

base::Result<SlurmSettings> Slurm(const json& value) {
  if (!value.is_object()) return base::Error::New("\"slurm\" must be an object");
  if (base::Error err = CheckKeys(value, {"partition", "sbatch_args"}, "slurm: ")) return err;
  SlurmSettings s;
  if (auto p = value.find("partition"); p != value.end()) {
    if (!p->is_string()) return base::Error::New("slurm: \"partition\" must be a text");
    s.partition = p->get<std::string>();
  }
  if (auto a = value.find("sbatch_args"); a != value.end()) {
    auto args = Texts(*a, "sbatch_args");
    if (!args.ok()) return base::Wrap(args.error(), "slurm");
    s.sbatch_args = std::move(args).value();
  }
  return s;
}

base::Result<League> Parse(const std::string& text, const fs::path& file, const std::string& output,
                           int default_parallel) {
  json doc;
  // Malformed text makes json::parse throw; it becomes an error here, so that callers have only
  // the Result to check.
  try {
    doc = json::parse(text);
  } catch (const json::parse_error& e) {
    return base::Errorf("not a JSON document: %s", e.what());
  }
  if (!doc.is_object()) return base::Error::New("not a JSON object");
  if (base::Error err = CheckKeys(doc, {"teams", "rounds", "parallel", "output", "play_args", "slurm"}, "")) {
    return err;
  }
  League league;
  league.file = file.string();
  league.base_dir = file.parent_path().string();
  const fs::path base = file.parent_path();

  auto teams = doc.find("teams");
  if (teams == doc.end()) return base::Error::New("missing key \"teams\"");
  if (!teams->is_array()) return base::Error::New("\"teams\" must be a list of teams");
  // Names must differ as written and also after FolderSafe: "A/" and "A_" are two names but one
  // folder name, "A_".
  std::set<std::string> names, folders;
  for (size_t i = 0; i < teams->size(); i++) {
    auto team = Team((*teams)[i], i, base);
    if (!team.ok()) return team.error();
    if (!names.insert(team->name).second) return base::Errorf("\"teams\": the name %q is given twice", team->name);
    if (!folders.insert(FolderSafe(team->name)).second) {
      return base::Errorf("\"teams\": the names %q and another one make the same folder name %q", team->name,
                          FolderSafe(team->name));
    }
    league.teams.push_back(std::move(team).value());
  }
  if (league.teams.size() < 2) return base::Error::New("\"teams\" must hold at least two teams");

  auto rounds = Count(doc, "rounds", 1);
  if (!rounds.ok()) return rounds.error();
  league.rounds = *rounds;
  // Count checks only a number from the file, not its fallback, so a default of 0 is raised to 1
  // here.
  auto parallel = Count(doc, "parallel", std::max(1, default_parallel));
  if (!parallel.ok()) return parallel.error();
  league.parallel = *parallel;

  // With the flag set, the file's "output" is not read at all. The flag resolves against the
  // working directory, the file's value against the league file's folder.
  if (!output.empty()) {
    league.output = fs::absolute(output).lexically_normal().string();
  } else if (auto out = doc.find("output"); out != doc.end()) {
    if (!out->is_string() || out->get<std::string>().empty()) return base::Error::New("\"output\" must be a path");
    league.output = Absolute(base, out->get<std::string>());
  } else {
    return base::Error::New("missing key \"output\" (or give --output)");
  }

  if (auto args = doc.find("play_args"); args != doc.end()) {
    auto texts = Texts(*args, "play_args");
    if (!texts.ok()) return texts.error();
    if (base::Error err = CheckPlayArgs(*texts)) return err;
    league.play_args = std::move(texts).value();
  }
  if (auto slurm = doc.find("slurm"); slurm != doc.end()) {
    auto s = Slurm(*slurm);
    if (!s.ok()) return s.error();
    league.slurm = std::move(s).value();
  }
  return league;
}

}  // namespace

const std::vector<std::string>& RunnerPlayFlags() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const std::vector<std::string> flags = {"--grpc-port",   "--http-port",   "--headless", "--exit-when-over",
                                                 "--result-path", "--record-path", "--uuid"};
  return flags;
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two underscores. Different names can
// give the same result, which is why Parse compares the results as well.
std::string FolderSafe(const std::string& name) {
  std::string out;
  for (char c : name) {
    const bool safe =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    out += safe ? c : '_';
  }
  // The search also finds nothing in an empty name, which becomes "_".
  if (out.find_first_not_of('.') == std::string::npos) out = "_" + out;  // never "." or ".."
  return out;
}

base::Result<League> ParseLeague(const std::string& text, const std::string& path, const std::string& output,
                                 int default_parallel) {
  // Made absolute before its parent is taken: a bare "league.json" has an empty parent, which
  // would leave relative paths tied to no folder.
  const fs::path file = fs::absolute(path).lexically_normal();
  auto league = Parse(text, file, output, default_parallel);
  if (!league.ok()) return base::Wrap(league.error(), base::Sprintf("invalid league file %s", path));
  return league;
}

base::Result<League> LoadLeague(const std::string& path, const std::string& output, int default_parallel) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Errorf("could not read the league file %s", path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseLeague(text.str(), path, output, default_parallel);
}

}  // namespace kavex::league
