/*
 * Lets C callers create, parse, print, compare and use two kinds of public key: one checks
 * signatures, the other seals messages. A handle is a plain byte string, a key-type byte followed
 * by the key. Both kinds share the templates for raw input and for output, while hex text goes
 * through the core's own parsing. Handles made from raw bytes keep whatever type byte and length
 * they were given, so verifying and sealing first pass the key through with_type, which cuts it to
 * size and sets the type.
 */
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"
#include "records/values.hpp"
#include "status/conversion.hpp"

namespace {

namespace keypair = vumo::core::keypair;
using vumo::interface::error_to_status;

// Two hex digits per byte: one type byte and 32 key bytes make 33 bytes, so 66 characters.
constexpr size_t kKeyTextLength = keypair::kPublicKeySize * 2;

// Length is what decides here: 32 bytes are refused, 33 are accepted, and longer input is kept
// whole. A refusal leaves `*out` as it was; success overwrites it without freeing an earlier
// handle.
template <class Key>
vumo_status from_bytes(Key** out, const uint8_t* bytes, size_t len) {
  // Anything of 32 bytes or fewer cannot hold a key-type byte and a key.
  if (len <= 32) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  *out = new Key{vumo_bytes(bytes, bytes + len)};
  return STATUS_OK;
}

// Writes two characters per byte and no terminating NUL, so the caller has to add one or carry the
// length. For a 33-byte key a buffer of 66 is enough, and one of 65 is refused before anything is
// written.
template <class Key>
vumo_status encode(const Key* key, char* buffer, size_t buffer_len) {
  const std::string text = vumo::core::encoding::hex_encode(key->bytes);
  if (buffer_len < text.size()) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  std::copy(text.begin(), text.end(), buffer);
  return STATUS_OK;
}

// Writes as many bytes as the handle holds, which can be more than kPublicKeySize for a handle
// made from longer raw input.
template <class Key>
vumo_status as_bytes(const Key* key, uint8_t* buffer, size_t buffer_len) {
  if (buffer_len < key->bytes.size()) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  std::copy(key->bytes.begin(), key->bytes.end(), buffer);
  return STATUS_OK;
}

// The key-type byte and the 32 key bytes after it, with the type byte the operation needs:
// these handles do not enforce it. Absent for a handle too short to hold a key (other families
// make keys from bytes they received).
std::optional<vumo_bytes> with_type(const vumo_bytes& key, keypair::KeyType type) {
  // Short keys must leave before the copy below, which would read past their end. Longer ones are
  // cut: of 40 bytes the first 33 are kept.
  if (key.size() < keypair::kPublicKeySize) return std::nullopt;
  vumo_bytes typed(key.begin(), key.begin() + keypair::kPublicKeySize);
  // Set on the copy, so the caller's handle keeps its own type byte.
  typed[0] = static_cast<uint8_t>(type);
  return typed;
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_signing_public_key* vumo_signing_public_key_init(void) {
  return new vumo_signing_public_key{vumo_bytes(keypair::kPublicKeySize, 0)};
}

VUMO_EXPORT vumo_exchange_public_key* vumo_exchange_public_key_init(void) {
  return new vumo_exchange_public_key{vumo_bytes(keypair::kPublicKeySize, 0)};
}

VUMO_EXPORT vumo_status vumo_signing_public_key_from_bytes(vumo_signing_public_key** out, const uint8_t* bytes,
                                                           size_t len) {
  return from_bytes(out, bytes, len);
}

VUMO_EXPORT vumo_status vumo_exchange_public_key_from_bytes(vumo_exchange_public_key** out, const uint8_t* bytes,
                                                            size_t len) {
  return from_bytes(out, bytes, len);
}

VUMO_EXPORT vumo_status vumo_signing_public_key_decode(vumo_signing_public_key** out, const char* text,
                                                       size_t text_len) {
  // Stops only text too short for a key; the rest is judged by decode_hex, whose error becomes the
  // status. The length is explicit, so `text` needs no terminating NUL.
  if (text_len < kKeyTextLength) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  auto key = keypair::SigningPublicKey::decode_hex(std::string_view(text, text_len));
  if (!key) return error_to_status(std::move(key.error()));
  *out = new vumo_signing_public_key{key->bytes()};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_exchange_public_key_decode(vumo_exchange_public_key** out, const char* text,
                                                        size_t text_len) {
  if (text_len < kKeyTextLength) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  auto key = keypair::ExchangePublicKey::decode_hex(std::string_view(text, text_len));
  if (!key) return error_to_status(std::move(key.error()));
  *out = new vumo_exchange_public_key{key->bytes()};
  return STATUS_OK;
}

VUMO_EXPORT vumo_status vumo_signing_public_key_encode(const vumo_signing_public_key* key, char* buffer,
                                                       size_t buffer_len) {
  return encode(key, buffer, buffer_len);
}

VUMO_EXPORT vumo_status vumo_exchange_public_key_encode(const vumo_exchange_public_key* key, char* buffer,
                                                        size_t buffer_len) {
  return encode(key, buffer, buffer_len);
}

VUMO_EXPORT vumo_status vumo_signing_public_key_as_bytes(const vumo_signing_public_key* key, uint8_t* buffer,
                                                         size_t buffer_len) {
  return as_bytes(key, buffer, buffer_len);
}

VUMO_EXPORT vumo_status vumo_exchange_public_key_as_bytes(const vumo_exchange_public_key* key, uint8_t* buffer,
                                                          size_t buffer_len) {
  return as_bytes(key, buffer, buffer_len);
}

// Compares the stored bytes in full, type byte included. Two handles with the same 32 key bytes
// but different type bytes do not match, although verification treats them alike.
VUMO_EXPORT bool vumo_signing_public_key_matches(const vumo_signing_public_key* a, const vumo_signing_public_key* b) {
  return a->bytes == b->bytes;
}

// One false stands for a signature that does not verify, a signature of the wrong length and a
// handle too short to hold a key; the caller cannot tell them apart.
VUMO_EXPORT bool vumo_signing_public_key_verify(const vumo_signing_public_key* key, const uint8_t* message,
                                                size_t message_len, const uint8_t* signature, size_t signature_len) {
  const auto typed = with_type(key->bytes, keypair::KeyType::Signing);
  if (signature_len != keypair::kSignatureSize || !typed) return false;
  return keypair::verify_signature(*typed,
                                   keypair::ByteView(message, message_len),
                                   keypair::ByteView(signature, signature_len));
}

VUMO_EXPORT vumo_status vumo_exchange_public_key_seal_anonymous(const vumo_exchange_public_key* key,
                                                                const uint8_t* message, size_t message_len,
                                                                uint8_t* output, size_t output_len) {
  // Sealing adds kSealOverhead bytes to the message, so even an empty message needs that much
  // room.
  if (output_len < message_len + keypair::kSealOverhead) return STATUS_INPUT_BUFFER_INSUFFICIENT;
  const auto typed = with_type(key->bytes, keypair::KeyType::Exchange);
  if (!typed) return error_to_status(vumo::core::SdkErrorKind::KeyPairPublicKeyInvalidLength);
  auto recipient = keypair::ExchangePublicKey::from_bytes(*typed);
  if (!recipient) return error_to_status(std::move(recipient.error()));
  // A key that yields no shared secret (a low-order point) fails here, not in the caller.
  auto sealed = recipient->seal_anonymous(keypair::ByteView(message, message_len));
  if (!sealed) return error_to_status(std::move(sealed.error()));
  // Copied only after sealing has succeeded, so each failure above leaves `output` untouched.
  std::copy(sealed->begin(), sealed->end(), output);
  return STATUS_OK;
}

VUMO_EXPORT void vumo_signing_public_key_destroy(vumo_signing_public_key* key) { delete key; }

VUMO_EXPORT void vumo_exchange_public_key_destroy(vumo_exchange_public_key* key) { delete key; }

}  // extern "C"
