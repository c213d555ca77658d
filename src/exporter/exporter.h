// Turning a record file into data for study: every event as one JSON
// document per line (the frame the web viewer gets for it: the event in the
// frame form and the clocks), or a CSV table with one row per player and one
// for the ball for every event.
//
// CSV columns: line (the event's line in the record file), turn, state,
// object ("player" or "ball"), side, number, x, y, velocity (the speed),
// direction_x, direction_y, holder, score. A player's row: its side and
// number, holder true when it holds the ball, score its team's. The ball's
// row: side and number of the player holding it (empty when free), holder
// whether it is held, no score.
//
// Thread-safety: Export runs on one thread with a reader and a file of its
// own.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavex::exporter {

enum class Format { kJsonl, kCsv };

// "jsonl" or "csv".
base::Result<Format> ParseFormat(std::string_view name);

// The CSV header line, line end included.
std::string_view CsvHeader();

// Writes every event of the record file at `path` to `out` and returns how
// many. A line that cannot be read ends the export once everything before
// it is written: its error reads "line N: <the record reader's error>", N
// counting the file's lines from 1. Other errors: the file cannot be opened
// ("could not read the game file: ..."), or "could not write the export".
base::Result<uint64_t> Export(const std::string& path, Format format, std::FILE* out);

}  // namespace kavex::exporter
