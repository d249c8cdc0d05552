/*
 * Encrypts one message to an X25519 public key and opens it again, using HPKE base mode. Sealing
 * makes an ephemeral key pair, and both sides then run the same chain: Diffie-Hellman result, KEM
 * shared secret, AES key and nonce. The chain is built from HMAC and HKDF steps whose labels and
 * suite ids must be byte for byte the same on both sides. No state is kept between calls, and
 * failures are thrown through fail().
 */
#include "mls/hpke.hpp"

#include <sodium.h>

#include <array>

#include "crypto/primitives.hpp"

namespace vumo::core::mls::hpke {
namespace {

namespace primitives = vumo::core::crypto;

// Constants with nothing to destroy: library threads may still be deriving keys with them while
// the process ends, after the exit handler, when a static with a destructor is destroyed (and a
// static of the functions below, made on first use, even before that handler).
constexpr std::array<std::uint8_t, 5> kem_suite_id = {'K', 'E', 'M', 0x00, 0x20};
constexpr std::array<std::uint8_t, 10> hpke_suite_id = {'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x01};
constexpr std::array<std::uint8_t, 7> kVersion = {'H', 'P', 'K', 'E', '-', 'v', '1'};

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The version, suite id and label go in front of the key material, so equal input under another
// label or suite gives an unrelated result.
Bytes labeled_extract(ByteView suite_id, ByteView salt, std::string_view label, ByteView ikm) {
  auto labeled_ikm = concat({kVersion, suite_id, to_bytes(label), ikm});
  // HMAC pads a short key with zeros, so an empty salt is the RFC 5869 default salt.
  auto prk = primitives::hmac_sha256(salt, labeled_ikm);
  return Bytes(prk.begin(), prk.end());
}

Bytes labeled_expand(ByteView suite_id, ByteView prk, std::string_view label, ByteView info, std::size_t length) {
  // The length is written as two big-endian bytes, so 32 becomes 00 20 and 300 becomes 01 2C. As
  // it is part of the hashed input, asking for fewer bytes gives a different key and not a prefix
  // of the longer one.
  Bytes size = {static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  auto labeled_info = concat({size, kVersion, suite_id, to_bytes(label), info});
  auto out = primitives::hkdf_sha256_expand(prk, labeled_info, length);
  // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes.
  if (!out) fail("HPKE expand length out of range");
  return *out;
}

// The raw Diffie-Hellman output is not used as a key directly; it is hashed together with both
// public keys, passed in as kem_context.
Bytes extract_and_expand(ByteView dh, ByteView kem_context) {
  auto prk = labeled_extract(kem_suite_id, {}, "eae_prk", dh);
  return labeled_expand(kem_suite_id, prk, "shared_secret", kem_context, 32);
}

// The nonce is used as it stands, without a message counter, so one Context may encrypt a single
// message.
struct Context {
  Bytes key;
  Bytes nonce;
};

// Base mode has no pre-shared key, so the key id and the key itself enter as empty inputs. The
// shared secret takes the salt position in the last extract.
Context key_schedule_base(ByteView shared_secret, ByteView info) {
  auto psk_id_hash = labeled_extract(hpke_suite_id, {}, "psk_id_hash", {});
  auto info_hash = labeled_extract(hpke_suite_id, {}, "info_hash", info);
  Bytes mode = {0x00};
  auto context = concat({mode, psk_id_hash, info_hash});
  auto secret = labeled_extract(hpke_suite_id, shared_secret, "secret", {});
  return {labeled_expand(hpke_suite_id, secret, "key", context, 16),
          labeled_expand(hpke_suite_id, secret, "base_nonce", context, 12)};
}

}  // namespace

Bytes x25519(ByteView private_key, ByteView public_key) {
  if (private_key.size() != 32 || public_key.size() != 32) fail("X25519 key of wrong length");
  // sodium_init may be called repeatedly and returns 1 when the library is already set up, so just
  // a negative result is an error.
  if (sodium_init() < 0) fail("libsodium unavailable");
  Bytes shared(32);
  if (crypto_scalarmult(shared.data(), private_key.data(), public_key.data()) != 0) {
    fail("X25519 shared secret is zero");
  }
  return shared;
}

Bytes public_key_of(ByteView private_key) {
  if (private_key.size() != 32) fail("X25519 private key of wrong length");
  if (sodium_init() < 0) fail("libsodium unavailable");
  Bytes pub(32);
  crypto_scalarmult_base(pub.data(), private_key.data());
  return pub;
}

// Deterministic: the same input gives the same pair, which key_schedule::external_public_key
// relies on. Fresh keys need random input, as generate_key_pair supplies.
KeyPair derive_key_pair(ByteView input_key_material) {
  auto prk = labeled_extract(kem_suite_id, {}, "dkp_prk", input_key_material);
  auto sk = labeled_expand(kem_suite_id, prk, "sk", {}, 32);
  auto pk = public_key_of(sk);
  return {std::move(sk), std::move(pk)};
}

KeyPair generate_key_pair() { return derive_key_pair(primitives::random_bytes(32)); }

Sealed seal_base_with_ephemeral(const KeyPair& ephemeral, ByteView recipient_public_key, ByteView info,
                                ByteView associated_data, ByteView plaintext) {
  auto dh = x25519(ephemeral.private_key, recipient_public_key);
  auto kem_context = concat({ephemeral.public_key, recipient_public_key});
  auto shared = extract_and_expand(dh, kem_context);
  auto ctx = key_schedule_base(shared, info);
  auto ct = primitives::aes_gcm_encrypt(ctx.key, ctx.nonce, plaintext, associated_data);
  if (!ct) fail("HPKE seal failed");
  return {ephemeral.public_key, std::move(*ct)};
}

Sealed seal_base(ByteView recipient_public_key, ByteView info, ByteView associated_data, ByteView plaintext) {
  return seal_base_with_ephemeral(generate_key_pair(), recipient_public_key, info, associated_data, plaintext);
}

Bytes open_base(ByteView encapsulated_key, ByteView recipient_private_key, ByteView info, ByteView associated_data,
                ByteView ciphertext) {
  auto dh = x25519(recipient_private_key, encapsulated_key);
  // The order must be the sender's, encapsulated key first and recipient key second, or the two
  // sides derive different secrets. The recipient's public key is recomputed from the private one.
  auto kem_context = concat({encapsulated_key, public_key_of(recipient_private_key)});
  auto shared = extract_and_expand(dh, kem_context);
  auto ctx = key_schedule_base(shared, info);
  auto pt = primitives::aes_gcm_decrypt(ctx.key, ctx.nonce, ciphertext, associated_data);
  if (!pt) fail("HPKE open failed");
  return std::move(*pt);
}

}  // namespace vumo::core::mls::hpke
