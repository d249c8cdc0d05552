#pragma once

// Discovery requests (an out-of-band invitation carrying one key package) and the responses
// that answer them.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include <vumo.h>

#include "crypto/key_package.hpp"
#include "internal/convert.hpp"
#include "internal/handle.hpp"
#include "message/content.hpp"
#include "message/enums.hpp"
#include "status/error.hpp"

namespace vumo::binding::message {

class DiscoveryRequestBuilder
    : public binding::internal::Wrapper<vumo_message_content_discovery_request_builder,
                               vumo_message_content_discovery_request_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // The builder keeps its own copy; a later call replaces it.
  DiscoveryRequestBuilder& KeyPackage(const crypto::KeyPackage& keyPackage) &;
  DiscoveryRequestBuilder KeyPackage(const crypto::KeyPackage& keyPackage) && {
    KeyPackage(keyPackage);
    return std::move(*this);
  }
  // Stored as whole Unix seconds, as given: no default expiry is added and none is checked.
  DiscoveryRequestBuilder& Expires(TimePoint time) &;
  DiscoveryRequestBuilder Expires(TimePoint time) && {
    Expires(time);
    return std::move(*this);
  }
  // Fails with status 112 when no key package was set.
  Result<Content> Finish() const;
};

DiscoveryRequestBuilder NewDiscoveryRequest();

class DiscoveryRequest
    : public binding::internal::Wrapper<vumo_message_content_discovery_request, vumo_message_content_discovery_request_destroy> {
 public:
  using Wrapper::Wrapper;

  // A new copy on every call; nothing when the request carries no usable key package.
  std::optional<crypto::KeyPackage> KeyPackage() const;
  // Unix second 0 when the request carries no header.
  Time Expires() const;
};

Result<DiscoveryRequest> DecodeDiscoveryRequest(const Content& content);

class DiscoveryResponseBuilder
    : public binding::internal::Wrapper<vumo_message_content_discovery_response_builder,
                               vumo_message_content_discovery_response_builder_destroy> {
 public:
  using Wrapper::Wrapper;

  // Only an id of exactly 20 bytes is taken; any other length is ignored.
  DiscoveryResponseBuilder& ResponseTo(std::span<const std::uint8_t> id) &;
  DiscoveryResponseBuilder ResponseTo(std::span<const std::uint8_t> id) && {
    ResponseTo(id);
    return std::move(*this);
  }
  DiscoveryResponseBuilder& Status(ResponseStatus status) &;
  DiscoveryResponseBuilder Status(ResponseStatus status) && {
    Status(status);
    return std::move(*this);
  }
  // Fails with status 121 without a request id, then 123 without a status.
  Result<Content> Finish() const;
};

DiscoveryResponseBuilder NewDiscoveryResponse();

class DiscoveryResponse
    : public binding::internal::Wrapper<vumo_message_content_discovery_response, vumo_message_content_discovery_response_destroy> {
 public:
  using Wrapper::Wrapper;

  // The id of the answered request; nothing when the response carries none.
  std::optional<Bytes> ResponseTo() const;
  // ResponseStatusUnknown when the response carries no header.
  ResponseStatus Status() const;
};

Result<DiscoveryResponse> DecodeDiscoveryResponse(const Content& content);

}  // namespace vumo::binding::message
