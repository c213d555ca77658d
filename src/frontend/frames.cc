/*
 * Turns game events into ready-to-send server-sent-event frames and hands them from producers to
 * consumers through a bounded queue. A frame is built in two steps: prepareFrame works out its
 * type, clock texts and debug flag and keeps the event in protobuf encoding, and finishFrame later
 * decodes that encoding and writes the JSON. The debug flag returned by the first step is meant to
 * be fed into the next call, since it persists between events. FrameQueue guards its state with
 * one mutex and serves both blocking readers (Pop) and callback-driven ones (Take with a waker).
 */
#include "frontend/frames.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "protojson/proto_json.h"

namespace kavex::frontend {

base::Error FrontendError(const char* text) { return base::Error::Fixed("frontend", text); }

// The error is built on first use and the same object is returned afterwards, so the reference
// stays valid after the call.
const base::Error& ErrNotConnected() {
  static const base::Error err = FrontendError("did not connect to the game server");
  return err;
}
const base::Error& ErrGrpcStream() {
  static const base::Error err = FrontendError("grpc stream error");
  return err;
}
const base::Error& ErrUnknownEventType() {
  static const base::Error err = FrontendError("unknown event type");
  return err;
}

// GameEvent is spliced in as it stands and must already be valid JSON; an empty one becomes null
// so the object still parses. The two clock texts are plain strings and go through escaping
// instead.
std::string MarshalUpdate(const UpdateData& update) {
  std::string out;
  out.reserve(update.GameEvent.size() + 128);
  out += "{\"game_event\":";
  out += update.GameEvent.empty() ? "null" : update.GameEvent;
  out += ",\"time_remaining\":";
  protojson::AppendJsonString(out, update.TimeRemaining);
  out += ",\"shot_time\":";
  protojson::AppendJsonString(out, update.ShotTime);
  out += ",\"debug_mode\":";
  out += update.DebugMode ? "true" : "false";
  out += ",\"buffer_percentile\":";
  out += std::to_string(update.Buffer);
  out += "}";
  return out;
}

// Type "goal" with data "{}" gives the line "event:goal", the line "data:{}" and a blank line. The
// blank line is what makes the browser dispatch the event. Only one "data:" prefix is written, so
// the data must not contain line breaks.
std::string SSEMessage(const std::string& type, const std::string& data) {
  std::string out;
  out.reserve(data.size() + type.size() + 16);
  if (!type.empty()) {
    out += "event:";
    out += type;
    out += "\n";
  }
  out += "data:";
  out += data;
  out += "\n\n";
  return out;
}

// The order matters: the JSON is made while the update still holds the event text, and the SSE
// text is made from the type and data already stored in the frame.
FramePtr MakeFrame(std::shared_ptr<const kavex::GameEvent> event, EventType type, UpdateData update,
                   std::string connection_state) {
  auto frame = std::make_shared<FrontEndUpdate>();
  frame->GameEvent = std::move(event);
  frame->Type = std::move(type);
  frame->Data = std::make_shared<const std::string>(MarshalUpdate(update));
  frame->SSE = SSEMessage(frame->Type, *frame->Data);
  // The event's JSON now lives inside Data, so the copy in Update is dropped rather than held
  // twice.
  update.GameEvent = std::string();
  frame->Update = std::move(update);
  frame->ConnectionState = std::move(connection_state);
  return frame;
}

// Shares the JSON of the earlier frame instead of marshalling it again; only the SSE text is
// rebuilt, because it carries the type. The last frame's Data must not be null. GameEvent stays
// unset in the new frame.
FramePtr Relabel(const FrontEndUpdate& last, EventType type, std::string connection_state) {
  auto frame = std::make_shared<FrontEndUpdate>();
  frame->Type = std::move(type);
  frame->Update = last.Update;
  frame->Data = last.Data;
  frame->SSE = SSEMessage(frame->Type, *frame->Data);
  frame->ConnectionState = std::move(connection_state);
  return frame;
}

std::string MarshalSet(const FrontEndSet& set) {
  std::string out = "{\"game_setup\":";
  out += set.GameSetup.empty() ? "null" : set.GameSetup;
  out += ",\"connection_state\":";
  protojson::AppendJsonString(out, set.ConnectionState);
  // Without a replay the key is left out altogether, unlike game_setup, which is written as null
  // when empty.
  if (!set.Replay.empty()) {
    out += ",\"replay\":";
    out += set.Replay;
  }
  out += "}";
  return out;
}

// The returned names double as SSE event names and are compared as text in Prepare, so a rename
// has to be made there too. An event with no member set ends in the default branch and yields an
// error.
base::Result<EventType> eventTypeTranslator(const kavex::GameEvent& event) {
  switch (event.event_case()) {
    case kavex::GameEvent::kNewPlayer:
      return EventType("new_player");
    case kavex::GameEvent::kLostPlayer:
      return EventType("lost_player");
    case kavex::GameEvent::kStateChange:
      return EventType("state_change");
    case kavex::GameEvent::kGoal:
      return EventType("goal");
    case kavex::GameEvent::kGameOver:
      return EventType("game_over");
    case kavex::GameEvent::kBreakpoint:
      return EventType("breakpoint");
    case kavex::GameEvent::kDebugReleased:
      return EventType("debug_released");
    default:
      return ErrUnknownEventType();
  }
}

std::string FormatTimeRemaining(uint32_t listening_duration_ms, uint32_t game_duration, uint32_t turn) {
  // The difference wraps like the unsigned 32-bit values it is made of.
  const uint64_t remaining_ms = uint64_t{listening_duration_ms} * uint64_t{static_cast<uint32_t>(game_duration - turn)};
  // Minutes are not folded into hours, so 3,900,000 ms reads 65:00. With 300 ms per turn, duration
  // 300 and turn 100, 200 turns remain, which is 60,000 ms or 01:00.
  const uint64_t minutes = remaining_ms / 60000;
  const uint64_t seconds = (remaining_ms / 1000) % 60;
  return base::Sprintf("%02d:%02d", minutes, seconds);
}

// Whole seconds, rounded down: 49 turns of 300 ms are 14,700 ms and give "14". A snapshot without
// a shot clock gives "00".
std::string FormatShotTime(uint32_t listening_duration_ms, const kavex::GameSnapshot& snapshot) {
  uint64_t shot_ms = 0;
  if (snapshot.has_shot_clock()) {
    shot_ms = uint64_t{listening_duration_ms} * uint64_t{snapshot.shot_clock().remaining_turns()};
  }
  return base::Sprintf("%02d", shot_ms / 1000);
}

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::io::CodedInputStream;
using google::protobuf::internal::WireFormatLite;

// What prepareFrame reads of an event: its `event` member (none when
// absent) and the part of its snapshot the clocks need.
struct EventHead {
  // Points at a descriptor owned by protobuf's generated code, so nothing has to free it.
  const FieldDescriptor* member = nullptr;
  kavex::GameSnapshot snapshot;  // turn and shot clock only
};

// Reads the fields of a length-delimited submessage with `read`, which
// skips what it does not want.
template <typename Read>
bool ReadMessage(CodedInputStream& in, Read read) {
  // On failure the limit is left in place, so the stream must not be read further; the callers
  // here pass the failure straight up.
  uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return false;
  const CodedInputStream::Limit limit = in.PushLimit(static_cast<int>(length));
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (!read(tag)) return false;
  }
  // ReadTag returns 0 both at the limit and on a bad tag. Only a position exactly at the limit
  // counts as a proper end.
  const bool whole = in.BytesUntilLimit() == 0;
  in.PopLimit(limit);
  return whole;
}

bool IsMessage(uint32_t tag) {
  return WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}
bool IsVarint(uint32_t tag) { return WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT; }

bool ReadShotClock(CodedInputStream& in, kavex::ShotClock& clock) {
  return ReadMessage(in, [&](uint32_t tag) {
    // The wire type is checked along with the number, so a field with an unexpected encoding is
    // skipped as unknown instead of being misread.
    if (WireFormatLite::GetTagFieldNumber(tag) == kavex::ShotClock::kRemainingTurnsFieldNumber && IsVarint(tag)) {
      uint32_t turns = 0;
      if (!in.ReadVarint32(&turns)) return false;
      clock.set_remaining_turns(turns);
      return true;
    }
    return WireFormatLite::SkipField(&in, tag);
  });
}

bool ReadSnapshot(CodedInputStream& in, kavex::GameSnapshot& snapshot) {
  return ReadMessage(in, [&](uint32_t tag) {
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == kavex::GameSnapshot::kTurnFieldNumber && IsVarint(tag)) {
      uint32_t turn = 0;
      if (!in.ReadVarint32(&turn)) return false;
      snapshot.set_turn(turn);
      return true;
    }
    if (field == kavex::GameSnapshot::kShotClockFieldNumber && IsMessage(tag)) {
      // mutable_shot_clock marks the clock as present even if the submessage is empty. A repeated
      // occurrence is read into the same object, so later values win, as in a normal protobuf
      // merge.
      return ReadShotClock(in, *snapshot.mutable_shot_clock());
    }
    return WireFormatLite::SkipField(&in, tag);
  });
}

// The member of the event's `event` choice numbered `field`; none when the
// field is not one.
const FieldDescriptor* EventMember(int field) {
  static const google::protobuf::OneofDescriptor* const choice = kavex::GameEvent::descriptor()->FindOneofByName("event");
  const FieldDescriptor* member = kavex::GameEvent::descriptor()->FindFieldByNumber(field);
  return member != nullptr && member->containing_oneof() == choice ? member : nullptr;
}

// Scans just the top level and the snapshot, which avoids decoding the whole event. Empty input
// succeeds with no member, and the type lookup then rejects it.
bool ReadEventHead(const std::string& encoded, EventHead& head) {
  CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()), static_cast<int>(encoded.size()));
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return in.ConsumedEntireMessage();
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (field == kavex::GameEvent::kGameSnapshotFieldNumber && IsMessage(tag)) {
      if (!ReadSnapshot(in, head.snapshot)) return false;
      continue;
    }
    // Only the member's identity is noted; its content is skipped unread, so damage inside it
    // surfaces in finishFrame at the earliest. If several members occur, the last one wins, as
    // oneof parsing does.
    if (const FieldDescriptor* member = EventMember(field); member != nullptr && IsMessage(tag)) head.member = member;
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

// Shared by the overloads of prepareFrame. The bool in the result is the debug state after this
// event; the caller has to fill in Event.
base::Result<std::pair<PendingFrame, bool>> Prepare(base::Result<EventType> type, const kavex::GameSnapshot& snapshot,
                                                    const GameSetup& setup, bool debug) {
  if (!type.ok()) return type.error();
  PendingFrame pending;
  pending.Type = std::move(type).value();
  pending.Update.TimeRemaining = FormatTimeRemaining(setup.listening_duration(), setup.game_duration(), snapshot.turn());
  pending.Update.ShotTime = FormatShotTime(setup.listening_duration(), snapshot);
  // The flag changes before it is stored, so the breakpoint frame itself already shows debug mode
  // on, and the release frame shows it off.
  if (pending.Type == "breakpoint") debug = true;
  if (pending.Type == "debug_released") debug = false;
  pending.Update.DebugMode = debug;
  return std::make_pair(std::move(pending), debug);
}

}  // namespace

base::Result<std::pair<PendingFrame, bool>> prepareFrame(const kavex::GameEvent& event, const GameSetup& setup,
                                                         bool debug) {
  std::string encoded;
  if (!event.SerializeToString(&encoded)) {
    return base::Errorf("error marshalling event message: %w", base::Error::New("cannot encode the event"));
  }
  return prepareFrame(event, std::move(encoded), setup, debug);
}

// The encoding is taken on trust: type and clocks come from the event, while the JSON will later
// come from the encoded bytes, so both must describe the same event.
base::Result<std::pair<PendingFrame, bool>> prepareFrame(const kavex::GameEvent& event, std::string encoded,
                                                         const GameSetup& setup, bool debug) {
  auto prepared = Prepare(eventTypeTranslator(event), event.game_snapshot(), setup, debug);
  if (!prepared.ok()) return prepared;
  prepared->first.Event = std::move(encoded);
  return prepared;
}

base::Result<std::pair<PendingFrame, bool>> prepareFrame(std::string encoded, const GameSetup& setup, bool debug) {
  EventHead head;
  if (!ReadEventHead(encoded, head)) {
    return base::Errorf("error marshalling event message: %w", base::Error::New("cannot decode the event"));
  }
  // The type by the member, as a decoded event would name it.
  kavex::GameEvent member;
  // Creating an empty submessage is enough to set the oneof case, which is all that
  // eventTypeTranslator looks at.
  if (head.member != nullptr) member.GetReflection()->MutableMessage(&member, head.member);
  auto prepared = Prepare(eventTypeTranslator(member), head.snapshot, setup, debug);
  if (!prepared.ok()) return prepared;
  prepared->first.Event = std::move(encoded);
  return prepared;
}

// Does the costly part, the full decode and JSON writing, and needs nothing but the pending frame.
// The result carries no event object, just its JSON.
base::Result<FramePtr> finishFrame(PendingFrame pending) {
  kavex::GameEvent event;
  if (!event.ParseFromString(pending.Event)) {
    return base::Errorf("error marshalling event message: %w", base::Error::New("cannot decode the event"));
  }
  pending.Update.GameEvent = protojson::Write(event, protojson::FrameForm());
  return MakeFrame(nullptr, std::move(pending.Type), std::move(pending.Update), kStateUp);
}

// Runs both steps in one go, so the event is encoded and then decoded again. The event pointer
// must not be null.
base::Result<std::pair<FramePtr, bool>> createFrame(std::shared_ptr<const kavex::GameEvent> event,
                                                    const GameSetup& setup, bool debug) {
  auto pending = prepareFrame(*event, setup, debug);
  if (!pending.ok()) return pending.error();
  auto frame = finishFrame(std::move(pending->first));
  if (!frame.ok()) return frame.error();
  return std::make_pair(std::move(frame).value(), pending->second);
}

// Never blocks: a full or closed queue refuses the frame, which is then dropped because it was
// passed by value.
bool FrameQueue::TryPush(FramePtr frame) {
  std::shared_ptr<const std::function<void()>> wake;
  {
    absl::MutexLock lock(&mu_);
    if (closed_ || frames_.size() >= capacity_) return false;
    frames_.push_back(std::move(frame));
    // Arming is good for one call, so a burst of pushes wakes the consumer once until Take finds
    // the queue empty again.
    if (armed_) {
      armed_ = false;
      wake = wake_;
    }
  }
  // Called after the lock is released, so the waker may itself use the queue without deadlocking.
  // The local shared_ptr keeps the function alive if SetWaker replaces it meanwhile; a call
  // already under way can therefore outlast its removal.
  if (wake) (*wake)();
  return true;
}

// Calls the waker whether or not it was armed, so that a consumer learns of the end. Frames
// already queued remain readable, and a second call does nothing.
void FrameQueue::Close() {
  std::shared_ptr<const std::function<void()>> wake;
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
    armed_ = false;
    wake = wake_;
  }
  if (wake) (*wake)();
}

bool FrameQueue::Closed() const {
  absl::MutexLock lock(&mu_);
  return closed_;
}

size_t FrameQueue::Size() const {
  absl::MutexLock lock(&mu_);
  return frames_.size();
}

FrameQueue::PopStatus FrameQueue::Pop(base::Duration timeout, FramePtr& frame) {
  absl::MutexLock lock(&mu_);
  auto ready = [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return !frames_.empty() || closed_; };
  // No explicit signal is needed, as absl rechecks the condition when other threads release the
  // mutex. A closed queue also ends the wait.
  if (!mu_.AwaitWithTimeout(absl::Condition(&ready), absl::FromChrono(timeout))) return PopStatus::kTimeout;
  // Checked after the wait so that a closed queue is drained before kClosed is reported.
  if (frames_.empty()) return PopStatus::kClosed;
  frame = std::move(frames_.front());
  frames_.pop_front();
  return PopStatus::kFrame;
}

// Installing a waker does not arm it or report frames already waiting; the consumer must call Take
// until it returns kTimeout.
void FrameQueue::SetWaker(std::function<void()> wake) {
  absl::MutexLock lock(&mu_);
  if (wake) {
    wake_ = std::make_shared<const std::function<void()>>(std::move(wake));
  } else {
    wake_.reset();
    armed_ = false;
  }
}

FrameQueue::PopStatus FrameQueue::Take(std::vector<FramePtr>& out, size_t max) {
  absl::MutexLock lock(&mu_);
  if (frames_.empty()) {
    if (closed_) return PopStatus::kClosed;
    // Arming under the same lock as the emptiness check means a push cannot slip in between and go
    // unannounced. Here kTimeout means "nothing yet", with no waiting involved.
    armed_ = true;
    return PopStatus::kTimeout;
  }
  // Appends to whatever out already holds. Frames beyond max stay queued and the waker stays
  // unarmed, so the consumer has to come back for them by itself.
  for (size_t n = 0; n < max && !frames_.empty(); n++) {
    out.push_back(std::move(frames_.front()));
    frames_.pop_front();
  }
  return PopStatus::kFrame;
}

}  // namespace kavex::frontend
