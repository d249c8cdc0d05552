#pragma once

// The demonstrations' gRPC service on an ephemeral loopback port.

#include <grpcpp/grpcpp.h>

#include <iostream>
#include <memory>

namespace vumo::sanitizer_demonstration {

// The running server and its port; no server (after saying so) when it cannot start.
inline std::unique_ptr<grpc::Server> start_local_server(grpc::Service& service, int& port) {
  port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "cannot start the service\n";
    return nullptr;
  }
  return server;
}

}  // namespace vumo::sanitizer_demonstration
