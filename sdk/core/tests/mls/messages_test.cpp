/*
 * Decodes messages, proposals and related structs from the vectors and demands that encoding gives
 * back the same bytes. A second test checks that the wire format selects the matching alternative
 * of the message body and that a truncated message is refused.
 */
#include <gtest/gtest.h>

#include "mls/messages.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

// Comparing bytes and not structs means that T needs no equality operator, and a field dropped,
// reordered or normalised on the way shows up as a difference.
template <class T>
void expect_round_trip(const nlohmann::json& entry, const char* key) {
  auto bytes = hex(entry[key]);
  T value = decode<T>(bytes);
  EXPECT_EQ(encode(value), bytes) << key;
}

TEST(MlsMessages, EveryStructDecodesAndReencodesExactly) {
  auto vectors = testing::load_vectors("messages.json");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const auto& entry : vectors) {
    expect_round_trip<MlsMessage>(entry, "mls_welcome");
    expect_round_trip<MlsMessage>(entry, "mls_group_info");
    expect_round_trip<MlsMessage>(entry, "mls_key_package");
    // The bare structs from here to the commit travel inside other messages and carry no version
    // or wire format of their own, so they are decoded directly.
    expect_round_trip<RatchetTreeNodes>(entry, "ratchet_tree");
    expect_round_trip<GroupSecrets>(entry, "group_secrets");
    expect_round_trip<Add>(entry, "add_proposal");
    expect_round_trip<Update>(entry, "update_proposal");
    expect_round_trip<Remove>(entry, "remove_proposal");
    expect_round_trip<PreSharedKey>(entry, "pre_shared_key_proposal");
    expect_round_trip<ReInit>(entry, "re_init_proposal");
    expect_round_trip<ExternalInit>(entry, "external_init_proposal");
    expect_round_trip<GroupContextExtensions>(entry, "group_context_extensions_proposal");
    expect_round_trip<Commit>(entry, "commit");
    expect_round_trip<MlsMessage>(entry, "public_message_application");
    expect_round_trip<MlsMessage>(entry, "public_message_proposal");
    expect_round_trip<MlsMessage>(entry, "public_message_commit");
    expect_round_trip<MlsMessage>(entry, "private_message");
  }
}

TEST(MlsMessages, WireFormatsLandInTheRightArm) {
  auto entry = testing::load_vectors("messages.json")[0];
  EXPECT_EQ(decode<MlsMessage>(hex(entry["mls_welcome"])).wire_format(), WireFormat::welcome);
  EXPECT_EQ(decode<MlsMessage>(hex(entry["mls_key_package"])).wire_format(), WireFormat::key_package);
  EXPECT_EQ(decode<MlsMessage>(hex(entry["private_message"])).wire_format(), WireFormat::private_message);
  auto app = decode<MlsMessage>(hex(entry["public_message_application"]));
  EXPECT_EQ(std::get<PublicMessage>(app.body).content.content_type(), ContentType::application);
  auto truncated = hex(entry["mls_key_package"]);
  // Without its last byte the final field is shorter than its length header says, so decode
  // throws.
  truncated.pop_back();
  EXPECT_THROW(decode<MlsMessage>(truncated), Failure);
}

}  // namespace
}  // namespace vumo::core::mls
