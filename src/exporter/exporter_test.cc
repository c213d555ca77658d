#include "exporter/exporter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "recorder/line_codec.h"
#include "recorder/test_util.h"

namespace kavex::exporter {
namespace {

using recorder::testing::SplitLines;
using recorder::testing::TempDir;
using recorder::testing::WriteFile;

constexpr char kHeader[] = R"({"date":"2024-05-01T14:03:07+02:00"})";
constexpr char kSetup[] = R"({"protocol_version":"0.0.1","listening_duration":100,"game_duration":6000})";
// A turn with a holder and a free ball after it.
constexpr char kHeld[] =
    R"({"game_snapshot":{"state":"LISTENING","turn":12,"home_team":{"players":[{"number":7,"position":{"x":900,)"
    R"("y":4000},"velocity":{"direction":{"x":0.6,"y":-0.8},"speed":12.5}}],"score":2},"away_team":{"players":)"
    R"([{"number":1,"position":{"x":19000,"y":5000},"team_side":"AWAY"}],"side":"AWAY"},"ball":{"position":)"
    R"({"x":900,"y":4000},"holder":{"number":7,"position":{"x":900,"y":4000}}},"shot_clock":{"remaining_turns":)"
    R"(30}},"state_change":{"previous_state":"GET_READY","new_state":"LISTENING"}})";
// Leaves out the teams, the holder and the direction's y, so that its CSV is a single ball row
// with empty side and number and 0 for direction_y.
constexpr char kFree[] =
    R"({"game_snapshot":{"state":"PLAYING","turn":13,"ball":{"position":{"x":1500,"y":4100},"velocity":)"
    R"({"direction":{"x":100},"speed":40}}},"goal":{"side":"AWAY"}})";

std::string Line(const std::string& doc) {
  auto line = recorder::compressLine(doc);
  EXPECT_TRUE(line.ok());
  // EXPECT only records a failure and goes on, so a failed compression must not be dereferenced;
  // it yields an empty string.
  return line.ok() ? *line + "\n" : std::string();
}

// The export of the file made of `content`, and its result.
std::pair<std::string, base::Result<uint64_t>> ExportOf(const TempDir& dir, const std::string& content, Format format) {
  WriteFile(dir.Path("record"), content);
  std::FILE* out = std::tmpfile();
  auto result = Export(dir.Path("record"), format, out);
  std::fflush(out);
  // Export leaves the position at the end of its output; without going back to the start the loop
  // below would read nothing.
  std::rewind(out);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof(buf), out)) > 0;) text.append(buf, n);
  std::fclose(out);
  return {text, result};
}

TEST(Export, CsvHasARowPerPlayerAndOneForTheBallPerEvent) {
  TempDir dir;
  auto [csv, events] = ExportOf(dir, Line(kHeader) + Line(kSetup) + Line(kHeld) + Line(kFree), Format::kCsv);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  EXPECT_EQ(*events, 2u);
  // The home player and the holder carry no side in kHeld and come out as HOME, the default value.
  // The final empty string is what follows the last line end.
  EXPECT_EQ(SplitLines(csv), (std::vector<std::string>{
                                 std::string(CsvHeader().substr(0, CsvHeader().size() - 1)),
                                 "3,12,LISTENING,player,HOME,7,900,4000,12.5,0.6,-0.8,true,2",
                                 "3,12,LISTENING,player,AWAY,1,19000,5000,0,0,0,false,0",
                                 "3,12,LISTENING,ball,HOME,7,900,4000,0,0,0,true,",
                                 "4,13,PLAYING,ball,,,1500,4100,40,100,0,false,",
                                 "",
                             }));
}

// JSON lines: the viewer's frame of each event. A damaged line ends the
// export with its number, after the events before it.
TEST(Export, JsonLinesAreTheViewersFramesUpToADamagedLine) {
  TempDir dir;
  auto [jsonl, result] =
      ExportOf(dir, Line(kHeader) + Line(kSetup) + Line(kHeld) + Line(kFree) + "@@@@\n" + Line(kFree), Format::kJsonl);
  ASSERT_FALSE(result.ok());
  // rfind from position 0 can match only at the start, making this a prefix test; the text after
  // the prefix is left open.
  EXPECT_EQ(result.error().Message().rfind("line 5: file corrupted: could not decode a line: ", 0), 0u)
      << result.error().Message();
  const std::vector<std::string> lines = SplitLines(jsonl);
  // Two frames and the empty rest after the last line end: the intact event after the damaged line
  // is not exported.
  ASSERT_EQ(lines.size(), 3u) << jsonl;
  EXPECT_EQ(lines[2], "");
  const auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["game_event"]["game_snapshot"]["turn"], 12);
  EXPECT_EQ(first["game_event"]["state_change"]["new_state"], "LISTENING");
  EXPECT_FALSE(first["game_event"].contains("goal"));
  // 598.8 s are 9 min 58.8 s, shown with the fraction cut off.
  EXPECT_EQ(first["time_remaining"], "09:58");  // 100 ms × (6000 − 12) turns
  // 30 remaining turns × 100 ms are 3 seconds.
  EXPECT_EQ(first["shot_time"], "03");
  const auto second = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(second["game_event"]["goal"]["side"], "AWAY");
  // The frame form writes every field, defaults included, and null for an
  // absent message.
  EXPECT_EQ(second["game_event"]["game_snapshot"]["turns_ball_in_goal_zone"], 0);
  EXPECT_TRUE(second["game_event"]["game_snapshot"]["home_team"].is_null());

  // The line number also for the first two lines.
  auto [nothing, setup] = ExportOf(dir, Line(kHeader) + "not base64!\n", Format::kCsv);
  ASSERT_FALSE(setup.ok());
  EXPECT_EQ(setup.error().Message().rfind("line 2: ", 0), 0u) << setup.error().Message();
}

}  // namespace
}  // namespace kavex::exporter
