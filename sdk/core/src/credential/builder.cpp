/*
 * Collects the fields of credentials and presentations and turns them into unsigned records.
 * Setters convert addresses and times to their text form first and store only on success, so a
 * refused value leaves the earlier one in place. Finishing copies the fields out, which lets one
 * builder finish more than once. A presentation also works out who besides the holder has to sign,
 * by comparing each credential's subject with the holder.
 */
#include "credential/builder.hpp"

#include "credential/timestamp.hpp"

namespace vumo::core::credential {

namespace {

// Returns a reference into the address, so the result must not outlive it.
const Bytes& principal(const Address& address) {
  return address.signing_key ? *address.signing_key : address.address;
}

}  // namespace

// An ixom address A with key K is the same subject as the key-method address K, but not the same
// as A without a key, which is compared by A itself.
bool same_subject(const Address& a, const Address& b) { return principal(a) == principal(b); }

bool CredentialBuilder::set_subject(const Address& subject) {
  auto text = address_text(subject);
  if (!text) return false;
  credential_subject.insert_or_assign("id", JsonValue(std::move(*text)));
  return true;
}

bool CredentialBuilder::set_issuer(const Address& address) {
  auto text = address_text(address);
  if (!text) return false;
  issuer = std::move(*text);
  return true;
}

bool CredentialBuilder::set_valid_from(std::int64_t unix_seconds) {
  if (!timestamp_representable(unix_seconds)) return false;
  valid_from = format_timestamp(unix_seconds);
  return true;
}

bool CredentialBuilder::set_valid_until(std::int64_t unix_seconds) {
  if (!timestamp_representable(unix_seconds)) return false;
  valid_until = format_timestamp(unix_seconds);
  return true;
}

bool CredentialBuilder::sign_with(Bytes public_key, std::int64_t unix_seconds) {
  // The time is checked before either field is written, so key and time change together or not at
  // all. It stays a number here and becomes text when the credential is issued.
  if (!timestamp_representable(unix_seconds)) return false;
  signer_public_key = std::move(public_key);
  signing_time = unix_seconds;
  return true;
}

void CredentialBuilder::set_claim(std::string field, std::string value) {
  // The value is stored as a JSON string whatever it looks like: "42" stays text. Numbers and
  // nested values come in through merge_claims_json.
  credential_subject.insert_or_assign(std::move(field), JsonValue(std::move(value)));
}

bool CredentialBuilder::merge_claims_json(std::string_view text) {
  // The whole text is parsed before the first claim is touched, so bad input cannot leave a
  // partial merge.
  auto claims = credential::subject_from_json(text);
  if (!claims) return false;
  for (auto& [name, value] : *claims) {
    if (name == "id") continue;
    credential_subject.insert_or_assign(name, std::move(value));
  }
  return true;
}

Result<Credential> CredentialBuilder::finish() const {
  if (!context) return fail(SdkErrorKind::CredentialContextMissing);
  if (!type) return fail(SdkErrorKind::CredentialTypeMissing);
  if (!credential_subject.contains("id")) return fail(SdkErrorKind::CredentialSubjectMissing);
  if (!issuer) return fail(SdkErrorKind::CredentialIssuerMissing);
  if (!valid_from) return fail(SdkErrorKind::CredentialValidFromMissing);
  if (!signer_public_key) return fail(SdkErrorKind::CredentialSignerMissing);
  if (!signing_time) return fail(SdkErrorKind::CredentialIssuedMissing);
  Credential c;
  // id and valid_until are copied without a check because a credential may lack them; an absent
  // one is left out of the signed bytes.
  c.id = id;
  c.context = *context;
  c.type = *type;
  c.credential_subject = credential_subject;
  c.issuer = *issuer;
  c.valid_from = *valid_from;
  c.valid_until = valid_until;
  c.signer_public_key = *signer_public_key;
  c.signing_time = signing_time;
  return c;
}

bool PresentationBuilder::set_holder(const Address& address) {
  auto text = address_text(address);
  if (!text) return false;
  holder = std::move(*text);
  return true;
}

Result<Presentation> PresentationBuilder::finish() const {
  if (!type) return fail(SdkErrorKind::PresentationTypeMissing);
  if (!context) return fail(SdkErrorKind::PresentationContextMissing);
  if (!holder) return fail(SdkErrorKind::PresentationHolderMissing);
  // The holder is a public field that may have been filled without set_holder, so its text is
  // parsed here even though the setter writes a valid one.
  auto holder_address = Address::parse(*holder);
  if (!holder_address) return fail(holder_address.error());
  std::vector<Address> other_subjects;
  for (const auto& credential : credentials) {
    auto subject = credential.subject_address();
    if (!subject) return fail(subject.error());
    // With holder A and credentials about A, B and B, the signers become B and B: one entry for
    // each credential, in credential order.
    if (!same_subject(*subject, *holder_address)) other_subjects.push_back(std::move(*subject));
  }
  Presentation p;
  p.id = id;
  p.context = *context;
  p.type = *type;
  p.holder = *holder;
  p.verifiable_credential = credentials;
  p.signers = std::move(other_subjects);
  return p;
}

}  // namespace vumo::core::credential
