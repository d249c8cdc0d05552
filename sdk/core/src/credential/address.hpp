#pragma once

// DID texts of credential issuers, subjects, holders and signing keys: the network's own
// "did:ixom:" method (an identity address, optionally with one of its signing keys) and the
// published "did:key:" method (a bare Ed25519 key, multibase base58btc with multicodec 0xed01).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keyed_hash.hpp"
#include "error/sdk_error.hpp"

namespace vumo::core::credential {

using Bytes = std::vector<std::uint8_t>;

enum class AddressMethod : std::uint8_t { Ixom = 0, Key = 1 };

struct Address {
  AddressMethod method = AddressMethod::Ixom;
  // Ixom: the identity address; key: the key. Always 33 bytes with type byte 0.
  Bytes address;
  // Ixom: one key of the identity, or none; key: always the key itself.
  std::optional<Bytes> signing_key;

  static Address ixom(Bytes identity, std::optional<Bytes> key = std::nullopt);
  static Address key(Bytes public_key);

  // Every address a credential or presentation names must be a 33-byte signing key, so
  // longer hexadecimal texts are refused with KeyPairPublicKeyInvalidLength.
  static Result<Address> parse(std::string_view text);

  // The full text, with "#" and key for an ixom address that has one.
  std::string fmt() const;

  // The key that identifies the address in comparisons and in the store: the identity
  // address for ixom, the key for the key method.
  const Bytes& identifying_key() const { return address; }

  // Ixom: the same identity without a signing key, the key of resolved documents; the key
  // method is returned unchanged.
  Address document_address() const;

  // Equal address bytes and equal signing keys; the method is not compared on its own.
  friend bool operator==(const Address& a, const Address& b) {
    return a.address == b.address && a.signing_key == b.signing_key;
  }
};

// The full text as fmt() writes it, or nothing for a key-method address whose key is not a
// 33-byte signing key: only such a key has a "did:key:" form.
std::optional<std::string> address_text(const Address& address);

// The identity-only text: for an ixom address the key fragment is left out.
std::string did_address_text(const Address& address);

// Equal addresses (as operator== has them) hash alike; the method is left out likewise.
class AddressHash {
 public:
  std::size_t operator()(const Address& address) const;

 private:
  crypto::KeyedHash keyed_;
};

}  // namespace vumo::core::credential
