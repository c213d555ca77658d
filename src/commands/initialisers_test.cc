/*
 * Checks the version check against a real HTTP server on the loopback address, and the logger
 * set-up against memory sinks, temporary files and pseudo-terminals. CheckVersionAt works on the
 * calling thread, so the tests can look at the request count and the log as soon as it returns.
 * Only the background check needs signals, to catch the transfer while its answer is held back.
 * Tests that set environment variables remove them again, because all tests of the process share
 * one environment.
 */
#include "commands/initialisers.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/listener.h"
#include "base/signal.h"

namespace kavex::commands {
namespace {

using std::chrono::seconds;

// A local HTTP server standing in for the maker's version endpoint.
class VersionEndpointServer {
 public:
  explicit VersionEndpointServer(httplib::Server::Handler handler) {
    server_.Get("/api/server/check-update", [this, handler](const httplib::Request& req, httplib::Response& res) {
      // Counted before the handler runs, so a request whose answer is held back counts too.
      requests_++;
      last_version_ = req.get_param_value("version");
      // The target as sent, still escaped, whereas the parameter above is already decoded.
      last_target_ = req.target;
      handler(req, res);
    });
    server_.Get("/moved",
                [](const httplib::Request&, httplib::Response& res) { res.set_content("v3.0", "text/plain"); });
    // Binding before the thread starts fixes the port, so Url() is right once the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() only ends a server that has begun to run; this version of the
    // library offers no readiness signal.
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~VersionEndpointServer() {
    // Makes listen_after_bind return; without it the join would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  std::string last_version() const { return last_version_; }
  std::string last_target() const { return last_target_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Atomic because handlers run on the server's threads while the test reads the count.
  std::atomic<int> requests_{0};
  std::string last_version_;
  std::string last_target_;
};

httplib::Server::Handler Answer(int status, std::string body) {
  // The body is captured by value, since the handler runs after this function has returned.
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "text/plain");
  };
}

struct Logged {
  // Declared before the logger, whose initialiser uses it; the test reads the records through this
  // same sink.
  std::shared_ptr<base::MemorySink> sink = std::make_shared<base::MemorySink>();
  base::Logger logger{sink};
};

TEST(CheckNerVersion, WarnsAboutANewerVersion) {
  VersionEndpointServer server(Answer(200, "v2.5"));
  Logged log;
  CheckVersionAt(server.Url(), "v2.4", log.logger);
  ASSERT_EQ(server.requests(), 1);
  EXPECT_EQ(server.last_version(), "v2.4");
  const auto records = log.sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, base::Level::kWarn);
  EXPECT_EQ(records[0].message, "new version available");
  EXPECT_EQ(records[0].fields.at("current-version"), "v2.4");
  EXPECT_EQ(records[0].fields.at("new-version"), "v2.5");
  EXPECT_TRUE(records[0].fields.contains("how-to-update"));
}

TEST(CheckNerVersion, SilentUnlessA200AnswerNamesAnotherVersion) {
  // The 404 and 500 answers carry another version, so only their status can keep them silent. The
  // 4096 bytes of the last case exceed the 1024 that Collect accepts, which aborts the transfer
  // although the status is 200.
  const struct {
    const char* name;
    int status;
    std::string body;
  } cases[] = {
      {"same version", 200, "v2.4"},
      {"not found", 404, "v9.9"},
      {"server error", 500, "v9.9"},
      {"answer too long to be a version", 200, std::string(4096, 'v')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VersionEndpointServer server(Answer(c.status, c.body));
    Logged log;
    CheckVersionAt(server.Url(), "v2.4", log.logger);
    // Shows that the silence comes from the answer and not from a request that was never made.
    EXPECT_EQ(server.requests(), 1);
    EXPECT_TRUE(log.sink->Records().empty());
  }
}

TEST(CheckNerVersion, FollowsRedirects) {
  // The redirect itself is not a 200 and would log nothing, so a warning naming v3.0 can only come
  // from following it to /moved.
  VersionEndpointServer server([](const httplib::Request&, httplib::Response& res) { res.set_redirect("/moved"); });
  Logged log;
  CheckVersionAt(server.Url(), "v2.4", log.logger);
  ASSERT_EQ(log.sink->Records().size(), 1u);
  EXPECT_EQ(log.sink->Records()[0].fields.at("new-version"), "v3.0");
}

TEST(CheckNerVersion, EscapesTheVersionInTheQuery) {
  VersionEndpointServer server(Answer(200, "x"));
  Logged log;
  // Unescaped, "&x=y" would become a second parameter and "+" would be read as a space. The extra
  // "/" on the address must vanish, which the single leading slash of the target below confirms.
  CheckVersionAt(server.Url() + "/", "v2.4 beta+1&x=y", log.logger);
  EXPECT_EQ(server.last_version(), "v2.4 beta+1&x=y");
  EXPECT_EQ(server.last_target(), "/api/server/check-update?version=v2.4%20beta%2B1%26x%3Dy");
}

TEST(CheckNerVersion, UnreachableEndpointLogsNothing) {
  // Opening and closing a listener yields a port number on which nothing listens any more, so the
  // connection fails.
  auto listener = base::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok());
  const int port = (*listener)->Port();
  ASSERT_TRUE((*listener)->Close().ok());
  Logged log;
  CheckVersionAt("http://127.0.0.1:" + std::to_string(port), "v2.4", log.logger);
  EXPECT_TRUE(log.sink->Records().empty());
}

class VersionHostEnv : public testing::Test {
 protected:
  // Runs after failed tests too, so a host set in one test does not reach the next.
  void TearDown() override { unsetenv(kVersionHostVariable); }
};

TEST_F(VersionHostEnv, NoRequestWithoutAHost) {
  VersionEndpointServer server(Answer(200, "v2.5"));
  Logged log;
  unsetenv(kVersionHostVariable);
  CheckNerVersion("v2.4", log.logger);
  setenv(kVersionHostVariable, "", 1);
  CheckNerVersion("v2.4", log.logger);
  EXPECT_EQ(server.requests(), 0);
  EXPECT_TRUE(log.sink->Records().empty());

  // The counterpart to the two silent calls: with the host set, the same server and log do
  // register a check.
  setenv(kVersionHostVariable, server.Url().c_str(), 1);
  CheckNerVersion("v2.4", log.logger);
  EXPECT_EQ(server.requests(), 1);
  EXPECT_EQ(log.sink->Count("new version available"), 1);
}

TEST_F(VersionHostEnv, HostWithoutSchemeMeansHttps) {
  setenv(kVersionHostVariable, "updates.example.org", 1);
  EXPECT_EQ(VersionEndpoint(), "https://updates.example.org");
  setenv(kVersionHostVariable, "http://127.0.0.1:8000", 1);
  EXPECT_EQ(VersionEndpoint(), "http://127.0.0.1:8000");
}

TEST_F(VersionHostEnv, AbandonedBackgroundCheckDoesNotWaitForTheAnswer) {
  // Declared before the server, because its handler refers to both signals and the server's
  // destructor joins the serving thread while they must still exist.
  base::Signal entered, release;
  VersionEndpointServer server([&](const httplib::Request&, httplib::Response& res) {
    entered.Fire();
    release.WaitFor(seconds(30));
    res.set_content("v2.5", "text/plain");
  });
  setenv(kVersionHostVariable, server.Url().c_str(), 1);
  Logged log;
  auto check = std::make_unique<VersionCheck>("v2.4", log.logger);
  // Makes sure the request has reached the handler, so that the reset below interrupts a transfer
  // under way and not one that has yet to begin.
  ASSERT_TRUE(entered.WaitFor(seconds(30)));
  const auto start = base::Clock::now();
  check.reset();
  // The answer is still held back; only a check that gave up comes back
  // before its own 3 s limit.
  EXPECT_LT(base::Clock::now() - start, seconds(2));
  // Lets the handler finish; otherwise it would hold up the server's shutdown until its 30 s wait
  // ran out.
  release.Fire();
  EXPECT_TRUE(log.sink->Records().empty());
}

TEST(InitializeLoggers, QuietBeforeVerboseBeforeDefault) {
  auto global_sink = std::make_shared<base::MemorySink>();
  const base::Logger global(global_sink);
  config::Configuration c;

  c.Quiet = true;
  // Stays set for the next case, so both flags are on here and only Quiet changes between the two.
  c.VerboseLog = true;
  auto [q1, q2] = InitializeLoggers(c, global);
  EXPECT_FALSE(q1.Enabled(base::Level::kError));
  EXPECT_FALSE(q2.Enabled(base::Level::kError));
  q1.Error("muted");
  EXPECT_TRUE(global_sink->Records().empty());

  c.Quiet = false;
  // With no format given, verbose loggers are `global` itself, so both messages land in the memory
  // sink.
  auto [v1, v2] = InitializeLoggers(c, global);
  v1.Info("first");
  v2.Named("gamer").Info("second");
  ASSERT_EQ(global_sink->Records().size(), 2u);
  EXPECT_EQ(global_sink->Records()[1].logger, "gamer");

  c.VerboseLog = false;
  // This logger writes to standard error, so the test only asks which levels are enabled and
  // prints nothing.
  auto [d1, d2] = InitializeLoggers(c, global);
  EXPECT_TRUE(d1.Enabled(base::Level::kDebug)) << "the bot developers' view shows debug entries";
  EXPECT_FALSE(d2.Enabled(base::Level::kError)) << "internal messages are discarded";
}

// Where the logs of one case go: a terminal (the slave side of a pty, read
// from its master) or a plain file.
class LogTarget {
 public:
  explicit LogTarget(bool terminal) {
    if (terminal) {
      EXPECT_EQ(::openpty(&master_, &slave_, nullptr, nullptr, nullptr), 0);
      // The stream takes over the slave descriptor: fclose closes it, and only the master is left
      // for the destructor to close by hand.
      out_ = ::fdopen(slave_, "w");
    } else {
      out_ = std::tmpfile();
    }
  }
  ~LogTarget() {
    if (out_ != nullptr) std::fclose(out_);
    if (master_ >= 0) ::close(master_);
  }
  std::FILE* out() { return out_; }
  // Everything written so far (a terminal's "\r\n" read as "\n").
  std::string Bytes() {
    // Text still in the stream's buffer has not reached the terminal or the file yet.
    std::fflush(out_);
    std::string text;
    if (master_ >= 0) {
      pollfd p{master_, POLLIN, 0};
      char buf[4096];
      // A terminal gives no end of file while its slave side is open, so 100 ms without new data
      // counts as the end.
      while (::poll(&p, 1, 100) == 1) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
      }
      std::string plain;
      for (char c : text) {
        if (c != '\r') plain += c;
      }
      return plain;
    }
    // Temporary files are open for reading and writing, but a stream has to be repositioned
    // between the two.
    std::rewind(out_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out_)) > 0) text.append(buf, n);
    return text;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::FILE* out_ = nullptr;
};

// A final newline adds no empty line: "a\nb\n" gives "a" and "b", and empty text gives no lines. A
// last line without a newline is kept.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The bytes on standard error for every form, level, kind of output and
// NO_COLOR: which messages, in which form, and colour codes only for
// readable lines on a terminal without NO_COLOR.
TEST(InitializeLoggers, FormatLevelTerminalAndNoColorTable) {
  enum class Mode { kDefault, kVerbose, kQuiet };
  for (const std::string format : {"", "text", "json"}) {
    for (const Mode mode : {Mode::kDefault, Mode::kVerbose, Mode::kQuiet}) {
      for (const bool terminal : {false, true}) {
        for (const bool no_color : {false, true}) {
          SCOPED_TRACE(testing::Message() << "format '" << format << "' mode " << static_cast<int>(mode)
                                          << (terminal ? " terminal" : " file") << (no_color ? " NO_COLOR" : ""));
          // Set before the loggers are made, because ColourWanted reads the variable at that
          // moment.
          if (no_color) {
            ::setenv("NO_COLOR", "1", 1);
          } else {
            ::unsetenv("NO_COLOR");
          }
          LogTarget target(terminal);
          config::Configuration c;
          c.LogFormat = format;
          c.VerboseLog = mode == Mode::kVerbose;
          c.Quiet = mode == Mode::kQuiet;
          const base::Logger global = GlobalLoggerFor(c, NewGlobalLogger(target.out()), target.out());
          {
            auto [first, second] = InitializeLoggers(c, global, target.out());
            first.Debug("bot debug");
            first.Info("bot info", {{"turn", 7}});
            second.Named("gamer").Info("internal info");
            second.Debug("internal debug");
          }
          const std::string bytes = target.Bytes();
          ::unsetenv("NO_COLOR");

          std::vector<std::string> expected;
          // By default the internal messages are missing; in verbose mode both loggers write, but
          // from info up, so "bot debug" drops out. Quiet leaves the list empty.
          if (mode == Mode::kDefault) expected = {"bot debug", "bot info"};
          if (mode == Mode::kVerbose) expected = {"bot info", "internal info"};
          // An empty format depends on the mode: verbose keeps the JSON lines of the global
          // logger, default writes readable ones.
          const bool json = format == "json" || (format.empty() && mode == Mode::kVerbose);
          // Without any line there are no colour codes either, hence the test for an empty list.
          const bool colour = !json && terminal && !no_color && !expected.empty();

          const std::vector<std::string> lines = SplitLines(bytes);
          ASSERT_EQ(lines.size(), expected.size()) << bytes;
          for (size_t i = 0; i < lines.size(); i++) {
            if (json) {
              const auto doc = nlohmann::json::parse(lines[i], nullptr, false);
              ASSERT_TRUE(doc.is_object()) << lines[i];
              EXPECT_EQ(doc.value("msg", ""), expected[i]);
              EXPECT_TRUE(doc.contains("ts") && doc.contains("level")) << lines[i];
            } else {
              EXPECT_NE(lines[i].find("\t" + expected[i]), std::string::npos) << lines[i];
              EXPECT_NE(lines[i].front(), '{') << lines[i];
            }
          }
          EXPECT_EQ(bytes.find('\x1b') != std::string::npos, colour) << bytes;
          // Both modes that print include an info entry, so its coloured level is present in each
          // coloured case.
          if (colour) EXPECT_NE(bytes.find("\x1b[34mINFO\x1b[0m"), std::string::npos) << bytes;
        }
      }
    }
  }
}

TEST(NewGlobalLogger, WritesInfoAndAboveOnly) {
  // Only the levels are queried, so nothing is written to standard error.
  const base::Logger global = NewGlobalLogger();
  EXPECT_FALSE(global.Enabled(base::Level::kDebug));
  EXPECT_TRUE(global.Enabled(base::Level::kInfo));
}

}  // namespace
}  // namespace kavex::commands
