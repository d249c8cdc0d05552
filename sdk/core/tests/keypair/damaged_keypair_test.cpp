// A key pair row damaged in a real store: refused where it is read, and a pair with a short
// secret fails every signing path with an error instead of ending the process.

#include <gtest/gtest.h>

#include "../hashgraph/operation_builder.hpp"
#include "../storage/store_test_support.hpp"
#include "credential/presentation.hpp"
#include "event/notification.hpp"
#include "hashgraph/operation.hpp"
#include "keypair/keypair.hpp"
#include "storage/identity_queries.hpp"
#include "token/token.hpp"

namespace {

using namespace vumo::core;
using keypair::Bytes;
using keypair::SigningKeyPair;
namespace hgt = hashgraph::testing;

// The role value the rows are stored under and then looked up by.
constexpr std::int64_t kAssertion = 2;

// Holds one intact pair and derives the damaged one from it. Both share a public key, so wherever
// one fails and the other succeeds, the secret's length is the cause.
class DamagedKeyPair : public storage_test::OpenStore {
 protected:
  // A signing pair whose stored secret lost its last byte.
  SigningKeyPair damaged() const {
    // Cuts a copy; `whole_` stays intact for the counter-checks.
    SigningKeyPair pair = whole_;
    pair.secret_key.pop_back();
    return pair;
  }
  Bytes identity_ = SigningKeyPair::generate().public_key;
  SigningKeyPair whole_ = SigningKeyPair::generate();
};

// Writing the short secret succeeds; the refusal comes on reading. Four queries reach the same row
// by different routes, and each must give the length error, not an empty result.
TEST_F(DamagedKeyPair, RowWithA63ByteSecretIsRefusedByEveryReader) {
  const SigningKeyPair pair = damaged();
  ASSERT_EQ(pair.secret_key.size(), 63u);
  ASSERT_TRUE(storage::query::keypair_signing_create(connection(), pair, kAssertion, 1700000000));
  // These three rows link the key to an identity, which the lookup by identity further down
  // depends on.
  ASSERT_TRUE(storage::query::address_create(connection(), identity_));
  ASSERT_TRUE(storage::query::identity_create(connection(), identity_, 1700000000));
  ASSERT_TRUE(storage::query::keypair_association_create(connection(), identity_, pair.public_key, 0));

  auto by_address = storage::query::keypair_signing_by_address(connection(), pair.public_key);
  ASSERT_FALSE(by_address);
  EXPECT_EQ(by_address.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  auto by_roles = storage::query::keypair_signing_by_roles(connection(), kAssertion);
  ASSERT_FALSE(by_roles);
  EXPECT_EQ(by_roles.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  auto by_address_roles = storage::query::keypair_by_address_roles(connection(), pair.public_key);
  ASSERT_FALSE(by_address_roles);
  EXPECT_EQ(by_address_roles.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  auto by_identity = storage::query::keypair_signing_by_identity_roles(connection(), identity_);
  ASSERT_FALSE(by_identity);
  EXPECT_EQ(by_identity.error(), SdkErrorKind::KeyPairDataIncorrectLength);

  // An intact row beside it reads back.
  const SigningKeyPair intact = SigningKeyPair::generate();
  ASSERT_TRUE(storage::query::keypair_signing_create(connection(), intact, kAssertion, 1700000000));
  auto read = storage::query::keypair_signing_by_address(connection(), intact.public_key);
  // Two layers are unwrapped: the outer one tells whether the query failed, the inner one whether
  // a row was found.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, intact);
}

TEST_F(DamagedKeyPair, EverySigningPathReportsTheShortSecret) {
  const SigningKeyPair pair = damaged();

  // Identity operation: nothing is added and the signing buffer is left as it was.
  hgt::OperationFields fields;
  fields.actions = {hgt::grant_embedded(pair.public_key, hashgraph::kRoleInvocation)};
  // Decoded from an unsigned operation, so a signature found after the failed attempt could only
  // come from that attempt.
  auto operation = hashgraph::Operation::decode(pair.public_key,
                                                hgt::sign_operation(pair.public_key, hgt::build_operation(fields), {}));
  ASSERT_TRUE(operation);
  // Taken before signing, because a successful sign writes its header hash into this buffer.
  const auto buffer_before = operation->signing_buffer;
  auto signed_operation = operation->sign(pair);
  ASSERT_FALSE(signed_operation);
  EXPECT_EQ(signed_operation.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  EXPECT_TRUE(operation->signatures.empty());
  EXPECT_EQ(operation->signing_buffer, buffer_before);

  // Verifiable presentation.
  const auto holder = credential::Address::ixom(pair.public_key);
  credential::Presentation presentation;
  presentation.context = {std::string(credential::CREDENTIALS_CONTEXT_V2)};
  presentation.type = {"VerifiablePresentation"};
  presentation.holder = credential::did_address_text(holder);
  // The presentation is complete, with context, type and holder filled in, so the secret is what
  // stops it. The call on `whole_` below confirms this.
  auto signed_presentation = presentation.sign({{holder, pair}}, 1700000000);
  ASSERT_FALSE(signed_presentation);
  EXPECT_EQ(signed_presentation.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  // The whole pair signs the same presentation.
  EXPECT_TRUE(presentation.sign({{holder, whole_}}, 1700000000));

  // Push notification.
  event::Notification notification;
  notification.from_address = pair.public_key;
  notification.to_address = identity_;
  // The summary gets an id and a kind, so encoding reaches the signing step.
  notification.summary.id = Bytes(20, 1);
  notification.summary.kind = message::SummaryKind::Chat;
  auto encoded = notification.encode(pair);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error(), SdkErrorKind::KeyPairDataIncorrectLength);
  // The same notification encodes with the intact pair, which rules out its contents as the reason
  // for the error.
  EXPECT_TRUE(notification.encode(whole_));

  // Tokens.
  auto token = token::issue_subscription_token(pair, identity_, 1700000000);
  ASSERT_FALSE(token);
  EXPECT_EQ(token.error(), SdkErrorKind::KeyPairDataIncorrectLength);
}

}  // namespace
