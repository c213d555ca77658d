/*
 * Checks the text helpers with tables of inputs and the exact strings expected: durations in both
 * directions, printf-like formatting, two number formatters and the escaping of log text. The
 * expectations are byte for byte, so a change of spelling in a helper shows here first. The
 * log-text tests work in two stages, first the escaping of short texts, then the cutting of long
 * ones, whose results they take apart again into the kept text and the closing marker.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavex::base {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Under a second one unit carries a fraction, so 1500 microseconds become "1.5ms". From a minute
// up the smaller units are written even at zero: 5 minutes give "5m0s" and one hour "1h0m0s".
TEST(FormatDuration, WritesTheCompactForm) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {microseconds(1500), "1.5ms"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(50), "50ms"},
      {minutes(5), "5m0s"},
      {seconds(90), "1m30s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {-seconds(2), "-2s"},
      {seconds(60), "1m0s"},
  };
  // The raw tick count names the failing row.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(ParseDuration, ReadsUnitsAndRefusesGarbage) {
  EXPECT_EQ(*ParseDuration("50ms"), milliseconds(50));
  EXPECT_EQ(*ParseDuration("1m30s"), seconds(90));
  EXPECT_EQ(*ParseDuration("5m0s"), minutes(5));
  // The count may exceed its unit's usual range: 1500 microseconds are read as they stand, though
  // the formatter writes them as "1.5ms".
  EXPECT_EQ(*ParseDuration("1500\xc2\xb5s"), microseconds(1500));
  EXPECT_EQ(*ParseDuration("999us"), microseconds(999));
  EXPECT_EQ(*ParseDuration("0s"), nanoseconds(0));
  EXPECT_FALSE(ParseDuration("").ok());
  EXPECT_FALSE(ParseDuration("fast").ok());
  // A number without a unit is refused rather than given a default one.
  EXPECT_FALSE(ParseDuration("10").ok());
}

TEST(Sprintf, GoVerbs) {
  EXPECT_EQ(Sprintf("%s has joined to the team %s (%d players now)", "HOME-7", "HOME", 3),
            "HOME-7 has joined to the team HOME (3 players now)");
  EXPECT_EQ(Sprintf("Requested ball speed is greater than the limit, setting to max (%.2f)", 400.0),
            "Requested ball speed is greater than the limit, setting to max (400.00)");
  EXPECT_EQ(Sprintf("%02d:%02d", 3, 45), "03:45");
  // A duration under %s takes the same compact form as FormatDuration.
  EXPECT_EQ(Sprintf("pause for getting ready (%s)", milliseconds(50)), "pause for getting ready (50ms)");
  EXPECT_EQ(Sprintf("%v %v %v", true, 1.5, -3), "true 1.5 -3");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // A verb without an argument leaves a visible marker in the text and the rest is still
  // formatted.
  EXPECT_EQ(Sprintf("%d %d", 1), "1 %!d(MISSING)");
  EXPECT_EQ(Sprintf("%q", "a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(Sprintf("%w", Error::New("boom")), "boom");
  EXPECT_EQ(Sprintf("seq #%d", uint16_t{65535}), "seq #65535");
}

// The rows sit on both sides of the switch to an exponent: 1e20 is written out in full but 1e21 is
// not, and 0.000001 stays decimal while 1e-7 does not.
TEST(FormatJsonNumber, ShortestRoundTripForm) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {
      {100, "100"},      {0.5, "0.5"},        {1e21, "1e+21"},    {1e20, "100000000000000000000"},
      {-70.71067811865476, "-70.71067811865476"}, {1e-7, "1e-7"}, {0.000001, "0.000001"},
      {0.1 + 0.2, "0.30000000000000004"},          {0, "0"},         {123456789, "123456789"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonNumber(c.v), c.want);
  // The last two values are the smallest positive and the largest finite double; the parsed text
  // must equal the input exactly, with no tolerance.
  for (double v : {0.1, 1.0 / 3, 6.02214076e23, 5e-324, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(FormatJsonNumber(v).c_str(), nullptr), v);
  }
}

TEST(FormatFloatShortest, GoPercentV) {
  EXPECT_EQ(FormatFloatShortest(90), "90");
  EXPECT_EQ(FormatFloatShortest(0.0001), "0.0001");
  // The exponent has at least two digits here, unlike the "1e-7" of the JSON form.
  EXPECT_EQ(FormatFloatShortest(0.00001), "1e-05");
  EXPECT_EQ(FormatFloatShortest(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloatShortest(-std::numeric_limits<double>::infinity()), "-Inf");
}

// Backslashes are doubled so that a typed "\n" can be told from an escaped line feed. Bytes that
// are not valid UTF-8, encoded surrogates among them, are escaped one by one, while valid
// characters outside the control ranges stay as they are.
TEST(LogText, EscapesControlCharactersAndKeepsTheRest) {
  const struct {
    std::string text, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"", ""},
      {"line\nfeed\rreturn\ttab", "line\\nfeed\\rreturn\\ttab"},
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x9b" "31m csi", "\\u009b31m csi"},  // C1 control
      {"\xc2\xa0nbsp é 漢 🙂", "\xc2\xa0nbsp é 漢 🙂"},
      {"bad \xff\xfe utf-8 \xe6\xbc", "bad \\xff\\xfe utf-8 \\xe6\\xbc"},
      {"surrogate \xed\xa0\x80", "surrogate \\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.text), c.want) << c.text;
}

TEST(LogText, CutsLongTextsAtACharacterAndSaysHowLongTheyWere) {
  EXPECT_EQ(LogText(std::string(kLogTextLimit, 'a')), std::string(kLogTextLimit, 'a')) << "the limit itself fits";

  // Each text repeats one character; the kept part must be whole escaped
  // characters.
  const struct {
    std::string character, escaped;
    size_t count;
  } cases[] = {
      {"a", "a", kLogTextLimit + 1},
      {"x", "x", 3'900'000},  // a bot's flood
      {"é", "é", 2000},
      {"漢", "漢", 1000},
      {"\x1b", "\\x1b", 5000},
      {"\n", "\\n", 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.escaped);
    std::string text;
    for (size_t i = 0; i < c.count; i++) text += c.character;
    const std::string got = LogText(text);
    // The marker gives the size before escaping: 2000 times "é" counts as 4000 bytes.
    const std::string marker = Sprintf("...(cut, %d bytes in all)", text.size());
    EXPECT_LE(got.size(), kLogTextLimit);
    // This must stop the test first, as the unsigned subtraction below would wrap around for a
    // result shorter than the marker.
    ASSERT_GT(got.size(), marker.size());
    EXPECT_EQ(got.substr(got.size() - marker.size()), marker);
    const std::string kept = got.substr(0, got.size() - marker.size());
    EXPECT_EQ(kept.size() % c.escaped.size(), 0u) << "a character or an escape was split";
    // If one more escaped character still fitted, this sum would be within the limit, so the cut
    // may not come earlier than needed.
    EXPECT_GT(kept.size() + marker.size() + c.escaped.size(), kLogTextLimit) << "the room is used";
    std::string repeated;
    while (repeated.size() < kept.size()) repeated += c.escaped;
    EXPECT_EQ(kept, repeated);
  }
}

}  // namespace
}  // namespace kavex::base
