/*
 * Reads, writes, signs and checks verifiable credentials. Incoming JSON is first turned into a
 * record by shape alone, and validate then judges its content and signature. Signing and
 * validation both build the canonical form of the unsigned fields through the same helper, so any
 * change to that form invalidates signatures made before it. The compact form is a separate
 * encoding for output, while the canonical form with the proof included feeds the hash.
 */
#include "credential/credential.hpp"

#include <algorithm>

#include "credential/timestamp.hpp"
#include "crypto/primitives.hpp"
#include "encoding/base58.hpp"
#include "keypair/keypair.hpp"

namespace vumo::core::credential {

namespace {

constexpr std::size_t kSignatureSize = 64;
// Base58 needs fewer than 1.38 characters per byte (log 256 / log 58, and one "1" for each
// leading zero byte). Proof values come from peers and decoding is quadratic in the length,
// so a text that cannot hold a signature is refused before it is decoded.
constexpr std::size_t kMaxSignatureTextSize = kSignatureSize * 138 / 100 + 1;

// Claims are encoded on their own and then placed in the enclosing object as ready text, so they
// must not be escaped again.
std::string canonical_claims(const Claims& claims) {
  std::string out;
  json::write_canonical_claims(out, claims);
  return out;
}

// The members of a proof in declaration order: the order of the compact form and of the
// array form.
const std::pair<std::string_view, std::string Proof::*> kProofMembers[] = {
    {"type", &Proof::type},
    {"proofPurpose", &Proof::proof_purpose},
    {"proofValue", &Proof::proof_value},
    {"cryptosuite", &Proof::cryptosuite},
    {"created", &Proof::created},
    {"verificationMethod", &Proof::verification_method},
};

// The members shared by the unsigned and the signed canonical forms.
template <class Record>
void add_common_members(json::CanonicalObject& object, const Record& record) {
  // The values go in already encoded, so plain strings are escaped here first. An absent id or
  // validUntil leaves its member out instead of writing null, and signer and validator must agree
  // on this for the bytes to match.
  object.add("@context", encode_type_list(record.context));
  object.add("credentialSubject", canonical_claims(record.credential_subject));
  if (record.id) object.add("id", json::escaped(*record.id));
  object.add("issuer", json::escaped(record.issuer));
  object.add("type", encode_type_list(record.type));
  object.add("validFrom", json::escaped(record.valid_from));
  if (record.valid_until) object.add("validUntil", json::escaped(*record.valid_until));
}

}  // namespace

namespace detail {

std::optional<Proof> read_proof(const json::RawValue& raw) {
  std::vector<std::string_view> names;
  // The names are listed in table order, so position i in the reader is the member that entry i of
  // the table points to. A new proof member needs only a new table entry to be read and written.
  for (const auto& member : kProofMembers) names.push_back(member.first);
  auto reader = json::RecordReader::open(raw, std::move(names));
  if (!reader) return std::nullopt;
  Proof proof;
  for (std::size_t i = 0; i < std::size(kProofMembers); ++i) {
    auto text = json::read_string(reader->get(i));
    // One member that does not read as a string refuses the whole proof; there are no optional
    // members.
    if (!text) return std::nullopt;
    proof.*kProofMembers[i].second = std::move(*text);
  }
  return proof;
}

std::optional<VerifiableCredential> read_credential(const json::RawValue& raw) {
  // The numbers passed to get() below are positions in this list, so inserting or moving a name
  // means renumbering the reads.
  auto reader = json::RecordReader::open(
      raw, {"id", "@context", "type", "credentialSubject", "issuer", "validFrom", "validUntil", "proof"});
  if (!reader) return std::nullopt;
  VerifiableCredential vc;
  // An absent optional member and a malformed one both leave no value; this flag tells them apart.
  // It is tested after each group of reads, so a malformed id or validUntil refuses the credential
  // instead of being taken as absent.
  bool ok = true;
  vc.id = json::read_optional_string(reader->get(0), ok);
  auto context = json::read_string_list(reader->get(1));
  auto type = json::read_string_list(reader->get(2));
  // The claims member is tested for presence before it is dereferenced on the next line; the proof
  // member gets the same test further down.
  if (!ok || !context || !type || reader->get(3) == nullptr) return std::nullopt;
  auto claims = json::to_claims(*reader->get(3));
  auto issuer = json::read_string(reader->get(4));
  auto valid_from = json::read_string(reader->get(5));
  vc.valid_until = json::read_optional_string(reader->get(6), ok);
  if (!claims || !issuer || !valid_from || !ok || reader->get(7) == nullptr) return std::nullopt;
  auto proof = read_proof(*reader->get(7));
  if (!proof) return std::nullopt;
  vc.context = std::move(*context);
  vc.type = std::move(*type);
  vc.credential_subject = std::move(*claims);
  vc.issuer = std::move(*issuer);
  vc.valid_from = std::move(*valid_from);
  vc.proof = std::move(*proof);
  return vc;
}

void write_compact_proof(std::string& out, const Proof& proof) {
  // Doubles as the opening brace: the first member is preceded by '{' and the later ones by ','.
  char separator = '{';
  for (const auto& [name, member] : kProofMembers) {
    out.push_back(separator);
    separator = ',';
    json::write_escaped(out, name);
    out.push_back(':');
    json::write_escaped(out, proof.*member);
  }
  out.push_back('}');
}

std::string canonical_proof(const Proof& proof) {
  json::CanonicalObject object;
  for (const auto& [name, member] : kProofMembers) object.add(name, json::escaped(proof.*member));
  std::string out;
  object.write(out);
  return out;
}

// Looks for an exact match at any position; the base context need not come first.
bool contains_base_context(const std::vector<std::string>& context) {
  return std::find(context.begin(), context.end(), CREDENTIALS_CONTEXT_V2) != context.end();
}

// Leaves the object open: the caller adds its own members, each starting with a comma, and the
// closing brace.
void write_compact_head(std::string& out, const std::optional<std::string>& id,
                        const std::vector<std::string>& context, const std::vector<std::string>& type) {
  out.push_back('{');
  if (id) {
    out.append("\"id\":");
    json::write_escaped(out, *id);
    out.push_back(',');
  }
  out.append("\"@context\":");
  json::write_compact_string_list(out, context);
  out.append(",\"type\":");
  json::write_compact_string_list(out, type);
}

}  // namespace detail

// The signer's key and the signing time are not among these members. A verifier can therefore
// rebuild the same bytes from a signed credential, whose unsigned copy has neither set.
Result<std::string> Credential::canonical_bytes() const {
  json::CanonicalObject object;
  add_common_members(object, *this);
  std::string out;
  out.reserve(128);
  object.write(out);
  return out;
}

Result<VerifiableCredential> VerifiableCredential::from_json(std::string_view text) {
  auto raw = json::parse(text);
  if (!raw) return fail(SdkErrorKind::CredentialEncodingInvalid);
  // Checks shape only: member presence and JSON types. A credential read here may still have a bad
  // signature or unreadable times until validate has passed.
  auto vc = detail::read_credential(*raw);
  if (!vc) return fail(SdkErrorKind::CredentialEncodingInvalid);
  return std::move(*vc);
}

Result<std::string> VerifiableCredential::to_json() const {
  std::string out;
  out.reserve(128);
  // The order of members is fixed by the sequence of calls here and differs from the order used
  // for the canonical form, so this text must not be used for signing or hashing.
  detail::write_compact_head(out, id, context, type);
  out.append(",\"credentialSubject\":");
  json::write_compact_claims(out, credential_subject);
  out.append(",\"issuer\":");
  json::write_escaped(out, issuer);
  out.append(",\"validFrom\":");
  json::write_escaped(out, valid_from);
  if (valid_until) {
    out.append(",\"validUntil\":");
    json::write_escaped(out, *valid_until);
  }
  out.append(",\"proof\":");
  detail::write_compact_proof(out, proof);
  out.push_back('}');
  return out;
}

Result<std::string> VerifiableCredential::canonical_json() const {
  json::CanonicalObject object;
  add_common_members(object, *this);
  // The proof is nested in its own canonical form; this member is the only difference from the
  // bytes that are signed.
  object.add("proof", detail::canonical_proof(proof));
  std::string out;
  out.reserve(128);
  object.write(out);
  return out;
}

Credential VerifiableCredential::unsigned_credential() const {
  // signer_public_key and signing_time stay unset, so the result serves to rebuild the signed
  // bytes but cannot be passed to issue, which requires a signing time.
  Credential c;
  c.id = id;
  c.context = context;
  c.type = type;
  c.credential_subject = credential_subject;
  c.issuer = issuer;
  c.valid_from = valid_from;
  c.valid_until = valid_until;
  return c;
}

Result<void> VerifiableCredential::validate() const {
  // The checks stop at the first failure, so their order decides which error a caller sees for a
  // credential with several faults. The signature is verified last, after the cheaper checks and
  // once the key and the bytes are known.
  if (!detail::contains_base_context(context)) return fail(SdkErrorKind::CredentialContextMissing);
  if (type.empty() || type.front() != "VerifiableCredential") return fail(SdkErrorKind::CredentialTypeMissing);
  if (credential_subject.empty()) return fail(SdkErrorKind::CredentialSubjectMissing);
  if (valid_from.empty()) return fail(SdkErrorKind::CredentialValidFromMissing);
  const auto from = parse_timestamp(valid_from);
  if (!from) return fail(SdkErrorKind::TimeDatetimeInvalid);
  if (valid_until) {
    const auto until = parse_timestamp(*valid_until);
    if (!until) return fail(SdkErrorKind::TimeDatetimeInvalid);
    // The end must lie strictly after the start: equal times are refused. The clock is not read,
    // so whether the credential is currently in force is left to the caller.
    if (*from >= *until) return fail(SdkErrorKind::CredentialValidUntilInvalid);
  }
  if (proof.type != kProofType) return fail(SdkErrorKind::CredentialProofTypeInvalid);
  if (proof.proof_purpose != kProofPurpose) return fail(SdkErrorKind::CredentialProofPurposeInvalid);
  if (proof.cryptosuite != kCryptosuite) return fail(SdkErrorKind::CredentialProofCryptoSuiteInvalid);
  if (proof.proof_value.empty()) return fail(SdkErrorKind::CredentialSignatureInvalid);
  if (proof.created.empty()) return fail(SdkErrorKind::CredentialProofCreatedMissing);
  if (!parse_timestamp(proof.created)) return fail(SdkErrorKind::TimeDatetimeInvalid);
  // Decoded ahead of the addresses, so a malformed proof value is reported before a malformed
  // issuer.
  const auto signature = decode_proof_value(proof.proof_value);
  if (!signature) return fail(SdkErrorKind::CredentialSignatureInvalid);
  auto issuer_address = Address::parse(issuer);
  if (!issuer_address) return fail(issuer_address.error());
  auto method_address = Address::parse(proof.verification_method);
  if (!method_address) return fail(method_address.error());
  auto key = signing_key(proof.verification_method);
  if (!key) return fail(key.error());
  // Compares identities and leaves the fragment out: issuer "did:ixom:A" matches the method
  // "did:ixom:A#K" but not "did:ixom:B#K". For the key method the compared bytes are the keys
  // themselves.
  if (issuer_address->identifying_key() != method_address->identifying_key())
    return fail(SdkErrorKind::CredentialSignerMismatch);
  // The signed message is rebuilt from the fields instead of being kept from the received text, so
  // spacing in the incoming JSON has no effect on the result.
  auto message = unsigned_credential().canonical_bytes();
  if (!message) return fail(SdkErrorKind::CredentialEncodingInvalid);
  if (!keypair::verify_signature(*key, detail::as_bytes(*message), *signature))
    return fail(SdkErrorKind::CredentialSignatureInvalid);
  return {};
}

Result<std::array<std::uint8_t, 32>> VerifiableCredential::hash() const {
  // The proof is part of the hashed text, so the same claims signed by a different key or at a
  // different time hash differently.
  auto text = canonical_json();
  if (!text) return fail(SdkErrorKind::CredentialEncodingInvalid);
  return crypto::sha3_256(detail::as_bytes(*text));
}

Result<Bytes> VerifiableCredential::signing_key(std::string_view verification_method) {
  auto address = Address::parse(verification_method);
  if (!address) return fail(address.error());
  // An ixom address without a "#" part names an identity but no key, so nothing could be verified
  // with it. A key-method address passes because parsing fills in its signing key.
  if (!address->signing_key) return fail(SdkErrorKind::CredentialSignerMissing);
  return *address->signing_key;
}

Result<Address> VerifiableCredential::subject_address() const {
  // An empty claim set and one without "id" give the same error, while an "id" that is not a
  // string has its own. A string that is not a valid DID returns the parser's error.
  if (credential_subject.empty()) return fail(SdkErrorKind::CredentialSubjectMissing);
  const auto it = credential_subject.find("id");
  if (it == credential_subject.end()) return fail(SdkErrorKind::CredentialSubjectMissing);
  const auto* text = it->second.as_string();
  if (text == nullptr) return fail(SdkErrorKind::CredentialSubjectFieldTypeMismatch);
  return Address::parse(*text);
}

std::optional<std::array<std::uint8_t, 64>> decode_proof_value(std::string_view proof_value) {
  if (proof_value.empty() || proof_value.front() != 'z') return std::nullopt;
  // The limit is 64 * 138 / 100 + 1 = 89 characters after the 'z'.
  if (proof_value.size() - 1 > kMaxSignatureTextSize) return std::nullopt;
  const auto decoded = encoding::base58_decode(proof_value.substr(1));
  // Short results are refused as well, so the copy below fills the array completely and stays
  // within it.
  if (!decoded || decoded->size() != kSignatureSize) return std::nullopt;
  std::array<std::uint8_t, 64> signature;
  std::copy(decoded->begin(), decoded->end(), signature.begin());
  return signature;
}

std::string encode_proof_value(std::span<const std::uint8_t> signature) {
  // The 'z' marks base58btc in multibase and is the prefix that decode_proof_value requires. The
  // length is not checked here, so a signature of any size other than 64 bytes gives a text that
  // will not decode again.
  return "z" + encoding::base58_encode(signature);
}

std::string encode_type_list(const std::vector<std::string>& types) {
  std::string out;
  json::write_compact_string_list(out, types);
  return out;
}

std::string encode_type_list_str(const std::vector<std::string_view>& types) {
  // Written out by hand because the elements are views; an empty list gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (i != 0) out.push_back(',');
    json::write_escaped(out, types[i]);
  }
  out.push_back(']');
  return out;
}

namespace credential {

Result<VerifiableCredential> issue(const Credential& unsigned_credential, const keypair::SigningKeyPair& key_pair) {
  // Tested before anything is signed because the proof's creation time is taken from it at the
  // end.
  if (!unsigned_credential.signing_time) return fail(SdkErrorKind::CredentialSignerMissing);
  auto bytes = unsigned_credential.canonical_bytes();
  if (!bytes) return fail(SdkErrorKind::CredentialEncodingInvalid);
  auto signature = key_pair.sign(detail::as_bytes(*bytes));
  if (!signature) return fail(signature.error());
  std::string method;
  if (unsigned_credential.issuer.starts_with("did:key:")) {
    // A key-method issuer is its key: signing with another key would make a credential that
    // names a signer it was not signed by.
    if (Address::key(key_pair.public_key).fmt() != unsigned_credential.issuer)
      return fail(SdkErrorKind::CredentialIssuerMissing);
    // The issuer text already names the key, and the parser refuses a fragment on a key-method
    // address, so it is used unchanged.
    method = unsigned_credential.issuer;
  } else {
    // Issuer "did:ixom:A" and key K give "did:ixom:A#K", which validate splits again to find the
    // key. The issuer is expected to carry no fragment of its own.
    method = unsigned_credential.issuer + "#" + keypair::address_to_hex(key_pair.public_key);
  }
  // The fields are filled by position, so this list must follow the declaration order of the
  // struct. The proof starts out empty and is set next.
  VerifiableCredential issued{unsigned_credential.id,         unsigned_credential.context,
                              unsigned_credential.type,       unsigned_credential.credential_subject,
                              unsigned_credential.issuer,     unsigned_credential.valid_from,
                              unsigned_credential.valid_until, {}};
  // Also filled by position, and all six members are strings: two swapped values would still
  // compile and would show up only when validation fails.
  issued.proof = Proof{std::string(kProofType),    std::string(kProofPurpose),
                       encode_proof_value(*signature), std::string(kCryptosuite),
                       format_timestamp(*unsigned_credential.signing_time), std::move(method)};
  return issued;
}

std::string subject_to_json(const Claims& claims) {
  // Gives the compact text that to_json embeds for the same claims, not the canonical text that is
  // signed.
  std::string out;
  json::write_compact_claims(out, claims);
  return out;
}

Result<Claims> subject_from_json(std::string_view text) {
  auto raw = json::parse(text);
  if (!raw) return fail(SdkErrorKind::CredentialEncodingInvalid);
  // Text that is not JSON and JSON that cannot be read as claims end in the same error, so callers
  // cannot tell the two apart.
  auto claims = json::to_claims(*raw);
  if (!claims) return fail(SdkErrorKind::CredentialEncodingInvalid);
  return std::move(*claims);
}

}  // namespace credential

}  // namespace vumo::core::credential
