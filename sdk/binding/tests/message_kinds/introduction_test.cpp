// Introductions through the binding: the builder's checks in their order, what a decoded
// introduction gives back, and what a peer's malformed fields turn into.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "message/introduction.hpp"
#include "support.hpp"

namespace {

using namespace vumo::binding;
using namespace vumo::binding::testing;

// Builds introductions with the binding's builder and also writes some by hand as wire fields, to
// cover both what the builder accepts and what a peer may send. receivedIntroduction supplies the
// hand-written ones, and assetsCarrying uses it to obtain assets with an id and a key without
// uploading. Decoding an introduction and reading its fields are separate steps, so a malformed
// field shows up when its getter is called and not when the introduction is decoded.
const Bytes kObjectId(32, 0x0a);
const Bytes kObjectKey(44, 0x0b);

// The smallest introduction that finishes: an address is the one required part. It also serves as
// the base content for receivedIntroduction.
message::Content sampleIntroduction() {
  auto content = message::NewIntroduction().DocumentAddress(signingKey(1)).Finish();
  EXPECT_TRUE(content.has_value());
  return std::move(*content);
}

// An introduction as a peer sends it.
message::Content receivedIntroduction(const Proto& fields) {
  Proto wire;
  // Field 1 is written here, so callers supply fields from number 2 upwards: the address is 2,
  // presentations are 3, assets 4 and tokens 5.
  wire.message(1, Proto().data(1, id20(0x55)).number(2, 1760000000));
  // Encoded fields can simply be placed one after another, so appending the caller's bytes extends
  // the same message.
  wire.bytes.insert(wire.bytes.end(), fields.bytes.begin(), fields.bytes.end());
  return received(sampleIntroduction(), wire);
}

// Asset references as decoding a peer's introduction yields them: stored (id and key) or not.
std::vector<object::Object> assetsCarrying(std::span<const std::uint8_t> id, std::span<const std::uint8_t> key) {
  // The address in field 2 is valid, so that the reference in field 4 is the part under test.
  auto introduction = message::DecodeIntroduction(receivedIntroduction(
      Proto().data(2, addressBytes(1)).message(4, objectReference(id, key, "image/png"))));
  EXPECT_TRUE(introduction.has_value());
  return introduction->Assets();
}

TEST(Introduction, FinishChecksTheAddressThenEveryAsset) {
  const auto address = signingKey(1);
  const auto proof = presentation();
  struct Case {
    const char* name;
    // The lambdas capture address and proof by reference, which is sound because both are declared
    // before the table and outlive it.
    std::function<void(message::IntroductionBuilder&)> fill;
    vumo_status status;
  };
  // In the second row the address is present, so the check moves on to the asset, which is refused
  // because a local object has no id.
  const std::vector<Case> cases = {
      {"presentations but no address", [&](auto& b) { b.Presentation(proof); }, STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING},
      {"object never stored", [&](auto& b) { b.DocumentAddress(address).Asset(localObject()); }, STATUS_OBJECT_ID_MISSING},
      {"address alone", [&](auto& b) { b.DocumentAddress(address); }, STATUS_OK},
  };
  for (const auto& c : cases) {
    auto builder = message::NewIntroduction();
    c.fill(builder);
    auto content = builder.Finish();
    if (c.status == STATUS_OK) {
      ASSERT_TRUE(content.has_value()) << c.name;
      EXPECT_EQ(vumo_message_content_type_of(content->native()), CONTENT_INTRODUCTION);
    } else {
      ASSERT_FALSE(content.has_value()) << c.name;
      EXPECT_EQ(content.error().Status(), c.status) << c.name;
      EXPECT_EQ(content.error().Message(), vumo_status_message(c.status)) << c.name;
    }
  }
  auto missing = message::NewIntroduction().Finish();
  ASSERT_FALSE(missing.has_value());
  // Pins the wording itself, where the loop compares with whatever text the library returns.
  EXPECT_EQ(missing.error().Message(), "Message document address missing");
}

TEST(Introduction, DecodesWhatWasBuilt) {
  const auto proof = presentation();
  // The asset has to carry an id and a key to pass Finish, so it is taken from a decoded
  // introduction and not from localObject.
  const auto stored = assetsCarrying(kObjectId, kObjectKey);
  ASSERT_EQ(stored.size(), 1u);
  auto builder = message::NewIntroduction();
  // The address is set twice, and the later call wins: key 2 is read back below, not key 9. Tokens
  // add up instead, so two calls give two tokens.
  builder.DocumentAddress(signingKey(9))
      .DocumentAddress(signingKey(2))
      .Presentation(proof)
      .Asset(stored[0])
      .Token(tokenOf({1, 2, 0xaa}))
      .Token(tokenOf({1, 6}));
  auto content = builder.Finish();
  ASSERT_TRUE(content.has_value());

  auto introduction = message::DecodeIntroduction(*content);
  ASSERT_TRUE(introduction.has_value());
  const auto address = introduction->DocumentAddress();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->Bytes(), addressBytes(2));
  const auto presentations = introduction->Presentations();
  ASSERT_TRUE(presentations.has_value());
  ASSERT_EQ(presentations->size(), 1u);
  EXPECT_EQ(jsonOf(presentations->front()), jsonOf(proof));
  const auto assets = introduction->Assets();
  ASSERT_EQ(assets.size(), 1u);
  // The interface returns bare pointers, so the fixed lengths are spelled out: 32 bytes for the id
  // and 44 for the key.
  EXPECT_EQ(Bytes(vumo_object_id(assets[0].native()), vumo_object_id(assets[0].native()) + 32), kObjectId);
  EXPECT_EQ(Bytes(vumo_object_key(assets[0].native()), vumo_object_key(assets[0].native()) + 44), kObjectKey);
  EXPECT_STREQ(vumo_object_mime(assets[0].native()), "image/png");
  EXPECT_EQ(vumo_object_data_len(assets[0].native()), 0u) << "references carry no data";
  const auto tokens = introduction->Tokens();
  ASSERT_TRUE(tokens.has_value());
  EXPECT_EQ(tokens->size(), 2u);
}

TEST(Introduction, NothingCarriedGivesEmptyLists) {
  auto introduction = message::DecodeIntroduction(sampleIntroduction());
  ASSERT_TRUE(introduction.has_value());
  const auto tokens = introduction->Tokens();
  // An empty list is still a value. No value at all means that something was carried but could not
  // be read.
  ASSERT_TRUE(tokens.has_value());
  EXPECT_TRUE(tokens->empty());
  const auto presentations = introduction->Presentations();
  ASSERT_TRUE(presentations.has_value());
  EXPECT_TRUE(presentations->empty());
  EXPECT_TRUE(introduction->Assets().empty());
}

TEST(Introduction, TokensThatDoNotDecodeFailTheList) {
  struct Case {
    Bytes token;
    vumo_status status;
  };
  // The bad token follows another one, and the list fails as a whole instead of returning the part
  // that could be read. {2, 1} is refused for its first byte, the version, and {1, 7} for its
  // second, the type; {1, 6} is accepted in the test above.
  for (const auto& c : std::vector<Case>{{{2, 1}, STATUS_TOKEN_VERSION_INVALID}, {{1, 7}, STATUS_TOKEN_TYPE_INVALID}}) {
    auto introduction = message::DecodeIntroduction(
        receivedIntroduction(Proto().data(2, addressBytes(1)).data(5, Bytes{1, 1}).data(5, c.token)));
    // Decoding succeeds even with a bad token inside; the error appears when Tokens is called.
    ASSERT_TRUE(introduction.has_value());
    const auto tokens = introduction->Tokens();
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().Status(), c.status);
  }
}

TEST(Introduction, FieldsAPeerGotWrongReadAsAbsent) {
  auto introduction = message::DecodeIntroduction(
      receivedIntroduction(Proto().data(2, Bytes(32, 1)).text(3, "not a presentation")));
  // The introduction still decodes with two bad fields, so a caller has to check each getter's
  // result before using it.
  ASSERT_TRUE(introduction.has_value());
  EXPECT_FALSE(introduction->DocumentAddress().has_value()) << "32 bytes are no address";
  EXPECT_FALSE(introduction->Presentations().has_value());
}

}  // namespace
