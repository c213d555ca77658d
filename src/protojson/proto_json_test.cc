/*
 * Checks the JSON writer against three kinds of reference: texts spelled out by hand, protobuf's
 * own JSON parser and printer, and base::FormatJsonNumber for digits. Small builder functions make
 * game messages that mix set, zero, empty and absent fields, and the same message is written in
 * several forms to show what each one keeps or drops. A fixture at the end builds a schema at run
 * time, which sends the writer down its path for types outside the generated pool. The
 * hand-written texts fix key order and spacing exactly, so a change to the schema's declaration
 * order shows up here too.
 */
#include "protojson/proto_json.h"

#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>

#include "base/format.h"
#include "broadcast.pb.h"
#include "field/match.h"
#include "remote.pb.h"

namespace kavex::protojson {
namespace {

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageDifferencer;

// A coordinate of 0 equals the proto3 default, so a point made with one loses that key in the
// record form.
Point P(int x, int y) {
  Point p;
  p.set_x(x);
  p.set_y(y);
  return p;
}

// A goal keeper holding the ball, announced as a new player.
GameEvent EventWithHolder() {
  // The same player is copied into the team, the ball's holder and the new_player event, so one
  // expected text can stand for all three places. The copies are taken after its fields are filled
  // in.
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_state(GameSnapshot::LISTENING);
  s->set_turn(7);
  Team* home = s->mutable_home_team();
  home->set_name("Home<&>");
  home->set_score(1);
  Player* p = home->add_players();
  p->set_number(5);
  *p->mutable_position() = P(100, 200);
  p->mutable_velocity()->mutable_direction()->set_x(100);
  p->mutable_velocity()->set_speed(2.5);
  *p->mutable_init_position() = P(100, 200);
  s->mutable_away_team()->set_name("Away");
  s->mutable_away_team()->set_side(Team::AWAY);
  Ball* ball = s->mutable_ball();
  *ball->mutable_position() = P(100, 200);
  ball->mutable_velocity()->mutable_direction()->set_y(100);
  *ball->mutable_holder() = *p;
  // HOME is the zero value of the side, so the record form drops it and the shot clock shows just
  // its remaining turns.
  s->mutable_shot_clock()->set_team_side(Team::HOME);
  s->mutable_shot_clock()->set_remaining_turns(300);
  *e.mutable_new_player()->mutable_player() = *p;
  return e;
}

// The first state change of a match: -1 is not a named state.
GameEvent FirstStateChange() {
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_turn(1);
  s->mutable_home_team()->set_name("H");
  s->mutable_away_team()->set_name("A");
  s->mutable_away_team()->set_side(Team::AWAY);
  *s->mutable_ball()->mutable_position() = P(10000, 5000);
  // Calling the mutable accessor makes direction present without setting anything in it. The
  // record form must then give "direction":{}, not leave the key out.
  s->mutable_ball()->mutable_velocity()->mutable_direction();
  // Proto3 enums are open, so the field keeps -1 although no value carries that number. The writer
  // has to fall back to the bare number.
  e.mutable_state_change()->set_previous_state(static_cast<GameSnapshot::State>(-1));
  // WAITING is the zero value: the record form leaves new_state out, while the frame form writes
  // it by name.
  e.mutable_state_change()->set_new_state(GameSnapshot::WAITING);
  return e;
}

// Covers nested messages without lists. The two colours with a single channel set show that the
// other channels vanish, and the away team's primary colour is present but empty.
GameSetup SampleSetup() {
  GameSetup g;
  g.set_protocol_version("0.0.1");
  g.set_listening_mode(GameSetup::RUSH);
  g.set_listening_duration(50);
  g.set_game_duration(6000);
  g.mutable_home_team()->set_name("Home");
  g.mutable_home_team()->mutable_colors()->mutable_primary()->set_red(255);
  g.mutable_home_team()->mutable_colors()->mutable_secondary()->set_blue(255);
  g.mutable_away_team()->set_name("Away");
  g.mutable_away_team()->set_avatar("https://x/a.png?a=1&b=2");
  g.mutable_away_team()->mutable_colors()->mutable_primary();
  TeamColor* c = g.mutable_away_team()->mutable_colors()->mutable_secondary();
  c->set_red(1);
  c->set_green(2);
  c->set_blue(3);
  return g;
}

// Raw strings keep the JSON readable. The velocity's y is missing because it was never set and so
// is still 0.
constexpr char kHolderPlayer[] =
    R"({"number":5,"position":{"x":100,"y":200},"velocity":{"direction":{"x":100},"speed":2.5},)"
    R"("init_position":{"x":100,"y":200}})";

// Whole documents are compared, so key order, commas and omitted defaults are checked together. In
// the first one players comes before name although the builder sets the name first: order follows
// the schema, not the calls.
TEST(RecordForm, HandCheckedDocuments) {
  const std::string player = kHolderPlayer;
  EXPECT_EQ(Write(EventWithHolder(), RecordForm()),
            R"({"game_snapshot":{"state":"LISTENING","turn":7,"home_team":{"players":[)" + player +
                R"(],"name":"Home\u003c\u0026\u003e","score":1},"away_team":{"name":"Away","side":"AWAY"},)"
                R"("ball":{"position":{"x":100,"y":200},"velocity":{"direction":{"y":100}},"holder":)" +
                player + R"(},"shot_clock":{"remaining_turns":300}},"new_player":{"player":)" + player + "}}");

  EXPECT_EQ(Write(FirstStateChange(), RecordForm()),
            R"({"game_snapshot":{"turn":1,"home_team":{"name":"H"},"away_team":{"name":"A","side":"AWAY"},)"
            R"("ball":{"position":{"x":10000,"y":5000},"velocity":{"direction":{}}}},)"
            R"("state_change":{"previous_state":-1}})");

  EXPECT_EQ(Write(SampleSetup(), RecordForm()),
            R"({"protocol_version":"0.0.1","listening_mode":"RUSH","listening_duration":50,"game_duration":6000,)"
            R"("home_team":{"name":"Home","colors":{"primary":{"red":255},"secondary":{"blue":255}}},)"
            R"("away_team":{"name":"Away","avatar":"https://x/a.png?a=1\u0026b=2",)"
            R"("colors":{"primary":{},"secondary":{"red":1,"green":2,"blue":3}}}})");
}

// The message is the one used for the record form, so the two expected texts can be compared:
// score, speed and side now appear at zero, while the unset holder and shot clock become null.
TEST(FrameForm, WritesEveryDefaultAndNullForAbsentMessages) {
  EXPECT_EQ(Write(FirstStateChange(), FrameForm()),
            R"({"game_snapshot":{"state":"WAITING","turn":1,)"
            R"("home_team":{"players":[],"name":"H","score":0,"side":"HOME"},)"
            R"("away_team":{"players":[],"name":"A","score":0,"side":"AWAY"},)"
            R"("ball":{"position":{"x":10000,"y":5000},"velocity":{"direction":{"x":0,"y":0},"speed":0},)"
            R"("holder":null},"turns_ball_in_goal_zone":0,"shot_clock":null},)"
            R"("state_change":{"previous_state":-1,"new_state":"WAITING"}})");
  // An event without a member of the choice writes no member at all.
  GameEvent bare;
  // The event members belong to a oneof, so they are skipped when unset. Only game_snapshot stands
  // outside it and gives null.
  EXPECT_EQ(Write(bare, FrameForm()), R"({"game_snapshot":null})");
}

// The empty direction becomes ang, x and y all at 0, although this form leaves out defaults
// elsewhere: the vector text does not pass through the field-by-field rules. AWAY is written as 1.
TEST(PlainForm, EnumsAsNumbersAndVectorsInTheGeneralForm) {
  EXPECT_EQ(Write(FirstStateChange(), PlainForm()),
            R"({"game_snapshot":{"turn":1,"home_team":{"name":"H"},"away_team":{"name":"A","side":1},)"
            R"("ball":{"position":{"x":10000,"y":5000},"velocity":{"direction":{"ang":0,"x":0,"y":0}}}},)"
            R"("state_change":{"previous_state":-1}})");
  Velocity v;
  v.mutable_direction()->set_x(0);
  v.mutable_direction()->set_y(100);
  v.set_speed(3);
  // The vector (0, 100) points along the y axis, so its angle is 90 degrees. The x of 0 is still
  // written.
  EXPECT_EQ(Write(v, PlainForm()), R"({"direction":{"ang":90,"x":0,"y":100},"speed":3})");
}

TEST(Options, LowerCamelKeysAndSixtyFourBitIntegers) {
  GameProperties g;
  g.set_home_score(2);
  // This is -(2^53 + 1). A detour through double would round it to -9007199254740992, so the last
  // digit shows whether the integer was kept whole.
  g.set_frame_interval(-9007199254740993LL);  // not representable as a double
  Options o = RecordForm();
  EXPECT_EQ(Write(g, o), R"({"home_score":2,"frame_interval":"-9007199254740993"})");
  o.keys = Options::Keys::kLowerCamel;
  EXPECT_EQ(Write(g, o), R"({"homeScore":2,"frameInterval":"-9007199254740993"})");
}

// The table holds -0.0 but no plain 0, since a speed of 0 would be dropped and give {}. The sum
// 0.1 + 0.2 needs all 17 digits, while 0.5 must not gain any.
TEST(Options, DoublesInShortestFormAndSpecialValuesAsStrings) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {100, "100"},
      {0.5, "0.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "\"Infinity\""},
      {-std::numeric_limits<double>::infinity(), "\"-Infinity\""},
      {std::nan(""), "\"NaN\""},
  };
  for (const auto& c : cases) {
    Velocity v;
    v.set_speed(c.value);
    EXPECT_EQ(Write(v, RecordForm()), std::string(R"({"speed":)") + c.text + "}") << c.text;
  }
  // The same digits as base::FormatJsonNumber over many magnitudes.
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> mantissa(-10, 10);
  for (int i = 0; i < 20000; i++) {
    // The exponent i % 60 - 30 runs from -30 to 29 and then starts again, so every magnitude is
    // tried more than 300 times. At i = 59 the factor is 1e29, at i = 60 it is 1e-30 again.
    const double value = mantissa(random) * std::pow(10.0, i % 60 - 30);
    Velocity v;
    v.set_speed(value);
    // Stops at the first mismatch, so one wrong digit rule does not print thousands of failures.
    ASSERT_EQ(Write(v, RecordForm()), R"({"speed":)" + base::FormatJsonNumber(value) + "}") << value;
  }
}

// The inputs with control bytes pass their length, because a string built from a bare literal ends
// at the first NUL. DEL (7f) and the slash are not escaped, and well-formed two-, three- and
// four-byte characters pass through as they are. In the malformed cases each bad byte gives one
// U+FFFD: the three bytes ed a0 80 give three.
TEST(AppendJsonString, Escapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"\\/", R"("\"\\/")"},
      {std::string("\n\r\t\b\f\x01\x1f\x7f", 8), "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff", R"("a\ufffd")"},
      {"\xc3", R"("\ufffd")"},                                // cut short
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// The written forms read back through protobuf's own parser to the same
// message, with field names and with lowerCamelCase keys.
TEST(Reading, ProtobufParserReadsTheRecordAndFrameForms) {
  for (const GameEvent& event : {EventWithHolder(), FirstStateChange()}) {
    Options camel = RecordForm();
    camel.keys = Options::Keys::kLowerCamel;
    // The frame form adds zeros, empty lists and nulls. The parser reads null as an absent message
    // and a zero as the default, so the result must still equal the original.
    for (const Options& o : {RecordForm(), FrameForm(), camel}) {
      GameEvent back;
      const std::string text = Write(event, o);
      ASSERT_TRUE(JsonStringToMessage(text, &back).ok()) << text;
      // Equality here includes presence: the empty direction of the second event has to come back
      // as a set message, and the unnamed state as -1.
      EXPECT_TRUE(MessageDifferencer::Equals(event, back)) << text;
    }
  }
}

// For text without <, > or &, the record form equals protobuf's own printer
// with field names: a full 22-player snapshot as the oracle.
TEST(RecordForm, AgreesWithProtobufPrinterOnAFullSnapshot) {
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_state(GameSnapshot::PLAYING);
  s->set_turn(4321);
  s->set_turns_ball_in_goal_zone(3);
  for (Team* team : {s->mutable_home_team(), s->mutable_away_team()}) {
    // Compares addresses: the accessor returns the same submessage on each call, so this tells
    // which of the two teams the loop is at.
    const bool away = team == s->mutable_away_team();
    team->set_name(away ? "Away team" : "Home team");
    team->set_score(away ? 2 : 0);
    if (away) team->set_side(Team::AWAY);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      *p->mutable_position() = P(static_cast<int>(n * 1500), static_cast<int>(n * 700));
      // The factors 8.25 and 0.75 and the offset 99.5 are exact in binary, so the products and
      // sums are exact too and have short decimal forms.
      p->mutable_velocity()->mutable_direction()->set_x(n * 8.25);
      p->mutable_velocity()->mutable_direction()->set_y(-99.5 + n);
      // Every third player stands still, so speeds that are left out and speeds that are written
      // alternate within one list.
      p->mutable_velocity()->set_speed(n % 3 == 0 ? 0 : n * 0.75);
      if (away) p->set_team_side(Team::AWAY);
      *p->mutable_init_position() = P(static_cast<int>(n * 1000), 5000);
      p->set_is_jumping(n == 1);
    }
  }
  *s->mutable_ball()->mutable_position() = P(4500, 2100);
  s->mutable_ball()->mutable_velocity()->mutable_direction()->set_x(-12.5);
  *s->mutable_ball()->mutable_holder() = s->away_team().players(2);
  // AWAY is not the zero value, so here, unlike in the hand-checked event, the side of the shot
  // clock does appear.
  s->mutable_shot_clock()->set_team_side(Team::AWAY);
  s->mutable_shot_clock()->set_remaining_turns(120);
  e.mutable_game_over()->set_reason(EventGameOver::KNOCKOUT);
  e.mutable_game_over()->set_blame(EventGameOver::HOME_TEAM);

  google::protobuf::util::JsonPrintOptions po;
  // Without this the printer would use lowerCamelCase keys, and each key with an underscore would
  // differ from the record form.
  po.preserve_proto_field_names = true;
  std::string expected;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(e, &expected, po).ok());
  EXPECT_EQ(Write(e, RecordForm()), expected);
}

// A message built at run time covers what our schema does not use:
// declaration order that differs from field-number order, unsigned 64-bit
// integers, floats, bytes, repeated enums, maps and scalar oneof members.
class DynamicSample : public ::testing::Test {
 protected:
  // The schema is given as text and built into its own pool. The field second is declared before
  // first but has the higher number, which is what lets the tests tell the two orders apart. The
  // ASSERTs stop the set-up before a failed step is used by the next.
  void SetUp() override {
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(
        R"pb(
          name: "sample.proto"
          package: "jsontest"
          syntax: "proto3"
          enum_type {
            name: "Color"
            value { name: "RED" number: 0 }
            value { name: "GREEN" number: 1 }
          }
          message_type {
            name: "Sample"
            field { name: "second" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
            field { name: "first" number: 1 type: TYPE_INT32 label: LABEL_OPTIONAL }
            field { name: "big_number" number: 3 type: TYPE_INT64 label: LABEL_OPTIONAL json_name: "bigNumber" }
            field { name: "ubig" number: 4 type: TYPE_UINT64 label: LABEL_OPTIONAL }
            field { name: "ratio" number: 5 type: TYPE_FLOAT label: LABEL_OPTIONAL }
            field { name: "blob" number: 6 type: TYPE_BYTES label: LABEL_OPTIONAL }
            field { name: "colors" number: 7 type: TYPE_ENUM type_name: ".jsontest.Color" label: LABEL_REPEATED }
            field {
              name: "counts"
              number: 8
              type: TYPE_MESSAGE
              type_name: ".jsontest.Sample.CountsEntry"
              label: LABEL_REPEATED
            }
            field { name: "child" number: 9 type: TYPE_MESSAGE type_name: ".jsontest.Sample" label: LABEL_OPTIONAL }
            field { name: "text" number: 10 type: TYPE_STRING label: LABEL_OPTIONAL oneof_index: 0 }
            field { name: "code" number: 11 type: TYPE_INT32 label: LABEL_OPTIONAL oneof_index: 0 }
            oneof_decl { name: "choice" }
            nested_type {
              name: "CountsEntry"
              field { name: "key" number: 1 type: TYPE_STRING label: LABEL_OPTIONAL }
              field { name: "value" number: 2 type: TYPE_INT32 label: LABEL_OPTIONAL }
              options { map_entry: true }
            }
          })pb",
        &file));
    // Returns null when the schema does not validate, for instance on an unresolved type name.
    const google::protobuf::FileDescriptor* fd = pool_.BuildFile(file);
    ASSERT_NE(fd, nullptr);
    // The prototype belongs to the factory; New makes a separate message, which the fixture owns.
    message_.reset(factory_.GetPrototype(fd->FindMessageTypeByName("Sample"))->New());
    // The values are chosen for their edges: ubig is the largest unsigned 64-bit number, colors
    // has an unnamed 7 in the middle, counts lists b before a, and code is a oneof member set
    // explicitly to 0.
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(R"pb(
                                                                second: 2
                                                                first: 1
                                                                big_number: -9007199254740993
                                                                ubig: 18446744073709551615
                                                                ratio: 0.1
                                                                blob: "\000\001\377"
                                                                colors: [ GREEN, 7, RED ]
                                                                counts { key: "b" value: 1 }
                                                                counts { key: "a" value: 2 }
                                                                child { first: 5 }
                                                                code: 0)pb",
                                                              message_.get()));
  }

  // The order of these members matters. They are destroyed in reverse, so the message goes before
  // the factory that made its type, and the factory before the pool that holds the descriptors.
  google::protobuf::DescriptorPool pool_;
  google::protobuf::DynamicMessageFactory factory_;
  std::unique_ptr<google::protobuf::Message> message_;
};

// The map comes out as a, b although it was filled as b, a. The ratio prints as 0.1 because it is
// formatted as a float; widened to double it would show as 0.10000000149011612. The explicit code
// of 0 is kept.
TEST_F(DynamicSample, RecordFormKeepsDeclarationOrder) {
  EXPECT_EQ(Write(*message_, RecordForm()),
            R"({"second":2,"first":1,"big_number":"-9007199254740993","ubig":"18446744073709551615",)"
            R"("ratio":0.1,"blob":"AAH/","colors":["GREEN",7,"RED"],"counts":{"a":2,"b":1},)"
            R"("child":{"first":5},"code":0})");
}

// The child is of the same type with just first set, so it lists the zero form of each kind of
// field: quoted "0" for 64-bit integers, an empty string for bytes, [] and {} for list and map,
// null for its own child. Neither text nor code appears in it, as its oneof is unset.
TEST_F(DynamicSample, FrameFormUsesFieldNumberOrder) {
  EXPECT_EQ(Write(*message_, FrameForm()),
            R"({"first":1,"second":2,"big_number":"-9007199254740993","ubig":"18446744073709551615",)"
            R"("ratio":0.1,"blob":"AAH/","colors":["GREEN",7,"RED"],"counts":{"a":2,"b":1},)"
            R"("child":{"first":5,"second":0,"big_number":"0","ubig":"0","ratio":0,"blob":"","colors":[],)"
            R"("counts":{},"child":null},"code":0})");
  // Changes two options of the record form at once and looks for fragments only. The list becomes
  // [1,7,0]: named and unnamed values alike are numbers, and the final 0 stays because it is a
  // list element.
  Options numbers = RecordForm();
  numbers.enums = Options::Enums::kNumber;
  numbers.keys = Options::Keys::kLowerCamel;
  const std::string text = Write(*message_, numbers);
  EXPECT_NE(text.find(R"("bigNumber":"-9007199254740993")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("colors":[1,7,0])"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavex::protojson
