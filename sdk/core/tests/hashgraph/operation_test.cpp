/*
 * Exercises Operation's decoding, signing, encoding and signature checks, mostly on buffers made
 * by the test-side builder or by flatc. Decoding judges structure and reports a specific error per
 * fault, while whether a signature is genuine is a separate question put to verifies_signer. The
 * address is not read from the buffer but handed to decode, which places it at the front of the
 * signing buffer, so the same bytes read under another address no longer verify. Several tests
 * therefore decode an unsigned operation first and then sign the result.
 */
#include "hashgraph/operation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "operation_builder.hpp"

namespace {

using namespace vumo::core;
using namespace vumo::core::hashgraph;
using namespace vumo::core::hashgraph::testing;
namespace fs = std::filesystem;

// Makes a 33-byte key whose first byte is the key type: key(1, 0x33) is 0x01 followed by 32 bytes
// of 0x33. The tests use type 0 for signing keys and type 1 for exchange keys.
Bytes key(std::uint8_t type, std::uint8_t fill) {
  Bytes k(33, fill);
  k[0] = type;
  return k;
}

// A file that cannot be opened reads as an empty buffer, so callers have to check for emptiness
// themselves.
Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Ties a scratch directory to a scope, so it is removed even when a failed ASSERT returns from the
// test early.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "vumo-hashgraph-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the raw status from std::system; the tests compare it with 0, which means the command
// ran and succeeded.
int run(const std::string& command) { return std::system(command.c_str()); }

// flatc compiles the JSON fixture, so the decoder is measured against bytes that the library's own
// writer had no part in.
TEST(OperationDecode, ReadsFixtureBuiltByFlatc) {
  TempDir dir;
  ASSERT_EQ(run(std::string(VUMO_FLATC) + " -b -o " + dir.path().string() + " " + VUMO_OPERATION_SCHEMA + " " +
                VUMO_HASHGRAPH_TEST_DIR + "/operation_fixture.json"),
            0);
  // flatc names its output after the input's stem: operation_fixture.json becomes
  // operation_fixture.bin.
  const Bytes buffer = read_file(dir.path() / "operation_fixture.bin");
  ASSERT_FALSE(buffer.empty());

  const Bytes address = key(0, 0x77);
  auto op = Operation::decode(address, buffer);
  ASSERT_TRUE(op.has_value()) << op.error().name();
  EXPECT_EQ(op->sequence, 3u);
  EXPECT_EQ(op->timestamp, 1700000000);
  ASSERT_EQ(op->actions.size(), 7u);
  // Actions keep the order of the buffer. This grant's zero `from` is reported as read and is not
  // replaced by the operation's timestamp.
  EXPECT_EQ(op->actions[0], (Action{ActionKind::Grant, EmbeddedDescription{key(0, 0x22), std::nullopt}, 17, 0}));
  EXPECT_EQ(op->actions[1], (Action{ActionKind::Grant, EmbeddedDescription{key(1, 0x33), key(0, 0x44)}, 64, 0}));
  EXPECT_EQ(op->actions[2], (Action{ActionKind::Grant, ReferenceDescription{1, key(0, 0x55), key(0, 0x44)}, 1, 7}));
  EXPECT_EQ(op->actions[3], (Action{ActionKind::Modify, ReferenceDescription{0, key(0, 0x22), std::nullopt}, 3, 0}));
  EXPECT_EQ(op->actions[4],
            (Action{ActionKind::Revoke, ReferenceDescription{0, key(0, 0x66), std::nullopt}, 0, 1600000000}));
  EXPECT_EQ(op->actions[5], (Action{ActionKind::Recover, std::monostate{}, 0, 0}));
  // The roles value 5 is kept although a deactivate describes no key.
  EXPECT_EQ(op->actions[6], (Action{ActionKind::Deactivate, std::monostate{}, 5, 0}));
  // The exchange key is granted but never has to sign.
  EXPECT_EQ(op->granted_keys.size(), 3u);
  // Of the three granted keys, the two of type 0 are listed. The revoked key 0x66 is not, since
  // revoking a key does not ask for its signature.
  EXPECT_EQ(op->signers, (std::vector<Bytes>{key(0, 0x22), key(0, 0x55)}));
  EXPECT_EQ(op->modified_keys, (std::vector<std::pair<std::uint64_t, Bytes>>{{3, key(0, 0x22)}}));
  ASSERT_EQ(op->signatures.size(), 1u);
  EXPECT_EQ(op->signatures[0].signer, key(0, 0x11));
  // Decoding does not verify: 64 bytes of 9 are accepted as a signature and handed back unchanged.
  EXPECT_EQ(op->signatures[0].signature, Bytes(64, 9));

  const auto hash = crypto::sha3_256(op->operation_bytes);
  EXPECT_TRUE(std::equal(address.begin(), address.end(), op->signing_buffer.begin()));
  EXPECT_TRUE(std::equal(hash.begin(), hash.end(), op->signing_buffer.begin() + 33));
}

// The unsigned initial operation of a document that grants both keys.
Bytes initial_grants(const keypair::SigningKeyPair& a, const keypair::SigningKeyPair& b) {
  OperationFields fields;
  fields.sequence = 0;
  fields.timestamp = 1234;
  // Roles are a bit mask; 17 sets bits 1 and 16 for both keys.
  fields.actions = {grant_embedded(a.public_key, 17), grant_embedded(b.public_key, 17)};
  return build_operation(fields);
}

TEST(OperationEncode, SignsOncePerKeyAndIsReadBackByFlatc) {
  const auto a = keypair::SigningKeyPair::generate();
  const auto b = keypair::SigningKeyPair::generate();
  // With no signers the builder gives an unsigned operation, and decoding it provides an Operation
  // that sign can extend.
  auto op = Operation::decode(a.public_key, sign_operation(a.public_key, initial_grants(a, b), {}));
  ASSERT_TRUE(op.has_value());
  ASSERT_TRUE(op->sign(a));
  // Signing again with the same key succeeds but adds nothing, so the count stays at one.
  ASSERT_TRUE(op->sign(a));
  ASSERT_EQ(op->signatures.size(), 1u);
  ASSERT_TRUE(op->sign(b));
  ASSERT_EQ(op->signatures.size(), 2u);

  // Each signature covers address ‖ operation hash ‖ SHA3-256 of its own header.
  for (const auto& entry : op->signatures) {
    // Works on a copy, so every entry starts from the same first 65 bytes: 33 of address and 32 of
    // operation hash.
    SigningBuffer buffer = op->signing_buffer;
    const auto header_hash = crypto::sha3_256(entry.header);
    std::copy(header_hash.begin(), header_hash.end(), buffer.begin() + 65);
    EXPECT_TRUE(keypair::verify_signature(entry.signer, buffer, entry.signature));
  }
  // Each header names its own signer, so two signers cannot share one.
  EXPECT_NE(op->signatures[0].header, op->signatures[1].header);

  const Bytes encoded = op->encode();
  auto again = Operation::decode(a.public_key, encoded);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->operation_bytes, op->operation_bytes);
  EXPECT_EQ(again->signatures, op->signatures);
  // Compares just the first 65 bytes. Behind them `op` still holds the hash of the last header it
  // signed, while `again` has signed nothing.
  EXPECT_TRUE(std::equal(again->signing_buffer.begin(), again->signing_buffer.begin() + 65, op->signing_buffer.begin()));

  TempDir dir;
  {
    // Closing the stream at the end of this scope flushes the file before flatc reads it.
    std::ofstream out(dir.path() / "op.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(encoded.data()), static_cast<std::streamsize>(encoded.size()));
  }
  ASSERT_EQ(run(std::string(VUMO_FLATC) + " --json --strict-json --raw-binary -o " + dir.path().string() + " " +
                VUMO_OPERATION_SCHEMA + " -- " + (dir.path() / "op.bin").string()),
            0);
  std::ifstream json_file(dir.path() / "op.json");
  const auto json = nlohmann::json::parse(json_file);
  EXPECT_EQ(json["operation"]["timestamp"], 1234);
  EXPECT_EQ(json["operation"]["actions"].size(), 2u);
  EXPECT_EQ(json["operation"]["actions"][1]["description"]["id"].get<Bytes>(), b.public_key);
  ASSERT_EQ(json["signatures"].size(), 2u);
  // Signatures are written in signing order, a before b, and flatc must see the same order.
  EXPECT_EQ(json["signatures"][0]["signature"].get<Bytes>(), op->signatures[0].signature);
  EXPECT_EQ(json["signatures"][1]["header"].get<Bytes>(), op->signatures[1].header);
}

// Wraps operation bytes with exactly one signature entry whose parts may be anything. A missing
// optional leaves that field out of the table, which differs from writing an empty vector.
Bytes signed_with_header(const Bytes& operation, std::optional<Bytes> header, std::optional<Bytes> signature) {
  flatbuffers::FlatBufferBuilder fb;
  flatbuffers::Offset<flatbuffers::Vector<std::uint8_t>> h, s;
  if (header) h = fb.CreateVector(*header);
  if (signature) s = fb.CreateVector(*signature);
  std::vector<flatbuffers::Offset<wire::Signature>> sigs{wire::CreateSignature(fb, h, s)};
  const auto sv = fb.CreateVector(sigs);
  // The operation vector is built while the arguments are evaluated, so it is complete before the
  // enclosing table starts.
  fb.Finish(wire::CreateSignedOperation(fb, fb.CreateVector(operation), sv));
  return Bytes(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
}

// Puts the signer into the header unchecked, so tests can name keys of a wrong length or type.
Bytes header_for(const Bytes& signer) {
  flatbuffers::FlatBufferBuilder fb;
  fb.Finish(wire::CreateSignatureHeader(fb, fb.CreateVector(signer)));
  return Bytes(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
}

TEST(OperationVerify, OnlyASignatureOverTheSigningBytesCountsForItsSigner) {
  const auto a = keypair::SigningKeyPair::generate();
  const auto b = keypair::SigningKeyPair::generate();
  const Bytes unsigned_operation = initial_grants(a, b);
  auto op = Operation::decode(a.public_key, sign_operation(a.public_key, unsigned_operation, {}));
  ASSERT_TRUE(op.has_value());
  ASSERT_TRUE(op->sign(a));
  EXPECT_TRUE(op->verifies_signer(a.public_key));
  EXPECT_FALSE(op->verifies_signer(b.public_key));
  // signing_bytes rebuilds the signed message from a header. Right after one signature it must
  // equal what sign left in the buffer.
  EXPECT_EQ(op->signing_bytes(op->signatures[0].header), op->signing_buffer);

  // A signer entry naming `b` with bytes that are no signature of b's.
  auto forged = Operation::decode(a.public_key, signed_with_header(unsigned_operation, header_for(b.public_key),
                                                                   Bytes(keypair::kSignatureSize, 9)));
  // The forged entry decodes, because its shape is right: a valid header and a signature of the
  // proper size. It fails later, when the signature is checked against b's key.
  ASSERT_TRUE(forged.has_value());
  ASSERT_EQ(forged->signatures.size(), 1u);
  EXPECT_EQ(forged->signatures[0].signer, b.public_key);
  EXPECT_FALSE(forged->verifies_signer(b.public_key));

  // a's real signature, read as one over another document's operation: not over these bytes.
  auto elsewhere = Operation::decode(b.public_key, op->encode());
  ASSERT_TRUE(elsewhere.has_value());
  EXPECT_FALSE(elsewhere->verifies_signer(a.public_key));
  // The same bytes under the right address do verify, so the refusal above comes from the address
  // alone.
  EXPECT_TRUE(Operation::decode(a.public_key, op->encode())->verifies_signer(a.public_key));
}

TEST(OperationDecode, RefusesStructuralFaultsWithTheirErrors) {
  const Bytes address = key(0, 1);
  const Bytes k = key(0, 2);
  // Builds an operation with a single action, which keeps each case below down to one fault.
  auto single = [](ActionSpec a) {
    OperationFields fields;
    fields.sequence = 1;
    fields.actions = {a};
    return build_operation(fields);
  };
  OperationFields no_actions;
  no_actions.without_actions = true;
  // Starts from a recover because that needs no description, leaving the unknown kind as the sole
  // fault.
  ActionSpec bad_kind = recover(0);
  bad_kind.kind = 5;
  ActionSpec method_two = revoke(k, 0);
  method_two.method = 2;
  ActionSpec short_controller = grant_embedded(k, 1);
  // One byte short of the 33 a key takes.
  short_controller.controller = Bytes(32, 0);
  ActionSpec modify_embedded = modify(k, 1);
  // Type 1 makes build_operation embed the key, where a modify has to point to it through a
  // Reference.
  modify_embedded.description_type = 1;

  struct Case {
    const char* name;
    Bytes buffer;
    SdkErrorKind error;
  };
  // The cases cover every layer: the outer buffer, the nested operation, single actions, and
  // finally the signature entries. `signed_with_header` comes in where the entry itself is
  // malformed, since sign would not produce such a one.
  const Case cases[] = {
      {"garbage", Bytes{1, 2, 3}, SdkErrorKind::HashgraphOperationInvalid},
      {"nested garbage", sign_operation(address, Bytes(12, 0xff), {}), SdkErrorKind::HashgraphOperationInvalid},
      {"no actions", sign_operation(address, build_operation(no_actions), {}), SdkErrorKind::HashgraphOperationNOOP},
      {"grant without roles", sign_operation(address, single(grant_embedded(k, 0)), {}),
       SdkErrorKind::HashgraphNoRolesAssigned},
      {"modify without roles", sign_operation(address, single(modify(k, 0)), {}), SdkErrorKind::HashgraphNoRolesAssigned},
      {"revoke of embedded", sign_operation(address, single({1, 1, k, std::nullopt, 0, 0, 0}), {}),
       SdkErrorKind::HashgraphReferencedDescriptionNotFound},
      {"modify of embedded", sign_operation(address, single(modify_embedded), {}),
       SdkErrorKind::HashgraphReferencedDescriptionNotFound},
      {"method 2", sign_operation(address, single(method_two), {}), SdkErrorKind::DIDAddressMethodInvalid},
      {"key type 2", sign_operation(address, single(revoke(key(2, 2), 0)), {}), SdkErrorKind::KeyPairAlgorithmUnknown},
      {"short key", sign_operation(address, single(grant_embedded(Bytes(32, 0), 1)), {}),
       SdkErrorKind::HashgraphInvalidKeyLength},
      {"short controller", sign_operation(address, single(short_controller), {}), SdkErrorKind::HashgraphInvalidKeyLength},
      {"kind 5", sign_operation(address, single(bad_kind), {}), SdkErrorKind::HashgraphInvalidAction},
      {"header missing", signed_with_header(single(recover(0)), std::nullopt, Bytes(64, 0)),
       SdkErrorKind::HashgraphInvalidSignatureHeader},
      {"signature missing", signed_with_header(single(recover(0)), header_for(k), std::nullopt),
       SdkErrorKind::HashgraphInvalidSignatureHeader},
      {"header garbage", signed_with_header(single(recover(0)), Bytes{9, 9}, Bytes(64, 0)),
       SdkErrorKind::HashgraphOperationInvalid},
      {"signer 32 bytes", signed_with_header(single(recover(0)), header_for(Bytes(32, 0)), Bytes(64, 0)),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"signer 34 bytes", signed_with_header(single(recover(0)), header_for(Bytes(34, 0)), Bytes(64, 0)),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"exchange signer", signed_with_header(single(recover(0)), header_for(key(1, 3)), Bytes(64, 0)),
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
  };
  for (const auto& c : cases) {
    auto op = Operation::decode(address, c.buffer);
    // The case name is printed on failure, as all cases share this loop.
    ASSERT_FALSE(op.has_value()) << c.name;
    EXPECT_EQ(op.error(), c.error) << c.name << ": " << op.error().name();
  }

  // Accepted shapes: an empty actions vector; a recover without roles; a grant describing
  // nothing is skipped.
  OperationFields empty;
  // Here the actions vector exists with length zero. The "no actions" case above omits it and is
  // refused as a no-op.
  EXPECT_TRUE(Operation::decode(address, sign_operation(address, build_operation(empty), {})).has_value());
  auto rec = Operation::decode(address, sign_operation(address, single(recover(0)), {}));
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->actions.size(), 1u);
  // Kind 0 with description type 0: the id is given but not written, as there is no table to hold
  // it.
  auto skipped = Operation::decode(address, sign_operation(address, single({0, 0, k, std::nullopt, 0, 1, 0}), {}));
  ASSERT_TRUE(skipped.has_value());
  EXPECT_TRUE(skipped->actions.empty());
  // The address passed to decode is checked too: 32 bytes are refused even though the buffer
  // itself is valid.
  EXPECT_EQ(Operation::decode(Bytes(32, 0), sign_operation(address, single(recover(0)), {})).error(),
            SdkErrorKind::KeyPairPublicKeyInvalidLength);
}

TEST(OperationDecode, DescriptionTypeWithoutItsTable) {
  // The decoder reads such an action by its kind: a grant describing no key is skipped, a
  // recover needs no description, a revoke cannot find its Reference. Execution refuses the
  // same operation outright.
  const auto a = keypair::SigningKeyPair::generate();
  const Bytes k = key(0, 2);
  // Keeps the action's kind, roles and time, but names a description type whose table
  // build_operation then leaves out.
  auto with_type_only = [](ActionSpec action, std::uint8_t type) {
    action.description_type = type;
    action.without_description = true;
    return action;
  };
  auto signed_single = [&](ActionSpec action) {
    OperationFields fields;
    // The leading grant of a's own key is valid, so what happens to the second action can be told
    // apart from a fault of the whole operation.
    fields.actions = {grant_embedded(a.public_key, kRoleInvocation), action};
    return sign_operation(a.public_key, build_operation(fields), {&a});
  };

  for (const std::uint8_t type : {std::uint8_t{1}, std::uint8_t{2}}) {
    SCOPED_TRACE(int(type));
    const Bytes grant = signed_single(with_type_only(grant_embedded(k, 16), type));
    auto skipped = Operation::decode(a.public_key, grant);
    ASSERT_TRUE(skipped.has_value()) << skipped.error().name();
    ASSERT_EQ(skipped->actions.size(), 1u);
    // The broken grant leaves no trace: its key appears neither among the granted keys nor among
    // the signers.
    EXPECT_EQ(skipped->granted_keys, (std::vector<std::pair<std::uint64_t, Bytes>>{{kRoleInvocation, a.public_key}}));
    EXPECT_EQ(skipped->signers, std::vector<Bytes>{a.public_key});
    Hashgraph graph;
    EXPECT_EQ(graph.execute(grant, true).error(), SdkErrorKind::HashgraphOperationInvalid);

    auto recovered = Operation::decode(a.public_key, signed_single(with_type_only(recover(7), type)));
    ASSERT_TRUE(recovered.has_value()) << recovered.error().name();
    ASSERT_EQ(recovered->actions.size(), 2u);
    // The recover decodes as if its type were 0, with an empty description and its time, 7, kept.
    EXPECT_EQ(recovered->actions[1], (Action{ActionKind::Recover, std::monostate{}, 0, 7}));

    EXPECT_EQ(Operation::decode(a.public_key, signed_single(with_type_only(revoke(k, 0), type))).error(),
              SdkErrorKind::HashgraphReferencedDescriptionNotFound);
  }
}

TEST(OperationDecode, VerifierCountsAtMostAMillionTables) {
  // The root table and its signatures count: 999,999 signatures reach the limit exactly and
  // the decoder goes on to find the first one without a header; one more is refused whole.
  OperationFields fields;
  // The nested operation is valid and has no actions, so it cannot be the cause of either refusal
  // below.
  const Bytes operation = build_operation(fields);
  auto with_signatures = [&](std::size_t count) {
    // The starting size grows with the count, so the builder need not enlarge and copy its buffer
    // again and again.
    flatbuffers::FlatBufferBuilder fb(count * 12 + 1024);
    std::vector<flatbuffers::Offset<wire::Signature>> signatures;
    signatures.reserve(count);
    // Empty tables, with neither header nor signature, are enough because the limit concerns the
    // number of tables. They also set up the error the decoder reaches once verification passes.
    for (std::size_t i = 0; i < count; ++i) signatures.push_back(wire::CreateSignature(fb));
    const auto vector = fb.CreateVector(signatures);
    fb.Finish(wire::CreateSignedOperation(fb, fb.CreateVector(operation), vector));
    return Bytes(fb.GetBufferPointer(), fb.GetBufferPointer() + fb.GetSize());
  };
  const Bytes address = key(0, 1);
  EXPECT_EQ(Operation::decode(address, with_signatures(999'999)).error(),
            SdkErrorKind::HashgraphInvalidSignatureHeader);
  // One root and 1,000,000 signatures make 1,000,001 tables. The different error shows that the
  // refusal comes before any signature entry is read.
  EXPECT_EQ(Operation::decode(address, with_signatures(1'000'000)).error(), SdkErrorKind::HashgraphOperationInvalid);
}

}  // namespace
