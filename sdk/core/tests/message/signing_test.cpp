// Identity operations carried by signing requests and responses, built from real signed
// operations.

#include <gtest/gtest.h>

#include <map>

#include "../hashgraph/operation_builder.hpp"
#include "message/codec.hpp"
#include "message/signing.hpp"
#include "test_support.hpp"

namespace vumo::core::message {
namespace {

using keypair::SigningKeyPair;
namespace hgt = hashgraph::testing;

// A first operation of a document that `owner` names, decoded unsigned.
DocumentOperation unsigned_operation(const SigningKeyPair& owner, std::int64_t timestamp) {
  hgt::OperationFields fields;
  fields.timestamp = timestamp;
  fields.actions = {hgt::grant_embedded(owner.public_key, hashgraph::kRoleInvocation)};
  // The signer list is empty, so the decoded operation carries no signatures and those seen later
  // come from sign_operations.
  auto operation =
      hashgraph::Operation::decode(owner.public_key, hgt::sign_operation(owner.public_key, hgt::build_operation(fields), {}));
  EXPECT_TRUE(operation) << operation.error().name();
  return DocumentOperation{owner.public_key, std::move(*operation)};
}

// Keeps the order in which the signatures are stored, so a comparison checks the order of signers
// as well as who they are.
std::vector<Bytes> signers_of(const hashgraph::Operation& operation) {
  std::vector<Bytes> out;
  for (const auto& signature : operation.signatures) out.push_back(signature.signer);
  return out;
}

// Members are initialised in the order they are declared: the key pairs come first, then the map
// that points at them, then the lookup that reads the map. GoogleTest builds a new fixture for
// each test, so keys are not shared between tests.
struct SigningResponseTest : ::testing::Test {
  SigningKeyPair first = SigningKeyPair::generate();
  SigningKeyPair second = SigningKeyPair::generate();
  SigningKeyPair helper = SigningKeyPair::generate();
  std::map<Bytes, const SigningKeyPair*> stored = {
      {first.public_key, &first}, {second.public_key, &second}, {helper.public_key, &helper}};
  // The null result is how the lookup says that no key pair is stored; sign_operations turns it
  // into KeyPairNotFound. The view is copied into Bytes because that is the key type of the map.
  SignerKeyPairs key_pairs = [this](ByteView address) -> const SigningKeyPair* {
    const auto found = stored.find(Bytes(address.begin(), address.end()));
    return found == stored.end() ? nullptr : found->second;
  };

  // Two operations with different needs: the first wants two signers, the second one. `payloads`
  // stays empty until sign_operations fills it.
  SigningResponse built() {
    SigningResponse response;
    response.header.id = Bytes(20, 1);
    response.header.response_to = Bytes(20, 2);
    response.operations = {OperationToSign{unsigned_operation(first, 100), {first.public_key, helper.public_key}},
                           OperationToSign{unsigned_operation(second, 200), {second.public_key}}};
    return response;
  }
};

TEST_F(SigningResponseTest, SignedResponseReadFromTheWireGivesAddressesAndSigners) {
  SigningResponse response = built();
  // Addresses come operation by operation, in the order of each signer list: two from the first
  // and one from the second.
  EXPECT_EQ(signer_addresses(response), (std::vector<Bytes>{first.public_key, helper.public_key, second.public_key}));
  // Signing adds the signatures to response.operations and writes one payload per operation. The
  // checks further down compare the two.
  ASSERT_TRUE(sign_operations(response, key_pairs));
  ASSERT_EQ(response.payloads.size(), 2u);

  const Bytes encoded = proto::Content::encode(Content(response));
  auto decoded = decode_content(kind_code_of(ContentKind::SigningResponse), encoded);
  ASSERT_TRUE(decoded) << decoded.error().name();
  const auto* received = decoded->get_if<SigningResponse>();
  ASSERT_NE(received, nullptr);
  // Only the payloads travel on the wire, so the receiver has to rebuild the operations through
  // signed_operations.
  EXPECT_TRUE(received->operations.empty());
  EXPECT_EQ(proto::Content::encode(*decoded), encoded);

  auto operations = signed_operations(*received);
  ASSERT_TRUE(operations) << operations.error().name();
  ASSERT_EQ(operations->size(), 2u);
  EXPECT_EQ((*operations)[0].document_address, first.public_key);
  EXPECT_EQ(signers_of((*operations)[0].operation), (std::vector<Bytes>{first.public_key, helper.public_key}));
  EXPECT_EQ((*operations)[1].document_address, second.public_key);
  EXPECT_EQ(signers_of((*operations)[1].operation), std::vector<Bytes>{second.public_key});
  // The operations read back are the ones signed, and each signature holds for its document.
  for (std::size_t i = 0; i < operations->size(); ++i) {
    const auto& operation = (*operations)[i].operation;
    EXPECT_EQ(operation.operation_bytes, response.operations[i].payload.operation.operation_bytes);
    EXPECT_EQ(operation.signatures, response.operations[i].payload.operation.signatures);
    for (const auto& signature : operation.signatures) {
      // Each signature covers the signing buffer with the SHA3-256 hash of its own header in the
      // 32 bytes at offsets 65 to 96. The buffer is copied anew for each signature so that one
      // header hash does not carry over to the next check.
      auto buffer = operation.signing_buffer;
      const auto header_hash = crypto::sha3_256(signature.header);
      std::copy(header_hash.begin(), header_hash.end(), buffer.begin() + 65);
      EXPECT_TRUE(keypair::verify_signature(signature.signer, buffer, signature.signature));
    }
  }
}

TEST_F(SigningResponseTest, SignerWithoutAStoredKeyPairLeavesTheResponseAsItWas) {
  SigningResponse response = built();
  const SigningKeyPair unknown = SigningKeyPair::generate();
  // The unknown signer sits on the second operation, after one whose signers are all stored. A
  // version that signed as it went would already have changed the first operation when the lookup
  // fails, and the comparison with `before` would show it.
  response.operations[1].signers.push_back(unknown.public_key);
  // Copied after the unknown signer is added, so a difference can come only from sign_operations.
  const SigningResponse before = response;
  auto signed_response = sign_operations(response, key_pairs);
  ASSERT_FALSE(signed_response);
  EXPECT_EQ(signed_response.error(), SdkErrorKind::KeyPairNotFound);
  EXPECT_EQ(response, before);
}

TEST(SigningPayloads, RefuseWhatCannotBeRead) {
  const SigningKeyPair owner = SigningKeyPair::generate();
  hgt::OperationFields fields;
  fields.actions = {hgt::grant_embedded(owner.public_key, hashgraph::kRoleInvocation)};
  const Bytes operation = hgt::sign_operation(owner.public_key, hgt::build_operation(fields), {&owner});
  // Puts an address and operation bytes together without checking them, so a case can break one
  // and keep the other good.
  auto payload = [&](Bytes address, Bytes bytes) {
    return SigningPayload{SigningIdentityDocumentOperation{std::move(address), std::move(bytes)}};
  };
  struct Case {
    const char* name;
    SigningPayload payload;
    SdkErrorKind request_error;
    SdkErrorKind response_error;
  };
  // Addresses of 32 and 34 bytes lie on either side of the valid 33 and come with good operation
  // bytes, so the length alone is at fault. The empty payload is the one case where the two
  // readers differ: MessagePayloadInvalid for a request, MessageContentMissing for a response.
  const Case cases[] = {
      {"empty payload", SigningPayload{}, SdkErrorKind::MessagePayloadInvalid, SdkErrorKind::MessageContentMissing},
      {"32-byte address", payload(Bytes(32, 0), operation), SdkErrorKind::KeyPairPublicKeyInvalidLength,
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"34-byte address", payload(Bytes(34, 0), operation), SdkErrorKind::KeyPairPublicKeyInvalidLength,
       SdkErrorKind::KeyPairPublicKeyInvalidLength},
      {"not an operation", payload(owner.public_key, Bytes{1, 2, 3}), SdkErrorKind::HashgraphOperationInvalid,
       SdkErrorKind::HashgraphOperationInvalid},
  };
  for (const auto& c : cases) {
    SigningRequest request;
    // A good payload comes first, so the case also shows that one bad payload fails the whole call
    // rather than being skipped.
    request.payloads = {payload(owner.public_key, operation), c.payload};
    SigningResponse response;
    response.payloads = request.payloads;
    EXPECT_EQ(operations_to_sign(request).error(), c.request_error) << c.name;
    EXPECT_EQ(signed_operations(response).error(), c.response_error) << c.name;
  }
  // The good payload on its own is accepted, which ties the failures above to the second payload.
  // The owner's signature, already on the operation, is kept when it is read.
  SigningRequest request;
  request.payloads = {payload(owner.public_key, operation)};
  auto read = operations_to_sign(request);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(signers_of((*read)[0].operation), std::vector<Bytes>{owner.public_key});
}

}  // namespace
}  // namespace vumo::core::message
