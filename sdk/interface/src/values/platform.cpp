/*
 * Builds and reads the C handles for an app attestation and builds those for a push registration.
 * The exported constructors differ only in the kind they pass to make_attestation or make_push,
 * which allocate the handle and fill it from the caller's arguments. The attestation's readers
 * then work on that handle until its destroy.
 */
#include <string>

#include "records/records.hpp"
#include "records/text_arguments.hpp"

namespace {

using vumo::core::transport::rpc::AttestationKind;

// The platforms of a push registration, as the push token issue reads them.
enum PushKind : std::int32_t { kPushFcm = 0, kPushApns = 1 };

vumo_platform_attestation* make_attestation(AttestationKind kind, const vumo_signing_public_key* address,
                                            const uint8_t* token, size_t token_len) {
  auto* made = new vumo_platform_attestation{};
  made->attestation.kind = kind;
  made->attestation.application = address->bytes;
  // With a length of 0 the token pointer is not read, so NULL is accepted there and the stored
  // token stays empty.
  if (token_len > 0) made->attestation.token.assign(token, token + token_len);
  return made;
}

// Gives NULL, with nothing allocated, when utf8_argument refuses the device token; both push
// constructors pass that NULL on to the C caller.
vumo_platform_push* make_push(PushKind kind, const vumo_signing_public_key* address, const char* device_token) {
  const auto checked = vumo::interface::utf8_argument(device_token);
  if (!checked) return nullptr;
  return new vumo_platform_push{kind, address->bytes, vumo_bytes(checked->begin(), checked->end())};
}

}  // namespace

extern "C" {

VUMO_EXPORT vumo_platform_attestation* vumo_platform_attestation_play_integrity(
    const vumo_signing_public_key* application_address, const uint8_t* token, size_t token_len) {
  return make_attestation(AttestationKind::PlayIntegrity, application_address, token, token_len);
}

VUMO_EXPORT vumo_platform_attestation* vumo_platform_attestation_device_check(
    const vumo_signing_public_key* application_address, const uint8_t* token, size_t token_len) {
  return make_attestation(AttestationKind::DeviceCheck, application_address, token, token_len);
}

VUMO_EXPORT vumo_platform_attestation_type vumo_platform_attestation_integrity_type(
    const vumo_platform_attestation* attestation) {
  switch (attestation->attestation.kind) {
    case AttestationKind::PlayIntegrity:
      return INTEGRITY_ANDROID_PLAY_INTEGRITY;
    case AttestationKind::DeviceCheck:
      return INTEGRITY_IOS_DEVICE_CHECK;
  }
  // Reached only if kind holds neither listed value; without it the function would then end
  // without a result.
  return INTEGRITY_IOS_DEVICE_CHECK;
}

VUMO_EXPORT vumo_signing_public_key* vumo_platform_attestation_application_address(
    const vumo_platform_attestation* attestation) {
  // A new key handle on every call, which the caller has to destroy apart from the attestation.
  return new vumo_signing_public_key{attestation->attestation.application};
}

VUMO_EXPORT const uint8_t* vumo_platform_attestation_integrity_token_buf(
    const vumo_platform_attestation* attestation) {
  // Points into the attestation's own token, so it is valid only until the attestation is
  // destroyed; read it with the length export, not up to a terminator.
  return attestation->attestation.token.data();
}

VUMO_EXPORT size_t vumo_platform_attestation_integrity_token_len(const vumo_platform_attestation* attestation) {
  return attestation->attestation.token.size();
}

VUMO_EXPORT void vumo_platform_attestation_destroy(vumo_platform_attestation* attestation) { delete attestation; }

VUMO_EXPORT vumo_platform_push* vumo_platform_push_fcm(const vumo_signing_public_key* address,
                                                       const char* device_token) {
  return make_push(kPushFcm, address, device_token);
}

VUMO_EXPORT vumo_platform_push* vumo_platform_push_apns(const vumo_signing_public_key* address,
                                                        const char* device_token) {
  return make_push(kPushApns, address, device_token);
}

VUMO_EXPORT void vumo_platform_push_destroy(vumo_platform_push* push) { delete push; }

}  // extern "C"
