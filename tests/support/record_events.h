// The events of a record file, read with the program's record reader.
//
// Header-only: what includes it links the recorder (kavex_recorder).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "recorder/local_file_reader.h"
#include "recorder/record_reader.h"
#include "server.pb.h"

namespace kavex::e2e {

// Every event of a whole record; a file or a line that cannot be read fails
// the test (the events before it are returned).
inline std::vector<GameEvent> RecordEvents(const std::string& path) {
  std::vector<GameEvent> events;
  auto file = recorder::NewLocalFileReader(path);
  if (!file.ok()) {
    ADD_FAILURE() << path << ": " << file.error().Message();
    return events;
  }
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  if (!reader.ok()) {
    ADD_FAILURE() << path << ": " << reader.error().Message();
    return events;
  }
  for (;;) {
    auto event = (*reader)->ReadNextEvent();
    if (!event.ok()) {
      EXPECT_TRUE(base::Is(event.error(), recorder::ErrEOF()))
          << path << " line " << events.size() + 3 << ": " << event.error().Message();
      return events;
    }
    events.push_back(std::move(event).value());
  }
}

// The events of a record being written: up to its last whole line, nothing
// when it cannot be opened yet.
inline std::vector<GameEvent> RecordEventsSoFar(const std::string& path) {
  std::vector<GameEvent> events;
  auto file = recorder::NewLocalFileReader(path);
  if (!file.ok()) return events;
  auto reader = recorder::NewKavexGameRecordReader(std::move(file).value());
  if (!reader.ok()) return events;
  for (auto event = (*reader)->ReadNextEvent(); event.ok(); event = (*reader)->ReadNextEvent()) {
    events.push_back(std::move(event).value());
  }
  return events;
}

}  // namespace kavex::e2e
