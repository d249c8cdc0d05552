#pragma once

// The hash of hash tables whose keys come from peers. A fixed, public hash function would let
// a peer choose keys that all land in one bucket and turn every lookup into a walk of the
// whole table; SipHash-2-4 under a random key makes the buckets unpredictable.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <unordered_map>

namespace vumo::core::crypto {

class KeyedHash {
 public:
  static constexpr std::size_t kKeySize = 16;
  using Key = std::array<std::uint8_t, kKeySize>;

  // Draws a fresh key. A table default-constructs its hasher once and copies of the table
  // copy it, so every table that is not a copy has a key of its own.
  KeyedHash();

  // Deliberately not noexcept: libstdc++ then keeps each element's hash beside it instead
  // of hashing again while it walks a bucket.
  std::size_t operator()(std::span<const std::uint8_t> bytes) const;
  std::size_t operator()(std::string_view text) const;

  // Several fields hashed as one input. Each field is preceded by its length, so the same
  // bytes split differently hash apart.
  std::size_t fields(std::span<const std::span<const std::uint8_t>> parts) const;
  std::size_t fields(std::initializer_list<std::span<const std::uint8_t>> parts) const {
    return fields(std::span(parts.begin(), parts.size()));
  }

  const Key& key() const { return key_; }

 private:
  Key key_;
};

// A hash map with a KeyedHash (or a hasher built on one) of its own. The standard's
// comparison of unordered maps assumes that both hash alike, and libstdc++ indeed looks the
// elements of one up in the other by their cached hashes, so maps with different keys would
// compare unequal whatever they hold; this comparison looks each key up instead.
template <class Key, class Value, class Hash = KeyedHash>
class KeyedHashMap : public std::unordered_map<Key, Value, Hash> {
 public:
  using std::unordered_map<Key, Value, Hash>::unordered_map;

  friend bool operator==(const KeyedHashMap& a, const KeyedHashMap& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
      const auto found = b.find(key);
      if (found == b.end() || !(found->second == value)) return false;
    }
    return true;
  }
};

}  // namespace vumo::core::crypto
