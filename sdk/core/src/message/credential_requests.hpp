#pragma once

// Builders and readers of the four credential exchange contents: presentation request and
// response, verification request and response. Builders copy what they are given and leave
// themselves unchanged by `finish`, which can be called again for a new content.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "credential/credential.hpp"
#include "credential/presentation.hpp"
#include "crypto/object_encryption.hpp"
#include "error/sdk_error.hpp"
#include "message/content.hpp"
#include "message/parameter.hpp"

namespace vumo::core::message {

// Request builders start with an expiry this far after the moment they are made.
inline constexpr std::int64_t kRequestLifetimeSeconds = 3600;

// A detail's subject: member names and their texts.
using DetailSubject = std::map<std::string, std::string>;

// "{", then "name":"value" pairs joined by ",", then "}"; an empty subject is "{}".
std::string write_detail_subject(const DetailSubject& subject);
// One JSON object whose members are all texts, blanks allowed around it; a later repeat of a
// name replaces the earlier one. Absent for anything else, the empty text included.
std::optional<DetailSubject> read_detail_subject(ByteView text);

// A presentation detail as the flat interface hands it out: the subject read.
struct PresentationDetail {
  std::vector<std::string> credential_type;
  DetailSubject subject;
  std::vector<PresentationDetailParameter> parameters;
  friend bool operator==(const PresentationDetail&, const PresentationDetail&) = default;
};

// The response status a builder holds: an interface value 1 to 9, or this for none.
inline constexpr std::uint8_t kResponseStatusUnset = 10;

// The shared part of the response builders: the answered id, the status, the error message.
class ResponseHeaderBuilder {
 public:
  void response_to(ByteView id) { response_to_.emplace(id.begin(), id.end()); }
  // Any number is kept; `finish` accepts only 1 to 9.
  void status(std::uint8_t status) { status_ = status; }
  void error_message(std::string text) { error_message_ = std::move(text); }

  // A new header with a fresh 20-byte id issued at `now`. MessageResponseResponseToMissing
  // first; then MessageResponseStatusMissing for an unset status, Unknown (0), or a number
  // that names no status.
  Result<ResponseHeader> finish(std::int64_t now) const;

 private:
  std::optional<Bytes> response_to_;
  std::uint8_t status_ = kResponseStatusUnset;
  std::optional<std::string> error_message_;
};

class CredentialPresentationRequestBuilder {
 public:
  // `now` is the network clock's Unix seconds at creation.
  explicit CredentialPresentationRequestBuilder(std::int64_t now) : expires_(now + kRequestLifetimeSeconds) {}

  void presentation_types(std::vector<std::string> types) { presentation_types_ = std::move(types); }
  // Appends a detail with an empty subject.
  void detail(std::vector<std::string> credential_types, std::vector<PresentationDetailParameter> parameters);
  void proof(core::credential::VerifiablePresentation presentation) { proof_.push_back(std::move(presentation)); }
  void expires(std::int64_t expires) { expires_ = expires; }

  // PresentationEncodingInvalid when a proof cannot be written.
  Result<Content> finish(std::int64_t now) const;

 private:
  std::vector<std::string> presentation_types_;
  std::vector<PresentationDetails> details_;
  std::vector<core::credential::VerifiablePresentation> proof_;
  std::int64_t expires_;
};

class CredentialPresentationResponseBuilder {
 public:
  ResponseHeaderBuilder& header() { return header_; }
  void presentation(core::credential::VerifiablePresentation presentation) {
    presentations_.push_back(std::move(presentation));
  }

  // The header's failures, then PresentationEncodingInvalid.
  Result<Content> finish(std::int64_t now) const;

 private:
  ResponseHeaderBuilder header_;
  std::vector<core::credential::VerifiablePresentation> presentations_;
};

class CredentialVerificationRequestBuilder {
 public:
  explicit CredentialVerificationRequestBuilder(std::int64_t now) : expires_(now + kRequestLifetimeSeconds) {}

  void credential_types(std::vector<std::string> types) { credential_types_ = std::move(types); }
  void proof(core::credential::VerifiablePresentation presentation) { proof_.push_back(std::move(presentation)); }
  void evidence(std::string evidence_type, crypto::aead::Object object) {
    evidence_.push_back({std::move(evidence_type), std::move(object)});
  }
  void parameter(std::string key, ParameterValue value) { parameters_.push_back({std::move(key), std::move(value)}); }
  void expires(std::int64_t expires) { expires_ = expires; }
  void require_integrity() { require_integrity_ = true; }

  // In order: each evidence object needs an id (ObjectIdMissing) and then a key
  // (ObjectKeyMissing); each proof must write (PresentationEncodingInvalid).
  Result<Content> finish(std::int64_t now) const;

 private:
  struct EvidenceEntry {
    std::string evidence_type;
    crypto::aead::Object object;
  };
  struct ParameterEntry {
    std::string key;
    ParameterValue value;
  };
  std::vector<std::string> credential_types_;
  std::vector<core::credential::VerifiablePresentation> proof_;
  std::vector<EvidenceEntry> evidence_;
  std::vector<ParameterEntry> parameters_;
  std::int64_t expires_;
  bool require_integrity_ = false;
};

class CredentialVerificationResponseBuilder {
 public:
  ResponseHeaderBuilder& header() { return header_; }
  void credential(core::credential::VerifiableCredential credential) { credentials_.push_back(std::move(credential)); }

  // The header's failures, then CredentialEncodingInvalid.
  Result<Content> finish(std::int64_t now) const;

 private:
  ResponseHeaderBuilder header_;
  std::vector<core::credential::VerifiableCredential> credentials_;
};

// Readers. Each reads the whole list or nothing: the first entry that does not read ends it.

// Absent when a subject does not read.
std::optional<std::vector<PresentationDetail>> read_details(const CredentialPresentationRequest& request);
Result<std::vector<core::credential::VerifiablePresentation>> read_proof(const std::vector<Proof>& proof);

struct EvidenceItem {
  std::string evidence_type;
  crypto::aead::Object object;  // id, key and mime; no data
};
// Absent when an entry carries no object.
std::optional<std::vector<EvidenceItem>> read_evidence(const CredentialVerificationRequest& request);

struct ParameterItem {
  std::string key;
  ParameterValue value;
};
// MessageUnsupportedParameterType for the first value that does not read.
Result<std::vector<ParameterItem>> read_parameters(const CredentialVerificationRequest& request);

}  // namespace vumo::core::message
