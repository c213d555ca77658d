#include "stream/write_stream.h"

#include <absl/time/time.h>
#include <grpc/grpc.h>

#include <future>
#include <vector>

namespace kavex::stream {
namespace {

class StreamReactor : public grpc::ServerWriteReactor<grpc::ByteBuffer>, public Call {
 public:
  explicit StreamReactor(grpc::CallbackServerContext* context) : context_(context) {}
  void Bind(std::shared_ptr<WriteStream> stream) { stream_ = std::move(stream); }

  void StartWrite(const grpc::ByteBuffer* buffer, bool corked) override {
    grpc::WriteOptions options;
    if (corked) options.set_buffer_hint();
    ServerWriteReactor::StartWrite(buffer, options);
  }
  void StartSendInitialMetadata() override { ServerWriteReactor::StartSendInitialMetadata(); }
  void Finish(grpc::Status status) override { ServerWriteReactor::Finish(std::move(status)); }
  void Cancel(const std::string& reason) override {
    grpc_call_cancel_with_status(context_->c_call(), GRPC_STATUS_DEADLINE_EXCEEDED, reason.c_str(), nullptr);
  }

  void OnWriteDone(bool ok) override { stream_->OnWriteDone(ok); }
  void OnCancel() override { stream_->OnCancel(); }
  void OnDone() override {
    // gRPC reports done only after Finish, so finished_ is set by now and keeps a stream that
    // others still hold from reaching the deleted reactor through call_.
    stream_->OnDone();
    delete this;
  }

 private:
  grpc::CallbackServerContext* const context_;  // valid until the call is done
  std::shared_ptr<WriteStream> stream_;
};

}  // namespace

WriteStream::WriteStream(Call* call, Options options)
    : options_(std::move(options)), ctx_(base::Context::WithCancel(base::Context::Background())), call_(call) {
  if (options_.write_limit > base::Duration::zero()) {
    watchdog_ = options_.watchdog ? options_.watchdog : Watchdog::Shared();
  }
}

WriteStream::~WriteStream() {
  if (!watchdog_) return;
  for (const Pending& p : queue_) watchdog_->Disarm(p.armed);
}

std::pair<std::shared_ptr<WriteStream>, grpc::ServerWriteReactor<grpc::ByteBuffer>*> WriteStream::MakeForCall(
    grpc::CallbackServerContext* context, Options options) {
  auto* reactor = new StreamReactor(context);
  auto stream = std::make_shared<WriteStream>(reactor, std::move(options));
  // Needed before gRPC gets the reactor, since the reactions use stream_ unchecked. The stream
  // points back with a plain pointer, so the two form no ownership cycle.
  reactor->Bind(stream);
  return {stream, reactor};
}

void WriteStream::StartWrite(grpc::ByteBuffer buffer, Done done) { Enqueue(buffer, std::move(done)); }

bool WriteStream::PushLocked(grpc::ByteBuffer& buffer, Done& done, base::Error& refused) {
  if (closed_) {
    refused = options_.closed;
    return false;
  }
  if (queue_.size() > options_.max_queued) {
    refused = options_.busy;
    return false;
  }
  Pending& p = queue_.emplace_back(buffer, std::move(done));
  if (watchdog_) {
    std::weak_ptr<WriteStream> weak = weak_from_this();
    const uint64_t ticket = next_ticket_++;
    p.ticket = ticket;
    p.armed = watchdog_->Arm(base::Clock::now() + options_.write_limit, [weak, ticket] {
      if (auto self = weak.lock()) self->Overdue(ticket);
    });
  }
  return true;
}

void WriteStream::Enqueue(grpc::ByteBuffer& buffer, Done done) {
  base::Error refused;
  {
    // Behind a write in flight a write only joins the queue: the completion
    // of the one before it starts it. This never waits for the call's lock,
    // which the completions hold while the transport takes the next write.
    absl::MutexLock lock(&queueMu_);
    if (closed_ || !queue_.empty()) {
      if (PushLocked(buffer, done, refused)) return;
    }
  }
  if (refused) {
    done(refused);
    return;
  }
  {
    absl::MutexLock call_lock(&callMu_);
    const grpc::ByteBuffer* first = nullptr;
    {
      absl::MutexLock lock(&queueMu_);
      if (PushLocked(buffer, done, refused) && queue_.size() == 1) first = &queue_.front().buffer;
    }
    if (!refused) {
      if (first != nullptr) {
        started_ = true;
        call_->StartWrite(first, /*corked=*/false);
      }
      return;
    }
  }
  done(refused);  // the stream was closed meanwhile; no lock is held
}

base::Error WriteStream::Write(grpc::ByteBuffer buffer) {
  absl::MutexLock write_lock(&writeMu_);
  std::promise<base::Error> outcome;
  std::future<base::Error> result = outcome.get_future();
  Enqueue(buffer, [&outcome](base::Error err) { outcome.set_value(std::move(err)); });
  return result.get();
}

void WriteStream::SendInitialMetadata() {
  absl::MutexLock call_lock(&callMu_);
  if (finished_ || started_) return;
  started_ = true;
  call_->StartSendInitialMetadata();
}

void WriteStream::Finish(grpc::Status status) {
  std::deque<Pending> dropped;
  {
    absl::MutexLock call_lock(&callMu_);
    if (finished_) return;
    finished_ = true;
    {
      absl::MutexLock lock(&queueMu_);
      closed_ = true;
      // The write in flight completes by itself; the others never start.
      while (queue_.size() > 1) {
        dropped.push_front(std::move(queue_.back()));
        queue_.pop_back();
      }
    }
    call_->Finish(std::move(status));
  }
  for (Pending& p : dropped) {
    if (watchdog_) watchdog_->Disarm(p.armed);
    p.done(options_.closed);
  }
}

void WriteStream::Cancel(const std::string& reason) {
  absl::MutexLock call_lock(&callMu_);
  if (finished_) return;
  call_->Cancel(reason);
}

bool WriteStream::Ended() const { return ended_.load(std::memory_order_acquire); }

void WriteStream::OnWriteDone(bool ok) {
  Pending done;
  std::deque<Pending> failed;
  {
    absl::MutexLock call_lock(&callMu_);
    const grpc::ByteBuffer* next = nullptr;
    bool corked = false;
    {
      absl::MutexLock lock(&queueMu_);
      if (queue_.empty()) return;  // cannot happen: one completion per write
      done = std::move(queue_.front());
      queue_.pop_front();
      if (!ok) {
        // The call is broken: nothing after this write can go out.
        failed.swap(queue_);
      } else if (!queue_.empty() && !finished_) {
        // Corked while another waits behind it: that one is started as soon
        // as this completes, which a corked write does at once.
        next = &queue_.front().buffer;
        corked = queue_.size() > 1;
      }
    }
    // The front of the queue stays in place until its own completion, so the
    // transport takes it without queueMu_ held: writes given meanwhile join
    // the queue instead of waiting for the transport's work.
    if (next != nullptr) call_->StartWrite(next, corked);
  }
  if (watchdog_) {
    watchdog_->Disarm(done.armed);
    for (const Pending& p : failed) watchdog_->Disarm(p.armed);
  }
  done.done(ok ? base::Error{} : options_.broken);
  for (Pending& p : failed) p.done(options_.broken);
}

void WriteStream::Overdue(uint64_t ticket) {
  {
    absl::MutexLock lock(&queueMu_);
    bool pending = false;
    for (const Pending& p : queue_) pending = pending || p.ticket == ticket;
    if (!pending) return;  // taken meanwhile
  }
  if (options_.overdue) {
    options_.overdue(*this);
  } else {
    Cancel(base::Sprintf("write not delivered within %v", options_.write_limit));
  }
}

void WriteStream::OnCancel() {
  {
    absl::MutexLock lock(&queueMu_);
    ended_.store(true, std::memory_order_release);
  }
  ctx_.second();
  Finish(grpc::Status::CANCELLED);  // the call is cancelled: the status goes nowhere
  if (options_.cancelled) options_.cancelled();
}

void WriteStream::OnDone() {
  {
    absl::MutexLock lock(&queueMu_);
    ended_.store(true, std::memory_order_release);
  }
  ctx_.second();
}

bool WriteStream::WaitIdle(base::TimePoint deadline) {
  absl::MutexLock lock(&queueMu_);
  return queueMu_.AwaitWithTimeout(absl::Condition(this, &WriteStream::IdleOrEnded),
                                   absl::FromChrono(deadline - base::Clock::now()));
}

}  // namespace kavex::stream
