/*
 * Checks message framing and encryption against vectors for application data, proposals and
 * commits. Each vector message is decrypted and its signature verified, then encrypted again with
 * one copy of the secret tree and read with another; proposals and commits also go through the
 * public form with its membership tag. The final test alters one field at a time and expects
 * decryption to throw.
 */
#include <gtest/gtest.h>

#include "mls/message_protection.hpp"
#include "vector_support.hpp"

namespace vumo::core::mls {
namespace {

using testing::hex;

// The vectors' group has two members and every message comes from leaf 1.
constexpr std::uint32_t vector_leaf_count = 2;
const RatchetLimits limits{};

// Signatures and membership tags cover this context, so all four vector fields must be filled
// before anything verifies.
GroupContext context_of(const nlohmann::json& entry) {
  GroupContext context;
  context.group_id = hex(entry["group_id"]);
  context.epoch = entry["epoch"].get<std::uint64_t>();
  context.tree_hash = hex(entry["tree_hash"]);
  context.confirmed_transcript_hash = hex(entry["confirmed_transcript_hash"]);
  return context;
}

// The vectors give application data raw and proposals and commits encoded.
Bytes body_bytes(const FramedContent& content) {
  if (const auto* data = std::get_if<Bytes>(&content.body)) return *data;
  Writer w;
  // The cast is needed because body_fields is not const. w.out is then moved by hand: a member of
  // a local object is not moved on return by itself.
  const_cast<FramedContent&>(content).body_fields(w, content.content_type());
  return std::move(w.out);
}

TEST(MlsMessageProtection, PrivateAndPublicMessagesMatchVectors) {
  for (const auto& entry : testing::load_vectors("message-protection.json")) {
    auto context = context_of(entry);
    auto sender_data_secret = hex(entry["sender_data_secret"]);
    auto signature_pub = hex(entry["signature_pub"]);
    for (const std::string kind : {"application", "proposal", "commit"}) {
      SCOPED_TRACE(kind);
      auto expected_body = hex(entry[kind]);
      // Decrypting spends a key, so each kind starts with a new tree and depends on no earlier
      // iteration.
      SecretTree tree(hex(entry["encryption_secret"]), vector_leaf_count);
      auto message = decode<MlsMessage>(hex(entry[kind + "_priv"]));
      auto content = protection::decrypt(std::get<PrivateMessage>(message.body), tree, sender_data_secret, limits);
      EXPECT_EQ(content.content.sender.index, 1u);
      EXPECT_EQ(body_bytes(content.content), expected_body);
      EXPECT_TRUE(content.verify(signature_pub, context));

      // Our own encryption decrypts with an independent copy of the tree.
      SecretTree sender_tree(hex(entry["encryption_secret"]), vector_leaf_count);
      SecretTree receiver_tree(hex(entry["encryption_secret"]), vector_leaf_count);
      // encrypt does not sign again: the content keeps the vector's signature, so signature_pub
      // still verifies it after the round trip.
      auto own = protection::encrypt(content, sender_tree, sender_data_secret, 7);
      auto back = protection::decrypt(decode<PrivateMessage>(encode(own)), receiver_tree, sender_data_secret, limits);
      EXPECT_EQ(body_bytes(back.content), expected_body);
      EXPECT_TRUE(back.verify(signature_pub, context));

      if (kind == "application") continue;  // application data is never sent in public
      auto pub = decode<MlsMessage>(hex(entry[kind + "_pub"]));
      const auto& public_message = std::get<PublicMessage>(pub.body);
      EXPECT_TRUE(protection::verify_membership_tag(public_message, context, hex(entry["membership_key"])));
      // The signature covers the wire format too, so it has to be set to public_message here for
      // verification to succeed.
      AuthenticatedContent signed_content{WireFormat::public_message, public_message.content, public_message.auth};
      EXPECT_TRUE(signed_content.verify(signature_pub, context));
      EXPECT_EQ(body_bytes(public_message.content), expected_body);
      auto own_public = protection::to_public(signed_content, context, hex(entry["membership_key"]));
      EXPECT_EQ(own_public.membership_tag, public_message.membership_tag);
    }
  }
}

TEST(MlsMessageProtection, TamperedMessagesAreRefused) {
  // auto copies the element, so it stays valid whatever becomes of the loaded array.
  auto entry = testing::load_vectors("message-protection.json")[0];
  auto original = std::get<PrivateMessage>(decode<MlsMessage>(hex(entry["application_priv"])).body);
  auto sender_data_secret = hex(entry["sender_data_secret"]);
  struct Case {
    const char* name;
    void (*mutate)(PrivateMessage&);
  };
  // The sender data key depends on the start of the ciphertext, and the epoch and content type are
  // authenticated along with the sender data. authenticated_data is covered by the encryption of
  // the content itself.
  const Case cases[] = {
      {"ciphertext bit", [](PrivateMessage& m) { m.ciphertext[3] ^= 1; }},
      {"sender data bit", [](PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; }},
      {"authenticated data", [](PrivateMessage& m) { m.authenticated_data.push_back(0); }},
      {"epoch", [](PrivateMessage& m) { m.epoch += 1; }},
      {"content type", [](PrivateMessage& m) { m.content_type = ContentType::proposal; }},
  };
  for (const auto& c : cases) {
    auto message = original;
    c.mutate(message);
    SecretTree tree(hex(entry["encryption_secret"]), vector_leaf_count);
    EXPECT_THROW(protection::decrypt(message, tree, sender_data_secret, limits), Failure) << c.name;
  }
}

}  // namespace
}  // namespace vumo::core::mls
