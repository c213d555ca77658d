// The game recorder: a listener of the broadcaster that writes a match to a
// record file.
//
// A record file is a text file of lines, each the Base64 text of one gzip
// member holding one compact JSON document (line_codec.h):
//   line 1      the FileHeader: {"date":"<RFC 3339 time of the recording>"}
//   line 2      the GameSetup in the record JSON form (protojson::RecordForm)
//   line 3...   one GameEvent per line, in delivery order; breakpoint and
//               debug_released events are left out.
//
// Lines 1 and 2 are written when the recorder is made. The events are not
// encoded on the match's thread: OnSend puts the shared, frozen event in a
// bounded queue and the recorder's own thread encodes and appends the lines
// in the order of the queue. The queue never drops a line: when it is full,
// OnSend waits for room, which is the only way the recorder slows the match.
// Close writes every queued line before it closes the file.
//
// The recorder's thread writes lines in batches: woken by a first line, it
// lets up to kRecorderBatchLines gather (at most kRecorderLinger) and then
// writes every queued line back to back. A busy match then wakes it once per
// batch instead of once per line, and the encoding runs with its tables still
// in the processor's caches. A line may thus reach the file up to
// kRecorderLinger after its event; Close and SIGTERM still write them all.
//
// While the queue has room the recorder's thread runs only on a processor
// that has nothing else to run, so that the lines never take a core from the
// match and its players; once the queue is more than half full, the match
// waits for room or the record closes, it takes its fair share until it has
// caught up (where the system lets a thread leave the idle policy; otherwise
// it always runs with the batch policy, see base::IdlePolicyIsReversible).
//
// A line that cannot be written ends the record: the recorder thread logs it
// once as an error, writes nothing more (the writer has left the file ending
// with its last whole line, so it stays readable) and keeps the failure for
// WriteError; the next OnSend returns it to the broadcaster, once; the match
// goes on.
//
// Thread-safety: the broadcaster never calls OnSend twice at once for one
// listener, and the queue keeps the order of the calls. WriteError may be
// called from any thread; Close happens once, after the last OnSend (an
// OnSend after it fails and ends the record).
#pragma once

#include <absl/time/time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "broadcast.pb.h"
#include "config/configuration.h"
#include "protojson/proto_json.h"
#include "metrics/server_metrics.h"
#include "recorder/files.h"
#include "rules/event_listener.h"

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

// The most lines that wait for the record file: about one second of a rush
// match (two events a turn), a few megabytes of frozen events at most.
inline constexpr size_t kRecorderQueueLines = 512;
// A batch of lines (never more than the queue's room), and the longest a
// first line waits for the rest of its batch.
inline constexpr size_t kRecorderBatchLines = 32;
inline constexpr std::chrono::milliseconds kRecorderLinger{50};

class KavexGameRecorder : public rules::EventListener {
 public:
  KavexGameRecorder(const KavexGameRecorder&) = delete;
  KavexGameRecorder& operator=(const KavexGameRecorder&) = delete;
  // A recorder that was not closed writes its queued lines first.
  ~KavexGameRecorder() override;

  // Queues the event for one line (nothing for breakpoint and debug_released
  // events, nor for any event once a line could not be written); waits while
  // the queue is full. Errors: what the recorder thread met since the last
  // call, once: a compression error as it is, or the writer's error wrapped
  // with "failed to write the event to the file". After Close the event
  // ends the record with "the record file is closed" (wrapped the same way).
  // A failed event is not retried.
  base::Error OnSend(const rules::EventFramePtr& event) override;
  // The recorder is never dropped by the broadcaster.
  bool Abort(const std::string& reason) override { return false; }
  // Queueing a line takes no hand-over between threads: it runs on the
  // sending thread.
  Delivery HowToDeliver() const override { return Delivery::kCaller; }

  // The first time: writes every queued line, stops the recorder thread and
  // closes the file writer, returning its result. When `ctx` ends first, the
  // lines still queued are given up (the record is then incomplete, see
  // WriteError), the file is closed by the recorder thread once its line in
  // progress is done, and the error says how many lines were lost. Later
  // calls return no error.
  base::Error Close(const base::ContextPtr& ctx);

  // The record is wanted soon (the program is stopping): the recorder's
  // thread leaves the idle policy for good, at once, even while it waits for
  // a processor (see base::Hurry). Close does it as well. Any thread.
  void Hurry();

  // The error that ended the record early; none while the record holds every
  // event written so far.
  base::Error WriteError() const;

 private:
  friend base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(
      std::unique_ptr<FileWriter> writer, const GameSetup& setup, base::Logger logger, size_t queue_lines,
      std::shared_ptr<metrics::RecordMetrics> metrics);
  struct Shared;  // the queue and the writer; shared with the recorder thread
  explicit KavexGameRecorder(std::shared_ptr<Shared> shared);
  // The recorder thread: writes the queued lines in order until the close,
  // or until the close gives up on them.
  static void RunThread(std::shared_ptr<Shared> shared);
  // Encodes and appends the line of one event, on the recorder thread.
  static void WriteEvent(Shared& s, const GameEvent& event);

  const std::shared_ptr<Shared> shared_;
  // The recorder thread; joined by Close, or left to itself when the close
  // runs out of time.
  std::thread thread_;
  std::atomic<bool> closed_{false};  // the close happens once
};

// Writes lines 1 and 2 at once (each with a 1 s token), then starts the
// recorder thread with room for `queue_lines` lines (at least one). `logger`
// gets the error of a line that could not be written later; `metrics`, when
// given, counts the queue, the bytes written and the lines that failed.
// Errors: "failed to write file header", "failed to write the game setup to
// the file" wrapping the writer's error; compression errors as they are.
base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(
    std::unique_ptr<FileWriter> writer, const GameSetup& setup, base::Logger logger = base::Logger(),
    size_t queue_lines = kRecorderQueueLines, std::shared_ptr<metrics::RecordMetrics> metrics = nullptr);

// The play start-up's recording hook, for a configuration whose RecordPath
// (the "record-path" flag) is not empty: a recorder on a new file at that
// path, with the setup that the broadcaster announces (game duration 6000).
// The caller adds it to the broadcaster and closes it after every task has
// stopped. `logger` gets the debug message of the file made; `failures` the
// error of a line that could not be written. Errors: "failed to create a
// writer to write the game export file" or "internal error preparing game
// setup", each wrapping the cause.
base::Result<std::shared_ptr<KavexGameRecorder>> InitializeGameRecorder(
    const config::Configuration& config, const base::Logger& logger, const base::Logger& failures,
    std::shared_ptr<metrics::RecordMetrics> metrics = nullptr);

}  // namespace kavex::recorder
