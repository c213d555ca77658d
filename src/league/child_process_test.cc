/*
 * Runs real shells and small programs through ChildProcess and RunCommand and checks their wait
 * status, output and start errors. Each test gets a fresh temporary folder for its logs and marker
 * files, removed afterwards. The termination test also follows a grandchild through /proc, to show
 * that the kill reaches the whole group.
 */
#include "league/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavex::league {
namespace {

class ChildProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kavex-child-XXXXXX").string();
    // mkdtemp fills in the X's in place, so dir_ can be set from tmpl only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(ChildProcessTest, RunsTheArgumentVectorInItsFolderWithItsEnvironmentAndLog) {
  SpawnOptions options;
  // Each argument reaches the program as it is: no shell splits or expands it.
  options.argv = {"sh", "-c", "pwd; echo \"$KAVEX_TEST_VALUE\"; echo \"$0\"; echo err >&2; exit 3", "a b;$HOME"};
  options.env = {{"KAVEX_TEST_VALUE", "v 1"}};
  options.cwd = dir_.string();
  options.log_path = Path("child.log");
  auto child = ChildProcess::Spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  const std::optional<int> status = (*child)->Wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // The argument after the script becomes its $0 and comes back unexpanded. Output and error share
  // one log, so "err" keeps its place at the end.
  EXPECT_EQ(Read(Path("child.log")), dir_.string() + "\nv 1\na b;$HOME\nerr\n");
  EXPECT_EQ(DescribeStatus(*status), "exit status 3");
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsReportedAtOnce) {
  // The cases cover the PATH lookup, which fails before any fork, and chdir and execve, whose
  // errno comes back from the child.
  struct Case {
    std::vector<std::string> argv;
    std::string cwd;
    std::string message;
  };
  // Created without execute permission, so execve is refused.
  std::ofstream(Path("not-executable")) << "data";
  const Case cases[] = {
      {{Path("missing")}, "", "could not start the program " + Path("missing") + ": No such file or directory"},
      {{Path("not-executable")}, "", "could not start the program " + Path("not-executable") + ": Permission denied"},
      {{"kavex-no-such-program-anywhere"}, "", "kavex-no-such-program-anywhere: no such program in PATH"},
      {{"true"},
       Path("no-dir"),
       "could not enter the working directory " + Path("no-dir") + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SpawnOptions options;
    options.argv = c.argv;
    options.cwd = c.cwd;
    auto child = ChildProcess::Spawn(options);
    ASSERT_FALSE(child.ok()) << c.message;
    EXPECT_EQ(child.error().Message(), c.message);
  }
}

TEST_F(ChildProcessTest, TerminateEndsWhatTheChildStartedToo) {
  SpawnOptions options;
  // A child that ignores SIGTERM and leaves a grandchild behind.
  options.argv = {"sh", "-c", "trap '' TERM; sleep 300 & echo $! > " + Path("grandchild") + "; wait"};
  auto child = ChildProcess::Spawn(options);
  ASSERT_TRUE(child.ok()) << child.error().Message();
  pid_t grandchild = 0;
  // The shell creates the file before echo fills it; an empty read leaves 0 and the loop tries
  // again.
  while (grandchild == 0) {
    std::ifstream in(Path("grandchild"));
    in >> grandchild;
    // Wait is also the pause between tries: it gives nothing after 20 ms while the child runs.
    if (grandchild == 0) ASSERT_FALSE((*child)->Wait(std::chrono::milliseconds(20))) << "the child ended early";
  }
  EXPECT_FALSE((*child)->Exited());
  // An ignored signal stays ignored across exec, so sleep survives SIGTERM as well, and the 200 ms
  // run out before SIGKILL.
  const int status = (*child)->Terminate(std::chrono::milliseconds(200));
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // The grandchild was reparented; it is gone once the kill reached it.
  for (int i = 0; i < 500 && ::kill(grandchild, 0) == 0; i++) {
    // Signal 0 succeeds on a zombie too, so the state, the third field here, has to tell.
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    stat >> pid >> comm >> state;
    if (state == "Z") break;  // a zombie waiting for its new parent
    usleep(10000);
  }
  std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
  std::string pid, comm, state;
  // If the file is gone the extraction fails, and there is nothing left to check.
  if (stat >> pid >> comm >> state) EXPECT_EQ(state, "Z");
}

TEST_F(ChildProcessTest, RunCommandGivesTheOutputAndStatus) {
  auto out = RunCommand({"sh", "-c", "echo one; echo two >&2; exit 1"});
  // A nonzero exit is a result and not an error: ok() holds and Succeeded() is false.
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_FALSE(out->Succeeded());
  EXPECT_EQ(out->out, "one\ntwo\n");
  auto ok = RunCommand({"true"});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->Succeeded());
}

}  // namespace
}  // namespace kavex::league
