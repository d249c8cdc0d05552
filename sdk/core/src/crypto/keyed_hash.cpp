/*
 * Hashes bytes, text or a list of fields with libsodium's short hash under the object's own random
 * key. All entry points end in short_hash; fields first joins its parts into one buffer. Hashes
 * from two objects are comparable only if one is a copy of the other.
 */
#include "crypto/keyed_hash.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "crypto/primitives.hpp"

namespace vumo::core::crypto {

static_assert(KeyedHash::kKeySize == crypto_shorthash_KEYBYTES);
static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t));

namespace {

std::size_t short_hash(const KeyedHash::Key& key, const std::uint8_t* data, std::size_t size) {
  unsigned char digest[crypto_shorthash_BYTES];
  crypto_shorthash(digest, data, size, key.data());
  std::uint64_t value = 0;
  // Reads the digest as little-endian, lowest byte first, so the value does not depend on the
  // machine's byte order.
  for (std::size_t i = 0; i < sizeof digest; ++i) value |= static_cast<std::uint64_t>(digest[i]) << (8 * i);
  return static_cast<std::size_t>(value);
}

}  // namespace

KeyedHash::KeyedHash() { random_fill(key_); }

std::size_t KeyedHash::operator()(std::span<const std::uint8_t> bytes) const {
  return short_hash(key_, bytes.data(), bytes.size());
}

std::size_t KeyedHash::operator()(std::string_view text) const {
  return short_hash(key_, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::size_t KeyedHash::fields(std::span<const std::span<const std::uint8_t>> parts) const {
  constexpr std::size_t length_size = 8;
  std::size_t total = 0;
  for (const auto& part : parts) total += length_size + part.size();
  // Table keys are mostly a few addresses long: those need no allocation.
  std::array<std::uint8_t, 256> small;
  std::vector<std::uint8_t> large;
  std::uint8_t* out = small.data();
  // Two parts of 2 and 1 bytes need 2 * 8 + 3 = 19 bytes and stay in the array; exactly 256 still
  // fits, and 257 takes the vector.
  if (total > small.size()) {
    large.resize(total);
    out = large.data();
  }
  std::size_t at = 0;
  for (const auto& part : parts) {
    const std::uint64_t length = part.size();
    for (std::size_t i = 0; i < length_size; ++i) out[at++] = static_cast<std::uint8_t>(length >> (8 * i));
    if (!part.empty()) std::copy(part.begin(), part.end(), out + at);
    at += part.size();
  }
  return short_hash(key_, out, total);
}

}  // namespace vumo::core::crypto
