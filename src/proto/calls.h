// The token of a callback gRPC call, and the reactor of a unary call that is
// answered later, from a thread of the service's own.
//
// A call's token ends when the client cancels the call, when the call's
// deadline passes, or when the call is done; work done for the call waits on
// it instead of on gRPC.
//
// Thread-safety: a call is finished once, from any thread; gRPC calls its
// OnCancel and OnDone on its own threads, and OnDone deletes it.
#pragma once

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_callback.h>

#include <chrono>
#include <tuple>
#include <utility>

#include "base/context.h"

namespace kavex::proto {

// A token for the call of `context`; the caller cancels it when the call is
// cancelled or done.
inline std::pair<base::ContextPtr, base::CancelFunc> CallToken(grpc::CallbackServerContext* context) {
  const auto deadline = context->deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return base::Context::WithCancel(nullptr);
  const auto left = deadline - std::chrono::system_clock::now();
  return base::Context::WithTimeout(nullptr, std::chrono::duration_cast<base::Duration>(left));
}

// A call's reactor with the call's token. Made with new and returned by the
// handler; it deletes itself when the call is done. `Reactor` is one of
// gRPC's server reactors (ServerUnaryReactor, ServerWriteReactor<M>, ...).
template <class Reactor>
class CallWithToken : public Reactor {
 public:
  explicit CallWithToken(grpc::CallbackServerContext* context) { std::tie(ctx_, cancel_) = CallToken(context); }
  const base::ContextPtr& Context() const { return ctx_; }
  void OnCancel() override { cancel_(); }
  void OnDone() override {
    cancel_();
    delete this;
  }

 private:
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
};

// A unary call, answered once with Finish.
using UnaryCall = CallWithToken<grpc::ServerUnaryReactor>;

}  // namespace kavex::proto
