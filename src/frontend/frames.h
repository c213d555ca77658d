// The web viewer's frames: what the broker makes of every match event and
// what a browser receives on its event stream, the answer to a setup
// request, and the bounded queues that carry frames.
//
// A frame is immutable once made and shared by every browser queue it goes
// into; its data JSON and its event-stream bytes are written once, when the
// frame is made, and every browser's stream sends those very bytes.
//
// Thread-safety: FrontEndUpdate and FrontEndSet are values (frames travel as
// shared pointers to const); FrameQueue may be used from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "base/error.h"
#include "base/format.h"
#include "broadcast.pb.h"

namespace kavex::frontend {

// The name of a frame's type; also the SSE event name.
using EventType = std::string;

inline constexpr const char* kConnectionLost = "connection_lots";
inline constexpr const char* kConnectionReestablished = "connection_reestablished";
inline constexpr const char* kStateUp = "up";
inline constexpr const char* kStateDown = "down";

// The errors of the front end and the broker, a type of their own.
base::Error FrontendError(const char* text);
const base::Error& ErrNotConnected();     // "did not connect to the game server"
const base::Error& ErrGrpcStream();       // "grpc stream error"
const base::Error& ErrUnknownEventType();  // "unknown event type"

// What a browser receives in one frame.
struct UpdateData {
  // JSON of the whole event; empty is written as null. In a frame it is
  // emptied once the frame's Data is written: Data holds the text.
  std::string GameEvent;
  std::string TimeRemaining;
  std::string ShotTime;
  bool DebugMode = false;
  int64_t Buffer = 0;
};

// {"game_event":…,"time_remaining":…,"shot_time":…,"debug_mode":…,"buffer_percentile":…},
// with <, > and & inside strings written as \u escapes.
std::string MarshalUpdate(const UpdateData& update);

struct FrontEndUpdate {
  // The event the frame was made from. The broker does not keep it (a full
  // buffer would hold 5000 snapshots for nothing): browsers get Data only.
  std::shared_ptr<const kavex::GameEvent> GameEvent;
  EventType Type;
  UpdateData Update;
  std::string ConnectionState;
  // MarshalUpdate(Update), made once with the frame.
  std::shared_ptr<const std::string> Data;
  // The frame as one event-stream message (SSEMessage), made once with the
  // frame.
  std::string SSE;
};
using FramePtr = std::shared_ptr<const FrontEndUpdate>;

// One event-stream message: "event:<type>" (left out for an empty type),
// "data:<data>", then an empty line.
std::string SSEMessage(const std::string& type, const std::string& data);
// The message of a silent stream.
inline constexpr std::string_view kPingMessage = "event:ping\ndata:ping\n\n";

// A frame with its data JSON and its event-stream message made.
FramePtr MakeFrame(std::shared_ptr<const kavex::GameEvent> event, EventType type, UpdateData update,
                   std::string connection_state);
// A frame with the same data as `last` (the very same JSON text) under
// another type and connection state: the connection frames.
FramePtr Relabel(const FrontEndUpdate& last, EventType type, std::string connection_state);

// The answer to a setup request.
struct FrontEndSet {
  std::string GameSetup;  // JSON, inserted as is
  std::string ConnectionState;
  std::string Replay;  // JSON, inserted as is; only a replay has one
};
// {"game_setup":…,"connection_state":…}, with "replay":… after them when
// the set has one.
std::string MarshalSet(const FrontEndSet& set);

// The frame type of an event, by the member of its `event` choice; fails
// with "unknown event type" for none.
base::Result<EventType> eventTypeTranslator(const kavex::GameEvent& event);

// "%02d:%02d" of listening_duration × (game_duration − turn) milliseconds.
std::string FormatTimeRemaining(uint32_t listening_duration_ms, uint32_t game_duration, uint32_t turn);
// "%02d" of the whole seconds of listening_duration × remaining_turns
// milliseconds, or "00" without a shot clock.
std::string FormatShotTime(uint32_t listening_duration_ms, const kavex::GameSnapshot& snapshot);

// Makes the frame of one event: its type, the event as frame-form JSON, both
// clocks from `setup` and the event's snapshot, and the debug flag after the
// event ("breakpoint" sets it, "debug_released" clears it). Returns the
// frame and the new flag.
base::Result<std::pair<FramePtr, bool>> createFrame(std::shared_ptr<const kavex::GameEvent> event,
                                                    const GameSetup& setup, bool debug);

// createFrame in two steps, so that a frame waits in the broker's buffer in
// its compact form and its JSON is written only if it is ever sent:
// prepareFrame names it, sets both clocks and the debug flag, and keeps the
// event's binary encoding; finishFrame writes the JSON and makes the frame.
struct PendingFrame {
  EventType Type;
  UpdateData Update;  // without the event's JSON
  std::string Event;  // the event, protobuf binary encoding
};
base::Result<std::pair<PendingFrame, bool>> prepareFrame(const kavex::GameEvent& event, const GameSetup& setup,
                                                         bool debug);
// The same with the event's binary encoding at hand: `encoded` is kept.
base::Result<std::pair<PendingFrame, bool>> prepareFrame(const kavex::GameEvent& event, std::string encoded,
                                                         const GameSetup& setup, bool debug);
// The same from the event's binary encoding as it comes off the wire,
// without decoding it whole: only its member, its turn and its shot clock
// are read (with the merging rules of a decode: the last member wins, a
// repeated snapshot merges), and the bytes are kept as they came. Fails
// like a decode when the framing of what it reads is broken; a broken
// inside of a part it skips is found when the frame is finished.
base::Result<std::pair<PendingFrame, bool>> prepareFrame(std::string encoded, const GameSetup& setup, bool debug);
base::Result<FramePtr> finishFrame(PendingFrame pending);

// One browser's bounded queue of frames. The broker pushes without waiting
// and closes it when it drops the browser; the stream handler takes frames,
// either waiting on a thread of its own (Pop) or, on an event loop, taking
// what is there and being woken when more comes (Take with a waker).
class FrameQueue {
 public:
  explicit FrameQueue(size_t capacity) : capacity_(capacity) {}
  FrameQueue(const FrameQueue&) = delete;
  FrameQueue& operator=(const FrameQueue&) = delete;

  // False when the queue is full or closed.
  bool TryPush(FramePtr frame);
  void Close();
  bool Closed() const;
  size_t Size() const;

  enum class PopStatus { kFrame, kTimeout, kClosed };
  // Waits up to `timeout` for a frame. Frames already queued are still
  // handed out after Close.
  PopStatus Pop(base::Duration timeout, FramePtr& frame);

  // Called, on the pushing or closing thread, when a frame arrives in a
  // queue that Take found empty, and when the queue is closed. It must not
  // block nor call back into the queue. Set once, before the first Take.
  void SetWaker(std::function<void()> wake);
  // Moves up to `max` queued frames to the end of `out` without waiting:
  // kFrame when it moved some, kTimeout when there were none (the waker is
  // then armed for the next push), kClosed when there were none and the
  // queue is closed.
  PopStatus Take(std::vector<FramePtr>& out, size_t max);

 private:
  const size_t capacity_;
  mutable absl::Mutex mu_;
  std::deque<FramePtr> frames_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::shared_ptr<const std::function<void()>> wake_ ABSL_GUARDED_BY(mu_);
  bool armed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace kavex::frontend
