// The per-table key of the hash used for keys that peers choose.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/keyed_hash.hpp"

namespace {

using vumo::core::crypto::KeyedHash;
using vumo::core::crypto::KeyedHashMap;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(KeyedHash, EveryTableDrawsItsOwnKeyAndHashesEqualInputsAlike) {
  KeyedHashMap<std::string, int> first;
  KeyedHashMap<std::string, int> second;
  EXPECT_NE(first.hash_function().key(), second.hash_function().key());
  EXPECT_NE(first.hash_function()("did:ixom:00ab"), second.hash_function()("did:ixom:00ab"));

  const KeyedHash hash = first.hash_function();
  const std::string text = "did:ixom:00ab";
  EXPECT_EQ(hash(text), hash(std::string(text)));
  EXPECT_EQ(hash(text), hash(bytes_of(text)));
  EXPECT_NE(hash(text), hash(std::string_view("did:ixom:00ac")));

  // A copied table keeps its key, so its elements stay where they were put.
  first.emplace(text, 1);
  const auto copy = first;
  EXPECT_EQ(copy.hash_function().key(), first.hash_function().key());
  EXPECT_EQ(copy.at(text), 1);

  // Tables with different keys compare by what they hold.
  for (int i = 0; i < 50; ++i) {
    first.emplace(std::to_string(i), i);
    second.emplace(std::to_string(49 - i), 49 - i);
  }
  EXPECT_NE(first, second);
  second.emplace(text, 1);
  EXPECT_EQ(first, second);
  second[text] = 2;
  EXPECT_NE(first, second);
}

TEST(KeyedHash, FieldsAreDelimited) {
  const KeyedHash hash;
  const auto ab = bytes_of("ab");
  const auto a = bytes_of("a");
  const auto b = bytes_of("b");
  EXPECT_EQ(hash.fields({a, b}), hash.fields({bytes_of("a"), bytes_of("b")}));
  EXPECT_NE(hash.fields({a, b}), hash.fields({ab}));
  EXPECT_NE(hash.fields({ab}), hash.fields({ab, {}}));
  EXPECT_NE(hash.fields({ab}), hash(ab));
  // Inputs longer than the stack buffer take the other path with the same result.
  const std::string long_text(1000, 'x');
  EXPECT_EQ(hash.fields({bytes_of(long_text), a}), hash.fields({bytes_of(std::string(1000, 'x')), a}));
  EXPECT_NE(hash.fields({bytes_of(long_text), a}), hash.fields({bytes_of(long_text), b}));
}

}  // namespace
