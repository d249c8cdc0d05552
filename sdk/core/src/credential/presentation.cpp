/*
 * Builds, signs, reads, writes and checks presentations. Signatures and the hash start from one
 * canonical text: without the proofs it is the message signed, with them it is the hash input.
 * Signing an unsigned record yields a new signed one, while signing a signed record adds proofs to
 * it. Validation rebuilds the message from the current members, so changing one of them after
 * signing makes the existing proofs fail, but adding a proof does not.
 */
#include "credential/presentation.hpp"

#include <algorithm>

#include "credential/timestamp.hpp"
#include "crypto/primitives.hpp"

namespace vumo::core::credential {

namespace {

using detail::as_bytes;

// Null `proofs` leaves the "proof" member out; a pointer to an empty list writes "proof":[], which
// is a different text. Credentials and proofs keep the order of their vectors, so reordering them
// changes the bytes.
Result<std::string> canonical_form(const std::optional<std::string>& id, const std::vector<std::string>& context,
                                   const std::vector<std::string>& type, const std::string& holder,
                                   const std::vector<VerifiableCredential>& credentials,
                                   const std::vector<Proof>* proofs) {
  json::CanonicalObject object;
  object.add("@context", encode_type_list(context));
  object.add("holder", json::escaped(holder));
  // An absent id leaves no member behind, whereas an empty one is written as "id":"", so the two
  // sign differently.
  if (id) object.add("id", json::escaped(*id));
  if (proofs != nullptr) {
    std::string list = "[";
    for (std::size_t i = 0; i < proofs->size(); ++i) {
      if (i != 0) list.push_back(',');
      list.append(detail::canonical_proof((*proofs)[i]));
    }
    list.push_back(']');
    object.add("proof", std::move(list));
  }
  object.add("type", encode_type_list(type));
  std::string list = "[";
  for (std::size_t i = 0; i < credentials.size(); ++i) {
    if (i != 0) list.push_back(',');
    auto text = credentials[i].canonical_json();
    if (!text) return fail(text.error());
    list.append(*text);
  }
  list.push_back(']');
  object.add("verifiableCredential", std::move(list));
  std::string out;
  out.reserve(128);
  object.write(out);
  return out;
}

// Signs the same bytes once per entry and stops at the first failure, returning no proofs at all,
// so callers never hold a partial list. The holder address must parse even when there are no
// entries.
Result<std::vector<Proof>> make_proofs(const std::string& unsigned_bytes, const std::string& holder_text,
                                       const std::vector<SigningKeyEntry>& entries, std::int64_t created_at) {
  const std::string created = format_timestamp(created_at);
  auto holder = Address::parse(holder_text);
  if (!holder) return fail(holder.error());
  std::vector<Proof> proofs;
  proofs.reserve(entries.size());
  for (const auto& entry : entries) {
    const auto signature = entry.key_pair.sign(as_bytes(unsigned_bytes));
    if (!signature) return fail(signature.error());
    std::string method;
    if (entry.signer.method == AddressMethod::Key) {
      // A key address must be the holder's identifying key or the public key of the pair at hand;
      // it is refused only when it is neither.
      if (entry.signer.address != holder->identifying_key() && entry.signer.address != entry.key_pair.public_key)
        return fail(SdkErrorKind::PresentationSignerMismatch);
      method = entry.signer.fmt();
    } else {
      // For other methods the text names the signing key itself after '#'; validate needs a
      // signing key from this text to check the signature.
      method = did_address_text(entry.signer) + "#" + keypair::address_to_hex(entry.key_pair.public_key);
    }
    proofs.push_back(Proof{std::string(kProofType), std::string(kProofPurpose), encode_proof_value(*signature),
                           std::string(kCryptosuite), created, std::move(method)});
  }
  return proofs;
}

}  // namespace

Result<std::string> Presentation::canonical_bytes() const {
  auto text = canonical_form(id, context, type, holder, verifiable_credential, nullptr);
  if (!text) return fail(SdkErrorKind::PresentationEncodingInvalid);
  return text;
}

// The proofs come from `entries` alone: `signers` is not consulted, and whether the holder and all
// subjects signed is left to validate.
Result<VerifiablePresentation> Presentation::sign(const std::vector<SigningKeyEntry>& entries,
                                                  std::int64_t created_at) const {
  auto bytes = canonical_bytes();
  if (!bytes) return fail(bytes.error());
  auto proofs = make_proofs(*bytes, holder, entries, created_at);
  if (!proofs) return fail(proofs.error());
  return VerifiablePresentation{id, context, type, holder, verifiable_credential, std::move(*proofs)};
}

// Checks shape only; validate is not called, so a record with an empty proof list is read without
// error. The first credential or proof that cannot be read fails the whole text.
Result<VerifiablePresentation> VerifiablePresentation::from_json(std::string_view text) {
  auto raw = json::parse(text);
  if (!raw) return fail(SdkErrorKind::PresentationEncodingInvalid);
  // The position of each name is the index given to get below and also its place in the array
  // form, so a name and its get call must move together.
  auto reader =
      json::RecordReader::open(*raw, {"id", "@context", "type", "holder", "verifiableCredential", "proof"});
  if (!reader) return fail(SdkErrorKind::PresentationEncodingInvalid);
  VerifiablePresentation vp;
  bool ok = true;
  vp.id = json::read_optional_string(reader->get(0), ok);
  auto context = json::read_string_list(reader->get(1));
  auto type = json::read_string_list(reader->get(2));
  auto holder = json::read_string(reader->get(3));
  const auto* credentials = reader->get(4);
  const auto* proofs = reader->get(5);
  if (!ok || !context || !type || !holder || credentials == nullptr || proofs == nullptr ||
      credentials->kind != json::RawValue::Kind::Array || proofs->kind != json::RawValue::Kind::Array)
    return fail(SdkErrorKind::PresentationEncodingInvalid);
  for (const auto& element : credentials->elements) {
    auto vc = detail::read_credential(element);
    if (!vc) return fail(SdkErrorKind::PresentationEncodingInvalid);
    vp.verifiable_credential.push_back(std::move(*vc));
  }
  for (const auto& element : proofs->elements) {
    auto proof = detail::read_proof(element);
    if (!proof) return fail(SdkErrorKind::PresentationEncodingInvalid);
    vp.proof.push_back(std::move(*proof));
  }
  vp.context = std::move(*context);
  vp.type = std::move(*type);
  vp.holder = std::move(*holder);
  return vp;
}

Result<std::string> VerifiablePresentation::to_json() const {
  std::string out;
  out.reserve(128);
  // The head leaves the object open for more members, hence the leading comma before "holder".
  // Member order here is fixed by hand and differs from the canonical one, so this text is not
  // what gets signed.
  detail::write_compact_head(out, id, context, type);
  out.append(",\"holder\":");
  json::write_escaped(out, holder);
  out.append(",\"verifiableCredential\":[");
  for (std::size_t i = 0; i < verifiable_credential.size(); ++i) {
    if (i != 0) out.push_back(',');
    auto text = verifiable_credential[i].to_json();
    if (!text) return fail(SdkErrorKind::PresentationEncodingInvalid);
    out.append(*text);
  }
  out.append("],\"proof\":[");
  for (std::size_t i = 0; i < proof.size(); ++i) {
    if (i != 0) out.push_back(',');
    detail::write_compact_proof(out, proof[i]);
  }
  out.append("]}");
  return out;
}

// For equal members this matches Presentation::canonical_bytes, so proofs made by either sign
// method verify against the same message.
Result<std::string> VerifiablePresentation::unsigned_bytes() const {
  auto text = canonical_form(id, context, type, holder, verifiable_credential, nullptr);
  if (!text) return fail(SdkErrorKind::CredentialEncodingInvalid);
  return text;
}

Result<std::string> VerifiablePresentation::hashed_bytes() const {
  auto text = canonical_form(id, context, type, holder, verifiable_credential, &proof);
  if (!text) return fail(SdkErrorKind::PresentationEncodingInvalid);
  return text;
}

Result<std::array<std::uint8_t, 32>> VerifiablePresentation::hash() const {
  auto text = hashed_bytes();
  if (!text) return fail(text.error());
  return crypto::sha3_256(as_bytes(*text));
}

Result<void> VerifiablePresentation::sign(const std::vector<SigningKeyEntry>& entries, std::int64_t created_at) {
  auto bytes = unsigned_bytes();
  if (!bytes) return fail(bytes.error());
  auto proofs = make_proofs(*bytes, holder, entries, created_at);
  if (!proofs) return fail(proofs.error());
  // Repeats are not filtered: signing twice with the same entry leaves two proofs.
  proof.insert(proof.end(), std::make_move_iterator(proofs->begin()), std::make_move_iterator(proofs->end()));
  return {};
}

// The first failed check decides the error. No clock is read: `created` must parse, but is not
// compared with any time.
Result<void> VerifiablePresentation::validate() const {
  if (!detail::contains_base_context(context)) return fail(SdkErrorKind::PresentationContextMissing);
  if (type.empty() || type.front() != "VerifiablePresentation") return fail(SdkErrorKind::PresentationTypeMissing);
  auto holder_address = Address::parse(holder);
  if (!holder_address) return fail(holder_address.error());
  auto message = unsigned_bytes();
  if (!message) return fail(message.error());
  if (proof.empty()) return fail(SdkErrorKind::PresentationSignerMissing);

  bool holder_signed = false;
  std::vector<Bytes> signers;
  for (const auto& p : proof) {
    if (p.type != kProofType) return fail(SdkErrorKind::PresentationProofTypeInvalid);
    if (p.proof_purpose != kProofPurpose) return fail(SdkErrorKind::PresentationProofPurposeInvalid);
    if (p.cryptosuite != kCryptosuite) return fail(SdkErrorKind::PresentationProofCryptoSuiteInvalid);
    if (p.proof_value.empty()) return fail(SdkErrorKind::PresentationSignatureInvalid);
    if (p.created.empty()) return fail(SdkErrorKind::PresentationProofCreatedMissing);
    if (!parse_timestamp(p.created)) return fail(SdkErrorKind::TimeDatetimeInvalid);
    const auto signature = decode_proof_value(p.proof_value);
    if (!signature) return fail(SdkErrorKind::PresentationSignatureInvalid);
    auto method = Address::parse(p.verification_method);
    if (!method) return fail(method.error());
    // Set before the signature is checked, yet it counts only if every proof passes, since a later
    // failure returns. One bad proof fails the record even if its signer is neither holder nor
    // subject.
    if (method->identifying_key() == holder_address->identifying_key()) holder_signed = true;
    if (!method->signing_key) return fail(SdkErrorKind::PresentationSignerMissing);
    if (!keypair::verify_signature(*method->signing_key, as_bytes(*message), *signature))
      return fail(SdkErrorKind::PresentationSignatureInvalid);
    signers.push_back(method->identifying_key());
  }
  if (!holder_signed) return fail(SdkErrorKind::PresentationSignerMissing);
  // One proof can serve both roles. With holder A and credentials about A and B, proofs by A and B
  // are needed; with no credentials, the holder's alone is enough.
  for (const auto& credential : verifiable_credential) {
    auto subject = credential.subject_address();
    if (!subject) return fail(subject.error());
    if (std::find(signers.begin(), signers.end(), subject->identifying_key()) == signers.end())
      return fail(SdkErrorKind::PresentationSignerMissing);
  }
  return {};
}

}  // namespace vumo::core::credential
