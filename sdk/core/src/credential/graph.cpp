/*
 * Decides which presented credentials count for one subject, judged against the documents,
 * registry and revocation map that the caller passes in. A first pass walks the presentations,
 * checks proofs, signer roles and revocation, and files accepted credentials by holder and kind. A
 * second pass tests liveness and authenticity against that collection, so it can start only once
 * the first has finished. A failed check ends the run with its error, while an untrusted or
 * out-of-period credential is merely left out of the collection. The current time comes in as
 * `now`; signing rights are judged at the time written in each proof.
 */
#include "credential/graph.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>

#include "credential/timestamp.hpp"
#include "crypto/primitives.hpp"
#include "encoding/hex.hpp"
#include "hashgraph/operation_generated.h"
#include "hashgraph/verify.hpp"

namespace vumo::core::credential {

namespace {

// holder -> credential kind -> accepted credentials, in accepted order.
using HolderCredentials =
    std::unordered_map<Address, std::map<std::string, std::vector<VerifiableCredential>>, AddressHash>;

// The map is keyed by addresses without a signing key, so the address is reduced first and every
// key of one identity leads to the same document. The pointer refers into `documents` and is good
// only while that map is left unchanged; null means the document was not supplied.
const hashgraph::Hashgraph* find_document(const GraphDocuments& documents, const Address& address) {
  const auto it = documents.find(address.document_address());
  return it == documents.end() ? nullptr : &it->second;
}

// The controllers of every key node of `document`, each node locked in turn to read it.
// Every node counts, not only those below the root: a key granted with an embedded
// description, or the identifier key, may be the one another identity controls.
std::vector<Bytes> controllers_of(const hashgraph::Hashgraph& document) {
  // The keys are moved out as owned bytes, so the list stays usable after the walk over the nodes
  // has ended.
  std::vector<Bytes> controllers;
  document.for_each_node([&](const hashgraph::Node& node) {
    if (auto controller = node.controller()) controllers.push_back(std::move(*controller));
  });
  return controllers;
}

// Requires that each proof's signer held the authentication role when the proof was made. It looks
// only at roles and times; validate() calls presentation.validate() before it.
Result<void> check_presentation(const VerifiablePresentation& presentation, const GraphDocuments& documents) {
  for (const auto& proof : presentation.proof) {
    auto method = Address::parse(proof.verification_method);
    if (!method) return fail(method.error());
    const auto time = parse_timestamp(proof.created);
    if (!time) return fail(SdkErrorKind::TimeDatetimeInvalid);
    // A key-method signer has no document to consult, so the role checks below do not apply. Its
    // timestamp has still had to parse.
    if (method->method == AddressMethod::Key) continue;
    if (!method->signing_key) return fail(SdkErrorKind::PresentationSignerMissing);
    const auto* document = find_document(documents, *method);
    if (document == nullptr) return fail(SdkErrorKind::CredentialSignerNotFound);
    // The role is looked up at the proof's own time rather than the present, so the answer depends
    // on what the document granted at that moment.
    if (!document->has_roles_at(*method->signing_key, hashgraph::kRoleAuthentication, *time))
      return fail(SdkErrorKind::PresentationSignerUnauthorized);
  }
  return {};
}

// Does liveness credential `liveness` vouch that its subject controls a key of the document
// (whose key controllers are `controllers`) and witnessed the operation with hash
// `operation_hash`?
bool liveness_covers(const VerifiableCredential& liveness, const std::vector<Bytes>& controllers,
                     const std::string& operation_hash) {
  // Three things must hold: the subject parses, its key is among the document's key controllers,
  // and the hash is listed in its claims. Every shortfall gives false instead of an error, so the
  // caller can go on to try another liveness credential.
  auto subject = liveness.subject_address();
  if (!subject) return false;
  if (std::find(controllers.begin(), controllers.end(), subject->identifying_key()) == controllers.end())
    return false;
  const auto it = liveness.credential_subject.find("computedHashes");
  if (it == liveness.credential_subject.end()) return false;
  const auto* hashes = it->second.as_array();
  if (hashes == nullptr) return false;
  // The search runs from the last hash to the first and stops at the first match. An element that
  // is not a string ends it with false.
  for (auto element = hashes->rbegin(); element != hashes->rend(); ++element) {
    const auto* text = element->as_string();
    if (text == nullptr) return false;
    if (*text == operation_hash) return true;
  }
  return false;
}

// Follows each operation of the document from its signatures to the signers' key nodes and on to
// the controllers of those nodes. Each controller found must itself be a holder in `holders` with
// a liveness credential covering that operation. One operation without such cover fails the whole
// document.
Result<void> check_liveness(const Address& holder_address, const GraphDocuments& documents,
                            const HolderCredentials& holders) {
  const auto* document = find_document(documents, holder_address);
  if (document == nullptr) return fail(SdkErrorKind::CredentialHolderNotFound);
  // Read once per document rather than once per liveness credential and operation: the
  // walk over every key node dominated the cost of long documents.
  const auto controllers = controllers_of(*document);
  for (const auto& operation : document->operations()) {
    // The stored bytes are verified as a flatbuffer before any field is read; null means they did
    // not pass. The signature headers below are nested buffers and need the same step of their
    // own.
    const auto* signed_op = hashgraph::verified_root<hashgraph::wire::SignedOperation>(operation);
    if (signed_op == nullptr) return fail(SdkErrorKind::HashgraphOperationInvalid);
    std::vector<Bytes> signers;
    if (const auto* signatures = signed_op->signatures()) {
      for (const auto* signature : *signatures) {
        const auto* header_bytes = signature->header();
        if (header_bytes == nullptr) return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
        const auto* header = hashgraph::verified_root<hashgraph::wire::SignatureHeader>(
            std::span<const std::uint8_t>(header_bytes->data(), header_bytes->size()));
        if (header == nullptr) return fail(SdkErrorKind::HashgraphInvalidSignatureHeader);
        // Signers are 33-byte signing addresses, as the document itself demands.
        if (header->signer() == nullptr || header->signer()->size() != 33 || header->signer()->Get(0) != 0)
          return fail(SdkErrorKind::HashgraphInvalidSignerLength);
        Bytes signer(header->signer()->begin(), header->signer()->end());
        // A signer that appears in several signatures is kept once, so its node is looked up once.
        if (std::find(signers.begin(), signers.end(), signer) == signers.end()) signers.push_back(std::move(signer));
      }
    }
    // Reset for every operation: a liveness credential proves control of this operation's
    // signers only, never of signers met in an earlier operation.
    std::set<std::pair<Bytes, Bytes>> controlled_signers;
    for (const auto& signer : signers) {
      const auto node = document->node(signer);
      // Signers without a node or without a controller are passed over here. If that leaves no
      // controlled signer at all, the emptiness check below fails the operation.
      if (!node) continue;
      auto controller = node->controller();
      if (!controller) continue;
      controlled_signers.emplace(std::move(*controller), signer);
    }
    // The hash covers the inner operation only, not its signatures, so adding a signature leaves
    // it unchanged. It is turned into hex because computedHashes is compared as text.
    const auto operation_hash = encoding::hex_encode(crypto::sha3_256(
        {signed_op->operation() ? signed_op->operation()->data() : nullptr,
         signed_op->operation() ? signed_op->operation()->size() : 0}));
    if (controlled_signers.empty()) return fail(SdkErrorKind::CredentialLivenessRequirementsNotMet);
    for (const auto& [controller, signer] : controlled_signers) {
      if (controller.size() < 33) return fail(SdkErrorKind::KeyPairPublicKeyInvalidLength);
      // `holders` contains only credentials that passed the trust checks in validate(), so a
      // liveness credential from an unauthorised issuer cannot help here.
      const auto holder = holders.find(Address::ixom(controller));
      if (holder == holders.end()) return fail(SdkErrorKind::CredentialLivenessRequirementsNotMet);
      const auto list = holder->second.find("LivenessCredential");
      if (list == holder->second.end() || list->second.empty())
        return fail(SdkErrorKind::CredentialLivenessRequirementsNotMet);
      // One covering credential is enough for a controller, but every controller in the set needs
      // one.
      const bool satisfied = std::any_of(list->second.begin(), list->second.end(), [&](const auto& liveness) {
        return liveness_covers(liveness, controllers, operation_hash);
      });
      if (!satisfied) return fail(SdkErrorKind::CredentialLivenessRequirementsNotMet);
    }
  }
  return {};
}

}  // namespace

namespace graph {

// Gives nothing when the issuer does not parse, the proof value does not decode to a signature, or
// the key is not 33 bytes. The length test also guards the fixed-size copy below.
std::optional<std::array<std::uint8_t, 32>> revocation_id(const VerifiableCredential& credential) {
  auto issuer = Address::parse(credential.issuer);
  const auto signature = decode_proof_value(credential.proof.proof_value);
  if (!issuer || !signature || issuer->identifying_key().size() != 33) return std::nullopt;
  // 33 key bytes at offsets 0 to 32 and 64 signature bytes at 33 to 96 make 97. Changing this
  // layout would stop the result matching identifiers already recorded.
  std::array<std::uint8_t, 97> input;
  const auto& key = issuer->identifying_key();
  std::copy_n(key.data(), 33, input.data());
  std::copy_n(signature->data(), 64, input.data() + 33);
  return crypto::sha3_256(input);
}

// Presentations of other holders are accepted as well, because they may supply the support that
// the subject's credentials need. An error in one of them still fails the whole call.
Result<std::vector<VerifiableCredential>> validate(const std::vector<VerifiablePresentation>& presentations,
                                                   const Address& subject, const TrustedIssuerRegistry& registry,
                                                   const GraphDocuments& documents,
                                                   const RevokedCredentials& revoked, std::int64_t now) {
  HolderCredentials holders;
  // Subjects of accepted organisation and application credentials, each of which must pass
  // check_liveness() afterwards. Being a set, it has a subject named twice checked once.
  std::unordered_set<Address, AddressHash> address_set;
  // Organisation address -> credential kinds it must have presented as holder, collected here and
  // settled after the loop.
  std::unordered_map<Address, std::set<std::string>, AddressHash> authenticity;

  for (const auto& presentation : presentations) {
    auto holder = Address::parse(presentation.holder);
    if (!holder) return fail(holder.error());
    if (auto valid = presentation.validate(); !valid) return fail(valid.error());
    if (auto signers = check_presentation(presentation, documents); !signers) return fail(signers.error());

    for (const auto& credential : presentation.verifiable_credential) {
      if (auto valid = credential.validate(); !valid) return fail(valid.error());
      auto issuer = Address::parse(credential.issuer);
      if (!issuer) return fail(issuer.error());
      auto credential_subject = credential.subject_address();
      if (!credential_subject) return fail(credential_subject.error());
      // The signing time serves both the issuer's role check and the registry lookup; `now` is
      // used only for the validity period.
      const auto time = parse_timestamp(credential.proof.created);
      if (!time) return fail(SdkErrorKind::TimeDatetimeInvalid);
      const auto id = revocation_id(credential);
      if (!id) return fail(SdkErrorKind::CredentialSignatureInvalid);
      // Revocation is tested before trust, so a revoked credential fails the run even when its
      // issuer is unknown to the registry.
      if (revoked.contains(*id)) return fail(SdkErrorKind::CredentialRevoked);

      // The registry is asked about the identity, not one of its keys: an ixom issuer is replaced
      // below by its document address, and other issuers are looked up as parsed.
      Address registry_key = *issuer;
      if (issuer->method == AddressMethod::Ixom) {
        auto key = VerifiableCredential::signing_key(credential.proof.verification_method);
        if (!key) return fail(key.error());
        const auto* document = find_document(documents, *issuer);
        if (document == nullptr) return fail(SdkErrorKind::CredentialIssuerNotFound);
        // The key named by the proof must have held the assertion role in the issuer's document
        // when it signed.
        if (!document->has_roles_at(*key, hashgraph::kRoleAssertion, *time))
          return fail(SdkErrorKind::CredentialSignerUnauthorized);
        registry_key = issuer->document_address();
      }
      if (credential_subject->method == AddressMethod::Ixom && find_document(documents, *credential_subject) == nullptr)
        return fail(SdkErrorKind::CredentialSubjectNotFound);

      // Trust needs a credential kind, a credential inside its validity period, and an
      // issuer the registry authorises for that kind at signing time.
      if (credential.type.size() < 2) continue;
      // The second type entry is the kind: ["VerifiableCredential", "LivenessCredential"] gives
      // "LivenessCredential". The size check above makes this index valid.
      const std::string& kind = credential.type[1];
      const auto valid_from = parse_timestamp(credential.valid_from);
      // The period includes its start and excludes its end. With a start of 100 and an end of 200,
      // `now` at 100 or 199 is accepted and at 200 is not. A date that does not parse also leaves
      // the credential out.
      if (!valid_from || *valid_from > now) continue;
      if (credential.valid_until) {
        const auto valid_until = parse_timestamp(*credential.valid_until);
        if (!valid_until || *valid_until <= now) continue;
      }
      if (!registry.authority_at(registry_key, kind, *time)) continue;

      auto& kinds = holders[*holder];
      auto& list = kinds[kind];
      if (kind == "OrganisationCredential") {
        address_set.insert(*credential_subject);
      } else if (kind == "ApplicationCredential") {
        address_set.insert(*credential_subject);
        const auto it = credential.credential_subject.find("subsidiaryOf");
        if (it == credential.credential_subject.end())
          return fail(SdkErrorKind::CredentialSubjectRequiredFieldMissing);
        // The object's id names the parent organisation. That organisation must in turn hold an
        // accepted OrganisationCredential, which can only be judged after the loop since it may
        // arrive in a later presentation.
        if (const auto* organisation = it->second.as_object()) {
          const auto id_member = organisation->find("id");
          if (id_member == organisation->end() || id_member->second.as_string() == nullptr)
            return fail(SdkErrorKind::DIDAddressInvalid);
          auto organisation_address = Address::parse(*id_member->second.as_string());
          if (!organisation_address) return fail(organisation_address.error());
          authenticity[*organisation_address].insert("OrganisationCredential");
        }
      }
      list.push_back(credential);
    }
  }

  // Runs after every presentation has been read, because the liveness credentials needed may come
  // from any of them.
  for (const auto& address : address_set) {
    if (auto live = check_liveness(address, documents, holders); !live) return fail(live.error());
  }

  for (const auto& [required_holder, types] : authenticity) {
    const auto holder = holders.find(required_holder);
    for (const auto& type : types) {
      if (holder == holders.end()) return fail(SdkErrorKind::CredentialAuthenticityRequirementsNotMet);
      const auto list = holder->second.find(type);
      if (list == holder->second.end() || list->second.empty())
        return fail(SdkErrorKind::CredentialAuthenticityRequirementsNotMet);
    }
  }

  std::vector<VerifiableCredential> result;
  const auto own = holders.find(subject);
  if (own != holders.end()) {
    // Only the subject's own credentials are returned, grouped by kind in the map's key order and
    // in accepted order within a kind. A subject without any gets an empty list, not an error.
    for (const auto& [kind, list] : own->second) result.insert(result.end(), list.begin(), list.end());
  }
  return result;
}

}  // namespace graph
}  // namespace vumo::core::credential
