/*
 * Checks that next_signing_key, called again and again with the same iterator, picks the signing
 * keys out of a mixed list in order, skips the other entries and returns nothing once the list is
 * used up.
 */
#include "keypair/signing_keys.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace vumo::core::keypair;

std::vector<Bytes> all_signing_keys(const std::vector<Bytes>& list) {
  std::vector<Bytes> out;
  auto position = list.begin();
  while (auto key = next_signing_key(position, list.end())) out.push_back(std::move(*key));
  return out;
}

TEST(NextSigningKey, TakesOnlyFullLengthKeysOfTypeZeroInOrder) {
  const Bytes signing_a(33, 0);
  // Forty bytes starting with 0 still count as a signing key, so 33 is a minimum length; the
  // 32-byte entry falls one short.
  Bytes signing_b(40, 5);
  signing_b[0] = 0;
  Bytes exchange(33, 1);
  Bytes short_signing(32, 0);
  const std::vector<Bytes> list = {exchange, signing_a, Bytes{}, short_signing, signing_b, exchange};
  EXPECT_EQ(all_signing_keys(list), (std::vector<Bytes>{signing_a, signing_b}));
}

TEST(NextSigningKey, ListsWithoutSigningKeysYieldNothing) {
  EXPECT_TRUE(all_signing_keys({}).empty());
  EXPECT_TRUE(all_signing_keys({Bytes(33, 1), Bytes(32, 0), Bytes(1, 0), Bytes{}}).empty());
  // An exhausted position stays exhausted.
  const std::vector<Bytes> one = {Bytes(33, 0)};
  auto position = one.begin();
  EXPECT_TRUE(next_signing_key(position, one.end()));
  EXPECT_FALSE(next_signing_key(position, one.end()));
  EXPECT_FALSE(next_signing_key(position, one.end()));
}

}  // namespace
