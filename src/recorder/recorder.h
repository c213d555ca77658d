// The game recorder: a listener of the broadcaster that writes a match to a
// record file.
//
// A record file is a text file of lines, each the Base64 text of one gzip
// member holding one compact JSON document (line_codec.h):
//   line 1      the FileHeader: {"date":"<RFC 3339 time of the recording>"}
//   line 2      the GameSetup in the record JSON form (jsonform::RecordForm)
//   line 3...   one GameEvent per line, in delivery order; breakpoint and
//               debug_released events are left out.
//
// A line that cannot be written ends the record: the recorder logs it once
// as an error, writes nothing more (the writer has left the file ending with
// its last whole line, so it stays readable) and keeps the failure for
// WriteError; the match goes on.
//
// Thread-safety: the broadcaster never calls OnSend twice at once for one
// listener, so the recorder takes no lock of its own but for the failure,
// which WriteError may read from any thread; Close happens once (an OnSend
// after it fails with the writer's error).
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "broadcast.pb.h"
#include "config/configuration.h"
#include "diffuser/listener.h"
#include "jsonform/proto_json.h"
#include "recorder/files.h"

namespace kavex::recorder {

// Line 1 of a record file.
struct FileHeader {
  // When the recording began.
  std::chrono::system_clock::time_point Date;
};

// {"date":"2024-05-01T14:03:07.123456789+02:00"}: the time in `zone` with up
// to nine fraction digits (trailing zeros dropped) and the numeric offset, or
// "Z" when the offset is zero.
std::string MarshalFileHeader(const FileHeader& header, const absl::TimeZone& zone = absl::LocalTimeZone());
// Reads line 1; keys other than "date" are ignored, a missing or null "date"
// leaves the zero time.
base::Result<FileHeader> UnmarshalFileHeader(std::string_view json);

class KavexGameRecorder : public diffuser::EventListenner {
 public:
  KavexGameRecorder(const KavexGameRecorder&) = delete;
  KavexGameRecorder& operator=(const KavexGameRecorder&) = delete;

  // Appends the event as one line (nothing for breakpoint and debug_released
  // events, nor for any event once a line could not be written). Errors: a
  // compression error as it is, or the writer's error wrapped with "failed to
  // write the event to the file". A failed event is not retried.
  base::Error OnSend(const diffuser::EventFramePtr& event) override;
  // The recorder is never dropped by the broadcaster.
  bool Abort(const std::string& reason) override { return false; }
  // Encoding and appending a line is the recorder's own work: it runs on the
  // sending thread.
  Delivery HowToDeliver() const override { return Delivery::kCaller; }

  // Closes the file writer the first time and returns its result; later
  // calls return no error.
  base::Error Close(const base::ContextPtr& ctx);

  // The writer's error that ended the record early; none while the record
  // holds every event.
  base::Error WriteError() const;

 private:
  friend base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(std::unique_ptr<FileWriter> writer,
                                                                                const GameSetup& setup,
                                                                                base::Logger logger);
  KavexGameRecorder(std::unique_ptr<FileWriter> writer, base::Logger logger);

  const std::unique_ptr<FileWriter> fWriter_;
  const jsonform::Options protobufMarshaller_ = jsonform::RecordForm();
  const base::Logger logger_;  // where the end of the record is reported
  std::atomic<bool> closed_{false};  // the close happens once
  mutable std::mutex failedMu_;
  base::Error failed_;  // guarded by failedMu_; set once
};

// Writes lines 1 and 2 at once (each with a 1 s token). `logger` gets the
// error of a line that could not be written later.
// Errors: "failed to write file header", "failed to write the game setup to
// the file" wrapping the writer's error; compression errors as they are.
base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(std::unique_ptr<FileWriter> writer,
                                                                       const GameSetup& setup,
                                                                       base::Logger logger = base::Logger());

// The play start-up's recording hook, for a configuration whose GameOutPut
// (the "record-path" flag) is not empty: a recorder on a new file at that
// path, with the setup that the broadcaster announces (game duration 6000).
// The caller adds it to the broadcaster and closes it after every task has
// stopped. `logger` gets the debug message of the file made; `failures` the
// error of a line that could not be written. Errors: "failed to create a
// writer to write the game export file" or "internal error preparing game
// setup", each wrapping the cause.
base::Result<std::shared_ptr<KavexGameRecorder>> InitializeGameRecorder(const config::Configuration& config,
                                                                        const base::Logger& logger,
                                                                        const base::Logger& failures);

}  // namespace kavex::recorder
