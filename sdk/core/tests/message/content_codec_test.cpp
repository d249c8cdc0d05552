/*
 * Checks the content codec in both directions: encoded bytes must match what protoc reads and
 * writes, and malformed bytes must give the expected error kind and warning. Content goes through
 * proto::Content::encode to bytes and back through decode_content, which is also handed a kind
 * code to say which message the bytes hold. The round-trip test indexes several lists by kind
 * order, so they must stay aligned. Tests that look at warnings share one LogCapture and empty it
 * before the call they check. The remaining tests pin the status, operator and parameter
 * numberings and the pairing request builder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

#include "encoding/hex.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "message/parameter.hpp"
#include "test_support.hpp"

namespace vumo::core::message {
namespace {

using testing::bytes_of;
using testing::LogCapture;

// Message names as protoc knows them, indexed by the numeric value of ContentKind.
// kExpectedFragments and sample_contents() use the same order, so a new kind has to be inserted at
// the same position in all three.
const char* const kWireNames[] = {
    "Chat", "Receipt", "Credential", "Introduction", "DiscoveryRequest", "DiscoveryResponse",
    "SigningRequest", "SigningResponse", "AccountPairingRequest", "AccountPairingResponse",
    "CredentialVerificationRequest", "CredentialVerificationResponse", "CredentialPresentationRequest",
    "CredentialPresentationResponse"};

// A fragment of protoc's text form that shows a kind-specific field landed under its name.
const char* const kExpectedFragments[] = {
    "message: \"hello \\303\\251t\\303\\251\"",
    "delivered: \"\"",
    "credentials: \"{\\\"credential\\\":1}\"",
    "tokens: \"token-2\"",
    "key_package: \"key-package\"",
    "status: RESPONSE_STATUS_BAD_REQUEST",
    "identity_document_operation {",
    "presentations: \"{\\\"p\\\":3}\"",
    "roles: 66",
    "operation: \"op\"",
    "evidence {\n  id: \"none\"\n}",
    "credentials: \"{\\\"c\\\":2}\"",
    "operator: 3",
    "presentations: \"{\\\"vp\\\":1}\""};

// The process id is part of the name so that test processes running at the same time do not
// overwrite each other's files. Within one process the same three names are reused for every kind.
std::string temp_path(const std::string& name) {
  return (std::filesystem::temp_directory_path() / ("vumo-msg-" + std::to_string(::getpid()) + "-" + name))
      .string();
}

// The mode is "decode" or "encode", giving for example --decode=vumo.core.message.wire.Chat. The
// protoc binary and the proto directory come in as macros. The caller appends shell redirections,
// since protoc works on stdin and stdout here.
std::string protoc_command(const std::string& mode, const std::string& type) {
  return std::string(VUMO_PROTOC) + " --proto_path=" + VUMO_MESSAGE_PROTO_DIR + " --" + mode +
         "=vumo.core.message.wire." + type + " content.proto envelope.proto notification.proto";
}

// What a decoded content holds of a built one: in-memory-only fields are not on the wire.
Content as_received(Content content) {
  // The parameter is a copy, so resetting these fields leaves the caller's content as built. A
  // further in-memory-only field has to be reset here too, or the equality check in the round-trip
  // test fails for its kind.
  if (auto* request = content.get_if<CredentialVerificationRequest>()) request->require_integrity = false;
  if (auto* response = content.get_if<SigningResponse>()) response->operations.clear();
  return content;
}

TEST(ContentCodec, EveryKindRoundTripsAndProtocReadsTheSameBytes) {
  auto contents = testing::sample_contents();
  // An ASSERT, because the fixed indexes below and the lookups by order would otherwise read past
  // the end of a list that is too short.
  ASSERT_EQ(contents.size(), kContentKindCount);
  // In-memory-only fields must not reach the wire.
  contents[10].get_if<CredentialVerificationRequest>()->require_integrity = true;
  // Index 7 is SigningResponse and index 10 CredentialVerificationRequest in kind order. Both get
  // non-default local fields, since a default value would be left out of the bytes anyway and
  // prove nothing.
  hashgraph::Operation local;
  local.operation_bytes = bytes_of("local-op");
  contents[7].get_if<SigningResponse>()->operations = {OperationToSign{{Bytes(33, 0), local}, {Bytes(33, 0)}}};

  for (std::size_t order = 0; order < contents.size(); ++order) {
    SCOPED_TRACE(kWireNames[order]);
    const Content& built = contents[order];
    // Ties the position in the list to the kind, which makes the lookups in kWireNames and
    // kExpectedFragments below valid.
    ASSERT_EQ(static_cast<std::size_t>(built.kind()), order);
    const Bytes encoded = proto::Content::encode(built);

    auto decoded = decode_content(kind_code_of(built.kind()), encoded);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().name();
    EXPECT_EQ(*decoded, as_received(built));
    EXPECT_EQ(std::vector<std::uint8_t>(decoded->id().begin(), decoded->id().end()),
              std::vector<std::uint8_t>(built.id().begin(), built.id().end()));
    // The decoded content has lost its in-memory-only fields, yet it must encode to the same
    // bytes. This is what shows that those fields were not written in the first place.
    EXPECT_EQ(proto::Content::encode(*decoded), encoded);

    // protoc decodes our bytes on its own; re-encoding its reading gives our bytes back, so
    // the field order, the omitted defaults and every element agree with the reference.
    const std::string in = temp_path("in.bin"), text = temp_path("text.txt"), out = temp_path("out.bin");
    testing::write_file(in, encoded);
    auto decode = testing::run_command(protoc_command("decode", kWireNames[order]) + " < " + in + " > " + text);
    ASSERT_EQ(decode.status, 0);
    const std::string reading = testing::read_file(text);
    // Re-encoding alone would not notice two fields swapped under each other's names if both have
    // the same type. Finding the fragment in protoc's text ties a value to its field name.
    EXPECT_NE(reading.find(kExpectedFragments[order]), std::string::npos) << reading;
    auto encode = testing::run_command(protoc_command("encode", kWireNames[order]) + " < " + text + " > " + out);
    ASSERT_EQ(encode.status, 0);
    const std::string reencoded = testing::read_file(out);
    // read_file gives a string, so its characters are copied into Bytes before the comparison with
    // the codec's output.
    EXPECT_EQ(Bytes(reencoded.begin(), reencoded.end()), encoded);
    std::filesystem::remove(in);
    std::filesystem::remove(text);
    std::filesystem::remove(out);
  }
}

TEST(ContentCodec, NumberingsFollowTheKindTable) {
  // The same kind has different numbers in different places, and no fixed offset joins them: Chat
  // is 1 on the wire and 2 at the interface, Introduction is 3 and 5, Credential is 14 and 4.
  struct Row {
    ContentKind kind;
    WireContentType wire;
    InterfaceContentType interface_code;
  };
  const Row rows[] = {
      {ContentKind::Chat, 1, 2},
      {ContentKind::Receipt, 2, 3},
      {ContentKind::Credential, 14, 4},
      {ContentKind::Introduction, 3, 5},
      {ContentKind::DiscoveryRequest, 4, 6},
      {ContentKind::DiscoveryResponse, 5, 7},
      {ContentKind::SigningRequest, 12, 14},
      {ContentKind::SigningResponse, 13, 15},
      {ContentKind::AccountPairingRequest, 6, 8},
      {ContentKind::AccountPairingResponse, 7, 9},
      {ContentKind::CredentialVerificationRequest, 8, 10},
      {ContentKind::CredentialVerificationResponse, 9, 11},
      {ContentKind::CredentialPresentationRequest, 10, 12},
      {ContentKind::CredentialPresentationResponse, 11, 13},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.kind));
    EXPECT_EQ(wire_content_type_of(row.kind), row.wire);
    EXPECT_EQ(interface_content_type_of(row.kind), row.interface_code);
    // Goes from the wire number straight to the kind code that decode_content takes. That code is
    // a numbering of its own, not the interface one: SigningRequest has interface code 14, while
    // decode_content reads a signing message under code 8.
    EXPECT_EQ(content_kind_code_from_wire(row.wire), kind_code_of(row.kind));
    EXPECT_EQ(kind_of_code(kind_code_of(row.kind)), row.kind);
  }
  // Wire number 0 names no kind and maps to code 1, which decode_content refuses as
  // MessageContentUnknown.
  EXPECT_EQ(content_kind_code_from_wire(0), 1);
  // Numbers just outside 0 to 14 on both sides, and the largest int32, all collapse to 0 instead
  // of being cast to a type that does not exist. The check on 14 afterwards shows that the upper
  // bound itself is still accepted.
  for (std::int32_t value : {15, -1, 2147483647}) {
    EXPECT_EQ(wire_content_type_from_i32_or_unknown(value), 0);
  }
  EXPECT_EQ(wire_content_type_from_i32_or_unknown(14), 14);
}

// One input for decode_content with its outcome. An error of nullopt means that the bytes must
// decode.
struct DecodeCase {
  const char* name;
  ContentKindCode code;
  std::string hex;
  std::optional<SdkErrorKind> error;
  // The target of the one warning expected, or empty for none.
  const char* log_target;
};

TEST(ContentCodec, DecodeFailureList) {
  const std::string deep_groups = [] {
    // Field 9 is unknown to the message, so the groups are skipped, and the skipping is what has a
    // depth limit. The key byte is 9 * 8 + 3 = 0x4b to open and 9 * 8 + 4 = 0x4c to close.
    std::string hex;
    for (int i = 0; i < 101; ++i) hex += "4b";  // start group, field 9
    for (int i = 0; i < 101; ++i) hex += "4c";  // end group, field 9
    return hex;
  }();
  // Exactly at the limit: 100 nested groups are still skipped without error, while the 101 above
  // are refused. Together the two inputs fix the boundary.
  const std::string allowed_groups = [] {
    std::string hex;
    for (int i = 0; i < 100; ++i) hex += "4b";
    for (int i = 0; i < 100; ++i) hex += "4c";
    return hex;
  }();
  // Most inputs begin with 0a00, an empty header, so that the fault under test is what gets
  // reported and not a missing header. An unknown code or a missing header is refused without a
  // warning; a Protobuf fault gives MessageEncodingInvalid and one warning under the kind's
  // target. The bytes c328 fail in field 2, which is text, but pass in field 3, which is raw
  // bytes.
  const DecodeCase cases[] = {
      {"code 0", 0, "0a00", SdkErrorKind::MessageContentUnknown, ""},
      {"code 1", 1, "0a00", SdkErrorKind::MessageContentUnknown, ""},
      {"code 16", 16, "0a00", SdkErrorKind::MessageContentUnknown, ""},
      {"empty bytes", 2, "", SdkErrorKind::MessageHeaderMissing, ""},
      {"empty bytes, response", 15, "", SdkErrorKind::MessageHeaderMissing, ""},
      {"fields without header", 6, "1203616263", SdkErrorKind::MessageHeaderMissing, ""},
      {"header only", 7, "0a00", std::nullopt, ""},
      {"chat text not UTF-8", 2, "0a001202c328", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::chat"},
      {"same bytes in referencing", 2, "0a001a02c328", std::nullopt, ""},
      {"object mime not UTF-8", 2, "0a00220a1a08c0c1c2c3c4c5c6c7", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::chat"},
      {"unterminated varint", 3, "0a00488080808080808080808001", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::receipt"},
      {"varint cut by end of input", 8, "0a0010", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::signing"},
      {"key above 2^32-1", 4, "0a008080808010", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::credential"},
      {"wire type 6", 5, "0a004e", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::introduction"},
      {"wire type 7", 6, "0a004f", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::discovery"},
      {"field number 0", 10, "0a000000", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::account"},
      {"known field, wrong wire type", 10, "0a001001", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::account"},
      {"header as varint", 2, "0800", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::chat"},
      {"issued as bytes", 2, "0a021200", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::chat"},
      {"length past the end", 3, "0a00120541", SdkErrorKind::MessageEncodingInvalid, "vumo_sdk::message::receipt"},
      {"nested message overruns its length", 2, "0a020a05aaaaaa", SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::chat"},
      {"groups nested 101 deep", 2, "0a00" + deep_groups, SdkErrorKind::MessageEncodingInvalid,
       "vumo_sdk::message::chat"},
      {"groups nested 100 deep", 2, "0a00" + allowed_groups, std::nullopt, ""},
      {"unknown field 9, every wire type", 9, "0a004801490102030405060708" "4a00" "4b4c" "4d01020304", std::nullopt,
       ""},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Throws away lines left by earlier cases or tests, so that the count below belongs to this
    // decode alone.
    LogCapture::instance().take();
    auto bytes = encoding::hex_decode(test_case.hex);
    ASSERT_TRUE(bytes.has_value());
    auto result = decode_content(test_case.code, *bytes);
    if (test_case.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().kind(), *test_case.error) << result.error().name();
    } else {
      // Reading error() in the streamed text is fine here because it runs only when the result
      // holds no value.
      EXPECT_TRUE(result.has_value()) << result.error().name();
    }
    auto lines = LogCapture::instance().take();
    if (*test_case.log_target == '\0') {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, log::Level::Warn);
      EXPECT_EQ(lines[0].target, test_case.log_target);
      // Only the common prefix is compared here; the full wording, with the path to the field, is
      // pinned in FailureTextNamesThePath.
      EXPECT_TRUE(lines[0].text.starts_with("protobuf decode error: failed to decode Protobuf message: "))
          << lines[0].text;
    }
  }
}

TEST(ContentCodec, FailureTextNamesThePath) {
  LogCapture::instance().take();
  // A chat attachment whose mime is not UTF-8.
  auto result = decode_content(2, *encoding::hex_decode("0a00220a1a08c0c1c2c3c4c5c6c7"));
  ASSERT_FALSE(result.has_value());
  auto lines = LogCapture::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  // The path runs from the innermost field outwards: first the field that failed, then the field
  // that holds its message.
  EXPECT_EQ(lines[0].text,
            "protobuf decode error: failed to decode Protobuf message: Object.mime: Chat.attachments: "
            "invalid string value: data is not UTF-8 encoded");
  // The credential kind's message is named "Credential" in the texts.
  result = decode_content(4, *encoding::hex_decode("0a001001"));
  lines = LogCapture::instance().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text,
            "protobuf decode error: failed to decode Protobuf message: Credential.credentials: "
            "invalid wire type: Varint (expected LengthDelimited)");
}

TEST(ContentCodec, HeaderOccurringTwiceIsMerged) {
  // First header: id "a", issued 5; second: issued 7 only.
  auto result = decode_content(2, *encoding::hex_decode("0a050a016110050a021007"));
  ASSERT_TRUE(result.has_value());
  const auto& chat = *result->get_if<Chat>();
  EXPECT_EQ(chat.header.id, bytes_of("a"));
  EXPECT_EQ(chat.header.issued, 7);
}

TEST(ContentCodec, EncodingFollowsTheByteRules) {
  struct Case {
    const char* name;
    Content content;
    std::string hex;
  };
  // Plain fields at their default value are omitted, but the header and the elements of a list are
  // written even when empty, as 0a00 and 1200 show; otherwise an element would vanish from the
  // list. A negative int32 is sign-extended to 64 bits, so -1 takes ten varint bytes and the
  // header is 1 + 10 = 0x0b bytes long.
  const Case cases[] = {
      {"chat with nothing but its header", Chat{}, "0a00"},
      {"receipt with one empty delivered id", Receipt{{}, {Bytes{}}, {}}, "0a001200"},
      {"object with all fields empty", Chat{{}, "", {}, {Object{}}}, "0a002200"},
      {"evidence without object, evidence with id-only object",
       CredentialVerificationRequest{{}, {}, {}, {Evidence{"e", std::nullopt}, Evidence{"", Object{Bytes{1}, {}, ""}}},
                                     {}, false},
       "0a0022030a0165" "220512030a0101"},
      {"signing request with liveness", SigningRequest{{}, 1, {}}, "0a001001"},
      {"signing payload without one-of", SigningRequest{{}, 0, {SigningPayload{}}}, "0a001a00"},
      {"bytes parameter with empty value", CredentialVerificationRequest{{}, {}, {}, {}, {Parameter{"k", {}, 0}}, false},
       "0a002a030a016b"},
      {"response status 8", DiscoveryResponse{ResponseHeader{{}, 0, {}, 8, ""}}, "0a022008"},
      {"response status 0 is absent", DiscoveryResponse{ResponseHeader{}}, "0a00"},
      {"negative int is ten bytes", DiscoveryResponse{ResponseHeader{{}, 0, {}, -1, ""}},
       "0a0b20ffffffffffffffffff01"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    EXPECT_EQ(encoding::hex_encode(proto::Content::encode(test_case.content)), test_case.hex);
    // The hex check fixes the bytes and this one the meaning: omitted fields must come back as the
    // defaults they were omitted for.
    auto back = decode_content(kind_code_of(test_case.content.kind()), proto::Content::encode(test_case.content));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, test_case.content);
  }
}

TEST(ContentCodec, ResponseStatusNeverReadsAnUnknownNumberAsSuccess) {
  // Enum values are one above the wire numbers, because 0 in the enum is Unknown: wire 0 reads as
  // 1 and wire 8 as 9.
  for (std::int32_t number = 0; number <= 8; ++number) {
    EXPECT_EQ(static_cast<int>(response_status(ResponseHeader{{}, 0, {}, number, ""})), number + 1);
  }
  // 9 is the first number past the table. Adding one to -1 would also give 0, but 9 and 1000 need
  // a real range check to end up as Unknown.
  for (std::int32_t number : {9, -1, 1000}) {
    AccountPairingResponse response;
    response.header.status = number;
    EXPECT_EQ(account_pairing_response_status(response), ResponseStatus::Unknown) << number;
  }
  // Unknown is written as -1, which reads back as unknown, not as OK.
  DiscoveryResponse response{ResponseHeader{}};
  // Zero would not do as the number for Unknown: it is left out of the bytes and reads back as the
  // first named status.
  response.header.status = response_status_number(ResponseStatus::Unknown);
  auto back = decode_content(7, proto::Content::encode(response));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(response_status(back->get_if<DiscoveryResponse>()->header), ResponseStatus::Unknown);
  EXPECT_EQ(response_status_number(ResponseStatus::Conflict), 8);
}

TEST(ContentCodec, ComparisonOperatorOutsideTheTableIsUnknown) {
  // Unlike the response status, this numbering has no shift, so 0 is a real operator. Numbers
  // outside 0 to 5 therefore need nullopt to be told apart from it.
  for (std::int32_t number = 0; number <= 5; ++number) {
    EXPECT_EQ(comparison_operator({number, "", ""}), static_cast<ComparisonOperator>(number));
  }
  EXPECT_EQ(comparison_operator({6, "", ""}), std::nullopt);
  EXPECT_EQ(comparison_operator({-1, "", ""}), std::nullopt);
}

TEST(ContentCodec, ParameterValuesRoundTripAndUnknownEncodingsAreRefused) {
  // The integers are picked so that a narrower or wrongly signed read changes them: -300 does not
  // fit int8, -70000 does not fit int16, 250 exceeds the int8 maximum, and 1 << 63 exceeds the
  // int64 maximum.
  const ParameterValue values[] = {
      Bytes{1, 2}, std::string("text"), true, false, std::int8_t{-2}, std::int16_t{-300},
      std::int32_t{-70000}, std::int64_t{-5000000000}, std::uint8_t{250}, std::uint16_t{65000},
      std::uint32_t{4000000000}, std::uint64_t{1} << 63, 1.5f, -2.25, ByteArray{{Bytes{}, Bytes{9}}},
      StringArray{{"a", ""}}};
  for (const auto& value : values) {
    SCOPED_TRACE(value.index());
    auto parameter = make_parameter("name", value);
    // Through the wire and back, then read as its typed value.
    CredentialVerificationRequest request{{}, {}, {}, {}, {parameter}, false};
    // Code 12 is CredentialVerificationRequest, the message used here to carry the parameter.
    auto decoded = decode_content(12, proto::Content::encode(request));
    ASSERT_TRUE(decoded.has_value());
    auto read = read_parameter(decoded->get_if<CredentialVerificationRequest>()->parameters.at(0));
    ASSERT_TRUE(read.has_value());
    // Type 3 covers all signed widths, so the number of value bytes has to bring back the exact
    // integer type that went in, not just an equal number.
    EXPECT_EQ(*read, value);
  }
  // Integers are stored with the low byte first, so 0x0102 becomes 02 01.
  EXPECT_EQ(make_parameter("b", std::int16_t{0x0102}).value, (Bytes{0x02, 0x01}));
  EXPECT_EQ(make_parameter("b", true).type, 2);

  // Entries are key, value, type. Each fails either on its type number or on bytes that do not fit
  // a valid type, for example 0a05, which announces five bytes with none following. All of them
  // report the same error kind.
  const Parameter refused[] = {
      {"unknown type", {1}, 8},         {"negative type", {1}, -1},   {"signed width 3", {1, 2, 3}, 3},
      {"unsigned width 0", {}, 4},      {"float width 2", {1, 2}, 5}, {"bool byte 2", {2}, 2},
      {"string not UTF-8", {0xff}, 1},  {"broken array", {0x0a, 0x05}, 6},
  };
  for (const auto& parameter : refused) {
    SCOPED_TRACE(parameter.key);
    auto read = read_parameter(parameter);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), SdkErrorKind::MessageUnsupportedParameterType);
  }
}

TEST(ContentCodec, AccountPairingRequestBuilder) {
  AccountPairingRequestBuilder builder;
  builder.roles(66);
  builder.expires(1800000000);
  // The address is checked when finish is called, not earlier. The failed call does not use up the
  // builder, which goes on to succeed with the same roles and expiry.
  auto missing = builder.finish(1700000000);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SdkErrorKind::MessageAddressMissing);

  builder.address(Bytes(33, 1));
  builder.address(Bytes(33, 7));  // replaces the first
  auto first = builder.finish(1700000000);
  // finish can be called again: the content gets a fresh id each time, while the address stays in
  // the builder for the next call.
  auto second = builder.finish(1700000001);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const auto& a = *first->get_if<AccountPairingRequest>();
  const auto& b = *second->get_if<AccountPairingRequest>();
  EXPECT_EQ(a.header.id.size(), kContentIdSize);
  EXPECT_NE(a.header.id, b.header.id);
  EXPECT_EQ(a.address, Bytes(33, 7));
  EXPECT_EQ(b.address, a.address);
  EXPECT_EQ(a.roles, 66u);
  EXPECT_EQ(a.header.expires, 1800000000);
  // The issue time comes from the argument of finish and the expiry from the builder, so a later
  // finish does not extend the expiry.
  EXPECT_EQ(a.header.issued, 1700000000);
}

}  // namespace
}  // namespace vumo::core::message
