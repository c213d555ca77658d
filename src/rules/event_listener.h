// Receivers and deliverers of match events.
//
// An event travels as a frozen GameEvent (a private copy of the snapshot plus
// one event), serialized at most once and shared by every listener.
//
// Thread-safety: a listener's OnSend is never called twice at once for the
// same listener; different listeners are served concurrently.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/format.h"
#include "broadcast.pb.h"
#include "proto/snapshot.h"

namespace kavex::rules {

using EventFrame = proto::Frozen<GameEvent>;
using EventFramePtr = std::shared_ptr<const EventFrame>;

class EventListener {
 public:
  // How the broadcaster hands an event to a listener.
  enum class Delivery {
    // OnSend on a delivery thread, concurrently with the other listeners.
    kWorker,
    // OnSend on the sending thread, once the others are under way: for a
    // listener that is never dropped and whose work is all its own (the
    // recorder), which then costs no hand-over between threads.
    kCaller,
    // StartSend on the broadcaster's feeder thread, one event after the
    // other in the order of the Sends: it must not wait, and reports the
    // outcome through `done`, possibly long after the Send returned; the
    // listener keeps the order of the events and bounds its own delivery (a
    // gRPC watcher's queue of writes).
    kStart,
  };

  virtual ~EventListener() = default;
  virtual base::Error OnSend(const EventFramePtr& event) = 0;
  virtual Delivery HowToDeliver() const { return Delivery::kWorker; }
  // Starts handling the event; `done` is called exactly once, on any thread,
  // with what OnSend would have returned. Used for Delivery::kStart only.
  virtual void StartSend(const EventFramePtr& event, std::function<void(base::Error)> done) { done(OnSend(event)); }
  // Called when this listener took longer than the delivery bound: it must
  // end its subscription promptly (its pending OnSend then fails). Returns
  // false for a listener that must never be dropped (the recorder).
  virtual bool Abort(const std::string& reason) { return false; }
};

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Delivers the event to every listener; returns when all have handled it
  // or, for those that take events without waiting (kStart), queued it.
  virtual void Send(EventFramePtr event) = 0;
  // Waits until the listeners that take events without waiting have
  // delivered what was queued for them, at most `timeout`; false when one
  // still had some.
  virtual bool Flush(base::Duration timeout) { return true; }
  // Waits until at most `left` of the events sent are still on their way to
  // the listeners that take events without waiting (an event is on its way
  // until every one of them has it), at most `timeout`; false when more
  // were. A producer that can go faster than its watchers (a replay) keeps
  // its backlog, and its memory, bounded with it without letting the
  // watchers run dry.
  virtual bool WaitBacklog(size_t left, base::Duration timeout) { return true; }
};

}  // namespace kavex::rules
