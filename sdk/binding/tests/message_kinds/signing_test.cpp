// Signing requests and responses through the binding: payloads, the request the builder
// makes (read back through the interface's readers), the response a peer sends, and decoding
// contents of the wrong kind.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "message/introduction.hpp"
#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "support.hpp"

namespace {

using namespace vumo::binding;
using namespace vumo::binding::testing;
using message::ResponseStatus;
using message::SigningPayloadType;

// The interface's reader of a finished request, released with the test.
struct Request {
  explicit Request(const message::Content& content) {
    // On failure the test continues with whatever the handle holds, so the content passed in must
    // be a signing request.
    EXPECT_EQ(vumo_message_content_as_signing_request(content.native(), &request), STATUS_OK);
  }
  // Runs when the test's local goes out of scope; the tests themselves must not destroy the
  // handle.
  ~Request() { vumo_message_content_signing_request_destroy(request); }

  // Address and operation hash of every payload, in order.
  std::vector<std::pair<Bytes, Bytes>> payloads() const {
    vumo_collection_message_content_signing_payload* out = nullptr;
    EXPECT_EQ(vumo_message_content_signing_request_payloads(request, &out), STATUS_OK);
    std::vector<std::pair<Bytes, Bytes>> read;
    // The collection is handed over together with its length, element and destroy functions, so
    // nothing is released by hand here.
    for (const auto& payload : internal::takeCollection<message::SigningPayload>(
             out, vumo_collection_message_content_signing_payload_len,
             vumo_collection_message_content_signing_payload_at, vumo_collection_message_content_signing_payload_destroy)) {
      auto view = payload.AsIdentityDocumentOperation();
      EXPECT_TRUE(view.has_value());
      // Address and hash are copied into plain bytes, so the pairs stay valid after the payload
      // and its view are gone. An operation is represented by its 32-byte hash.
      read.emplace_back(view->DocumentAddress().Bytes(), hashOf(view->Operation()));
    }
    return read;
  }

  // Left accessible because the tests read liveness and expiry from it directly.
  vumo_message_content_signing_request* request = nullptr;
};

TEST(SigningPayload, HoldsItsOwnCopiesOfAddressAndOperation) {
  Bytes hash;
  // The key and the operation are locals of the lambda, so they are destroyed on return and only
  // the payload comes out. A payload that merely pointed at them would fail the reads below.
  auto payload = [&] {
    const auto address = signingKey(3);
    const auto made = operation(address, 1750000000);
    // Saved through the reference capture while the operation still exists, as there is nothing
    // else left to compare with afterwards.
    hash = hashOf(made);
    return message::NewSigningIdentityDocumentOperation(address, made);
  }();  // the key and the operation are gone now
  EXPECT_EQ(payload.PayloadType(), SigningPayloadType::SigningPayloadIdentityDocumentOperation);
  auto view = payload.AsIdentityDocumentOperation();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->DocumentAddress().Bytes(), addressBytes(3));
  EXPECT_EQ(hashOf(view->Operation()), hash);
}

TEST(SigningRequest, FreshBuilderFinishesWithoutPayloadsAndTheExpiryPresetAtCreation) {
  // Two clock readings enclose the creation, and the preset must lie 3600 seconds after some
  // moment between them. Finishing happens after the second reading, so it cannot be what sets the
  // expected range.
  const std::int64_t before = vumo_ntp_now();
  const auto builder = message::NewSigningRequest();
  const std::int64_t after = vumo_ntp_now();
  auto content = builder.Finish();
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(vumo_message_content_type_of(content->native()), CONTENT_SIGNING_REQUEST);
  const Request request(*content);
  EXPECT_TRUE(request.payloads().empty());
  // Liveness is off unless the builder is told otherwise.
  EXPECT_FALSE(vumo_message_content_signing_request_requires_liveness(request.request));
  EXPECT_GE(vumo_message_content_signing_request_expires(request.request), before + 3600);
  EXPECT_LE(vumo_message_content_signing_request_expires(request.request), after + 3600);
}

TEST(SigningRequest, CarriesPayloadsInOrderLivenessAndTheExpiryInWholeSeconds) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Keys and timestamps differ between the two payloads, so a swapped order or a mixed-up pair
  // fails the comparison.
  const auto first = signingKey(4);
  const auto second = signingKey(5);
  const auto firstOperation = operation(first, 1750000000);
  const auto secondOperation = operation(second, 1750000100);
  struct Case {
    // Finer than a second, which is what makes the rounding visible.
    TimePoint expires;
    std::int64_t written;
  };
  // The expiry is rounded down, not toward zero. 1760000000.999 gives 1760000000 under either
  // rule, but half a second before the epoch gives -1 only when rounding down; cutting off the
  // fraction would give 0.
  for (const auto& c : std::vector<Case>{{std::chrono::sys_seconds(seconds(1760000000)) + milliseconds(999), 1760000000},
                                         {std::chrono::sys_seconds(seconds(0)) - milliseconds(500), -1}}) {
    auto builder = message::NewSigningRequest();
    // Liveness is required twice, between the two payloads, to show that a repeat does not switch
    // it back off and that the payloads around it keep their order.
    builder.Payload(message::NewSigningIdentityDocumentOperation(first, firstOperation))
        .RequireLiveness()
        .RequireLiveness()
        .Payload(message::NewSigningIdentityDocumentOperation(second, secondOperation))
        .Expires(c.expires);
    auto content = builder.Finish();
    ASSERT_TRUE(content.has_value());
    const Request request(*content);
    EXPECT_EQ(request.payloads(), (std::vector<std::pair<Bytes, Bytes>>{{addressBytes(4), hashOf(firstOperation)},
                                                                       {addressBytes(5), hashOf(secondOperation)}}));
    EXPECT_TRUE(vumo_message_content_signing_request_requires_liveness(request.request));
    EXPECT_EQ(vumo_message_content_signing_request_expires(request.request), c.written);
  }
}

// Serves mostly as the sample that tells the envelope which kind it carries; the last test also
// decodes it directly.
message::Content sampleSigningResponse() {
  auto* builder = vumo_message_content_signing_response_builder_init();
  // The id is a temporary that lives to the end of this statement, so its pointer is good for this
  // call only.
  vumo_message_content_signing_response_builder_response_to(builder, id20(1).data());
  vumo_message_content_signing_response_builder_status(builder, RESPONSE_STATUS_OK);
  // A response must name what is to be signed.
  const auto address = signingKey(6);
  const auto payload = message::NewSigningIdentityDocumentOperation(address, operation(address, 1750000000));
  // This list stays owned here. It is filled before the payload call that reads it and released
  // right after.
  vumo_collection_signing_public_key* signers = vumo_collection_signing_public_key_init();
  vumo_collection_signing_public_key_append(signers, address.native());
  vumo_message_content_signing_response_builder_payload(builder, payload.native(), signers);
  vumo_collection_signing_public_key_destroy(signers);
  vumo_message_content* out = nullptr;
  EXPECT_EQ(vumo_message_content_signing_response_builder_finish(builder, &out), STATUS_OK);
  vumo_message_content_signing_response_builder_destroy(builder);
  return message::newContent(out);
}

// Nests two messages: field 1 of the payload wraps the address as its field 1 and the operation as
// its field 2. The chain yields a reference to a temporary, so returning by value is what keeps
// the bytes.
Proto payloadOf(std::span<const std::uint8_t> address, std::span<const std::uint8_t> operationBytes) {
  return Proto().message(1, Proto().data(1, address).data(2, operationBytes));
}

TEST(SigningResponse, DecodesWhatThePeerSigned) {
  const auto address = signingKey(6);
  const auto made = operation(address, 1750000000);
  const auto proof = presentation();
  // Built by hand as a peer would send it: header in field 1, presentation JSON in 2, an object
  // reference in 3 and a payload in 4.
  Proto wire;
  wire.message(1, responseHeader(id20(0x21), 0))
      .text(2, jsonOf(proof).dump())
      .message(3, objectReference(Bytes(32, 7), Bytes(44, 8), "image/jpeg"))
      .message(4, payloadOf(addressBytes(6), encoded(made)));
  // The sample lends only its kind. Its own answered id is made of 1s, so finding 0x21 below
  // proves the values come from the wire bytes.
  auto response = message::DecodeSigningResponse(received(sampleSigningResponse(), wire));
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->ResponseTo(), id20(0x21));
  EXPECT_EQ(response->Status(), ResponseStatus::ResponseStatusOk);

  auto payloads = response->Payloads();
  ASSERT_TRUE(payloads.has_value());
  // Asserted before front is used, which needs at least one element.
  ASSERT_EQ(payloads->size(), 1u);
  EXPECT_EQ(payloads->front().PayloadType(), SigningPayloadType::SigningPayloadIdentityDocumentOperation);
  auto view = payloads->front().AsIdentityDocumentOperation();
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->DocumentAddress().Bytes(), addressBytes(6));
  EXPECT_EQ(hashOf(view->Operation()), hashOf(made));

  const auto presentations = response->Presentations();
  ASSERT_TRUE(presentations.has_value());
  ASSERT_EQ(presentations->size(), 1u);
  EXPECT_EQ(jsonOf(presentations->front()), jsonOf(proof));
  // Assets come back as a plain list with no error to check, unlike payloads and presentations.
  const auto assets = response->Assets();
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_STREQ(vumo_object_mime(assets[0].native()), "image/jpeg");
  EXPECT_EQ(Bytes(vumo_object_id(assets[0].native()), vumo_object_id(assets[0].native()) + 32), Bytes(32, 7));
}

TEST(SigningResponse, PayloadsThatCannotBeReadFailTheList) {
  const auto address = signingKey(6);
  const Bytes operationBytes = encoded(operation(address, 1750000000));
  struct Case {
    const char* name;
    Proto payload;
    vumo_status status;
  };
  // The first address lacks one byte of the 33 a key takes. The empty payload is still written, as
  // a field of length zero, so it counts as an entry without content. The last has a sound address
  // but three bytes that are no operation.
  const std::vector<Case> cases = {
      {"32-byte address", payloadOf(Bytes(32, 6), operationBytes), STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH},
      {"empty payload", Proto(), STATUS_MESSAGE_CONTENT_MISSING},
      {"operation that does not decode", payloadOf(addressBytes(6), Bytes{1, 2, 3}), STATUS_HASHGRAPH_OPERATION_INVALID},
  };
  for (const auto& c : cases) {
    Proto wire;
    wire.message(1, responseHeader(id20(2), 0))
        .message(4, payloadOf(addressBytes(6), operationBytes))  // a sound one first: no partial list
        .message(4, c.payload);
    // Decoding the response succeeds in all three cases; the bad entry surfaces only when the
    // payloads are read, each time with its own status.
    auto response = message::DecodeSigningResponse(received(sampleSigningResponse(), wire));
    ASSERT_TRUE(response.has_value()) << c.name;
    const auto payloads = response->Payloads();
    ASSERT_FALSE(payloads.has_value()) << c.name;
    EXPECT_EQ(payloads.error().Status(), c.status) << c.name;
  }
}

TEST(SigningResponse, FieldsAPeerGotWrongReadAsAbsent) {
  Proto wire;
  // The id is too long here, at 40 bytes, and the text is valid JSON but an array rather than a
  // presentation object. Wire status 3 is fine and reads as BadRequest.
  wire.message(1, responseHeader(Bytes(40, 0x61), 3)).text(2, "[]");
  auto response = message::DecodeSigningResponse(received(sampleSigningResponse(), wire));
  ASSERT_TRUE(response.has_value());
  EXPECT_FALSE(response->ResponseTo().has_value());
  EXPECT_EQ(response->Status(), ResponseStatus::ResponseStatusBadRequest);
  EXPECT_FALSE(response->Presentations().has_value());
}

TEST(MessageKinds, DecodingAnotherKindFailsAndLeavesTheContentUsable) {
  // The builder is a temporary that ends with this statement; only the finished content is kept.
  auto introduction = message::NewIntroduction().DocumentAddress(signingKey(1)).Finish();
  auto request = message::NewSigningRequest().Finish();
  ASSERT_TRUE(introduction.has_value());
  ASSERT_TRUE(request.has_value());
  const auto response = sampleSigningResponse();
  struct Case {
    const char* name;
    // Returns the error itself without looking for success first, so a case belongs in this table
    // only if its decoding is bound to fail.
    std::function<status::Error()> decode;
  };
  // The lambdas capture by reference and dereference the two finished contents, which is why those
  // are asserted above and must outlive the loop.
  const std::vector<Case> cases = {
      {"introduction as signing response",
       [&] { return message::DecodeSigningResponse(*introduction).error(); }},
      {"signing request as introduction", [&] { return message::DecodeIntroduction(*request).error(); }},
      {"signing response as presentation response",
       [&] { return message::DecodeCredentialPresentationResponse(response).error(); }},
  };
  // All three mismatches must give the same status and text, whichever decoder was asked.
  for (const auto& c : cases) {
    const status::Error error = c.decode();
    EXPECT_EQ(error.Status(), STATUS_MESSAGE_CONTENT_UNKNOWN) << c.name;
    EXPECT_EQ(error.Message(), "Message content unknown") << c.name;
  }
  // The same objects that were just refused are decoded as their own kind, which would fail if a
  // refused decoding had consumed them.
  EXPECT_TRUE(message::DecodeIntroduction(*introduction).has_value());
  EXPECT_TRUE(message::DecodeSigningResponse(response).has_value());
}

}  // namespace
