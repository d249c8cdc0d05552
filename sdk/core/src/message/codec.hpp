#pragma once

// Content bytes to `Content` and back, and the account pairing pieces the core builds and
// reads on its own.

#include <cstdint>
#include <optional>
#include <utility>

#include "error/sdk_error.hpp"
#include "message/content.hpp"
#include "time/ntp.hpp"

namespace vumo::core::message {

// Decodes the protobuf message of the kind named by `code` (2 to 15).
// MessageContentUnknown for any other code; MessageEncodingInvalid (logged at warn level
// under the kind's target) when the bytes are not a valid encoding; MessageHeaderMissing
// when the message has no header.
Result<Content> decode_content(ContentKindCode code, ByteView bytes);

// The log target of a kind, "vumo_sdk::message::" followed by its module.
std::string_view log_target_of(ContentKind kind);

namespace proto {

struct Content {
  // The kind's protobuf encoding, into one allocation of the exact size. In-memory only
  // fields (a verification request's `require_integrity`, a signing response's operations)
  // are not encoded.
  static Bytes encode(const message::Content& content);
};

}  // namespace proto

class AccountPairingRequestBuilder {
 public:
  // Replaces any earlier address with a copy of `address`.
  void address(ByteView address) { address_.emplace(address.begin(), address.end()); }
  void roles(std::uint64_t roles) { roles_ = roles; }
  void expires(std::int64_t expires) { expires_ = expires; }

  // A new request with a fresh 20-byte id, issued at `now` (the network clock's Unix
  // seconds). MessageAddressMissing when no address was set. The builder is left unchanged.
  Result<Content> finish(std::int64_t now) const;
  Result<Content> finish() const { return finish(time::ntp::network_now_unix_seconds()); }

 private:
  std::optional<Bytes> address_;
  std::uint64_t roles_ = 0;
  std::int64_t expires_ = 0;
};

// What a discovery request takes from an out-of-band key package: the requester's inbox
// address, its serialised MLS key package and the send token that comes with it.
struct DiscoveryKeyPackage {
  Bytes from_address;
  Bytes key_package;
  Bytes send_token;
};

class DiscoveryRequestBuilder {
 public:
  void key_package(DiscoveryKeyPackage key_package) { key_package_ = std::move(key_package); }
  void expires(std::int64_t expires) { expires_ = expires; }

  // A new request with a fresh 20-byte id, issued at `now` (the network clock's Unix
  // seconds), carrying copies of the key package's fields. MessageContentMissing without a
  // key package. The builder is left unchanged and can be finished again.
  Result<Content> finish(std::int64_t now) const;
  Result<Content> finish() const { return finish(time::ntp::network_now_unix_seconds()); }

 private:
  std::optional<DiscoveryKeyPackage> key_package_;
  std::int64_t expires_ = 0;
};

// `AccountPairingResponse::status`.
inline ResponseStatus account_pairing_response_status(const AccountPairingResponse& response) {
  return response_status(response.header);
}

}  // namespace vumo::core::message
