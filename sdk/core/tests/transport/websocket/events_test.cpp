// Relay events: what the builders write (read back independently with flatc) and what the
// inbound checks accept and refuse.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "crypto/pow.hpp"
#include "crypto/primitives.hpp"
#include "relay_frames.hpp"
#include "time/ntp.hpp"
#include "token/token.hpp"
#include "transport/websocket/events.hpp"

namespace vumo::core::transport::websocket {
namespace {

using json = nlohmann::json;
using keypair::SigningKeyPair;
using namespace testing;

// flatc's own reading of `bytes` as a `root` table.
json flatc_json(const Bytes& bytes, const std::string& root) {
  // The process id separates test processes running at the same time, and the counter separates
  // calls within one process.
  static int counter = 0;
  const auto directory = std::filesystem::temp_directory_path() /
                         ("relay-events-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  std::filesystem::create_directories(directory);
  const auto input = directory / "event.bin";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // flatc opens the file.
  std::ofstream(input, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // --raw-binary accepts a buffer without a file identifier, and --strict-json quotes the field
  // names so that nlohmann can parse them. Defaults are not requested, so a field missing from the
  // buffer is missing from the JSON too, which the contains() checks in the tests rely on.
  const std::string command = std::string(VUMO_FLATC) + " --json --raw-binary --strict-json" +
                              " --root-type vumo.relay." + root + " -o " + directory.string() + " " +
                              VUMO_RELAY_SCHEMA_FILE + " -- " + input.string() + " 2>&1";
  const int status = std::system(command.c_str());
  EXPECT_EQ(status, 0) << command;
  // flatc names its output after the input's stem, so event.bin becomes event.json.
  std::ifstream output(directory / "event.json");
  json parsed = json::parse(output);
  std::filesystem::remove_all(directory);
  return parsed;
}

// flatc prints a byte vector as an array of numbers. Nested tables are stored as such vectors, so
// a test turns one back into bytes and passes it to flatc_json again with the inner table's name.
Bytes bytes_of(const json& array) { return array.get<Bytes>(); }

// Only the version and type bytes are set and the rest stays zero. The decode result is
// dereferenced unchecked, so decode has to accept such a token for these tests to work.
token::Token make_token(token::WireType type) {
  Bytes bytes(token::kHeaderSize + 64, 0);
  bytes[0] = token::kTokenVersion;
  bytes[1] = static_cast<std::uint8_t>(type);
  return *token::Token::decode(bytes);
}

TEST(RelayEvents, EveryPayloadKindHasItsDisplayName) {
  // 5 is the first value after the named kinds and 255 the largest a byte holds, so both ends of
  // the unnamed range are tried.
  const std::vector<std::pair<int, std::string>> names = {
      {0, "commit"}, {1, "welcome"}, {2, "message"}, {3, "proposal"}, {4, "key package"}, {5, "unknown"}, {255, "unknown"}};
  for (const auto& [type, name] : names) EXPECT_EQ(payload_type_display(static_cast<std::uint8_t>(type)), name);
}

// Peels the event layer by layer: ProtocolEvent holds ProtocolMessage, which holds
// ProtocolPayload, which holds MessageBody. Each is a separate buffer inside the previous one's
// byte vector.
TEST(RelayEvents, MessageEventCarriesThePayloadUnchangedAndItsSignatures) {
  const auto sender = SigningKeyPair::generate();
  const auto recipient = SigningKeyPair::generate().public_key;
  const Bytes message = {10, 20, 30};
  const auto payload = encode_payload(sender, recipient, 7, message);
  ASSERT_TRUE(payload.has_value());

  const auto bearer = make_token(token::WireType::Bearer);
  const auto event = build_message_event(std::vector{bearer}, sender, *payload);
  ASSERT_TRUE(event.has_value());
  const auto root = flatc_json(event->bytes, "ProtocolEvent");
  EXPECT_EQ(root["version"], 1);
  EXPECT_EQ(root["type_"], 3);
  EXPECT_EQ(bytes_of(root["id"]), event->id);
  EXPECT_EQ(event->id.size(), 20u);

  const auto content = flatc_json(bytes_of(root["content"]), "ProtocolMessage");
  EXPECT_EQ(bytes_of(content["payload"]), *payload);
  EXPECT_FALSE(content.contains("pow"));
  ASSERT_EQ(content["signatures"].size(), 2u);
  EXPECT_FALSE(content["signatures"][0].contains("type_"));  // type 0 is not written
  EXPECT_FALSE(content["signatures"][0].contains("signer"));
  // The signature is checked against the payload exactly as encode_payload returned it, so
  // encoding the payload again while building the event could break it.
  EXPECT_TRUE(keypair::verify_signature(sender.public_key, *payload, bytes_of(content["signatures"][0]["signature"])));
  // A token travels in the signature list as an entry of type 1, after the sender's own signature,
  // with the token's bytes in the signature field.
  EXPECT_EQ(content["signatures"][1]["type_"], 1);
  EXPECT_EQ(bytes_of(content["signatures"][1]["signature"]), bearer.bytes());

  const auto decoded = flatc_json(*payload, "ProtocolPayload");
  EXPECT_EQ(decoded["type_"], 2);
  EXPECT_EQ(decoded["sequence"], 7);
  // encode_payload stamped the time before several flatc processes ran, so the comparison allows
  // five seconds.
  EXPECT_NEAR(decoded["timestamp"].get<std::int64_t>(), time::ntp::network_now_unix_seconds(), 5);
  EXPECT_EQ(bytes_of(decoded["sender"]), sender.public_key);
  EXPECT_EQ(bytes_of(decoded["recipient"]), recipient);
  EXPECT_EQ(bytes_of(flatc_json(bytes_of(decoded["content"]), "MessageBody")["message"]), message);
}

TEST(RelayEvents, OnlyBearerAndPresentedTokensTravelWithAMessage) {
  const auto sender = SigningKeyPair::generate();
  // The one-byte payload is not a valid ProtocolPayload, yet the event is built: the builder
  // checks the token's type but does not parse what it signs.
  EXPECT_TRUE(build_message_event(std::vector{make_token(token::WireType::Presented)}, sender, Bytes{1}).has_value());
  EXPECT_EQ(build_message_event(std::vector{make_token(token::WireType::Subscription)}, sender, Bytes{1}).error(),
            SdkErrorKind::WebsocketTokenUnsupported);
}

// The authenticator gets a key pair but no registration token. The identity_token field must then
// be present and empty, not left out.
TEST(RelayEvents, AuthenticateWithoutRegistrationTokenCarriesAnEmptyOneAndIsBoundToItsId) {
  token::Authenticator authenticator;
  const auto identity = SigningKeyPair::generate();
  authenticator.set_keypair(identity);
  const auto event = build_authenticate_event(authenticator);
  ASSERT_TRUE(event.has_value());
  const auto root = flatc_json(event->bytes, "ProtocolEvent");
  EXPECT_EQ(root["type_"], 6);
  const auto content = flatc_json(bytes_of(root["content"]), "ProtocolAuthenticate");
  ASSERT_TRUE(content.contains("identity_token"));
  EXPECT_TRUE(content["identity_token"].empty());
  const Bytes token = bytes_of(content["token"]);
  ASSERT_EQ(token.size(), token::kAuthenticationTokenSize);
  // The token holds the SHA3-256 of the event id in its bytes 42 to 73, which ties it to this one
  // event. The size is asserted first because std::equal reads 32 bytes from that position.
  const auto bound = crypto::sha3_256(event->id);
  EXPECT_TRUE(std::equal(bound.begin(), bound.end(), token.begin() + 42));

  // The same authenticator must produce a new id each time; otherwise two events would carry the
  // same binding.
  const auto other = build_authenticate_event(authenticator);
  EXPECT_NE(other->id, event->id);
}

TEST(RelayEvents, SubscribeEventSignsEveryEntryAndAsksFiveSecondsBeforeTheOffset) {
  const auto first_key = SigningKeyPair::generate();
  const auto second_key = SigningKeyPair::generate();
  const auto third_key = SigningKeyPair::generate();
  const auto inbox = SigningKeyPair::generate().public_key;
  // The last value of each entry is the offset, and five is subtracted from it: 1000 becomes 995,
  // 3 becomes -2 and 5 becomes 0. The second entry differs in that its key is not the inbox's, and
  // it carries a token.
  std::vector<Subscription> list = {
      {std::nullopt, first_key.public_key, first_key, 0, 1000},
      {make_token(token::WireType::Subscription), inbox, second_key, 0, 3},
      {std::nullopt, third_key.public_key, third_key, 0, 5},
  };
  const auto event = build_subscribe_events(list);
  ASSERT_TRUE(event.has_value());
  const auto root = flatc_json(event->bytes, "ProtocolEvent");
  EXPECT_EQ(root["type_"], 2);
  const auto entries = flatc_json(bytes_of(root["content"]), "ProtocolSubscribe")["subscriptions"];
  ASSERT_EQ(entries.size(), 3u);

  std::vector<json> details;
  for (const auto& entry : entries) details.push_back(flatc_json(bytes_of(entry["details"]), "ProtocolSubscriptionDetails"));
  EXPECT_EQ(bytes_of(details[0]["inbox"]), first_key.public_key);
  EXPECT_EQ(details[0]["offset"], 995);
  // The result is signed and is not clamped at zero.
  EXPECT_EQ(details[1]["offset"], -2);
  EXPECT_FALSE(details[2].contains("offset"));  // 0 is not written
  // The entries of one event share a single timestamp.
  EXPECT_EQ(details[0]["timestamp"], details[1]["timestamp"]);

  ASSERT_EQ(entries[0]["signatures"].size(), 1u);
  // The signer is left out when the signing key is the inbox itself. The second entry below names
  // it, because there the verifying key cannot be read from the inbox.
  EXPECT_FALSE(entries[0]["signatures"][0].contains("signer"));
  EXPECT_TRUE(keypair::verify_signature(first_key.public_key, bytes_of(entries[0]["details"]),
                                        bytes_of(entries[0]["signatures"][0]["signature"])));
  ASSERT_EQ(entries[1]["signatures"].size(), 2u);
  EXPECT_EQ(bytes_of(entries[1]["signatures"][0]["signer"]), second_key.public_key);
  EXPECT_TRUE(keypair::verify_signature(second_key.public_key, bytes_of(entries[1]["details"]),
                                        bytes_of(entries[1]["signatures"][0]["signature"])));
  EXPECT_EQ(entries[1]["signatures"][1]["type_"], 1);
  EXPECT_EQ(bytes_of(entries[1]["signatures"][1]["signature"]), list[1].token->bytes());

  // The rule is the reverse of the one for messages: a subscription token is accepted here and a
  // bearer token refused. One unsuitable entry fails the whole list.
  list[1].token = make_token(token::WireType::Bearer);
  EXPECT_EQ(build_subscribe_events(list).error(), SdkErrorKind::WebsocketTokenUnsupported);
}

TEST(RelayEvents, OpenCarriesAProofOfWorkOverTheSignedDetailsAndCloseDoesNot) {
  const auto inbox = SigningKeyPair::generate();
  const auto open = flatc_json(build_open_event(inbox)->bytes, "ProtocolEvent");
  EXPECT_EQ(open["type_"], 4);
  const auto content = flatc_json(bytes_of(open["content"]), "ProtocolOpen");
  const Bytes details = bytes_of(content["details"]);
  EXPECT_EQ(bytes_of(flatc_json(details, "ProtocolInboxDetails")["inbox"]), inbox.public_key);
  // A nonce of 0 is the default and would not be written, so a missing field is read as 0.
  const auto nonce = content.value("nonce", std::uint64_t{0});
  Bytes hashed = details;
  // The nonce is appended as eight bytes, lowest first: 0x0102 adds 02 01 and then six zero bytes.
  // The hash covers the details followed by these bytes.
  for (int i = 0; i < 8; ++i) hashed.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
  const auto expected = crypto::sha3_256(hashed);
  EXPECT_EQ(bytes_of(content["hash"]), Bytes(expected.begin(), expected.end()));
  EXPECT_FALSE(content["signature"].contains("signer"));
  // The signature covers the details alone, without the nonce.
  EXPECT_TRUE(keypair::verify_signature(inbox.public_key, details, bytes_of(content["signature"]["signature"])));

  const auto close = flatc_json(build_close_event(inbox)->bytes, "ProtocolEvent");
  EXPECT_EQ(close["type_"], 5);
  const auto close_content = flatc_json(bytes_of(close["content"]), "ProtocolClose");
  EXPECT_FALSE(close_content.contains("hash"));
  EXPECT_TRUE(keypair::verify_signature(inbox.public_key, bytes_of(close_content["details"]),
                                        bytes_of(close_content["signature"]["signature"])));
}

// The comparison stops at the first 0xFF byte of the target. With an all-0xFF target nothing is
// compared, so even an all-0xFF hash passes. With target[0] at 0x10, a first hash byte of 0xFF
// fails and 0x10 passes, since equality is enough and target[1] ends the comparison.
TEST(RelayEvents, ProofOfWorkTargetComparesOnlyBytesBeforeTheFirstFullByte) {
  std::array<std::uint8_t, 32> target{};
  target.fill(0xFF);
  std::array<std::uint8_t, 32> hash{};
  hash.fill(0xFF);
  EXPECT_TRUE(crypto::pow::meets_target(hash, target));
  target[0] = 0x10;
  EXPECT_FALSE(crypto::pow::meets_target(hash, target));
  hash[0] = 0x10;
  EXPECT_TRUE(crypto::pow::meets_target(hash, target));
}

// ---- inbound ----

TEST(RelayInbound, EventFramesRouteByType) {
  // Three bytes are too short for a root offset. Forty bytes of 0xAB are long enough, but the
  // offset they spell points far outside the buffer.
  EXPECT_EQ(decode_inbound_event(Bytes{1, 2, 3}, 0).error(), SdkErrorKind::WebsocketProtocolEncodingInvalid);
  EXPECT_EQ(decode_inbound_event(Bytes(40, 0xAB), 0).error(), SdkErrorKind::WebsocketProtocolEncodingInvalid);

  // A missing type reads as 0, the acknowledgement, and its missing content is no error.
  const auto untyped = decode_inbound_event(event_frame(std::nullopt, Bytes{9}, std::nullopt), 0);
  ASSERT_TRUE(untyped.has_value());
  EXPECT_EQ(std::get<InboundAcknowledgement>(*untyped).id, Bytes{9});

  // 2, 4, 5 and 6 are the types the client's own builders write, and 9 has no name. Arriving from
  // the relay, they are all refused with the same error.
  for (std::uint8_t type : {2, 4, 5, 6, 9}) {
    EXPECT_EQ(decode_inbound_event(event_frame(type, Bytes{1}, Bytes{}), 0).error(),
              SdkErrorKind::WebsocketProtocolErrorUnknown)
        << int(type);
  }
  EXPECT_EQ(event_type_name(4), "OPEN");
  EXPECT_EQ(event_type_name(9), "<UNKNOWN 9>");
}

TEST(RelayInbound, ErrorEventsKeepCodeTextAndReference) {
  const auto refused = decode_inbound_event(event_frame(1, Bytes{1}, error_content(3, {'n', 'o'}, std::nullopt)), 0);
  ASSERT_TRUE(refused.has_value());
  const auto& error = std::get<InboundError>(*refused);
  EXPECT_EQ(error.code, 3);
  EXPECT_EQ(error.text, "no");
  EXPECT_FALSE(error.reference.has_value());
  EXPECT_EQ(error_for_code(3), SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
  // A code without a mapping of its own falls back to the unknown error instead of failing.
  EXPECT_EQ(error_for_code(12), SdkErrorKind::WebsocketProtocolErrorUnknown);

  // A missing code reads as 0, which is a code in its own right: it maps to the unsupported
  // version error, not to the unknown one.
  const auto uncoded = decode_inbound_event(event_frame(1, Bytes{1}, error_content(std::nullopt, {}, Bytes{4, 5})), 0);
  EXPECT_EQ(std::get<InboundError>(*uncoded).code, 0);
  EXPECT_EQ(std::get<InboundError>(*uncoded).reference, (Bytes{4, 5}));
  EXPECT_EQ(error_for_code(0), SdkErrorKind::WebsocketProtocolVersionUnsupported);

  // Invalid UTF-8 is replaced, not refused. 0xFF becomes one U+FFFD, and the cut-off sequence E2
  // 82 becomes one as well, not two. The expected literal is split because the letter b is a hex
  // digit and would otherwise be read as part of the \xBD escape.
  const auto lossy = decode_inbound_event(event_frame(1, Bytes{1}, error_content(7, {'a', 0xFF, 'b', 0xE2, 0x82}, {})), 0);
  EXPECT_EQ(std::get<InboundError>(*lossy).text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  // An error event without content is an encoding error, whereas a message event without content
  // is reported as empty content in MessageChecks.
  EXPECT_EQ(decode_inbound_event(event_frame(1, Bytes{1}, std::nullopt), 0).error(),
            SdkErrorKind::WebsocketProtocolEncodingInvalid);
}

TEST(RelayInbound, MessageChecks) {
  // The time is passed to decode_inbound_event, so a fixed value keeps the timestamp limits exact
  // whatever the machine's clock says.
  const std::int64_t now = 1'700'000'000;
  const auto sender = SigningKeyPair::generate();
  const auto impostor = SigningKeyPair::generate();
  const Bytes recipient = SigningKeyPair::generate().public_key;

  struct Case {
    const char* name;
    PayloadFields payload;
    // Signature entries; a signature of nullopt with type 0 means "the sender's, over the payload".
    std::vector<SignatureEntry> entries;
    std::optional<SdkErrorKind> expected;  // nullopt: accepted
  };
  auto base = [&] {
    PayloadFields fields;
    fields.timestamp = now;
    fields.sender = sender.public_key;
    fields.recipient = recipient;
    return fields;
  };
  // Changes a fresh copy of the valid fields, so each case departs from an acceptable message only
  // in what its row says.
  auto with = [&](auto change) {
    auto fields = base();
    change(fields);
    return fields;
  };
  // Public keys here are 33 bytes, a type byte followed by 32 key bytes. This one loses its last
  // byte and fails on length.
  Bytes short_sender(sender.public_key.begin(), sender.public_key.begin() + 32);
  // The length stays right and only the type byte changes, so this sender passes the length check
  // and is refused for its kind.
  Bytes exchange_sender = sender.public_key;
  exchange_sender[0] = 1;
  const std::vector<SignatureEntry> own = {{0, {}, {}}};
  const Bytes bad_signature(64, 1);

  // The limits lie between neighbouring rows: now + 5 passes and now + 6 does not; sequences 0 and
  // 2^63 are refused while 2^63 - 1 passes. At least one type 0 entry is required and each one
  // must verify, so a good signature does not make up for a bad one beside it. Type 1 entries
  // neither count as a signature nor cause a refusal, even with the two-byte token used here.
  const std::vector<Case> cases = {
      {"valid", base(), own, std::nullopt},
      {"five seconds ahead", with([&](auto& f) { f.timestamp = now + 5; }), own, std::nullopt},
      {"six seconds ahead", with([&](auto& f) { f.timestamp = now + 6; }), own, SdkErrorKind::WebsocketEventTimestampInvalid},
      {"timestamp zero", with([&](auto& f) { f.timestamp = 0; }), own, std::nullopt},
      {"other layout", with([&](auto& f) { f.reversed_layout = true; }), own, std::nullopt},
      {"no sender", with([&](auto& f) { f.sender.reset(); }), own, SdkErrorKind::WebsocketProtocolSenderInvalid},
      {"no recipient", with([&](auto& f) { f.recipient.reset(); }), own, SdkErrorKind::WebsocketProtocolRecipientInvalid},
      {"32-byte sender", with([&](auto& f) { f.sender = short_sender; }), own, SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"34-byte sender", with([&](auto& f) { f.sender->push_back(0); }), own, SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"exchange-key sender", with([&](auto& f) { f.sender = exchange_sender; }), own, SdkErrorKind::WebsocketProtocolSenderInvalid},
      {"32-byte recipient", with([&](auto& f) { f.recipient->resize(32); }), own, SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"no signatures", base(), {}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"token entry only", base(), {{1, {}, Bytes{1, 2}}}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"token then own", base(), {{1, {}, Bytes{1, 2}}, {0, {}, {}}}, std::nullopt},
      {"own then bad", base(), {{0, {}, {}}, {0, {}, bad_signature}}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"short signature", base(), {{0, {}, Bytes(63, 1)}}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"signer of 32 bytes", base(), {{0, Bytes(32, 0), {}}}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"signer of type 1", base(), {{0, exchange_sender, {}}}, SdkErrorKind::WebsocketProtocolAuthorizationInvalid},
      {"signer named", base(), {{0, sender.public_key, {}}}, std::nullopt},
      {"sequence 0", with([&](auto& f) { f.sequence = 0; }), own, SdkErrorKind::WebsocketProtocolRequestInvalid},
      {"sequence 2^63", with([&](auto& f) { f.sequence = std::uint64_t{1} << 63; }), own, SdkErrorKind::WebsocketProtocolRequestInvalid},
      {"sequence 2^63-1", with([&](auto& f) { f.sequence = (std::uint64_t{1} << 63) - 1; }), own, std::nullopt},
      {"no content", with([&](auto& f) { f.content.reset(); }), own, SdkErrorKind::WebsocketProtocolEmptyContent},
  };
  for (const auto& test_case : cases) {
    const Bytes payload = payload_bytes(test_case.payload);
    // The entries are copied because the missing signatures can be made only once the payload
    // bytes exist, and the table is const.
    std::vector<SignatureEntry> entries = test_case.entries;
    for (auto& entry : entries) {
      // Entries with an odd signer are also given a correct signature by the sender, so their
      // refusal comes from the signer field alone. Signatures given in the table are kept.
      if (entry.type == 0 && !entry.signature) entry.signature = sign(sender, payload);
    }
    const auto frame = event_frame(3, Bytes{5}, message_content(payload, entries));
    const auto decoded = decode_inbound_event(frame, now);
    if (!test_case.expected) {
      // The assertion has to precede the dereference below. Being fatal, it ends the whole test at
      // the first wrongly refused case, and the case name in the output tells which one it was.
      ASSERT_TRUE(decoded.has_value()) << test_case.name << ": " << decoded.error().name();
      const auto& message = std::get<InboundMessageEvent>(*decoded).message;
      // Dereferencing these optionals relies on each accepted case keeping its sender, recipient
      // and content; a new accepted row that resets one would break this.
      EXPECT_EQ(message.sender, *test_case.payload.sender) << test_case.name;
      EXPECT_EQ(message.recipient, *test_case.payload.recipient) << test_case.name;
      EXPECT_EQ(message.content, *test_case.payload.content) << test_case.name;
      EXPECT_EQ(message.timestamp, test_case.payload.timestamp) << test_case.name;
      EXPECT_EQ(message.sequence, test_case.payload.sequence) << test_case.name;
    } else {
      ASSERT_FALSE(decoded.has_value()) << test_case.name;
      EXPECT_EQ(decoded.error(), *test_case.expected) << test_case.name << ": " << decoded.error().name();
    }
  }

  // A signature by another key than the payload's sender.
  const Bytes payload = payload_bytes(base());
  // The signature is genuine and covers the right bytes, but no signer is named, so it is checked
  // against the payload's sender and fails.
  EXPECT_EQ(decode_inbound_event(event_frame(3, Bytes{5}, message_content(payload, std::vector<SignatureEntry>{{0, {}, sign(impostor, payload)}})), now).error(),
            SdkErrorKind::WebsocketProtocolAuthorizationInvalid);
  // Missing and malformed layers.
  EXPECT_EQ(decode_inbound_event(event_frame(3, Bytes{5}, std::nullopt), now).error(), SdkErrorKind::WebsocketProtocolEmptyContent);
  EXPECT_EQ(decode_inbound_event(event_frame(3, Bytes{5}, Bytes{1, 2}), now).error(), SdkErrorKind::WebsocketProtocolEncodingInvalid);
  // The loop has not filled in signatures for these entries, yet the errors concern the payload: a
  // missing or unreadable payload is reported before any signature is judged.
  EXPECT_EQ(decode_inbound_event(event_frame(3, Bytes{5}, message_content(std::nullopt, own)), now).error(),
            SdkErrorKind::WebsocketProtocolEmptyContent);
  EXPECT_EQ(decode_inbound_event(event_frame(3, Bytes{5}, message_content(Bytes(12, 0xEE), own)), now).error(),
            SdkErrorKind::WebsocketProtocolEncodingInvalid);
}

// Joins the two halves: what build_message_event writes must be accepted by decode_inbound_event,
// so a change to the format on one side only shows up here.
TEST(RelayInbound, TheClientsOwnMessageEventPassesItsOwnChecks) {
  const auto sender = SigningKeyPair::generate();
  const auto recipient = SigningKeyPair::generate().public_key;
  const auto payload = encode_payload(sender, recipient, 1, Bytes{4, 2});
  // With no tokens given, the sender's own signature is the only entry, which is enough for the
  // inbound check.
  const auto event = build_message_event({}, sender, *payload);
  // encode_payload stamps the network time, so this test passes the same clock in place of a fixed
  // value.
  const auto decoded = decode_inbound_event(event->bytes, time::ntp::network_now_unix_seconds());
  ASSERT_TRUE(decoded.has_value()) << decoded.error().name();
  const auto& message = std::get<InboundMessageEvent>(*decoded).message;
  // 2 is the "message" kind, set by encode_payload without the caller naming it.
  EXPECT_EQ(message.type, 2);
  EXPECT_EQ(message.sender, sender.public_key);
  // The content is the MessageBody buffer the payload nests.
  EXPECT_EQ(bytes_of(flatc_json(message.content, "MessageBody")["message"]), (Bytes{4, 2}));
}

}  // namespace
}  // namespace vumo::core::transport::websocket
