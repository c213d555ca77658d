#include "recorder/recorder.h"

#include <absl/time/time.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "field/match.h"
#include "recorder/line_codec.h"
#include "recorder/local_file_writer.h"

namespace kavex::recorder {

namespace {

constexpr auto kLineTimeout = std::chrono::seconds(1);
constexpr uint32_t kGameDuration = field::GameDurationTurns;

// RFC 3339 with up to nine fraction digits: %E*S drops trailing zeros and the
// point when nothing remains.
constexpr char kDateFormat[] = "%Y-%m-%d%ET%H:%M:%E*S%Ez";

std::string FormatDate(std::chrono::system_clock::time_point t, const absl::TimeZone& zone) {
  std::string text = absl::FormatTime(kDateFormat, absl::FromChrono(t), zone);
  constexpr std::string_view kZero = "+00:00";
  if (text.size() >= kZero.size() && text.compare(text.size() - kZero.size(), kZero.size(), kZero) == 0) {
    text.replace(text.size() - kZero.size(), kZero.size(), "Z");
  }
  return text;
}

base::Error AppendLine(FileWriter& writer, std::string_view line) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), kLineTimeout);
  base::Error err = writer.AppendContents(ctx, line);
  cancel();
  return err;
}

}  // namespace

std::string MarshalFileHeader(const FileHeader& header, const absl::TimeZone& zone) {
  return nlohmann::json{{"date", FormatDate(header.Date, zone)}}.dump();
}

base::Result<FileHeader> UnmarshalFileHeader(std::string_view json) {
  nlohmann::json doc = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error::New("invalid JSON");
  if (!doc.is_object()) return base::Error::New("the header is not a JSON object");
  FileHeader header;
  const auto date = doc.find("date");
  if (date == doc.end() || date->is_null()) return header;
  if (!date->is_string()) return base::Error::New("the header's date is not a text");
  absl::Time t;
  std::string err;
  if (!absl::ParseTime(absl::RFC3339_full, date->get<std::string>(), &t, &err)) {
    return base::Error::New("the header's date is not an RFC 3339 time: " + err);
  }
  header.Date = absl::ToChronoTime(t);
  return header;
}

KavexGameRecorder::KavexGameRecorder(std::unique_ptr<FileWriter> writer, base::Logger logger)
    : fWriter_(std::move(writer)), logger_(std::move(logger)) {}

base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(std::unique_ptr<FileWriter> writer,
                                                                       const GameSetup& setup, base::Logger logger) {
  // JSON encoding of line 1 (nlohmann) and line 2 (jsonform) cannot fail:
  // both write any value they are given.
  auto header = compressLine(MarshalFileHeader(FileHeader{std::chrono::system_clock::now()}));
  if (!header.ok()) return header.error();
  if (base::Error err = AppendLine(*writer, *header); !err.ok()) {
    return base::Wrap(err, "failed to write file header");
  }
  auto recorder = std::shared_ptr<KavexGameRecorder>(new KavexGameRecorder(std::move(writer), std::move(logger)));
  auto line = compressLine(jsonform::Write(setup, recorder->protobufMarshaller_));
  if (!line.ok()) return line.error();
  if (base::Error err = AppendLine(*recorder->fWriter_, *line); !err.ok()) {
    return base::Wrap(err, "failed to write the game setup to the file");
  }
  return recorder;
}

base::Error KavexGameRecorder::OnSend(const diffuser::EventFramePtr& event) {
  if (event == nullptr) return base::Error::New("no event to record");
  const GameEvent& message = event->Message();
  if (message.has_breakpoint() || message.has_debug_released()) return {};
  if (WriteError()) return {};
  auto line = compressLine(jsonform::Write(message, protobufMarshaller_));
  if (!line.ok()) return line.error();
  if (base::Error err = AppendLine(*fWriter_, *line); !err.ok()) {
    logger_.Errorf("could not write the record file: %v", err);
    {
      std::lock_guard lock(failedMu_);
      failed_ = err;
    }
    return base::Wrap(err, "failed to write the event to the file");
  }
  return {};
}

base::Error KavexGameRecorder::WriteError() const {
  std::lock_guard lock(failedMu_);
  return failed_;
}

base::Error KavexGameRecorder::Close(const base::ContextPtr& ctx) {
  if (closed_.exchange(true)) return {};
  return fWriter_->Close(ctx);
}

base::Result<std::shared_ptr<KavexGameRecorder>> InitializeGameRecorder(const config::Configuration& config,
                                                                        const base::Logger& logger,
                                                                        const base::Logger& failures) {
  auto writer = NewLocalFileWriter(config.GameOutPut);
  if (!writer.ok()) return base::Wrap(writer.error(), "failed to create a writer to write the game export file");
  auto [setup, err] = config::ConvertToGameSetup(config, kGameDuration);
  if (!err.ok()) return base::Wrap(err, "internal error preparing game setup");
  auto recorder = NewKavexEventRecorder(std::move(writer).value(), setup, failures);
  if (!recorder.ok()) return base::Wrap(recorder.error(), "internal error preparing game setup");
  logger.Debug("game record file ready", {{"path", config.GameOutPut}});
  return recorder;
}

}  // namespace kavex::recorder
