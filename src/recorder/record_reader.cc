/*
 * Turns the lines of a recording into messages: the first holds the header, the second the game
 * setup, and the later ones an event each. The factory consumes the first two before it builds the
 * reader, so the FileReader it takes over must stand at its first line. Each document goes from
 * LineDecoder to the JSON parsing as a view into the decoder's buffer, so it has to be parsed
 * before the next line is decoded.
 */
#include "recorder/record_reader.h"

#include <string>
#include <utility>

#include "recorder/line_codec.h"

namespace kavex::recorder {

static_assert(kDocumentPadding >= protojson::kJsonPadding, "the decoder's documents go to the JSON reader as they are");

KavexGameRecordReader::KavexGameRecordReader(std::unique_ptr<FileReader> reader, FileHeader header, GameSetup setup)
    : fileReader_(std::move(reader)), header_(std::move(header)), gameSetup_(std::move(setup)) {}

base::Result<std::unique_ptr<KavexGameRecordReader>> NewKavexGameRecordReader(std::unique_ptr<FileReader> reader) {
  auto first = reader->ReadLine();
  if (!first.ok()) return base::Wrap(first.error(), "file to read the file first line");
  LineDecoder decoder;
  auto header_json = decoder.Decode(*first);
  if (!header_json.ok()) return header_json.error();
  auto header = UnmarshalFileHeader(*header_json);
  if (!header.ok()) return base::Wrap(header.error(), "could not marshall the header (first line)");

  auto second = reader->ReadLine();
  if (!second.ok()) return base::Wrap(second.error(), "file to read the file second line");
  // This overwrites the buffer header_json points into, so the header has to be parsed above.
  auto setup_json = decoder.Decode(*second);
  if (!setup_json.ok()) return setup_json.error();
  GameSetup setup;
  protojson::JsonReader json(protojson::JsonReader::Options{.finite_only = true});
  if (base::Error err = json.ReadPadded(*setup_json, setup); !err.ok()) {
    return base::Wrap(err, "could not marshall game setup (second line)");
  }
  return std::unique_ptr<KavexGameRecordReader>(
      new KavexGameRecordReader(std::move(reader), std::move(header).value(), std::move(setup)));
}

base::Result<GameEvent> EventLineReader::Read(std::string_view line) {
  GameEvent event;
  if (base::Error err = ReadInto(line, event)) return err;
  return event;
}

base::Error EventLineReader::ReadInto(std::string_view line, GameEvent& event) {
  auto json = decoder_.Decode(line);
  if (!json.ok()) return json.error();
  if (base::Error err = json_.ReadPadded(*json, event); !err.ok()) {
    return base::Wrap(err, "could not marshall a game event");
  }
  return {};
}

// Built on ReadNextEvent; on failure `event` keeps its old value. KavexGameRecordReader has it the
// other way round and so needs its own ReadNextEventInto: with this one the two would call each
// other without end.
base::Error GameRecordReader::ReadNextEventInto(GameEvent& event) {
  auto next = ReadNextEvent();
  if (!next.ok()) return next.error();
  event = std::move(next).value();
  return {};
}

base::Result<GameEvent> KavexGameRecordReader::ReadNextEvent() {
  GameEvent event;
  if (base::Error err = ReadNextEventInto(event)) return err;
  return event;
}

// The end of the file arrives here as a wrapped ErrEOF(), to be told from a real failure with
// base::Is.
base::Error KavexGameRecordReader::ReadNextEventInto(GameEvent& event) {
  auto line = fileReader_->ReadLine();
  if (!line.ok()) return base::Wrap(line.error(), "file to read the next line");
  return lines_.ReadInto(*line, event);
}

base::Error KavexGameRecordReader::Close(const base::ContextPtr& ctx) { return fileReader_->Close(ctx); }

}  // namespace kavex::recorder
