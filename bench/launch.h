// Starting the benchmarks' programs and their players: a child process whose
// standard error goes to a file and whose CPU time and peak memory come from
// wait4, and the squad of 22 kit clients (NoThinkBot) that plays a match.
//
// Thread-safety: a Child belongs to one thread; a Squad's methods are called
// from one thread, its players run on threads of their own.
#pragma once

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "botclient/botclient.h"
#include "field/match.h"
#include "kit_players.h"

extern char** environ;

namespace kavex::bench {

struct Usage {
  int status = -1;
  double cpu_seconds = 0;
  double peak_rss_mb = 0;
  double context_switches = 0;  // voluntary and involuntary
};

// A program run with its standard output discarded and its standard error in
// the file `log`; `extra_env` comes before this process's environment. The
// destructor kills a program still running.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {},
                 const std::string& log = "/dev/null") {
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = extra_env;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !usage_) {
      ::kill(pid_, SIGKILL);
      Wait(std::chrono::seconds(10));
    }
  }
  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }
  void Signal(int sig) {
    if (pid_ > 0 && !usage_) ::kill(pid_, sig);
  }
  // The usage of the ended process, or none when it still runs after `limit`.
  std::optional<Usage> Wait(std::chrono::milliseconds limit) {
    if (usage_ || pid_ <= 0) return usage_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
      int status = 0;
      rusage ru{};
      const pid_t done = ::wait4(pid_, &status, WNOHANG, &ru);
      if (done == pid_) {
        Usage u;
        u.status = status;
        u.cpu_seconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                        static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
        u.peak_rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
        u.context_switches = static_cast<double>(ru.ru_nvcsw + ru.ru_nivcsw);
        usage_ = u;
        return usage_;
      }
      if (done < 0 && errno != EINTR) return std::nullopt;
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  std::optional<Usage> usage_;
};

// Whether a gRPC server answers at `address` within `limit`.
inline bool WaitForServer(const std::string& address, std::chrono::seconds limit) {
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  return channel->WaitForConnected(std::chrono::system_clock::now() + limit);
}

// 22 kit clients, each on its own connection, each playing on a thread.
class Squad {
 public:
  ~Squad() { StopAndJoin(); }

  // Joins all 22; false (with the reason on stderr) when one could not.
  bool Join(const std::string& address) {
    for (Team::Side side : {Team::HOME, Team::AWAY}) {
      for (uint32_t number = 1; number <= field::MaxShirtNumber; number++) {
        botclient::Config config;
        config.GRPCAddress = address;
        config.Insecure = true;
        config.TeamSide = side;
        config.Number = number;
        config.InitialPosition = StartingPlace(side, number);
        auto client = botclient::NewClient(config, botclient::DiscardLogger());
        if (!client.ok()) {
          std::fprintf(stderr, "a player could not connect: %s\n", client.error().Message().c_str());
          return false;
        }
        botclient::Client* raw = client->get();
        clients_.push_back(std::move(*client));
        threads_.emplace_back([this, raw] {
          raw->Play(bot_);
          std::lock_guard lock(mu_);
          ended_++;
          cv_.notify_all();
        });
      }
    }
    return true;
  }
  // Whether every client's Play returned within `limit`.
  bool WaitEnded(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_ == threads_.size(); });
  }
  void StopAndJoin() {
    for (auto& c : clients_) c->Stop();
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  NoThinkBot bot_;  // stateless: one for all
  std::vector<std::unique_ptr<botclient::Client>> clients_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t ended_ = 0;
};

}  // namespace kavex::bench
