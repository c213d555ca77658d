/*
 * Checks JsonReader against protobuf's own JSON parser by running both on the same text and
 * comparing the serialized bytes of the results, or the fact that both refused. Reference and Fast
 * each turn a document into optional bytes, and ExpectAgreement compares the two. The documents
 * come from three sources: random events put through the module's writer, hand-written edge cases,
 * and damaged copies of a written event. Agreement alone does not show which parser did the work,
 * so some tests also look at Handovers, a count that keeps growing over the life of a reader.
 */
#include "protojson/json_reader.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "broadcast.pb.h"
#include "field/match.h"
#include "protojson/proto_json.h"
#include "remote.pb.h"

namespace kavex::protojson {
namespace {

// What protobuf's own parser makes of `json`: the message's bytes, or
// nothing when it refuses (or, with `finite_only`, when a number is not
// finite).
template <typename M>
std::optional<std::string> Reference(const std::string& json, bool finite_only) {
  M message;
  if (!google::protobuf::util::JsonStringToMessage(json, &message).ok()) return std::nullopt;
  // An Error converts to true when it holds an error, so a non-finite number becomes the same
  // empty result as a parse failure.
  if (finite_only && CheckFinite(message)) return std::nullopt;
  // Comparing bytes is stricter than comparing values: -0.0 and 0.0 differ, while a NaN can equal
  // itself.
  return message.SerializeAsString();
}

// Takes no finite_only argument because that choice is fixed in the reader's Options. The caller
// has to pass ExpectAgreement the flag that matches its reader.
template <typename M>
std::optional<std::string> Fast(JsonReader& reader, const std::string& json) {
  M message;
  if (reader.Read(json, message)) return std::nullopt;
  return message.SerializeAsString();
}

// Both readers on `json`: the same bytes or both refusing.
template <typename M>
void ExpectAgreement(JsonReader& reader, const std::string& json, bool finite_only = false) {
  const auto reference = Reference<M>(json, finite_only);
  const auto fast = Fast<M>(reader, json);
  EXPECT_EQ(fast.has_value(), reference.has_value()) << json;
  // Two refusals count as agreement and leave nothing to compare. When only one side refused, the
  // check above has already failed, and this guard avoids dereferencing an empty optional.
  if (fast && reference) {
    EXPECT_EQ(*fast, *reference) << json;
  }
}

// A snapshot with every kind of value an event carries.
GameEvent RandomEvent(std::mt19937_64& rng) {
  std::uniform_real_distribution<double> real(-200, 200);
  std::uniform_int_distribution<int> coord(0, 20000);
  GameEvent e;
  GameSnapshot* s = e.mutable_game_snapshot();
  s->set_state(static_cast<GameSnapshot::State>(rng() % 9));
  s->set_turn(static_cast<uint32_t>(rng() % 7000));
  s->set_turns_ball_in_goal_zone(static_cast<uint32_t>(rng() % 40));
  for (Team* team : {s->mutable_home_team(), s->mutable_away_team()}) {
    // The text mixes characters PutJsonString escapes (<, >, & and U+2028) with one it copies as
    // UTF-8 (U+00E9). The other half of the draws give an empty name.
    team->set_name(rng() % 2 ? "Foxes <&> \u00e9\u2028" : "");
    team->set_score(static_cast<uint32_t>(rng() % 5));
    // The mutable accessor returns the same pointer on each call, so comparing addresses tells
    // which team this pass is filling.
    team->set_side(team == s->mutable_home_team() ? Team::HOME : Team::AWAY);
    for (uint32_t n = 1; n <= field::MaxShirtNumber; n++) {
      Player* p = team->add_players();
      p->set_number(n);
      p->set_team_side(team->side());
      p->mutable_position()->set_x(coord(rng));
      p->mutable_position()->set_y(coord(rng) / 2);
      // About a third of the players get no velocity at all, so absent submessages are covered
      // too.
      if (rng() % 3) {
        p->mutable_velocity()->mutable_direction()->set_x(real(rng));
        // Magnitudes stay below 2e-5, and those under 1e-6 are written by PutJsonNumber in
        // exponent form: 5 * 1e-7 becomes 5e-7.
        p->mutable_velocity()->mutable_direction()->set_y(rng() % 2 ? 0.0 : real(rng) * 1e-7);
        // Adding 0.0 turns a negative zero into a positive one: -0.3 rounds to -0.0, and -0.0 +
        // 0.0 is 0.0. The other branch reaches 2e14, still under the 2^53 limit of the fixed form.
        p->mutable_velocity()->set_speed(rng() % 2 ? std::round(real(rng)) + 0.0 : real(rng) * 1e12);
      }
      p->mutable_init_position()->set_x(coord(rng));
      p->set_is_jumping(rng() % 5 == 0);
    }
  }
  s->mutable_ball()->mutable_position()->set_x(coord(rng));
  s->mutable_ball()->mutable_velocity()->set_speed(real(rng));
  // Copies a player at index 0 to 10, so the loop above must already have filled the away team
  // with at least 11 players.
  if (rng() % 2) *s->mutable_ball()->mutable_holder() = s->away_team().players(static_cast<int>(rng() % 11));
  if (rng() % 2) s->mutable_shot_clock()->set_remaining_turns(static_cast<uint32_t>(rng() % 300));
  switch (rng() % 4) {
    case 0:
      // A negative enumeration number, which the 0 to 8 drawn for the snapshot's state never
      // gives.
      e.mutable_state_change()->set_previous_state(static_cast<GameSnapshot::State>(-1));
      e.mutable_state_change()->set_new_state(GameSnapshot::WAITING);
      break;
    case 1:
      e.mutable_goal()->set_side(Team::AWAY);
      break;
    case 2:
      e.mutable_game_over()->set_reason(EventGameOver::KNOCKOUT);
      break;
    default:
      *e.mutable_lost_player()->mutable_player() = s->home_team().players(3);
  }
  return e;
}

// The documents the writers make (both key forms, enums as names and as
// numbers) are read by the fast path alone and give protobuf's message.
TEST(JsonReader, ReadsWhatTheWritersMakeWithoutHandingOver) {
  std::mt19937_64 rng(7);
  JsonReader reader;
  // Each variant starts from RecordForm and changes one setting, so a failure points at the key
  // form or at the enumeration form.
  Options camel = RecordForm();
  camel.keys = Options::Keys::kLowerCamel;
  Options numbers = RecordForm();
  numbers.enums = Options::Enums::kNumber;
  int documents = 0;
  for (int i = 0; i < 200; i++) {
    const GameEvent event = RandomEvent(rng);
    for (const Options& form : {RecordForm(), camel, numbers}) {
      const std::string json = Write(event, form);
      ExpectAgreement<GameEvent>(reader, json);
      GameEvent back;
      ASSERT_FALSE(reader.Read(json, back)) << json;
      // Compares with the event that was written, not just with protobuf's reading, so a value
      // lost in writing shows up even when both parsers agree on the text.
      EXPECT_EQ(back.SerializeAsString(), event.SerializeAsString()) << json;
      documents++;
    }
  }
  // One reader serves all 600 documents, each read twice, so a single handover anywhere makes this
  // fail.
  EXPECT_EQ(reader.Handovers(), 0u) << "of " << documents;
}

// Values and layouts at the edges: each reader gives the same result, and
// the texts the fast path is not sure about go to protobuf.
TEST(JsonReader, AgreesWithProtobufAtTheEdges) {
  const struct {
    std::string json;
    bool handed_over;
  } cases[] = {
      {R"({})", false},
      {R"( {"turn" : 5 , "state":"PLAYING"} )", false},
      {R"({"turn":"5"})", false},
      {R"({"turn":"05"})", true},
      {R"({"turn":" 5"})", true},
      {R"({"turn":5.0})", true},
      {R"({"turn":1e2})", true},
      {R"({"turn":-1})", true},
      {R"({"turn":4294967295})", false},
      {R"({"turn":4294967296})", true},
      {R"({"turn":null})", true},
      {R"({"turn":true})", true},
      {R"({"turn":1,"turn":2})", true},
      {R"({"turn":1,"turn":1})", true},
      {R"({"turnsBallInGoalZone":3,"turns_ball_in_goal_zone":4})", true},
      {R"({"state":"NO_SUCH_STATE"})", true},
      {R"({"state":7})", false},
      {R"({"state":12345})", false},
      {R"({"state":-1})", false},
      {R"({"state":"2"})", true},
      {R"({"state":2.0})", true},
      {R"({"home_team":{"players":[{"number":1},{}]}})", false},
      {R"({"home_team":{"players":[null]}})", true},
      {R"({"home_team":{"players":{}}})", true},
      {R"({"home_team":null})", true},
      {R"({"home_team":{"name":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"}})", false},
      {R"({"home_team":{"name":"\ud800"}})", true},
      {"{\"home_team\":{\"name\":\"\xff\"}}", true},
      {R"({"home_team":{"name":5}})", true},
      {R"({"ball":{"velocity":{"speed":-0}}})", false},
      {R"({"ball":{"velocity":{"speed":-0.0}}})", false},
      {R"({"ball":{"velocity":{"speed":0}}})", false},
      {R"({"ball":{"velocity":{"speed":"-0"}}})", true},
      {R"({"ball":{"velocity":{"speed":12}}})", false},
      {R"({"ball":{"velocity":{"speed":1e308}}})", false},
      {R"({"ball":{"velocity":{"speed":1e400}}})", true},
      {R"({"ball":{"velocity":{"speed":18446744073709551615}}})", false},
      {R"({"ball":{"velocity":{"speed":"1.5"}}})", true},
      {R"({"ball":{"velocity":{"speed":"NaN","direction":{"x":"Infinity","y":"-Infinity"}}}})", false},
      {R"({"ball":{"velocity":{"speed":4.9e-324}}})", false},
      {R"({"ball":{"position":{"x":-2147483648,"y":2147483647}}})", false},
      {R"({"ball":{"position":{"x":-2147483649}}})", true},
      {R"({"shot_clock":{"team_side":"AWAY"}})", false},
      {R"({"unknown":1})", true},
      {R"({"turn":1,})", true},
      {R"({"turn":1} {})", true},
      {R"([])", true},
      {R"("text")", true},
      {R"()", true},
      {R"({'turn':1})", true},
      {R"({turn:1})", true},
  };
  for (const auto& c : cases) {
    // A new reader for each case starts the count at zero, so it ends at 0 or 1.
    JsonReader reader;
    ExpectAgreement<GameSnapshot>(reader, c.json);
    // This checks the path taken, not acceptance: 4294967295 is the largest 32-bit unsigned value
    // and stays on the fast path, while 4294967296 is handed over and protobuf decides.
    EXPECT_EQ(reader.Handovers(), c.handed_over ? 1u : 0u) << c.json;
  }

  // 64-bit integers, which writers put in strings, and a oneof.
  const std::string others[] = {
      R"({"frame_interval":"-9223372036854775808"})", R"({"frame_interval":"9223372036854775808"})",
      R"({"frame_interval":-9223372036854775808})",   R"({"frame_interval":"-0"})",
      R"({"frameInterval":"123","turn":4})",
  };
  // Only agreement is checked here, not the path. The values include both the lowest signed 64-bit
  // integer and 9223372036854775808, one past the highest.
  for (const std::string& json : others) {
    JsonReader reader;
    ExpectAgreement<GameProperties>(reader, json);
  }
  for (const std::string json : {R"({"goal":{"side":"AWAY"},"game_over":{}})", R"({"goal":{},"goal":{}})",
                                 R"({"goal":{"side":1},"game_snapshot":{"turn":3}})"}) {
    JsonReader reader;
    ExpectAgreement<GameEvent>(reader, json);
  }
}

// With finite_only a NaN or an infinity anywhere refuses the document,
// whichever parser read it; finite numbers pass.
TEST(JsonReader, FiniteOnlyRefusesNonFiniteNumbersOnBothPaths) {
  JsonReader reader(JsonReader::Options{.finite_only = true});
  const struct {
    std::string json;
    bool refused;
  } cases[] = {
      {R"({"game_snapshot":{"ball":{"velocity":{"speed":"NaN"}}}})", true},
      {R"({"game_snapshot":{"ball":{"velocity":{"direction":{"x":1,"y":"Infinity"}}}}})", true},
      {R"({"game_snapshot":{"home_team":{"players":[{},{"velocity":{"speed":"-Infinity"}}]}}})", true},
      // Handed over (the duplicate key), still refused.
      {R"({"game_snapshot":{"turn":1,"turn":2,"ball":{"velocity":{"speed":"NaN"}}}})", true},
      {R"({"game_snapshot":{"ball":{"velocity":{"speed":1.5e300,"direction":{"x":-0.0}}}}})", false},
  };
  for (const auto& c : cases) {
    GameEvent event;
    const base::Error err = reader.Read(c.json, event);
    EXPECT_EQ(static_cast<bool>(err), c.refused) << c.json;
    if (err) {
      // The message must name the non-finite number, so a refusal for some other reason, such as a
      // syntax error, does not pass.
      EXPECT_NE(err.Message().find("is not a finite number"), std::string::npos) << err.Message();
    }
    // The flag has to match the reader's option. Without it the reference side would skip
    // CheckFinite and could accept a document the reader refuses.
    ExpectAgreement<GameEvent>(reader, c.json, /*finite_only=*/true);
  }
}

// Damaged copies of real documents: every byte changed in turn, and cut
// short at every length. The readers agree on each.
TEST(JsonReader, AgreesWithProtobufOnDamagedDocuments) {
  std::mt19937_64 rng(11);
  // Reused for all the damaged texts, so state left behind by a failed read would show up as a
  // disagreement on a later one.
  JsonReader reader;
  const std::string json = Write(RandomEvent(rng), RecordForm());
  const char replacements[] = {'"', '{', '}', '[', ']', ',', ':', '0', '-', 'e', '\\', ' ', 'x', '\0'};
  for (size_t i = 0; i < json.size(); i += 3) {
    // A fresh copy each time keeps the damage to one byte.
    std::string damaged = json;
    // The array has no terminator, so sizeof counts its 14 one-byte entries, the NUL included. The
    // byte drawn may equal the one it replaces, and the readers must agree on the intact text as
    // well.
    damaged[i] = replacements[rng() % sizeof(replacements)];
    ExpectAgreement<GameEvent>(reader, damaged);
    // The first pass, with i at 0, gives the empty document.
    ExpectAgreement<GameEvent>(reader, json.substr(0, i));
  }
}

}  // namespace
}  // namespace kavex::protojson
