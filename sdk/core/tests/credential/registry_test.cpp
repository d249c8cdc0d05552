/*
 * Exercises the registry of issuers and the time spans during which each may issue a credential
 * type. The first test is one long sequence in which each call relies on the state left by the
 * calls before it, so its lines cannot be reordered. The second probes the edges of the spans and
 * the matching of issuer and type, and the third checks the built-in production and sandbox
 * registries.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "credential/registry.hpp"
#include "keypair/keypair.hpp"

using namespace vumo::core;
using namespace vumo::core::credential;

namespace {
Address some_issuer() { return Address::ixom(keypair::SigningKeyPair::generate().public_key); }
}  // namespace

TEST(Registry, GrantRevokeRulesInOrder) {
  TrustedIssuerRegistry r;
  const auto issuer = some_issuer();
  // The timeframe is checked before the issuer: this issuer has not been added, yet an end equal
  // to the start is what gets reported.
  EXPECT_EQ(r.authority_grant(issuer, "T", 10, 10).error(), SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  EXPECT_EQ(r.authority_grant(issuer, "T", 10, std::nullopt).error(), SdkErrorKind::CredentialRegistryIssuerNotFound);
  EXPECT_EQ(r.authority_revoke(issuer, "T", 10).error(), SdkErrorKind::CredentialRegistryIssuerNotFound);
  EXPECT_EQ(r.authority_for(issuer).error(), SdkErrorKind::CredentialRegistryIssuerNotFound);
  ASSERT_TRUE(r.issuer_add(issuer));
  EXPECT_FALSE(r.issuer_add(issuer));
  // The issuer is known now but has no span for "T", which is a different error from an unknown
  // issuer.
  EXPECT_EQ(r.authority_revoke(issuer, "T", 10).error(), SdkErrorKind::CredentialRegistryIssuerNoAuthority);
  ASSERT_TRUE(r.authority_grant(issuer, "T", 50, std::nullopt));
  // The span from 50 is still open, so a second grant conflicts whatever its later start.
  EXPECT_EQ(r.authority_grant(issuer, "T", 60, std::nullopt).error(), SdkErrorKind::CredentialRegistryIssuerAuthorityConflict);
  // Ending the span at its own start would leave [50, 50), which is empty. The refusal must leave
  // the span open, or the revoke at 100 below would fail.
  EXPECT_EQ(r.authority_revoke(issuer, "T", 50).error(), SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  ASSERT_TRUE(r.authority_revoke(issuer, "T", 100));
  // The span was closed at 100, so there is no open one left to end.
  EXPECT_EQ(r.authority_revoke(issuer, "T", 200).error(), SdkErrorKind::CredentialRegistryIssuerAuthorityConflict);
  // A new span must start strictly after the previous end: 100 is refused even though ends are
  // exclusive, and 101 is accepted.
  EXPECT_EQ(r.authority_grant(issuer, "T", 100, std::nullopt).error(), SdkErrorKind::CredentialRegistryIssuerAuthorityTimeframeInvalid);
  ASSERT_TRUE(r.authority_grant(issuer, "T", 101, std::nullopt));
  // Two spans for "T" still list the type once.
  EXPECT_EQ(*r.authority_for(issuer), std::vector<std::string>{"T"});
  // Adding the issuer again leaves its spans alone; removing discards them.
  EXPECT_FALSE(r.issuer_add(issuer));
  EXPECT_TRUE(r.authority_at(issuer, "T", 101));
  EXPECT_TRUE(r.issuer_remove(issuer));
  EXPECT_FALSE(r.issuer_remove(issuer));
  // Asking about a removed issuer gives a plain false, where authority_for reports an error for an
  // unknown one.
  EXPECT_FALSE(r.authority_at(issuer, "T", 101));
}

TEST(Registry, SpansIncludeStartExcludeEnd) {
  TrustedIssuerRegistry r;
  const auto issuer = some_issuer();
  r.issuer_add(issuer);
  ASSERT_TRUE(r.authority_grant(issuer, "T", 10, 20));
  ASSERT_TRUE(r.authority_grant(issuer, "T", 30, std::nullopt));
  // The spans are [10, 20) and [30, open): 19 is inside, 20 is already outside, and 25 falls in
  // the gap.
  const std::pair<std::int64_t, bool> cases[] = {{9, false}, {10, true}, {19, true}, {20, false},
                                                 {25, false}, {30, true}, {1LL << 40, true}};
  for (auto [t, expected] : cases) EXPECT_EQ(r.authority_at(issuer, "T", t), expected) << t;
  // Type names are matched with regard to case.
  EXPECT_FALSE(r.authority_at(issuer, "t", 30));
  // An issuer written with a key fragment is a different issuer.
  EXPECT_FALSE(r.authority_at(Address::ixom(issuer.address, issuer.address), "T", 30));
  // A type whose only span has ended is still listed.
  ASSERT_TRUE(r.authority_grant(issuer, "Old", 1, 2));
  auto types = *r.authority_for(issuer);
  // Sorted so that the check does not depend on the order in which types are returned.
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"Old", "T"}));
}

TEST(Registry, PresetsTrustOneIssuerForTheDefaultTypesFromTheEpoch) {
  EXPECT_EQ(registry::default_credential_types().size(), 7u);
  for (auto preset : {TrustedIssuerRegistry::default_production(), TrustedIssuerRegistry::default_sandbox()}) {
    const auto issuers = preset.issuers();
    ASSERT_EQ(issuers.size(), 1u);
    EXPECT_EQ(issuers[0].address.size(), 33u);
    EXPECT_FALSE(issuers[0].signing_key);
    for (const auto& type : registry::default_credential_types()) {
      EXPECT_TRUE(preset.authority_at(issuers[0], type, registry::DEFAULT_ISSUER_EPOCH)) << type;
      // 86400 * 3650 seconds is ten years of 365 days, which shows that the preset spans do not
      // run out soon after the epoch.
      EXPECT_TRUE(preset.authority_at(issuers[0], type, registry::DEFAULT_ISSUER_EPOCH + 86400 * 3650)) << type;
      EXPECT_FALSE(preset.authority_at(issuers[0], type, registry::DEFAULT_ISSUER_EPOCH - 1)) << type;
    }
  }
  // Each preset trusts exactly the identity its deployment setting names.
  EXPECT_EQ(TrustedIssuerRegistry::default_production().issuers()[0].fmt(),
            "did:ixom:" + std::string(registry::kProductionIssuerHex));
  EXPECT_EQ(TrustedIssuerRegistry::default_sandbox().issuers()[0].fmt(),
            "did:ixom:" + std::string(registry::kSandboxIssuerHex));
  EXPECT_NE(TrustedIssuerRegistry::default_production().issuers()[0],
            TrustedIssuerRegistry::default_sandbox().issuers()[0]);
}
