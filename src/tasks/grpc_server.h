// What the service manager needs of a gRPC server to run it as a task.
//
// Thread-safety: Stop may be called from any thread while Serve runs.
#pragma once

#include "base/error.h"
#include "base/listener.h"

namespace kavex::tasks {

class GrpcServer {
 public:
  virtual ~GrpcServer() = default;
  // Serves calls on connections accepted from `listener` until stopped.
  virtual base::Error Serve(base::Listener& listener) = 0;
  // Stops serving; Serve then returns.
  virtual void Stop() = 0;
};

}  // namespace kavex::tasks
