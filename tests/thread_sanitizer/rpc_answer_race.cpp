// The SDK's rpc client calls a real gRPC service whose answer it warns about, through the
// hand-over every account operation waits on; the application's log callback calls a function
// of ours that races with a thread of ours. Run by the suppression test under
// ThreadSanitizer, which reads what it reports: the race must be, since the answer is read on
// the runtime it is handed to, not on the gRPC thread under which the project's suppressions
// hide everything.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "account/rpc_await.hpp"
#include "keypair/keypair.hpp"
#include "local_server.hpp"
#include "log/log.hpp"
#include "token/authenticator.hpp"
#include "transport/rpc/api.grpc.pb.h"
#include "transport/rpc/rpc.hpp"

namespace vumo::sanitizer_demonstration {

constexpr std::string_view kRefusal = "no such object";

// Written by two threads with nothing ordering the writes.
int unguarded_value = 0;
// Tells the caller that the other write happened; relaxed, so that it orders nothing.
std::atomic<bool> written_elsewhere{false};

[[gnu::noinline]] void write_unguarded_value(int value) { unguarded_value = value; }

class RefusingApi final : public ::rpc::Api::Service {
 public:
  grpc::Status DocumentScan(grpc::ServerContext*, const ::rpc::Request*, ::rpc::Response* response) override {
    response->mutable_header()->set_status(404);
    response->mutable_header()->set_message(std::string(kRefusal));
    return grpc::Status::OK;
  }
};

}  // namespace vumo::sanitizer_demonstration

int main() {
  using namespace vumo::sanitizer_demonstration;
  using namespace vumo::core;
  RefusingApi service;
  int port = 0;
  std::unique_ptr<grpc::Server> server = start_local_server(service, port);
  if (!server) return 2;

  // The application's log callback; the warning about the refusal comes second, so that the
  // stack that reads the answer is the report's current stack, which ThreadSanitizer always has.
  log::install_sink(
      [](log::Level, std::string_view, std::string_view message) {
        if (message.find(kRefusal) != std::string_view::npos) write_unguarded_value(1);
      },
      log::Level::Warn);
  std::thread other([] {
    write_unguarded_value(2);
    written_elsewhere.store(true, std::memory_order_relaxed);
  });
  while (!written_elsewhere.load(std::memory_order_relaxed)) std::this_thread::yield();

  auto authenticator = std::make_shared<token::Authenticator>();
  authenticator->set_keypair(keypair::SigningKeyPair::generate());
  auto rpc = transport::rpc::Rpc::connect("http://127.0.0.1:" + std::to_string(port) + "/", authenticator);
  if (!rpc) {
    std::cerr << "cannot connect: " << rpc.error() << "\n";
    return 2;
  }
  // The account's runtime, here this thread alone.
  boost::asio::io_context runtime;
  std::optional<Result<transport::rpc::ScannedDocument>> scanned;
  boost::asio::co_spawn(
      runtime,
      [&]() -> boost::asio::awaitable<void> {
        auto start = [client = *rpc](transport::rpc::Completion<transport::rpc::ScannedDocument> done) {
          client->document_scan({}, std::move(done));
        };
        scanned = co_await account::operation::await_rpc<transport::rpc::ScannedDocument>(start);
      },
      boost::asio::detached);
  runtime.run();
  other.join();
  rpc->reset();
  server->Shutdown();
  if (!scanned || *scanned || scanned->error().kind() != SdkErrorKind::RpcNotFound) {
    std::cerr << "the call did not end with the service's refusal\n";
    return 1;
  }
  return 0;
}
