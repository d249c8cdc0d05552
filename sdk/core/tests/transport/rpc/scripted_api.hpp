#pragma once

// A real gRPC service of the network's rpc API on 127.0.0.1 whose answers a test scripts.

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/rpc/api.grpc.pb.h"

namespace vumo::core::transport::rpc::testing {

// Answers every method as the test scripted it, and keeps what it received.
class ScriptedApi final : public ::rpc::Api::Service {
 public:
  struct Answer {
    std::int32_t status = 200;
    std::string message;
    std::string content;
    bool with_header = true;
    grpc::StatusCode code = grpc::StatusCode::OK;
    bool hang = false;  // answer only once the caller has given up
  };

  void script(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  std::vector<::rpc::Request> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  // Which method each received request came through.
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }

#define VUMO_SCRIPTED_METHOD(name)                                                                                     \
  grpc::Status name(grpc::ServerContext* context, const ::rpc::Request* request, ::rpc::Response* response) override { \
    return answer(#name, context, *request, *response);                                                                \
  }
  VUMO_SCRIPTED_METHOD(Register)
  VUMO_SCRIPTED_METHOD(IdentityResolve)
  VUMO_SCRIPTED_METHOD(IdentityExecute)
  VUMO_SCRIPTED_METHOD(DocumentScan)
  VUMO_SCRIPTED_METHOD(BackupCreate)
  VUMO_SCRIPTED_METHOD(BackupRestore)
  VUMO_SCRIPTED_METHOD(PushNotify)
#undef VUMO_SCRIPTED_METHOD

 private:
  grpc::Status answer(const char* method, grpc::ServerContext* context, const ::rpc::Request& request,
                      ::rpc::Response& response) {
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(request);
      methods_.push_back(method);
      answer = answer_;
    }
    if (answer.hang) {
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return grpc::Status::CANCELLED;
    }
    if (answer.code != grpc::StatusCode::OK) return grpc::Status(answer.code, "scripted failure");
    if (answer.with_header) {
      response.mutable_header()->set_status(answer.status);
      response.mutable_header()->set_message(answer.message);
    }
    response.set_content(answer.content);
    return grpc::Status::OK;
  }

 private:
  std::mutex mutex_;
  Answer answer_;                         // guarded by mutex_
  std::vector<::rpc::Request> received_;  // guarded by mutex_
  std::vector<std::string> methods_;      // guarded by mutex_
};

}  // namespace vumo::core::transport::rpc::testing
