/*
 * Builds tasks from a pair of functions, and turns a gRPC server into such a pair. The server's
 * Start blocks in Serve, while its Stop, called from another thread, makes Serve return and then
 * closes the listener.
 */
#include "tasks/maker.h"

namespace kavex::tasks {
namespace {

class genericTask : public Task {
 public:
  genericTask(std::string name, StartFunc start, StopFunc stop)
      : name_(std::move(name)), start_(std::move(start)), stop_(std::move(stop)) {}
  std::string Name() const override { return name_; }
  base::Error Start() override { return start_(); }
  base::Error Stop(const base::ContextPtr& ctx) override { return stop_(ctx); }

 private:
  const std::string name_;
  const StartFunc start_;
  const StopFunc stop_;
};

}  // namespace

// Neither function may be empty, since calling an empty std::function throws
// std::bad_function_call.
TaskPtr MakeTask(std::string name, StartFunc start, StopFunc stop) {
  return std::make_shared<genericTask>(std::move(name), std::move(start), std::move(stop));
}

TaskPtr GrpcServerAsTask(std::string name, GrpcServer& server, base::Listener& listener) {
  return MakeTask(
      std::move(name), [&server, &listener] { return base::Wrap(server.Serve(listener), "error closing grpc server"); },
      [&server, &listener](const base::ContextPtr&) -> base::Error {
        // Serving ends before the listener is closed, so Serve does not see its listener closed by
        // this function while still accepting. The token is unused here.
        server.Stop();
        base::Error err = listener.Close();
        if (!err || base::Is(err, base::Listener::ErrClosed())) return {};
        return base::Wrap(err, "error stopping listener");
      });
}

}  // namespace kavex::tasks
