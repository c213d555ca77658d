#include "recorder/recorder.h"

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <algorithm>
#include <deque>
#include <nlohmann/json.hpp>
#include <utility>

#include "base/format.h"
#include "base/runtime.h"
#include "base/signal.h"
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

// What the recorder and its thread share. It lives as long as either of
// them: a recorder whose close ran out of time leaves it to its thread.
struct KavexGameRecorder::Shared {
  Shared(std::unique_ptr<FileWriter> writer, base::Logger log, size_t queue_lines,
         std::shared_ptr<metrics::RecordMetrics> counts)
      : fWriter(std::move(writer)),
        logger(std::move(log)),
        metrics(counts ? std::move(counts) : std::make_shared<metrics::RecordMetrics>()),
        bound(std::max<size_t>(1, queue_lines)),
        batch(std::min(bound, kRecorderBatchLines)) {}

  // Records that `err` ended the record; true the first time only.
  bool FailLocked(const base::Error& err) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (failed) return false;
    failed = err;
    return true;
  }
  bool Ending() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) { return closing || givenUp; }

  // Set at construction; used by the recorder thread only, once the lines 1
  // and 2 are written.
  const std::unique_ptr<FileWriter> fWriter;
  const protojson::Options protobufMarshaller = protojson::RecordForm();
  const base::Logger logger;  // where the end of the record is reported
  const std::shared_ptr<metrics::RecordMetrics> metrics;
  const size_t bound;         // the most lines queued, the one being written included
  const size_t batch;         // the lines that end the recorder thread's linger

  base::Signal stopped;  // the recorder thread has left its loop
  base::Hurry hurry;     // takes the recorder thread out of the idle policy

  absl::Mutex mu;
  absl::CondVar work;  // the recorder thread waits on it for a line or the end
  absl::CondVar room;  // OnSend waits on it for room in the queue
  // The lines in delivery order; the front one is being written, and leaves
  // the queue once it is in the file.
  std::deque<rules::EventFramePtr> queue ABSL_GUARDED_BY(mu);
  bool writing ABSL_GUARDED_BY(mu) = false;          // the front line is being written
  bool threadWaiting ABSL_GUARDED_BY(mu) = false;    // the recorder thread waits on `work` for a first line
  bool threadLingering ABSL_GUARDED_BY(mu) = false;  // the recorder thread waits on `work` for a whole batch
  bool senderWaiting ABSL_GUARDED_BY(mu) = false;    // OnSend waits on `room`
  bool closing ABSL_GUARDED_BY(mu) = false;          // no line comes any more: write the queue and stop
  bool givenUp ABSL_GUARDED_BY(mu) = false;          // the close ran out of time: drop the queue and stop
  bool lineFailed ABSL_GUARDED_BY(mu) = false;       // a line could not be written: write no other
  base::Error failed ABSL_GUARDED_BY(mu);            // set once: what ended the record
  base::Error report ABSL_GUARDED_BY(mu);            // for the next OnSend to return
};

namespace {

// "the record file is closed": an event that came after the close.
const base::Error& ErrRecordClosed() {
  static const base::Error err = base::Error::New("the record file is closed");
  return err;
}

}  // namespace

// Encodes and appends the line of one event, on the recorder thread.
void KavexGameRecorder::WriteEvent(Shared& s, const GameEvent& event) {
  auto line = compressLine(protojson::Write(event, s.protobufMarshaller));
  if (!line.ok()) {
    s.metrics->write_errors.Add();
    absl::MutexLock lock(&s.mu);
    s.report = line.error();
    return;
  }
  base::Error err = AppendLine(*s.fWriter, *line);
  if (!err) {
    s.metrics->bytes.Add(line->size() + 1);  // and its line feed
    return;
  }
  s.metrics->write_errors.Add();
  bool first;
  {
    absl::MutexLock lock(&s.mu);
    s.lineFailed = true;
    first = s.FailLocked(err);
    if (first) s.report = base::Wrap(err, "failed to write the event to the file");
  }
  if (first) s.logger.Errorf("could not write the record file: %v", err);
}

void KavexGameRecorder::RunThread(std::shared_ptr<Shared> shared) {
  // No line is urgent while the queue has room: the thread yields the
  // processors to the match and its players until it falls behind.
  base::CatchUpPriority priority(&shared->hurry);
  base::NameThisThread("kavex-recorder");
  Shared& s = *shared;
  bool draining = false;  // writing a batch: every queued line goes out before the next linger
  bool wrote = false;     // the front line has been written (or skipped)
  bool given_up = false;
  for (;;) {
    rules::EventFramePtr event;
    bool write = false;
    {
      absl::MutexLock lock(&s.mu);
      if (wrote) {
        s.writing = false;
        s.queue.pop_front();
        s.metrics->queue_lines.Set(static_cast<int64_t>(s.queue.size()));
        if (s.senderWaiting) s.room.Signal();
      }
      if (s.queue.empty()) {
        draining = false;
        priority.CaughtUp();
      }
      while (s.queue.empty() && !s.Ending()) {
        s.threadWaiting = true;
        s.work.Wait(&s.mu);
        s.threadWaiting = false;
      }
      if (!draining && !s.Ending()) {
        s.threadLingering = true;
        const absl::Time linger_end = absl::Now() + absl::FromChrono(kRecorderLinger);
        bool timed_out = false;
        while (!timed_out && s.queue.size() < s.batch && !s.Ending()) {
          timed_out = s.work.WaitWithDeadline(&s.mu, linger_end);
        }
        s.threadLingering = false;
        draining = true;
      }
      if (s.givenUp || s.queue.empty()) {
        given_up = s.givenUp;
        s.queue.clear();
        s.metrics->queue_lines.Set(0);
        break;
      }
      // Behind: the queue more than half full, the match waiting for room, or
      // the close waiting for the last lines.
      if (s.senderWaiting || s.Ending() || s.queue.size() * 2 > s.bound) priority.Behind();
      event = s.queue.front();
      // The lines queued before the record ended are not written either.
      write = !s.lineFailed;
      s.writing = true;
    }
    if (write) WriteEvent(s, event->Message());
    wrote = true;
  }
  // The close has returned already: the file is closed here, once the line
  // that kept the thread is done.
  if (given_up) s.fWriter->Close(base::Context::Background());
  s.stopped.Fire();
}

KavexGameRecorder::KavexGameRecorder(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

KavexGameRecorder::~KavexGameRecorder() {
  if (!thread_.joinable()) return;
  {
    absl::MutexLock lock(&shared_->mu);
    shared_->closing = true;
    shared_->work.Signal();
  }
  thread_.join();
}

base::Result<std::shared_ptr<KavexGameRecorder>> NewKavexEventRecorder(
    std::unique_ptr<FileWriter> writer, const GameSetup& setup, base::Logger logger, size_t queue_lines,
    std::shared_ptr<metrics::RecordMetrics> metrics) {
  // JSON encoding of line 1 (nlohmann) and line 2 (protojson) cannot fail:
  // both write any value they are given.
  auto header = compressLine(MarshalFileHeader(FileHeader{std::chrono::system_clock::now()}));
  if (!header.ok()) return header.error();
  if (base::Error err = AppendLine(*writer, *header); !err.ok()) {
    return base::Wrap(err, "failed to write file header");
  }
  auto shared = std::make_shared<KavexGameRecorder::Shared>(std::move(writer), std::move(logger), queue_lines,
                                                            std::move(metrics));
  auto line = compressLine(protojson::Write(setup, shared->protobufMarshaller));
  if (!line.ok()) return line.error();
  if (base::Error err = AppendLine(*shared->fWriter, *line); !err.ok()) {
    return base::Wrap(err, "failed to write the game setup to the file");
  }
  auto recorder = std::shared_ptr<KavexGameRecorder>(new KavexGameRecorder(shared));
  recorder->thread_ = std::thread(KavexGameRecorder::RunThread, std::move(shared));
  return recorder;
}

base::Error KavexGameRecorder::OnSend(const rules::EventFramePtr& event) {
  if (event == nullptr) return base::Error::New("no event to record");
  const GameEvent& message = event->Message();
  if (message.has_breakpoint() || message.has_debug_released()) return {};
  Shared& s = *shared_;
  absl::ReleasableMutexLock lock(&s.mu);
  base::Error report = std::exchange(s.report, base::Error());
  if (!s.closing && !s.givenUp && !s.failed && s.queue.size() >= s.bound) {
    // Only this call adds lines: the queue can but shrink meanwhile.
    s.mu.Unlock();
    s.logger.Debug("the record file is behind the match: the match waits for room in its queue");
    s.mu.Lock();
    s.senderWaiting = true;
    while (s.queue.size() >= s.bound && !s.givenUp) s.room.Wait(&s.mu);
    s.senderWaiting = false;
  }
  if (s.closing || s.givenUp) {
    const bool first = s.FailLocked(ErrRecordClosed());
    lock.Release();
    if (first) s.logger.Errorf("could not write the record file: %v", ErrRecordClosed());
    return base::Wrap(ErrRecordClosed(), "failed to write the event to the file");
  }
  if (s.failed) return report;
  s.queue.push_back(event);
  s.metrics->queue_lines.Set(static_cast<int64_t>(s.queue.size()));
  if (s.threadWaiting || (s.threadLingering && s.queue.size() >= s.batch)) s.work.Signal();
  return report;
}

base::Error KavexGameRecorder::WriteError() const {
  absl::MutexLock lock(&shared_->mu);
  return shared_->failed;
}

void KavexGameRecorder::Hurry() { shared_->hurry.Now(); }

base::Error KavexGameRecorder::Close(const base::ContextPtr& ctx) {
  if (closed_.exchange(true)) return {};
  Shared& s = *shared_;
  s.hurry.Now();
  {
    absl::MutexLock lock(&s.mu);
    s.closing = true;
    s.work.Signal();
  }
  if (base::WaitAny({s.stopped, ctx}) != 0) {
    base::Error err;
    {
      absl::MutexLock lock(&s.mu);
      // The last line may have gone out in the meantime.
      if (!s.queue.empty()) {
        const size_t lost = s.queue.size() - (s.writing ? 1 : 0);
        s.givenUp = true;
        err = base::Wrap(ctx->Err(), base::Sprintf("the record file was closed with %d lines left unwritten", lost));
        s.FailLocked(err);
        s.work.Signal();
        s.room.SignalAll();
      }
    }
    if (err) {
      thread_.detach();
      return err;
    }
  }
  thread_.join();
  return s.fWriter->Close(ctx);
}

base::Result<std::shared_ptr<KavexGameRecorder>> InitializeGameRecorder(
    const config::Configuration& config, const base::Logger& logger, const base::Logger& failures,
    std::shared_ptr<metrics::RecordMetrics> metrics) {
  auto writer = NewLocalFileWriter(config.RecordPath);
  if (!writer.ok()) return base::Wrap(writer.error(), "failed to create a writer to write the game export file");
  auto [setup, err] = config::ConvertToGameSetup(config, kGameDuration);
  if (!err.ok()) return base::Wrap(err, "internal error preparing game setup");
  auto recorder = NewKavexEventRecorder(std::move(writer).value(), setup, failures, kRecorderQueueLines,
                                        std::move(metrics));
  if (!recorder.ok()) return base::Wrap(recorder.error(), "internal error preparing game setup");
  logger.Debug("game record file ready", {{"path", config.RecordPath}});
  return recorder;
}

}  // namespace kavex::recorder
