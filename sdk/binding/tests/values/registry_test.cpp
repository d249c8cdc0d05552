/*
 * Tests the registry that records which issuers are trusted for which credential types and during
 * which periods. An issuer must be added before a type can be granted to it, and removing it drops
 * its grants. A period includes its first second and excludes its end, and times are floored to
 * whole seconds. The fixture gives each test a fresh registry and an issuer address not yet added.
 * The last test compares the preset registries with the defaults read through the C interface.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "credential/registry.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding {
namespace {

using std::chrono::seconds;

// A whole number of seconds, so the cases can tell flooring apart: 999 ms after T still counts as
// T, while 1 ms before it counts as T - 1.
constexpr std::int64_t kT = 1735689600;
const TimePoint T{seconds(kT)};
constexpr const char* kEmail = "EmailCredential";

// Builds an address from a text key of 66 characters, "00" and then the digit 64 times. Equal
// digits give equal addresses in separate objects, and different digits give different issuers.
credential::Address issuerAddress(char digit) {
  const auto key = signing::FromAddress("00" + std::string(64, digit));
  EXPECT_TRUE(key.has_value());
  return credential::newAddress(vumo_credential_address_ixom(signing::signingPublicKeyPtr(*key)));
}

// Success becomes 0, so refusals can be compared in one line. A plain error also has status 0, so
// cases that expect one must look at the outcome itself.
std::uint32_t statusOf(const Outcome& outcome) { return outcome.has_value() ? 0u : outcome.error().Status(); }

class Registry : public ::testing::Test {
 protected:
  credential::TrustedIssuerRegistry registry = credential::NewTrustedIssuerRegistry();
  credential::Address issuer = issuerAddress('1');
};

TEST_F(Registry, AddingAnIssuerTwiceAndRemovingIt) {
  EXPECT_TRUE(registry.AddIssuer(issuer));
  // An equal address made separately is the same issuer.
  EXPECT_FALSE(registry.AddIssuer(issuerAddress('1')));
  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T).has_value());
  EXPECT_TRUE(registry.RemoveIssuer(issuer));
  EXPECT_FALSE(registry.RemoveIssuer(issuer));
  // Its authorities went with it.
  EXPECT_FALSE(registry.AuthorityAt(issuer, kEmail, T));
  // Removal leaves the issuer unknown, not merely without grants, so the refusal is "not found".
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, kEmail, T)), STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
}

TEST_F(Registry, AnOpenGrantCoversFromItsStartOn) {
  ASSERT_TRUE(registry.AddIssuer(issuer));
  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T).has_value());
  const struct {
    TimePoint at;
    bool expected;
  } cases[] = {
      {T - seconds(1), false},
      {T - std::chrono::milliseconds(1), false},  // floored to T - 1
      {T, true},
      {T + std::chrono::milliseconds(999), true},
      {T + seconds(86400L * 365 * 100), true},
  };
  // The offset from T is printed on failure, since the cases share one assertion and could not be
  // told apart otherwise.
  for (const auto& c : cases) {
    EXPECT_EQ(registry.AuthorityAt(issuer, kEmail, c.at), c.expected) << (c.at - T).count();
  }
  EXPECT_FALSE(registry.AuthorityAt(issuer, "LivenessCredential", T));
  EXPECT_FALSE(registry.AuthorityAt(issuerAddress('2'), kEmail, T));
}

TEST_F(Registry, GrantsAndRevocationsFollowEachOtherInTime) {
  ASSERT_TRUE(registry.AddIssuer(issuer));
  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T).has_value());
  // The grant from T is still open, so a second one at T + 50 conflicts with it. Revoking at T
  // itself is refused for another reason: the period would end where it starts and be empty.
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, kEmail, T + seconds(50))),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT);
  EXPECT_EQ(statusOf(registry.RevokeAuthority(issuer, kEmail, T)),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID);

  // Closes the period to T up to but not including T + 100, so second 99 is covered and second 100
  // is not. A second revocation then finds nothing open and conflicts.
  ASSERT_TRUE(registry.RevokeAuthority(issuer, kEmail, T + seconds(100)).has_value());
  EXPECT_TRUE(registry.AuthorityAt(issuer, kEmail, T + seconds(99)));
  EXPECT_FALSE(registry.AuthorityAt(issuer, kEmail, T + seconds(100)));
  EXPECT_EQ(statusOf(registry.RevokeAuthority(issuer, kEmail, T + seconds(200))),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT);

  // A new period must start later than the end of the last one. T + 100 equals that end and is
  // refused; T + 101 is accepted, which leaves second 100 uncovered between the two.
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, kEmail, T + seconds(100))),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID);
  const Outcome refused = registry.GrantAuthority(issuer, kEmail, T + seconds(100));
  ASSERT_FALSE(refused.has_value());
  // The refusal carries the fixed text of its code, the same that status::New gives for it.
  EXPECT_EQ(refused.error().Message(), status::New(refused.error().Status()).Message());
  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T + seconds(101)).has_value());
  EXPECT_FALSE(registry.AuthorityAt(issuer, kEmail, T + seconds(100)));
  EXPECT_TRUE(registry.AuthorityAt(issuer, kEmail, T + seconds(101)));
}

TEST_F(Registry, AGrantWithAnEndIsClosed) {
  ASSERT_TRUE(registry.AddIssuer(issuer));
  // An end equal to the start would cover no time at all and is refused.
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, kEmail, T, T)),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID);
  // The end crosses floored too: T + 10.5 s ends at T + 10.
  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T, T + std::chrono::milliseconds(10500)).has_value());
  EXPECT_TRUE(registry.AuthorityAt(issuer, kEmail, T + seconds(9)));
  EXPECT_FALSE(registry.AuthorityAt(issuer, kEmail, T + seconds(10)));
  // T + 5 lies inside the period, but a grant made with an end is already closed and can't be
  // shortened by a revocation.
  EXPECT_EQ(statusOf(registry.RevokeAuthority(issuer, kEmail, T + seconds(5))),
            STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT);
}

TEST_F(Registry, RefusalsForUnknownIssuersAndTypes) {
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, kEmail, T)), STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
  EXPECT_EQ(statusOf(registry.RevokeAuthority(issuer, kEmail, T)), STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);
  const auto unknown = registry.AuthorityFor(issuer);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Status(), STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND);

  ASSERT_TRUE(registry.AddIssuer(issuer));
  // A known issuer without the type gets a different code from an unknown one, so callers can tell
  // the two apart.
  EXPECT_EQ(statusOf(registry.RevokeAuthority(issuer, kEmail, T)), STATUS_CREDENTIAL_REGISTRY_ISSUER_NO_AUTHORITY);
  EXPECT_EQ(statusOf(registry.GrantAuthority(issuer, "\xff", T)), STATUS_PARAMETER_INVALID_UTF8);

  // The interface would read only up to the NUL and grant "Email".
  const Outcome withNul = registry.GrantAuthority(issuer, std::string("Email\0Other", 11), T);
  ASSERT_FALSE(withNul.has_value());
  EXPECT_FALSE(withNul.error().IsStatus());
  // Neither of the refused grants left an entry behind.
  EXPECT_TRUE(registry.AuthorityFor(issuer)->empty());
}

TEST_F(Registry, AuthorityForListsEveryTypeWithPeriods) {
  ASSERT_TRUE(registry.AddIssuer(issuer));
  const auto none = registry.AuthorityFor(issuer);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  ASSERT_TRUE(registry.GrantAuthority(issuer, kEmail, T).has_value());
  ASSERT_TRUE(registry.GrantAuthority(issuer, "LivenessCredential", T, T + seconds(1)).has_value());
  auto types = registry.AuthorityFor(issuer);
  ASSERT_TRUE(types.has_value());
  // Sorted before comparing, so the test doesn't depend on the order in which the types are
  // listed.
  std::sort(types->begin(), types->end());
  EXPECT_EQ(*types, (std::vector<std::string>{kEmail, "LivenessCredential"}));
}

TEST(RegistryPresets, TheBuiltInIssuerHoldsTheDefaultTypesFromTheEpoch) {
  const credential::TrustedIssuerRegistry presets[] = {credential::DefaultProductionRegistry(),
                                                      credential::DefaultSandboxRegistry()};
  vumo_collection_string_buffer* defaults = vumo_trusted_issuer_registry_default_credential_types();
  // Without at least one default type, the front() calls below would have nothing to read.
  ASSERT_GT(vumo_collection_string_buffer_len(defaults), 0u);
  std::vector<std::string> defaultTypes;
  for (std::size_t i = 0; i < vumo_collection_string_buffer_len(defaults); ++i) {
    defaultTypes.push_back(internal::takeString(vumo_collection_string_buffer_at(defaults, i)));
  }
  vumo_collection_string_buffer_destroy(defaults);
  std::sort(defaultTypes.begin(), defaultTypes.end());

  for (const auto& preset : presets) {
    vumo_collection_credential_address* issuers =
        vumo_trusted_issuer_registry_issuers(credential::trustedIssuerRegistryPtr(preset));
    // Each preset trusts exactly one issuer, which is why index 0 is enough.
    ASSERT_EQ(vumo_collection_credential_address_len(issuers), 1u);
    const credential::Address issuer = credential::newAddress(vumo_collection_credential_address_at(issuers, 0));
    vumo_collection_credential_address_destroy(issuers);

    auto types = preset.AuthorityFor(issuer);
    ASSERT_TRUE(types.has_value());
    std::sort(types->begin(), types->end());
    EXPECT_EQ(*types, defaultTypes);
    // The authority begins exactly at T: one second earlier the type is not covered.
    EXPECT_FALSE(preset.AuthorityAt(issuer, defaultTypes.front(), T - seconds(1)));
    EXPECT_TRUE(preset.AuthorityAt(issuer, defaultTypes.front(), T));
  }
}

}  // namespace
}  // namespace vumo::binding
