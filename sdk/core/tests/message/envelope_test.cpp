/*
 * Checks the outer envelope: how it is written and read, how its content type selects the kind of
 * the inner content, and which text a failed decode gives. Decoding takes two steps.
 * proto::Message::decode reads the envelope and keeps the content as raw bytes; read_envelope then
 * maps the type number to a kind code and calls decode_content. An unknown type number therefore
 * does not fail the first step, only the second.
 */
#include <gtest/gtest.h>

#include "encoding/hex.hpp"
#include "message/codec.hpp"
#include "message/envelope.hpp"
#include "test_support.hpp"

namespace vumo::core::message {
namespace {

using proto::Authorization;
using testing::bytes_of;

// Dereferences without a check, so it is meant for literals in these tests that are known to be
// valid hex.
Bytes hex(std::string_view text) { return *encoding::hex_decode(text); }

// The reading order every receiver follows.
Result<Content> read_envelope(const proto::Message& envelope) {
  // A number outside the table becomes 0, then code 1, which decode_content refuses. So 14 ends as
  // Credential, while 15 goes to 0, to 1 and to MessageContentUnknown.
  return decode_content(content_kind_code_from_wire(wire_content_type_from_i32_or_unknown(envelope.content_type)),
                        envelope.content);
}

TEST(Envelope, EmptyBytesAreAllDefaultsAndNameNoKind) {
  auto envelope = proto::Message::decode({});
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(*envelope, proto::Message{});
  // The content is empty too, but the kind is looked at first, so the error is an unknown content
  // and not a missing header.
  auto content = read_envelope(*envelope);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().kind(), SdkErrorKind::MessageContentUnknown);
}

TEST(Envelope, SentEnvelopeRoundTripsWithAttestations) {
  const Content content = DiscoveryResponse{ResponseHeader{Bytes(20, 1), 5, Bytes(20, 2), 0, ""}};
  proto::Message envelope;
  envelope.content_type = wire_content_type_of(content);
  envelope.content = proto::Content::encode(content);
  // Covers the three states of an entry: a member with a token, a member with an empty token, and
  // no member. The last two have the same empty credential and differ only in kind.
  envelope.authorization = {
      Authorization{Bytes(33, 0), Authorization::Kind::PlayIntegrity, bytes_of("token")},
      Authorization{Bytes(33, 1), Authorization::Kind::DeviceCheck, Bytes{}},  // empty token: member of length 0
      Authorization{Bytes(33, 2), Authorization::Kind::None, Bytes{}},
  };
  const Bytes encoded = envelope.encode();
  // 16 is 0x10, the key of field 2 as a varint. Had the default version been written, the first
  // byte would be 08.
  EXPECT_EQ(encoded.front(), 16);  // no version: content_type comes first
  auto decoded = proto::Message::decode(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, envelope);
  auto read = read_envelope(*decoded);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, content);
  // The entry without member is its address alone; the empty token still writes its member.
  const std::string text = encoding::hex_encode(encoded);
  // An address takes 2 + 33 = 35 bytes, 0x23. The empty token adds 1a00, which makes 37, or 0x25.
  // Flags would follow the entries but are omitted at 0, so the text ends with the last entry.
  EXPECT_NE(text.find("2225" "0a21" + encoding::hex_encode(Bytes(33, 1)) + "1a00"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("2223" "0a21" + encoding::hex_encode(Bytes(33, 2)))) << text;
}

TEST(Envelope, ContentTypeMapping) {
  struct Row {
    std::int32_t content_type;
    std::optional<ContentKind> kind;
  };
  const Row rows[] = {{14, ContentKind::Credential}, {12, ContentKind::SigningRequest},
                      {6, ContentKind::AccountPairingRequest}, {0, std::nullopt}, {15, std::nullopt},
                      {-1, std::nullopt}, {2147483647, std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.content_type);
    proto::Message envelope;
    envelope.content_type = row.content_type;
    // An empty header is enough for the kinds listed, so the outcome depends on the content type
    // alone.
    envelope.content = hex("0a00");
    auto decoded = proto::Message::decode(envelope.encode());
    ASSERT_TRUE(decoded.has_value());
    // The envelope keeps the number as received, even 15 or -1; turning it into "unknown" is left
    // to read_envelope.
    EXPECT_EQ(decoded->content_type, row.content_type);
    auto content = read_envelope(*decoded);
    if (row.kind) {
      ASSERT_TRUE(content.has_value());
      EXPECT_EQ(content->kind(), *row.kind);
    } else {
      ASSERT_FALSE(content.has_value());
      EXPECT_EQ(content.error().kind(), SdkErrorKind::MessageContentUnknown);
    }
  }
}

TEST(Envelope, RepeatedAndMergedFields) {
  // content twice: the second wins; version and flags read as given.
  auto decoded = proto::Message::decode(hex("0807" "1a0161" "1a0162" "2805"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->content, bytes_of("b"));
  EXPECT_EQ(decoded->version, 7);
  EXPECT_EQ(decoded->flags, 5u);

  // Play Integrity then DeviceCheck: only DeviceCheck is held.
  decoded = proto::Message::decode(hex("2207" "12030a0161" "1a00"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->authorization.size(), 1u);
  EXPECT_EQ(decoded->authorization[0].kind, Authorization::Kind::DeviceCheck);
  // The two kinds share one credential field, so switching the member must also drop the token "a"
  // read before.
  EXPECT_TRUE(decoded->authorization[0].credential.empty());

  // Play Integrity twice is merged: the later token replaces the earlier.
  decoded = proto::Message::decode(hex("220a" "12030a0161" "12030a0162" "2200"));
  ASSERT_TRUE(decoded.has_value());
  ASSERT_EQ(decoded->authorization.size(), 2u);
  EXPECT_EQ(decoded->authorization[0].kind, Authorization::Kind::PlayIntegrity);
  EXPECT_EQ(decoded->authorization[0].credential, bytes_of("b"));
  EXPECT_EQ(decoded->authorization[1], Authorization{});

  // A field the schema does not have is skipped whatever its valid wire type.
  for (const char* unknown : {"3001", "310102030405060708", "3200", "3334", "3501020304"}) {
    EXPECT_TRUE(proto::Message::decode(hex(std::string("1001") + unknown)).has_value()) << unknown;
  }
}

TEST(Envelope, DecodeFailuresNameTheirPath) {
  struct Case {
    const char* hex;
    const char* text;
  };
  // The path is listed from the innermost field outwards. In 220412020a05 the credential announces
  // five bytes with none left, two messages down, so three fields are named. A bad key such as 0e
  // or 00 belongs to no field and gets no path.
  const Case cases[] = {
      {"2005", "failed to decode Protobuf message: Message.authorization: invalid wire type: Varint (expected "
               "LengthDelimited)"},
      {"22020a05", "failed to decode Protobuf message: Authorization.application_address: Message.authorization: "
                   "buffer underflow"},
      {"1a05", "failed to decode Protobuf message: Message.content: buffer underflow"},
      {"10ffffffffffffffffffff01", "failed to decode Protobuf message: Message.content_type: invalid varint"},
      {"0e", "failed to decode Protobuf message: invalid wire type value: 6"},
      {"00", "failed to decode Protobuf message: invalid tag value: 0"},
      {"220412020a05", "failed to decode Protobuf message: PlayIntegrity.credential: Authorization.play_integrity: "
                       "Message.authorization: buffer underflow"},
  };
  for (const auto& test_case : cases) {
    auto decoded = proto::Message::decode(hex(test_case.hex));
    ASSERT_FALSE(decoded.has_value()) << test_case.hex;
    EXPECT_EQ(decoded.error().text, test_case.text);
  }
}

}  // namespace
}  // namespace vumo::core::message
