/*
 * Checks two pure helpers of the dispatch against tables of inputs: one cuts the address out of a
 * colon-separated claim or returns an error, the other turns a response status into its word.
 */
#include <gtest/gtest.h>

#include "internal/vumo/dispatch.hpp"

namespace {

TEST(GetDevAddress, TakesTheThirdColonSeparatedPart) {
  const struct {
    std::string claim;
    // No value means an error is expected. An empty third part, as in "did:ixom:", is still a
    // success with an empty address.
    std::optional<std::string> address;
  } cases[] = {
      {"did:ixom:abc123", "abc123"},
      {"did:ixom:abc123:extra", "abc123"},
      {"did:ixom:", ""},
      {"did:abc123", std::nullopt},
      {"abc123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = zub::vumo::getDevAddress(c.claim);
    if (c.address) {
      ASSERT_TRUE(got.has_value()) << c.claim;
      EXPECT_EQ(*got, *c.address) << c.claim;
    } else {
      ASSERT_FALSE(got.has_value()) << c.claim;
      EXPECT_EQ(got.error().text(), "invalid production address format");
    }
  }
}

TEST(StatusWord, NamesEachResponseStatusAndUnknownOtherwise) {
  using S = vumo::binding::message::ResponseStatus;
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "Unknown"},       {1, "Ok"},        {2, "Accepted"},       {3, "Created"},   {4, "Bad Request"},
      {5, "Unauthorized"},  {6, "Forbidden"}, {7, "Not Found"},      {8, "Not Acceptable"},
      {9, "Conflict"},      {10, "Unknown"},
  };
  // The cast lets 10, the number after the last named status, reach the fallback word.
  for (const auto& [value, word] : cases) EXPECT_EQ(zub::vumo::StatusWord(static_cast<S>(value)), word) << value;
}

}  // namespace
