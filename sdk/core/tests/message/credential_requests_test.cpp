/*
 * Checks the builders for credential requests and response headers, and the readers that turn a
 * received message back into typed values. A builder collects its input and reports what is
 * missing only at finish, which takes the current time and returns the content. The tests then
 * send that content through proto::Content::encode and decode_content and give the result to
 * read_parameters or read_details, as a receiver would. A reader accepts or refuses the whole
 * list: one bad entry makes it return an error.
 */
#include "message/credential_requests.hpp"

#include <gtest/gtest.h>

#include "message/codec.hpp"
#include "test_support.hpp"

namespace vumo::core::message {
namespace {

using testing::bytes_of;
using testing::LogCapture;

// A fixed time passed in by hand, so that expected issue and expiry times can be computed exactly
// without a clock.
constexpr std::int64_t kNow = 1'700'000'000;

TEST(DetailSubject, ReadsOnlyOneObjectOfTexts) {
  struct Case {
    std::string text;
    std::optional<DetailSubject> subject;
  };
  // An empty object is a valid subject with no entries, whereas empty input is refused, so the two
  // are not interchangeable. When a name occurs twice the later value wins. A number or null as a
  // value, or anything but whitespace after the object, refuses the whole text.
  const Case cases[] = {
      {"{}", DetailSubject{}},
      {" \n{\"a\":\"1\",\"b\":\"\"}\t", DetailSubject{{"a", "1"}, {"b", ""}}},
      {"{\"a\":\"1\",\"a\":\"2\"}", DetailSubject{{"a", "2"}}},
      {"", std::nullopt},
      {"[]", std::nullopt},
      {"\"text\"", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"{\"a\":null}", std::nullopt},
      {"{\"a\":\"1\"} {}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_detail_subject(bytes_of(c.text)), c.subject) << c.text;
}

TEST(DetailSubject, WritesCompactTextThatReadsBack) {
  EXPECT_EQ(write_detail_subject({}), "{}");
  const DetailSubject subject{{"quote\"", "line\nbreak"}, {"e", "\xc3\xa9"}};
  // Compares the subject after a round trip and not the text itself, so the test does not depend
  // on how the quote, the line break or the two-byte UTF-8 character is escaped.
  EXPECT_EQ(read_detail_subject(bytes_of(write_detail_subject(subject))), subject);
}

TEST(ResponseHeaderBuilder, NeedsTheAnsweredIdFirstThenANamedStatus) {
  // The status here is the enum number, where 1 to 9 are named. The answered id is checked first,
  // so a builder lacking both reports the missing id.
  struct Case {
    bool response_to;
    std::optional<std::uint8_t> status;
    std::optional<SdkErrorKind> failure;
  };
  const Case cases[] = {
      {false, std::nullopt, SdkErrorKind::MessageResponseResponseToMissing},
      {false, 1, SdkErrorKind::MessageResponseResponseToMissing},
      {true, std::nullopt, SdkErrorKind::MessageResponseStatusMissing},
      {true, 0, SdkErrorKind::MessageResponseStatusMissing},   // unknown counts as none
      {true, 10, SdkErrorKind::MessageResponseStatusMissing},  // names no status
      {true, 200, SdkErrorKind::MessageResponseStatusMissing},
      {true, 1, std::nullopt},
      {true, 9, std::nullopt},
  };
  for (const auto& c : cases) {
    ResponseHeaderBuilder builder;
    // The setters are called only for values the case has, since a builder that was not given a
    // status is a different case from one given 0.
    if (c.response_to) builder.response_to(Bytes(20, 7));
    if (c.status) builder.status(*c.status);
    auto header = builder.finish(kNow);
    if (c.failure) {
      ASSERT_FALSE(header.has_value());
      EXPECT_EQ(header.error().kind(), *c.failure);
    } else {
      ASSERT_TRUE(header.has_value());
      // The header stores the wire number, one below the enum number: 1 is stored as 0 and 9 as 8.
      // response_status shifts it back.
      EXPECT_EQ(header->status, *c.status - 1);
      EXPECT_EQ(response_status(*header), static_cast<ResponseStatus>(*c.status));
      EXPECT_EQ(header->response_to, Bytes(20, 7));
      EXPECT_EQ(header->error_message, "");
      EXPECT_EQ(header->issued, kNow);
      EXPECT_EQ(header->id.size(), kContentIdSize);
    }
  }
}

TEST(CredentialVerificationRequestBuilder, EvidenceNeedsAnIdThenAKey) {
  crypto::aead::Object object;
  object.mime_type = "image/png";
  CredentialVerificationRequestBuilder builder(kNow);
  // Adding the object raises nothing by itself; the missing id comes out at finish. The object has
  // neither id nor key here, which shows that the id is checked first.
  builder.evidence("photo", object);
  EXPECT_EQ(builder.finish(kNow).error().kind(), SdkErrorKind::ObjectIdMissing);

  CredentialVerificationRequestBuilder with_id(kNow);
  object.id = Bytes(32, 1);
  with_id.evidence("photo", object);
  EXPECT_EQ(with_id.finish(kNow).error().kind(), SdkErrorKind::ObjectKeyMissing);

  CredentialVerificationRequestBuilder complete(kNow);
  object.key = Bytes(44, 2);
  // Gives the object its data as well. The request's Object has just an id, a key and a mime type,
  // so the comparison below also shows that the request is complete without the data.
  object.data = Bytes{9, 9};
  complete.evidence("photo", object);
  auto content = complete.finish(kNow);
  ASSERT_TRUE(content.has_value());
  const auto& request = *content->get_if<CredentialVerificationRequest>();
  ASSERT_EQ(request.evidence.size(), 1u);
  EXPECT_EQ(request.evidence[0].id, "photo");
  EXPECT_EQ(request.evidence[0].object, (Object{Bytes(32, 1), Bytes(44, 2), "image/png"}));
}

TEST(CredentialVerificationRequestBuilder, TravelsAndReadsBackWithoutChangingTheBuilder) {
  CredentialVerificationRequestBuilder builder(kNow);
  builder.credential_types({"VerifiableCredential", "EmailCredential"});
  builder.parameter("age", std::int16_t{-2});
  builder.parameter("names", StringArray{{"a", "b"}});
  builder.require_integrity();
  // Finishes five seconds after construction to tell the two times apart: the expiry counts from
  // the constructor's time and the issue time is the one given to finish.
  auto first = builder.finish(kNow + 5);
  auto second = builder.finish(kNow + 5);
  ASSERT_TRUE(first.has_value() && second.has_value());
  // This form of std::equal takes the length from the first id and reads as many bytes from the
  // second, so it relies on both ids having the same size.
  EXPECT_FALSE(std::equal(first->id().begin(), first->id().end(), second->id().begin()));

  const auto& request = *first->get_if<CredentialVerificationRequest>();
  EXPECT_EQ(request.header.expires, kNow + kRequestLifetimeSeconds);
  EXPECT_EQ(request.header.issued, kNow + 5);
  EXPECT_TRUE(request.require_integrity);
  EXPECT_EQ(request.parameters[0].type, 3);
  // As a 16-bit number -2 is 0xfffe, stored low byte first as fe ff. The two bytes are also what
  // marks the value as an int16 when it is read.
  EXPECT_EQ(request.parameters[0].value, (Bytes{0xfe, 0xff}));

  auto decoded = decode_content(kind_code_of(ContentKind::CredentialVerificationRequest), proto::Content::encode(*first));
  ASSERT_TRUE(decoded.has_value());
  // Reads the decoded copy and not the built one, so the typed values are recovered from what was
  // on the wire.
  auto parameters = read_parameters(*decoded->get_if<CredentialVerificationRequest>());
  ASSERT_TRUE(parameters.has_value());
  ASSERT_EQ(parameters->size(), 2u);
  EXPECT_EQ((*parameters)[0].key, "age");
  EXPECT_EQ((*parameters)[0].value, ParameterValue(std::int16_t{-2}));
  EXPECT_EQ((*parameters)[1].value, ParameterValue(StringArray{{"a", "b"}}));
}

TEST(ReadParameters, RefusesTypesAndWidthsThatNameNoValue) {
  const Parameter cases[] = {
      {"wide", Bytes(5, 0), 3},     // no five-byte integer
      {"float", Bytes(2, 0), 5},    // no two-byte float
      {"bool", Bytes{2}, 2},        // neither false nor true
      {"later", Bytes{1}, 8},       // in the schema, but no value kind reads it
      {"unknown", Bytes{1}, 12},    // outside the schema: refused, not read as bytes
      {"negative", Bytes{1}, -1},
  };
  for (const auto& parameter : cases) {
    CredentialVerificationRequest request;
    // A valid bool stands in front of the bad parameter, so the test would also catch a reader
    // that returns the entries it managed to read.
    request.parameters = {Parameter{"fine", Bytes{1}, 2}, parameter};
    auto read = read_parameters(request);
    ASSERT_FALSE(read.has_value()) << parameter.key;
    EXPECT_EQ(read.error().kind(), SdkErrorKind::MessageUnsupportedParameterType);
  }
}

TEST(ReadParameters, LogsAnArrayThatDoesNotDecode) {
  LogCapture::instance().take();
  CredentialVerificationRequest request;
  // Type 7 is the text array. Its bytes announce an element of five bytes (0a05) but only one
  // follows, so the fault lies in the nested encoding and is logged as a Protobuf error.
  request.parameters = {Parameter{"names", Bytes{0x0a, 0x05, 'a'}, 7}};
  EXPECT_FALSE(read_parameters(request).has_value());
  const auto lines = LogCapture::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Warn);
  EXPECT_EQ(lines[0].target, "vumo_sdk::message::credential");
  EXPECT_TRUE(lines[0].text.starts_with("protobuf decode error: ")) << lines[0].text;
}

TEST(CredentialPresentationRequestBuilder, DetailsTravelWithAnEmptySubject) {
  CredentialPresentationRequestBuilder builder(kNow);
  builder.presentation_types({"VerifiablePresentation"});
  builder.detail({"VerifiableCredential", "EmailCredential"}, {PresentationDetailParameter{1, "emailAddress", ""}});
  auto content = builder.finish(kNow);
  ASSERT_TRUE(content.has_value());
  const auto& sent = *content->get_if<CredentialPresentationRequest>();
  // With no subject given, the builder writes the two characters of an empty object and not zero
  // bytes, because the reader refuses zero bytes.
  EXPECT_EQ(sent.details[0].subject, bytes_of("{}"));

  auto decoded = decode_content(kind_code_of(ContentKind::CredentialPresentationRequest), proto::Content::encode(*content));
  ASSERT_TRUE(decoded.has_value());
  auto details = read_details(*decoded->get_if<CredentialPresentationRequest>());
  ASSERT_TRUE(details.has_value());
  EXPECT_EQ(*details, (std::vector<PresentationDetail>{{{"VerifiableCredential", "EmailCredential"},
                                                         {},
                                                         {PresentationDetailParameter{1, "emailAddress", ""}}}}));

  // Works on a copy of the decoded request. The first detail stays valid and only its duplicate
  // loses the subject, so a single bad entry must be enough to refuse the list.
  auto received = *decoded->get_if<CredentialPresentationRequest>();
  received.details.push_back(received.details[0]);
  received.details[1].subject.clear();
  EXPECT_FALSE(read_details(received).has_value());
}

TEST(ReadEvidence, NeedsAnObjectOnEveryEntry) {
  CredentialVerificationRequest request;
  request.evidence = {Evidence{"photo", Object{Bytes{1}, Bytes{2}, "image/png"}}};
  auto items = read_evidence(request);
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ((*items)[0].evidence_type, "photo");
  EXPECT_EQ((*items)[0].object.id, Bytes{1});
  EXPECT_EQ((*items)[0].object.key, Bytes{2});
  // The request holds only the reference to the object, so the reader leaves the data unset and
  // does not pass off an empty buffer as content.
  EXPECT_FALSE((*items)[0].object.data.has_value());
  // On the wire an evidence entry may lack its object, as the optional shows. The reader is
  // stricter and refuses the request, even though the first entry is complete.
  request.evidence.push_back(Evidence{"none", std::nullopt});
  EXPECT_FALSE(read_evidence(request).has_value());
}

}  // namespace
}  // namespace vumo::core::message
