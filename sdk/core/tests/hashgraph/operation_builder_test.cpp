/*
 * Checks the library's OperationBuilder by comparing what it finishes with two separate readings
 * of the encoded bytes: the library's own decoder and flatc. The tests set the builder's public
 * lists and optional fields, call finish, and then look at the resulting operation or run it
 * against a Hashgraph. Signing comes after finish and before encode, since finish returns an
 * operation without signatures. The last test chains two operations, so the second one depends on
 * the state the first left in the document.
 */
#include "hashgraph/operation_builder.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "crypto/primitives.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::hashgraph;
using keypair::SigningKeyPair;
namespace fs = std::filesystem;

// flatc's JSON reading of a SignedOperation, made independently of the code under test.
nlohmann::json read_with_flatc(const Bytes& signed_operation) {
  // mkdtemp writes the chosen name over the X characters, hence a mutable string and not a path.
  std::string pattern = (fs::temp_directory_path() / "vumo-builder-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  {
    // The inner scope closes the stream, so the bytes are on disk before flatc opens the file.
    std::ofstream out(dir / "op.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(signed_operation.data()), static_cast<std::streamsize>(signed_operation.size()));
  }
  // --defaults-json prints scalars that equal their schema default; without it `version` 0 would
  // be missing from the JSON. The arguments after `--` are binary inputs, and op.bin comes out as
  // op.json.
  const std::string command = std::string(VUMO_FLATC) + " --json --strict-json --raw-binary --defaults-json -o " +
                              dir.string() + " " + VUMO_OPERATION_SCHEMA + " -- " + (dir / "op.bin").string();
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(dir / "op.json");
  auto json = nlohmann::json::parse(in);
  fs::remove_all(dir);
  return json;
}

// The lists are filled as grant, revoke, recover and must come out as recover, revoke, grant,
// whatever the order of filling.
TEST(OperationBuilder, WritesItsListsInTheirFixedOrder) {
  const auto address = SigningKeyPair::generate().public_key;
  const auto granted = SigningKeyPair::generate().public_key;
  const auto revoked = SigningKeyPair::generate().public_key;
  OperationBuilder builder;
  builder.document_address(address);
  builder.embedded_grants.emplace_back(16, granted);
  builder.revocations.emplace_back(revoked, 50);
  builder.recoveries.push_back(60);
  builder.signers.push_back(granted);
  builder.timestamp = 100;
  builder.sequence = 2;
  auto op = builder.finish();
  ASSERT_TRUE(op) << op.error().name();

  // The grant carries no time of its own and takes the builder's timestamp, 100. The revoke and
  // the recover keep the times given with them, 50 and 60.
  const std::vector<Action> expected = {
      {ActionKind::Recover, std::monostate{}, 0, 60},
      {ActionKind::Revoke, ReferenceDescription{kMethodIxom, revoked, std::nullopt}, 0, 50},
      {ActionKind::Grant, EmbeddedDescription{granted, std::nullopt}, 16, 100}};
  EXPECT_EQ(op->actions, expected);
  EXPECT_EQ(op->granted_keys, (std::vector<std::pair<std::uint64_t, Bytes>>{{16, granted}}));
  EXPECT_EQ(op->signers, std::vector<Bytes>{granted});
  EXPECT_TRUE(op->signatures.empty());
  EXPECT_EQ(op->sequence, 2u);
  EXPECT_EQ(op->timestamp, 100);
  const auto hash = crypto::sha3_256(op->operation_bytes);
  // Signing buffer layout: the address in bytes 0 to 32, the operation hash in 33 to 64, then
  // zeros until signing puts a header hash there.
  EXPECT_TRUE(std::equal(address.begin(), address.end(), op->signing_buffer.begin()));
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), op->signing_buffer.begin() + 33));
  EXPECT_TRUE(std::all_of(op->signing_buffer.begin() + 65, op->signing_buffer.end(), [](auto b) { return b == 0; }));

  // The decoder reads the same actions back from the bytes.
  auto decoded = Operation::decode(address, op->encode());
  ASSERT_TRUE(decoded) << decoded.error().name();
  EXPECT_EQ(decoded->actions, expected);
  EXPECT_EQ(decoded->operation_bytes, op->operation_bytes);

  // And so does flatc.
  const auto json = read_with_flatc(op->encode());
  const auto& operation = json["operation"];
  EXPECT_EQ(operation["sequence"], 2);
  EXPECT_EQ(operation["timestamp"], 100);
  EXPECT_EQ(operation["version"], 0);
  ASSERT_EQ(operation["actions"].size(), 3u);
  // The numbers are the raw action kinds: 3 for the recover, 1 for the revoke.
  EXPECT_EQ(operation["actions"][0]["actionable"], 3);
  EXPECT_EQ(operation["actions"][0]["description_type"], "NONE");
  EXPECT_EQ(operation["actions"][1]["actionable"], 1);
  EXPECT_EQ(operation["actions"][1]["description"]["id"].get<Bytes>(), revoked);
  EXPECT_EQ(operation["actions"][2]["description_type"], "Embedded");
  EXPECT_EQ(operation["actions"][2]["roles"], 16);
  // No previous hash was set, so the field is absent, not an empty list.
  EXPECT_FALSE(operation.contains("previous"));

  // Finishing again gives the same operation; the builder keeps its changes.
  EXPECT_EQ(builder.finish()->operation_bytes, op->operation_bytes);
}

// Each of the two values is tried alone and refused. Zero counts as set, because presence is what
// finish tests: timestamp 0 with sequence 0 goes through.
TEST(OperationBuilder, FinishNeedsTimeAndSequenceButNoChange) {
  OperationBuilder builder;
  EXPECT_EQ(builder.finish().error(), SdkErrorKind::HashgraphOperationMissing);
  builder.timestamp = 5;
  EXPECT_EQ(builder.finish().error(), SdkErrorKind::HashgraphOperationMissing);
  builder.timestamp.reset();
  builder.sequence = 0;
  EXPECT_EQ(builder.finish().error(), SdkErrorKind::HashgraphOperationMissing);
  builder.timestamp = 0;
  auto empty = builder.finish();
  ASSERT_TRUE(empty);
  auto decoded = Operation::decode(Bytes(33, 0), empty->encode());
  ASSERT_TRUE(decoded) << decoded.error().name();
  EXPECT_TRUE(decoded->actions.empty());
  // An operation without actions decodes, but executing it is refused as a no-op.
  EXPECT_EQ(Hashgraph().execute(empty->encode(), true).error(), SdkErrorKind::HashgraphOperationNOOP);
}

// A value of the wrong length is ignored and the earlier one stays. Each call uses its own fill
// byte, so an unwanted overwrite would show up in the comparison.
TEST(OperationBuilder, AddressAndPreviousTakeOnlyTheirLengths) {
  OperationBuilder builder;
  const Bytes address(33, 7);
  builder.document_address(address);
  builder.document_address(Bytes(32, 9));
  builder.document_address(Bytes(34, 9));
  EXPECT_TRUE(std::equal(address.begin(), address.end(), builder.signing_buffer.begin()));
  builder.previous_hash(Bytes(32, 1));
  builder.previous_hash(Bytes(31, 2));
  builder.previous_hash(Bytes(33, 3));
  ASSERT_TRUE(builder.previous);
  EXPECT_EQ(Bytes(builder.previous->begin(), builder.previous->end()), Bytes(32, 1));
}

TEST(OperationBuilder, BuildsADocumentThatValidates) {
  const auto root = SigningKeyPair::generate();
  const auto second = SigningKeyPair::generate();
  const auto added = SigningKeyPair::generate();
  Hashgraph document;

  OperationBuilder genesis = OperationBuilder::for_next_operation(document, 1000);
  EXPECT_EQ(genesis.sequence, 0u);
  EXPECT_FALSE(genesis.previous);
  // An empty document has no identifier to copy, so the address is set by hand here. The second
  // builder gets by without this step.
  genesis.document_address(root.public_key);
  genesis.embedded_grants.emplace_back(kRoleInvocation | kRoleVerification, root.public_key);
  genesis.embedded_grants.emplace_back(kRoleInvocation | kRoleVerification, second.public_key);
  genesis.signers = {root.public_key, second.public_key};
  auto first = genesis.finish();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->sign(root));
  ASSERT_TRUE(first->sign(second));
  auto executed = document.execute(first->encode(), true);
  ASSERT_TRUE(executed) << executed.error().name();

  // The next operation names the document, its sequence and the link to the first one.
  OperationBuilder next = OperationBuilder::for_next_operation(document, 2000);
  EXPECT_EQ(next.sequence, 1u);
  EXPECT_EQ(next.previous, document.last_operation_hash());
  next.modifications.emplace_back(kRoleInvocation | kRoleVerification | kRoleAssertion, second.public_key);
  next.embedded_grants.emplace_back(kRoleAuthentication, added.public_key);
  // Lists the newly granted key. Root signs as well, with the invocation role it received in the
  // first operation.
  next.signers = {added.public_key};
  auto op = next.finish();
  ASSERT_TRUE(op);
  ASSERT_TRUE(op->sign(root));
  ASSERT_TRUE(op->sign(added));
  executed = document.execute(op->encode(), true);
  ASSERT_TRUE(executed) << executed.error().name();
  // The modification holds from the operation's own timestamp: the role is there at 2000 and not
  // yet at 1999.
  EXPECT_TRUE(document.has_roles_at(second.public_key, kRoleAssertion, 2000));
  EXPECT_FALSE(document.has_roles_at(second.public_key, kRoleAssertion, 1999));
  EXPECT_TRUE(document.has_roles_at(added.public_key, kRoleAuthentication, 2000));
}

}  // namespace
