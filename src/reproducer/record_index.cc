/*
 * Reads a record file once and notes where each turn starts and which turns hold goals, kick-offs
 * and the end of the game. BuildRecordIndex skips the two header lines, then passes each line to
 * GlanceAt, which decompresses it and scans its JSON without building a document. Reading ends at
 * the end of the file or at the first line that cannot be read or parsed, and what was noted
 * before stays usable. The lookups are binary searches, so they depend on the turns being stored
 * in ascending order.
 */
#include "reproducer/record_index.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "recorder/files.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"

namespace kavex::reproducer {

namespace {

enum class Kind { kOther, kGoal, kKickOff, kGameOver };

// What the index needs of one event document.
struct Glance {
  // Stays 0 when the document has no turn; protobuf's JSON form leaves out zero values by default.
  uint32_t turn = 0;
  Kind kind = Kind::kOther;
};

// A SAX reader of an event document that notes the snapshot's turn and the
// event's kind and builds nothing else. Keys may be the schema's names or
// their lowerCamelCase forms; numbers may be written as strings.
class GlanceReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit GlanceReader(Glance& out) : out_(out) {}

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return Value(static_cast<int64_t>(v), {}); }
  bool number_unsigned(number_unsigned_t v) override { return Value(static_cast<int64_t>(v), {}); }
  bool number_float(number_float_t v, const string_t&) override { return Value(static_cast<int64_t>(v), {}); }
  // Passes -1 as the number, which tells Value to look at the text.
  bool string(string_t& v) override { return Value(-1, v); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    depth_++;
    if (depth_ < kKeep) keys_[depth_].clear();
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ < kKeep) keys_[depth_] = k;
    if (depth_ == 1) {
      // The key alone decides the kind, and only at the top level; a "goal" nested deeper is
      // ignored.
      if (k == "goal") out_.kind = Kind::kGoal;
      if (k == "game_over" || k == "gameOver") out_.kind = Kind::kGameOver;
    }
    return true;
  }
  bool end_object() override {
    depth_--;
    return true;
  }
  bool start_array(std::size_t) override {
    depth_++;
    // Array elements come without keys, so a key left by an earlier object at this depth would
    // otherwise be taken for theirs.
    if (depth_ < kKeep) keys_[depth_].clear();
    return true;
  }
  bool end_array() override {
    depth_--;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    // Kept for GlanceAt, which sees only a false result from sax_parse.
    error_ = e.what();
    return false;
  }
  const std::string& Error() const { return error_; }

 private:
  // Slots 1 and 2 hold the keys that Value compares; deeper levels are counted but their keys are
  // not stored.
  static constexpr int kKeep = 3;

  // Returns true in every case so that the scan goes on. In {"game_snapshot":{"turn":"12"}} the
  // value arrives as -1 with the text "12" and gives turn 12; a negative turn becomes 0.
  bool Value(int64_t number, std::string_view text) {
    if (depth_ != 2) return true;
    const std::string& outer = keys_[1];
    const std::string& inner = keys_[2];
    if ((outer == "game_snapshot" || outer == "gameSnapshot") && inner == "turn") {
      if (number < 0 && !text.empty()) number = std::strtoll(std::string(text).c_str(), nullptr, 10);
      out_.turn = static_cast<uint32_t>(std::max<int64_t>(number, 0));
    }
    if ((outer == "state_change" || outer == "stateChange") && (inner == "new_state" || inner == "newState")) {
      if (text == "GET_READY" || number == 1) out_.kind = Kind::kKickOff;
    }
    return true;
  }

  Glance& out_;
  int depth_ = 0;
  std::string keys_[kKeep];
  std::string error_;
};

base::Result<Glance> GlanceAt(std::string_view line) {
  auto json = recorder::decompress(line);
  if (!json.ok()) return json.error();
  Glance glance;
  GlanceReader reader(glance);
  if (!nlohmann::json::sax_parse(*json, &reader)) {
    return base::Wrap(base::Error::New(reader.Error()), "could not marshall a game event");
  }
  return glance;
}

}  // namespace

// Gives the last entry at or before `turn`: with entries 0, 1 and 3, turn 2 finds entry 1. A turn
// before the first entry gives the first, and an empty index gives null.
const TurnStart* RecordIndex::Find(uint32_t turn) const {
  if (turns_.empty()) return nullptr;
  auto it = std::upper_bound(turns_.begin(), turns_.end(), turn,
                             [](uint32_t t, const TurnStart& entry) { return t < entry.turn; });
  if (it == turns_.begin()) return &turns_.front();
  return &*(it - 1);
}

// `entry` must be an element of turns_ itself, not a copy, because its position comes from its
// address. The last turn runs up to end_.
uint64_t RecordIndex::EndOf(const TurnStart& entry) const {
  const size_t i = static_cast<size_t>(&entry - turns_.data());
  return i + 1 < turns_.size() ? turns_[i + 1].offset : end_;
}

// Strictly later: with goals at 7 and 15, turn 6 gives 7, turn 7 gives 15 and turn 15 gives
// nothing.
std::optional<uint32_t> RecordIndex::NextGoal(uint32_t turn) const {
  auto it = std::upper_bound(goals_.begin(), goals_.end(), turn);
  if (it == goals_.end()) return std::nullopt;
  return *it;
}

// Strictly earlier: with goals at 7 and 15, turn 15 gives 7 and turn 7 gives nothing.
std::optional<uint32_t> RecordIndex::PreviousGoal(uint32_t turn) const {
  auto it = std::lower_bound(goals_.begin(), goals_.end(), turn);
  if (it == goals_.begin()) return std::nullopt;
  return *(it - 1);
}

base::Result<RecordIndex> BuildRecordIndex(const std::string& path) {
  auto file = recorder::NewLocalFileReader(path);
  if (!file.ok()) return file.error();
  recorder::FileReader& reader = **file;
  if (auto first = reader.ReadLine(); !first.ok()) return base::Wrap(first.error(), "file to read the file first line");
  if (auto second = reader.ReadLine(); !second.ok()) {
    return base::Wrap(second.error(), "file to read the file second line");
  }

  RecordIndex index;
  // Two goals in one turn are kept once. Comparing with the last entry is enough because turns
  // arrive in ascending order.
  auto note = [](std::vector<uint32_t>& turns, uint32_t turn) {
    if (turns.empty() || turns.back() != turn) turns.push_back(turn);
  };
  for (;;) {
    // Must be taken before the line is read, as it marks where that line starts.
    const uint64_t offset = reader.Offset();
    auto line = reader.ReadLine();
    if (!line.ok()) {
      if (!base::Is(line.error(), recorder::ErrEOF())) {
        index.stopped_ = base::Wrap(line.error(), "file to read the next line");
        index.stoppedAt_ = offset;
      }
      // The offset of the line that was not read, so the range of the last turn leaves out a bad
      // line.
      index.end_ = offset;
      break;
    }
    auto glance = GlanceAt(*line);
    if (!glance.ok()) {
      index.stopped_ = glance.error();
      index.stoppedAt_ = offset;
      index.end_ = offset;
      break;
    }
    index.events_++;
    // Turns never go down in a record; should one, it stays in the current
    // turn so that the entries stay sorted.
    const uint32_t turn = index.turns_.empty() ? glance->turn : std::max(glance->turn, index.turns_.back().turn);
    if (index.turns_.empty() || index.turns_.back().turn != turn) index.turns_.push_back({turn, offset});
    switch (glance->kind) {
      case Kind::kGoal:
        note(index.goals_, turn);
        break;
      case Kind::kKickOff:
        note(index.kickOffs_, turn);
        break;
      case Kind::kGameOver:
        index.gameOver_ = turn;
        break;
      case Kind::kOther:
        break;
    }
  }
  (void)reader.Close(base::Context::Background());
  return index;
}

}  // namespace kavex::reproducer
