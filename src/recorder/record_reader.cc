#include "recorder/record_reader.h"

#include <google/protobuf/util/json_util.h>

#include <string>
#include <utility>

#include "recorder/line_codec.h"

namespace kavex::recorder {

namespace {

// Field names and lowerCamelCase names alike; unknown keys refused.
base::Error ParseProtoJson(const std::string& json, google::protobuf::Message& message) {
  const auto status = google::protobuf::util::JsonStringToMessage(json, &message);
  if (status.ok()) return {};
  return base::Error::New(std::string(status.message()));
}

}  // namespace

KavexGameRecordReader::KavexGameRecordReader(std::unique_ptr<FileReader> reader, FileHeader header, GameSetup setup)
    : fileReader_(std::move(reader)), header_(std::move(header)), gameSetup_(std::move(setup)) {}

base::Result<std::unique_ptr<KavexGameRecordReader>> NewKavexGameRecordReader(std::unique_ptr<FileReader> reader) {
  auto first = reader->ReadLine();
  if (!first.ok()) return base::Wrap(first.error(), "file to read the file first line");
  auto header_json = decompress(*first);
  if (!header_json.ok()) return header_json.error();
  auto header = UnmarshalFileHeader(*header_json);
  if (!header.ok()) return base::Wrap(header.error(), "could not marshall the header (first line)");

  auto second = reader->ReadLine();
  if (!second.ok()) return base::Wrap(second.error(), "file to read the file second line");
  auto setup_json = decompress(*second);
  if (!setup_json.ok()) return setup_json.error();
  GameSetup setup;
  if (base::Error err = ParseProtoJson(*setup_json, setup); !err.ok()) {
    return base::Wrap(err, "could not marshall game setup (second line)");
  }
  return std::unique_ptr<KavexGameRecordReader>(
      new KavexGameRecordReader(std::move(reader), std::move(header).value(), std::move(setup)));
}

base::Result<GameEvent> KavexGameRecordReader::ReadNextEvent() {
  auto line = fileReader_->ReadLine();
  if (!line.ok()) return base::Wrap(line.error(), "file to read the next line");
  auto json = decompress(*line);
  if (!json.ok()) return json.error();
  GameEvent event;
  if (base::Error err = ParseProtoJson(*json, event); !err.ok()) {
    return base::Wrap(err, "could not marshall a game event");
  }
  return event;
}

base::Error KavexGameRecordReader::Close(const base::ContextPtr& ctx) { return fileReader_->Close(ctx); }

}  // namespace kavex::recorder
