// What the flat interface adds to message contents: a chat and a signing request built and
// encoded, then decoded and read, through the C builders and readers against the same work
// done on the core records directly.

#include <benchmark/benchmark.h>

#include "content/kinds.hpp"
#include "crypto/primitives.hpp"
#include "hashgraph/operation_builder.hpp"
#include "message/codec.hpp"
#include "message/signing.hpp"
#include "time/ntp.hpp"
#include "vumo.h"

namespace {

namespace message = vumo::core::message;
using Bytes = std::vector<std::uint8_t>;

// Twenty bytes, the same length as the ids put in the headers below. The C builder call receives
// it as a bare pointer without a length, so a change of size here would not be visible to that
// call.
const Bytes kReference(20, 7);

// The id and key are optional fields, and the core benchmarks dereference both without a check, so
// they must stay filled in. The MIME type is set on the inner record as well as on the wrapper;
// the core side reads the inner one.
vumo_object uploaded_object() {
  vumo_object object{};
  object.object.mime_type = "image/png";
  object.object.id = Bytes(32, 1);
  object.object.key = Bytes(44, 2);
  object.mime = "image/png";
  return object;
}

// The pair is generated on the first call and then kept for the life of the process, so key
// generation happens once and every caller sees the same public key. The key differs from run to
// run.
const vumo::core::keypair::SigningKeyPair& owner() {
  static const auto pair = vumo::core::keypair::SigningKeyPair::generate();
  return pair;
}

// The same key serves as the document address and as the holder of the embedded grant. The result
// of finish is dereferenced directly, so the fields set here must be enough for it to succeed.
vumo::core::hashgraph::Operation sample_operation() {
  vumo::core::hashgraph::OperationBuilder builder;
  builder.timestamp = 1750000000;
  builder.sequence = 0;
  builder.document_address(owner().public_key);
  builder.embedded_grants.push_back({vumo::core::hashgraph::kRoleInvocation, owner().public_key});
  return *builder.finish();
}

// ---- chat ----------------------------------------------------------------------------------

void ChatBuildEncodeInterface(benchmark::State& state) {
  // Built before the loop, so its allocations are not timed. The builder is given its address, and
  // it outlives every builder made below.
  const auto object = uploaded_object();
  for (auto _ : state) {
    auto* builder = vumo_message_content_chat_builder_init();
    vumo_message_content_chat_builder_message(builder, "See you at the station at ten.");
    vumo_message_content_chat_builder_reference(builder, kReference.data());
    vumo_message_content_chat_builder_attach(builder, &object);
    vumo_message_content* content = nullptr;
    vumo_message_content_chat_builder_finish(builder, &content);
    // Handing the encoded bytes to DoNotOptimize keeps the compiler from dropping the encoding as
    // unused work.
    benchmark::DoNotOptimize(message::proto::Content::encode(content->content));
    // The finished content and the builder are separate handles, so each pass releases both;
    // finishing does not replace destroying the builder.
    vumo_message_content_destroy(content);
    vumo_message_content_chat_builder_destroy(builder);
  }
}

void ChatBuildEncodeCore(benchmark::State& state) {
  const auto object = uploaded_object();
  for (auto _ : state) {
    message::Chat chat;
    // A new random id and a clock reading are taken on every pass, so their cost counts in the
    // core figure too.
    chat.header = message::Header{vumo::core::crypto::random_bytes(20), vumo::core::time::ntp::network_now_unix_seconds()};
    chat.message = "See you at the station at ten.";
    chat.referencing = kReference;
    chat.attachments.push_back(message::Object{*object.object.id, *object.object.key, object.object.mime_type});
    // The chat is moved into the content, which keeps a second copy of its text, reference and
    // attachments out of the measurement.
    benchmark::DoNotOptimize(message::proto::Content::encode(message::Content(std::move(chat))));
  }
}

// Uses a fixed id and time instead of random bytes and the clock, so both chat decode benchmarks
// get the same input.
Bytes encoded_chat() {
  const auto object = uploaded_object();
  message::Chat chat{message::Header{Bytes(20, 1), 1750000000}, "See you at the station at ten.", kReference,
                     {message::Object{*object.object.id, *object.object.key, object.object.mime_type}}};
  return message::proto::Content::encode(message::Content(std::move(chat)));
}

void ChatDecodeReadInterface(benchmark::State& state) {
  const auto bytes = encoded_chat();
  // The kind code is handed to the decoder alongside the bytes, so it has to match the kind that
  // encoded_chat wrote.
  const auto code = message::kind_code_of(message::ContentKind::Chat);
  for (auto _ : state) {
    // The wrapper is created with new because the C destroy function releases it at the end of the
    // pass; that allocation is part of the measured interface cost.
    auto* content = new vumo_message_content{*message::decode_content(code, bytes)};
    vumo_message_content_chat* chat = nullptr;
    vumo_message_content_as_chat(content, &chat);
    benchmark::DoNotOptimize(vumo_message_content_chat_message(chat));
    benchmark::DoNotOptimize(vumo_message_content_chat_referencing(chat));
    auto* attachments = vumo_message_content_chat_attachments(chat);
    // Index 0 relies on encoded_chat putting one attachment in the message.
    benchmark::DoNotOptimize(attachments->at(0));
    delete attachments;  // the object collection's own destroy lives with its family
    vumo_message_content_chat_destroy(chat);
    vumo_message_content_destroy(content);
  }
}

void ChatDecodeReadCore(benchmark::State& state) {
  const auto bytes = encoded_chat();
  const auto code = message::kind_code_of(message::ContentKind::Chat);
  for (auto _ : state) {
    auto content = message::decode_content(code, bytes);
    // The chat is read in place inside the decoded content, so content must stay alive until the
    // last read and chat is not freed separately.
    const auto* chat = content->get_if<message::Chat>();
    benchmark::DoNotOptimize(chat->message.c_str());
    benchmark::DoNotOptimize(chat->referencing.data());
    benchmark::DoNotOptimize(chat->attachments.front());
  }
}

// ---- signing request -----------------------------------------------------------------------

void SigningRequestBuildEncodeInterface(benchmark::State& state) {
  // The operation and address wrappers are made once outside the loop, so building the sample
  // operation is not timed, while wrapping it in a payload is.
  vumo_identity_operation operation{sample_operation()};
  vumo_signing_public_key address{owner().public_key};
  for (auto _ : state) {
    auto* payload = vumo_message_content_signing_payload_identity_document_operation_init(&address, &operation);
    auto* builder = vumo_message_content_signing_request_builder_init();
    vumo_message_content_signing_request_builder_payload(builder, payload);
    vumo_message_content_signing_request_builder_requires_liveness(builder);
    vumo_message_content* content = nullptr;
    vumo_message_content_signing_request_builder_finish(builder, &content);
    benchmark::DoNotOptimize(message::proto::Content::encode(content->content));
    vumo_message_content_destroy(content);
    vumo_message_content_signing_request_builder_destroy(builder);
    // The payload is a handle of its own, created before the builder and still released here after
    // being passed to it.
    vumo_message_content_signing_payload_destroy(payload);
  }
}

void SigningRequestBuildEncodeCore(benchmark::State& state) {
  const auto operation = sample_operation();
  for (auto _ : state) {
    message::SigningRequest request;
    // One clock reading feeds both header times, so the expiry is exactly 3600 seconds after
    // creation: 1750000000 would give 1750003600.
    const auto now = vumo::core::time::ntp::network_now_unix_seconds();
    request.header = message::RequestHeader{vumo::core::crypto::random_bytes(20), now, now + 3600};
    request.flags = message::kSigningFlagLivenessRequired;
    // The operation is encoded inside the loop, so turning it into bytes is timed here, although
    // building it is not.
    request.payloads.push_back(
        message::SigningPayload{message::SigningIdentityDocumentOperation{owner().public_key, operation.encode()}});
    benchmark::DoNotOptimize(message::proto::Content::encode(message::Content(std::move(request))));
  }
}

// Fixed header values, with the expiry 3600 seconds after creation, and a single payload. The
// address in that payload is the same key that sample_operation uses for its document.
Bytes encoded_signing_request() {
  message::SigningRequest request;
  request.header = message::RequestHeader{Bytes(20, 1), 1750000000, 1750003600};
  request.flags = message::kSigningFlagLivenessRequired;
  request.payloads.push_back(message::SigningPayload{
      message::SigningIdentityDocumentOperation{owner().public_key, sample_operation().encode()}});
  return message::proto::Content::encode(message::Content(std::move(request)));
}

void SigningRequestDecodeReadInterface(benchmark::State& state) {
  const auto bytes = encoded_signing_request();
  const auto code = message::kind_code_of(message::ContentKind::SigningRequest);
  for (auto _ : state) {
    auto* content = new vumo_message_content{*message::decode_content(code, bytes)};
    vumo_message_content_signing_request* request = nullptr;
    vumo_message_content_as_signing_request(content, &request);
    benchmark::DoNotOptimize(vumo_message_content_signing_request_expires(request));
    benchmark::DoNotOptimize(vumo_message_content_signing_request_requires_liveness(request));
    vumo_collection_message_content_signing_payload* payloads = nullptr;
    vumo_message_content_signing_request_payloads(request, &payloads);
    // The element comes back as a handle that is destroyed on its own, in addition to the
    // collection it was taken from.
    auto* payload = vumo_collection_message_content_signing_payload_at(payloads, 0);
    benchmark::DoNotOptimize(payload);
    vumo_message_content_signing_payload_destroy(payload);
    vumo_collection_message_content_signing_payload_destroy(payloads);
    vumo_message_content_signing_request_destroy(request);
    vumo_message_content_destroy(content);
  }
}

void SigningRequestDecodeReadCore(benchmark::State& state) {
  const auto bytes = encoded_signing_request();
  const auto code = message::kind_code_of(message::ContentKind::SigningRequest);
  for (auto _ : state) {
    auto content = message::decode_content(code, bytes);
    const auto* request = content->get_if<message::SigningRequest>();
    benchmark::DoNotOptimize(request->header.expires);
    benchmark::DoNotOptimize(request->flags);
    // The core side gathers the operations from the whole request instead of fetching a payload by
    // index. Reading the front element depends on the single identity document payload in the
    // encoded request.
    auto operations = message::operations_to_sign(*request);
    benchmark::DoNotOptimize(operations->front());
  }
}

}  // namespace

// Each interface benchmark is registered just before its core counterpart, so the two results to
// compare are listed next to each other.
BENCHMARK(ChatBuildEncodeInterface);
BENCHMARK(ChatBuildEncodeCore);
BENCHMARK(ChatDecodeReadInterface);
BENCHMARK(ChatDecodeReadCore);
BENCHMARK(SigningRequestBuildEncodeInterface);
BENCHMARK(SigningRequestBuildEncodeCore);
BENCHMARK(SigningRequestDecodeReadInterface);
BENCHMARK(SigningRequestDecodeReadCore);
