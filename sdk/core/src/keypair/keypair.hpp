#pragma once

// Signing (Ed25519) and exchange (X25519) key pairs, their 33-byte public-key addresses
// (one key-type byte followed by the 32 key bytes) and the form they are stored in.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error/sdk_error.hpp"

namespace vumo::core::keypair {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The first byte of every public key.
enum class KeyType : std::uint8_t { Signing = 0, Exchange = 1 };

inline constexpr std::size_t kPublicKeySize = 33;
inline constexpr std::size_t kSigningSecretKeySize = 64;
inline constexpr std::size_t kExchangeSecretKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// What sealing adds to a message: the ephemeral public key and the authenticator.
inline constexpr std::size_t kSealOverhead = 48;

struct SigningKeyPair {
  Bytes public_key;  // 33 bytes: 0x00 followed by the Ed25519 public key
  Bytes secret_key;  // 64 bytes: libsodium's combined form (seed followed by public key)

  static SigningKeyPair generate();
  // Deterministic pair from a 32-byte Ed25519 seed.
  static SigningKeyPair from_seed(std::span<const std::uint8_t, 32> seed);

  // Detached Ed25519 signature with the secret key; KeyPairDataIncorrectLength when the
  // secret is not 64 bytes (a pair assembled from damaged data).
  vumo::core::Result<std::array<std::uint8_t, kSignatureSize>> sign(ByteView message) const;

  friend bool operator==(const SigningKeyPair&, const SigningKeyPair&) = default;
};

struct ExchangeKeyPair {
  Bytes public_key;  // 33 bytes: 0x01 followed by the X25519 public key
  Bytes secret_key;  // 32 bytes: the X25519 secret scalar

  static ExchangeKeyPair generate();

  // Opens an anonymous sealed box made for this key pair. CryptoBoxOpenFailed for a box
  // shorter than kSealOverhead or one that does not open; KeyPairDataIncorrectLength for a
  // pair that is not a 33-byte exchange key with a 32-byte secret.
  vumo::core::Result<Bytes> open_sealed(ByteView sealed) const;

  friend bool operator==(const ExchangeKeyPair&, const ExchangeKeyPair&) = default;
};

// True only for a 64-byte signature that verifies under a 33-byte key of type 0.
bool verify_signature(ByteView signing_public_key, ByteView message, ByteView signature);

// A signing public key: also the address of an identity, inbox or group.
class SigningPublicKey {
 public:
  // Exactly 33 bytes with type byte 0.
  static vumo::core::Result<SigningPublicKey> from_bytes(ByteView bytes);
  // The 66-character text form; upper- and lower-case digits are accepted. Shorter text:
  // KeyPairPublicKeyInvalidLength; an odd length or a non-hex character:
  // KeyPairDecodeInvalidData; a first byte other than 0: KeyPairAlgorithmUnknown; well-formed
  // text of another length: KeyPairPublicKeyInvalidLength.
  static vumo::core::Result<SigningPublicKey> decode_hex(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const;
  bool verify(ByteView message, ByteView signature) const;

  friend bool operator==(const SigningPublicKey&, const SigningPublicKey&) = default;

 private:
  explicit SigningPublicKey(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

class ExchangePublicKey {
 public:
  // Exactly 33 bytes with type byte 1.
  static vumo::core::Result<ExchangePublicKey> from_bytes(ByteView bytes);
  // The text form, checked as SigningPublicKey::decode_hex checks it but for type byte 1; it
  // logs nothing.
  static vumo::core::Result<ExchangePublicKey> decode_hex(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_hex() const;

  // Anonymous sealed box to this key: the result is kSealOverhead bytes longer than the
  // data. A key libsodium rejects gives KeyPairConversionFailed.
  vumo::core::Result<Bytes> seal_anonymous(ByteView data) const;

  friend bool operator==(const ExchangePublicKey&, const ExchangePublicKey&) = default;

 private:
  explicit ExchangePublicKey(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

// The 66-character lowercase hexadecimal text of a 33-byte address.
std::string address_to_hex(ByteView address);

// Stored form: unsigned LEB128 length + public key, then LEB128 length + secret key.
Bytes encode_stored_keypair(ByteView public_key, ByteView secret_key);
// KeyPairDecodeInvalidData when a length or a key runs past the end of the blob;
// KeyPairDataIncorrectLength unless it holds a 33-byte public key with the secret its type
// byte calls for (64 bytes for a signing pair, 32 for an exchange pair).
vumo::core::Result<std::pair<Bytes, Bytes>> decode_stored_keypair(ByteView blob);

}  // namespace vumo::core::keypair
