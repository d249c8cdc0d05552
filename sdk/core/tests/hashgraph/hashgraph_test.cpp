/*
 * Checks how a hashgraph document accepts, refuses and applies signed operations, and what it then
 * answers about keys, roles and revocation times. Most tests start from a genesis of two keys,
 * build the next signed operation from the document's current state, and execute it with
 * validation. Refusals are mostly tables of candidates, each made to break one rule and paired
 * with the error it must give; where a candidate breaks two, the expected error fixes which check
 * answers first. Later tests look at the tree of keys itself: cascading revocations, the choice of
 * root, loading without validation, and freeing a very long chain. Operations have to be built and
 * executed in order, as each one depends on the sequence, time and hash of the one before.
 */
#include "hashgraph/hashgraph.hpp"

#include <gtest/gtest.h>

#include <pthread.h>

#include <functional>

#include "operation_builder.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::hashgraph;
using namespace vumo::core::hashgraph::testing;
using keypair::SigningKeyPair;
using Signers = std::vector<const SigningKeyPair*>;

// The keys are random in each run, so expectations compare them with one another and never with
// fixed bytes.
struct Keys {
  SigningKeyPair a = SigningKeyPair::generate();
  SigningKeyPair b = SigningKeyPair::generate();
  SigningKeyPair c = SigningKeyPair::generate();
  SigningKeyPair d = SigningKeyPair::generate();
  Bytes exchange = keypair::ExchangeKeyPair::generate().public_key;
  Bytes exchange2 = keypair::ExchangeKeyPair::generate().public_key;
  Bytes controller = SigningKeyPair::generate().public_key;
};
// Made on first use and shared by all tests of the process. They are never changed, and the signer
// lists may therefore hold plain pointers to them.
const Keys& keys() {
  static const Keys k;
  return k;
}

constexpr std::uint64_t kInvoke = kRoleVerification | kRoleInvocation;  // 17

// Sequence 0 at time 100, signed by A (the address) and B, granting both with roles 17.
Bytes genesis_bytes() {
  // The empty document makes the builder produce a first operation, with nothing before it to link
  // to.
  const auto& k = keys();
  Hashgraph empty;
  return next_operation(empty, 100, {grant_embedded(k.a.public_key, kInvoke), grant_embedded(k.b.public_key, kInvoke)},
                        {&k.a, &k.b});
}

Hashgraph genesis() {
  Hashgraph g;
  // The check below is an EXPECT because a fatal ASSERT can only be used in a function that
  // returns void.
  auto ok = g.execute(genesis_bytes(), true);
  EXPECT_TRUE(ok.has_value()) << ok.error().name();
  return g;
}

// A failed ASSERT leaves only this helper; the calling test goes on with a document that has not
// advanced.
void expect_ok(Hashgraph& g, const Bytes& op) {
  auto ok = g.execute(op, true);
  ASSERT_TRUE(ok.has_value()) << ok.error().name();
}

TEST(Hashgraph, GenesisSetsAddressRootAndRoles) {
  const auto& k = keys();
  Hashgraph g = genesis();
  EXPECT_EQ(g.identifier(), k.a.public_key);
  EXPECT_EQ(g.operations().size(), 1u);
  ASSERT_TRUE(g.root());
  EXPECT_EQ(*g.root()->key(), k.b.public_key);  // A is the address, so B becomes the root
  // A grant takes effect at the very time of its operation: 100 holds and 99 does not.
  EXPECT_TRUE(g.has_roles_at(k.a.public_key, kRoleInvocation, 100));
  EXPECT_FALSE(g.has_roles_at(k.a.public_key, kRoleInvocation, 99));
  EXPECT_EQ(g.descriptions_at(100).size(), 2u);
  EXPECT_TRUE(g.descriptions_at(99).empty());
  // The same operations always give the same document.
  auto again = Hashgraph::from_operations(g.operations());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again->root()->key(), *g.root()->key());
  EXPECT_EQ(again->node(k.b.public_key)->parents().size(), g.node(k.b.public_key)->parents().size());
}

struct ExecCase {
  const char* name;
  // Builds the candidate from the genesis document (which it may advance first).
  std::function<Bytes(Hashgraph&)> candidate;
  SdkErrorKind error;
};

// Every case gets its own genesis, so a candidate that advances the document cannot disturb the
// next one. An accepted candidate ends the whole table, while a wrong error is reported and the
// remaining cases still run.
void run_cases(const std::vector<ExecCase>& cases) {
  for (const auto& c : cases) {
    Hashgraph g = genesis();
    // Has to come before the execute, since building the candidate may itself execute operations
    // on the document.
    const Bytes op = c.candidate(g);
    auto result = g.execute(op, true);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.error) << c.name << ": got " << result.error().name();
  }
}

TEST(HashgraphExecute, ChainFailures) {
  const auto& k = keys();
  // C signs along with A because a signing key must sign its own grant. Without that signature the
  // self-signature rule could answer in place of the rule under test.
  const auto grant_c = [&](Hashgraph& g, std::int64_t t) {
    return next_operation(g, t, {grant_embedded(k.c.public_key, kInvoke)}, {&k.a, &k.c});
  };
  run_cases({
      {"same operation twice", [](Hashgraph&) { return genesis_bytes(); }, SdkErrorKind::HashgraphOperationSequenceOutOfOrder},
      {"genesis with one signer",
       [&](Hashgraph&) {
         // Built on an empty document, this has sequence 0, while the genesis document already
         // holds one operation. The sequence error is expected even though a signer is missing as
         // well, so the sequence is checked first.
         Hashgraph empty;
         return next_operation(empty, 1, {grant_embedded(k.a.public_key, kInvoke)}, {&k.a});
       },
       SdkErrorKind::HashgraphOperationSequenceOutOfOrder},
      {"equal timestamp", [&](Hashgraph& g) { return grant_c(g, 100); }, SdkErrorKind::HashgraphInvalidTimestamp},
      {"previous of operation 0 at sequence 2",
       [&](Hashgraph& g) {
         // Taken before the document advances. Once the grant at 200 is in, the last hash belongs
         // to operation 1, so sequence 2 and time 300 fit and only the link to operation 0 is
         // wrong.
         const auto first = *g.last_operation_hash();
         expect_ok(g, grant_c(g, 200));
         OperationFields fields{2, 300, Bytes(first.begin(), first.end()), {grant_embedded(k.d.public_key, kInvoke)}};
         return sign_operation(*g.identifier(), build_operation(fields), {&k.a, &k.d});
       },
       SdkErrorKind::HashgraphInvalidPreviousHash},
      {"previous over the nested operation bytes",
       [&](Hashgraph& g) {
         // Hashes the inner operation bytes without the signatures around them. The result has the
         // right form but is not the document's last operation hash, so a link made this way is
         // refused.
         auto decoded = Operation::decode(*g.identifier(), g.operations()[0]);
         const auto nested = crypto::sha3_256(decoded->operation_bytes);
         OperationFields fields{1, 200, Bytes(nested.begin(), nested.end()), {grant_embedded(k.c.public_key, kInvoke)}};
         return sign_operation(*g.identifier(), build_operation(fields), {&k.a, &k.c});
       },
       SdkErrorKind::HashgraphInvalidPreviousHash},
      {"missing previous",
       [&](Hashgraph& g) {
         // Only a first operation may go without a previous hash; later its absence gives the same
         // error as a wrong hash.
         OperationFields fields{1, 200, std::nullopt, {grant_embedded(k.c.public_key, kInvoke)}};
         return sign_operation(*g.identifier(), build_operation(fields), {&k.a, &k.c});
       },
       SdkErrorKind::HashgraphInvalidPreviousHash},
      {"version 1",
       [&](Hashgraph& g) {
         const auto previous = *g.last_operation_hash();
         OperationFields fields{1, 200, Bytes(previous.begin(), previous.end()), {grant_embedded(k.c.public_key, kInvoke)}};
         // Sequence, time, link and signers are those of an acceptable operation, which leaves the
         // version as the only thing to refuse.
         fields.version = 1;
         return sign_operation(*g.identifier(), build_operation(fields), {&k.a, &k.c});
       },
       SdkErrorKind::HashgraphOperationVersionInvalid},
      {"empty actions", [&](Hashgraph& g) { return next_operation(g, 200, {}, {&k.a}); }, SdkErrorKind::HashgraphOperationNOOP},
      {"deactivated, even out of sequence",
       [&](Hashgraph& g) {
         // The genesis returned next would also fail on its sequence. Expecting the deactivated
         // error shows that a deactivated document answers so before it looks at the sequence.
         expect_ok(g, next_operation(g, 200, {deactivate(200)}, {&k.a}));
         return genesis_bytes();
       },
       SdkErrorKind::HashgraphDeactivated},
      {"empty signature vector at sequence 1",
       [&](Hashgraph& g) { return next_operation(g, 200, {grant_embedded(k.exchange, kRoleMessaging)}, {}); },
       SdkErrorKind::HashgraphOperationUnauthorized},
  });
  // Sequence 0 with one signature on an empty document.
  Hashgraph empty;
  auto one = empty.execute(next_operation(Hashgraph{}, 1, {grant_embedded(k.a.public_key, kInvoke)}, {&k.a}), true);
  // Here sequence 0 is the one expected, so the check gets as far as the number of signers. The
  // same kind of operation failed on its sequence in the table above.
  EXPECT_EQ(one.error(), SdkErrorKind::HashgraphNotEnoughSigners);
}

// Replaces the signature bytes (or the header) of the only signature of a signed operation.
Bytes with_signature(const Bytes& address, const Bytes& signed_op, std::function<void(SignatureEntry&)> change) {
  // The operation bytes stay as they were, so a refusal comes from the signature entry alone. The
  // input must decode and hold at least one signature: the result is used unchecked, and at(0)
  // throws on an empty list.
  auto op = Operation::decode(address, signed_op);
  change(op->signatures.at(0));
  return op->encode();
}

TEST(HashgraphExecute, SignatureFailures) {
  const auto& k = keys();
  // Roles 3 differ from the 17 that B holds, so this modify would be accepted if its signature
  // were left intact.
  const auto modify_b = [&](Hashgraph& g) { return next_operation(g, 200, {modify(k.b.public_key, 3)}, {&k.a}); };
  run_cases({
      {"broken signature",
       [&](Hashgraph& g) {
         // Flipping one bit keeps the length, so the entry gets past the length check and fails in
         // the verification.
         return with_signature(*g.identifier(), modify_b(g), [](SignatureEntry& e) { e.signature[5] ^= 1; });
       },
       SdkErrorKind::HashgraphInvalidSignature},
      {"short signature",
       [&](Hashgraph& g) {
         return with_signature(*g.identifier(), modify_b(g), [](SignatureEntry& e) { e.signature.pop_back(); });
       },
       SdkErrorKind::HashgraphInvalidSignatureLength},
      {"header that is no buffer",
       [&](Hashgraph& g) {
         return with_signature(*g.identifier(), modify_b(g), [](SignatureEntry& e) { e.header = {1, 2}; });
       },
       SdkErrorKind::HashgraphInvalidSignatureHeader},
      {"duplicate signer",
       [&](Hashgraph& g) {
         auto op = Operation::decode(*g.identifier(), modify_b(g));
         // The copy is as good a signature as the first entry, so the refusal is for the repeated
         // signer and not for the signature itself.
         op->signatures.push_back(op->signatures[0]);
         return op->encode();
       },
       SdkErrorKind::HashgraphDuplicateSigner},
      {"unsigned",
       [&](Hashgraph& g) {
         auto op = Operation::decode(*g.identifier(), modify_b(g));
         // Built by hand to leave the signatures field out altogether. This differs from a
         // signature list that is present but empty, which ChainFailures expects to be refused as
         // unauthorized.
         flatbuffers::FlatBufferBuilder fb;
         fb.Finish(wire::CreateSignedOperation(fb, fb.CreateVector(op->operation_bytes)));
         return Bytes(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
       },
       SdkErrorKind::HashgraphOperationUnsigned},
  });
}

TEST(HashgraphExecute, SignerAuthority) {
  const auto& k = keys();
  // B revoked from 150: at 150 the revocation time itself is no objection, but the role check
  // reads the latest roles, which the revocation emptied; at 151 the key is revoked.
  for (const auto& [time, error] : std::vector<std::pair<std::int64_t, std::optional<SdkErrorKind>>>{
           {150, SdkErrorKind::HashgraphSignerRoleInvalid}, {151, SdkErrorKind::HashgraphSigningKeyRevoked}}) {
    Hashgraph g = genesis();
    // The operation runs at 120 but revokes from 150, so both later times pass the timestamp check
    // and only their relation to 150 matters.
    expect_ok(g, next_operation(g, 120, {revoke(k.b.public_key, 150)}, {&k.a}));
    // B is the only signer, so no other key can lend the operation its authority.
    auto r = g.execute(next_operation(g, time, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.b}), true);
    if (error) {
      EXPECT_EQ(r.error(), *error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().name();
    }
  }
  // C is a key of the document but holds only the verification role, which does not let it sign
  // operations. D is no key at all: alone it leaves the operation unauthorized, whereas beside A
  // it is reported as an unknown signer in ActionRules.
  run_cases({
      {"signer without the invocation role",
       [&](Hashgraph& g) {
         expect_ok(g, next_operation(g, 200, {grant_embedded(k.c.public_key, kRoleVerification)}, {&k.a, &k.c}));
         return next_operation(g, 300, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.c});
       },
       SdkErrorKind::HashgraphSignerRoleInvalid},
      {"only unknown signers",
       [&](Hashgraph& g) { return next_operation(g, 200, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.d}); },
       SdkErrorKind::HashgraphOperationUnauthorized},
  });
  // A key granted by the operation it signs is passed over by the authority check.
  Hashgraph g = genesis();
  expect_ok(g, next_operation(g, 200, {grant_embedded(k.c.public_key, kInvoke)}, {&k.a, &k.c}));
  EXPECT_TRUE(g.has_roles_at(k.c.public_key, kRoleInvocation, 200));
}

TEST(HashgraphExecute, ActionRules) {
  const auto& k = keys();
  // Makes a candidate of one action at time 200. Action and signer list are captured by copy
  // because the candidate runs after this call has returned; the signers point to the shared keys,
  // which outlive it.
  const auto single = [&](ActionSpec a, Signers s) {
    return [a, s](Hashgraph& g) { return next_operation(g, 200, {a}, s); };
  };
  ActionSpec no_type = grant_embedded(k.c.public_key, 1);
  no_type.description_type = 0;
  no_type.id.reset();
  ActionSpec reference_no_controller = grant_reference(k.c.public_key, 1, k.controller);
  reference_no_controller.controller.reset();
  // A revoke points to a key that is already there and so must not have the embedded type;
  // everything else about this one is in order.
  ActionSpec embedded_revoke = revoke(k.b.public_key, 200);
  embedded_revoke.description_type = 1;
  ActionSpec short_id = grant_embedded(Bytes(32, 0), 1);

  // Roles are bits that may only be combined in certain ways. Here 6 (bits 2 and 4) and 34 (bits 2
  // and 32) are refused on an exchange key, while 7, which is 6 with bit 1 added, is accepted
  // further down. Signing keys must sign their own grant in either form, but an exchange key only
  // when it is granted by reference.
  run_cases({
      {"grant of an unsigned signing key", single(grant_embedded(k.c.public_key, kInvoke), {&k.a}),
       SdkErrorKind::HashgraphSelfSignatureRequired},
      {"reference grant of an unsigned exchange key", single(grant_reference(k.exchange, 64, k.controller), {&k.a}),
       SdkErrorKind::HashgraphSelfSignatureRequired},
      {"grant without description", single(no_type, {&k.a}), SdkErrorKind::HashgraphInvalidDescription},
      {"grant of a short key", single(short_id, {&k.a}), SdkErrorKind::HashgraphInvalidKeyLength},
      {"reference grant without controller", single(reference_no_controller, {&k.a, &k.c}),
       SdkErrorKind::HashgraphInvalidControllerLength},
      {"grant of an existing key", single(grant_embedded(k.b.public_key, kInvoke), {&k.a, &k.b}),
       SdkErrorKind::HashgraphDuplicateKey},
      {"roles 6", single(grant_embedded(k.exchange, 6), {&k.a}), SdkErrorKind::HashgraphMultiRoleKeyViolation},
      {"roles 34", single(grant_embedded(k.exchange, 34), {&k.a}), SdkErrorKind::HashgraphMultiRoleKeyViolation},
      {"two actions on one key",
       [&](Hashgraph& g) { return next_operation(g, 200, {modify(k.b.public_key, 3), revoke(k.b.public_key, 200)}, {&k.a}); },
       SdkErrorKind::HashgraphDuplicateAction},
      {"revoke before creation", single(revoke(k.b.public_key, 99), {&k.a}),
       SdkErrorKind::HashgraphInvalidRevocationTimestamp},
      {"revoke by embedded description", single(embedded_revoke, {&k.a}), SdkErrorKind::HashgraphInvalidEmbeddedDescription},
      {"revoke of an unknown key", single(revoke(k.c.public_key, 200), {&k.a}),
       SdkErrorKind::HashgraphReferencedDescriptionNotFound},
      {"revoke of a revoked key",
       [&](Hashgraph& g) {
         // B is already revoked from 200 when the second revoke arrives. A later time does not
         // replace the first one; the action is refused.
         expect_ok(g, next_operation(g, 200, {revoke(k.b.public_key, 200)}, {&k.a}));
         return next_operation(g, 300, {revoke(k.b.public_key, 300)}, {&k.a});
       },
       SdkErrorKind::HashgraphKeyAlreadyRevoked},
      {"modify repeating the roles", single(modify(k.b.public_key, kInvoke), {&k.a}), SdkErrorKind::HashgraphModifyNOOP},
      {"modify of a key without verification",
       [&](Hashgraph& g) {
         // The key starts with messaging alone. Without the verification role it cannot be
         // modified to serve another purpose.
         expect_ok(g, next_operation(g, 200, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.a}));
         return next_operation(g, 300, {modify(k.exchange, kRoleAssertion)}, {&k.a});
       },
       SdkErrorKind::HashgraphInvalidKeyReuse},
      {"revoke of the only invocation keys",
       [&](Hashgraph& g) { return next_operation(g, 200, {revoke(k.a.public_key, 200), revoke(k.b.public_key, 200)}, {&k.a}); },
       SdkErrorKind::HashgraphNoActiveKeys},
      {"unknown co-signer", single(grant_embedded(k.exchange, kRoleMessaging), {&k.a, &k.d}),
       SdkErrorKind::HashgraphSignerUnknown},
  });

  // These cases need a table of their own because they begin with an empty document, whereas
  // run_cases begins after the genesis.
  struct InitialCase {
    const char* name;
    std::vector<ActionSpec> actions;
    Signers signers;
    SdkErrorKind error;
  };
  // Every case has two signers, so the rule on the number of signers for a first operation is met
  // and the actions decide the result.
  const InitialCase initial[] = {
      {"revoke in the initial operation", {grant_embedded(k.a.public_key, kInvoke), revoke(k.b.public_key, 1)},
       {&k.a, &k.b}, SdkErrorKind::HashgraphInvalidRevoke},
      {"modify in the initial operation", {grant_embedded(k.a.public_key, kInvoke), modify(k.b.public_key, 1)},
       {&k.a, &k.b}, SdkErrorKind::HashgraphInvalidModify},
      {"deactivate in the initial operation", {grant_embedded(k.a.public_key, kInvoke), deactivate(1)}, {&k.a, &k.b},
       SdkErrorKind::HashgraphInvalidRecover},
      {"initial grant of an unsigned key", {grant_embedded(k.a.public_key, kInvoke), grant_embedded(k.c.public_key, 1)},
       {&k.a, &k.b}, SdkErrorKind::HashgraphSelfSignatureRequired},
  };
  for (const auto& c : initial) {
    Hashgraph g;
    auto r = g.execute(next_operation(g, 100, c.actions, c.signers), true);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name << ": got " << r.error().name();
  }

  // Accepted: roles 7 and 80, an exchange key without its signature, a revoke from the
  // creation time, and replacing the only invocation keys by a new one.
  Hashgraph g = genesis();
  expect_ok(g, next_operation(g, 200, {grant_embedded(k.exchange, 80)}, {&k.a}));
  expect_ok(g, next_operation(g, 210, {grant_embedded(k.exchange2, 7)}, {&k.a}));
  // Revoking A and B together is refused above for leaving no active key; here it passes because C
  // gets the invocation role in the same operation. For A the time 100 is the earliest allowed, as
  // 99 lies before its creation. B may sign at 220 the very operation that revokes it from 220.
  expect_ok(g, next_operation(g, 220, {revoke(k.a.public_key, 100), revoke(k.b.public_key, 220),
                                       grant_embedded(k.c.public_key, kInvoke)},
                              {&k.b, &k.c}));
  EXPECT_FALSE(g.has_roles_at(k.a.public_key, 0, 50));
  EXPECT_TRUE(g.has_roles_at(k.c.public_key, kRoleInvocation, 220));
}

TEST(HashgraphApply, RevocationCascadesAndRoleHistory) {
  const auto& k = keys();
  Hashgraph g = genesis();
  expect_ok(g, next_operation(g, 140, {grant_embedded(k.c.public_key, kInvoke)}, {&k.a, &k.c}));
  expect_ok(g, next_operation(g, 150, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.c}));  // L, before 200
  expect_ok(g, next_operation(g, 250, {grant_embedded(k.d.public_key, kInvoke)}, {&k.c, &k.d}));  // M, after 200
  // Executed at 260 but effective from 200, so it reaches back over what C granted. The exchange
  // key, granted at 150, stays; D, granted at 250, falls with C.
  expect_ok(g, next_operation(g, 260, {revoke(k.c.public_key, 200)}, {&k.a}));
  EXPECT_EQ(g.node(k.c.public_key)->revoked(), 200);
  // D takes over the time of C's revocation, although 200 is before D was created at 250.
  EXPECT_EQ(g.node(k.d.public_key)->revoked(), 200);
  // Zero means that the key is not revoked.
  EXPECT_EQ(g.node(k.exchange)->revoked(), 0);
  EXPECT_TRUE(g.has_roles_at(k.c.public_key, kRoleInvocation, 199));
  EXPECT_FALSE(g.has_roles_at(k.c.public_key, kRoleInvocation, 200));
  EXPECT_EQ(g.descriptions_at(199).size(), 4u);  // A, B, C, L (M is not created yet)
  EXPECT_EQ(g.descriptions_at(200).size(), 3u);  // C is not valid at its revocation time

  // A modify at 300 and then a revocation from 150: 170 sees the revocation, 120 the grant.
  expect_ok(g, next_operation(g, 300, {modify(k.a.public_key, 3)}, {&k.b}));
  expect_ok(g, next_operation(g, 310, {revoke(k.a.public_key, 150)}, {&k.b}));
  // The modify at 300 was recorded first, yet at 170 the entry from 150 is the latest in effect,
  // and it holds no roles.
  EXPECT_FALSE(g.has_roles_at(k.a.public_key, kRoleVerification, 170));
  EXPECT_TRUE(g.has_roles_at(k.a.public_key, kInvoke, 120));
  // Asking for roles 0 asks for no bit, so it holds even for this revoked key as long as some
  // entry is in effect. At 99 there is none yet, and the answer is false.
  EXPECT_TRUE(g.has_roles_at(k.a.public_key, 0, 1000));
  EXPECT_FALSE(g.has_roles_at(k.a.public_key, 0, 99));
  // The key without its first byte matches nothing, so a caller has to pass the public key whole,
  // with its leading byte.
  EXPECT_FALSE(g.has_roles_at(Bytes(k.b.public_key.begin() + 1, k.b.public_key.end()), 0, 1000));
  EXPECT_FALSE(Hashgraph().has_roles_at(k.b.public_key, 0, 1000));
  EXPECT_TRUE(Hashgraph().descriptions_at(1000).empty());
  for (const auto& d : g.descriptions_at(1000)) {
    EXPECT_TRUE(std::holds_alternative<EmbeddedDescription>(d));
  }
}

TEST(HashgraphApply, RootAndLinksFollowSignatureOrder) {
  const auto& k = keys();
  // B signs first, so B is the address and A, granted first, the root; B links below A.
  Hashgraph empty;
  // The order of the actions and the order of the signers are opposite on purpose: the first
  // signer gives the address, while the root is the first granted key that is not the address.
  const Bytes op = next_operation(empty, 100, {grant_embedded(k.a.public_key, kInvoke), grant_embedded(k.b.public_key, kInvoke)},
                                  {&k.b, &k.a});
  // Loaded afresh three times, since root and links must not vary from one load to the next.
  for (int i = 0; i < 3; ++i) {
    auto g = Hashgraph::from_operations({op});
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->identifier(), k.b.public_key);
    EXPECT_EQ(*g->root()->key(), k.a.public_key);
    const auto parents = g->node(k.b.public_key)->parents();
    ASSERT_EQ(parents.size(), 1u);
    EXPECT_EQ(*parents[0]->key(), k.a.public_key);
  }
}

TEST(HashgraphApply, RecoverOfADeepDiamondTreeVisitsEachKeyOnce) {
  const auto& k = keys();
  Hashgraph g = genesis();  // root B
  std::vector<SigningKeyPair> previous_level;
  std::int64_t t = 200;
  constexpr int kLevels = 24;  // 2^24 paths: only a walk that visits each node once is quick
  for (int level = 0; level < kLevels; ++level) {
    // Both keys of a level are granted by both keys of the level before, so every level doubles
    // the number of paths from the root while adding only two keys.
    std::vector<SigningKeyPair> current{SigningKeyPair::generate(), SigningKeyPair::generate()};
    // One new key per operation: every co-signer of a later grant must already be a key.
    for (const auto& c : current) {
      Signers signers;
      if (previous_level.empty()) {
        signers.push_back(&k.b);
      } else {
        // These pointers lead into previous_level, which therefore must not change until both
        // grants of the current level are executed.
        for (const auto& p : previous_level) signers.push_back(&p);
      }
      // The new key signs its own grant, as every signing key must.
      signers.push_back(&c);
      expect_ok(g, next_operation(g, t++, {grant_embedded(c.public_key, kInvoke)}, signers));
    }
    // Done only after both grants. If the pair replaced the level above any earlier, its second
    // key would be signed for by keys that are not yet in the document.
    previous_level = std::move(current);
  }
  // 24 levels of two keys give 48 descendants, each counted once however many paths lead to it.
  EXPECT_EQ(g.root()->descendants().size(), 2u * kLevels);
  // A is no descendant of B and keeps the document alive; the new key N is granted in the
  // same operation.
  expect_ok(g, next_operation(g, t, {recover(t), grant_embedded(k.c.public_key, kInvoke)}, {&k.a, &k.c}));
  // The 48 grants used the times 200 to 247, so the recover runs at 248 and revokes the root and
  // everything below it from then on.
  EXPECT_EQ(g.root()->revoked(), t);
  for (const auto& d : g.root()->descendants()) EXPECT_EQ(d->revoked(), t);
  EXPECT_EQ(g.node(k.a.public_key)->revoked(), 0);
  // A key the recover revoked cannot be acted on again in the same way.
  auto again = g.execute(next_operation(g, t + 1, {revoke(previous_level[0].public_key, t + 1)}, {&k.a}), true);
  EXPECT_EQ(again.error(), SdkErrorKind::HashgraphKeyAlreadyRevoked);
}

TEST(HashgraphLoad, WithoutValidation) {
  const auto& k = keys();
  Hashgraph g = genesis();
  expect_ok(g, next_operation(g, 200, {grant_embedded(k.c.public_key, kInvoke)}, {&k.a, &k.c}));
  Bytes third = next_operation(g, 300, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.a});
  // Flipping a bit breaks the signature, for which validation would refuse the operation. Loading
  // takes it all the same and applies its grant.
  third = with_signature(*g.identifier(), third, [](SignatureEntry& e) { e.signature[0] ^= 1; });

  std::vector<Bytes> operations = g.operations();
  operations.push_back(third);
  auto loaded = Hashgraph::from_operations(operations);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().name();
  EXPECT_EQ(loaded->operations().size(), 3u);
  EXPECT_TRUE(loaded->has_roles_at(k.exchange, kRoleMessaging, 300));

  // Skipping validation does not skip decoding: bytes that are no operation still make the whole
  // load fail.
  operations.back() = Bytes{0, 1, 2, 3, 4, 5};
  EXPECT_EQ(Hashgraph::from_operations(operations).error(), SdkErrorKind::HashgraphOperationInvalid);

  // Loaded operations are trusted: an empty action list is recorded, an out-of-order one too.
  Hashgraph h = genesis();
  // With validation the same empty action list is refused as a NOOP.
  ASSERT_TRUE(h.execute(next_operation(h, 200, {}, {&k.a}), false).has_value());
  EXPECT_EQ(h.operations().size(), 2u);
  // No operations at all is no error and gives an empty document.
  EXPECT_EQ(Hashgraph::from_operations({}).value().operations().size(), 0u);

  // Loading a grant by a signer that is no node of a later operation fails and adds nothing.
  Hashgraph u = genesis();
  auto r = u.execute(next_operation(u, 200, {grant_embedded(k.exchange, kRoleMessaging)}, {&k.d}), false);
  EXPECT_EQ(r.error(), SdkErrorKind::HashgraphSignerUnknown);
  // The grant must leave no trace when its signer cannot be found, or the document would hold a
  // key without a parent.
  EXPECT_EQ(u.node(k.exchange), nullptr);

  // Keys the loader decodes: type byte 2, or a short signing key.
  struct Case {
    Bytes id;
    SdkErrorKind error;
  };
  for (const auto& c : {Case{Bytes(33, 2), SdkErrorKind::KeyPairAlgorithmUnknown},
                        Case{Bytes(20, 0), SdkErrorKind::KeyPairPublicKeyInvalidLength},
                        Case{Bytes{}, SdkErrorKind::KeyPairPublicKeyInvalidLength}}) {
    // The errors expected here come from decoding the key, which happens even without validation.
    // With validation a short key is refused earlier, under the hashgraph's own length error.
    Hashgraph v = genesis();
    auto e = v.execute(next_operation(v, 200, {grant_embedded(c.id, kRoleMessaging)}, {&k.a}), false);
    EXPECT_EQ(e.error(), c.error);
  }
}

// Each key of a history where every key grants the next hangs below the one before it. Freeing
// such a document must not take stack in proportion to its length: a worker thread with a small
// stack frees a chain of thousands of keys.
TEST(HashgraphLoad, ALongChainOfKeysIsFreedOnASmallStack) {
  const auto& k = keys();
  auto graph = std::make_unique<Hashgraph>(genesis());  // root B
  std::vector<SigningKeyPair> chain;
  constexpr int kLength = 5000;
  // signer points into this vector, so it must never reallocate. Reserving the full length first
  // keeps each pointer good while the next key is added.
  chain.reserve(kLength);
  const SigningKeyPair* signer = &k.b;
  for (int i = 0; i < kLength; ++i) {
    chain.push_back(SigningKeyPair::generate());
    // Run without validation, which is why the parent's signature alone is enough; a validated
    // grant of a signing key would need the new key's signature as well.
    auto ok = graph->execute(
        next_operation(*graph, 200 + i, {grant_embedded(chain.back().public_key, kInvoke)}, {signer}), false);
    ASSERT_TRUE(ok.has_value()) << ok.error().name();
    signer = &chain.back();
  }
  // All 5000 keys hang below B in one line. A is not among them.
  ASSERT_EQ(graph->root()->descendants().size(), static_cast<std::size_t>(kLength));

  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 128 KiB over 5000 keys is about 26 bytes for each, too little for even one nested destructor
  // call per key. Freeing by recursion would overflow this stack and bring the process down.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attributes,
                [](void* document) -> void* {
                  // The thread owns the document from here on, since release() has given it up on
                  // the other side.
                  delete static_cast<Hashgraph*>(document);
                  return nullptr;
                },
                graph.release()),
            0);
  // Waits until the document is completely freed; without the join the test could end while the
  // delete is still running.
  EXPECT_EQ(pthread_join(thread, nullptr), 0);
  pthread_attr_destroy(&attributes);
}

TEST(HashgraphApply, ValidAtNeedsANonEmptyRoleEntryInEffect) {
  const auto& k = keys();
  Hashgraph g = genesis();  // A and B granted at 100
  // Executed at 150 but effective from 200, so B stays valid in between, up to and including 199.
  expect_ok(g, next_operation(g, 150, {revoke(k.b.public_key, 200)}, {&k.a}));
  const struct {
    std::int64_t time;
    bool valid;
  } cases[] = {{99, false}, {100, true}, {199, true}, {200, false}, {1000, false}};
  for (const auto& c : cases) EXPECT_EQ(g.valid_at(k.b.public_key, c.time), c.valid) << c.time;
  // A was never revoked and stays valid without end. A key the document does not know, or any key
  // asked of an empty document, is simply not valid.
  EXPECT_TRUE(g.valid_at(k.a.public_key, 1000));
  EXPECT_FALSE(g.valid_at(k.exchange, 1000));
  EXPECT_FALSE(Hashgraph().valid_at(k.a.public_key, 1000));
}

}  // namespace
