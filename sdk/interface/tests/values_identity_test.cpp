// The identity family through its exports, with the library's internals compiled in so that
// operations can be signed with real key pairs and applied to a document the way the account
// does it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "crypto/primitives.hpp"
#include "identity/parameter_value_copy.hpp"
#include "identity/records.hpp"
#include "keypair/keypair.hpp"
#include "owned_handle.hpp"
#include "vumo.h"

namespace {

using vumo::core::keypair::ExchangeKeyPair;
using vumo::core::keypair::SigningKeyPair;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

using vumo::interface::testing::Owned;

using Builder = Owned<vumo_identity_operation_builder, vumo_identity_operation_builder_destroy>;
using OperationHandle = Owned<vumo_identity_operation, vumo_identity_operation_destroy>;
using Document = Owned<vumo_identity_document, vumo_identity_document_destroy>;
using Actions = Owned<vumo_collection_identity_operation_action, vumo_collection_identity_operation_action_destroy>;
using Action = Owned<vumo_identity_operation_action, vumo_identity_operation_action_destroy>;
using Descriptions =
    Owned<vumo_collection_identity_operation_description, vumo_collection_identity_operation_description_destroy>;
using Description = Owned<vumo_identity_operation_description, vumo_identity_operation_description_destroy>;
using Embedded =
    Owned<vumo_identity_operation_description_embedded, vumo_identity_operation_description_embedded_destroy>;
using Reference =
    Owned<vumo_identity_operation_description_reference, vumo_identity_operation_description_reference_destroy>;
using SigningKeys = Owned<vumo_collection_signing_public_key, vumo_collection_signing_public_key_destroy>;

// Keys and buffers are released by another family's exports; here their records go directly.
using SigningKey = std::unique_ptr<vumo_signing_public_key>;
using ExchangeKey = std::unique_ptr<vumo_exchange_public_key>;

// Copies the raw key into the record type that the exports take, without checking its length. The
// returned pointer owns the record, so a call such as signing(address).get() lends it only until
// the end of that statement.
SigningKey signing(const Bytes& bytes) { return SigningKey(new vumo_signing_public_key{bytes}); }
ExchangeKey exchange(const Bytes& bytes) { return ExchangeKey(new vumo_exchange_public_key{bytes}); }

// Uses EXPECT because gtest's ASSERT macros need a void function. out starts as null, so a finish
// that writes nothing yields an empty handle. The builder is const here and can be finished again,
// which one test below relies on.
OperationHandle finish(const vumo_identity_operation_builder* builder) {
  vumo_identity_operation* out = nullptr;
  EXPECT_EQ(vumo_identity_operation_builder_finish(builder, &out), STATUS_OK);
  return OperationHandle(out);
}

// The export hands over a buffer that the caller owns. The unique_ptr frees it on return, after
// the bytes have been copied into the result.
Bytes encode(const vumo_identity_operation* operation) {
  vumo_bytes_buffer* out = nullptr;
  EXPECT_EQ(vumo_identity_operation_encode(operation, &out), STATUS_OK);
  std::unique_ptr<vumo_bytes_buffer> owned(out);
  return owned->bytes;
}

// The address comes from the caller and is not checked against the bytes: one test below decodes
// the same encoding under two addresses, and both succeed. A successful decode therefore says
// nothing about signatures, which need verify_signer.
OperationHandle decode(const Bytes& address, const Bytes& bytes) {
  vumo_identity_operation* out = nullptr;
  const auto key = signing(address);
  EXPECT_EQ(vumo_identity_operation_decode(key.get(), bytes.data(), bytes.size(), &out), STATUS_OK);
  return OperationHandle(out);
}

// Collects the listed keys into a set, so comparisons ignore the order of the listing and repeated
// keys merge. The collection itself is only borrowed.
std::set<Bytes> keys_of(const vumo_collection_signing_public_key* collection) {
  std::set<Bytes> out;
  for (std::size_t i = 0; i < vumo_collection_signing_public_key_len(collection); ++i) {
    // Each call to at() gives a record that this loop must release, hence the owner inside the
    // loop body.
    SigningKey key(vumo_collection_signing_public_key_at(collection, i));
    out.insert(key->bytes);
  }
  return out;
}

// ---- documents ----------------------------------------------------------------------------

// A document of three operations, each made with the builder exports, signed with real key
// pairs and applied with validation:
//   100: A (the address) and B granted VERIFICATION|INVOCATION, exchange key X MESSAGING;
//   150: B revoked from 200;
//   300: A modified to VERIFICATION|INVOCATION|MESSAGING.
struct ThreeOperations : ::testing::Test {
  // gtest builds a new fixture for each test, so the keys differ between tests and expectations
  // have to be written in terms of a, b and x.
  SigningKeyPair a = SigningKeyPair::generate();
  SigningKeyPair b = SigningKeyPair::generate();
  // Only the public half is kept, since this key is granted but never signs an operation.
  Bytes x = ExchangeKeyPair::generate().public_key;
  Document document{vumo_identity_document_init()};
  // Signed encodings in the order they were applied. The last one is what the next operation's
  // link is computed from.
  std::vector<Bytes> applied;

  // Takes a builder through the whole path: fix the time, finish, sign with each pair, encode,
  // execute. An ASSERT failure leaves only this function, so SetUp carries on with its next step,
  // but gtest then skips the test body.
  void apply(vumo_identity_operation_builder* builder, std::int64_t time,
             const std::vector<const SigningKeyPair*>& signers) {
    // Replaces the current time that create put into the builder. It has to come before finish,
    // because the finished bytes are what gets signed.
    vumo_identity_operation_builder_timestamp(builder, time);
    auto operation = finish(builder);
    for (const auto* pair : signers) ASSERT_TRUE(operation->operation.sign(*pair));
    // Encoded after signing, so the stored bytes carry the signatures. Encoding earlier would give
    // the document an unsigned operation.
    applied.push_back(encode(operation.get()));
    auto executed = document->document.execute(applied.back(), true);
    ASSERT_TRUE(executed) << executed.error().name();
  }

  // Each builder is created only after the previous operation has been applied, because create
  // reads the sequence number and the link from the document's current state. Creating all three
  // up front would give them the same starting point.
  void SetUp() override {
    const auto key_a = signing(a.public_key), key_b = signing(b.public_key);
    const auto key_x = exchange(x);
    Builder first(vumo_identity_document_create(document.get()));
    // Only the first operation sets the address: a builder from an empty document has zeros there,
    // while later ones take it from the document.
    vumo_identity_operation_builder_id(first.get(), key_a.get());
    vumo_identity_operation_builder_signing_grant_embedded(first.get(), key_a.get(), 17);
    vumo_identity_operation_builder_signing_grant_embedded(first.get(), key_b.get(), 17);
    vumo_identity_operation_builder_exchange_grant_embedded(first.get(), key_x.get(), KEY_ROLE_MESSAGING);
    apply(first.get(), 100, {&a, &b});

    Builder second(vumo_identity_document_create(document.get()));
    // The revocation carries its own time, apart from the operation's timestamp. The operation is
    // dated 150 but B stays valid until 200, so B at 199 is still valid.
    vumo_identity_operation_builder_signing_revoke(second.get(), key_b.get(), 200);
    apply(second.get(), 150, {&a});

    Builder third(vumo_identity_document_create(document.get()));
    // Passes the complete new role set, with the old 17 included, and no time of its own. The
    // change takes effect at the operation's timestamp, so A lacks MESSAGING at 299 and has it at
    // 300.
    vumo_identity_operation_builder_signing_modify(third.get(), key_a.get(), 17 | KEY_ROLE_MESSAGING);
    apply(third.get(), 300, {&a});
  }
};

// Checks both edges of each interval: the moment of a grant counts as inside, the moment of a
// revocation as outside. For B that means invalid at 99, valid at 100 and 199, and invalid at 200.
TEST_F(ThreeOperations, KeysValidityAndRolesOverTime) {
  const auto key_a = signing(a.public_key), key_b = signing(b.public_key);
  const auto key_x = exchange(x);
  const auto unknown = signing(SigningKeyPair::generate().public_key);
  enum Key { A, B, X, Unknown };
  // Lets one table cover both key families by sending X to the exchange export and the rest to the
  // signing one.
  auto valid_at = [&](Key key, std::int64_t t) {
    switch (key) {
      case A: return vumo_identity_document_signing_key_valid_at(document.get(), key_a.get(), t);
      case B: return vumo_identity_document_signing_key_valid_at(document.get(), key_b.get(), t);
      case X: return vumo_identity_document_exchange_key_valid_at(document.get(), key_x.get(), t);
      case Unknown: return vumo_identity_document_signing_key_valid_at(document.get(), unknown.get(), t);
    }
    return false;
  };
  auto roles_at = [&](Key key, std::uint64_t roles, std::int64_t t) {
    switch (key) {
      case A: return vumo_identity_document_signing_key_roles_at(document.get(), key_a.get(), roles, t);
      case B: return vumo_identity_document_signing_key_roles_at(document.get(), key_b.get(), roles, t);
      case X: return vumo_identity_document_exchange_key_roles_at(document.get(), key_x.get(), roles, t);
      case Unknown: return vumo_identity_document_signing_key_roles_at(document.get(), unknown.get(), roles, t);
    }
    return false;
  };

  // B: granted at 100, revoked at 200.
  const struct {
    Key key;
    std::int64_t time;
    bool valid;
  } validity[] = {{B, 99, false}, {B, 100, true}, {B, 199, true}, {B, 200, false}, {A, 99, false},
                  {A, 5000, true}, {X, 100, true}, {X, 99, false}, {Unknown, 150, false}};
  // The key is an unscoped enum, so a failure message prints it as a number: A is 0, B is 1, X is
  // 2 and Unknown is 3.
  for (const auto& c : validity) EXPECT_EQ(valid_at(c.key, c.time), c.valid) << c.key << " at " << c.time;

  // Holding roles is a different question from being valid. With roles 0 no bit is asked for, so
  // the answer depends only on whether an entry exists at that time: true for B at 250 although it
  // is revoked, false for B at 50 and for a key the document has not seen.
  const struct {
    Key key;
    std::uint64_t roles;
    std::int64_t time;
    bool held;
  } roles[] = {
      {B, KEY_ROLE_INVOCATION, 150, true},
      {B, KEY_ROLE_INVOCATION, 250, false},
      {B, 0, 250, true},  // a revoked key still has an entry in effect
      {B, 0, 50, false},
      {B, KEY_ROLE_INVOCATION | KEY_ROLE_MESSAGING, 150, false},  // every requested bit counts
      {A, KEY_ROLE_MESSAGING, 299, false},                        // modified at 300
      {A, KEY_ROLE_MESSAGING, 300, true},
      {A, KEY_ROLE_INVOCATION | KEY_ROLE_MESSAGING, 300, true},
      {X, KEY_ROLE_MESSAGING, 100, true},
      {X, KEY_ROLE_INVOCATION, 100, false},
      {Unknown, 0, 150, false},
  };
  for (const auto& c : roles) {
    EXPECT_EQ(roles_at(c.key, c.roles, c.time), c.held) << c.key << " roles " << c.roles << " at " << c.time;
  }
}

// X holds MESSAGING from 100 on, yet it must not appear in any of these listings, even when 64 is
// the role asked for.
TEST_F(ThreeOperations, SigningKeyListingsLeaveExchangeKeysOut) {
  const std::set<Bytes> both = {a.public_key, b.public_key};
  const std::set<Bytes> only_a = {a.public_key};
  const std::set<Bytes> none;
  // Without a role or a time the listing still contains B, although it was revoked at 200. Asking
  // for roles 0 gives the same result, while asking for 16, a bit of B's former 17, leaves only A.
  EXPECT_EQ(keys_of(SigningKeys(vumo_identity_document_signing_keys(document.get())).get()), both);
  EXPECT_EQ(keys_of(SigningKeys(vumo_identity_document_signing_keys_with_roles(document.get(), 0)).get()), both);
  EXPECT_EQ(keys_of(SigningKeys(vumo_identity_document_signing_keys_with_roles(document.get(), 16)).get()), only_a);
  EXPECT_EQ(keys_of(SigningKeys(vumo_identity_document_signing_keys_with_roles(document.get(), 64)).get()), only_a);
  const struct {
    std::uint64_t roles;
    std::int64_t time;
    // A reference to one of the sets above, which therefore have to outlive the table.
    const std::set<Bytes>& expected;
  } at[] = {{16, 150, both}, {16, 200, only_a}, {64, 299, none}, {64, 300, only_a}, {0, 99, none}};
  // The rows sit on the edges of the timeline. For role 16, B is listed at 150 and gone at 200;
  // for role 64, nobody is listed at 299 and A is at 300; at 99 even roles 0 finds nothing.
  for (const auto& c : at) {
    SigningKeys keys(vumo_identity_document_signing_keys_with_roles_at(document.get(), c.roles, c.time));
    EXPECT_EQ(keys_of(keys.get()), c.expected) << c.roles << " at " << c.time;
  }
}

// Unlike the signing key listings, descriptions mix both families, so X is expected beside A and
// B. At 200 B drops out while A and X remain.
TEST_F(ThreeOperations, DescriptionsAtATimeIncludeExchangeKeys) {
  const struct {
    std::int64_t time;
    std::set<Bytes> expected;
  } cases[] = {{99, {}}, {100, {a.public_key, b.public_key, x}}, {199, {a.public_key, b.public_key, x}},
               {200, {a.public_key, x}}};
  for (const auto& c : cases) {
    Descriptions descriptions(vumo_identity_document_descriptions_at(document.get(), c.time));
    std::set<Bytes> keys;
    // Collection, description, embedded view and key are separate records with separate owners.
    // Those made inside the loop are released at the end of each pass.
    for (std::size_t i = 0; i < vumo_collection_identity_operation_description_len(descriptions.get()); ++i) {
      Description description(vumo_collection_identity_operation_description_at(descriptions.get(), i));
      // An ASSERT, because the rest of the pass reads the description as an embedded one.
      ASSERT_EQ(vumo_identity_operation_description_type_of(description.get()), OPERATION_DESCRIPTION_EMBEDDED);
      // Asking for the form a description does not have must give null, not a misread record. The
      // two branches below check the same for the address type.
      EXPECT_EQ(vumo_identity_operation_description_as_reference(description.get()), nullptr);
      Embedded embedded(vumo_identity_operation_description_as_embedded(description.get()));
      EXPECT_EQ(vumo_identity_operation_description_embedded_controller(embedded.get()), nullptr);
      if (vumo_identity_operation_description_embedded_address_type(embedded.get()) == KEYPAIR_EXCHANGE) {
        EXPECT_EQ(vumo_identity_operation_description_embedded_address_as_signing(embedded.get()), nullptr);
        ExchangeKey key(vumo_identity_operation_description_embedded_address_as_exchange(embedded.get()));
        keys.insert(key->bytes);
      } else {
        EXPECT_EQ(vumo_identity_operation_description_embedded_address_as_exchange(embedded.get()), nullptr);
        SigningKey key(vumo_identity_operation_description_embedded_address_as_signing(embedded.get()));
        keys.insert(key->bytes);
      }
    }
    EXPECT_EQ(keys, c.expected) << "at " << c.time;
  }
}

TEST_F(ThreeOperations, CreateStartsTheNextOperationFromTheSignedEncoding) {
  // Not std::time: it reads the coarse clock, which lags the one the builder reads.
  const auto seconds = [] {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
  };
  // The two readings bracket the call to create, so the builder's own timestamp must lie between
  // them, ends included. Comparing with a single reading could fail when a second ticks over.
  const auto before = seconds();
  Builder next(vumo_identity_document_create(document.get()));
  const auto after = seconds();
  // Done before the builder is looked at, so the checks below would expose a builder that still
  // refers to the document.
  document.reset();  // the builder stands on its own

  const auto& builder = next->builder;
  // Numbering starts at 0 on an empty document, so the three applied operations take 0, 1 and 2
  // and the next one is 3.
  EXPECT_EQ(builder.sequence, 3u);
  ASSERT_TRUE(builder.timestamp);
  EXPECT_GE(*builder.timestamp, before);
  EXPECT_LE(*builder.timestamp, after);
  // The signing buffer begins with the document's address, which ties a signature to one document.
  // The mismatch at the end of this test follows from that.
  EXPECT_TRUE(std::equal(a.public_key.begin(), a.public_key.end(), builder.signing_buffer.begin()));
  ASSERT_TRUE(builder.previous);
  EXPECT_EQ(*builder.previous, vumo::core::crypto::sha3_256(applied.back()));

  // That link is the hash of the signed encoding, not the operation hash a caller reads.
  const auto last = decode(a.public_key, applied.back());
  // The range is built from two separate calls, so the export must return the same pointer both
  // times. The 32 bytes stay with the operation and are not released here.
  const Bytes operation_hash(vumo_identity_operation_hash(last.get()), vumo_identity_operation_hash(last.get()) + 32);
  const auto expected = vumo::core::crypto::sha3_256(last->operation.operation_bytes);
  EXPECT_EQ(operation_hash, Bytes(expected.begin(), expected.end()));
  EXPECT_NE(operation_hash, Bytes(builder.previous->begin(), builder.previous->end()));
  // signed_by asks only whether the key is named as a signer, while verify_signer also checks the
  // signature. The third operation was signed by A alone, so B fails both.
  EXPECT_TRUE(vumo_identity_operation_signed_by(last.get(), signing(a.public_key).get()));
  EXPECT_FALSE(vumo_identity_operation_signed_by(last.get(), signing(b.public_key).get()));
  EXPECT_TRUE(vumo_identity_operation_verify_signer(last.get(), signing(a.public_key).get()));
  EXPECT_FALSE(vumo_identity_operation_verify_signer(last.get(), signing(b.public_key).get()));
  // The same signer entry and signature read for another document: named, but not over these bytes.
  const auto elsewhere = decode(b.public_key, applied.back());
  EXPECT_TRUE(vumo_identity_operation_signed_by(elsewhere.get(), signing(a.public_key).get()));
  EXPECT_FALSE(vumo_identity_operation_verify_signer(elsewhere.get(), signing(a.public_key).get()));
}

// The counterpart of the fixture's case: with no applied operation there is nothing to hash and no
// address to copy. The link is therefore absent rather than zero, while the address area of the
// buffer is filled with zeros.
TEST(IdentityDocument, CreateOnAnEmptyDocumentHasNoLinkAndNoAddress) {
  Document document(vumo_identity_document_init());
  Builder next(vumo_identity_document_create(document.get()));
  EXPECT_EQ(next->builder.sequence, 0u);
  EXPECT_FALSE(next->builder.previous);
  EXPECT_TRUE(std::all_of(next->builder.signing_buffer.begin(), next->builder.signing_buffer.end(),
                          [](std::uint8_t byte) { return byte == 0; }));
}

// ---- operations read back after a round trip ----------------------------------------------

TEST(IdentityOperation, RoundTripReadsKeysBackByTheirTypeByte) {
  const Bytes address = SigningKeyPair::generate().public_key;
  const Bytes messaging = ExchangeKeyPair::generate().public_key;
  const Bytes modified = SigningKeyPair::generate().public_key;
  Builder builder(vumo_identity_operation_builder_init());
  vumo_identity_operation_builder_id(builder.get(), signing(address).get());
  // Added before the modification but read back after it, at index 1. Positions in the finished
  // operation do not follow the order of the builder calls.
  vumo_identity_operation_builder_exchange_grant_embedded(builder.get(), exchange(messaging).get(), KEY_ROLE_MESSAGING);
  vumo_identity_operation_builder_signing_modify(builder.get(), signing(modified).get(), KEY_ROLE_INVOCATION);
  vumo_identity_operation_builder_sequence(builder.get(), 4);
  // Neither action was given a time, yet the modification reads back with from equal to 900. The
  // timestamp set here, after the actions were added, still reaches them.
  vumo_identity_operation_builder_timestamp(builder.get(), 900);
  const auto finished = finish(builder.get());
  const auto decoded = decode(address, encode(finished.get()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(vumo_identity_operation_sequence(decoded.get()), 4u);
  // Nothing was signed, so this compares the operation's own hash before and after the round trip.
  // An equal hash shows that decoding kept the hashed bytes unchanged.
  EXPECT_EQ(0, std::memcmp(vumo_identity_operation_hash(decoded.get()), vumo_identity_operation_hash(finished.get()), 32));

  Actions actions(vumo_identity_operation_actions(decoded.get()));
  ASSERT_EQ(vumo_collection_identity_operation_action_len(actions.get()), 2u);

  // The modification names its key by reference, in this document, without a controller.
  Action modify(vumo_collection_identity_operation_action_at(actions.get(), 0));
  EXPECT_EQ(vumo_identity_operation_action_type_of(modify.get()), OPERATION_ACTION_MODIFY);
  EXPECT_EQ(vumo_identity_operation_action_roles(modify.get()), KEY_ROLE_INVOCATION);
  EXPECT_EQ(vumo_identity_operation_action_from(modify.get()), 900);
  Reference reference(vumo_identity_operation_action_description_as_reference(modify.get()));
  ASSERT_TRUE(reference);
  EXPECT_EQ(vumo_identity_operation_description_reference_method(reference.get()), METHOD_IXOM);
  EXPECT_EQ(vumo_identity_operation_description_reference_controller(reference.get()), nullptr);
  EXPECT_EQ(vumo_identity_operation_description_reference_address_type(reference.get()), KEYPAIR_SIGNING);
  // The accessor returns a record the caller owns. The temporary SigningKey keeps it alive for the
  // comparison and frees it at the end of the statement.
  EXPECT_EQ(SigningKey(vumo_identity_operation_description_reference_address_as_signing(reference.get()))->bytes,
            modified);

  Action grant(vumo_collection_identity_operation_action_at(actions.get(), 1));
  EXPECT_EQ(vumo_identity_operation_action_type_of(grant.get()), OPERATION_ACTION_GRANT);
  EXPECT_EQ(vumo_identity_operation_action_roles(grant.get()), KEY_ROLE_MESSAGING);
  EXPECT_EQ(vumo_identity_operation_action_description_type(grant.get()), OPERATION_DESCRIPTION_EMBEDDED);
  EXPECT_EQ(vumo_identity_operation_action_description_as_reference(grant.get()), nullptr);
  Embedded embedded(vumo_identity_operation_action_description_as_embedded(grant.get()));
  ASSERT_TRUE(embedded);
  EXPECT_EQ(vumo_identity_operation_description_embedded_address_type(embedded.get()), KEYPAIR_EXCHANGE);
  EXPECT_EQ(ExchangeKey(vumo_identity_operation_description_embedded_address_as_exchange(embedded.get()))->bytes,
            messaging);
  EXPECT_EQ(vumo_identity_operation_description_embedded_address_as_signing(embedded.get()), nullptr);
  EXPECT_EQ(vumo_identity_operation_description_embedded_controller(embedded.get()), nullptr);

  // Copies are independent of each other and of their collection.
  Action second_copy(vumo_collection_identity_operation_action_at(actions.get(), 1));
  // Both the action that embedded was taken from and the collection behind second_copy are
  // released before the last two reads. A view into its parent's memory would then be reading
  // freed storage.
  grant.reset();
  actions.reset();
  EXPECT_EQ(vumo_identity_operation_action_roles(second_copy.get()), KEY_ROLE_MESSAGING);
  EXPECT_EQ(vumo_identity_operation_description_embedded_address_type(embedded.get()), KEYPAIR_EXCHANGE);
}

// flatc's reading of what the exports wrote, independent of the library's own reader.
nlohmann::json read_with_flatc(const Bytes& signed_operation) {
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern has to be a writable string.
  std::string pattern = (fs::temp_directory_path() / "vumo-identity-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    // The inner scope closes the stream, and so flushes the file, before flatc opens it.
    std::ofstream out(dir / "op.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(signed_operation.data()), static_cast<std::streamsize>(signed_operation.size()));
  }
  // The -- separates the schema from the binary data file. flatc names its output after the input,
  // so op.bin becomes op.json in the directory given with -o.
  const std::string command = std::string(VUMO_FLATC) + " --json --strict-json --raw-binary -o " + dir.string() +
                              " " + VUMO_OPERATION_SCHEMA + " -- " + (dir / "op.bin").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "op.json");
  auto json = nlohmann::json::parse(in);
  fs::remove_all(dir);
  return json;
}

TEST(IdentityOperation, ReferencedGrantIsWrittenWithItsControllerAndMethod) {
  // Controller and key are two different random keys, so a writer that swapped the two fields
  // would fail the last checks.
  const Bytes controller = SigningKeyPair::generate().public_key;
  const Bytes key = SigningKeyPair::generate().public_key;
  const Bytes previous(32, 0xab);
  Builder builder(vumo_identity_operation_builder_init());
  vumo_identity_operation_builder_signing_grant_referenced(builder.get(), METHOD_KEY, signing(controller).get(),
                                                           signing(key).get(), KEY_ROLE_ASSERTION);
  vumo_identity_operation_builder_previous(builder.get(), previous.data(), previous.size());
  vumo_identity_operation_builder_sequence(builder.get(), 7);
  vumo_identity_operation_builder_timestamp(builder.get(), 1234);
  // The signed encoding wraps the operation, hence the step into "operation". json is a copy by
  // value, which matters because the parsed document is a temporary that ends with this statement.
  const auto json = read_with_flatc(encode(finish(builder.get()).get()))["operation"];
  EXPECT_EQ(json["sequence"], 7);
  EXPECT_EQ(json["timestamp"], 1234);
  EXPECT_EQ(json["previous"].get<Bytes>(), previous);
  ASSERT_EQ(json["actions"].size(), 1u);
  const auto& action = json["actions"][0];
  // flatc leaves out scalar fields that hold their default, so a grant, whose value is 0, may have
  // no such member. value() reads a missing member as 0, where indexing a const object requires
  // the key to exist.
  EXPECT_EQ(action.value("actionable", 0), 0);
  EXPECT_EQ(action["roles"], KEY_ROLE_ASSERTION);
  // The grant call took no time; the value comes from the operation's timestamp, which was set
  // afterwards.
  EXPECT_EQ(action["from"], 1234);
  EXPECT_EQ(action["description_type"], "Reference");
  EXPECT_EQ(action["description"]["method"], METHOD_KEY);
  EXPECT_EQ(action["description"]["id"].get<Bytes>(), key);
  EXPECT_EQ(action["description"]["controller"].get<Bytes>(), controller);
}

// Finishing must not change the builder. Sequence and time are both set, so the two results can be
// compared byte for byte.
TEST(IdentityOperation, AnEmptyOperationFinishesAndTheSameBuilderGivesTheSameBytes) {
  Builder builder(vumo_identity_operation_builder_init());
  vumo_identity_operation_builder_sequence(builder.get(), 0);
  vumo_identity_operation_builder_timestamp(builder.get(), 0);
  const auto first = finish(builder.get());
  const auto second = finish(builder.get());
  EXPECT_EQ(first->operation.operation_bytes, second->operation.operation_bytes);
  EXPECT_EQ(vumo_collection_identity_operation_action_len(Actions(vumo_identity_operation_actions(first.get())).get()),
            0u);
  // The builder's check ends there; the document refuses an operation without actions.
  Document document(vumo_identity_document_init());
  EXPECT_FALSE(document->document.execute(encode(first.get()), true));
}

// ---- parameter value copies ---------------------------------------------------------------

TEST(ParameterValueCopy, EveryKindCopiesDeeplyAndKeepsItsKind) {
  namespace message = vumo::core::message;
  // Row n must hold the variant's alternative n, because the loop compares index() with the row
  // number: std::uint8_t{8} is row 7 and so must have index 7. The exact types matter, as they
  // select the alternative. The empty elements in the two arrays check that a copy neither drops
  // nor merges them.
  const std::vector<message::ParameterValue> values = {
      Bytes{1, 2, 3},
      std::string("text"),
      true,
      std::int8_t{-8},
      std::int16_t{-16},
      std::int32_t{-32},
      std::int64_t{-64},
      std::uint8_t{8},
      std::uint16_t{16},
      std::uint32_t{32},
      std::uint64_t{64},
      1.5f,
      2.5,
      message::ByteArray{{Bytes{1}, Bytes{2, 3}, Bytes{}}},
      message::StringArray{{"one", "", "three"}},
  };
  for (std::size_t kind = 0; kind < values.size(); ++kind) {
    // The source lives on the heap so that it can be destroyed while the copy is still in use.
    auto source = std::make_unique<vumo_message_content_parameter_value>(vumo_message_content_parameter_value{values[kind]});
    std::unique_ptr<vumo_message_content_parameter_value> copy(vumo::interface::clone_ParameterValue(*source));
    source.reset();  // the copy must not lean on anything of the source
    // The kind is checked apart from the value, so a copy that turned, say, an int8 into an int16
    // is reported as a changed kind.
    EXPECT_EQ(copy->value.index(), kind);
    EXPECT_EQ(copy->value, values[kind]) << "kind " << kind;
  }
}

}  // namespace
