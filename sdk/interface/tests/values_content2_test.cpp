// The credential exchange contents, summaries, parameter values, anonymous messages and
// received events through their exports. Decoded kinds, received events and the lists that
// other families' exports make are built from their records here, as the library does.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "content/kinds.hpp"
#include "content2/records.hpp"
#include "log/log.hpp"
#include "message/codec.hpp"
#include "time/ntp.hpp"
#include "values/collections.hpp"
#include "owned_handle.hpp"
#include "vumo.h"

namespace {

namespace message = vumo::core::message;
namespace ntp = vumo::core::time::ntp;
using message::Bytes;

// Whole seconds, used both to freeze the clock and to compute expectations. A request built
// without an expiry is expected to be issued at 1'800'000'000 and to expire 3600 later, at
// 1'800'003'600, so the checks can be exact instead of allowing for elapsed time.
constexpr std::int64_t kNow = 1'800'000'000;

// Every test runs at a frozen network time.
class ValuesContent2 : public ::testing::Test {
 protected:
  // The freeze has to be in place before a builder finishes, since issue and default expiry times
  // are taken from the network time.
  void SetUp() override { ntp::testing::freeze(ntp::NetworkTime(std::chrono::seconds(kNow))); }
  // The frozen time is state of the whole process, so it is cleared here and does not leak into
  // tests that run later in the same binary.
  void TearDown() override { ntp::testing::freeze(std::nullopt); }
};

using vumo::interface::testing::Owned;

// Owned takes its destroy function as a template argument, so plain delete is wrapped in a named
// function. It matches the handles that the tests hold as library records rather than opaque
// pointers.
void destroy_content(vumo_message_content* content) { delete content; }
void destroy_bytes(vumo_bytes_buffer* buffer) { delete buffer; }
using Content = Owned<vumo_message_content, destroy_content>;
using BytesBuffer = Owned<vumo_bytes_buffer, destroy_bytes>;
using Text = Owned<vumo_string_buffer, vumo_string_buffer_destroy>;
using Anonymous = Owned<vumo_anonymous_message, vumo_anonymous_message_destroy>;
using Summary = Owned<vumo_message_content_summary, vumo_message_content_summary_destroy>;
using Value = Owned<vumo_message_content_parameter_value, vumo_message_content_parameter_value_destroy>;

// Copies the text and leaves the buffer with the caller. Null becomes a visible marker because
// building a std::string from a null pointer is undefined; a comparison then fails with a readable
// value. In text_of(Text(...).get()) the temporary Text lives until the end of the full
// expression, so the buffer is still there while it is copied.
std::string text_of(const vumo_string_buffer* buffer) {
  return buffer != nullptr ? vumo_string_buffer_ptr(buffer) : "<null>";
}

// The content as a peer receives it: the anonymous message's bytes, decoded.
Content through_the_wire(const vumo_message_content* content) {
  // Runs content, anonymous message, bytes, second anonymous message, content. The checks here are
  // EXPECT because the fatal ASSERT forms need a function that returns void.
  Anonymous sent(vumo_anonymous_message_init(content));
  vumo_bytes_buffer* bytes = nullptr;
  EXPECT_EQ(vumo_anonymous_message_encode(sent.get(), &bytes), STATUS_OK);
  BytesBuffer owned(bytes);
  vumo_anonymous_message* received = nullptr;
  EXPECT_EQ(vumo_anonymous_message_decode(&received, owned->bytes.data(), owned->bytes.size()), STATUS_OK);
  Anonymous owned_received(received);
  // The result is made before the locals are destroyed, and the received message is freed on
  // return. The returned content must therefore own its data and not point into that message.
  return Content(vumo_anonymous_message_message_content(owned_received.get()));
}

// What the content converters make of a content of these kinds.
template <class Handle, class Kind>
Handle* decoded(const vumo_message_content* content) {
  // get_if points into the content's own record. The handle made below copies that record, so
  // callers may free the content, even a temporary one, and go on reading the handle. The caller
  // owns the returned pointer and ends it with the destroy export of its kind.
  const auto* kind = content->content.get_if<Kind>();
  EXPECT_NE(kind, nullptr);
  if constexpr (requires(Handle handle) { handle.error_message; }) {
    // Chosen at compile time: a handle with an error_message member, as the response kinds have,
    // needs that text computed from the header up front, because its accessor returns a bare C
    // string that must live as long as the handle. Request handles have no such member and take
    // the other branch.
    return new Handle{*kind, vumo::interface::content::error_message_text(kind->header)};
  } else {
    return new Handle{*kind};
  }
}

// The smallest presentation the builders accept in these tests. The given type goes second in the
// type list, which lets a test tell two presentations apart after a round trip by comparing the
// whole list.
vumo_verifiable_presentation presentation(const std::string& type) {
  vumo_verifiable_presentation made;
  made.presentation.context = {"https://www.w3.org/ns/credentials/v2"};
  made.presentation.type = {"VerifiablePresentation", type};
  made.presentation.holder = "did:vumo:" + std::string(66, 'b');
  return made;
}

// Same idea as the presentation, with a filled proof. The proof value is the fixed text "z1" and
// not a computed signature, so this record suits tests of carrying and reading back, not tests of
// verification.
vumo_verifiable_credential credential(const std::string& type) {
  vumo_verifiable_credential made;
  made.credential.context = {"https://www.w3.org/ns/credentials/v2"};
  made.credential.type = {"VerifiableCredential", type};
  made.credential.issuer = "did:vumo:" + std::string(66, 'a');
  made.credential.valid_from = "2024-01-01T00:00:00Z";
  // The last proof field extends the issuer's identifier with "#key", so the two strings must be
  // changed together to keep naming the same issuer.
  made.credential.proof = {"DataIntegrityProof", "assertionMethod", "z1", "jcs-eddsa-2022", "2024-01-01T00:00:00Z",
                           "did:vumo:" + std::string(66, 'a') + "#key"};
  return made;
}

// Works for any collection with push, and keeps the order of the names. The pointer is owned by
// the caller, which is why each use wraps it in a unique_ptr.
template <class Collection>
Collection* types(std::initializer_list<const char*> names) {
  auto* collection = new Collection{};
  for (const char* name : names) collection->push(name);
  return collection;
}

// ---- credential presentation request and response --------------------------------------------

TEST_F(ValuesContent2, PresentationRequestTravelsWithEveryField) {
  // No expiry is given to this builder on purpose: the checks on the finished record and on the
  // received request both look for the default of one hour.
  auto* builder = vumo_message_content_credential_presentation_request_builder_init();
  std::unique_ptr<vumo_collection_presentation_type> wanted(types<vumo_collection_presentation_type>({"VerifiablePresentation"}));
  std::unique_ptr<vumo_collection_credential_type> email(
      types<vumo_collection_credential_type>({"VerifiableCredential", "EmailCredential"}));
  auto* parameters = vumo_collection_credential_presentation_detail_parameter_init();
  auto* parameter = vumo_credential_presentation_detail_parameter_init(OPERATOR_GREATER_THAN_OR_EQUALS, "age", "18");
  vumo_collection_credential_presentation_detail_parameter_append(parameters, parameter);
  vumo_credential_presentation_detail_parameter_destroy(parameter);  // the collection keeps its own copy
  const auto proof = presentation("Login");

  // The setters report nothing, so a problem with what they were given can first show in the
  // status of finish.
  vumo_message_content_credential_presentation_request_builder_presentation_type(builder, wanted.get());
  vumo_message_content_credential_presentation_request_builder_details(builder, email.get(), parameters);
  vumo_message_content_credential_presentation_request_builder_proof(builder, &proof);
  vumo_message_content* finished = nullptr;
  ASSERT_EQ(vumo_message_content_credential_presentation_request_builder_finish(builder, &finished), STATUS_OK);
  Content sent(finished);
  // Parameters and builder are freed before the content is first read. If finish had kept
  // references into either of them instead of copies, the checks below would read freed memory.
  vumo_collection_credential_presentation_detail_parameter_destroy(parameters);
  vumo_message_content_credential_presentation_request_builder_destroy(builder);

  // The sender's own record is inspected as well as the exports, because the issue time and the
  // subject of a detail are checked there directly.
  const auto& record = *sent->content.get_if<message::CredentialPresentationRequest>();
  EXPECT_EQ(record.header.expires, kNow + 3600);
  EXPECT_EQ(record.header.issued, kNow);
  // The details call passed no subject, yet the record holds the two bytes of an empty JSON
  // object. That matters to the receiver: a detail with an empty subject makes the whole details
  // list unreadable, as the next test shows.
  EXPECT_EQ(record.details.at(0).subject, Bytes({'{', '}'}));

  Content received = through_the_wire(sent.get());
  auto* request = decoded<vumo_message_content_credential_presentation_request, message::CredentialPresentationRequest>(
      received.get());
  EXPECT_EQ(vumo_message_content_credential_presentation_request_expires(request), kNow + 3600);
  auto* presentation_types = vumo_message_content_credential_presentation_request_presentation_type(request);
  EXPECT_EQ(presentation_types->elements.size(), 1u);
  EXPECT_EQ(*presentation_types->at(0), "VerifiablePresentation");
  delete presentation_types;

  auto* details = vumo_message_content_credential_presentation_request_details(request);
  ASSERT_EQ(vumo_collection_credential_presentation_detail_len(details), 1u);
  // One detail means index 0 is the last valid one. Index 1 gives null instead of reading past the
  // end, so a caller can stop on either the length or a null.
  EXPECT_EQ(vumo_collection_credential_presentation_detail_at(details, 1), nullptr);
  auto* detail = vumo_collection_credential_presentation_detail_at(details, 0);
  vumo_collection_credential_presentation_detail_destroy(details);  // the copy outlives it
  auto* credential_types = vumo_credential_presentation_detail_credential_type(detail);
  // Comparing complete lists checks order as well as membership; the general type stays ahead of
  // the specific one.
  EXPECT_EQ(vumo::interface::collections::credential_types_to_list(*credential_types),
            (std::vector<std::string>{"VerifiableCredential", "EmailCredential"}));
  delete credential_types;
  // Each accessor on this path hands out a new handle: detail, then its parameters, then one
  // parameter. They are released separately, and destroying an outer one does not release those
  // read from it.
  auto* read_parameters = vumo_credential_presentation_detail_parameters(detail);
  auto* read = vumo_collection_credential_presentation_detail_parameter_at(read_parameters, 0);
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_comparison_operator(read), OPERATOR_GREATER_THAN_OR_EQUALS);
  EXPECT_EQ(text_of(Text(vumo_credential_presentation_detail_parameter_claim_field(read)).get()), "age");
  EXPECT_EQ(text_of(Text(vumo_credential_presentation_detail_parameter_claim_value(read)).get()), "18");
  vumo_credential_presentation_detail_parameter_destroy(read);
  vumo_collection_credential_presentation_detail_parameter_destroy(read_parameters);
  vumo_credential_presentation_detail_destroy(detail);

  auto* proofs = vumo_message_content_credential_presentation_request_proof(request);
  ASSERT_NE(proofs, nullptr);
  ASSERT_EQ(proofs->size(), 1u);
  // Comparing the type list shows that the proof was parsed back into a presentation and not
  // merely counted.
  EXPECT_EQ(proofs->at(0)->type, proof.presentation.type);
  delete proofs;
  vumo_message_content_credential_presentation_request_destroy(request);
}

// Handles are built straight from records here because the builder would not produce such values;
// a peer could still send them.
TEST_F(ValuesContent2, ReceivedDetailsThatDoNotReadGiveNoList) {
  message::CredentialPresentationRequest record;
  record.header.id = Bytes(20, 1);
  // The middle value is the subject. Empty bytes are not JSON, and the failure costs the whole
  // list: the accessor returns null and does not leave out the one bad detail.
  record.details = {message::PresentationDetails{{"VerifiableCredential"}, Bytes{}, {}}};
  vumo_message_content_credential_presentation_request request{record};
  EXPECT_EQ(vumo_message_content_credential_presentation_request_details(&request), nullptr);

  // The handle above was built from a copy of the record, so these changes affect only the next
  // handle. An empty object is enough to make the subject readable.
  record.details[0].subject = Bytes({'{', '}'});
  // Two parameters that differ in operator number: 9 names no operator and 3 names
  // greater-than-or-equals. The unknown one keeps its place in the list at index 0, so positions
  // still match what was sent.
  record.details[0].parameters = {{9, "age", "18"}, {3, "age", "21"}};
  // This proof text does not parse. It must spoil only the proof accessor, checked at the end,
  // while the details of the same request still read.
  record.proof = {message::Proof{"{not a presentation"}};
  vumo_message_content_credential_presentation_request readable{record};
  auto* details = vumo_message_content_credential_presentation_request_details(&readable);
  ASSERT_NE(details, nullptr);
  vumo_credential_presentation_detail detail{*details->at(0)};
  auto* parameters = vumo_credential_presentation_detail_parameters(&detail);
  // A number that names no operator is not read as some operator.
  auto* unknown = vumo_collection_credential_presentation_detail_parameter_at(parameters, 0);
  auto* known = vumo_collection_credential_presentation_detail_parameter_at(parameters, 1);
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_comparison_operator(unknown), OPERATOR_UNKNOWN);
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_comparison_operator(known), OPERATOR_GREATER_THAN_OR_EQUALS);
  vumo_credential_presentation_detail_parameter_destroy(unknown);
  vumo_credential_presentation_detail_parameter_destroy(known);
  vumo_collection_credential_presentation_detail_parameter_destroy(parameters);
  vumo_collection_credential_presentation_detail_destroy(details);
  EXPECT_EQ(vumo_message_content_credential_presentation_request_proof(&readable), nullptr);
}

TEST_F(ValuesContent2, DetailParametersKeepTheirOperatorAndRefuseBadText) {
  auto* made = vumo_credential_presentation_detail_parameter_init(OPERATOR_GREATER_THAN_OR_EQUALS, "f", "v");
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_comparison_operator(made), OPERATOR_GREATER_THAN_OR_EQUALS);
  vumo_credential_presentation_detail_parameter_destroy(made);
  // 256 does not fit the byte; it must not become 0, "equals".
  for (int number : {6, 256, -1}) {
    // 6 fits a byte but names nothing, and -1 would become 255 if cut to a byte. All three numbers
    // are accepted at creation and read back as unknown; a bad number is not refused the way bad
    // text is.
    made = vumo_credential_presentation_detail_parameter_init(static_cast<vumo_comparison_operator>(number), "f", "v");
    EXPECT_EQ(vumo_credential_presentation_detail_parameter_comparison_operator(made), OPERATOR_UNKNOWN) << number;
    vumo_credential_presentation_detail_parameter_destroy(made);
  }
  // The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte sequence that is not completed
  // here. One line spoils the field and the other the value, so both arguments are shown to be
  // checked.
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_init(OPERATOR_EQUALS, "\xff", "v"), nullptr);
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_init(OPERATOR_EQUALS, "f", "\xc3"), nullptr);

  // The explicit length 3 keeps the NUL inside the string; without it the literal would end at
  // "a". A C caller would see just that cut text, so the accessor returns null, while the value of
  // the same parameter still reads.
  vumo_credential_presentation_detail_parameter with_nul{{0, std::string("a\0b", 3), "v"}};
  EXPECT_EQ(vumo_credential_presentation_detail_parameter_claim_field(&with_nul), nullptr);
  EXPECT_EQ(text_of(Text(vumo_credential_presentation_detail_parameter_claim_value(&with_nul)).get()), "v");
}

// The response builders of both kinds share their checks; each row runs on both.
struct ResponseCase {
  // Serves as printed parameter and as test name suffix. GoogleTest accepts only letters, digits
  // and underscores in such names, and they must be unique within the suite.
  const char* name;
  bool response_to;
  // Empty means that the status setter is not called. That differs from a row that calls it with
  // the unknown status, although both are expected to end in the same error.
  std::optional<vumo_message_response_status> status;
  vumo_status expected;
  // Found by GoogleTest through argument-dependent lookup. Without it a failing row would be shown
  // as the raw bytes of the struct.
  friend void PrintTo(const ResponseCase& c, std::ostream* out) { *out << c.name; }
};

// Deriving from the fixture keeps the frozen time for the parameterised cases too.
class ResponseBuilders : public ValuesContent2, public ::testing::WithParamInterface<ResponseCase> {};

TEST_P(ResponseBuilders, CheckTheAnsweredIdThenTheStatus) {
  const ResponseCase& c = GetParam();
  // Only the first byte is given; the language fills the other 19 with zero. The setter takes a
  // bare pointer, so the array must really hold 20 bytes.
  const std::uint8_t id[20] = {7};
  auto* presentation_builder = vumo_message_content_credential_presentation_response_builder_init();
  auto* verification_builder = vumo_message_content_credential_verification_response_builder_init();
  if (c.response_to) {
    vumo_message_content_credential_presentation_response_builder_response_to(presentation_builder, id);
    vumo_message_content_credential_verification_response_builder_response_to(verification_builder, id);
  }
  if (c.status) {
    vumo_message_content_credential_presentation_response_builder_status(presentation_builder, *c.status);
    vumo_message_content_credential_verification_response_builder_status(verification_builder, *c.status);
  }
  vumo_message_content* out = nullptr;
  EXPECT_EQ(vumo_message_content_credential_presentation_response_builder_finish(presentation_builder, &out), c.expected);
  Content presentation_response(out);
  // Cleared before the second finish. The first response already belongs to a Content, and if a
  // failing finish left the old pointer here, both owners would delete the same object.
  out = nullptr;
  EXPECT_EQ(vumo_message_content_credential_verification_response_builder_finish(verification_builder, &out), c.expected);
  Content verification_response(out);
  // Ties the out pointer to the status in both directions: success must give a content, and an
  // error must give none.
  EXPECT_EQ(presentation_response != nullptr, c.expected == STATUS_OK);
  EXPECT_EQ(verification_response != nullptr, c.expected == STATUS_OK);
  vumo_message_content_credential_presentation_response_builder_destroy(presentation_builder);
  vumo_message_content_credential_verification_response_builder_destroy(verification_builder);
}

// The row with nothing set lacks both values and expects the missing id, which fixes the order of
// the checks. With an id present, no status, the unknown status and the unnamed number 12 all
// count as a missing status. The last row shows that a refusal such as conflict is still a valid
// response to build.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseBuilders,
    ::testing::Values(ResponseCase{"nothing", false, std::nullopt, STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
                      ResponseCase{"only_status", false, RESPONSE_STATUS_OK, STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING},
                      ResponseCase{"no_status", true, std::nullopt, STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
                      ResponseCase{"unknown", true, RESPONSE_STATUS_UNKNOWN, STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
                      ResponseCase{"unnamed", true, static_cast<vumo_message_response_status>(12),
                                   STATUS_MESSAGE_RESPONSE_STATUS_MISSING},
                      ResponseCase{"conflict", true, RESPONSE_STATUS_CONFLICT, STATUS_OK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ValuesContent2, PresentationResponseReadsBack) {
  // Twenty different values, so a shifted, reversed or shortened copy of the id cannot pass by
  // accident as it could with a repeated byte.
  const std::uint8_t id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  auto* builder = vumo_message_content_credential_presentation_response_builder_init();
  vumo_message_content_credential_presentation_response_builder_response_to(builder, id);
  vumo_message_content_credential_presentation_response_builder_status(builder, RESPONSE_STATUS_NOT_FOUND);
  // Each call to the setter adds a presentation and does not replace the one before. The check on
  // index 1 below therefore expects the second type.
  const auto first = presentation("Email"), second = presentation("Liveness");
  vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder, &first);
  vumo_message_content_credential_presentation_response_builder_verifiable_presentation(builder, &second);
  vumo_message_content* out = nullptr;
  ASSERT_EQ(vumo_message_content_credential_presentation_response_builder_finish(builder, &out), STATUS_OK);
  Content sent(out);

  Content received = through_the_wire(sent.get());
  auto* response = decoded<vumo_message_content_credential_presentation_response,
                           message::CredentialPresentationResponse>(received.get());
  ASSERT_NE(vumo_message_content_credential_presentation_response_response_to(response), nullptr);
  // The accessor returns a bare pointer without a length, and the fixed length of 20 is part of
  // its contract. The pointer is used before the response is destroyed.
  EXPECT_EQ(Bytes(vumo_message_content_credential_presentation_response_response_to(response),
                  vumo_message_content_credential_presentation_response_response_to(response) + 20),
            Bytes(id, id + 20));
  EXPECT_EQ(vumo_message_content_credential_presentation_response_status(response), RESPONSE_STATUS_NOT_FOUND);
  // Never set: empty text, not NULL.
  EXPECT_STREQ(vumo_message_content_credential_presentation_response_error_message(response), "");
  auto* presentations = vumo_message_content_credential_presentation_response_verifiable_presentations(response);
  ASSERT_NE(presentations, nullptr);
  ASSERT_EQ(presentations->size(), 2u);
  EXPECT_EQ(presentations->at(1)->type, second.presentation.type);
  delete presentations;
  vumo_message_content_credential_presentation_response_destroy(response);

  // The error message given after the id is the one that travels.
  vumo_message_content_credential_presentation_response_builder_error_message(builder, "not \xff UTF-8");
  vumo_message_content_credential_presentation_response_builder_error_message(builder, "declined");
  ASSERT_EQ(vumo_message_content_credential_presentation_response_builder_finish(builder, &out), STATUS_OK);
  Content declined(out);
  vumo_message_content_credential_presentation_response_builder_destroy(builder);
  auto* read = decoded<vumo_message_content_credential_presentation_response, message::CredentialPresentationResponse>(
      declined.get());
  EXPECT_STREQ(vumo_message_content_credential_presentation_response_error_message(read), "declined");
  vumo_message_content_credential_presentation_response_destroy(read);
}

// Received responses: ids of another length and statuses that name none are never trusted.
TEST_F(ValuesContent2, ReceivedResponsesReadOnlyWhatTheyCanName) {
  struct Case {
    // The rows vary one thing at a time. Wire numbers 0 and 8 name a status, while 20 and -1
    // become unknown. Ids of 4 and 33 bytes give null, because a caller who reads 20 bytes would
    // run past the first and silently lose the end of the second. In those two rows the status
    // must still read.
    Bytes response_to;
    std::int32_t wire_status;
    bool has_response_to;
    vumo_message_response_status status;
  };
  const Case cases[] = {
      {Bytes(20, 1), 0, true, RESPONSE_STATUS_OK},
      {Bytes(20, 1), 8, true, RESPONSE_STATUS_CONFLICT},
      {Bytes(20, 1), 20, true, RESPONSE_STATUS_UNKNOWN},
      {Bytes(20, 1), -1, true, RESPONSE_STATUS_UNKNOWN},
      {Bytes(4, 1), 0, false, RESPONSE_STATUS_OK},
      {Bytes(33, 1), 0, false, RESPONSE_STATUS_OK},
  };
  for (const auto& c : cases) {
    // The error text has a NUL in the middle, with its length given so that it is kept. Its bytes
    // cannot be shown whole as a C string.
    message::ResponseHeader header{Bytes(20, 9), kNow, c.response_to, c.wire_status, std::string("a\0b", 3)};
    // The empty optional is set by hand as the handle's error text, the state that the accessor
    // reports as null. A response whose error was simply not set gives an empty string instead, so
    // null and empty mean different things to the caller.
    vumo_message_content_credential_presentation_response presentation_response{
        message::CredentialPresentationResponse{header, {"{}", "not json"}}, std::nullopt};
    vumo_message_content_credential_verification_response verification_response{
        message::CredentialVerificationResponse{header, {"not json"}}, std::nullopt};
    EXPECT_EQ(vumo_message_content_credential_presentation_response_response_to(&presentation_response) != nullptr,
              c.has_response_to);
    EXPECT_EQ(vumo_message_content_credential_verification_response_response_to(&verification_response) != nullptr,
              c.has_response_to);
    EXPECT_EQ(vumo_message_content_credential_presentation_response_status(&presentation_response), c.status);
    EXPECT_EQ(vumo_message_content_credential_verification_response_status(&verification_response), c.status);
    EXPECT_EQ(vumo_message_content_credential_presentation_response_error_message(&presentation_response), nullptr);
    // The presentations contain an entry that is not JSON. The accessor withholds the whole list,
    // so a caller cannot mistake a shortened list for the complete answer.
    EXPECT_EQ(vumo_message_content_credential_presentation_response_verifiable_presentations(&presentation_response),
              nullptr);
    EXPECT_EQ(vumo_message_content_credential_verification_response_verifiable_credentials(&verification_response),
              nullptr);
  }
}

// ---- credential verification request and response -------------------------------------------

TEST_F(ValuesContent2, VerificationRequestCarriesEveryParameterKind) {
  auto* bytes = new vumo_collection_bytes_buffer{};
  bytes->push({1, 2});
  // An empty element follows a filled one in both arrays. It has to survive encoding as an element
  // of its own and must not vanish or merge with its neighbour.
  bytes->push({});
  auto* strings = new vumo_collection_string_buffer{};
  strings->push("x");
  strings->push("");
  const std::uint8_t raw[2] = {0xde, 0xad};
  // The order matters: the loop below expects the kind number of each value to equal its index,
  // from 0 for bytes to 14 for the string array. Several numbers lie beyond the signed range of
  // their width, such as 200 for 8 bits and 65000 for 16, which would expose a mixed-up sign. 1.5
  // and -0.25 are exact in binary, so equality is a fair test.
  Value values[] = {
      Value(vumo_message_content_parameter_value_bytes_create(raw, 2)),
      Value(vumo_message_content_parameter_value_string_create("Ada")),
      Value(vumo_message_content_parameter_value_bool_create(true)),
      Value(vumo_message_content_parameter_value_int8_create(-8)),
      Value(vumo_message_content_parameter_value_int16_create(-2)),
      Value(vumo_message_content_parameter_value_int32_create(-32)),
      Value(vumo_message_content_parameter_value_int64_create(INT64_MIN)),
      Value(vumo_message_content_parameter_value_uint8_create(200)),
      Value(vumo_message_content_parameter_value_uint16_create(65000)),
      Value(vumo_message_content_parameter_value_uint32_create(4'000'000'000u)),
      Value(vumo_message_content_parameter_value_uint64_create(UINT64_MAX)),
      Value(vumo_message_content_parameter_value_float32_create(1.5f)),
      Value(vumo_message_content_parameter_value_float64_create(-0.25)),
      Value(vumo_message_content_parameter_value_array_bytes_create(bytes)),
      Value(vumo_message_content_parameter_value_array_string_create(strings)),
  };
  // The values are used long after this point, so the array creators must have copied the
  // elements.
  delete bytes;
  delete strings;

  auto* builder = vumo_message_content_credential_verification_request_builder_init();
  std::unique_ptr<vumo_collection_credential_type> wanted(
      types<vumo_collection_credential_type>({"VerifiableCredential", "AgeCredential"}));
  vumo_message_content_credential_verification_request_builder_credential_type(builder, wanted.get());
  for (std::size_t i = 0; i < std::size(values); ++i) {
    // Fatal on purpose: if kind and index part ways, the later comparisons by index lose their
    // meaning.
    ASSERT_EQ(vumo_message_content_parameter_value_type_of(values[i].get()), static_cast<int>(i));
    vumo_message_content_credential_verification_request_builder_parameter(builder, ("key" + std::to_string(i)).c_str(),
                                                                         values[i].get());
  }
  // A key that is not UTF-8 adds nothing. The call has no status, finish still succeeds, and the
  // receiver counts exactly as many parameters as there are values.
  vumo_message_content_credential_verification_request_builder_parameter(builder, "\xff", values[0].get());
  // The record is filled by hand as an uploaded object would be, with both id and key present. The
  // local data is set as well, to show further down that it stays behind.
  vumo_object evidence{};
  evidence.object.mime_type = "image/jpeg";
  evidence.object.id = Bytes(32, 3);
  evidence.object.key = Bytes(44, 4);
  evidence.object.data = Bytes{1};
  vumo_message_content_credential_verification_request_builder_evidence(builder, "selfie", &evidence);
  const auto proof = presentation("Proof");
  vumo_message_content_credential_verification_request_builder_proof(builder, &proof);
  vumo_message_content_credential_verification_request_builder_require_integrity(builder);
  vumo_message_content* out = nullptr;
  ASSERT_EQ(vumo_message_content_credential_verification_request_builder_finish(builder, &out), STATUS_OK);
  Content sent(out);
  EXPECT_TRUE(sent->content.get_if<message::CredentialVerificationRequest>()->require_integrity);
  // Index 4 is the 16-bit value -2. In two's complement that is 0xfffe, and the wire form puts the
  // low byte first, giving fe ff. This pins the byte order, which a round trip alone would not
  // reveal if both sides had it wrong.
  EXPECT_EQ(sent->content.get_if<message::CredentialVerificationRequest>()->parameters[4].value, Bytes({0xfe, 0xff}));
  vumo_message_content_credential_verification_request_builder_destroy(builder);

  Content received = through_the_wire(sent.get());
  auto* request = decoded<vumo_message_content_credential_verification_request, message::CredentialVerificationRequest>(
      received.get());
  EXPECT_EQ(vumo_message_content_credential_verification_request_expires(request), kNow + 3600);
  auto* read_types = vumo_message_content_credential_verification_request_credential_type(request);
  EXPECT_EQ(vumo::interface::collections::credential_types_to_list(*read_types),
            (std::vector<std::string>{"VerifiableCredential", "AgeCredential"}));
  delete read_types;
  auto* parameters = vumo_message_content_credential_verification_request_parameters(request);
  ASSERT_NE(parameters, nullptr);
  // Fatal because the loop indexes by the expected count; with fewer parameters the accessor would
  // return null and the loop would use it.
  ASSERT_EQ(vumo_collection_credential_verification_parameter_len(parameters), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    auto* parameter = vumo_collection_credential_verification_parameter_at(parameters, i);
    // The key is copied into a std::string while the parameter is alive, and the value is taken as
    // a handle of its own. The parameter can then be destroyed in each round.
    EXPECT_EQ(std::string(vumo_credential_verification_parameter_parameter_key(parameter)), "key" + std::to_string(i));
    Value value(vumo_credential_verification_parameter_value(parameter));
    // Compares the stored values themselves, so both the kind and the content must match what was
    // created. The index is printed because the loop covers many kinds.
    EXPECT_EQ(value->value, values[i]->value) << i;
    vumo_credential_verification_parameter_destroy(parameter);
  }
  vumo_collection_credential_verification_parameter_destroy(parameters);

  auto* evidence_list = vumo_message_content_credential_verification_request_evidence(request);
  ASSERT_EQ(vumo_collection_credential_verification_evidence_len(evidence_list), 1u);
  auto* item = vumo_collection_credential_verification_evidence_at(evidence_list, 0);
  EXPECT_STREQ(vumo_credential_verification_evidence_evidence_type(item), "selfie");
  auto* object = vumo_credential_verification_evidence_object(item);
  EXPECT_EQ(object->object.id, evidence.object.id);
  EXPECT_EQ(object->object.key, evidence.object.key);
  EXPECT_EQ(object->mime, "image/jpeg");
  // What travels is the reference to the upload: id, key and mime type. The receiver has no data
  // until it fetches the object, although the sender's record held one byte.
  EXPECT_FALSE(object->object.data.has_value());
  delete object;
  vumo_credential_verification_evidence_destroy(item);
  vumo_collection_credential_verification_evidence_destroy(evidence_list);
  auto* proofs = vumo_message_content_credential_verification_request_proof(request);
  ASSERT_NE(proofs, nullptr);
  EXPECT_EQ(proofs->size(), 1u);
  delete proofs;
  vumo_message_content_credential_verification_request_destroy(request);
}

TEST_F(ValuesContent2, VerificationRequestFinishNeedsUploadedEvidence) {
  struct Case {
    bool id;
    bool key;
    vumo_status expected;
  };
  // With both parts missing the id is reported, so it is checked ahead of the key. The key error
  // appears only once the id is there.
  for (const Case& c : {Case{false, false, STATUS_OBJECT_ID_MISSING}, Case{false, true, STATUS_OBJECT_ID_MISSING},
                        Case{true, false, STATUS_OBJECT_KEY_MISSING}}) {
    auto* builder = vumo_message_content_credential_verification_request_builder_init();
    vumo_object object{};
    if (c.id) object.object.id = Bytes(32, 1);
    if (c.key) object.object.key = Bytes(44, 1);
    // Evidence without an upload is accepted at this point without complaint. Finish is where the
    // status comes from, and on error it leaves the out pointer null.
    vumo_message_content_credential_verification_request_builder_evidence(builder, "photo", &object);
    vumo_message_content* out = nullptr;
    EXPECT_EQ(vumo_message_content_credential_verification_request_builder_finish(builder, &out), c.expected);
    EXPECT_EQ(out, nullptr);
    vumo_message_content_credential_verification_request_builder_destroy(builder);
  }
  // An expiry of 0 is kept as given.
  auto* builder = vumo_message_content_credential_verification_request_builder_init();
  // Zero must not be taken for "no expiry given", which would turn it into the default of one hour
  // from now.
  vumo_message_content_credential_verification_request_builder_expires(builder, 0);
  vumo_message_content* out = nullptr;
  ASSERT_EQ(vumo_message_content_credential_verification_request_builder_finish(builder, &out), STATUS_OK);
  Content content(out);
  vumo_message_content_credential_verification_request_builder_destroy(builder);
  auto* request = decoded<vumo_message_content_credential_verification_request, message::CredentialVerificationRequest>(
      content.get());
  EXPECT_EQ(vumo_message_content_credential_verification_request_expires(request), 0);
  // The integrity requirement was not asked for on this builder, so the flag stays off; the
  // earlier test turns it on explicitly.
  EXPECT_FALSE(content->content.get_if<message::CredentialVerificationRequest>()->require_integrity);
  vumo_message_content_credential_verification_request_destroy(request);
}

TEST_F(ValuesContent2, UnreadableParametersLeaveTheOtherReadersWorking) {
  // Each row is one parameter that cannot be read: five bytes under kind number 3, and a single
  // byte under kind number 12. Each is tried in a fresh record, so one failure cannot hide the
  // other.
  for (const message::Parameter& bad : {message::Parameter{"wide", Bytes(5, 0), 3},
                                        message::Parameter{"unknown", Bytes(1, 0), 12}}) {
    message::CredentialVerificationRequest record;
    record.header.id = Bytes(20, 1);
    record.credential_type = {"VerifiableCredential"};
    record.evidence = {message::Evidence{"photo", message::Object{Bytes{1}, Bytes{2}, "image/png"}}};
    record.parameters = {bad};
    vumo_message_content_credential_verification_request request{record};
    // One bad parameter makes the whole list null. The evidence and proof readers below work on
    // the same handle, showing that each accessor parses only its own part.
    EXPECT_EQ(vumo_message_content_credential_verification_request_parameters(&request), nullptr) << bad.key;
    auto* evidence = vumo_message_content_credential_verification_request_evidence(&request);
    ASSERT_NE(evidence, nullptr);
    vumo_collection_credential_verification_evidence_destroy(evidence);
    auto* proof = vumo_message_content_credential_verification_request_proof(&request);
    // This record has no proof, and the accessor answers with an empty list. Null is kept for a
    // proof that cannot be read.
    ASSERT_NE(proof, nullptr);
    delete proof;
  }
  message::CredentialVerificationRequest record;
  // Two different defects at different depths. Evidence without an object makes the whole list
  // null, while a type with a NUL byte lets the list be made and fails only when that entry is
  // asked for.
  record.evidence = {message::Evidence{std::string("a\0b", 3), message::Object{Bytes{1}, Bytes{2}, "m"}},
                     message::Evidence{"none", std::nullopt}};
  // The explicit length 2 keeps the trailing NUL as part of the key; a C string would show just
  // "k".
  record.parameters = {message::Parameter{std::string("k\0", 2), Bytes{1}, 2}};
  vumo_message_content_credential_verification_request request{record};
  EXPECT_EQ(vumo_message_content_credential_verification_request_evidence(&request), nullptr);
  // Removes the entry without an object, so the remaining defect can be seen alone. The handle
  // made before holds its own copy and is not affected.
  record.evidence.pop_back();
  vumo_message_content_credential_verification_request readable{record};
  auto* evidence = vumo_message_content_credential_verification_request_evidence(&readable);
  EXPECT_EQ(vumo_collection_credential_verification_evidence_at(evidence, 0), nullptr);  // a type with a NUL byte
  vumo_collection_credential_verification_evidence_destroy(evidence);
  auto* parameters = vumo_message_content_credential_verification_request_parameters(&readable);
  EXPECT_EQ(vumo_collection_credential_verification_parameter_at(parameters, 0), nullptr);  // a key with a NUL byte
  vumo_collection_credential_verification_parameter_destroy(parameters);
}

TEST_F(ValuesContent2, VerificationResponseReadsBack) {
  const std::uint8_t id[20] = {4};
  auto* builder = vumo_message_content_credential_verification_response_builder_init();
  vumo_message_content_credential_verification_response_builder_response_to(builder, id);
  vumo_message_content_credential_verification_response_builder_status(builder, RESPONSE_STATUS_OK);
  vumo_message_content* out = nullptr;
  ASSERT_EQ(vumo_message_content_credential_verification_response_builder_finish(builder, &out), STATUS_OK);
  // Taken before the credential and the error text are added to the same builder. Reading it later
  // shows that a finished content does not change with the builder that made it.
  Content empty(out);
  const auto email = credential("EmailCredential");
  vumo_message_content_credential_verification_response_builder_verifiable_credential(builder, &email);
  vumo_message_content_credential_verification_response_builder_error_message(builder, "partial");
  ASSERT_EQ(vumo_message_content_credential_verification_response_builder_finish(builder, &out), STATUS_OK);
  Content full(out);
  vumo_message_content_credential_verification_response_builder_destroy(builder);

  // The received content is a temporary that is gone after this statement. This works because the
  // handle made from it holds a copy of the record.
  auto* none = decoded<vumo_message_content_credential_verification_response, message::CredentialVerificationResponse>(
      through_the_wire(empty.get()).get());
  auto* credentials = vumo_message_content_credential_verification_response_verifiable_credentials(none);
  // No credentials is a valid answer: the list exists and is empty. A caller can therefore tell it
  // from a list that could not be read, which is null.
  ASSERT_NE(credentials, nullptr);
  EXPECT_EQ(credentials->size(), 0u);
  delete credentials;
  EXPECT_STREQ(vumo_message_content_credential_verification_response_error_message(none), "");
  vumo_message_content_credential_verification_response_destroy(none);

  auto* one = decoded<vumo_message_content_credential_verification_response, message::CredentialVerificationResponse>(
      through_the_wire(full.get()).get());
  EXPECT_EQ(Bytes(vumo_message_content_credential_verification_response_response_to(one),
                  vumo_message_content_credential_verification_response_response_to(one) + 20),
            Bytes(id, id + 20));
  EXPECT_EQ(vumo_message_content_credential_verification_response_status(one), RESPONSE_STATUS_OK);
  EXPECT_STREQ(vumo_message_content_credential_verification_response_error_message(one), "partial");
  credentials = vumo_message_content_credential_verification_response_verifiable_credentials(one);
  ASSERT_NE(credentials, nullptr);
  ASSERT_EQ(credentials->size(), 1u);
  EXPECT_EQ(credentials->at(0)->type, email.credential.type);
  delete credentials;
  vumo_message_content_credential_verification_response_destroy(one);
}

// ---- parameter values ------------------------------------------------------------------------

TEST_F(ValuesContent2, ParameterValuesAnswerOnlyForTheirOwnKind) {
  // Asking for another kind does not convert. The 16-bit -2 is not widened to 32 bits, nor read as
  // 65534 by the unsigned getter, and the 32-bit float is not promoted; each gives zero. As zero
  // and false are also real values, a caller has to check the kind first. Kinds returned as
  // pointers give null instead.
  Value int16(vumo_message_content_parameter_value_int16_create(-2));
  Value float32(vumo_message_content_parameter_value_float32_create(2.5f));
  Value text(vumo_message_content_parameter_value_string_create("t"));
  EXPECT_EQ(vumo_message_content_parameter_value_as_int16(int16.get()), -2);
  EXPECT_EQ(vumo_message_content_parameter_value_as_int32(int16.get()), 0);
  EXPECT_EQ(vumo_message_content_parameter_value_as_uint16(int16.get()), 0);
  EXPECT_EQ(vumo_message_content_parameter_value_as_float64(float32.get()), 0.0);
  EXPECT_FALSE(vumo_message_content_parameter_value_as_bool(text.get()));
  EXPECT_EQ(vumo_message_content_parameter_value_as_bytes(text.get()), nullptr);
  EXPECT_EQ(vumo_message_content_parameter_value_as_array_bytes(text.get()), nullptr);
  EXPECT_EQ(text_of(Text(vumo_message_content_parameter_value_as_string(text.get())).get()), "t");
  EXPECT_EQ(vumo_message_content_parameter_value_as_string(int16.get()), nullptr);
  // These three bytes would decode to U+D800, a code point that UTF-8 does not allow, so no value
  // is created.
  EXPECT_EQ(vumo_message_content_parameter_value_string_create("\xed\xa0\x80"), nullptr);  // a lone surrogate
}

// ---- summaries ---------------------------------------------------------------------------------

TEST_F(ValuesContent2, SummariesDescribeTheirContent) {
  message::Chat chat;
  chat.header.id = Bytes(20, 5);
  // One character over the limit of the summary. The description is expected to hold the first 256
  // characters followed by three dots, 259 in all; a shorter message would not show where the cut
  // falls.
  chat.message = std::string(257, 'a');
  chat.attachments = {message::Object{Bytes(32, 1), Bytes(44, 2), "image/png"}};
  vumo_message_content chat_content{message::Content(chat)};
  vumo_message_content_summary* out = nullptr;
  ASSERT_EQ(vumo_message_content_summary_of(&chat_content, &out), STATUS_OK);
  Summary summary(out);
  EXPECT_EQ(vumo_message_content_summary_type_of(summary.get()), CONTENT_CHAT);
  EXPECT_EQ(Bytes(vumo_message_content_summary_id(summary.get()), vumo_message_content_summary_id(summary.get()) + 20),
            Bytes(20, 5));
  auto* descriptions = vumo_message_content_summary_descriptions(summary.get());
  // A chat gives one description for its text and one for each attachment, with the text first.
  ASSERT_EQ(vumo_collection_message_content_summary_description_len(descriptions), 2u);
  auto* text = vumo_collection_message_content_summary_description_at(descriptions, 0);
  auto* attachment = vumo_collection_message_content_summary_description_at(descriptions, 1);
  EXPECT_EQ(vumo_collection_message_content_summary_description_at(descriptions, 2), nullptr);
  // Freed while both descriptions are still needed below, so each must be a copy independent of
  // the collection.
  vumo_collection_message_content_summary_description_destroy(descriptions);
  EXPECT_EQ(vumo_message_content_summary_description_type_of(text), CONTENT_SUMMARY_DESCRIPTION_CHAT_MESSAGE);
  EXPECT_EQ(text_of(Text(vumo_message_content_summary_description_as_chat_message(text)).get()),
            std::string(256, 'a') + "...");
  EXPECT_EQ(vumo_message_content_summary_description_as_chat_attachment(text), nullptr);
  // The signature accessor returns an enum and has no null to offer. For a description of another
  // kind it gives this enumerator, which looks like a real answer, so the description's type must
  // be checked before the value is used.
  EXPECT_EQ(vumo_message_content_summary_description_as_signature(text), SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION);
  EXPECT_EQ(vumo_message_content_summary_description_type_of(attachment), CONTENT_SUMMARY_DESCRIPTION_CHAT_ATTACHMENT);
  auto* object = vumo_message_content_summary_description_as_chat_attachment(attachment);
  ASSERT_NE(object, nullptr);
  EXPECT_EQ(object->mime, "image/png");
  EXPECT_EQ(object->object.key, Bytes(44, 2));
  // The attachment came out as a separate object handle, so it is released apart from the
  // description it was read from.
  delete object;
  EXPECT_EQ(vumo_message_content_summary_description_as_chat_message(attachment), nullptr);
  EXPECT_EQ(vumo_message_content_summary_description_as_asset(attachment), nullptr);
  EXPECT_EQ(vumo_message_content_summary_description_as_credential(attachment), nullptr);
  vumo_message_content_summary_description_destroy(text);
  vumo_message_content_summary_description_destroy(attachment);

}

TEST_F(ValuesContent2, SummariesOfTheExchangeKinds) {
  struct Case {
    message::Content content;
    vumo_status status;
    vumo_message_content_type type;
    std::vector<std::vector<std::string>> lists;  // the type lists of the descriptions, in order
  };
  message::CredentialVerificationRequest verification_request;
  verification_request.header.id = Bytes(20, 1);
  message::CredentialPresentationRequest presentation_request;
  presentation_request.header.id = Bytes(20, 2);
  presentation_request.presentation_type = {"VerifiablePresentation", "Login"};
  message::CredentialVerificationResponse verification_response;
  verification_response.header.id = Bytes(20, 3);
  message::Receipt receipt;
  receipt.header.id = Bytes(20, 4);
  // The braces carry meaning. The first row expects one description whose type list is empty, as
  // the request named no credential types; the third expects no descriptions at all, since the
  // response holds no credentials. The receipt has no summary form, so its type and lists are not
  // looked at.
  const Case cases[] = {
      {verification_request, STATUS_OK, CONTENT_CREDENTIAL_VERIFICATION_REQUEST, {{}}},
      {presentation_request, STATUS_OK, CONTENT_CREDENTIAL_PRESENTATION_REQUEST, {{"VerifiablePresentation", "Login"}}},
      {verification_response, STATUS_OK, CONTENT_CREDENTIAL_VERIFICATION_RESPONSE, {}},
      {receipt, STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED, CONTENT_UNKNOWN, {}},
  };
  for (const auto& c : cases) {
    vumo_message_content content{c.content};
    vumo_message_content_summary* out = nullptr;
    // The status is compared before anything else, as the out pointer is usable only on success.
    // On error it must have stayed null, which is checked before the row is left.
    ASSERT_EQ(vumo_message_content_summary_of(&content, &out), c.status);
    if (c.status != STATUS_OK) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    Summary summary(out);
    EXPECT_EQ(vumo_message_content_summary_type_of(summary.get()), c.type);
    auto* descriptions = vumo_message_content_summary_descriptions(summary.get());
    ASSERT_EQ(vumo_collection_message_content_summary_description_len(descriptions), c.lists.size());
    for (std::size_t i = 0; i < c.lists.size(); ++i) {
      auto* description = vumo_collection_message_content_summary_description_at(descriptions, i);
      auto* credential_types = vumo_message_content_summary_description_as_credential(description);
      auto* presentation_types = vumo_message_content_summary_description_as_presentation(description);
      // Compares two truth values: they differ exactly when one of the pointers is null and the
      // other is not. A description must answer as a credential or as a presentation, never both
      // or neither, and the next lines rely on it when they dereference the one that is set.
      EXPECT_NE(credential_types == nullptr, presentation_types == nullptr);
      namespace collections = vumo::interface::collections;
      const auto read = credential_types != nullptr ? collections::credential_types_to_list(*credential_types)
                                                    : collections::presentation_types_to_list(*presentation_types);
      EXPECT_EQ(read, c.lists[i]);
      // One of these two is null, and deleting null does nothing, so no branch is needed.
      delete credential_types;
      delete presentation_types;
      vumo_message_content_summary_description_destroy(description);
    }
    vumo_collection_message_content_summary_description_destroy(descriptions);
  }
}

// ---- anonymous messages ------------------------------------------------------------------------

// A discovery request as the console shows it at login.
message::Content discovery_request() {
  // Filler bytes are enough, since the tests compare ids, flags and encoded forms and do not use
  // the key package. The expiry is a point in time, 300 seconds after the frozen clock, and not a
  // duration. Calling value() throws if the builder refuses, which fails the test that asked.
  message::DiscoveryRequestBuilder builder;
  builder.key_package({Bytes(33, 0xab), Bytes(300, 0x5a), Bytes(40, 0x11)});
  builder.expires(kNow + 300);
  return builder.finish(kNow).value();
}

// Log lines of the whole test process.
std::vector<std::string>& log_lines() {
  // The statics are set up on the first call, which also installs the sink; later calls just
  // return the same vector. A test must therefore call this before the action whose log it wants
  // to see. The lock covers the sink's writes but not the returned reference, so read or clear the
  // lines when no other thread is logging.
  static std::mutex mutex;
  static std::vector<std::string> lines;
  static const bool installed = [] {
    // Clears the logger's state first, so that installing the sink does not depend on what an
    // earlier test in the process set up.
    vumo::core::log::reset_for_tests();
    return vumo::core::log::install_sink(
        [](vumo::core::log::Level level, std::string_view target, std::string_view text) {
          std::lock_guard lock(mutex);
          // Joins level number, target and text with single spaces. Tests compare against this
          // form, for example "2 vumo_sdk::event::anonymous ..." for a rejected text message.
          lines.push_back(std::to_string(static_cast<int>(level)) + " " + std::string(target) + " " + std::string(text));
        },
        vumo::core::log::Level::Trace);
  }();
  (void)installed;
  return lines;
}

TEST_F(ValuesContent2, AnonymousMessageFlagsAndCopies) {
  vumo_message_content content{discovery_request()};
  Anonymous message(vumo_anonymous_message_init(&content));
  // A new message starts without flags, so the bits seen below come from the setter alone.
  EXPECT_EQ(vumo_anonymous_message_flags(message.get()), 0u);
  EXPECT_EQ(Bytes(vumo_anonymous_message_id(message.get()), vumo_anonymous_message_id(message.get()) + 20),
            Bytes(content.content.id().begin(), content.content.id().end()));
  vumo_anonymous_message_set_flags(message.get(), 1);
  // With flag 1 set, asking for 3 fails because bit 2 is missing: all the asked bits must be
  // present, not just one. Asking for 0 succeeds, since nothing is required.
  EXPECT_TRUE(vumo_anonymous_message_has_flags(message.get(), 1));
  EXPECT_FALSE(vumo_anonymous_message_has_flags(message.get(), 3));
  EXPECT_TRUE(vumo_anonymous_message_has_flags(message.get(), 0));
  // Setting replaces and does not add. After 1 and then 2 the result is 2, where combining them
  // would have given 3.
  vumo_anonymous_message_set_flags(message.get(), 2);
  EXPECT_EQ(vumo_anonymous_message_flags(message.get()), 2u);

  // High bits survive the byte form; the content is a copy on both sides.
  vumo_anonymous_message_set_flags(message.get(), 0x8000000000000002u);
  vumo_bytes_buffer* bytes = nullptr;
  ASSERT_EQ(vumo_anonymous_message_encode(message.get(), &bytes), STATUS_OK);
  BytesBuffer owned(bytes);
  vumo_anonymous_message* decoded = nullptr;
  ASSERT_EQ(vumo_anonymous_message_decode(&decoded, owned->bytes.data(), owned->bytes.size()), STATUS_OK);
  Anonymous received(decoded);
  EXPECT_EQ(vumo_anonymous_message_flags(received.get()), 0x8000000000000002u);
  Content copy(vumo_anonymous_message_message_content(received.get()));
  // The message is destroyed before the content is compared. If the content still pointed into it,
  // this order would expose that.
  received.reset();
  EXPECT_EQ(copy->content, content.content);

  // A message id of another length is not handed out without its length.
  message::Chat odd;
  // Eight bytes where callers read twenty. The accessor has no way to report a length, so null is
  // the one answer that does not invite a read past the end.
  odd.header.id = Bytes(8, 1);
  vumo_message_content odd_content{message::Content(odd)};
  Anonymous odd_message(vumo_anonymous_message_init(&odd_content));
  EXPECT_EQ(vumo_anonymous_message_id(odd_message.get()), nullptr);
}

TEST_F(ValuesContent2, AnonymousMessageTextForm) {
  vumo_message_content content{discovery_request()};
  Anonymous message(vumo_anonymous_message_init(&content));
  vumo_string_buffer* out = nullptr;
  ASSERT_EQ(vumo_anonymous_message_encode_as_string(message.get(), &out), STATUS_OK);
  Text text(out);
  const std::string encoded = vumo_string_buffer_ptr(text.get());
  vumo_bytes_buffer* bytes = nullptr;
  ASSERT_EQ(vumo_anonymous_message_encode(message.get(), &bytes), STATUS_OK);
  const std::size_t n = BytesBuffer(bytes)->bytes.size();
  // Base64 without padding: every three bytes give four characters, and a rest of one or two bytes
  // gives two or three more. For 400 bytes that is 4 * 133 = 532 plus 2 for the single byte left
  // over, so 534.
  EXPECT_EQ(encoded.size(), 4 * (n / 3) + (n % 3 == 0 ? 0 : n % 3 + 1));
  // The URL-safe alphabet, with minus and underscore in place of plus and slash. The padding sign
  // is not in it, so this also rules out padding.
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);

  // Fills up to a multiple of four. A length of 534 leaves 2, so two signs are added; the outer
  // remainder turns a fill of 4 into 0 when the length already fits. Decoding must accept both
  // forms.
  const std::string padded = encoded + std::string((4 - encoded.size() % 4) % 4, '=');
  for (const std::string& form : {encoded, padded}) {
    vumo_anonymous_message* decoded = nullptr;
    ASSERT_EQ(vumo_anonymous_message_decode_from_string(&decoded, form.c_str()), STATUS_OK) << form;
    Anonymous owned_decoded(decoded);
    EXPECT_EQ(Bytes(vumo_anonymous_message_id(decoded), vumo_anonymous_message_id(decoded) + 20),
              Bytes(content.content.id().begin(), content.content.id().end()));
  }

  // Empties the list, and installs the sink if this is the first use. Both must happen before the
  // failing decode, or its line would be missed or mixed with others.
  log_lines().clear();
  vumo_anonymous_message* decoded = nullptr;
  // The percent sign is outside the alphabet. The caller gets a status and the log gets exactly
  // one line.
  EXPECT_EQ(vumo_anonymous_message_decode_from_string(&decoded, "ab%cd"), STATUS_MESSAGE_ENCODING_INVALID);
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(log_lines()[0].starts_with("2 vumo_sdk::event::anonymous received invalid base64 message: "))
      << log_lines()[0];
  log_lines().clear();
  // The literal is split because a hex escape takes as many hex digits as follow, so c and d would
  // become part of it. The UTF-8 check comes before base64 decoding, which is why the status
  // differs and nothing is logged.
  EXPECT_EQ(vumo_anonymous_message_decode_from_string(&decoded, "ab\xff" "cd"), STATUS_PARAMETER_INVALID_UTF8);
  EXPECT_TRUE(log_lines().empty());
  // A null pointer is accepted together with length zero. Empty input names no content, and after
  // all these failures the out pointer is still null.
  EXPECT_EQ(vumo_anonymous_message_decode(&decoded, nullptr, 0), STATUS_MESSAGE_CONTENT_UNKNOWN);
  EXPECT_EQ(decoded, nullptr);

  // Only a discovery request has a text or QR form; any content has a byte form.
  message::Chat chat;
  chat.header.id = Bytes(20, 1);
  vumo_message_content chat_content{message::Content(chat)};
  Anonymous chat_message(vumo_anonymous_message_init(&chat_content));
  EXPECT_EQ(vumo_anonymous_message_encode_as_string(chat_message.get(), &out), STATUS_MESSAGE_CONTENT_NOT_SUPPORTED);
  vumo_bytes_buffer* qr = nullptr;
  EXPECT_EQ(vumo_anonymous_message_encode_as_qr(chat_message.get(), &qr, QR_SVG), STATUS_MESSAGE_CONTENT_NOT_SUPPORTED);
  // The same chat that was refused as text and as QR code encodes to bytes, so the refusal
  // concerns the form and not the content.
  EXPECT_EQ(vumo_anonymous_message_encode(chat_message.get(), &bytes), STATUS_OK);
  BytesBuffer chat_bytes(bytes);
}

// Returns what the command writes to standard output. The text is appended by count and not as a C
// string, so NUL bytes in a scanned code are kept. The result is empty if the pipe cannot be
// opened, and the exit status is not passed on, so callers judge by the output.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

TEST_F(ValuesContent2, QrCodeScansBackToTheByteForm) {
  // Both tool paths are compile-time strings, and an empty one means that the tool was not found.
  // The test is then skipped, since nothing else here can read the image.
  if (std::string(VUMO_ZBARIMG).empty() || std::string(VUMO_RSVG_CONVERT).empty()) {
    GTEST_SKIP() << "zbarimg or rsvg-convert is not installed";
  }
  vumo_message_content content{discovery_request()};
  Anonymous message(vumo_anonymous_message_init(&content));
  // A flag is set so that the scan can prove that the whole envelope is in the code, flags
  // included, and not just the content.
  vumo_anonymous_message_set_flags(message.get(), 1);
  vumo_bytes_buffer* out = nullptr;
  ASSERT_EQ(vumo_anonymous_message_encode(message.get(), &out), STATUS_OK);
  // The bytes are copied out before the temporary owner frees the buffer at the end of the
  // statement, after which the same out pointer can be used again.
  const Bytes envelope = BytesBuffer(out)->bytes;
  ASSERT_EQ(vumo_anonymous_message_encode_as_qr(message.get(), &out, QR_SVG), STATUS_OK);
  BytesBuffer svg(out);

  // The process id keeps test processes that run side by side from overwriting each other's
  // images.
  const auto base = std::filesystem::temp_directory_path() / ("values-content2-qr-" + std::to_string(::getpid()));
  // The stream is a temporary, so it is flushed and closed at the end of this statement. The
  // converter on the next line therefore finds a complete file.
  std::ofstream(base.string() + ".svg", std::ios::binary)
      .write(reinterpret_cast<const char*>(svg->bytes.data()), static_cast<std::streamsize>(svg->bytes.size()));
  // The zoom gives each module enough pixels to be recognised, and the white background supplies
  // the contrast and quiet margin that a scanner needs around the code.
  run(std::string(VUMO_RSVG_CONVERT) + " -z 4 -b white -o " + base.string() + ".png " + base.string() + ".svg");
  // The raw option leaves out the symbol type prefix, and the binary setting stops the scanner
  // from converting the payload as text. Both are needed to compare bytes.
  std::string scanned = run(std::string(VUMO_ZBARIMG) + " --nodbus --raw -q --oneshot -Sbinary " + base.string() + ".png");
  std::filesystem::remove(base.string() + ".svg");
  std::filesystem::remove(base.string() + ".png");
  // Drops a line end that the scanner may print after the data, and at most one. The comparison
  // that follows is byte for byte, so anything else added would fail it.
  if (!scanned.empty() && scanned.back() == '\n') scanned.pop_back();
  EXPECT_EQ(Bytes(scanned.begin(), scanned.end()), envelope);

  vumo_anonymous_message* decoded = nullptr;
  ASSERT_EQ(vumo_anonymous_message_decode(&decoded, reinterpret_cast<const std::uint8_t*>(scanned.data()), scanned.size()),
            STATUS_OK);
  Anonymous read(decoded);
  EXPECT_EQ(vumo_anonymous_message_flags(read.get()), 1u);
}

// ---- received messages, notifications and group events --------------------------------------

TEST_F(ValuesContent2, ReceivedMessageAccessors) {
  message::Chat chat;
  chat.header.id = Bytes(20, 6);
  // The recipient is copied whatever its length.
  vumo_message received{{std::nullopt, Bytes(33, 1), Bytes(5, 2), message::Content(chat), Bytes(32, 3), -5, UINT64_MAX}};
  EXPECT_EQ(Bytes(vumo_message_id(&received), vumo_message_id(&received) + 20), Bytes(20, 6));
  EXPECT_EQ(Bytes(vumo_message_message_content_hash(&received), vumo_message_message_content_hash(&received) + 32),
            Bytes(32, 3));
  // Addresses come back as key handles that carry their own length, which is why an unusual length
  // is acceptable here and not for the id or the hash.
  std::unique_ptr<vumo_signing_public_key> from(vumo_message_from_address(&received));
  std::unique_ptr<vumo_signing_public_key> to(vumo_message_to_address(&received));
  EXPECT_EQ(from->bytes, Bytes(33, 1));
  EXPECT_EQ(to->bytes, Bytes(5, 2));
  EXPECT_EQ(vumo_message_timestamp(&received), -5);
  EXPECT_EQ(vumo_message_sequence(&received), UINT64_MAX);
  Content content(vumo_message_message_content(&received));
  EXPECT_EQ(content->content, received.message.content);
  // The message carries no attestation yet, and the accessor says so with null. The next lines add
  // one to the same record.
  EXPECT_EQ(vumo_message_message_integrity(&received), nullptr);

  received.message.attestation = message::proto::Authorization{Bytes(33, 7), message::proto::Authorization::Kind::PlayIntegrity,
                                                              Bytes{9, 9}};
  std::unique_ptr<vumo_platform_attestation> first(vumo_message_message_integrity(&received));
  // Read twice on purpose: each call must give a separate handle, since both owners here will
  // delete what they hold.
  std::unique_ptr<vumo_platform_attestation> second(vumo_message_message_integrity(&received));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first.get(), second.get());
  // The received record and the handle use different enums for the kind, so the accessor has to
  // translate it. The application and the token are carried over unchanged.
  EXPECT_EQ(first->attestation.kind, vumo::core::transport::rpc::AttestationKind::PlayIntegrity);
  EXPECT_EQ(first->attestation.application, Bytes(33, 7));
  EXPECT_EQ(first->attestation.token, (Bytes{9, 9}));

  // Fixed-length values of another length are not handed out without their length.
  message::Chat odd = chat;
  // One byte too many for the id and one too few for the hash below. The exact length is required,
  // so even the longer id is refused and not cut to 20 bytes.
  odd.header.id = Bytes(21, 6);
  received.message.content = odd;
  received.message.content_hash = Bytes(31, 3);
  EXPECT_EQ(vumo_message_id(&received), nullptr);
  EXPECT_EQ(vumo_message_message_content_hash(&received), nullptr);
}

TEST_F(ValuesContent2, NotificationAndGroupEventAccessors) {
  vumo_notification notification{};
  notification.notification.from_address = Bytes(33, 1);
  notification.notification.to_address = Bytes(33, 2);
  notification.notification.summary.id = Bytes(20, 3);
  notification.notification.summary.kind = message::SummaryKind::Chat;
  notification.notification.summary.descriptions = {message::ChatMessageDescription{"hi"}};
  // The summary is a handle of its own, made from the record inside the notification. It must show
  // the same id as the notification does, as both come from that one field.
  Summary summary(vumo_notification_content_summary(&notification));
  EXPECT_EQ(Bytes(vumo_notification_id(&notification), vumo_notification_id(&notification) + 20),
            Bytes(vumo_message_content_summary_id(summary.get()), vumo_message_content_summary_id(summary.get()) + 20));
  EXPECT_EQ(vumo_message_content_summary_type_of(summary.get()), CONTENT_CHAT);
  EXPECT_EQ(std::unique_ptr<vumo_signing_public_key>(vumo_notification_from_address(&notification))->bytes, Bytes(33, 1));
  EXPECT_EQ(std::unique_ptr<vumo_signing_public_key>(vumo_notification_to_address(&notification))->bytes, Bytes(33, 2));
  // Changed after the summary was made. The notification reads its id from the record at each
  // call, so the new length of three bytes turns the answer into null.
  notification.notification.summary.id = Bytes(3, 3);
  EXPECT_EQ(vumo_notification_id(&notification), nullptr);

  // Every address, timestamp and sequence in these records has its own number, so an accessor that
  // returns a neighbouring field or the wrong side of the exchange cannot pass.
  vumo_commit commit{{Bytes(33, 1), Bytes(33, 2), Bytes{}, 11, 12}};
  vumo_proposal proposal{{Bytes(33, 3), Bytes(33, 4), Bytes{}, 13, 14}};
  vumo_welcome welcome{{Bytes(33, 5), Bytes(33, 6), Bytes{}, Bytes{}, 15, 16}};
  // A key package that came without the relay has no recipient. Its recipient accessor gives null
  // where the relayed one below gives a key, and its sequence stays at 0.
  vumo_key_package out_of_band{{Bytes(33, 7), std::nullopt, Bytes{1}, Bytes{2}, std::nullopt, 17, 0}};
  vumo_key_package relayed{{Bytes(33, 8), Bytes(33, 9), Bytes{1}, Bytes{2}, Bytes{3}, 19, 20}};
  // Takes over the new key handle, copies the bytes out and frees it, so each check below stays on
  // one line without a leak. It must not be given null, which is why the missing recipient is
  // compared directly.
  auto key = [](vumo_signing_public_key* made) { return std::unique_ptr<vumo_signing_public_key>(made)->bytes; };
  EXPECT_EQ(key(vumo_commit_from_address(&commit)), Bytes(33, 1));
  EXPECT_EQ(key(vumo_commit_to_address(&commit)), Bytes(33, 2));
  EXPECT_EQ(vumo_commit_timestamp(&commit), 11);
  EXPECT_EQ(vumo_commit_sequence(&commit), 12u);
  EXPECT_EQ(key(vumo_proposal_from_address(&proposal)), Bytes(33, 3));
  EXPECT_EQ(key(vumo_proposal_to_address(&proposal)), Bytes(33, 4));
  EXPECT_EQ(vumo_proposal_timestamp(&proposal), 13);
  EXPECT_EQ(vumo_proposal_sequence(&proposal), 14u);
  EXPECT_EQ(key(vumo_welcome_from_address(&welcome)), Bytes(33, 5));
  EXPECT_EQ(key(vumo_welcome_to_address(&welcome)), Bytes(33, 6));
  EXPECT_EQ(vumo_welcome_timestamp(&welcome), 15);
  EXPECT_EQ(vumo_welcome_sequence(&welcome), 16u);
  EXPECT_EQ(key(vumo_key_package_from_address(&out_of_band)), Bytes(33, 7));
  EXPECT_EQ(vumo_key_package_to_address(&out_of_band), nullptr);
  EXPECT_EQ(vumo_key_package_timestamp(&out_of_band), 17);
  EXPECT_EQ(vumo_key_package_sequence(&out_of_band), 0u);
  EXPECT_EQ(key(vumo_key_package_to_address(&relayed)), Bytes(33, 9));
}

// Does not use the fixture, as no time is read. There is nothing to compare: the test passes if
// none of the calls crashes, which lets C callers release their handles without checking each one
// first.
TEST(ValuesContent2Destroy, NullIsANoOp) {
  vumo_message_content_credential_presentation_request_builder_destroy(nullptr);
  vumo_message_content_credential_presentation_response_builder_destroy(nullptr);
  vumo_message_content_credential_verification_request_builder_destroy(nullptr);
  vumo_message_content_credential_verification_response_builder_destroy(nullptr);
  vumo_message_content_credential_presentation_request_destroy(nullptr);
  vumo_message_content_credential_presentation_response_destroy(nullptr);
  vumo_message_content_credential_verification_request_destroy(nullptr);
  vumo_message_content_credential_verification_response_destroy(nullptr);
  vumo_credential_presentation_detail_destroy(nullptr);
  vumo_credential_presentation_detail_parameter_destroy(nullptr);
  vumo_credential_verification_evidence_destroy(nullptr);
  vumo_credential_verification_parameter_destroy(nullptr);
  vumo_collection_credential_presentation_detail_destroy(nullptr);
  vumo_collection_credential_presentation_detail_parameter_destroy(nullptr);
  vumo_collection_credential_verification_evidence_destroy(nullptr);
  vumo_collection_credential_verification_parameter_destroy(nullptr);
  vumo_message_content_summary_destroy(nullptr);
  vumo_message_content_summary_description_destroy(nullptr);
  vumo_collection_message_content_summary_description_destroy(nullptr);
  vumo_message_content_parameter_value_destroy(nullptr);
  vumo_anonymous_message_destroy(nullptr);
  vumo_notification_destroy(nullptr);
}

}  // namespace
