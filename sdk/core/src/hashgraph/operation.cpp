/*
 * Turns an encoded signed operation into a checked in-memory form, adds and verifies signatures on
 * it, and encodes it again. Decoding checks structure, key formats and per-action rules, but not
 * the signatures themselves, and copies what it keeps out of the input. What gets signed is a
 * buffer of document address, operation hash and signature header hash; signing and verifying
 * build it through the same helper, so both cover the same bytes. The operation's own bytes are
 * kept as received and written back unchanged, which keeps its hash and earlier signatures
 * matching.
 */
#include "hashgraph/operation.hpp"

#include <algorithm>

#include "crypto/primitives.hpp"
#include "hashgraph/wire.hpp"

namespace vumo::core::hashgraph {
namespace {

using detail::view;
namespace wire = detail::wire;

Bytes copy(ByteView v) { return Bytes(v.begin(), v.end()); }

// Checks one description's keys (shared by Embedded and Reference).
Result<void> check_key(const flatbuffers::Vector<std::uint8_t>* id, const flatbuffers::Vector<std::uint8_t>* controller) {
  // The length is checked first, so that reading byte 0 below stays in range.
  if (id == nullptr || id->size() != keypair::kPublicKeySize) return fail(SdkErrorKind::HashgraphInvalidKeyLength);
  if (id->Get(0) != 0 && id->Get(0) != 1) return fail(SdkErrorKind::KeyPairAlgorithmUnknown);
  // An absent controller is accepted, but one that is present must have the full key length, so an
  // empty one fails.
  if (controller != nullptr && controller->size() != keypair::kPublicKeySize) {
    return fail(SdkErrorKind::HashgraphInvalidKeyLength);
  }
  return {};
}

// Keeps an absent field (no value) distinct from one that is present but empty.
std::optional<Bytes> optional_copy(const flatbuffers::Vector<std::uint8_t>* v) {
  if (v == nullptr) return std::nullopt;
  return copy(view(v));
}

Result<Description> read_embedded(const wire::Embedded* e) {
  if (auto ok = check_key(e->id(), e->controller()); !ok) return std::unexpected(ok.error());
  return Description(EmbeddedDescription{copy(view(e->id())), optional_copy(e->controller())});
}

Result<Description> read_reference(const wire::Reference* r) {
  if (auto ok = check_key(r->id(), r->controller()); !ok) return std::unexpected(ok.error());
  if (r->method() > kMethodKey) return fail(SdkErrorKind::DIDAddressMethodInvalid);
  return Description(ReferenceDescription{r->method(), copy(view(r->id())), optional_copy(r->controller())});
}

}  // namespace

Result<Operation> Operation::decode(ByteView address, ByteView signed_operation) {
  if (address.size() != keypair::kPublicKeySize) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
  const auto* signed_op = detail::verify_signed(signed_operation);
  if (signed_op == nullptr || signed_op->operation() == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
  // The operation is nested as raw bytes. These exact bytes are hashed and stored, because
  // serializing the same content again could lay it out differently and change the hash.
  const ByteView operation_view = view(signed_op->operation());
  const auto* op = detail::verify_operation_tables(operation_view);
  if (op == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
  if (op->actions() == nullptr) return fail(SdkErrorKind::HashgraphOperationNOOP);

  Operation out;
  out.operation_bytes = copy(operation_view);
  const auto operation_hash = crypto::sha3_256(operation_view);

  // An operation without a signature list still decodes; its list stays empty until `sign` adds to
  // it.
  if (const auto* signatures = signed_op->signatures()) {
    for (const auto* signature : *signatures) {
      if (signature->header() == nullptr || signature->signature() == nullptr) {
        return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
      }
      const auto* header = detail::verify_header(view(signature->header()));
      if (header == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
      if (header->signer() == nullptr) return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
      // Signers are Ed25519 keys in their 33-byte address form, nothing else.
      const ByteView signer = view(header->signer());
      if (signer.size() != keypair::kPublicKeySize || signer[0] != 0) {
        return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
      }
      // The header is kept byte for byte, since its hash is part of what this signer signed.
      out.signatures.push_back({copy(signer), copy(view(signature->header())), copy(view(signature->signature()))});
    }
  }

  for (const auto* action : *op->actions()) {
    // Checked before the cast, so the switch below sees only values 0 to 4.
    if (action->actionable() > 4) return fail(SdkErrorKind::HashgraphInvalidAction);
    const auto kind = static_cast<ActionKind>(action->actionable());
    Description description;
    switch (kind) {
      case ActionKind::Grant: {
        if (action->roles() == 0) return fail(SdkErrorKind::HashgraphNoRolesAssigned);
        Result<Description> read = Description{};
        if (const auto* e = action->description_as_Embedded()) {
          read = read_embedded(e);
        } else if (const auto* r = action->description_as_Reference()) {
          read = read_reference(r);
        } else {
          // This continues the outer loop, so the action is also missing from `out.actions`.
          // Revoke and Modify, by contrast, fail without a reference.
          continue;  // a grant that describes no key adds nothing
        }
        if (!read) return std::unexpected(read.error());
        description = std::move(*read);
        break;
      }
      case ActionKind::Revoke:
      case ActionKind::Modify: {
        // Zero roles are refused for Modify but accepted for Revoke. Both must name their key by
        // reference, so an embedded description fails below.
        if (kind == ActionKind::Modify && action->roles() == 0) return fail(SdkErrorKind::HashgraphNoRolesAssigned);
        const auto* r = action->description_as_Reference();
        if (r == nullptr) return fail(SdkErrorKind::HashgraphReferencedDescriptionNotFound);
        auto read = read_reference(r);
        if (!read) return std::unexpected(read.error());
        description = std::move(*read);
        break;
      }
      case ActionKind::Recover:
      case ActionKind::Deactivate:
        break;
    }
    // Points into `description`. For Recover and Deactivate that is still the default value, so
    // the key is used below for Grant and Modify alone, where the checks above ensured its full
    // length.
    const Bytes* key = nullptr;
    if (const auto* e = std::get_if<EmbeddedDescription>(&description)) key = &e->key;
    if (const auto* r = std::get_if<ReferenceDescription>(&description)) key = &r->key;
    if (kind == ActionKind::Grant) {
      out.granted_keys.emplace_back(action->roles(), *key);
      // A first byte of 0 marks the one key type accepted as a signer above; a granted key
      // starting with 1 is listed as granted but not as a signer.
      if ((*key)[0] == 0) out.signers.push_back(*key);
    } else if (kind == ActionKind::Modify) {
      out.modified_keys.emplace_back(action->roles(), *key);
    }
    // Has to stay last in the loop: `key` refers to memory inside `description`, which is moved
    // away here.
    out.actions.push_back(Action{kind, std::move(description), action->roles(), action->from()});
  }

  // The address fills bytes 0 to 32 and the operation hash bytes 33 to 64. The header hash, from
  // byte 65 on, differs per signature and is filled in by `signing_bytes`.
  std::copy(address.begin(), address.end(), out.signing_buffer.begin());
  std::copy(operation_hash.begin(), operation_hash.end(), out.signing_buffer.begin() + 33);
  out.sequence = op->sequence();
  out.timestamp = op->timestamp();
  return out;
}

Result<void> Operation::sign(const keypair::SigningKeyPair& pair) {
  // Signing again with the same key succeeds without adding a second entry.
  for (const auto& entry : signatures) {
    if (entry.signer == pair.public_key) return {};
  }
  flatbuffers::FlatBufferBuilder builder(1024);
  const auto signer = builder.CreateVector(pair.public_key);
  builder.Finish(wire::CreateSignatureHeader(builder, signer));
  // A view into the builder's memory, so the builder must outlive its uses; the stored entry takes
  // a copy.
  const ByteView header(builder.GetBufferPointer(), builder.GetSize());
  const SigningBuffer buffer = signing_bytes(header);
  const auto signature = pair.sign(buffer);
  if (!signature) return std::unexpected(signature.error());
  // Members change only after signing succeeded, so a failure leaves the operation as it was. The
  // header hash stored here does not affect the next signer, whose own hash overwrites it.
  signing_buffer = buffer;
  signatures.push_back({pair.public_key, copy(header), Bytes(signature->begin(), signature->end())});
  return {};
}

SigningBuffer Operation::signing_bytes(ByteView header) const {
  // Works on a copy, so checking one signature leaves the shared buffer untouched. The first 65
  // bytes must already be set, as `decode` does.
  SigningBuffer buffer = signing_buffer;
  const auto header_hash = crypto::sha3_256(header);
  std::copy(header_hash.begin(), header_hash.end(), buffer.begin() + 65);
  return buffer;
}

bool Operation::verifies_signer(ByteView key) const {
  // The cheap key comparison comes first, so the signature check runs just for entries of this
  // key. With no such entry the result is false.
  return std::any_of(signatures.begin(), signatures.end(), [&](const SignatureEntry& entry) {
    return std::ranges::equal(entry.signer, key) &&
           keypair::verify_signature(key, signing_bytes(entry.header), entry.signature);
  });
}

Bytes Operation::encode() const {
  flatbuffers::FlatBufferBuilder builder(1024);
  std::vector<flatbuffers::Offset<wire::Signature>> entries;
  entries.reserve(signatures.size());
  for (const auto& entry : signatures) {
    // FlatBuffers needs the vectors finished before the table that refers to them is started,
    // hence the order from the inside out.
    const auto header = builder.CreateVector(entry.header);
    const auto signature = builder.CreateVector(entry.signature);
    entries.push_back(wire::CreateSignature(builder, header, signature));
  }
  const auto signature_vector = builder.CreateVector(entries);
  const auto operation = builder.CreateVector(operation_bytes);
  builder.Finish(wire::CreateSignedOperation(builder, operation, signature_vector));
  // Copied out because the builder frees its buffer on return.
  return Bytes(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

}  // namespace vumo::core::hashgraph
