// Reading a record file back (see recorder.h for its lines): the header and
// the setup at once, then one event at a time.
//
// Documents may use the schema's field names or the lowerCamelCase names;
// enumerations may be names or numbers; a key the schema does not know makes
// the line unreadable, and so does a number that is not finite (NaN or an
// infinity): no watcher of a replay ever gets one. The lines are read with
// protojson::JsonReader, which gives what protobuf's JSON parser gives, and
// decoded by one LineDecoder, whose buffers serve every line.
//
// Thread-safety: one reader is used by one thread at a time.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "broadcast.pb.h"
#include "protojson/json_reader.h"
#include "recorder/files.h"
#include "recorder/line_codec.h"
#include "recorder/recorder.h"

namespace kavex::recorder {

// Reads event lines: decodes each with a LineDecoder and parses it with a
// JsonReader that refuses non-finite numbers, keeping their buffers from
// line to line.
class EventLineReader {
 public:
  // The event of one line (without its line end). Errors: a decoding error
  // as it is (LineDecoder::Decode), or the parser's error wrapped with
  // "could not marshall a game event".
  base::Result<GameEvent> Read(std::string_view line);
  // The same into `event` (which may live on an arena), replacing what it
  // held; on an error it holds no meaning.
  base::Error ReadInto(std::string_view line, GameEvent& event);
  // Lines the JSON reader handed to protobuf's parser (see JsonReader).
  uint64_t Handovers() const { return json_.Handovers(); }

 private:
  LineDecoder decoder_;
  protojson::JsonReader json_{protojson::JsonReader::Options{.finite_only = true}};
};

class GameRecordReader {
 public:
  virtual ~GameRecordReader() = default;
  virtual const FileHeader& GetFileHeader() const = 0;
  virtual const GameSetup& GetGameSetup() const = 0;
  // The next event. At the end of the file the error wraps ErrEOF() (test it
  // with base::Is).
  virtual base::Result<GameEvent> ReadNextEvent() = 0;
  // The same into `event`, which may live on an arena (so that the replay
  // builds each event where it is sent from, with no copy and no allocation
  // per part); what it held is replaced. The default reads with
  // ReadNextEvent and moves the event in (a copy across arenas).
  virtual base::Error ReadNextEventInto(GameEvent& event);
  virtual base::Error Close(const base::ContextPtr& ctx) = 0;
  // Goes to the event line that starts at byte `offset` of the file (see
  // the replay's record index); ErrNotSeekable() when the record cannot.
  virtual base::Error Seek(uint64_t offset) { return ErrNotSeekable(); }
};

class KavexGameRecordReader : public GameRecordReader {
 public:
  const FileHeader& GetFileHeader() const override { return header_; }
  const GameSetup& GetGameSetup() const override { return gameSetup_; }
  // Errors: the reader's error wrapped with "file to read the next line", or
  // those of EventLineReader::Read.
  base::Result<GameEvent> ReadNextEvent() override;
  base::Error ReadNextEventInto(GameEvent& event) override;
  // Closes the file reader.
  base::Error Close(const base::ContextPtr& ctx) override;
  // The file reader's Seek.
  base::Error Seek(uint64_t offset) override { return fileReader_->Seek(offset); }

 private:
  friend base::Result<std::unique_ptr<KavexGameRecordReader>> NewKavexGameRecordReader(
      std::unique_ptr<FileReader> reader);
  KavexGameRecordReader(std::unique_ptr<FileReader> reader, FileHeader header, GameSetup setup);

  const std::unique_ptr<FileReader> fileReader_;
  const FileHeader header_;
  const GameSetup gameSetup_;
  EventLineReader lines_;
};

// Reads lines 1 and 2. Errors: "file to read the file first line", "could
// not marshall the header (first line)", "file to read the file second line",
// "could not marshall game setup (second line)", each wrapping the cause, and
// decompress errors as they are.
base::Result<std::unique_ptr<KavexGameRecordReader>> NewKavexGameRecordReader(std::unique_ptr<FileReader> reader);

}  // namespace kavex::recorder
