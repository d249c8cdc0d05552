#pragma once

// A two-member group (alice created it and added bob with a welcome) and the messages that
// built it, made the same in every process: the MLS fuzz targets and the program writing their
// seeds draw their randomness from a fixed stream, so a seed message decrypts in the target's
// group and a failing input replays against the same state.

#include <sodium.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mls/group.hpp"
#include "mls/message_protection.hpp"

namespace mls_fuzz {

using namespace vumo::core::mls;

inline constexpr std::uint64_t fixed_now = 1750000000;

namespace detail {

inline std::uint64_t random_calls = 0;

inline void fixed_buf(void* out, std::size_t size) {
  unsigned char seed[randombytes_SEEDBYTES] = {};
  const std::uint64_t call = ++random_calls;
  std::memcpy(seed, &call, sizeof call);
  randombytes_buf_deterministic(out, size, seed);
}

inline std::uint32_t fixed_random() {
  std::uint32_t value = 0;
  fixed_buf(&value, sizeof value);
  return value;
}

inline const char* fixed_name() { return "fixed stream for fuzzing"; }

inline randombytes_implementation fixed_stream = {fixed_name, fixed_random, nullptr, nullptr, fixed_buf, nullptr};

}  // namespace detail

struct Fixture {
  SignatureKeyPair alice_signer;
  SignatureKeyPair bob_signer;
  KeyPackageBundle bob_bundle;
  std::optional<Group> alice;  // after sending `application_messages`
  std::optional<Group> bob;    // joined, none of `application_messages` received yet
  Bytes welcome;
  Bytes commit;
  std::vector<Bytes> application_messages;
  Bytes alice_plaintext;  // the content of a private message from alice, before sealing
  GroupSecrets group_secrets;  // what the welcome hands bob
  Bytes welcome_secret;
  Bytes group_info;  // the welcome's GroupInfo, before sealing
};

inline Credential credential_of(const char* name) {
  Credential credential;
  credential.identity = to_bytes(name);
  return credential;
}

// The plaintext of a private message (content and signature, no padding) from alice.
inline Bytes plaintext_of(const Fixture& f, ByteView body) {
  const auto& state = f.alice->state();
  AuthenticatedContent content;
  content.wire_format = WireFormat::private_message;
  content.content.group_id = state.context.group_id;
  content.content.epoch = state.context.epoch;
  content.content.sender = {SenderType::member, state.own_leaf};
  content.content.body = Bytes(body.begin(), body.end());
  content.sign(f.alice_signer, state.context);
  Writer w;
  content.content.body_fields(w, ContentType::application);
  content.auth.fields_for(w, ContentType::application);
  return std::move(w.out);
}

inline Fixture build() {
  randombytes_set_implementation(&detail::fixed_stream);
  if (sodium_init() < 0) std::abort();
  Fixture f;
  f.alice_signer = suite::generate_signature_key_pair();
  f.bob_signer = suite::generate_signature_key_pair();
  const Lifetime lifetime{fixed_now - 3600, fixed_now + 7257600};
  f.bob_bundle = *create_key_package(credential_of("bob"), f.bob_signer, default_capabilities(), lifetime);
  f.alice.emplace(*Group::create(Bytes(33, 7), credential_of("alice"), f.alice_signer, default_capabilities(),
                                 lifetime, GroupConfig{}));
  auto added = *f.alice->add_member(encode(f.bob_bundle.key_package), f.alice_signer, fixed_now);
  f.welcome = added.welcome;
  f.commit = added.commit;
  f.bob.emplace(*Group::join(f.welcome, f.bob_bundle, GroupConfig{}));
  f.application_messages.push_back(*f.alice->encrypt(to_bytes("hello"), f.alice_signer));
  f.application_messages.push_back(*f.alice->encrypt(Bytes(300, 0x5a), f.alice_signer, to_bytes("aad")));
  f.alice_plaintext = plaintext_of(f, to_bytes("hello"));
  const auto message = decode<MlsMessage>(f.welcome);
  const auto& welcome = std::get<Welcome>(message.body);
  f.group_secrets = decode<GroupSecrets>(suite::decrypt_with_label(f.bob_bundle.init_private_key, "Welcome",
                                                                   welcome.encrypted_group_info,
                                                                   welcome.secrets.at(0).encrypted_group_secrets));
  f.welcome_secret = key_schedule::welcome_secret(f.group_secrets.joiner_secret, key_schedule::zero_secret());
  f.group_info = suite::aead_open(key_schedule::welcome_key(f.welcome_secret),
                                  key_schedule::welcome_nonce(f.welcome_secret), {}, welcome.encrypted_group_info);
  return f;
}

inline const Fixture& fixture() {
  static const Fixture instance = build();
  return instance;
}

// `plaintext` sealed as alice's next application message, as the sender would frame it, so
// that the receiver's parsing of decrypted content is reached.
inline Bytes seal_as_alice(ByteView plaintext) {
  GroupState state = fixture().alice->state();
  auto key = state.message_secrets.next(state.own_leaf, RatchetType::application);
  PrivateMessage message;
  message.group_id = state.context.group_id;
  message.epoch = state.context.epoch;
  message.content_type = ContentType::application;
  Writer content_aad;
  content_aad(message.group_id);
  content_aad(message.epoch);
  content_aad(message.content_type);
  content_aad(message.authenticated_data);
  message.ciphertext = suite::aead_seal(key.key, key.nonce, content_aad.out, plaintext);
  Writer sender_aad;
  sender_aad(message.group_id);
  sender_aad(message.epoch);
  sender_aad(message.content_type);
  const auto& secret = state.epoch_secrets.sender_data_secret;
  message.encrypted_sender_data =
      suite::aead_seal(protection::sender_data_key(secret, message.ciphertext),
                       protection::sender_data_nonce(secret, message.ciphertext), sender_aad.out,
                       encode(SenderData{state.own_leaf, key.generation, 0}));
  return encode(MlsMessage{protocol_version_mls10, std::move(message)});
}

// The fixture's welcome with `group_info` sealed in place of its GroupInfo, and bob's group
// secrets sealed again to the new ciphertext they are bound to, so that the joiner's reading
// of the group info and its ratchet tree is reached.
inline Bytes welcome_with_group_info(ByteView group_info) {
  const Fixture& f = fixture();
  auto message = decode<MlsMessage>(f.welcome);
  auto& welcome = std::get<Welcome>(message.body);
  welcome.encrypted_group_info = suite::aead_seal(key_schedule::welcome_key(f.welcome_secret),
                                                  key_schedule::welcome_nonce(f.welcome_secret), {}, group_info);
  welcome.secrets.at(0).encrypted_group_secrets = suite::encrypt_with_label(
      f.bob_bundle.key_package.init_key, "Welcome", welcome.encrypted_group_info, encode(f.group_secrets));
  return encode(message);
}

// `group_info` signed again by alice when it decodes as a GroupInfo: a member can sign
// whatever group info it likes, so the checks behind the signature must hold on their own.
inline Bytes signed_by_alice(ByteView group_info) {
  try {
    auto info = decode<GroupInfo>(group_info);
    info.signature = suite::sign_with_label(fixture().alice_signer, "GroupInfoTBS", info.to_be_signed());
    return encode(info);
  } catch (const Failure&) {
    return Bytes(group_info.begin(), group_info.end());
  }
}

}  // namespace mls_fuzz
