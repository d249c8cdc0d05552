#pragma once

// PrivateMessage and PublicMessage framing (RFC 9420 §6): sender data encryption with the
// reuse guard, content encryption from the secret tree, padding, membership tags.

#include "mls/messages.hpp"
#include "mls/secret_tree.hpp"

namespace vumo::core::mls::protection {

// `content` must be signed already and carry a member sender.
PrivateMessage encrypt(const AuthenticatedContent& content, SecretTree& secrets, ByteView sender_data_secret,
                       std::size_t padding);

// Decrypts and consumes the sender's key; the signature is left to the caller, who knows the
// sender's leaf. The returned content's sender names that leaf.
AuthenticatedContent decrypt(const PrivateMessage& message, SecretTree& secrets, ByteView sender_data_secret,
                             const RatchetLimits& limits);

PublicMessage to_public(const AuthenticatedContent& content, const GroupContext& context, ByteView membership_key);
bool verify_membership_tag(const PublicMessage& message, const GroupContext& context, ByteView membership_key);

Bytes sender_data_key(ByteView sender_data_secret, ByteView ciphertext);
Bytes sender_data_nonce(ByteView sender_data_secret, ByteView ciphertext);

}  // namespace vumo::core::mls::protection
