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

namespace detail {
struct Call;  // one call's record: its context, request and response
}

// What gRPC's thread hands over when a call ends: its status and the call's record, not yet
// read. Reading it maps the status to an error, writes the warning of a failure, lets the
// client forget the call and yields the content, all on the thread that reads it: the
// application's log callback, the client's own bookkeeping and the decoding of the answer
// then never run on gRPC's threads, where ThreadSanitizer is blind (see cmake/tsan.supp).
// Move-only; one read. Dropped unread, it only lets the client forget the call.
class Reply {
 public:
  // A call that ended before it was sent: `warning`, when not empty, is written on reading.
  explicit Reply(SdkError failure, std::string warning = {});
  explicit Reply(std::shared_ptr<detail::Call> call);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  ~Reply();

  Result<std::string> content() &&;

 private:
  std::shared_ptr<detail::Call> call_;
  std::optional<SdkError> failure_;
  std::string warning_;
};

// A call's reply and how its method decodes the content: `std::move(answer).read()` gives the
// call's result on the reading thread.
template <typename T>
class Answer {
 public:
  using Decode = Result<T> (*)(std::string content);

  Answer(Reply reply, Decode decode) : reply_(std::move(reply)), decode_(decode) {}

  Result<T> read() && {
    auto content = std::move(reply_).content();
    if (!content) return std::unexpected(std::move(content.error()));
    return decode_(std::move(*content));
  }

 private:
  Reply reply_;
  Decode decode_;
};

// Receives a call's answer on a gRPC thread, exactly once. It should do nothing there but
// hand the answer to a thread of the caller's own, which reads it.
template <typename T>
using Completion = std::function<void(Answer<T>)>;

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
  // once, on a thread of gRPC's (or on the calling thread, for a call that fails before it is
  // sent). A failed call leaves the client usable.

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
  friend struct detail::Call;
  Rpc(std::shared_ptr<Channel> channel, std::shared_ptr<const token::Authenticator> authenticator, Options options);

  std::shared_ptr<Channel> channel_;
  std::shared_ptr<const token::Authenticator> authenticator_;
  Options options_;
};

// The error for an answer whose status is above 204.
SdkError status_error(std::int32_t status);

}  // namespace vumo::core::transport::rpc
