/*
 * Builds credential presentation and verification requests and responses, and reads the fields of
 * requests back into typed values. Each `finish` fills a content struct from copies of the
 * builder's fields, turning credentials and presentations into JSON texts on the way. The response
 * builders get their header from `ResponseHeaderBuilder` before they write any record. Writing and
 * reading are all or nothing: the first entry that fails ends the call, and no partial result is
 * returned.
 */
#include "message/credential_requests.hpp"

#include "credential/json.hpp"
#include "message/builders.hpp"
#include "message/summary.hpp"

namespace vumo::core::message {

namespace {

// JSON texts of `records`, or `failure` for the first that does not write.
template <class Record>
Result<JsonTexts> write_all(const std::vector<Record>& records, SdkErrorKind failure) {
  JsonTexts texts;
  texts.reserve(records.size());
  for (const auto& record : records) {
    auto text = record.to_json();
    // The record's own error is dropped for `failure`, so callers see one error kind per sort of
    // record, whatever went wrong inside it.
    if (!text) return fail(failure);
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<std::vector<Proof>> write_proof(const std::vector<core::credential::VerifiablePresentation>& presentations) {
  auto texts = write_all(presentations, SdkErrorKind::PresentationEncodingInvalid);
  if (!texts) return std::unexpected(std::move(texts.error()));
  std::vector<Proof> proof;
  proof.reserve(texts->size());
  for (auto& text : *texts) proof.push_back(Proof{std::move(text)});
  return proof;
}

}  // namespace

// Builds the compact JSON object by hand, with names and values both escaped. A subject with the
// one member a = b gives {"a":"b"}, and an empty subject gives {}.
std::string write_detail_subject(const DetailSubject& subject) {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : subject) {
    if (!first) out.push_back(',');
    first = false;
    core::credential::json::write_escaped(out, name);
    out.push_back(':');
    core::credential::json::write_escaped(out, value);
  }
  out.push_back('}');
  return out;
}

// Counterpart of `write_detail_subject`. Absent when the text does not parse, is not an object or
// has a member that is not a string; an empty object is valid and gives an empty subject.
std::optional<DetailSubject> read_detail_subject(ByteView text) {
  const auto raw = core::credential::json::parse({reinterpret_cast<const char*>(text.data()), text.size()});
  if (!raw || raw->kind != core::credential::json::RawValue::Kind::Object) return std::nullopt;
  DetailSubject subject;
  for (const auto& member : raw->members) {
    if (member.value.kind != core::credential::json::RawValue::Kind::String) return std::nullopt;
    // If the parsed members hold a name twice, the later value replaces the earlier one.
    subject[member.name] = member.value.string;
  }
  return subject;
}

Result<ResponseHeader> ResponseHeaderBuilder::finish(std::int64_t now) const {
  // The status starts absent and is filled in only when the number is in range, so that `check`
  // can tell the two cases apart. 9 becomes Conflict, while 10 stays absent; 0 is in range and is
  // passed on as Unknown.
  ResponseParts parts{response_to_, error_message_, std::nullopt};
  // A number that names no status would go out as some other status; refuse it like none.
  if (status_ <= static_cast<std::uint8_t>(ResponseStatus::Conflict)) {
    parts.status = static_cast<ResponseStatus>(status_);
  }
  // Has to come before `header`, so that a header is made only from parts that passed.
  if (auto checked = parts.check(); !checked) return fail(checked.error());
  return parts.header(now);
}

// Appends one detail per call, so repeated calls add up and keep their order.
void CredentialPresentationRequestBuilder::detail(std::vector<std::string> credential_types,
                                                  std::vector<PresentationDetailParameter> parameters) {
  PresentationDetails details;
  details.credential_type = std::move(credential_types);
  // No subject can be given here, but the field must still hold a JSON object: the two bytes {}
  // are stored, which `read_detail_subject` reads back as an empty subject.
  const std::string subject = write_detail_subject({});
  details.subject.assign(subject.begin(), subject.end());
  details.parameters = std::move(parameters);
  details_.push_back(std::move(details));
}

// Copies the builder's lists instead of moving them, since the method is const; only the proof can
// make it fail.
Result<Content> CredentialPresentationRequestBuilder::finish(std::int64_t now) const {
  CredentialPresentationRequest request;
  request.header = new_request_header(now, expires_);
  request.presentation_type = presentation_types_;
  request.details = details_;
  auto proof = write_proof(proof_);
  if (!proof) return std::unexpected(std::move(proof.error()));
  request.proof = std::move(*proof);
  return Content(std::move(request));
}

Result<Content> CredentialPresentationResponseBuilder::finish(std::int64_t now) const {
  // The header goes first, so when both the header and a presentation are bad, the caller gets the
  // header's error.
  auto header = header_.finish(now);
  if (!header) return std::unexpected(std::move(header.error()));
  auto presentations = write_all(presentations_, SdkErrorKind::PresentationEncodingInvalid);
  if (!presentations) return std::unexpected(std::move(presentations.error()));
  CredentialPresentationResponse response;
  response.header = std::move(*header);
  response.presentations = std::move(*presentations);
  return Content(std::move(response));
}

Result<Content> CredentialVerificationRequestBuilder::finish(std::int64_t now) const {
  CredentialVerificationRequest request;
  request.header = new_request_header(now, expires_);
  request.credential_type = credential_types_;
  for (const auto& entry : evidence_) {
    // The content carries a reference to the stored object, not the object itself; an entry for
    // which no reference can be made fails the whole request.
    auto object = object_reference(entry.object);
    if (!object) return fail(object.error());
    // The evidence type travels in the field named `id`; `read_evidence` takes it from there
    // again.
    request.evidence.push_back(Evidence{entry.evidence_type, std::move(*object)});
  }
  for (const auto& entry : parameters_) request.parameters.push_back(make_parameter(entry.key, entry.value));
  auto proof = write_proof(proof_);
  if (!proof) return std::unexpected(std::move(proof.error()));
  request.proof = std::move(*proof);
  // Stays with the in-memory content only, so whoever sends it must read the flag from this object
  // and not from the encoded bytes.
  request.require_integrity = require_integrity_;
  return Content(std::move(request));
}

Result<Content> CredentialVerificationResponseBuilder::finish(std::int64_t now) const {
  auto header = header_.finish(now);
  if (!header) return std::unexpected(std::move(header.error()));
  // Same course as the presentation response, but a record that does not write is reported as
  // CredentialEncodingInvalid.
  auto credentials = write_all(credentials_, SdkErrorKind::CredentialEncodingInvalid);
  if (!credentials) return std::unexpected(std::move(credentials.error()));
  CredentialVerificationResponse response;
  response.header = std::move(*header);
  response.credentials = std::move(*credentials);
  return Content(std::move(response));
}

// Absent as soon as one detail has an unreadable subject, so a caller never checks only part of
// what was asked. A request without details gives an empty list, not an absent one.
std::optional<std::vector<PresentationDetail>> read_details(const CredentialPresentationRequest& request) {
  std::vector<PresentationDetail> details;
  details.reserve(request.details.size());
  for (const auto& entry : request.details) {
    auto subject = read_detail_subject(entry.subject);
    if (!subject) return std::nullopt;
    details.push_back(PresentationDetail{entry.credential_type, std::move(*subject), entry.parameters});
  }
  return details;
}

// Unwraps the proof entries into the plain text list that `decode_presentations` takes, in the
// same order; its result or error is returned as it is.
Result<std::vector<core::credential::VerifiablePresentation>> read_proof(const std::vector<Proof>& proof) {
  JsonTexts texts;
  texts.reserve(proof.size());
  for (const auto& entry : proof) texts.push_back(entry.presentation);
  return credential::decode_presentations(texts);
}

std::optional<std::vector<EvidenceItem>> read_evidence(const CredentialVerificationRequest& request) {
  std::vector<EvidenceItem> items;
  items.reserve(request.evidence.size());
  for (const auto& entry : request.evidence) {
    // The object is optional in `Evidence`, but an item needs one, so a single entry without it
    // makes the whole result absent.
    if (!entry.object) return std::nullopt;
    // The conversion works on lists, so the object is passed as a list of one, and `front` relies
    // on one object coming back.
    auto objects = chat::attachments_to_objects({*entry.object});
    items.push_back(EvidenceItem{entry.id, std::move(objects.front())});
  }
  return items;
}

Result<std::vector<ParameterItem>> read_parameters(const CredentialVerificationRequest& request) {
  std::vector<ParameterItem> items;
  items.reserve(request.parameters.size());
  for (const auto& parameter : request.parameters) {
    auto value = read_parameter(parameter);
    // Passes on the error of the first parameter whose value cannot be read; the items gathered so
    // far are discarded.
    if (!value) return std::unexpected(std::move(value.error()));
    items.push_back(ParameterItem{parameter.key, std::move(*value)});
  }
  return items;
}

}  // namespace vumo::core::message
