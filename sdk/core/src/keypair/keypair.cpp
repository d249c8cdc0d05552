/*
 * Creates and uses Ed25519 signing pairs and X25519 exchange pairs through libsodium, and converts
 * their keys to and from hexadecimal text and a length-prefixed stored form. Public keys carry a
 * type byte in front of the 32 raw bytes, so it is added after generation and stepped over before
 * a key is handed to libsodium. Key pairs are plain structs that can hold anything, so their sizes
 * are checked again on use, while the public-key classes check once in their factories. Each
 * function that calls a libsodium primitive first runs ensure_sodium().
 */
#include "keypair/keypair.hpp"

#include <sodium.h>

#include <cstdlib>

#include "encoding/hex.hpp"
#include "log/log.hpp"

namespace vumo::core::keypair {
namespace {

// The function-local static runs the initialisation on the first call only, even when several
// threads arrive together.
void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; a failure means no usable random source.
  static const bool ready = [] {
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

Bytes with_type(KeyType type, const std::uint8_t* key, std::size_t size) {
  Bytes out;
  out.reserve(size + 1);
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), key, key + size);
  return out;
}

// Writes seven bits per byte, lowest first, with the high bit set while more follow. 300 becomes
// 0xAC 0x02: its low seven bits are 0x2C, marked with 0x80, and 300 >> 7 leaves 2. Zero still
// takes one byte, because the test comes after the write.
void append_leb128(Bytes& out, std::uint64_t value) {
  do {
    std::uint8_t byte = value & 0x7f;
    value >>= 7;
    if (value != 0) byte |= 0x80;
    out.push_back(byte);
  } while (value != 0);
}

// Reads one unsigned LEB128 value at `pos`; false when it runs past the end or past 64 bits.
bool read_leb128(ByteView in, std::size_t& pos, std::uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (pos >= in.size()) return false;
    const std::uint8_t byte = in[pos++];
    const std::uint64_t group = byte & 0x7f;
    // The tenth byte lands at shift 63, where only one bit of the 64 is left, so a group above 1
    // is refused instead of losing bits.
    if (shift == 63 && group > 1) return false;
    value |= group << shift;
    if ((byte & 0x80) == 0) return true;
  }
  // Reached when the tenth byte still announces another one.
  return false;
}

// Reads a length and then that many bytes. On failure `out` is untouched, but `pos` may already
// have moved past the length.
bool read_string(ByteView in, std::size_t& pos, Bytes& out) {
  std::uint64_t length = 0;
  if (!read_leb128(in, pos, length)) return false;
  // Comparing with what remains avoids computing pos + length, which could wrap for a huge length.
  // The subtraction cannot wrap, as read_leb128 never moves `pos` past the end.
  if (length > in.size() - pos) return false;
  out.assign(in.begin() + static_cast<std::ptrdiff_t>(pos),
             in.begin() + static_cast<std::ptrdiff_t>(pos + length));
  pos += length;
  return true;
}

// The text form of either kind of key. Malformed text is told apart from well-formed text of
// the wrong length, and nothing but a 33-byte key comes out: every consumer of a public key
// needs exactly that.
Result<Bytes> decode_public_key_hex(std::string_view text, KeyType type) {
  if (text.size() < kPublicKeySize * 2) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  auto decoded = encoding::hex_decode(text);
  if (!decoded) return fail(SdkErrorKind::KeyPairDecodeInvalidData);
  // The type is tested before the exact length, so 68 digits with the wrong first byte report an
  // unknown algorithm, not a bad length. At least 66 digits were required above, so there is a
  // first byte to read.
  if ((*decoded)[0] != static_cast<std::uint8_t>(type)) return fail(SdkErrorKind::KeyPairAlgorithmUnknown);
  if (decoded->size() != kPublicKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  return std::move(*decoded);
}

}  // namespace

SigningKeyPair SigningKeyPair::generate() {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  Bytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(pk.data(), sk.data());
  return SigningKeyPair{with_type(KeyType::Signing, pk.data(), pk.size()), std::move(sk)};
}

SigningKeyPair SigningKeyPair::from_seed(std::span<const std::uint8_t, 32> seed) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  Bytes sk(crypto_sign_SECRETKEYBYTES);
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return SigningKeyPair{with_type(KeyType::Signing, pk.data(), pk.size()), std::move(sk)};
}

Result<std::array<std::uint8_t, kSignatureSize>> SigningKeyPair::sign(ByteView message) const {
  // A pair read from damaged data must fail the one operation that uses it, not the process.
  if (secret_key.size() != crypto_sign_SECRETKEYBYTES) return fail(SdkErrorKind::KeyPairDataIncorrectLength);
  ensure_sodium();
  std::array<std::uint8_t, kSignatureSize> signature{};
  // The length output is not needed, as a detached Ed25519 signature is always 64 bytes.
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key.data());
  return signature;
}

ExchangeKeyPair ExchangeKeyPair::generate() {
  ensure_sodium();
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  Bytes sk(crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(pk.data(), sk.data());
  return ExchangeKeyPair{with_type(KeyType::Exchange, pk.data(), pk.size()), std::move(sk)};
}

bool verify_signature(ByteView signing_public_key, ByteView message, ByteView signature) {
  // libsodium takes bare pointers and reads fixed sizes from them, so the key and signature
  // lengths must be settled first. The size test also comes before the read of byte 0, which an
  // empty key does not have.
  if (signing_public_key.size() != kPublicKeySize ||
      signing_public_key[0] != static_cast<std::uint8_t>(KeyType::Signing) ||
      signature.size() != kSignatureSize) {
    return false;
  }
  ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     signing_public_key.data() + 1) == 0;
}

Result<SigningPublicKey> SigningPublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kPublicKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  if (bytes[0] != static_cast<std::uint8_t>(KeyType::Signing)) return fail(SdkErrorKind::KeyPairAlgorithmUnknown);
  // The constructor is private, so a key is built from bytes only after both checks; verify() and
  // to_hex() rely on that.
  return SigningPublicKey(Bytes(bytes.begin(), bytes.end()));
}

Result<SigningPublicKey> SigningPublicKey::decode_hex(std::string_view text) {
  auto decoded = decode_public_key_hex(text, KeyType::Signing);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Only the decoded size is logged, not the key itself.
  log::write(log::Level::Info, "vumo_sdk::keypair::signing",
             "imported public key: " + std::to_string(decoded->size()));
  return SigningPublicKey(std::move(*decoded));
}

std::string SigningPublicKey::to_hex() const { return encoding::hex_encode(bytes_); }

bool SigningPublicKey::verify(ByteView message, ByteView signature) const {
  return verify_signature(bytes_, message, signature);
}

Result<ExchangePublicKey> ExchangePublicKey::from_bytes(ByteView bytes) {
  if (bytes.size() != kPublicKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  if (bytes[0] != static_cast<std::uint8_t>(KeyType::Exchange)) return fail(SdkErrorKind::KeyPairAlgorithmUnknown);
  return ExchangePublicKey(Bytes(bytes.begin(), bytes.end()));
}

Result<ExchangePublicKey> ExchangePublicKey::decode_hex(std::string_view text) {
  auto decoded = decode_public_key_hex(text, KeyType::Exchange);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return ExchangePublicKey(std::move(*decoded));
}

std::string ExchangePublicKey::to_hex() const { return encoding::hex_encode(bytes_); }

Result<Bytes> ExchangePublicKey::seal_anonymous(ByteView data) const {
  ensure_sodium();
  // The box is larger than the data by a fixed overhead of 48 bytes, so 10 bytes of data give 58.
  Bytes sealed(data.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(sealed.data(), data.data(), data.size(), bytes_.data() + 1) != 0) {
    return fail(SdkErrorKind::KeyPairConversionFailed);
  }
  return sealed;
}

Result<Bytes> ExchangeKeyPair::open_sealed(ByteView sealed) const {
  if (public_key.size() != kPublicKeySize || public_key[0] != static_cast<std::uint8_t>(KeyType::Exchange) ||
      secret_key.size() != kExchangeSecretKeySize) {
    return fail(SdkErrorKind::KeyPairDataIncorrectLength);
  }
  // libsodium would read the missing overhead past the end of the box.
  if (sealed.size() < crypto_box_SEALBYTES) return fail(SdkErrorKind::CryptoBoxOpenFailed);
  ensure_sodium();
  // The check above keeps this subtraction from wrapping; a box of exactly 48 bytes opens to an
  // empty message.
  Bytes opened(sealed.size() - crypto_box_SEALBYTES);
  // Opening needs the public key as well as the secret one, because libsodium derives the box's
  // nonce from both the ephemeral and the recipient's public key.
  if (crypto_box_seal_open(opened.data(), sealed.data(), sealed.size(), public_key.data() + 1, secret_key.data()) !=
      0) {
    return fail(SdkErrorKind::CryptoBoxOpenFailed);
  }
  return opened;
}

std::string address_to_hex(ByteView address) { return encoding::hex_encode(address); }

// Checks nothing about the keys; decode_stored_keypair() does that on reading. A signing pair
// takes 1 + 33 + 1 + 64 = 99 bytes, since lengths below 128 fit one LEB128 byte.
Bytes encode_stored_keypair(ByteView public_key, ByteView secret_key) {
  Bytes out;
  out.reserve(public_key.size() + secret_key.size() + 4);
  append_leb128(out, public_key.size());
  out.insert(out.end(), public_key.begin(), public_key.end());
  append_leb128(out, secret_key.size());
  out.insert(out.end(), secret_key.begin(), secret_key.end());
  return out;
}

Result<std::pair<Bytes, Bytes>> decode_stored_keypair(ByteView blob) {
  std::size_t pos = 0;
  std::pair<Bytes, Bytes> out;
  if (!read_string(blob, pos, out.first) || !read_string(blob, pos, out.second)) {
    return fail(SdkErrorKind::KeyPairDecodeInvalidData);
  }
  // Checked here so that a damaged row is refused where it is read, before any key of it
  // reaches a signing or exchange primitive.
  const auto& [public_key, secret_key] = out;
  // Guards the reads of byte 0 below, since an empty public key can come out of a well-formed
  // blob.
  const bool address = public_key.size() == kPublicKeySize;
  const bool signing = address && public_key[0] == static_cast<std::uint8_t>(KeyType::Signing) &&
                       secret_key.size() == kSigningSecretKeySize;
  const bool exchange = address && public_key[0] == static_cast<std::uint8_t>(KeyType::Exchange) &&
                        secret_key.size() == kExchangeSecretKeySize;
  // The type byte and the secret's size must agree: a type 0 key with a 32-byte secret is neither
  // kind and is refused.
  if (!signing && !exchange) return fail(SdkErrorKind::KeyPairDataIncorrectLength);
  return out;
}

}  // namespace vumo::core::keypair
