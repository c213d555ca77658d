#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kavex::e2e {

TempDir::TempDir(const std::string& prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Program::Program(const std::vector<std::string>& args, const std::string& stderr_path) {
  const char* binary = std::getenv("KAVEX_BINARY");
  if (binary == nullptr) {
    ADD_FAILURE() << "KAVEX_BINARY is not set (ctest sets it)";
    return;
  }
  std::vector<std::string> argv_text = {binary};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, binary, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << binary << ": " << std::strerror(rc);
    pid_ = -1;
    return;
  }
  exit_ = std::async(std::launch::async, [pid = pid_] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
  });
}

Program::~Program() {
  if (pid_ > 0 && exit_.valid() && exit_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ::kill(pid_, SIGKILL);
    exit_.wait();
  }
}

void Program::Signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> Program::WaitExit(std::chrono::seconds limit) {
  if (status_) return status_;
  if (!exit_.valid() || exit_.wait_for(limit) != std::future_status::ready) return std::nullopt;
  status_ = exit_.get();
  return status_;
}

}  // namespace kavex::e2e
