/*
 * Converts between DID texts and the 33-byte keys behind them. Parsing scans the text once for its
 * delimiters, picks the method and decodes the body, either as hexadecimal or as base58 with a
 * two-byte multicodec prefix. Formatting goes the other way, and both directions rely on the
 * leading type byte being 0, because the key method's text has no place for it. Hashing uses the
 * same fields as equality, so addresses can serve as keys of hashed containers.
 */
#include "credential/address.hpp"

#include "encoding/base58.hpp"
#include "encoding/hex.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::credential {

namespace {

constexpr std::uint8_t kEd25519Multicodec[] = {0xed, 0x01};
constexpr std::size_t kMultikeySize = 34;
// Base58 needs fewer than 1.38 characters per byte; decoding is quadratic in the length, so
// a longer text, which cannot hold a key, is refused before it is decoded.
constexpr std::size_t kMaxMultikeyTextSize = kMultikeySize * 138 / 100 + 1;

Result<Bytes> decode_signing_key_hex(std::string_view text) {
  auto key = keypair::SigningPublicKey::decode_hex(text);
  if (!key) return fail(key.error());
  return key->bytes();
}

}  // namespace

Address Address::ixom(Bytes identity, std::optional<Bytes> key) {
  return Address{AddressMethod::Ixom, std::move(identity), std::move(key)};
}

Address Address::key(Bytes public_key) {
  // Both fields hold the key, so the copy is taken before the parameter is moved from.
  Bytes copy = public_key;
  return Address{AddressMethod::Key, std::move(public_key), std::move(copy)};
}

Result<Address> Address::parse(std::string_view text) {
  std::optional<std::size_t> first_colon, second_colon, last_hash;
  std::size_t end = text.size();
  // Everything from the first '?' on is ignored, and the scan stops there, so each recorded
  // position lies before end and the lengths computed below cannot wrap around. In
  // "did:ixom:A#B?x" the colons are at 3 and 8, the body starts at 9, the hash is at 10 and end is
  // 12.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '?') {
      end = i;
      break;
    }
    if (c == ':') {
      if (!first_colon)
        first_colon = i;
      else if (!second_colon)
        second_colon = i;
    } else if (c == '#' && second_colon) {
      last_hash = i;
    }
  }
  if (!first_colon || *first_colon == 0 || !second_colon) return fail(SdkErrorKind::DIDAddressInvalid);
  if (text.substr(0, *first_colon) != "did") return fail(SdkErrorKind::DIDAddressSchemeInvalid);
  const auto method = text.substr(*first_colon + 1, *second_colon - *first_colon - 1);
  const auto body_start = *second_colon + 1;

  if (method == "ixom") {
    if (!last_hash) {
      auto identity = decode_signing_key_hex(text.substr(body_start, end - body_start));
      if (!identity) return fail(identity.error());
      return Address::ixom(std::move(*identity));
    }
    auto identity = decode_signing_key_hex(text.substr(body_start, *last_hash - body_start));
    if (!identity) return fail(identity.error());
    auto key = decode_signing_key_hex(text.substr(*last_hash + 1, end - *last_hash - 1));
    if (!key) return fail(key.error());
    return Address::ixom(std::move(*identity), std::move(*key));
  }
  if (method != "key") return fail(SdkErrorKind::DIDAddressMethodInvalid);

  // The emptiness test has to come before the character is read: "did:key:" has its body start at
  // 8, which is also its size. A fragment is refused because the body already is the key.
  if (last_hash || body_start >= end || text[body_start] != 'z') return fail(SdkErrorKind::DIDAddressInvalid);
  const auto multikey_text = text.substr(body_start + 1, end - body_start - 1);
  // The limit is 34 * 138 / 100 + 1 = 47 characters, not counting the 'z'.
  if (multikey_text.size() > kMaxMultikeyTextSize) return fail(SdkErrorKind::DIDAddressInvalid);
  const auto decoded = encoding::base58_decode(multikey_text);
  if (!decoded || decoded->size() != kMultikeySize || (*decoded)[0] != kEd25519Multicodec[0])
    return fail(SdkErrorKind::DIDAddressInvalid);
  // The type byte 0 takes the place of the two prefix bytes: 34 - 2 + 1 = 33 bytes, the form that
  // the rest of the code compares and stores.
  Bytes key{0};
  key.insert(key.end(), decoded->begin() + 2, decoded->end());
  auto checked = keypair::SigningPublicKey::from_bytes(key);
  if (!checked) return fail(checked.error());
  return Address::key(std::move(key));
}

std::string Address::fmt() const {
  // A key address also has signing_key set, but a fragment would only repeat the body and parse
  // would refuse it.
  if (method == AddressMethod::Key) return did_address_text(*this);
  std::string text = did_address_text(*this);
  if (signing_key) {
    text.push_back('#');
    text.append(encoding::hex_encode(*signing_key));
  }
  return text;
}

Address Address::document_address() const {
  if (method == AddressMethod::Key) return *this;
  return Address::ixom(address);
}

std::optional<std::string> address_text(const Address& address) {
  // did_address_text drops the first byte without looking at it, so a key with another type byte
  // would get the text of a different key.
  if (address.method == AddressMethod::Key &&
      (address.address.size() != keypair::kPublicKeySize || address.address[0] != 0))
    return std::nullopt;
  return address.fmt();
}

std::string did_address_text(const Address& address) {
  if (address.method == AddressMethod::Key) {
    Bytes multikey(std::begin(kEd25519Multicodec), std::end(kEd25519Multicodec));
    // Skips the type byte; the emptiness test keeps begin() + 1 within the vector.
    if (!address.address.empty()) multikey.insert(multikey.end(), address.address.begin() + 1, address.address.end());
    return "did:key:z" + encoding::base58_encode(multikey);
  }
  return "did:ixom:" + encoding::hex_encode(address.address);
}

std::size_t AddressHash::operator()(const Address& address) const {
  // The method is not hashed because equality ignores it: two equal addresses of different methods
  // must land in the same bucket.
  if (!address.signing_key) return keyed_.fields({address.address});
  return keyed_.fields({address.address, *address.signing_key});
}

}  // namespace vumo::core::credential
