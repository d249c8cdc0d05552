#pragma once

// Client of the network's gRPC service `rpc.Api`. Every method wraps its own request in the
// common envelope with an authentication token issued over that request, runs under a
// deadline and maps the answer's status to an SdkError. gRPC stays behind this header.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/sdk_error.hpp"
#include "token/authenticator.hpp"

namespace vumo::core::transport::rpc {

using Bytes = std::vector<std::uint8_t>;

template <typename T>
using Completion = std::function<void(Result<T>)>;

// Where a platform integrity attestation comes from, and which envelope slot it fills.
enum class AttestationKind { DeviceCheck, PlayIntegrity };

struct Attestation {
  AttestationKind kind = AttestationKind::DeviceCheck;
  Bytes application;  // the attesting application's address
  Bytes token;        // the platform's integrity token
};

// Given the SHA3-256 of the encoded request that is about to be sent, returns an attestation
// over it. Called once per request, on the calling thread, before anything is sent; an error
// (an application that gives no attestation) fails the request without sending it.
using IntegrityProvider = std::function<Result<Attestation>(const std::array<std::uint8_t, 32>& request_hash)>;

struct ObjectReference {
  Bytes id;   // SHA3-256 of the object's ciphertext
  Bytes key;  // the 44-byte object key record
};

struct ScannedDocument {
  std::string document_type;
  std::vector<std::pair<std::string, std::string>> fields;
};

struct BackupRestoreResult {
  Bytes encryption_key;
  std::vector<Bytes> credentials;  // each one verifiable credential in JSON
};

struct Options {
  // Trust anchors (PEM) for a TLS endpoint; the built-in root certificate when absent.
  std::optional<std::string> root_certificates;
  // How long construction waits for the first connection.
  std::chrono::milliseconds connect_wait{std::chrono::seconds(10)};
  // Deadline of every call, counted from its start.
  std::chrono::milliseconds call_deadline{std::chrono::seconds(10)};
};

class Rpc {
 public:
  // Connects to `endpoint` ("https://host[:port]/", or "http://" for a loopback host only),
  // blocking the calling thread until connected or `options.connect_wait` has passed:
  // RpcConnectionFailed (bad endpoint, TLS settings, refused connection) or
  // RpcConnectionTimeout.
  static Result<std::shared_ptr<Rpc>> connect(std::string_view endpoint,
                                              std::shared_ptr<const token::Authenticator> authenticator,
                                              Options options = {});

  ~Rpc();
  Rpc(const Rpc&) = delete;
  Rpc& operator=(const Rpc&) = delete;

  // Ends every call still waiting for its answer (RpcRequestFailed) rather than letting it run
  // to its deadline, and fails every later call at once: the client is being let go.
  void cancel();

  // Calls are asynchronous and may run at the same time; each completion is called exactly
  // once, on a thread of the client's own. A failed call leaves the client usable.

  // The identity's signed operations from sequence `from` on.
  void identity_resolve(Bytes address, std::uint32_t from, Completion<std::vector<Bytes>> done);
  void identity_execute(Bytes address, Bytes operation, Completion<void> done);
  // The issued identity token.
  void register_key(Bytes signing_key, const IntegrityProvider& integrity, Completion<Bytes> done);
  void document_scan(ObjectReference object, Completion<ScannedDocument> done);
  void backup_create(std::string holder, Bytes presentation, Bytes key, Completion<void> done);
  // Sends no authentication token: the attestation proves the calling application instead.
  void backup_restore(ObjectReference second, ObjectReference first, Bytes presentation,
                      const IntegrityProvider& integrity, Completion<BackupRestoreResult> done);
  void push_notify(std::string payload, std::vector<Bytes> tokens, Completion<void> done);

 private:
  struct Channel;
  Rpc(std::shared_ptr<Channel> channel, std::shared_ptr<const token::Authenticator> authenticator, Options options);

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<const token::Authenticator> authenticator_;
  Options options_;
};

// The error for an answer whose status is above 204.
SdkError status_error(std::int32_t status);

}  // namespace vumo::core::transport::rpc
