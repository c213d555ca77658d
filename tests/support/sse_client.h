// A Server-Sent Events reader for tests: opens a stream with cpp-httplib's
// client on a thread of its own and parses it as a browser does (fields
// "event" and "data", one optional blank after the colon, a blank line ends
// a message, a message without "event" is named "message").
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavex::e2e {

struct SSEMessage {
  std::string event;  // "message" when the stream gave no name
  bool named = false;
  std::string data;
  std::chrono::steady_clock::time_point at;
};

class SSEReader {
 public:
  // Reads http://host:port`path` until the stream ends or Close is called.
  // With `pause_reading` the reader takes nothing from the socket until
  // Resume is called (a browser that stopped reading).
  SSEReader(const std::string& host, int port, const std::string& path, bool pause_reading = false)
      : paused_(pause_reading) {
    thread_ = std::thread([this, host, port, path] {
      httplib::Client client(host, port);
      client.set_read_timeout(30, 0);
      auto result = client.Get(path, [this](const httplib::Response& response) {
        std::lock_guard lock(mu_);
        status_ = response.status;
        content_type_ = response.get_header_value("Content-Type");
        changed_.notify_all();
        return true;
      }, [this](const char* data, size_t length) {
        {
          std::unique_lock lock(mu_);
          changed_.wait(lock, [this] { return !paused_ || closed_; });
          if (closed_) return false;
        }
        Feed(std::string(data, length));
        std::lock_guard lock(mu_);
        return !closed_;
      });
      std::lock_guard lock(mu_);
      ended_ = true;
      if (result) status_ = result->status;
      changed_.notify_all();
    });
  }
  ~SSEReader() {
    Close();
    thread_.join();
  }

  // Stops at the next chunk.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }
  void Resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    changed_.notify_all();
  }

  // Waits until `pred` holds for the messages so far; whether it did.
  bool WaitFor(const std::function<bool(const std::vector<SSEMessage>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return pred(messages_); });
  }
  // Waits for `count` messages named `event`.
  bool WaitForEvent(const std::string& event, size_t count = 1,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return WaitFor([&](const std::vector<SSEMessage>& m) { return Count(m, event) >= count; }, limit);
  }
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  std::vector<SSEMessage> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  int Status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string ContentType() {
    std::lock_guard lock(mu_);
    return content_type_;
  }
  bool Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  static size_t Count(const std::vector<SSEMessage>& messages, const std::string& event) {
    size_t n = 0;
    for (const auto& m : messages) n += m.event == event;
    return n;
  }

 private:
  void Feed(const std::string& chunk) {
    buffer_ += chunk;
    for (;;) {
      const size_t end = buffer_.find('\n');
      if (end == std::string::npos) break;
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) {
        if (has_data_) {
          SSEMessage message;
          message.named = !event_.empty();
          message.event = event_.empty() ? "message" : event_;
          message.data = data_;
          message.at = std::chrono::steady_clock::now();
          std::lock_guard lock(mu_);
          messages_.push_back(std::move(message));
          changed_.notify_all();
        }
        event_.clear();
        data_.clear();
        has_data_ = false;
        continue;
      }
      if (line[0] == ':') continue;
      const size_t colon = line.find(':');
      std::string field = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (field == "event") event_ = value;
      if (field == "data") {
        if (has_data_) data_ += "\n";
        data_ += value;
        has_data_ = true;
      }
    }
  }

  // Parser state, used by the reading thread only.
  std::string buffer_, event_, data_;
  bool has_data_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<SSEMessage> messages_;  // guarded by mu_
  int status_ = 0;                    // guarded by mu_
  std::string content_type_;          // guarded by mu_
  bool paused_ = false;               // guarded by mu_
  bool closed_ = false;               // guarded by mu_
  bool ended_ = false;                // guarded by mu_
  std::thread thread_;
};

}  // namespace kavex::e2e
