// The index of a record file that lets a replay jump: where each turn's
// first event line starts, and the turns worth jumping to (goals, kick-offs,
// the game over).
//
// BuildRecordIndex reads the file once, line by line, and keeps nothing of a
// line but its turn, its offset and the kind of its event; it looks only for
// what the index needs in each document (the snapshot's turn, the event's
// kind and, for a state change, its new state) without parsing it. A line
// it cannot decode or decompress ends the index there (a document that is
// not JSON is found by the replay when it reads that line): the turns before it stay usable, and Stopped() holds the
// line's error and offset, so that a replay that goes past the index meets
// the same line and reports the same error as a replay that plays through.
//
// Thread-safety: built once, then read-only (share it as a pointer to const).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace kavex::replay {

struct TurnStart {
  uint32_t turn = 0;
  uint64_t offset = 0;  // the byte offset of the first event line of the turn
};

class RecordIndex {
 public:
  // One entry per turn that has events, in file order (turns never go down
  // in a record; a line whose turn is lower than the one before is counted
  // in the current turn).
  const std::vector<TurnStart>& Turns() const { return turns_; }
  // The turns of the goal events, kick-offs (state changes to GET_READY) and
  // the game over, ascending.
  const std::vector<uint32_t>& Goals() const { return goals_; }
  const std::vector<uint32_t>& KickOffs() const { return kickOffs_; }
  std::optional<uint32_t> GameOver() const { return gameOver_; }

  bool Empty() const { return turns_.empty(); }
  uint32_t FirstTurn() const { return turns_.empty() ? 0 : turns_.front().turn; }
  uint32_t LastTurn() const { return turns_.empty() ? 0 : turns_.back().turn; }
  // The entry of the last indexed turn at or before `turn` (the first entry
  // for a turn before the first); null when the index is empty.
  const TurnStart* Find(uint32_t turn) const;
  // The offset where the turn after `entry` starts: the next entry's, or
  // the end of the indexed lines.
  uint64_t EndOf(const TurnStart& entry) const;

  // The line that ended the index before the end of the file: its error (ok
  // for a file indexed to its end) and its offset.
  const base::Error& Stopped() const { return stopped_; }
  uint64_t StoppedAt() const { return stoppedAt_; }
  // Event lines indexed.
  uint64_t Events() const { return events_; }

  // The first goal after `turn`, and the last goal before it.
  std::optional<uint32_t> NextGoal(uint32_t turn) const;
  std::optional<uint32_t> PreviousGoal(uint32_t turn) const;

 private:
  friend base::Result<RecordIndex> BuildRecordIndex(const std::string& path);

  std::vector<TurnStart> turns_;
  std::vector<uint32_t> goals_;
  std::vector<uint32_t> kickOffs_;
  std::optional<uint32_t> gameOver_;
  uint64_t end_ = 0;  // the offset after the last indexed line
  base::Error stopped_;
  uint64_t stoppedAt_ = 0;
  uint64_t events_ = 0;
};

// Indexes the record file at `path`. Errors are those of opening the file
// and of its first two lines, as the record reader reports them; a later
// line that cannot be decoded ends the index (RecordIndex::Stopped).
base::Result<RecordIndex> BuildRecordIndex(const std::string& path);

}  // namespace kavex::replay
