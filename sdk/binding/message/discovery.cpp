/*
 * Builds and decodes discovery requests and responses. A sender starts with one of the New
 * functions, chains setters that write into the native builder, and gets a Content from Finish; a
 * receiver passes a Content to the matching Decode function and reads the record. The answer is
 * tied to its request by the id given to ResponseTo. Setters report no errors, so a part that is
 * missing shows up only at Finish.
 */
#include "message/discovery.hpp"

#include "message/builder.hpp"

namespace vumo::binding::message {

using binding::internal::copyFixed;
using binding::internal::fromUnix;
using binding::internal::unixSeconds;

DiscoveryRequestBuilder& DiscoveryRequestBuilder::KeyPackage(const crypto::KeyPackage& keyPackage) & {
  vumo_message_content_discovery_request_builder_key_package(native(), crypto::keyPackagePtr(keyPackage));
  return *this;
}

DiscoveryRequestBuilder& DiscoveryRequestBuilder::Expires(TimePoint time) & {
  vumo_message_content_discovery_request_builder_expires(native(), unixSeconds(time));
  return *this;
}

Result<Content> DiscoveryRequestBuilder::Finish() const {
  return internal::finish(native(), vumo_message_content_discovery_request_builder_finish);
}

DiscoveryRequestBuilder NewDiscoveryRequest() {
  // The adopt tag makes the wrapper the owner of the new native builder, which its destroy
  // function releases later.
  return DiscoveryRequestBuilder(binding::internal::adopt, vumo_message_content_discovery_request_builder_init());
}

std::optional<crypto::KeyPackage> DiscoveryRequest::KeyPackage() const {
  vumo_key_package* keyPackage = vumo_message_content_discovery_request_key_package(native());
  // A missing key package must be caught here, before the handle is wrapped as a KeyPackage.
  if (keyPackage == nullptr) return std::nullopt;
  return crypto::newKeyPackage(keyPackage, true);
}

Time DiscoveryRequest::Expires() const { return fromUnix(vumo_message_content_discovery_request_expires(native())); }

Result<DiscoveryRequest> DecodeDiscoveryRequest(const Content& content) {
  // Only the record type is named; the native type is deduced from the function passed in.
  return internal::decode<DiscoveryRequest>(content, vumo_message_content_as_discovery_request);
}

DiscoveryResponseBuilder& DiscoveryResponseBuilder::ResponseTo(std::span<const std::uint8_t> id) & {
  // An id of the wrong length never reaches the native setter, so an earlier valid id stays: 20
  // bytes followed by a call with 19 keeps the first. If none was ever set, Finish fails with 121.
  internal::responseTo(native(), id, vumo_message_content_discovery_response_builder_response_to);
  return *this;
}

DiscoveryResponseBuilder& DiscoveryResponseBuilder::Status(ResponseStatus status) & {
  vumo_message_content_discovery_response_builder_status(native(), static_cast<vumo_message_response_status>(status));
  return *this;
}

Result<Content> DiscoveryResponseBuilder::Finish() const {
  return internal::finish(native(), vumo_message_content_discovery_response_builder_finish);
}

DiscoveryResponseBuilder NewDiscoveryResponse() {
  return DiscoveryResponseBuilder(binding::internal::adopt, vumo_message_content_discovery_response_builder_init());
}

std::optional<Bytes> DiscoveryResponse::ResponseTo() const {
  return copyFixed(vumo_message_content_discovery_response_response_to(native()), kMessageIdLength);
}

ResponseStatus DiscoveryResponse::Status() const {
  // The number is cast without a range check. A value such as 12 is kept, differs from
  // ResponseStatusUnknown, and still prints as "Unknown" through String.
  return static_cast<ResponseStatus>(vumo_message_content_discovery_response_status(native()));
}

Result<DiscoveryResponse> DecodeDiscoveryResponse(const Content& content) {
  return internal::decode<DiscoveryResponse>(content, vumo_message_content_as_discovery_response);
}

}  // namespace vumo::binding::message
