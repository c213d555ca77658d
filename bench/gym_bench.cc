// Steps per second of the gym: `kavex gym` servers driven through the
// RLAssistant service by a C++ controller and by the Python environments,
// with the 22 in-process bots and in the direct mode (no bots), for one
// environment and for several side by side (each with a server process of
// its own), and the Parallel API's steps per second; then the training
// example's wall time and success rates.
//
//   gym_bench --bin-dir build/bin [--steps 3000] [--envs 2] [--python-bin venv/bin/python]
//             [--python python/examples/random_policy.py] [--train python/examples/train.py]
//
// Per configuration it prints the steps per second (all environments
// together), the p50/p99 of one step as the controller sees it, and the
// servers' CPU time per step (from /proc, user + system). The C++ controller
// sends 22 random move orders a step; the Python one 22 random actions of
// the action layout (kavex_gym's random_policy.py).
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "field/match.h"
#include "rl_assistant.grpc.pb.h"
#include "support/free_port.h"
#include "support/program.h"

namespace kavex {
namespace {

using Clock = std::chrono::steady_clock;

// One row of the printed table. A steps_per_second of -1 marks a Python run that failed, with the
// other figures left at 0. The CPU figure is divided by the steps of all environments together,
// not by those of one.
struct Figures {
  std::string name;
  std::string mode;  // "bots" or "direct"
  int envs = 0;
  double steps_per_second = 0;
  double p50_us = 0, p99_us = 0;
  double server_cpu_us_per_step = 0;
};

// CPU time the process has used since it started, so a cost is the difference of two calls. The
// process must still exist: without its stat file the result is 0.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name, field 2, stands in parentheses and may itself hold spaces or a ')', so
  // fields are counted from the last ')'. Skipping that and one space lands on field 3; eleven
  // reads later come utime (14) and stime (15).
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; i++) fields >> skip;  // fields 3..13
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both are in clock ticks: at 100 ticks per second, 150 + 50 gives 2.0 s.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Here p is a fraction, not a percentage. The vector is taken by value, so sorting leaves the
// caller's order alone.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // No interpolation: with 4 values, 0.50 picks index 2, the third smallest. The min keeps p = 1
  // inside the vector.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One move order for each player of both sides. The generator advances with each call, so a seed
// fixes the whole sequence of requests, not just one.
PlayersOrders RandomOrders(std::mt19937& rng) {
  std::uniform_real_distribution<double> unit(-1, 1), speed(0, 100);
  PlayersOrders request;
  for (Team::Side side : {Team::HOME, Team::AWAY}) {
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      PlayerOrdersOnRLSession* entry = request.add_players_orders();
      entry->set_team_side(side);
      entry->set_number(n);
      double x = unit(rng), y = unit(rng);
      // The direction is scaled to length 100: (0.3, 0.4) has norm 0.5 and becomes (60, 80). The
      // lower bound avoids a division by zero when both draws are 0.
      const double norm = std::max(1e-9, std::hypot(x, y));
      Velocity* v = entry->add_orders()->mutable_move()->mutable_velocity();
      v->mutable_direction()->set_x(x / norm * 100);
      v->mutable_direction()->set_y(y / norm * 100);
      v->set_speed(speed(rng));
    }
  }
  return request;
}

// One environment driven from C++.
struct CppEnv {
  // Members are destroyed in reverse order, so the stream reader goes before the context it uses,
  // and the server program goes last.
  std::unique_ptr<e2e::Program> program;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<RLAssistant::Stub> stub;
  std::unique_ptr<grpc::ClientContext> session_ctx;
  std::unique_ptr<grpc::ClientReader<GameSnapshot>> session;
  std::vector<double> latencies_us;
  // Goes false at the first failed step and is never set back, so a failure in the warm-up also
  // stops the measured run.
  bool ok = true;

  // Starts a server on a port of its own and opens the session. Run and Close need the stub and
  // the stream made here, so they may follow only when this returned true.
  bool Open(const std::string& log, bool direct) {
    const int port = e2e::FreePort();
    program = std::make_unique<e2e::Program>(
        std::vector<std::string>{"gym", "--grpc-port", std::to_string(port), "--quiet", "--headless"}, log);
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
    // The server needs time to start listening; a call made before that could fail at once instead
    // of waiting.
    if (!channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30))) return false;
    stub = RLAssistant::NewStub(channel);
    session_ctx = std::make_unique<grpc::ClientContext>();
    RLSessionConfig config;
    config.set_direct(direct);
    session = stub->StartSession(session_ctx.get(), config);
    GameSnapshot first;
    // Blocks until the first snapshot arrives or the stream ends, so a session that was refused is
    // reported here and not at the first step.
    return session->Read(&first) && first.state() == GameSnapshot::LISTENING;
  }

  // Sends the next step only after the last one was answered, so the latencies are those of a
  // controller with one call in flight.
  void Run(int steps, unsigned seed) {
    std::mt19937 rng(seed);
    latencies_us.reserve(steps);
    for (int i = 0; i < steps && ok; i++) {
      // Built before the clock is read: it stays out of the step latency, but still counts in the
      // wall time that RunCpp measures around the whole run.
      const PlayersOrders request = RandomOrders(rng);
      // A ClientContext serves a single call, hence a new one each step. The deadline turns a
      // server that hangs into a failed step.
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
      TurnOutcome outcome;
      const auto t = Clock::now();
      const grpc::Status status = stub->SendPlayersOrders(&ctx, request, &outcome);
      latencies_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
      // A match that is over counts as a failure even if the call succeeded, since RunCpp computes
      // its rates from the full number of steps.
      if (!status.ok() || outcome.game_snapshot().state() == GameSnapshot::OVER) {
        std::fprintf(stderr, "gym_bench: step %d: %s\n", i, status.error_message().c_str());
        ok = false;
      }
    }
  }

  // Cancelling comes first because it is what ends the stream; the reads then discard what was
  // already delivered until Read returns false, and only then may Finish collect the status. The
  // server is dropped last, when no call uses it.
  void Close() {
    session_ctx->TryCancel();
    GameSnapshot ignored;
    while (session->Read(&ignored)) {
    }
    session->Finish();
    program.reset();
  }
};

// Opens the servers one after another, warms them up, then times all of them in parallel. A
// failure ends the whole program with status 1, unlike RunPython, which returns a marked row.
Figures RunCpp(int envs, int steps, bool direct) {
  Figures f;
  f.name = "C++ controller";
  f.mode = direct ? "direct" : "bots";
  f.envs = envs;
  std::vector<CppEnv> all(envs);
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char dir[] = "/tmp/kavex-gym-bench-XXXXXX";
  const std::string logs = mkdtemp(dir) ? dir : "/tmp";
  for (int i = 0; i < envs; i++) {
    if (!all[i].Open(logs + "/server" + std::to_string(i) + ".log", direct)) {
      std::fprintf(stderr, "gym_bench: server %d did not open a session (logs in %s)\n", i, logs.c_str());
      std::exit(1);
    }
  }
  // Warm-up, then the measured run.
  {
    // Each thread works on its own element of a vector that no longer changes size, so no lock is
    // needed. Clearing the latencies after the joins keeps these 100 steps per environment out of
    // the percentiles.
    std::vector<std::thread> threads;
    for (int i = 0; i < envs; i++) threads.emplace_back([&, i] { all[i].Run(100, 1000 + i); });
    for (auto& t : threads) t.join();
    for (auto& e : all) e.latencies_us.clear();
  }
  // Taken after the warm-up, so that the servers' start and first steps are subtracted from the
  // CPU cost.
  std::vector<double> cpu_before;
  for (auto& e : all) cpu_before.push_back(CpuSeconds(e.program->pid()));
  const auto start = Clock::now();
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < envs; i++) threads.emplace_back([&, i] { all[i].Run(steps, 1 + i); });
    for (auto& t : threads) t.join();
  }
  // Runs until the slowest environment is done: 2 environments of 3000 steps in 3 s give 2000
  // steps per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  double cpu = 0;
  std::vector<double> latencies;
  for (int i = 0; i < envs; i++) {
    if (!all[i].ok) std::exit(1);
    // Has to be read before Close: once the server is gone, CpuSeconds would return 0 and the
    // difference would be negative.
    cpu += CpuSeconds(all[i].program->pid()) - cpu_before[i];
    // Latencies are pooled, so the percentiles are over the steps of all environments and not an
    // average of percentiles.
    latencies.insert(latencies.end(), all[i].latencies_us.begin(), all[i].latencies_us.end());
  }
  for (auto& e : all) e.Close();
  const double total = static_cast<double>(steps) * envs;
  f.steps_per_second = total / seconds;
  f.p50_us = Percentile(latencies, 0.50);
  f.p99_us = Percentile(latencies, 0.99);
  f.server_cpu_us_per_step = cpu * 1e6 / total;
  return f;
}

// Runs a Python script and returns its last line, a JSON document; null when
// it failed.
nlohmann::json RunJsonScript(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return nullptr;
  // fgets takes at most 4095 characters at a time and last keeps only the latest piece, so the
  // JSON document must fit in one such line.
  std::array<char, 4096> buffer;
  std::string last;
  while (fgets(buffer.data(), buffer.size(), pipe) != nullptr) last = buffer.data();
  // pclose is evaluated first, so the child is waited for whatever it printed. A script that exits
  // with an error is refused even if its last line is JSON.
  if (pclose(pipe) != 0 || last.empty() || last[0] != '{') {
    std::fprintf(stderr, "gym_bench: %s failed\n", command.c_str());
    return nullptr;
  }
  return nlohmann::json::parse(last);
}

Figures RunPython(const std::string& python, const std::string& script, const std::string& binary, int envs,
                  int steps, bool direct, bool parallel) {
  Figures f;
  f.name = parallel ? "Python Parallel" : "Python KavexEnv";
  f.mode = direct ? "direct" : "bots";
  f.envs = envs;
  // The command goes through a shell; the quotes keep a path with spaces in one piece. A direct
  // run of two environments ends in "--json --steps 3000 --envs 2 --direct".
  const std::string command = "KAVEX_BINARY='" + binary + "' '" + python + "' '" + script + "' --json --steps " +
                              std::to_string(steps) + " --envs " + std::to_string(envs) +
                              (direct ? " --direct" : "") + (parallel ? " --parallel" : "");
  const nlohmann::json doc = RunJsonScript(command);
  if (doc.is_null()) {
    f.steps_per_second = -1;
    return f;
  }
  // A key that the script did not print becomes 0, which does not count as a failure.
  f.steps_per_second = doc.value("steps_per_second", 0.0);
  f.p50_us = doc.value("step_p50_us", 0.0);
  f.p99_us = doc.value("step_p99_us", 0.0);
  f.server_cpu_us_per_step = doc.value("server_cpu_us_per_step", 0.0);
  return f;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

}  // namespace
}  // namespace kavex

int main(int argc, char** argv) {
  std::string bin_dir = "build/bin";
  std::string python_bin = "/usr/bin/python3";
  std::string python = "python/examples/random_policy.py";
  std::string train;
  int steps = 3000;
  int envs = 2;
  // Flags are read in pairs: an unknown flag is skipped with its value, and a last flag without a
  // value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--bin-dir") bin_dir = value;
    if (flag == "--steps") steps = std::atoi(value.c_str());
    if (flag == "--envs") envs = std::atoi(value.c_str());
    if (flag == "--python") python = value;
    if (flag == "--python-bin") python_bin = value;
    if (flag == "--train") train = value;
  }
  const std::string binary = bin_dir + "/kavex";
  // Set before any server or script is started, because child processes inherit the environment as
  // it is at that moment.
  setenv("KAVEX_BINARY", binary.c_str(), 1);
  // An empty or unreadable script path leaves out the Python rows, while the C++ ones still run.
  const bool with_python = !python.empty() && access(python.c_str(), R_OK) == 0;

  // Sampled before the first run, so it shows what else was loading the machine; the value after
  // includes the benchmark's own load.
  const std::string load_before = kavex::LoadAverage();
  std::vector<kavex::Figures> rows;
  // Progress goes to stderr, which leaves stdout with the final tables alone.
  auto add = [&](kavex::Figures f) {
    std::fprintf(stderr, "  %s (%s) %d env(s): %.0f steps/s\n", f.name.c_str(), f.mode.c_str(), f.envs,
                 f.steps_per_second);
    rows.push_back(std::move(f));
  };
  // With the default of 2 environments and Python present this gives 8 rows, and the Parallel API
  // adds 2 more.
  for (int n : {1, envs}) {
    for (bool direct : {false, true}) {
      add(kavex::RunCpp(n, steps, direct));
      if (with_python) add(kavex::RunPython(python_bin, python, binary, n, steps, direct, false));
    }
    // With one environment the second pass would only repeat the first.
    if (envs == 1) break;
  }
  if (with_python) {
    for (bool direct : {false, true}) add(kavex::RunPython(python_bin, python, binary, 1, steps, direct, true));
  }
  // Stays null when no training script was given or it failed; the training paragraph is then left
  // out.
  nlohmann::json trained;
  if (!train.empty() && access(train.c_str(), R_OK) == 0) {
    std::fprintf(stderr, "  training example (up to 10 minutes)...\n");
    char dir[] = "/tmp/kavex-gym-train-XXXXXX";
    const std::string out = std::string(mkdtemp(dir) ? dir : "/tmp") + "/learning_curve.png";
    trained = kavex::RunJsonScript("KAVEX_BINARY='" + binary + "' '" + python_bin + "' '" + train +
                                   "' --json --out '" + out + "'");
  }
  std::printf("\nGym steps per second (%d steps per environment), %u CPUs, load average %s before / %s after\n\n",
              steps, std::thread::hardware_concurrency(), load_before.c_str(), kavex::LoadAverage().c_str());
  std::printf("| %-16s | %-6s | %4s | %11s | %10s | %10s | %21s |\n", "controller", "mode", "envs", "steps per s",
              "step p50", "step p99", "server CPU per step");
  std::printf("|------------------|--------|------|-------------|------------|------------|-----------------------|\n");
  for (const auto& r : rows) {
    std::printf("| %-16s | %-6s | %4d | %11.0f | %7.0f us | %7.0f us | %18.0f us |\n", r.name.c_str(), r.mode.c_str(),
                r.envs, r.steps_per_second, r.p50_us, r.p99_us, r.server_cpu_us_per_step);
  }
  if (!trained.is_null()) {
    std::printf("\nTraining example (PPO on empty_goal, direct mode): %.0f s of training, %.0f s in all, %d steps; "
                "success rate over %d episodes: trained %.2f, random %.2f\n",
                trained.value("training_seconds", 0.0), trained.value("total_seconds", 0.0),
                trained.value("steps", 0), trained.value("episodes", 0), trained.value("trained_success", 0.0),
                trained.value("random_success", 0.0));
  }
  // Failed Python or training runs do not change the exit status; they show only as a -1 row, a
  // missing paragraph and a message on stderr.
  return 0;
}
