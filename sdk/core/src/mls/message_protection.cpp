/*
 * Turns signed MLS contents into private or public messages and opens or checks them again. On the
 * private path the content is sealed with a key from the sender's ratchet, and a second seal hides
 * who sent it and from which generation. That second key is derived from the content ciphertext,
 * so encrypt seals the content first while decrypt opens the sender data first. The public path
 * leaves the content readable and adds a MAC for member senders. Content signatures are neither
 * made nor checked here.
 */
#include "mls/message_protection.hpp"

#include "crypto/primitives.hpp"

namespace vumo::core::mls::protection {
namespace {

// The min keeps first() within bounds for short input: with a hash_length of 32, a 20-byte
// ciphertext is sampled whole.
ByteView ciphertext_sample(ByteView ciphertext) { return ciphertext.first(std::min(ciphertext.size(), hash_length)); }

Bytes sender_data_aad(const Bytes& group_id, std::uint64_t epoch, ContentType type) {
  Writer w;
  w(group_id);
  w(epoch);
  w(type);
  return std::move(w.out);
}

// Unlike the sender data, the content also binds authenticated_data, so a change to that readable
// field makes opening the body fail.
Bytes content_aad(const Bytes& group_id, std::uint64_t epoch, ContentType type, const Bytes& authenticated_data) {
  Writer w;
  w(group_id);
  w(epoch);
  w(type);
  w(authenticated_data);
  return std::move(w.out);
}

// XORs the guard big-endian into the first four nonce bytes: for 0x01020304, byte 0 takes 0x01 and
// byte 3 takes 0x04. The nonce must hold at least four bytes.
void apply_reuse_guard(Bytes& nonce, std::uint32_t reuse_guard) {
  for (int i = 0; i < 4; ++i) nonce[static_cast<std::size_t>(i)] ^= static_cast<std::uint8_t>(reuse_guard >> (24 - 8 * i));
}

// Proposals and commits share one ratchet, so their generations are counted together and apart
// from application messages.
RatchetType ratchet_for(ContentType type) {
  return type == ContentType::application ? RatchetType::application : RatchetType::handshake;
}

// Covers the signed bytes plus the signature and, for commits, the confirmation tag, so these must
// be set before the MAC is made.
Bytes tbm(const AuthenticatedContent& content, const GroupContext& context) {
  Writer w;
  w.raw(content.to_be_signed(context));
  const_cast<FramedContentAuthData&>(content.auth).fields_for(w, content.content.content_type());
  return std::move(w.out);
}

}  // namespace

Bytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext) {
  return suite::expand_with_label(sender_data_secret, "key", ciphertext_sample(ciphertext), aead_key_length);
}

Bytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  return suite::expand_with_label(sender_data_secret, "nonce", ciphertext_sample(ciphertext), aead_nonce_length);
}

PrivateMessage encrypt(const AuthenticatedContent& content, SecretTree& secrets, ByteView sender_data_secret,
                       std::size_t padding) {
  const auto& framed = content.content;
  if (framed.sender.sender_type != SenderType::member) fail("only members send private messages");
  auto type = framed.content_type();

  // The content type is left out because the header carries it. The receiver parses the body and
  // auth fields and takes what remains as zero padding, so no padding length is stored.
  Writer plaintext;
  const_cast<FramedContent&>(framed).body_fields(plaintext, type);
  const_cast<FramedContentAuthData&>(content.auth).fields_for(plaintext, type);
  plaintext.out.resize(plaintext.out.size() + padding, 0);

  auto key = secrets.next(framed.sender.index, ratchet_for(type));
  // A fresh random guard keeps nonces apart should the same generation be used twice, for instance
  // after older state is restored.
  std::uint32_t reuse_guard = 0;
  vumo::core::crypto::random_fill(std::span(reinterpret_cast<std::uint8_t*>(&reuse_guard), sizeof reuse_guard));
  apply_reuse_guard(key.nonce, reuse_guard);

  PrivateMessage message;
  message.group_id = framed.group_id;
  message.epoch = framed.epoch;
  message.content_type = type;
  message.authenticated_data = framed.authenticated_data;
  message.ciphertext = suite::aead_seal(key.key, key.nonce,
                                        content_aad(framed.group_id, framed.epoch, type, framed.authenticated_data),
                                        plaintext.out);

  SenderData sender_data{framed.sender.index, key.generation, reuse_guard};
  message.encrypted_sender_data = suite::aead_seal(
      sender_data_key(sender_data_secret, message.ciphertext), sender_data_nonce(sender_data_secret, message.ciphertext),
      sender_data_aad(framed.group_id, framed.epoch, type), encode(sender_data));
  return message;
}

// The caller must pick the secrets that belong to message.group_id and message.epoch; here both
// only enter the associated data.
AuthenticatedContent decrypt(const PrivateMessage& message, SecretTree& secrets, ByteView sender_data_secret,
                             const RatchetLimits& limits) {
  auto sender_data_bytes = suite::aead_open(
      sender_data_key(sender_data_secret, message.ciphertext), sender_data_nonce(sender_data_secret, message.ciphertext),
      sender_data_aad(message.group_id, message.epoch, message.content_type), message.encrypted_sender_data);
  auto sender_data = decode<SenderData>(sender_data_bytes);
  if (sender_data.leaf_index >= secrets.leaf_count()) fail("sender data names a leaf outside the tree");

  // The ratchet moves on only once the content authenticates, so a forged message cannot
  // burn a key that a genuine one still needs.
  auto& ratchet = secrets.ratchet(sender_data.leaf_index, ratchet_for(message.content_type));
  auto trial = ratchet;
  auto key = trial.take(sender_data.generation, limits);
  apply_reuse_guard(key.nonce, sender_data.reuse_guard);
  auto plaintext = suite::aead_open(
      key.key, key.nonce,
      content_aad(message.group_id, message.epoch, message.content_type, message.authenticated_data),
      message.ciphertext);
  // From here on the key is spent, even if parsing or the padding check below fails.
  ratchet = std::move(trial);

  AuthenticatedContent out;
  // The signature covers wire_format, so the caller's verify needs it set to rebuild the signed
  // bytes.
  out.wire_format = WireFormat::private_message;
  out.content.group_id = message.group_id;
  out.content.epoch = message.epoch;
  out.content.sender = {SenderType::member, sender_data.leaf_index};
  out.content.authenticated_data = message.authenticated_data;
  Reader r(plaintext);
  out.content.body_fields(r, message.content_type);
  out.auth.fields_for(r, message.content_type);
  for (auto b : r.in.subspan(r.pos)) {
    if (b != 0) fail("non-zero padding in private message");
  }
  return out;
}

// The signature is copied as it is and covers wire_format, so the content must have been signed as
// a public_message.
PublicMessage to_public(const AuthenticatedContent& content, const GroupContext& context, ByteView membership_key) {
  PublicMessage message;
  message.content = content.content;
  message.auth = content.auth;
  if (content.content.sender.sender_type == SenderType::member) {
    AuthenticatedContent as_public = content;
    as_public.wire_format = WireFormat::public_message;
    message.membership_tag = suite::mac(membership_key, tbm(as_public, context));
  }
  return message;
}

bool verify_membership_tag(const PublicMessage& message, const GroupContext& context, ByteView membership_key) {
  // Other senders carry no membership tag, so true here means there was nothing to check.
  if (message.content.sender.sender_type != SenderType::member) return true;
  AuthenticatedContent content{WireFormat::public_message, message.content, message.auth};
  auto expected = suite::mac(membership_key, tbm(content, context));
  return vumo::core::crypto::constant_time_equal(expected, message.membership_tag);
}

}  // namespace vumo::core::mls::protection
