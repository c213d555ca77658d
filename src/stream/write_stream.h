// WriteStream: the server side of one server-streaming gRPC call that sends
// frozen bytes, with one write in flight.
//
// A write is handed over as a grpc::ByteBuffer (usually one slice over
// frozen bytes that the slice keeps alive) with a `done` function called
// once with the write's outcome. A write given while another is in flight
// waits in a queue behind it (up to Options::max_queued of them; beyond that,
// or with max_queued 0, it is refused with Options::busy): writes go out in
// the order they were given. Write blocks until the transport took the bytes.
// A write started while others wait behind it is corked (the transport may
// hold its bytes back to send them with the next ones); the last one of a
// burst is not, so it goes out at once with everything held before it, and a
// lone write is never held back.
//
// Finish ends the call once (a write in flight still completes; queued ones
// fail with Options::closed); Cancel ends it at once with DEADLINE_EXCEEDED,
// even towards a client that reads nothing. A call cancelled by the client or
// by Cancel is finished by the stream itself.
//
// Write deadline (optional, Options::write_limit > 0): a write not taken by
// the transport within the limit of being given makes the stream call
// Options::overdue (on the watchdog's thread), whose usual answer is Cancel.
// A write that completes as its deadline fires is never reported overdue.
//
// Locks: callMu_ orders the operations on the call (no write starts after
// Finish) and is held while the transport takes a write; queueMu_ guards the
// queue only and is never held across a call of the transport, so a write
// given while another is in flight joins the queue without waiting for the
// transport. No `done` or `overdue` is called with a lock held; the
// reactions (OnWriteDone, OnCancel, OnDone) never wait for anything else.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "stream/watchdog.h"

namespace kavex::stream {

// The operations of the call's reactor, as the stream uses them.
class Call {
 public:
  virtual ~Call() = default;
  // `corked`: more writes follow at once, the bytes may wait for them.
  virtual void StartWrite(const grpc::ByteBuffer* buffer, bool corked) = 0;
  virtual void StartSendInitialMetadata() = 0;
  virtual void Finish(grpc::Status status) = 0;
  // Ends the call at once with DEADLINE_EXCEEDED and `reason`.
  virtual void Cancel(const std::string& reason) = 0;
};

class WriteStream : public std::enable_shared_from_this<WriteStream> {
 public:
  using Done = std::function<void(base::Error)>;

  struct Options {
    // Writes that may wait behind the one in flight.
    size_t max_queued = 0;
    // Bound on one write, from the moment it is given; zero or less: none.
    base::Duration write_limit{};
    // Serves the write deadlines; Watchdog::Shared() when none is given.
    std::shared_ptr<Watchdog> watchdog;
    // Called when a write passed its deadline. Default: Cancel with
    // "write not delivered within <limit>".
    std::function<void(WriteStream&)> overdue;
    // Called once when the call is cancelled (by the client or by Cancel),
    // after the stream finished it; on a gRPC thread, so it must not wait.
    std::function<void()> cancelled;
    // The errors of refused and failed writes.
    base::Error closed = base::Error::New("the stream is closed");
    base::Error busy = base::Error::New("a write is still in flight on this stream");
    base::Error broken = base::Error::New("the stream is broken: the write did not go out");
  };

  // A stream over `call`, which must stay valid until OnDone.
  WriteStream(Call* call, Options options);
  ~WriteStream();
  WriteStream(const WriteStream&) = delete;
  WriteStream& operator=(const WriteStream&) = delete;

  // The reactor to return from a callback handler: it drives `stream` and
  // deletes itself when the call is done. `stream` comes from MakeForCall.
  static std::pair<std::shared_ptr<WriteStream>, grpc::ServerWriteReactor<grpc::ByteBuffer>*> MakeForCall(
      grpc::CallbackServerContext* context, Options options);

  void StartWrite(grpc::ByteBuffer buffer, Done done) ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  base::Error Write(grpc::ByteBuffer buffer) ABSL_LOCKS_EXCLUDED(writeMu_, callMu_, queueMu_);
  // Sends the call's initial metadata unless a write or the metadata went
  // out already.
  void SendInitialMetadata() ABSL_LOCKS_EXCLUDED(callMu_);
  void Finish(grpc::Status status) ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  void Cancel(const std::string& reason) ABSL_LOCKS_EXCLUDED(callMu_);

  // Waits until no write is in flight or queued, or the call ended, at most
  // until `deadline`. False when writes were still pending then.
  bool WaitIdle(base::TimePoint deadline) ABSL_LOCKS_EXCLUDED(queueMu_);

  // Done once the call is cancelled or over.
  base::ContextPtr Context() const { return ctx_.first; }
  // The call is cancelled or over.
  bool Ended() const ABSL_LOCKS_EXCLUDED(queueMu_);
  const Options& options() const { return options_; }

  // Reactions of the call.
  void OnWriteDone(bool ok) ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  void OnCancel() ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  void OnDone() ABSL_LOCKS_EXCLUDED(queueMu_);

 private:
  // grpc::ByteBuffer has no move: its copy allocates a new buffer that
  // references the slices. A pending write takes its buffer over by Swap.
  struct Pending {
    Pending() = default;
    Pending(grpc::ByteBuffer& from, Done d) : done(std::move(d)) { buffer.Swap(&from); }
    Pending(Pending&& o) noexcept : done(std::move(o.done)), ticket(o.ticket), armed(o.armed) {
      buffer.Swap(&o.buffer);
    }
    Pending& operator=(Pending&& o) noexcept {
      buffer.Swap(&o.buffer);
      done = std::move(o.done);
      ticket = o.ticket;
      armed = o.armed;
      return *this;
    }
    grpc::ByteBuffer buffer;
    Done done;
    uint64_t ticket = 0;  // the stream's own number of the write
    uint64_t armed = 0;   // the watchdog's ticket of its deadline
  };
  // Queues `buffer` (taken over, left empty) or refuses it.
  void Enqueue(grpc::ByteBuffer& buffer, Done done) ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  // Appends the write to the queue and arms its deadline; false (and
  // `refused`, `buffer` and `done` untouched) when it is refused.
  bool PushLocked(grpc::ByteBuffer& buffer, Done& done, base::Error& refused) ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_);
  void Overdue(uint64_t ticket) ABSL_LOCKS_EXCLUDED(callMu_, queueMu_);
  bool IdleOrEnded() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(queueMu_) { return queue_.empty() || ended_.load(); }

  const Options options_;
  const std::pair<base::ContextPtr, base::CancelFunc> ctx_;
  std::shared_ptr<Watchdog> watchdog_;  // set only with a write limit

  absl::Mutex writeMu_ ABSL_ACQUIRED_BEFORE(callMu_);  // one blocking Write at a time

  absl::Mutex callMu_ ABSL_ACQUIRED_BEFORE(queueMu_);
  Call* const call_ ABSL_PT_GUARDED_BY(callMu_);
  bool finished_ ABSL_GUARDED_BY(callMu_) = false;
  bool started_ ABSL_GUARDED_BY(callMu_) = false;  // a write or the initial metadata went out

  mutable absl::Mutex queueMu_;
  // The front is in flight; it stays in place until its completion, so that
  // the transport may take it without queueMu_ held.
  std::deque<Pending> queue_ ABSL_GUARDED_BY(queueMu_);
  uint64_t next_ticket_ ABSL_GUARDED_BY(queueMu_) = 1;
  bool closed_ ABSL_GUARDED_BY(queueMu_) = false;  // Finish was called: finished_ as queueMu_ sees it
  // Set under queueMu_ (for WaitIdle); read without it, so that a sweep of
  // the ended calls never waits for a write.
  std::atomic<bool> ended_{false};
};

// Wraps frozen bytes held by `keep` (a shared pointer) in a buffer without
// copying them: the slice keeps `keep` alive until the transport is done.
template <typename Ptr>
grpc::ByteBuffer FrozenBuffer(const Ptr& keep, const std::string& bytes) {
  auto* held = new Ptr(keep);
  grpc::Slice slice(
      const_cast<char*>(bytes.data()), bytes.size(), [](void* p) { delete static_cast<Ptr*>(p); }, held);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace kavex::stream
