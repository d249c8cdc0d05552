#pragma once

// Client of the network's object store: encrypted objects go up by POST to "/objects/" and
// come down by GET from "/objects/<lowercase hex id>", each request carrying the account's
// credential headers. libcurl stays behind this header.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/sdk_error.hpp"
#include "token/authenticator.hpp"

namespace vumo::core::transport::object {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Headers = std::map<std::string, std::string>;

struct Options {
  // Extra trust anchors (PEM) beside the default ones and the built-in root certificate.
  std::optional<std::string> root_certificates;
  // The largest download body kept; a larger one fails with HTTPResponsePayloadTooLarge
  // rather than filling memory with whatever a store sends.
  std::size_t max_download_size = 64 * 1024 * 1024;
  // Bounds on one exchange, over TLS and plain HTTP alike: a store that accepts and never
  // answers must not hold the calling thread (an account's worker) for ever. Both count from
  // the start of the host's name lookup, which the connect timeout bounds too.
  std::chrono::milliseconds connect_timeout{20'000};
  std::chrono::milliseconds request_timeout{60'000};
};

class ObjectStore {
 public:
  // HTTPRequestURLInvalid for an endpoint that does not parse, and for a plaintext endpoint
  // whose host is not loopback: the credential headers never cross a network in clear.
  static Result<ObjectStore> create(std::string_view endpoint,
                                    std::shared_ptr<const token::Authenticator> authenticator, Options options = {});

  // Both block the calling thread for the exchange and may run at the same time. Redirects
  // are not followed, since every request carries credentials: a 3xx answer is
  // HTTPResponseUnexpected.
  Result<void> upload(ByteView bytes) const;
  // HTTPResponsePayloadTooLarge for a body above `Options::max_download_size`, or above
  // `max_size` when given (the smaller one holds): an object announced larger is not fetched,
  // and a transfer stops as soon as more has arrived, so nothing larger is ever held.
  Result<Bytes> download(ByteView object_id, std::optional<std::size_t> max_size = std::nullopt) const;

  // Ends every exchange still running (HTTPRequestUnknown) rather than letting it run to its
  // timeout, and fails every later one at once: the client is being let go. Copies share it.
  void abort() const;

  // The exchanges running now, which `abort` wakes: those in their transfer through their
  // multi handle, those waiting for their name lookup through `changed`.
  struct Transfers {
    std::mutex mutex;
    std::condition_variable changed;  // a lookup answered, or `stopped` was set
    std::set<void*> running;  // their multi handles
    bool stopped = false;

    bool enter(void* multi);
    void leave(void* multi);
    bool aborted();
  };

 private:
  ObjectStore() = default;

  std::string base_url_;  // scheme, host and port, without a path
  std::string host_;      // as in the URL, IPv6 without brackets
  std::uint16_t port_ = 0;
  bool secure_ = false;
  std::size_t max_download_size_ = 0;
  std::chrono::milliseconds connect_timeout_{};
  std::chrono::milliseconds request_timeout_{};
  std::shared_ptr<const token::Authenticator> authenticator_;
  std::shared_ptr<const std::string> root_certificates_;  // built-in, then the extra ones
  std::shared_ptr<Transfers> transfers_;
};

// Sets "Authorization" (a 30-second authentication token over `payload`, base64url without
// padding; empty without a key pair) and, when the account holds one, "X-Vumo-Identity-Token".
Result<void> authorization_headers(const token::Authenticator& authenticator, Headers& headers, ByteView payload);

// The result of an answer's status: success for 200 to 299, else its HTTPResponse* error.
Result<void> status_result(long status);

}  // namespace vumo::core::transport::object
