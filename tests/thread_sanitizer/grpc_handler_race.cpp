// A real gRPC sync service whose handler calls a function of ours that races with a thread of
// ours, and a client that calls it through gRPC's callback API as the SDK's rpc client does.
// Run by the suppression test under ThreadSanitizer, which reads what it reports: the race
// must be, and nothing of gRPC's own.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/proto/admin.grpc.pb.h"
#include "local_server.hpp"

namespace vumo::sanitizer_demonstration {

// Written by two threads with nothing ordering the writes.
int unguarded_value = 0;
// Tells the handler that the other write happened; relaxed, so that it orders nothing.
std::atomic<bool> written_elsewhere{false};

[[gnu::noinline]] void write_unguarded_value(int value) { unguarded_value = value; }

class RacingService final : public admin::Admin::Service {
 public:
  grpc::Status ApplicationConfigStore(grpc::ServerContext*, const admin::Request*, admin::Response* response) override {
    // The handler's write comes second, so that its own stack, the one under gRPC, is the
    // report's current stack, which ThreadSanitizer always has.
    while (!written_elsewhere.load(std::memory_order_relaxed)) std::this_thread::yield();
    write_unguarded_value(1);
    response->mutable_header()->set_status(admin::StatusOK);
    return grpc::Status::OK;
  }
};

}  // namespace vumo::sanitizer_demonstration

int main() {
  using namespace vumo::sanitizer_demonstration;
  RacingService service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = start_local_server(service, port);
  if (!server) return 2;

  std::thread other([] {
    write_unguarded_value(2);
    written_elsewhere.store(true, std::memory_order_relaxed);
  });

  auto stub = admin::Admin::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  grpc::ClientContext context;
  admin::Request request;
  admin::Response response;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<grpc::Status> outcome;
  // The completion only hands the answer over, as the SDK's completions do.
  stub->async()->ApplicationConfigStore(&context, &request, &response, [&](grpc::Status status) {
    std::lock_guard lock(mutex);
    outcome = std::move(status);
    answered.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    answered.wait(lock, [&] { return outcome.has_value(); });
  }
  other.join();
  server->Shutdown();
  if (!outcome->ok() || response.header().status() != admin::StatusOK) {
    std::cerr << "the call failed: " << outcome->error_message() << "\n";
    return 1;
  }
  return 0;
}
