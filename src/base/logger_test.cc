/*
 * Checks the sinks by what they write and the Logger by what reaches them. File sinks write to a
 * temporary file that is read back line by line, while a MemorySink gives direct access to the
 * stored entries. The remaining tests cover when protobuf-like messages are rendered, waiting for
 * entries across threads, and the exit after a fatal entry.
 */
#include "base/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/signal.h"

namespace kavex::base {
namespace {

// Captures what a sink writes to a FILE*.
class Captured {
 public:
  Captured() : f_(std::tmpfile()) {}
  ~Captured() { std::fclose(f_); }
  std::FILE* file() { return f_; }
  std::vector<std::string> Lines() {
    std::fflush(f_);
    // Moves back to the start, which C also requires between writing to a stream and reading from
    // it.
    std::rewind(f_);
    std::vector<std::string> lines;
    char buf[4096];
    // A line longer than the buffer would come back in several pieces.
    while (std::fgets(buf, sizeof buf, f_)) {
      std::string l(buf);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      lines.push_back(l);
    }
    return lines;
  }

 private:
  std::FILE* f_;
};

TEST(JsonSink, WritesOneObjectPerEntryWithNameFieldsAndLevel) {
  Captured out;
  Logger log(NewJsonSink(out.file(), Level::kInfo, false));
  log.Named("gamer").With({{"state", "WAITING"}}).Info("Waiting for players", {{"turn", 1}, {"dev", false}});
  log.Debug("dropped below info");
  log.Named("broadcaster").Errorf("error sending message to a broadcast client %s: %s", "id-1", "EOF");
  auto lines = out.Lines();
  // Three entries were logged, but the debug one is below the sink's level.
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "info");
  EXPECT_EQ(first["logger"], "gamer");
  EXPECT_EQ(first["msg"], "Waiting for players");
  EXPECT_EQ(first["state"], "WAITING");
  EXPECT_EQ(first["turn"], 1);
  EXPECT_EQ(first["dev"], false);
  EXPECT_TRUE(first.contains("ts"));
  // Tested on the raw text, since the parsed object sorts its keys and no longer shows the order.
  EXPECT_EQ(lines[0].rfind("{\"level\":\"info\",\"ts\":", 0), 0u) << "level and ts lead the line";
  auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["msg"], "error sending message to a broadcast client id-1: EOF");
  EXPECT_EQ(second["level"], "error");
}

TEST(JsonSink, ThinsRepeatedMessagesAfterAHundredPerSecond) {
  Captured out;
  Logger log(NewJsonSink(out.file(), Level::kInfo, true));
  for (int i = 0; i < 350; i++) log.Info("same thing");
  log.Info("another thing");
  auto lines = out.Lines();
  // 100 pass, then one in 100 of the rest (200th, 300th), plus the other one;
  // the seconds may tick over during the loop, which only lets more through.
  EXPECT_GE(lines.size(), 103u);
  // Holds across a change of second too: split into 175 and 175, the loop lets 100 through each
  // time, 201 lines with the other message.
  EXPECT_LT(lines.size(), 350u);
}

TEST(ConsoleSink, ReadableLineWithLevelNameMessageAndFields) {
  Captured out;
  Logger log(NewConsoleSink(out.file(), Level::kDebug, false));
  log.Named("dev").Debug("got to turn's order", {{"player", "HOME-7"}, {"turn", 12}});
  log.Warn("plain");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tDEBUG\tdev\tgot to turn's order\t{"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("\"player\":\"HOME-7\""), std::string::npos);
  EXPECT_NE(lines[1].find("\tWARN\tplain"), std::string::npos);
}

TEST(ConsoleSink, ColoursTheLevel) {
  Captured out;
  Logger(NewConsoleSink(out.file(), Level::kDebug, true)).Error("x");
  // The colour codes enclose the level alone, so the rest of the line stays plain.
  EXPECT_NE(out.Lines()[0].find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(Logger, DefaultDiscardsAndReportsDisabled) {
  Logger log;
  EXPECT_FALSE(log.Enabled(Level::kError));
  log.Error("nothing happens");
}

TEST(Logger, DurationsAndErrorsAsFieldValues) {
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.Info("starting service", {{"waiting_duration", Duration(std::chrono::minutes(5))}, {"error", Error::New("x")}});
  auto r = sink->Records();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].fields["waiting_duration"], "5m0s");
  EXPECT_EQ(r[0].fields["error"], "x");
}

// Stands for a protobuf message: counts its renderings.
struct CountedMessage {
  // Mutable because rendering goes through a const method.
  mutable int renders = 0;
  std::string ShortDebugString() const {
    renders++;
    return "turn: 7";
  }
};

TEST(Logger, MessagesAreRenderedOnlyForWrittenEntries) {
  Captured out;
  Logger log(NewJsonSink(out.file(), Level::kWarn, false));
  CountedMessage orders;
  log.Info("got to turn's order", {{"orders", orders}});
  // The field holds just the message's address until Log has passed the level check.
  EXPECT_EQ(orders.renders, 0) << "an entry below the sink's level renders nothing";
  EXPECT_TRUE(out.Lines().empty());

  auto memory = std::make_shared<MemorySink>();
  Logger kept(memory);
  kept.Info("got to turn's order", {{"orders", orders}});
  // The total is still 1, so the dropped entry above really rendered nothing.
  EXPECT_EQ(orders.renders, 1);
  {
    CountedMessage short_lived;
    Logger child = kept.With({{"first", short_lived}});  // rendered now: it goes before the logger does
    EXPECT_EQ(short_lived.renders, 1);
    // Uses the text stored by With.
    child.Info("again");
  }
  // Logged through `kept`, to which the child's field was not added, after the short-lived message
  // is gone.
  kept.With({}).Info("after");
  const auto r = memory->Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].fields["orders"], "turn: 7");
  EXPECT_EQ(r[1].fields["first"], "turn: 7");
}

TEST(MemorySink, WaitForSeesEntriesWrittenBeforeAndWhileItWaits) {
  using namespace std::chrono_literals;
  auto sink = std::make_shared<MemorySink>();
  Logger log(sink);
  log.Info("player disconnected, seq #1");
  EXPECT_TRUE(sink->WaitFor("disconnected, seq #1", 0s)) << "already written: no wait";
  // Nobody writes this entry, so the call runs into its timeout and reports false.
  EXPECT_FALSE(sink->WaitFor("seq #2", 20ms));
  EXPECT_FALSE(sink->WaitFor("player disconnected", 20ms, 2)) << "one entry so far";

  // Entries from another thread wake the waiter (long before its own bound),
  // which counts every entry containing the text.
  Signal waiting, woken;
  std::thread writer([&] {
    waiting.Wait();
    // The "a " in front does not matter, as the match is on a part of the message. With #1 and #3
    // this makes three, and "unrelated" is not counted.
    log.Named("game").Info("a player disconnected, seq #2");
    log.Info("unrelated");
    log.Info("player disconnected, seq #3");
    // 20 seconds are less than the waiter's 60: if the entries did not wake it, this bound would
    // pass first and the test would fail.
    EXPECT_TRUE(woken.WaitFor(20s)) << "the waiter was not woken by the entries";
  });
  // Fired just before the wait begins. Entries written in between are not missed, because WaitFor
  // counts stored ones first.
  waiting.Fire();
  EXPECT_TRUE(sink->WaitFor("player disconnected", 60s, 3));
  woken.Fire();
  writer.join();
  EXPECT_FALSE(sink->WaitFor("player disconnected", 20ms, 4));
}

TEST(LoggerDeathTest, FatalEndsTheProcessWithFailure) {
  // The statement runs in a child process, whose exit code and stderr are checked; the sink
  // therefore writes to stderr, where the pattern is searched.
  EXPECT_EXIT(Logger(NewJsonSink(stderr, Level::kInfo, false)).Fatal("bad configuration", {{"error", "x"}}),
              ::testing::ExitedWithCode(1), "bad configuration");
}

}  // namespace
}  // namespace kavex::base
