// Receivers and deliverers of match events.
//
// An event travels as a frozen GameEvent (a private copy of the snapshot plus
// one event), serialized at most once and shared by every listener.
//
// Thread-safety: a listener's OnSend is never called twice at once for the
// same listener; different listeners are served concurrently.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "broadcast.pb.h"
#include "proto/snapshot.h"

namespace kavex::diffuser {

using EventFrame = proto::Frozen<GameEvent>;
using EventFramePtr = std::shared_ptr<const EventFrame>;

class EventListenner {
 public:
  virtual ~EventListenner() = default;
  virtual base::Error OnSend(const EventFramePtr& event) = 0;
  // Called when this listener took longer than the delivery bound: it must
  // end its subscription promptly (its pending OnSend then fails). Returns
  // false for a listener that must never be dropped (the recorder).
  virtual bool Abort(const std::string& reason) { return false; }
};

class EventBroadcaster {
 public:
  virtual ~EventBroadcaster() = default;
  // Delivers the event to every listener; returns when all have handled it.
  virtual void Send(EventFramePtr event) = 0;
};

}  // namespace kavex::diffuser
