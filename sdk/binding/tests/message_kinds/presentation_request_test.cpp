// Credential presentation requests through the binding: what the builder puts into the
// content (read back through the interface's own readers), the claim parameters, and the
// responses a peer sends back.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "message/presentation_request.hpp"
#include "message/signing.hpp"
#include "support.hpp"

namespace {

using namespace vumo::binding;
using namespace vumo::binding::testing;
using message::ComparisonOperator;
using message::ResponseStatus;

// The interface's reader of a finished request, released with the test.
struct Request {
  // The struct reads requests through the C interface rather than the binding, so a test sees what
  // the builder really wrote. The content is only borrowed here, while the reader made from it
  // belongs to this struct.
  explicit Request(const message::Content& content) {
    // A constructor cannot return early the way ASSERT needs, so a failure is only recorded and
    // the test body goes on.
    EXPECT_EQ(vumo_message_content_as_credential_presentation_request(content.native(), &request), STATUS_OK);
  }
  // The struct owns the handle and an implicit copy would share it, so a Request has to stay a
  // local or a temporary and not be copied.
  ~Request() { vumo_message_content_credential_presentation_request_destroy(request); }

  std::vector<std::string> types() const {
    return internal::takeTexts(vumo_message_content_credential_presentation_request_presentation_type(request),
                               vumo_collection_presentation_type_len, vumo_collection_presentation_type_at,
                               vumo_collection_presentation_type_destroy);
  }

  // Holds plain values copied out of a parameter, so they can be compared after its handle is
  // gone.
  struct Parameter {
    // Kept as the interface's own enum, so the comparison does not depend on how the binding maps
    // operators.
    vumo_comparison_operator op;
    std::string field;
    std::string value;
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct Detail {
    std::vector<std::string> types;
    std::vector<Parameter> parameters;
    // Defaulted equality goes through both vectors, so one EXPECT_EQ on a list of details checks
    // the types, the parameters and the order of each.
    friend bool operator==(const Detail&, const Detail&) = default;
  };

  // Walks the collection by hand because each detail holds two collections of its own. Both are
  // copied into a Detail before the handles they came from are released.
  std::vector<Detail> details() const {
    std::vector<Detail> out;
    vumo_collection_credential_presentation_detail* details =
        vumo_message_content_credential_presentation_request_details(request);
    for (std::size_t i = 0; i < vumo_collection_credential_presentation_detail_len(details); ++i) {
      vumo_credential_presentation_detail* detail = vumo_collection_credential_presentation_detail_at(details, i);
      // The parameters start empty and are filled by the loop below, which needs the same detail
      // handle.
      Detail read{internal::takeTexts(vumo_credential_presentation_detail_credential_type(detail),
                                      vumo_collection_credential_type_len, vumo_collection_credential_type_at,
                                      vumo_collection_credential_type_destroy),
                  {}};
      for (auto& parameter : internal::takeCollection<message::CredentialPresentationDetailParameter>(
               vumo_credential_presentation_detail_parameters(detail),
               vumo_collection_credential_presentation_detail_parameter_len,
               vumo_collection_credential_presentation_detail_parameter_at,
               vumo_collection_credential_presentation_detail_parameter_destroy)) {
        // The operator is read from the native handle as a raw enum, while field and value come
        // through the binding's readers.
        read.parameters.push_back({vumo_credential_presentation_detail_parameter_comparison_operator(parameter.native()),
                                   parameter.ClaimField(), parameter.ClaimValue()});
      }
      // Each handle taken from the collection is released here, once per turn, and only after both
      // nested reads that start from it.
      vumo_credential_presentation_detail_destroy(detail);
      out.push_back(std::move(read));
    }
    // The loop asks the collection for its length and next element on each turn, so it can go only
    // after the loop.
    vumo_collection_credential_presentation_detail_destroy(details);
    return out;
  }

  // Presentations are turned into parsed JSON, which gives the tests a value to compare instead of
  // a handle.
  std::vector<nlohmann::json> proofs() const {
    std::vector<nlohmann::json> out;
    for (const auto& proof : internal::takeCollection<credential::VerifiablePresentation>(
             vumo_message_content_credential_presentation_request_proof(request),
             vumo_collection_verifiable_presentation_len, vumo_collection_verifiable_presentation_at,
             vumo_collection_verifiable_presentation_destroy)) {
      out.push_back(jsonOf(proof));
    }
    return out;
  }

  std::int64_t expires() const { return vumo_message_content_credential_presentation_request_expires(request); }

  // Set to null before the constructor body runs, since that body passes its address to be filled
  // in.
  vumo_message_content_credential_presentation_request* request = nullptr;
};

message::CredentialPresentationDetailParameter parameter(ComparisonOperator op, std::string_view field,
                                                         std::string_view value) {
  // A function that returns a value cannot use ASSERT, and the result is dereferenced below in
  // either case. Callers must therefore pass field and value as valid UTF-8, which the maker
  // accepts.
  auto made = message::NewCredentialPresentationDetailParameter(op, field, value);
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

TEST(CredentialPresentationRequest, FreshBuilderFinishesEmptyWithTheExpiryPresetAtCreation) {
  // The clock is read on both sides of the creation because the exact moment of the preset is
  // unknown. With 1000 before and 1001 after, an expiry of 4600 or 4601 passes.
  const std::int64_t before = vumo_ntp_now();
  const auto builder = message::NewCredentialPresentationRequest();
  const std::int64_t after = vumo_ntp_now();

  // Finishing comes after the second clock reading, so an expiry worked out here instead of at
  // creation could land above the upper bound.
  auto content = builder.Finish();
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(vumo_message_content_type_of(content->native()), CONTENT_CREDENTIAL_PRESENTATION_REQUEST);
  const Request request(*content);
  EXPECT_GE(request.expires(), before + 3600);
  EXPECT_LE(request.expires(), after + 3600);
  EXPECT_TRUE(request.types().empty());
  EXPECT_TRUE(request.details().empty());
  EXPECT_TRUE(request.proofs().empty());
}

TEST(CredentialPresentationRequest, TypeReplacesDetailsAndProofsAppendInOrder) {
  const auto proof = presentation();
  std::vector<message::CredentialPresentationDetailParameter> email;
  email.push_back(parameter(ComparisonOperator::OperatorNotEquals, "emailAddress", ""));
  // The second detail gets two parameters and the first gets one, so a parameter lost, swapped or
  // put under the wrong detail shows up in the comparison.
  std::vector<message::CredentialPresentationDetailParameter> liveness;
  liveness.push_back(parameter(ComparisonOperator::OperatorNotEquals, "sourceImageHash", ""));
  liveness.push_back(parameter(ComparisonOperator::OperatorGreaterThanOrEquals, "age", "18"));

  auto builder = message::NewCredentialPresentationRequest();
  // The second Type call must drop EmailPresentation, while the two Details calls must both
  // survive. The expiry is given as 1760000000.9 seconds and is expected back as 1760000000.
  builder.Type({"EmailPresentation"})
      .Type({"VerifiablePresentation", "CustomPresentation"})
      .Details({"VerifiableCredential", "EmailCredential"}, email)
      .Details({"VerifiableCredential", "LivenessCredential"}, liveness)
      .Proof(proof)
      .Expires(std::chrono::sys_seconds(std::chrono::seconds(1760000000)) + std::chrono::milliseconds(900));
  // The builder is finished twice and the detailed checks below use the second result, so anything
  // the first finish had used up would be missing there.
  auto first = builder.Finish();
  auto second = builder.Finish();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  const Request request(*second);
  EXPECT_EQ(request.types(), (std::vector<std::string>{"VerifiablePresentation", "CustomPresentation"}));
  EXPECT_EQ(request.details(),
            (std::vector<Request::Detail>{
                {{"VerifiableCredential", "EmailCredential"}, {{OPERATOR_NOT_EQUALS, "emailAddress", ""}}},
                {{"VerifiableCredential", "LivenessCredential"},
                 {{OPERATOR_NOT_EQUALS, "sourceImageHash", ""}, {OPERATOR_GREATER_THAN_OR_EQUALS, "age", "18"}}}}));
  // The presentation handed to the builder is encoded again here, so this also relies on it
  // staying usable after the Proof call.
  EXPECT_EQ(request.proofs(), (std::vector<nlohmann::json>{jsonOf(proof)}));
  EXPECT_EQ(request.expires(), 1760000000);

  // The builder was left as it was: the second finish is the same request under a new id.
  EXPECT_EQ(Request(*first).details(), request.details());
  // The 20 bytes behind each id are copied and compared, since the pointers of two contents would
  // differ even if the ids were equal.
  EXPECT_NE(Bytes(vumo_message_content_id(first->native()), vumo_message_content_id(first->native()) + 20),
            Bytes(vumo_message_content_id(second->native()), vumo_message_content_id(second->native()) + 20));
  // The caller's parameters stay its own.
  EXPECT_EQ(liveness[1].ClaimValue(), "18");
}

TEST(CredentialPresentationRequest, ParameterReadsBackWhatItWasMadeOf) {
  struct Case {
    // Wider than 8 bits on purpose, so that the table can hold 257.
    std::int64_t op;
    std::string field;
    std::string value;
    ComparisonOperator read;
    // Differs from the field only in the NUL case; the value is expected back unchanged in all
    // cases.
    std::string readField;
  };
  // The NUL case passes the length 5 explicitly, because a string built from the bare literal
  // would already stop after ab and never carry the NUL to the call.
  const std::vector<Case> cases = {
      {3, "emailAddress", "ada@example.org", ComparisonOperator::OperatorGreaterThanOrEquals, "emailAddress"},
      {0, "", "", ComparisonOperator::OperatorEquals, ""},
      {5, "n\xc3\xa4me", "\xe2\x82\xac 5", ComparisonOperator::OperatorLessThanOrEquals, "n\xc3\xa4me"},
      // Kept in 8 bits: 256 + 1 is 1.
      {257, "a", "b", ComparisonOperator::OperatorNotEquals, "a"},
      // A text with a NUL reaches the interface cut short there.
      {1, std::string("ab\0cd", 5), "v", ComparisonOperator::OperatorNotEquals, "ab"},
  };
  for (const auto& c : cases) {
    auto made = message::NewCredentialPresentationDetailParameter(static_cast<ComparisonOperator>(c.op), c.field,
                                                                   c.value);
    ASSERT_TRUE(made.has_value()) << c.op;
    EXPECT_EQ(made->Operator(), c.read) << c.op;
    EXPECT_EQ(made->ClaimField(), c.readField) << c.op;
    EXPECT_EQ(made->ClaimValue(), c.value) << c.op;
  }
  // 6 has no named operator, yet the parameter is still made. Only the conversion to text falls
  // back to Unknown.
  auto unnamed = message::NewCredentialPresentationDetailParameter(static_cast<ComparisonOperator>(6), "a", "b");
  ASSERT_TRUE(unnamed.has_value());
  EXPECT_EQ(message::String(unnamed->Operator()), "Unknown");
}

TEST(CredentialPresentationRequest, ParameterWithTextThatIsNotUtf8IsRefused) {
  // The byte ff never occurs in UTF-8, and c3 opens a two-byte sequence that ends too early. One
  // sits in the field and the other in the value, so both texts are shown to be checked.
  for (const auto& [field, value] : std::vector<std::pair<std::string, std::string>>{{"\xff", "v"}, {"f", "\xc3"}}) {
    auto made = message::NewCredentialPresentationDetailParameter(ComparisonOperator::OperatorEquals, field, value);
    ASSERT_FALSE(made.has_value());
    EXPECT_EQ(made.error().Status(), STATUS_PARAMETER_INVALID_UTF8);
  }
}

// A response as the interface's own builder writes it.
message::Content presentationResponse(const Bytes& requestId, vumo_message_response_status status,
                                      const credential::VerifiablePresentation* carried) {
  auto* builder = vumo_message_content_credential_presentation_response_builder_init();
  // No length goes along with the pointer, so the caller has to supply a full 20-byte id.
  vumo_message_content_credential_presentation_response_builder_response_to(builder, requestId.data());
  vumo_message_content_credential_presentation_response_builder_status(builder, status);
  // A null pointer means the response carries no presentation, and the call is left out
  // altogether.
  if (carried != nullptr) {
    vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder, carried->native());
  }
  vumo_message_content* out = nullptr;
  EXPECT_EQ(vumo_message_content_credential_presentation_response_builder_finish(builder, &out), STATUS_OK);
  // The builder is released after finishing whether or not that succeeded; the finished content is
  // a separate handle returned to the caller.
  vumo_message_content_credential_presentation_response_builder_destroy(builder);
  return message::newContent(out);
}

TEST(CredentialPresentationResponse, DecodesTheAnsweredIdStatusAndPresentations) {
  const auto carried = presentation();
  struct Case {
    vumo_message_response_status status;
    bool withPresentation;
    ResponseStatus read;
  };
  for (const auto& c : std::vector<Case>{{RESPONSE_STATUS_OK, true, ResponseStatus::ResponseStatusOk},
                                         {RESPONSE_STATUS_NOT_ACCEPTABLE, false,
                                          ResponseStatus::ResponseStatusNotAcceptable}}) {
    // The address of the presentation is passed only for the case that wants it, and the
    // presentation outlives the loop.
    const auto content = presentationResponse(id20(0x42), c.status, c.withPresentation ? &carried : nullptr);
    auto response = message::DecodeCredentialPresentationResponse(content);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->ResponseTo(), id20(0x42));
    EXPECT_EQ(response->Status(), c.read);
    auto presentations = response->Presentations();
    ASSERT_TRUE(presentations.has_value());
    if (c.withPresentation) {
      // The size is asserted first because front on an empty list is undefined.
      ASSERT_EQ(presentations->size(), 1u);
      EXPECT_EQ(jsonOf(presentations->front()), jsonOf(carried));
    } else {
      // No presentation is a successful empty list, unlike the malformed one in the next test,
      // which gives no list at all.
      EXPECT_TRUE(presentations->empty());
    }
  }
}

TEST(CredentialPresentationResponse, FieldsAPeerGotWrongReadAsAbsent) {
  // Only the kind of this sample matters: it supplies the envelope's content-type number, and its
  // own fields do not reach the decoded content.
  const auto sample = presentationResponse(id20(1), RESPONSE_STATUS_OK, nullptr);
  Proto wire;
  // Three fields are off or unusual: the answered id has 19 bytes instead of 20, the status is
  // wire number 8, and the presentation text is not JSON.
  wire.message(1, responseHeader(Bytes(19, 1), 8)).text(2, "not a presentation");
  auto response = message::DecodeCredentialPresentationResponse(received(sample, wire));
  // Decoding as a whole still succeeds. The short id then reads as no value, 8 reads as Conflict,
  // and the bad text fails only when the presentations are asked for.
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->ResponseTo(), std::nullopt);
  EXPECT_EQ(response->Status(), ResponseStatus::ResponseStatusConflict);
  EXPECT_FALSE(response->Presentations().has_value());
}

}  // namespace
