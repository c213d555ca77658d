/*
 * Defines the program's commands and flags with CLI11 and turns an argument list into a
 * ParseOutcome: a command to run, a help text to print, or an error with a usage hint.
 * DefineCommandLine comes first; its options keep references to the Configuration, which must stay
 * in place until parsing is done and must already hold its defaults, since the help quotes them.
 * ParseCommandLine then fills that Configuration through the option callbacks, which throw CLI11
 * errors that it catches and converts. LoadPlayerTokens is a separate step for after the parse, as
 * it reads the file that a flag named.
 */
#include "config/command_line.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "field/match.h"

namespace kavex::config {
namespace {

// Help in the usual form of command-line tools: description, usage, the
// sub-commands, the command's own flags and the flags it inherits.
class CommandHelp : public CLI::Formatter {
 public:
  // `inherited`: the flags of the parent commands that this command uses,
  // listed under "Global Flags"; all of them when absent.
  CommandHelp(std::string use, std::string long_description,
              std::optional<std::vector<std::string>> inherited = std::nullopt)
      : use_(std::move(use)), long_description_(std::move(long_description)), inherited_(std::move(inherited)) {}

  // Called by CLI11 whenever the help of `app` is wanted, without the need for a parse. The parts
  // are assembled top down, and a part with nothing to say is left out with its title. For the
  // play command the usage line reads "  kavex play [flags]"; for the root, which has
  // sub-commands, it reads "  kavex [command]".
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::ostringstream out;
    const std::string description = long_description_.empty() ? app->get_description() : long_description_;
    if (!description.empty()) out << description << "\n\n";
    const std::string path = CommandPath(app);
    // The filter that accepts everything is needed: without one, CLI11 returns the sub-commands
    // met in the parsed arguments instead of those defined.
    const auto subcommands = app->get_subcommands([](const CLI::App*) { return true; });
    out << "Usage:\n";
    if (subcommands.empty()) {
      out << "  " << path << Arguments() << " [flags]\n";
    } else {
      out << "  " << path << " [command]\n";
    }
    if (!subcommands.empty()) {
      out << "\nAvailable Commands:\n";
      size_t width = 0;
      // The longest name sets the column: with "version" (7 letters) as the longest, "play" is
      // followed by 7 - 4 + 3 = 6 blanks and "version" by 3.
      for (const auto* sub : subcommands) width = std::max(width, sub->get_name().size());
      for (const auto* sub : subcommands) {
        out << "  " << sub->get_name() << std::string(width - sub->get_name().size() + 3, ' ') << sub->get_description()
            << "\n";
      }
    }
    out << Section("Flags", app, true, std::nullopt);
    // The root has no parent, so its help gets no "Global Flags"; the parents' own help flags are
    // left out because the command's section already shows one.
    for (const CLI::App* parent = app->get_parent(); parent != nullptr; parent = parent->get_parent()) {
      out << Section("Global Flags", parent, false, inherited_);
    }
    if (!subcommands.empty()) {
      out << "\nUse \"" << path << " [command] --help\" for more information about a command.\n";
    }
    return out.str();
  }

 private:
  // Walks up to the root and puts each parent's name in front, so "play" becomes "kavex play".
  static std::string CommandPath(const CLI::App* app) {
    std::string path = app->get_name();
    for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) path = p->get_name() + " " + path;
    return path;
  }

  // What the use line says after the command's name ("[source file]").
  std::string Arguments() const {
    // The blank stays in the result, so that it can be appended to the path as it is: "replay
    // [source file]" gives " [source file]", and "play" gives an empty string.
    const auto blank = use_.find(' ');
    return blank == std::string::npos ? std::string() : use_.substr(blank);
  }

  // Formats the options of `app` as a titled, two-column block, or returns an empty string when no
  // option is left to show. `only` restricts the block to the long names it holds; absent means no
  // restriction, while an empty list lets nothing through.
  static std::string Section(const std::string& title, const CLI::App* app, bool with_help,
                             const std::optional<std::vector<std::string>>& only) {
    std::vector<std::pair<std::string, std::string>> rows;
    for (const CLI::Option* opt : app->get_options()) {
      // Positional arguments are options too for CLI11; the usage line already shows them.
      if (opt->get_positional()) continue;
      const bool is_help = opt == app->get_help_ptr();
      if (is_help && !with_help) continue;
      // Names are compared without their dashes, as CLI11 stores them, and by the first long name;
      // with a list given, an option that has no long name is dropped.
      if (only && (opt->get_lnames().empty() ||
                   std::find(only->begin(), only->end(), opt->get_lnames().front()) == only->end())) {
        continue;
      }
      std::string left;
      for (const auto& s : opt->get_snames()) left += "-" + s + ", ";
      // Four blanks take the place of "-h, ", so that the long names line up whether or not a flag
      // has a short one.
      if (left.empty()) left = "    ";
      for (const auto& l : opt->get_lnames()) left += "--" + l;
      if (!opt->get_type_name().empty()) left += " " + opt->get_type_name();
      // Line ends at the close of a description are cut so that the default follows its last word;
      // the help of "starting-mode" ends with one.
      std::string right = opt->get_description();
      while (!right.empty() && right.back() == '\n') right.pop_back();
      const std::string def = opt->get_default_str();
      // An empty, "0" or "false" default is not worth a mention. Others are appended, in quotes
      // for the type "string": the speed of a replay shows (default 1).
      if (!def.empty() && def != "0" && def != "false") {
        right += opt->get_type_name() == "string" ? " (default \"" + def + "\")" : " (default " + def + ")";
      }
      rows.emplace_back("  " + left, right);
    }
    if (rows.empty()) return {};
    size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    std::ostringstream out;
    out << "\n" << title << ":\n";
    for (const auto& [left, right] : rows) {
      out << left << std::string(width - left.size() + 3, ' ');
      bool first = true;
      // A description may span lines, as that of "timer-mode" does. Its further lines are indented
      // by width + 3 blanks, which puts them under the start of the first.
      for (const std::string& line : std::vector<std::string>(absl::StrSplit(right, '\n'))) {
        if (!first) out << "\n" << std::string(width + 3, ' ');
        out << line;
        first = false;
      }
      out << "\n";
    }
    return out.str();
  }

  const std::string use_;
  const std::string long_description_;
  // Absent lists every flag of the parents; an empty list hides them all.
  const std::optional<std::vector<std::string>> inherited_;
};

// Leaves the parse by an exception that ParseCommandLine turns into the outcome's error. Port
// 70000, for example, yields: invalid argument "70000" for "--grpc-port" flag: value out of range.
// Callers rely on it not returning: they use the parsed value right after the check.
[[noreturn]] void Refuse(const std::string& flag, const std::string& text, const std::string& why) {
  throw CLI::ValidationError(base::Sprintf("invalid argument %q for %q flag: %s", text, "--" + flag, why));
}

// The program's name, as the help and the hints write it.
constexpr const char* kProgram = "kavex";

// The root's flags that each sub-command uses (the help of a sub-command lists
// only those); every one when a sub-command is not named here.
const std::map<std::string, std::vector<std::string>>& InheritedFlags() {
  // Allocated once and never freed, so no destructor runs at exit. The lists shape the help and
  // nothing else: the parser still takes any root flag after any sub-command. A new root flag that
  // replay uses must be added to its list to appear in its help, whereas play and gym, which have
  // no entry, show it without a change.
  static const auto* flags = new std::map<std::string, std::vector<std::string>>{
      {"replay", {"grpc-port", "http-port", "listening-duration"}},
      {"version", {}},
      {"league", {}},
      {"export", {}},
      {"help", {}},
  };
  return *flags;
}

// Makes a command that is not attached to a parent yet. Flags must be added after this returns,
// since CLI11 copies the option defaults into an option when it is created.
std::shared_ptr<CLI::App> NewCommand(const std::string& use, const std::string& short_description,
                                     const std::string& long_description) {
  // The name is the first word of `use`: "export [record file]" gives "export". Without a blank,
  // find returns npos and the whole text is the name.
  const std::string name = use.substr(0, use.find(' '));
  auto app = std::make_shared<CLI::App>(short_description, name);
  std::optional<std::vector<std::string>> inherited;
  if (auto it = InheritedFlags().find(name); it != InheritedFlags().end()) inherited = it->second;
  app->formatter(std::make_shared<CommandHelp>(use, long_description, std::move(inherited)));
  app->set_help_flag("-h,--help", "help for " + name);
  // Like most command lines: a flag given twice keeps its last value.
  app->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The flags of the command it is attached to may follow its name.
  app->fallthrough();
  return app;
}

// Adds a flag whose text goes through base::ParseDuration. `target` is captured by reference and
// written only when the flag is given and valid, so otherwise it keeps its earlier value. The
// default shown is the text of `target` at this moment; default_str does not run the callback.
// With `positive_only`, zero is refused as well as negative durations.
CLI::Option* AddDuration(CLI::App& app, const std::string& name, Duration& target, const std::string& help,
                         bool positive_only = false) {
  return app
      .add_option_function<std::string>(
          "--" + name,
          [&target, name, positive_only](const std::string& text) {
            auto d = base::ParseDuration(text);
            if (!d.ok()) Refuse(name, text, d.error().Message());
            if (positive_only && *d <= Duration::zero()) Refuse(name, text, "must be greater than 0s");
            target = *d;
          },
          help)
      ->type_name("duration")
      ->default_str(base::FormatDuration(target));
}

CLI::Option* AddUint16(CLI::App& app, const std::string& name, uint16_t& target, const std::string& help) {
  return app
      .add_option_function<std::string>(
          "--" + name,
          [&target, name](const std::string& text) {
            // Parsed into 64 bits first so that a number too large for a port is told apart from
            // bad syntax; a direct cast would turn 70000 into 70000 - 65536 = 4464. A negative
            // number does not parse as unsigned and is reported as invalid syntax.
            uint64_t v = 0;
            if (!absl::SimpleAtoi(text, &v)) Refuse(name, text, "invalid syntax");
            if (v > 65535) Refuse(name, text, "value out of range");
            target = static_cast<uint16_t>(v);
          },
          help)
      ->type_name("uint16")
      ->default_str(std::to_string(target));
}

CLI::Option* AddInt(CLI::App& app, const std::string& name, int64_t& target, const std::string& help) {
  return app
      .add_option_function<std::string>(
          "--" + name,
          [&target, name](const std::string& text) {
            // The whole range of int64_t is accepted, negative numbers included; a number beyond
            // it is reported as invalid syntax.
            int64_t v = 0;
            if (!absl::SimpleAtoi(text, &v)) Refuse(name, text, "invalid syntax");
            target = v;
          },
          help)
      ->type_name("int")
      ->default_str(std::to_string(target));
}

// Binds `target` directly, without a check of the text. An empty default leaves no "(default …)"
// in the help.
CLI::Option* AddString(CLI::App& app, const std::string& name, std::string& target, const std::string& help) {
  return app.add_option("--" + name, target, help)->type_name("string")->default_str(target);
}

// Has no type name and no default text, so the help shows the bare flag.
CLI::Option* AddBool(CLI::App& app, const std::string& name, bool& target, const std::string& help) {
  return app.add_flag("--" + name, target, help);
}

// Collects the positional arguments; `check` sees how many there were.
void AddArguments(CLI::App& app, const std::string& name, std::function<void(std::vector<std::string>&)> check) {
  // CLI11 keeps a reference to this vector, and the callback's copy of the shared pointer is what
  // keeps it alive after this function returns. Setting another parse_complete_callback on the
  // same command would drop both the vector and the check.
  auto args = std::make_shared<std::vector<std::string>>();
  // Any number of arguments is let through here so that `check` can word the error. TakeAll
  // overrides the TakeLast default of NewCommand, which would leave just the last argument to
  // count.
  app.add_option(name, *args)->expected(0, -1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  app.parse_complete_callback([args, check = std::move(check)] { check(*args); });
}

void AddLogFlags(CLI::App& app, Configuration& config) {
  CLI::Option* verbose =
      AddBool(app, "verbose", config.VerboseLog,
              "Sends all logs to the output. When false, only send logs related to bots communication. ");
  CLI::Option* quiet = AddBool(app, "quiet", config.Quiet, "Mutes the logs (pay improve performance)");
  // CLI11 applies the exclusion in both directions: giving both flags is an error whichever comes
  // first.
  verbose->excludes(quiet);
  AddBool(app, "headless", config.Headless, "Disable the HTTP server that renders the game");
}

// The form of the logs and the metrics port, on the commands that serve.
void AddOperationFlags(CLI::App& app, Configuration& config) {
  // No default text is set because the default depends on --verbose, as the help says;
  // config.LogFormat stays untouched unless the flag is given.
  app.add_option_function<std::string>(
         "--log-format",
         [&config](const std::string& text) {
           if (text != kLogText && text != kLogJson) Refuse("log-format", text, "must be text or json");
           config.LogFormat = text;
         },
         "Form of the logs on standard error: text (readable lines) or json (one JSON object a line); by default "
         "text, and json with --verbose")
      ->type_name("string");
  AddUint16(app, "metrics-port", config.MetricsPort,
            "Port of an HTTP server that serves only the Prometheus metrics (GET /metrics), for example with "
            "--headless; off when not given")
      ->default_str("");
}

// Whether `key` names a team or one of its players in the tokens file. "HOME" and "HOME-7" pass;
// "home", "HOMER" and "HOME-" do not. The number must lie between 1 and field::MaxShirtNumber.
bool IsPlayerKey(const std::string& key) {
  for (const std::string side : {"HOME", "AWAY"}) {
    if (key == side) return true;
    // rfind from position 0 can match at the start only, which makes it a prefix test.
    if (key.rfind(side + "-", 0) != 0) continue;
    const std::string number = key.substr(side.size() + 1);
    int n = 0;
    // At most two characters, all digits, so a sign, a blank or "HOME-123" ends here and the
    // conversion below gets a small number.
    if (number.empty() || number.size() > 2 || !std::all_of(number.begin(), number.end(), ::isdigit)) return false;
    // A leading zero is refused, so that each player has one spelling: "HOME-7" but not "HOME-07".
    if (!absl::SimpleAtoi(number, &n) || number[0] == '0') return false;
    return n >= 1 && n <= static_cast<int>(field::MaxShirtNumber);
  }
  return false;
}

}  // namespace

// Flags of a match on this server. The modes are stored as typed and not compared here with the
// values the help lists; RunPlay validates the configuration before it builds anything.
std::shared_ptr<CLI::App> DefinePlayCommand(Configuration& config) {
  auto play = NewCommand("play", "Run the game server", "\"play\" starts the game server for a new match");
  AddArguments(*play, "args", [](std::vector<std::string>& args) {
    if (args.size() > 1) {
      throw CLI::ValidationError(base::Sprintf("accepts at most %d arg(s), received %d", 1, args.size()));
    }
  });
  AddString(*play, "uuid", config.Uuid, "The match UUID (useless locally)");
  AddString(*play, "timer-mode", config.ListeningMode,
            "wait: wait for the time interval\n"
            "rush: process the orders as soon as all players have sent the orders\n"
            "remote: allow a web socket connection to end the listening phase before all players have sent their "
            "orders (only in dev mode)");
  AddBool(*play, "dev-mode", config.DevMode, "Enable features for helping developers");
  AddLogFlags(*play, config);
  AddDuration(*play, "knockout-time-limit", config.KnockoutTimeLimit,
              "Duration of the game after which the score difference condition is checked for knockout.");
  AddInt(*play, "knockout-score-diff", config.KnockoutMaxScoreDiff,
         "Score diff that will be considered a knockout after knockout-time-limit");
  AddString(*play, "record-path", config.RecordPath,
            "Define a path to a file where the game will be recorded at to be reproduced later");
  AddString(*play, "tokens-file", config.TokensFile,
            "Path of a JSON file that maps players (\"HOME-7\") or whole teams (\"HOME\", \"AWAY\") to their access "
            "tokens; without it every token is accepted");
  // The one duration that must be above zero: "0s" is refused while parsing.
  AddDuration(*play, "watcher-timeout", config.WatcherDeliveryLimit,
              "Longest time a watcher may take to receive one event before its subscription is ended",
              /*positive_only=*/true);
  AddOperationFlags(*play, config);
  AddBool(*play, "exit-when-over", config.ExitWhenOver,
          "Stop once the match is over, its end has reached the watchers and the record file is closed");
  AddString(*play, "result-path", config.ResultPath,
            "Define a path to a new file where the result of the match is written as JSON when it ends");
  return play;
}

// Flags of the replay, which needs exactly one record file. Of the log flags it takes "headless"
// alone, so --verbose and --quiet are unknown to it.
std::shared_ptr<CLI::App> DefineReplayCommand(Configuration& config) {
  auto replay = NewCommand("replay [source file]", "Replays a recorded game",
                           "Replays a game previously recorded by using the flag `record-path` during a game");
  AddArguments(*replay, "source file", [&config](std::vector<std::string>& args) {
    if (args.size() != 1) {
      throw CLI::ValidationError(base::Sprintf("accepts %d arg(s), received %d", 1, args.size()));
    }
    // Reached only after the count check, so args[0] exists.
    config.ReplaySource = args[0];
  });
  // Replays run where no browser may be wanted (tests, benchmarks, servers).
  AddBool(*replay, "headless", config.Headless, "Disable the HTTP server that renders the game");
  replay
      ->add_option_function<std::string>(
          "--from-turn",
          [&config](const std::string& text) {
            // Unsigned, so a negative turn is a syntax error. Turn 0 is a choice of its own:
            // Replay takes any value from 0 up as a turn to start from, and leaves FromTurn unset
            // for a negative field.
            uint32_t v = 0;
            if (!absl::SimpleAtoi(text, &v)) Refuse("from-turn", text, "invalid syntax");
            config.ReplayFromTurn = v;
          },
          "Show this turn first instead of the start of the record")
      ->type_name("uint32");
  replay
      ->add_option_function<std::string>(
          "--speed",
          [&config](const std::string& text) {
            double v = 0;
            if (!absl::SimpleAtod(text, &v)) Refuse("speed", text, "invalid syntax");
            // Written as a negated range so that "nan", which parses as a number but fails every
            // comparison, is refused too. Replay checks the speed again against kMinSpeed and
            // kMaxSpeed; a new range has to be changed there, here and in the help text.
            if (!(v >= 0.1 && v <= 8)) Refuse("speed", text, "must be between 0.1 and 8");
            config.ReplaySpeed = v;
          },
          "Pace of the replay as a factor of the listening duration's (0.1 to 8)")
      ->type_name("float")
      ->default_str("1");
  AddBool(*replay, "paused", config.ReplayPaused, "Start paused: nothing plays until the replay is resumed");
  AddOperationFlags(*replay, config);
  return replay;
}

// Takes none of play's match flags, such as "timer-mode" or "record-path"; besides the log and
// operation flags it has those of the root.
std::shared_ptr<CLI::App> DefineRLAssistantCommand(Configuration& config) {
  auto gym = NewCommand("gym", "Started the game server with a Reinforcement Learning assistant mode",
                        "Gym is the game server in a mode designed to help you to connect Reinforcement Learning "
                        "training projects");
  AddLogFlags(*gym, config);
  AddOperationFlags(*gym, config);
  return gym;
}

// Writes to a LeagueArgs instead of the Configuration; `args` must stay in place until the parse
// is done, because the callbacks hold a reference to it.
std::shared_ptr<CLI::App> DefineLeagueCommand(LeagueArgs& args) {
  auto league = NewCommand("league [league file]", "Plays a league and writes its table",
                           "\"league\" plays every match of a league without a result yet (each team against each "
                           "other, at home and away, every round) and writes the standings");
  AddArguments(*league, "league file", [&args](std::vector<std::string>& given) {
    if (given.size() != 1) {
      throw CLI::ValidationError(base::Sprintf("accepts %d arg(s), received %d", 1, given.size()));
    }
    args.file = given[0];
  });
  AddString(*league, "output", args.output, "The output folder (instead of the league file's \"output\")");
  // A value outside the two is refused by CLI11's own IsMember check, so its message differs from
  // those of Refuse.
  AddString(*league, "executor", args.executor,
            "local: the matches on this machine\nslurm: the matches as one Slurm job array (sbatch)")
      ->check(CLI::IsMember({"local", "slurm"}));
  // Run by the Slurm job array's tasks, not by people.
  league
      ->add_option_function<std::string>(
          "--task",
          [&args](const std::string& text) {
            // Read as a signed number and then checked, so "-1" and "abc" get the same message; 0
            // is a valid task.
            int v = 0;
            if (!absl::SimpleAtoi(text, &v) || v < 0) Refuse("task", text, "invalid syntax");
            args.task = v;
          },
          "")
      ->group("");
  return league;
}

// Needs exactly one record file, and refuses a format other than "jsonl" or "csv", letter case
// included, while parsing.
std::shared_ptr<CLI::App> DefineExportCommand(Configuration& config) {
  auto exporter = NewCommand("export [record file]", "Writes a recorded game as data files",
                             "Writes every event of a record file as JSON lines (the frames the web viewer gets) or "
                             "as a CSV table with one row per player and one for the ball for each event");
  AddArguments(*exporter, "record file", [&config](std::vector<std::string>& args) {
    if (args.size() != 1) {
      throw CLI::ValidationError(base::Sprintf("accepts %d arg(s), received %d", 1, args.size()));
    }
    config.ExportSource = args[0];
  });
  exporter
      ->add_option_function<std::string>(
          "--format",
          [&config](const std::string& text) {
            if (text != "jsonl" && text != "csv") Refuse("format", text, "must be jsonl or csv");
            config.ExportFormat = text;
          },
          "jsonl: one JSON document per event\ncsv: one row per player and one for the ball per event")
      ->type_name("string")
      ->default_str(config.ExportFormat);
  AddString(*exporter, "output", config.ExportOutput, "File to write to instead of the standard output");
  return exporter;
}

// Builds the root and attaches the sub-commands. The root owns them, so the pointers kept in the
// result are valid as long as cl.root is. The sub-commands are complete when they are attached and
// do not take over the root's settings, which is why NewCommand repeats the TakeLast policy and
// the fallthrough.
CommandLine DefineCommandLine(Configuration& config) {
  CommandLine cl;
  cl.root = std::make_unique<CLI::App>("", kProgram);
  cl.root->formatter(std::make_shared<CommandHelp>(kProgram, ""));
  cl.root->set_help_flag("-h,--help", std::string("help for ") + kProgram);
  cl.root->add_flag("--version", *cl.show_version, "Displays the server version (as the version command)");
  cl.root->option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  // The root's flags may also follow the sub-command.
  cl.root->fallthrough();
  // No sub-command is allowed, because "kavex" alone prints the help and "kavex --version" needs
  // none.
  cl.root->require_subcommand(0, 1);
  AddUint16(*cl.root, "grpc-port", config.GRPCPort, "Port of the gRPC server");
  AddUint16(*cl.root, "http-port", config.HTTPPort, "Port of the HTTP server");
  AddDuration(*cl.root, "waiting-duration", config.WaitingDuration, "Time given to the bots to connect to the server");
  AddDuration(*cl.root, "get-ready-duration", config.GetReadyDuration,
              "Time taken during getting ready phase (allow the bot process strategies changes)");
  AddDuration(*cl.root, "listening-duration", config.ListeningDuration, "Time given to the bots sending their orders");
  AddString(*cl.root, "starting-mode", config.StartingMode,
            "wait: do not start until the master watcher request (gRPC call to Broadcast service)\n"
            "no-wait: start immediately\n");

  cl.play = cl.root->add_subcommand(DefinePlayCommand(config));
  cl.replay = cl.root->add_subcommand(DefineReplayCommand(config));
  cl.gym = cl.root->add_subcommand(DefineRLAssistantCommand(config));
  // version and help have no callback; ParseCommandLine looks at whether they were parsed.
  cl.version = cl.root->add_subcommand(NewCommand("version", "Displays the server version", ""));
  cl.help = cl.root->add_subcommand(NewCommand("help [command]", "Help about any command", ""));
  cl.league = cl.root->add_subcommand(DefineLeagueCommand(*cl.league_args));
  cl.export_ = cl.root->add_subcommand(DefineExportCommand(config));
  return cl;
}

// With "play" it gives: Run 'kavex help play' for usage. With an empty command: Run 'kavex help'
// for usage.
std::string UsageHint(const std::string& command) {
  return base::Sprintf("Run '%s help%s' for usage.", kProgram, command.empty() ? "" : " " + command);
}

// `args` excludes the program's name. The cases are tried in a fixed order: a leading "help", the
// parser's own help or error, "help" after root flags, --version, then the sub-command. After an
// error the Configuration may already hold the values of flags handled before the failing one.
ParseOutcome ParseCommandLine(CommandLine& cl, const std::vector<std::string>& args) {
  ParseOutcome outcome;
  // CLI11's parse of a vector expects the last argument first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  // The sub-command the parser had reached, for the hint of an error.
  const auto reached = [&cl]() -> std::string {
    for (const CLI::App* sub : {cl.play, cl.replay, cl.gym, cl.version, cl.league, cl.export_, cl.help}) {
      // An error in "help" itself gets the general hint, without a command.
      if (sub->parsed()) return sub == cl.help ? "" : sub->get_name();
    }
    return "";
  };
  // "help [command]" is answered here: the parser would take the topic for
  // the sub-command it names.
  if (!args.empty() && args[0] == cl.help->get_name()) {
    // args counts the word "help" too: "help play gym" has size 3 and is reported as 2 received.
    if (args.size() > 2) {
      outcome.error = base::Error::New(base::Sprintf("accepts at most %d arg(s), received %d", 1, args.size() - 1));
      outcome.hint = UsageHint("help");
      return outcome;
    }
    const std::string topic = args.size() == 2 ? args[1] : "";
    if (topic.empty()) {
      outcome.help = cl.root->help();
      return outcome;
    }
    // The topic must match a command's name exactly; "help help" works as well, since the list
    // includes it.
    for (const CLI::App* sub : {cl.play, cl.replay, cl.gym, cl.version, cl.league, cl.export_, cl.help}) {
      if (sub->get_name() == topic) {
        outcome.help = sub->help();
        return outcome;
      }
    }
    outcome.error = base::Error::New(base::Sprintf("unknown help topic %q", topic));
    outcome.hint = UsageHint("");
    return outcome;
  }
  try {
    // --help makes CLI11 throw CLI::Success. That type derives from CLI::Error, so its handler has
    // to stand first, or a request for help would be reported as an error.
    cl.root->parse(std::move(reversed));
  } catch (const CLI::Success& e) {
    std::ostringstream out, err;
    // Used for its text: exit writes the help of the sub-command reached, or of the root, to
    // `out`.
    cl.root->exit(e, out, err);
    outcome.help = out.str();
    return outcome;
  } catch (const CLI::Error& e) {
    // Messages of Refuse and of the argument count checks arrive here, along with CLI11's own,
    // such as that for an unknown flag.
    outcome.error = base::Error::New(e.what());
    outcome.hint = UsageHint(reached());
    return outcome;
  }
  if (cl.help->parsed()) {  // after root flags: "kavex --grpc-port 1 help"
    outcome.help = cl.root->help();
    return outcome;
  }
  // Tested before the sub-commands, so "kavex --version play" shows the version; the arguments of
  // play have been parsed by then and can still fail.
  if (*cl.show_version) {
    outcome.command = Command::kVersion;
    return outcome;
  }
  if (cl.play->parsed()) {
    outcome.command = Command::kPlay;
  } else if (cl.replay->parsed()) {
    outcome.command = Command::kReplay;
  } else if (cl.gym->parsed()) {
    outcome.command = Command::kGym;
  } else if (cl.version->parsed()) {
    outcome.command = Command::kVersion;
  } else if (cl.league->parsed()) {
    outcome.command = Command::kLeague;
  } else if (cl.export_->parsed()) {
    outcome.command = Command::kExport;
  } else {
    // No sub-command was given, so the root's help is the answer, even if root flags were set.
    outcome.help = cl.root->help();
  }
  return outcome;
}

// Replaces config.PlayerToken with the content of the tokens file. The map is built aside and
// moved in after the last entry has passed, so on an error the configuration keeps what it had.
// Without a file name it succeeds and changes nothing.
base::Error LoadPlayerTokens(Configuration& config) {
  if (config.TokensFile.empty()) return {};
  std::ifstream in(config.TokensFile, std::ios::binary);
  if (!in) return base::Error::New(base::Sprintf("could not read the tokens file %s", config.TokensFile));
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return base::Error::New(base::Sprintf("could not read the tokens file %s", config.TokensFile));
  // Parsed without exceptions: a parser's message could quote a token.
  const auto doc = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // An empty file ends here as well, as empty text is not a JSON document.
  if (doc.is_discarded()) {
    return base::Error::New(base::Sprintf("invalid tokens file %s: not a JSON document", config.TokensFile));
  }
  if (!doc.is_object()) {
    return base::Error::New(base::Sprintf("invalid tokens file %s: not a JSON object", config.TokensFile));
  }
  std::map<std::string, std::shared_ptr<std::string>> tokens;
  for (const auto& [key, value] : doc.items()) {
    if (!IsPlayerKey(key)) {
      return base::Error::New(
          base::Sprintf("invalid tokens file %s: unknown key %q (expected HOME, AWAY or a player such as HOME-7)",
                        config.TokensFile, key));
    }
    // The type is tested first because get_ref throws on a value that is not a string. The message
    // names the key and leaves out the value.
    if (!value.is_string() || value.get_ref<const std::string&>().empty()) {
      return base::Error::New(
          base::Sprintf("invalid tokens file %s: the token of %s must be a non-empty string", config.TokensFile, key));
    }
    // A team key and a player key may both be present; each is stored as its own entry, and
    // nothing here ranks them.
    tokens[key] = std::make_shared<std::string>(value.get<std::string>());
  }
  config.PlayerToken = std::move(tokens);
  return {};
}

}  // namespace kavex::config
