#include "helpers/wiring.h"

#include "base/format.h"

namespace kavex::helpers {

base::Result<std::unique_ptr<base::Listener>> ListenGrpcPort(const config::Configuration& config) {
  auto listener = base::Listener::Listen(base::Sprintf(":%d", config.GRPCPort));
  if (!listener.ok()) return base::Errorf("failed on listen grpc port: %w", listener.error());
  return std::move(listener).value();
}

}  // namespace kavex::helpers
