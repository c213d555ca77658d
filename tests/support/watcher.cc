/*
 * Reads a server stream on one background thread and lets other threads wait for what it has read.
 * The constructor opens the call and starts the thread, which records each event under mu_ and
 * then notifies changed_. The waiting methods sleep on changed_ until their condition holds, the
 * stream ends or the limit passes. The destructor cancels the call and joins the thread.
 */
#include "support/watcher.h"

#include "support/channel.h"

namespace kavex::e2e {

Watcher::Watcher(const std::string& address, WatcherOptions options)
    : options_(std::move(options)), stub_(Broadcast::NewStub(OwnChannel(address))) {
  context_.set_wait_for_ready(true);
  WatcherRequest request;
  request.set_uuid(options_.uuid);
  stream_ = stub_->OnEvent(&context_, request);
  thread_ = std::thread([this] {
    stream_->WaitForInitialMetadata();
    {
      std::lock_guard lock(mu_);
      subscribed_ = true;
    }
    changed_.notify_all();
    GameEvent event;
    while (stream_->Read(&event)) {
      const auto at = Clock::now();
      // Runs without mu_, so the callback may call this object's getters, but this event is not
      // counted or kept yet. Waiting here for a later event would stall the reading that brings
      // it.
      if (options_.on_event) options_.on_event(event);
      {
        std::lock_guard lock(mu_);
        received_++;
        if (event.has_game_over() && !over_) over_ = event;
        if (options_.keep) seen_.push_back({event, at});
      }
      changed_.notify_all();
    }
    stream_->Finish();
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      subscribed_ = true;
    }
    changed_.notify_all();
  });
}

Watcher::~Watcher() {
  // Cancelling first makes a blocked Read return false; without it the join could last as long as
  // the server's stream.
  context_.TryCancel();
  thread_.join();
}

bool Watcher::WaitSubscribed(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return subscribed_; });
}

std::optional<size_t> Watcher::Await(const Match& match, size_t from, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<size_t> found;
  // Outlives each wakeup, so no event is matched twice: from 3 with five kept, indexes 3 and 4 are
  // tried and the next wakeup starts at 5.
  size_t looked = from;  // events before it did not match
  changed_.wait_for(lock, limit, [&] {
    for (; looked < seen_.size(); looked++) {
      if (match(seen_[looked].event)) {
        found = looked;
        return true;
      }
    }
    // Checked after the scan, so a match kept just before the end is still found.
    return ended_;
  });
  return found;
}

bool Watcher::WaitFor(const std::function<bool(const std::vector<Seen>&)>& done, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return done(seen_) || ended_; });
  return done(seen_);
}

std::optional<GameEvent> Watcher::Next(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return next_ < seen_.size() || ended_; });
  // Events left over after the stream ended are still handed out, one per call.
  if (next_ >= seen_.size()) return std::nullopt;
  return seen_[next_++].event;
}

size_t Watcher::NextCount() {
  std::lock_guard lock(mu_);
  return next_;
}

Watcher::Seen Watcher::At(size_t i) {
  std::lock_guard lock(mu_);
  // Throws std::out_of_range if i is not a kept index.
  return seen_.at(i);
}

std::vector<GameEvent> Watcher::Events(size_t from, size_t to) {
  std::lock_guard lock(mu_);
  std::vector<GameEvent> out;
  for (size_t i = from; i < to && i < seen_.size(); i++) out.push_back(seen_[i].event);
  return out;
}

size_t Watcher::Received() {
  std::lock_guard lock(mu_);
  return received_;
}

bool Watcher::WaitReceived(size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, limit, [&] { return received_ >= count || ended_; });
  return received_ >= count;
}

std::optional<GameEvent> Watcher::GameOver() {
  std::lock_guard lock(mu_);
  return over_;
}

bool Watcher::WaitGameOver(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // The wait also succeeds when the stream ends, hence the second check.
  return changed_.wait_for(lock, limit, [&] { return over_.has_value() || ended_; }) && over_.has_value();
}

bool Watcher::WaitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

bool Watcher::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

}  // namespace kavex::e2e
