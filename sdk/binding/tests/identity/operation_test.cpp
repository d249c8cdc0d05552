// The operation builder and the readers of what it finishes, through the real libvumo.so,
// without any network: keys come from their text form.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "exchange/public_key.hpp"
#include "identity/document.hpp"
#include "identity/operation.hpp"
#include "signing/public_key.hpp"

namespace vumo::binding::identity {
namespace {

using namespace std::chrono_literals;

// Builds the 66-character text of a key: two digits for the type byte, then the fill byte 32
// times, high digit first. keyText("00", 9) is "00" followed by "09" repeated 32 times. Distinct
// fills therefore give distinct keys without a key generator.
std::string keyText(const char* typeByte, std::uint8_t fill) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(typeByte);
  for (int i = 0; i < 32; ++i) {
    text += kDigits[fill >> 4];
    text += kDigits[fill & 0xf];
  }
  return text;
}

signing::PublicKey signingKey(std::uint8_t fill) {
  auto key = signing::FromAddress(keyText("00", fill));
  EXPECT_TRUE(key.has_value());
  return std::move(key).value();
}

// Decodes through the C interface and hands the resulting handle to the wrapper. The type byte
// "01" is what sets this text apart from that of a signing key.
exchange::PublicKey exchangeKey(std::uint8_t fill) {
  const std::string text = keyText("01", fill);
  vumo_exchange_public_key* key = nullptr;
  EXPECT_EQ(vumo_exchange_public_key_decode(&key, text.data(), text.size()), STATUS_OK);
  return exchange::newExchangePublicKey(key);
}

// Answers like a signing key but is none: the builder must not take it for one.
class ForeignKey : public keypair::PublicKey {
 public:
  // Bytes, text and type all agree with signingKey(9). A builder that went by Type() or by the
  // bytes would accept this key; only its C++ class gives it away.
  binding::Bytes Bytes() const override { return signingKey(9).Bytes(); }
  std::string String() const override { return keyText("00", 9); }
  keypair::KeyType Type() const override { return keypair::KeyTypeSigning; }
};

// A whole second, so a test that adds milliseconds can expect exactly this value back after
// flooring.
const Time kAt = internal::fromUnix(1'700'000'000);

// A builder that finishes: sequence and timestamp set.
OperationBuilder started(std::uint32_t sequence = 1) {
  OperationBuilder builder = NewOperation();
  builder.Identifier(signingKey(1)).Sequence(sequence).Timestamp(kAt);
  return builder;
}

// Takes the builder as const: finishing does not use it up, and callers may finish the same one
// again.
Operation finished(const OperationBuilder& builder) {
  auto operation = builder.Finish();
  EXPECT_TRUE(operation.has_value()) << (operation ? "" : operation.error().Message());
  return std::move(operation).value();  // throws, and so fails the test, on an error
}

// The signer differs from the document key, and one grant is of a signing key, the other of an
// exchange key. A mix-up of identifier, signer and granted key would therefore show in the bytes
// read back.
TEST(BindingOperationBuilder, GrantsOfBothKeyKindsAreReadBackInOrderFromTheTimestamp) {
  const signing::PublicKey document = signingKey(1);
  const signing::PublicKey signer = signingKey(2);
  const exchange::PublicKey messaging = exchangeKey(3);
  OperationBuilder builder = NewOperation();
  builder.Identifier(document)
      .Sequence(0)
      .Timestamp(kAt + 700ms)
      .GrantEmbedded(&signer, RoleInvocation)
      .GrantEmbedded(&messaging, RoleMessaging)
      .SignWith(signer);
  const Operation operation = finished(builder);

  EXPECT_EQ(operation.Sequence(), 0u);
  // SignWith names who is to sign; finishing adds no signature. SignedBy is false for the named
  // signer as well as for the document key.
  EXPECT_FALSE(operation.SignedBy(signer));
  EXPECT_FALSE(operation.SignedBy(document));
  const std::vector<ActionSummary> actions = operation.Actions();
  ASSERT_EQ(actions.size(), 2u);
  // Listed in the order of the grants above, since the loop compares by index.
  const std::vector<std::pair<Role, binding::Bytes>> expected{{RoleInvocation, signer.Bytes()},
                                                              {RoleMessaging, messaging.Bytes()}};
  for (std::size_t i = 0; i < actions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actions[i].Action(), Action::ActionGrant);
    EXPECT_EQ(actions[i].Description(), Description::DescriptionEmbedded);
    EXPECT_EQ(actions[i].Roles(), expected[i].first);
    // The timestamp was given as kAt plus 700 ms. Both grants start at kAt, so the fraction is
    // dropped and a grant takes its start from the operation.
    EXPECT_EQ(actions[i].From(), kAt);
    EXPECT_FALSE(actions[i].Reference().has_value());
    const auto embedded = actions[i].Embedded();
    ASSERT_TRUE(embedded.has_value());
    EXPECT_FALSE(embedded->Controller().has_value());
    const auto address = embedded->Address();
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->Bytes(), expected[i].second);
  }
  // Equal bytes do not prove the kind of object returned, so the concrete class is checked too.
  // The temporaries live to the end of the statement, and the pointer is used for nothing but the
  // null comparison.
  EXPECT_NE(dynamic_cast<signing::PublicKey*>(actions[0].Embedded()->Address().get()), nullptr);
  EXPECT_NE(dynamic_cast<exchange::PublicKey*>(actions[1].Embedded()->Address().get()), nullptr);
}

TEST(BindingOperationBuilder, AnAbsentKeyOrAKeyOfNoKnownKindAddsNoAction) {
  const ForeignKey foreign;
  // Each of the calls that take a key by pointer is wrapped alike, so that one loop can try a null
  // key and a foreign key on all three.
  const std::vector<std::pair<const char*, std::function<void(OperationBuilder&, const keypair::PublicKey*)>>> calls{
      {"GrantEmbedded", [](OperationBuilder& b, const keypair::PublicKey* k) { b.GrantEmbedded(k, RoleAssertion); }},
      {"Modify", [](OperationBuilder& b, const keypair::PublicKey* k) { b.Modify(k, RoleAssertion); }},
      {"Revoke", [](OperationBuilder& b, const keypair::PublicKey* k) { b.Revoke(k, kAt); }},
  };
  // The hash of an operation without actions. Comparing with it shows that a refused key left no
  // trace at all, beyond the action list being empty.
  const binding::Bytes untouched = finished(started()).Hash();
  for (const auto& [name, call] : calls) {
    // The casts give both entries one pointer type, which the braced list needs to deduce its
    // element type.
    for (const keypair::PublicKey* key : {static_cast<const keypair::PublicKey*>(nullptr),
                                          static_cast<const keypair::PublicKey*>(&foreign)}) {
      SCOPED_TRACE(std::string(name) + (key == nullptr ? " absent" : " foreign"));
      OperationBuilder builder = started();
      call(builder, key);
      // Finishing must still succeed: a refused key is dropped silently and does not put the
      // builder into an error state.
      const Operation operation = finished(builder);
      EXPECT_TRUE(operation.Actions().empty());
      EXPECT_EQ(operation.Hash(), untouched);
    }
  }
}

// Flooring goes towards the past, also before 1970: minus 1500 ms becomes second -2, where cutting
// off the fraction would give -1. The epoch itself is an ordinary time and comes back as 0, not as
// a missing value.
TEST(BindingOperationBuilder, ChangesOfAKeyNameItByItsKindAndTakeEffectFromTheirFlooredTime) {
  const exchange::PublicKey exchanged = exchangeKey(4);
  const signing::PublicKey revoked = signingKey(5);
  struct Case {
    TimePoint given;
    std::int64_t seconds;
  };
  for (const Case& c : {Case{kAt + 999ms, 1'700'000'000}, Case{TimePoint{} - 1500ms, -2}, Case{TimePoint{}, 0}}) {
    SCOPED_TRACE(c.seconds);
    OperationBuilder builder = started();
    builder.Modify(&exchanged, RoleMessaging | RoleVerification)
        .Revoke(&revoked, c.given)
        .Recover(c.given)
        .Deactivate(c.given);
    const std::vector<ActionSummary> actions = finished(builder).Actions();
    ASSERT_EQ(actions.size(), 4u);
    // Looks the actions up by kind, so this test does not depend on their order. The pointers
    // refer into the vector above, which must stay alive and unchanged while the map is used.
    std::map<Action, const ActionSummary*> byAction;
    for (const ActionSummary& action : actions) byAction[action.Action()] = &action;
    // Four entries from four actions means no kind occurred twice; a repeated kind would have
    // overwritten its predecessor.
    ASSERT_EQ(byAction.size(), 4u);

    const ActionSummary& modify = *byAction.at(Action::ActionModify);
    EXPECT_EQ(modify.Roles(), RoleMessaging | RoleVerification);
    // Modify has no time parameter, unlike the three calls after it, so its start does not vary
    // with the given time.
    EXPECT_EQ(modify.From(), kAt) << "a change takes the operation's timestamp";
    ASSERT_TRUE(modify.Reference().has_value());
    const auto modified = modify.Reference()->Address();
    ASSERT_NE(dynamic_cast<exchange::PublicKey*>(modified.get()), nullptr);
    EXPECT_EQ(modified->Bytes(), exchanged.Bytes());

    const ActionSummary& revoke = *byAction.at(Action::ActionRevoke);
    EXPECT_EQ(revoke.From(), internal::fromUnix(c.seconds));
    ASSERT_TRUE(revoke.Reference().has_value());
    const auto revokedKey = revoke.Reference()->Address();
    // The exchange key was modified and the signing key revoked, so these class checks catch a
    // builder that records each reference as the same kind.
    ASSERT_NE(dynamic_cast<signing::PublicKey*>(revokedKey.get()), nullptr);
    EXPECT_EQ(revokedKey->Bytes(), revoked.Bytes());

    // These two concern the document as a whole. They carry a time but no key, hence neither an
    // embedded nor a referenced description.
    for (const Action kind : {Action::ActionRecover, Action::ActionDeactivate}) {
      const ActionSummary& whole = *byAction.at(kind);
      EXPECT_EQ(whole.From(), internal::fromUnix(c.seconds));
      EXPECT_EQ(whole.Description(), Description::DescriptionNone);
      EXPECT_FALSE(whole.Embedded().has_value());
      EXPECT_FALSE(whole.Reference().has_value());
    }
  }
}

// Controller and key are different signing keys, so swapping the two arguments anywhere on the way
// would fail the last checks.
TEST(BindingOperationBuilder, ReferencedGrantCarriesItsMethodAndController) {
  const signing::PublicKey controller = signingKey(6);
  const signing::PublicKey key = signingKey(7);
  OperationBuilder builder = started();
  builder.GrantReferenced(MethodKey, controller, key, RoleAssertion);
  const std::vector<ActionSummary> actions = finished(builder).Actions();
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0].Action(), Action::ActionGrant);
  EXPECT_EQ(actions[0].Description(), Description::DescriptionReference);
  EXPECT_EQ(actions[0].Roles(), RoleAssertion);
  EXPECT_FALSE(actions[0].Embedded().has_value());
  const auto reference = actions[0].Reference();
  ASSERT_TRUE(reference.has_value());
  EXPECT_EQ(reference->Method(), MethodKey);
  const auto described = reference->Address();
  ASSERT_NE(dynamic_cast<signing::PublicKey*>(described.get()), nullptr);
  // The assertion before this line has established the class, which is what makes the static_cast
  // valid.
  EXPECT_TRUE(static_cast<signing::PublicKey&>(*described).Matches(key));
  ASSERT_TRUE(reference->Controller().has_value());
  EXPECT_TRUE(reference->Controller()->Matches(controller));
}

// An operation holds one previous hash. A later one of 32 bytes replaces it, and one of another
// length is ignored without clearing it. The tests see this through the operation's hash, as there
// is no reader for the link used here.
TEST(BindingOperationBuilder, PreviousTakesExactly32Bytes) {
  const binding::Bytes first(32, 0xab);
  const binding::Bytes second(32, 0xcd);
  // Starts from a fresh builder with the same identifier, sequence and timestamp each time, so two
  // results can differ only through the previous hashes passed in.
  auto hashWith = [](const std::vector<binding::Bytes>& previous) {
    OperationBuilder builder = started();
    for (const auto& hash : previous) builder.Previous(hash);
    return finished(builder).Hash();
  };
  const binding::Bytes withFirst = hashWith({first});
  // Shows first that the link enters the hash at all. Without this the equalities below would hold
  // for a builder that ignores Previous altogether.
  ASSERT_NE(withFirst, hashWith({}));
  // The empty hash and the lengths on either side of 32. Each follows a valid one, so the result
  // tells an ignored call from one that reset the link.
  for (const std::size_t length : {0u, 31u, 33u}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(hashWith({first, binding::Bytes(length, 0xee)}), withFirst);
  }
  // The last valid call wins: giving first and then second equals giving second alone.
  EXPECT_EQ(hashWith({first, second}), hashWith({second}));
  EXPECT_NE(hashWith({second}), withFirst);
  // An operation's hash is a hash of that length, so it always takes.
  const binding::Bytes linked = finished(started(0)).Hash();
  EXPECT_EQ(hashWith({first, linked}), hashWith({linked}));
}

TEST(BindingOperationBuilder, FinishWithoutSequenceOrTimestampIsAStatusErrorAndTheBuilderStaysUsable) {
  // Each entry leaves out the sequence, the timestamp or both, and all of them must end in the
  // same status.
  const std::vector<std::pair<const char*, std::function<void(OperationBuilder&)>>> partial{
      {"nothing", [](OperationBuilder&) {}},
      {"sequence only", [](OperationBuilder& b) { b.Identifier(signingKey(1)).Sequence(2); }},
      {"timestamp only", [](OperationBuilder& b) { b.Identifier(signingKey(1)).Timestamp(kAt); }},
  };
  for (const auto& [name, fill] : partial) {
    SCOPED_TRACE(name);
    OperationBuilder builder = NewOperation();
    fill(builder);
    const Result<Operation> refused = builder.Finish();
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().IsStatus());
    EXPECT_EQ(refused.error().Status(), static_cast<std::uint32_t>(STATUS_HASHGRAPH_OPERATION_MISSING));
    // Completes the builder that was just refused. In the "nothing" pass no Identifier has been
    // set, so finishing does not require one.
    builder.Sequence(2).Timestamp(kAt);
    EXPECT_TRUE(builder.Finish().has_value());
  }
}

// Two operations from one builder must agree in hash and in encoded bytes, so nothing random or
// taken from the clock may enter at Finish.
TEST(BindingOperation, ReadersAnswerTheSameEveryTimeAndTheBuilderFinishesAlike) {
  const signing::PublicKey granted = signingKey(8);
  OperationBuilder builder = started(5);
  builder.GrantEmbedded(&granted, RoleAssertion);
  const Operation operation = finished(builder);
  const Operation again = finished(builder);
  EXPECT_EQ(operation.Sequence(), 5u);
  ASSERT_EQ(operation.Hash().size(), 32u);
  EXPECT_EQ(operation.Hash(), operation.Hash());
  EXPECT_EQ(operation.Hash(), again.Hash());
  const Result<binding::Bytes> encoded = operation.Encode();
  ASSERT_TRUE(encoded.has_value());
  EXPECT_FALSE(encoded->empty());
  EXPECT_EQ(*encoded, *again.Encode());
}

// Asking for role set 0 does not match everything: a key the document does not know is refused
// even when no role is demanded. A null key gets the same answer.
TEST(BindingDocument, AnEmptyDocumentKnowsNoKeyAndStartsAtSequenceZero) {
  const Document document = newIdentityDocument(vumo_identity_document_init());
  const signing::PublicKey signer = signingKey(2);
  const exchange::PublicKey exchanged = exchangeKey(3);
  EXPECT_TRUE(document.SigningKeys().empty());
  EXPECT_TRUE(document.SigningKeysWithRoles(RoleInvocation).empty());
  EXPECT_TRUE(document.SigningKeysWithRolesAt(0, kAt).empty());
  EXPECT_TRUE(document.DescriptionsAt(kAt).empty());
  for (const keypair::PublicKey* key : {static_cast<const keypair::PublicKey*>(&signer),
                                        static_cast<const keypair::PublicKey*>(&exchanged),
                                        static_cast<const keypair::PublicKey*>(nullptr)}) {
    EXPECT_FALSE(document.HasRolesAt(key, 0, kAt));
    EXPECT_FALSE(document.ValidAt(key, kAt));
  }

  OperationBuilder next = document.Create();
  // Finishes with neither Sequence nor Timestamp called, so Create must have supplied both; a bare
  // NewOperation would be refused here.
  const Result<Operation> operation = next.Finish();
  ASSERT_TRUE(operation.has_value());
  EXPECT_EQ(operation->Sequence(), 0u);
  EXPECT_TRUE(operation->Actions().empty());
}

}  // namespace
}  // namespace vumo::binding::identity
