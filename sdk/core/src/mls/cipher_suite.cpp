/*
 * Provides the hashing, key derivation, encryption and signing operations of one MLS cipher suite
 * on top of the crypto primitives, libsodium's Ed25519 and HPKE. Labels are serialised with Writer
 * into the bytes that are expanded, hashed, signed or bound to a ciphertext, which keeps uses of
 * one key apart. The secret derivations all run through expand_with_label to expand. Faults are
 * thrown through fail, except that verify_with_label answers false.
 */
#include "mls/cipher_suite.hpp"

#include <sodium.h>

#include <string>

#include "crypto/primitives.hpp"

namespace vumo::core::mls::suite {
namespace {

namespace primitives = vumo::core::crypto;

Bytes mls_label(std::string_view label) {
  std::string full = "MLS 1.0 ";
  full += label;
  return to_bytes(full);
}

// SignContent and EncryptContext share one layout: a labelled, length-prefixed pair.
Bytes labelled_pair(std::string_view label, ByteView content) {
  // Each part carries its own length, so bytes cannot shift between label and content and still
  // give the same encoding.
  Writer w;
  w(mls_label(label));
  // The copy into Bytes selects Writer's length-prefixed overload; a ByteView would match the
  // generic one, which needs a fields method.
  w(Bytes(content.begin(), content.end()));
  return std::move(w.out);
}

void ensure_sodium() {
  // sodium_init may be called repeatedly and returns 1 once the library is ready, so only a
  // negative result is an error.
  if (sodium_init() < 0) fail("libsodium unavailable");
}

}  // namespace

Bytes hash(ByteView data) {
  auto h = primitives::sha256(data);
  return Bytes(h.begin(), h.end());
}

Bytes mac(ByteView key, ByteView data) {
  auto m = primitives::hmac_sha256(key, data);
  return Bytes(m.begin(), m.end());
}

// The salt is the HMAC key and the key material is the message; swapping them gives a different
// secret.
Bytes extract(ByteView salt, ByteView input_key_material) {
  // HMAC zero-pads short keys, so an empty salt is RFC 5869's default salt.
  return mac(salt, input_key_material);
}

Bytes expand(ByteView secret, ByteView info, std::size_t length) {
  auto out = primitives::hkdf_sha256_expand(secret, info, length);
  if (!out) fail("HKDF expand length out of range");
  return std::move(*out);
}

Bytes expand_with_label(ByteView secret, std::string_view label, ByteView context, std::size_t length) {
  Writer w;
  // The length is part of the info as well as the output size, so a shorter output is not a prefix
  // of a longer one. For label "x", no context and 32 bytes, the info is 00 20, 09, "MLS 1.0 x",
  // 00.
  w(static_cast<std::uint16_t>(length));
  w(mls_label(label));
  w(Bytes(context.begin(), context.end()));
  return expand(secret, w.out, length);
}

Bytes derive_secret(ByteView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, hash_length);
}

Bytes derive_tree_secret(ByteView secret, std::string_view label, std::uint32_t generation, std::size_t length) {
  Writer w;
  // The generation becomes the context as four big-endian bytes, so 1 is 00 00 00 01.
  w(generation);
  return expand_with_label(secret, label, w.out, length);
}

Bytes ref_hash(std::string_view label, ByteView value) {
  Writer w;
  // The label is hashed as given, without the prefix mls_label adds, so callers pass it in full.
  w(to_bytes(label));
  w(Bytes(value.begin(), value.end()));
  return hash(w.out);
}

Bytes aead_seal(ByteView key, ByteView nonce, ByteView associated_data, ByteView plaintext) {
  // The primitive takes the associated data last, unlike this function; both are ByteViews, so the
  // compiler would not notice a swap.
  auto out = primitives::aes_gcm_encrypt(key, nonce, plaintext, associated_data);
  if (!out) fail("AEAD encryption failed");
  return std::move(*out);
}

Bytes aead_open(ByteView key, ByteView nonce, ByteView associated_data, ByteView ciphertext) {
  auto out = primitives::aes_gcm_decrypt(key, nonce, ciphertext, associated_data);
  if (!out) fail("AEAD decryption failed");
  return std::move(*out);
}

SignatureKeyPair signature_key_pair_from_seed(ByteView seed) {
  // libsodium gets a bare pointer and reads this many bytes, so the size must be checked first.
  if (seed.size() != crypto_sign_SEEDBYTES) fail("Ed25519 private key of wrong length");
  ensure_sodium();
  SignatureKeyPair pair;
  pair.private_key.assign(seed.begin(), seed.end());
  // libsodium writes through these pointers, so both vectors need their full size before the call.
  pair.public_key.resize(crypto_sign_PUBLICKEYBYTES);
  pair.expanded_private_key.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pair.public_key.data(), pair.expanded_private_key.data(), seed.data());
  return pair;
}

SignatureKeyPair generate_signature_key_pair() {
  return signature_key_pair_from_seed(primitives::random_bytes(crypto_sign_SEEDBYTES));
}

namespace {

// Expects a full-size expanded key and initialised libsodium; both callers see to that.
Bytes sign_with_expanded(ByteView expanded_private_key, std::string_view label, ByteView content) {
  auto message = labelled_pair(label, content);
  Bytes signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded_private_key.data());
  return signature;
}

}  // namespace

Bytes sign_with_label(ByteView private_key, std::string_view label, ByteView content) {
  if (private_key.size() != crypto_sign_SEEDBYTES) fail("Ed25519 private key of wrong length");
  ensure_sodium();
  Bytes pub(crypto_sign_PUBLICKEYBYTES);
  Bytes expanded(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pub.data(), expanded.data(), private_key.data());
  auto signature = sign_with_expanded(expanded, label, content);
  // Wipes the derived key before its memory is released; unlike a plain memset, this call is not
  // optimised away.
  sodium_memzero(expanded.data(), expanded.size());
  return signature;
}

Bytes sign_with_label(const SignatureKeyPair& signer, std::string_view label, ByteView content) {
  // The kept key is used only while it still belongs to the seed beside it: a seed replaced
  // after the pair was made must not sign under the old key.
  const auto& expanded = signer.expanded_private_key;
  // The expanded key begins with its seed, so comparing the first 32 bytes shows whether the two
  // still match. The sizes are tested first to keep the comparison inside both buffers.
  if (expanded.size() == crypto_sign_SECRETKEYBYTES && signer.private_key.size() == crypto_sign_SEEDBYTES &&
      sodium_memcmp(expanded.data(), signer.private_key.data(), crypto_sign_SEEDBYTES) == 0) {
    ensure_sodium();
    return sign_with_expanded(expanded, label, content);
  }
  return sign_with_label(signer.private_key, label, content);
}

bool verify_with_label(ByteView public_key, std::string_view label, ByteView content, ByteView signature) {
  // Wrong sizes count as a failed verification instead of an exception, and libsodium never reads
  // past a short buffer.
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  ensure_sodium();
  auto message = labelled_pair(label, content);
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) == 0;
}

HpkeCiphertext encrypt_with_label(ByteView public_key, std::string_view label, ByteView context, ByteView plaintext) {
  // Label and context form the HPKE info and the associated data is empty; decrypt_with_label must
  // receive the same label and context to open the result.
  auto sealed = hpke::seal_base(public_key, labelled_pair(label, context), {}, plaintext);
  return {std::move(sealed.encapsulated_key), std::move(sealed.ciphertext)};
}

Bytes decrypt_with_label(ByteView private_key, std::string_view label, ByteView context,
                         const HpkeCiphertext& ciphertext) {
  return hpke::open_base(ciphertext.kem_output, private_key, labelled_pair(label, context), {},
                         ciphertext.ciphertext);
}

}  // namespace vumo::core::mls::suite
