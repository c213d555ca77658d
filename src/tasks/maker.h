// Tasks made of functions, and a gRPC server run as a task.
//
// Thread-safety: the tasks are as thread-safe as the functions and objects
// they are made of; Stop may be called while Start runs.
#pragma once

#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/listener.h"
#include "tasks/grpc_server.h"
#include "tasks/manager.h"

namespace kavex::tasks {

using StartFunc = std::function<base::Error()>;
using StopFunc = std::function<base::Error(const base::ContextPtr&)>;

// A Task whose Name is `name`, whose Start calls `start` and whose Stop calls
// `stop`.
TaskPtr MakeTask(std::string name, StartFunc start, StopFunc stop);

// Serves `server` on `listener` for the life of the task. Start returns the
// error of Serve wrapped with "error closing grpc server"; Stop stops the
// server, then closes the listener (a listener already closed is fine), and
// wraps a failure with "error stopping listener". `server` and `listener`
// must outlive the task.
TaskPtr GrpcServerAsTask(std::string name, GrpcServer& server, base::Listener& listener);

}  // namespace kavex::tasks
