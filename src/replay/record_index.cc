#include "replay/record_index.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "recorder/files.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_reader.h"

namespace kavex::replay {

namespace {

enum class Kind { kOther, kGoal, kKickOff, kGameOver };

// What the index needs of one event document.
struct Glance {
  uint32_t turn = 0;
  Kind kind = Kind::kOther;
};

// The glance of an event document, found by its keys rather than by parsing
// it (parsing every line would take most of the index's time). The keys
// "turn", "goal", "game_over" and "new_state" (or their lowerCamelCase
// forms) occur nowhere else in an event, and a text inside a JSON string
// cannot hold them with their quotes, since its quotes are escaped. A turn
// may be written as a number or as a string of digits; a missing turn is 0.
base::Result<Glance> Scan(std::string_view doc) {
  Glance glance;
  if (doc.empty() || doc.front() != '{') {
    return base::Wrap(base::Error::New("not a JSON object"), "could not marshall a game event");
  }
  auto after = [&doc](std::string_view key) -> size_t {
    const size_t at = doc.find(key);
    return at == std::string_view::npos ? std::string_view::npos : at + key.size();
  };
  size_t at = after("\"turn\":");
  if (at != std::string_view::npos) {
    while (at < doc.size() && (doc[at] == ' ' || doc[at] == '"')) at++;
    uint64_t turn = 0;
    while (at < doc.size() && doc[at] >= '0' && doc[at] <= '9')
      turn = turn * 10 + static_cast<uint64_t>(doc[at++] - '0');
    glance.turn = static_cast<uint32_t>(std::min<uint64_t>(turn, UINT32_MAX));
  }
  if (after("\"goal\":") != std::string_view::npos) {
    glance.kind = Kind::kGoal;
  } else if (after("\"game_over\":") != std::string_view::npos || after("\"gameOver\":") != std::string_view::npos) {
    glance.kind = Kind::kGameOver;
  } else {
    size_t state = after("\"new_state\":");
    if (state == std::string_view::npos) state = after("\"newState\":");
    if (state != std::string_view::npos) {
      const std::string_view value = doc.substr(state, 12);
      if (value.rfind("\"GET_READY\"", 0) == 0 ||
          (value.rfind("1", 0) == 0 && (value.size() < 2 || value[1] < '0' || value[1] > '9'))) {
        glance.kind = Kind::kKickOff;
      }
    }
  }
  return glance;
}

base::Result<Glance> GlanceAt(recorder::LineDecoder& decoder, std::string_view line) {
  auto json = decoder.Decode(line);
  if (!json.ok()) return json.error();
  return Scan(*json);
}

}  // namespace

const TurnStart* RecordIndex::Find(uint32_t turn) const {
  if (turns_.empty()) return nullptr;
  auto it = std::upper_bound(turns_.begin(), turns_.end(), turn,
                             [](uint32_t t, const TurnStart& entry) { return t < entry.turn; });
  if (it == turns_.begin()) return &turns_.front();
  return &*(it - 1);
}

uint64_t RecordIndex::EndOf(const TurnStart& entry) const {
  const size_t i = static_cast<size_t>(&entry - turns_.data());
  return i + 1 < turns_.size() ? turns_[i + 1].offset : end_;
}

std::optional<uint32_t> RecordIndex::NextGoal(uint32_t turn) const {
  auto it = std::upper_bound(goals_.begin(), goals_.end(), turn);
  if (it == goals_.end()) return std::nullopt;
  return *it;
}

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
  recorder::LineDecoder decoder;
  auto note = [](std::vector<uint32_t>& turns, uint32_t turn) {
    if (turns.empty() || turns.back() != turn) turns.push_back(turn);
  };
  for (;;) {
    const uint64_t offset = reader.Offset();
    auto line = reader.ReadLine();
    if (!line.ok()) {
      if (!base::Is(line.error(), recorder::ErrEOF())) {
        index.stopped_ = base::Wrap(line.error(), "file to read the next line");
        index.stoppedAt_ = offset;
      }
      index.end_ = offset;
      break;
    }
    auto glance = GlanceAt(decoder, *line);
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

}  // namespace kavex::replay
