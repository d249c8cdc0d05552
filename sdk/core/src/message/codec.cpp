/*
 * Converts contents to protobuf bytes and back. Encoding visits the content's variant, finds the
 * protobuf class through `WireOf`, copies the fields with the matching `to_wire` and serializes.
 * Decoding maps the code to a kind, uses the kind's number as an index into a table of decoders,
 * parses, insists on a header and rebuilds the struct with `from_wire`, which moves texts out of
 * the parsed message. The two directions mirror each other, so a field added to one needs its
 * counterpart in the other. The builders for pairing and discovery requests are finished here too.
 */
#include "message/codec.hpp"

#include <string>
#include <utility>

#include "crypto/primitives.hpp"
#include "log/log.hpp"
#include "message/content.pb.h"
#include "message/wire_check.hpp"

namespace vumo::core::message {

namespace {

// ---- in-memory to wire ----------------------------------------------------------------

void put(std::string* out, ByteView bytes) { out->assign(bytes.begin(), bytes.end()); }

// The element type of the vector selects this overload or the one for texts. The target may be any
// repeated field whose elements are strings in C++, which is how protobuf holds both its `bytes`
// and its `string` fields.
template <class Repeated>
void put_all(Repeated* out, const std::vector<Bytes>& values) {
  out->Reserve(static_cast<int>(values.size()));
  for (const auto& value : values) put(out->Add(), value);
}

template <class Repeated>
void put_all(Repeated* out, const std::vector<std::string>& values) {
  out->Reserve(static_cast<int>(values.size()));
  for (const auto& value : values) *out->Add() = value;
}

// Callers pass `*out.mutable_header()`, and that call alone marks the header as present. A header
// with an empty id and a zero time is therefore still written, and `decode_kind` finds it.
void to_wire(const Header& in, wire::Header& out) {
  put(out.mutable_id(), in.id);
  out.set_issued(in.issued);
}

void to_wire(const RequestHeader& in, wire::RequestHeader& out) {
  put(out.mutable_id(), in.id);
  out.set_issued(in.issued);
  out.set_expires(in.expires);
}

void to_wire(const ResponseHeader& in, wire::ResponseHeader& out) {
  put(out.mutable_id(), in.id);
  out.set_issued(in.issued);
  put(out.mutable_response_to(), in.response_to);
  // `in.status` already holds the wire's number, as `ResponseParts::header` put it there, so the
  // cast changes the type and not the value.
  out.set_status(static_cast<wire::ResponseStatus>(in.status));
  out.set_error_message(in.error_message);
}

void to_wire(const Object& in, wire::Object& out) {
  put(out.mutable_id(), in.id);
  put(out.mutable_key(), in.key);
  out.set_mime(in.mime);
}

template <class Repeated>
void put_objects(Repeated* out, const std::vector<Object>& objects) {
  out->Reserve(static_cast<int>(objects.size()));
  for (const auto& object : objects) to_wire(object, *out->Add());
}

// A payload without an operation leaves the wire entry empty, but the entry itself has been added
// by `put_payloads`. Three payloads with an empty second one give three entries, so positions in
// the list are kept.
void to_wire(const SigningPayload& in, wire::SigningPayload& out) {
  if (in.identity_document_operation) {
    auto& operation = *out.mutable_identity_document_operation();
    put(operation.mutable_document_address(), in.identity_document_operation->document_address);
    put(operation.mutable_operation(), in.identity_document_operation->operation);
  }
}

template <class Repeated>
void put_payloads(Repeated* out, const std::vector<SigningPayload>& payloads) {
  out->Reserve(static_cast<int>(payloads.size()));
  for (const auto& payload : payloads) to_wire(payload, *out->Add());
}

template <class Repeated>
void put_proofs(Repeated* out, const std::vector<Proof>& proofs) {
  for (const auto& proof : proofs) out->Add()->set_presentation(proof.presentation);
}

void to_wire(const Chat& in, wire::Chat& out) {
  to_wire(in.header, *out.mutable_header());
  out.set_message(in.message);
  put(out.mutable_referencing(), in.referencing);
  put_objects(out.mutable_attachments(), in.attachments);
}

void to_wire(const Receipt& in, wire::Receipt& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_delivered(), in.delivered);
  put_all(out.mutable_read(), in.read);
}

// The in-memory type and its wire class have different names here; `WireOf` ties the two together
// for encoding and decoding.
void to_wire(const CredentialContent& in, wire::Credential& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_credentials(), in.credentials);
  put_all(out.mutable_presentations(), in.presentations);
  put_objects(out.mutable_assets(), in.assets);
}

void to_wire(const Introduction& in, wire::Introduction& out) {
  to_wire(in.header, *out.mutable_header());
  put(out.mutable_document_address(), in.document_address);
  put_all(out.mutable_presentations(), in.presentations);
  put_objects(out.mutable_assets(), in.assets);
  // The tokens were encoded when the introduction was built, so they are copied as plain bytes
  // like any other list of `Bytes`.
  put_all(out.mutable_tokens(), in.tokens);
}

void to_wire(const DiscoveryRequest& in, wire::DiscoveryRequest& out) {
  to_wire(in.header, *out.mutable_header());
  put(out.mutable_from_address(), in.from_address);
  put(out.mutable_key_package(), in.key_package);
  put(out.mutable_send_token(), in.send_token);
}

void to_wire(const DiscoveryResponse& in, wire::DiscoveryResponse& out) {
  to_wire(in.header, *out.mutable_header());
}

void to_wire(const SigningRequest& in, wire::SigningRequest& out) {
  to_wire(in.header, *out.mutable_header());
  out.set_flags(in.flags);
  put_payloads(out.mutable_payloads(), in.payloads);
}

// Only `payloads` is written. The `operations` that `SigningResponseBuilder` stores are not read
// here, so they must have been turned into payloads before the response is encoded, or it goes out
// without them.
void to_wire(const SigningResponse& in, wire::SigningResponse& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_presentations(), in.presentations);
  put_objects(out.mutable_assets(), in.assets);
  put_payloads(out.mutable_payloads(), in.payloads);
}

void to_wire(const AccountPairingRequest& in, wire::AccountPairingRequest& out) {
  to_wire(in.header, *out.mutable_header());
  put(out.mutable_address(), in.address);
  out.set_roles(in.roles);
}

void to_wire(const AccountPairingResponse& in, wire::AccountPairingResponse& out) {
  to_wire(in.header, *out.mutable_header());
  put(out.mutable_document_address(), in.document_address);
  put(out.mutable_operation(), in.operation);
  put_all(out.mutable_presentations(), in.presentations);
  put_objects(out.mutable_assets(), in.assets);
}

void to_wire(const CredentialVerificationRequest& in, wire::CredentialVerificationRequest& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_credential_type(), in.credential_type);
  put_proofs(out.mutable_proof(), in.proof);
  for (const auto& evidence : in.evidence) {
    auto& item = *out.add_evidence();
    item.set_id(evidence.id);
    // `mutable_object` would create the object just by being called, so it is called only when
    // there is one. That keeps missing evidence apart from an object with empty fields when the
    // request is read back.
    if (evidence.object) to_wire(*evidence.object, *item.mutable_object());
  }
  for (const auto& parameter : in.parameters) {
    auto& item = *out.add_parameters();
    item.set_key(parameter.key);
    put(item.mutable_value(), parameter.value);
    item.set_type(parameter.type);
  }
}

void to_wire(const CredentialVerificationResponse& in, wire::CredentialVerificationResponse& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_credentials(), in.credentials);
}

void to_wire(const CredentialPresentationRequest& in, wire::CredentialPresentationRequest& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_presentation_type(), in.presentation_type);
  for (const auto& details : in.details) {
    auto& item = *out.add_details();
    put_all(item.mutable_credential_type(), details.credential_type);
    put(item.mutable_subject(), details.subject);
    // Conditions belong to the entry they are nested in: two details with two conditions each give
    // two wire items holding two each, not one list of four.
    for (const auto& parameter : details.parameters) {
      auto& condition = *item.add_parameters();
      // The trailing underscore comes from protobuf's C++ generator, which adds it because
      // `operator` is a keyword. The number is passed through without being checked against known
      // operators.
      condition.set_operator_(parameter.operator_number);
      condition.set_claim_field(parameter.claim_field);
      condition.set_claim_value(parameter.claim_value);
    }
  }
  put_proofs(out.mutable_proof(), in.proof);
}

void to_wire(const CredentialPresentationResponse& in, wire::CredentialPresentationResponse& out) {
  to_wire(in.header, *out.mutable_header());
  put_all(out.mutable_presentations(), in.presentations);
}

// ---- wire to in-memory ----------------------------------------------------------------

Bytes take(const std::string& bytes) { return Bytes(bytes.begin(), bytes.end()); }

// Bytes are copied and not moved, since a `std::string` cannot hand its buffer to a different
// container type. This is why the parsed values can be taken by const reference here, while
// `take_all_texts` needs a pointer.
template <class Repeated>
std::vector<Bytes> take_all_bytes(const Repeated& values) {
  std::vector<Bytes> out;
  out.reserve(static_cast<std::size_t>(values.size()));
  for (const auto& value : values) out.push_back(take(value));
  return out;
}

// Texts (and JSON texts carried as bytes) are moved out of the parsed message.
template <class Repeated>
std::vector<std::string> take_all_texts(Repeated* values) {
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(values->size()));
  // Leaves the strings in the parsed message in a moved-from state, so a field may be taken only
  // once. `decode_kind` drops the message right after the conversion.
  for (auto& value : *values) out.push_back(std::move(value));
  return out;
}

Header from_wire(const wire::Header& in) { return {take(in.id()), in.issued()}; }
RequestHeader from_wire(const wire::RequestHeader& in) { return {take(in.id()), in.issued(), in.expires()}; }
// Takes a non-const message, unlike the two other headers, because the error message is moved out.
// The status stays a plain number, so a value that names no known status is carried on and not
// refused here.
ResponseHeader from_wire(wire::ResponseHeader& in) {
  return {take(in.id()), in.issued(), take(in.response_to()), static_cast<std::int32_t>(in.status()),
          std::move(*in.mutable_error_message())};
}

Object from_wire(wire::Object& in) { return {take(in.id()), take(in.key()), std::move(*in.mutable_mime())}; }

template <class Repeated>
std::vector<Object> take_objects(Repeated* objects) {
  std::vector<Object> out;
  out.reserve(static_cast<std::size_t>(objects->size()));
  for (auto& object : *objects) out.push_back(from_wire(object));
  return out;
}

// The reading side of `put_payloads`: an entry without an identity document operation becomes an
// empty `SigningPayload` instead of being skipped, so the list keeps its length and order.
template <class Repeated>
std::vector<SigningPayload> take_payloads(const Repeated& payloads) {
  std::vector<SigningPayload> out;
  out.reserve(static_cast<std::size_t>(payloads.size()));
  for (const auto& payload : payloads) {
    SigningPayload item;
    if (payload.has_identity_document_operation()) {
      const auto& operation = payload.identity_document_operation();
      item.identity_document_operation =
          SigningIdentityDocumentOperation{take(operation.document_address()), take(operation.operation())};
    }
    out.push_back(std::move(item));
  }
  return out;
}

template <class Repeated>
std::vector<Proof> take_proofs(Repeated* proofs) {
  std::vector<Proof> out;
  out.reserve(static_cast<std::size_t>(proofs->size()));
  for (auto& proof : *proofs) out.push_back(Proof{std::move(*proof.mutable_presentation())});
  return out;
}

// The braces fill the struct by position, so their order must follow the order of its fields.
// Where neighbours share a type, as with the address and key package of a discovery request, a
// wrong order would still compile.
Chat from_wire(wire::Chat& in) {
  return {from_wire(in.header()), std::move(*in.mutable_message()), take(in.referencing()),
          take_objects(in.mutable_attachments())};
}

Receipt from_wire(wire::Receipt& in) {
  return {from_wire(in.header()), take_all_bytes(in.delivered()), take_all_bytes(in.read())};
}

CredentialContent from_wire(wire::Credential& in) {
  return {from_wire(in.header()), take_all_texts(in.mutable_credentials()),
          take_all_texts(in.mutable_presentations()), take_objects(in.mutable_assets())};
}

// Tokens stay encoded: an introduction whose tokens are malformed still decodes, and the error
// shows only where a token is parsed.
Introduction from_wire(wire::Introduction& in) {
  return {from_wire(in.header()), take(in.document_address()), take_all_texts(in.mutable_presentations()),
          take_objects(in.mutable_assets()), take_all_bytes(in.tokens())};
}

DiscoveryRequest from_wire(wire::DiscoveryRequest& in) {
  return {from_wire(in.header()), take(in.from_address()), take(in.key_package()), take(in.send_token())};
}

DiscoveryResponse from_wire(wire::DiscoveryResponse& in) { return {from_wire(*in.mutable_header())}; }

SigningRequest from_wire(wire::SigningRequest& in) {
  return {from_wire(in.header()), in.flags(), take_payloads(in.payloads())};
}

// Filled by name. `operations` has no counterpart on the wire and stays as constructed, so a
// received response carries its signed operations in `payloads` alone.
SigningResponse from_wire(wire::SigningResponse& in) {
  SigningResponse out;
  out.header = from_wire(*in.mutable_header());
  out.presentations = take_all_texts(in.mutable_presentations());
  out.assets = take_objects(in.mutable_assets());
  out.payloads = take_payloads(in.payloads());
  return out;
}

AccountPairingRequest from_wire(wire::AccountPairingRequest& in) {
  return {from_wire(in.header()), take(in.address()), in.roles()};
}

AccountPairingResponse from_wire(wire::AccountPairingResponse& in) {
  return {from_wire(*in.mutable_header()), take(in.document_address()), take(in.operation()),
          take_all_texts(in.mutable_presentations()), take_objects(in.mutable_assets())};
}

CredentialVerificationRequest from_wire(wire::CredentialVerificationRequest& in) {
  CredentialVerificationRequest out;
  out.header = from_wire(in.header());
  out.credential_type = take_all_texts(in.mutable_credential_type());
  out.proof = take_proofs(in.mutable_proof());
  out.evidence.reserve(static_cast<std::size_t>(in.evidence_size()));
  for (auto& evidence : *in.mutable_evidence()) {
    // The object starts out absent and is set only when the wire has one. Reading it without the
    // test would turn missing evidence into an object with an empty id and key.
    Evidence item{std::move(*evidence.mutable_id()), std::nullopt};
    if (evidence.has_object()) item.object = from_wire(*evidence.mutable_object());
    out.evidence.push_back(std::move(item));
  }
  out.parameters.reserve(static_cast<std::size_t>(in.parameters_size()));
  for (auto& parameter : *in.mutable_parameters()) {
    out.parameters.push_back(Parameter{std::move(*parameter.mutable_key()), take(parameter.value()), parameter.type()});
  }
  return out;
}

// `mutable_header` would silently create an empty header if there were none; `decode_kind` has
// already refused such a message before any `from_wire` for a content runs.
CredentialVerificationResponse from_wire(wire::CredentialVerificationResponse& in) {
  return {from_wire(*in.mutable_header()), take_all_texts(in.mutable_credentials())};
}

CredentialPresentationRequest from_wire(wire::CredentialPresentationRequest& in) {
  CredentialPresentationRequest out;
  out.header = from_wire(in.header());
  out.presentation_type = take_all_texts(in.mutable_presentation_type());
  out.details.reserve(static_cast<std::size_t>(in.details_size()));
  for (auto& details : *in.mutable_details()) {
    PresentationDetails item;
    item.credential_type = take_all_texts(details.mutable_credential_type());
    item.subject = take(details.subject());
    item.parameters.reserve(static_cast<std::size_t>(details.parameters_size()));
    // The two claim texts are moved, hence the non-const loop, while the operator is a number and
    // is copied as it came, whether or not it is known.
    for (auto& condition : *details.mutable_parameters()) {
      item.parameters.push_back(PresentationDetailParameter{condition.operator_(),
                                                            std::move(*condition.mutable_claim_field()),
                                                            std::move(*condition.mutable_claim_value())});
    }
    out.details.push_back(std::move(item));
  }
  out.proof = take_proofs(in.mutable_proof());
  return out;
}

CredentialPresentationResponse from_wire(wire::CredentialPresentationResponse& in) {
  return {from_wire(*in.mutable_header()), take_all_texts(in.mutable_presentations())};
}

// ---- dispatch -------------------------------------------------------------------------

// The protobuf class of each kind, in `Content` order.
template <class Kind> struct WireOf;
// The general template has no definition, so a kind without a line here fails to compile in both
// directions. The lookup goes by type: the order of these lines has no effect, while the order of
// the alternatives in `ContentValue` does.
template <> struct WireOf<Chat> { using type = wire::Chat; };
template <> struct WireOf<Receipt> { using type = wire::Receipt; };
template <> struct WireOf<CredentialContent> { using type = wire::Credential; };
template <> struct WireOf<Introduction> { using type = wire::Introduction; };
template <> struct WireOf<DiscoveryRequest> { using type = wire::DiscoveryRequest; };
template <> struct WireOf<DiscoveryResponse> { using type = wire::DiscoveryResponse; };
template <> struct WireOf<SigningRequest> { using type = wire::SigningRequest; };
template <> struct WireOf<SigningResponse> { using type = wire::SigningResponse; };
template <> struct WireOf<AccountPairingRequest> { using type = wire::AccountPairingRequest; };
template <> struct WireOf<AccountPairingResponse> { using type = wire::AccountPairingResponse; };
template <> struct WireOf<CredentialVerificationRequest> { using type = wire::CredentialVerificationRequest; };
template <> struct WireOf<CredentialVerificationResponse> { using type = wire::CredentialVerificationResponse; };
template <> struct WireOf<CredentialPresentationRequest> { using type = wire::CredentialPresentationRequest; };
template <> struct WireOf<CredentialPresentationResponse> { using type = wire::CredentialPresentationResponse; };

// The parser's reason goes to the log only; the caller gets MessageEncodingInvalid whatever went
// wrong. The line is put together only when warnings are enabled, so malformed input costs no
// string building otherwise.
Result<Content> invalid_encoding(ContentKind kind, std::string_view failure) {
  if (log::enabled(log::Level::Warn)) {
    std::string line = "protobuf decode error: ";
    line += failure;
    log::write(log::Level::Warn, log_target_of(kind), line);
  }
  return fail(SdkErrorKind::MessageEncodingInvalid);
}

// `Order` serves both as an index into `ContentValue` and as the number of a `ContentKind`. The
// two must list the kinds in the same order; otherwise bytes would be parsed as another kind's
// message and failures logged under the wrong target.
template <std::size_t Order>
Result<Content> decode_kind(ByteView bytes) {
  using Kind = std::variant_alternative_t<Order, ContentValue>;
  using Wire = typename WireOf<Kind>::type;
  constexpr auto kind = static_cast<ContentKind>(Order);
  Wire message;
  if (auto failure = wire_check::parse(message, bytes)) return invalid_encoding(kind, *failure);
  // Protobuf reads an absent submessage as its defaults, so without this test a message lacking
  // its header would decode with an empty id and an issue time of 0.
  if (!message.has_header()) return fail(SdkErrorKind::MessageHeaderMissing);
  return Content(from_wire(message));
}

// Turns a run-time number into a template argument. The pack 0, 1, 2 would build a table of
// `decode_kind<0>`, `decode_kind<1>` and `decode_kind<2>`, and an `order` of 2 calls the last. The
// index is not tested, so `order` must be less than the length of the pack.
template <std::size_t... Order>
Result<Content> decode_by_order(std::size_t order, ByteView bytes, std::index_sequence<Order...>) {
  using Decoder = Result<Content> (*)(ByteView);
  static constexpr Decoder decoders[] = {&decode_kind<Order>...};
  return decoders[order](bytes);
}

}  // namespace

// A code that names no kind is refused before the bytes are looked at, and nothing is logged for
// it.
Result<Content> decode_content(ContentKindCode code, ByteView bytes) {
  const auto kind = kind_of_code(code);
  if (!kind) return fail(SdkErrorKind::MessageContentUnknown);
  // `kContentKindCount` must equal the number of alternatives in `ContentValue`: a larger one does
  // not compile, a smaller one leaves the last kinds without a decoder.
  return decode_by_order(static_cast<std::size_t>(*kind), bytes, std::make_index_sequence<kContentKindCount>{});
}

std::string_view log_target_of(ContentKind kind) {
  switch (kind) {
    case ContentKind::Chat: return "vumo_sdk::message::chat";
    case ContentKind::Receipt: return "vumo_sdk::message::receipt";
    case ContentKind::Introduction: return "vumo_sdk::message::introduction";
    case ContentKind::DiscoveryRequest:
    case ContentKind::DiscoveryResponse: return "vumo_sdk::message::discovery";
    case ContentKind::SigningRequest:
    case ContentKind::SigningResponse: return "vumo_sdk::message::signing";
    case ContentKind::AccountPairingRequest:
    case ContentKind::AccountPairingResponse: return "vumo_sdk::message::account";
    // Takes in the credential content and the requests and responses for verification and
    // presentation. A new kind without a case of its own also lands here, with no warning from the
    // compiler.
    default: return "vumo_sdk::message::credential";
  }
}

// The parameter is written `message::Content` because inside this member plain `Content` means the
// `proto` class. There is no failure path: required parts are the builders' concern, and a content
// made by hand is encoded as it stands.
Bytes proto::Content::encode(const message::Content& content) {
  return std::visit(
      [](const auto& kind) {
        typename WireOf<std::decay_t<decltype(kind)>>::type message;
        to_wire(kind, message);
        // `ByteSizeLong` also stores the sizes of nested messages, which the call below relies on.
        // The message must not change between the two, or the bytes written would no longer match
        // the buffer's length.
        Bytes bytes(message.ByteSizeLong());
        message.SerializeWithCachedSizesToArray(bytes.data());
        return bytes;
      },
      content.value);
}

// Produces the same kind of header as `new_request_header`: a random id of its own for each call,
// and `expires_` copied unchanged. The id is drawn only once the address is known to be there.
Result<Content> AccountPairingRequestBuilder::finish(std::int64_t now) const {
  if (!address_) return fail(SdkErrorKind::MessageAddressMissing);
  AccountPairingRequest request;
  request.header.id = crypto::random_bytes(kContentIdSize);
  request.header.issued = now;
  request.header.expires = expires_;
  request.address = *address_;
  request.roles = roles_;
  return Content(std::move(request));
}

Result<Content> DiscoveryRequestBuilder::finish(std::int64_t now) const {
  // The sender's address, the key package and the send token are held as one value, so this single
  // test covers all three. Its absence is reported with the same error as a chat without a
  // message.
  if (!key_package_) return fail(SdkErrorKind::MessageContentMissing);
  DiscoveryRequest request;
  request.header.id = crypto::random_bytes(kContentIdSize);
  request.header.issued = now;
  request.header.expires = expires_;
  // Copied and not moved, since finishing must leave the builder able to finish again.
  request.from_address = key_package_->from_address;
  request.key_package = key_package_->key_package;
  request.send_token = key_package_->send_token;
  return Content(std::move(request));
}

}  // namespace vumo::core::message
