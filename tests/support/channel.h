// gRPC channels for tests and benchmarks: each on a connection of its own
// (two channels with equal arguments would share one), and a wait for a
// server to answer.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

#include "support/wait.h"

namespace kavex::e2e {

// "127.0.0.1:<port>".
inline std::string LocalAddress(int port) { return "127.0.0.1:" + std::to_string(port); }

// A channel to `address` on a connection of its own.
inline std::shared_ptr<grpc::Channel> OwnChannel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

// Whether a gRPC server accepts a connection at `address` within `limit`.
inline bool WaitForServer(const std::string& address, std::chrono::milliseconds limit = kWait) {
  return OwnChannel(address)->WaitForConnected(std::chrono::system_clock::now() + limit);
}

}  // namespace kavex::e2e
