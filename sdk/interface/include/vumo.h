/* The Vumo SDK's flat C interface. Plain C11; also compiles as C++. */
#ifndef VUMO_H
#define VUMO_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VUMO_BUILDING_LIBRARY)
#define VUMO_EXPORT __attribute__((visibility("default")))
#else
#define VUMO_EXPORT
#endif

/* The outcome of every fallible function: STATUS_OK (0) or one of the codes below, carried as
   a 32-bit unsigned integer. */
typedef uint32_t vumo_status;

/* Status codes. The numbers are part of the contract: a name never changes its number. */
typedef enum vumo_status_code {
  STATUS_OK = 0,
  STATUS_UNKNOWN = 1,
  STATUS_ACCOUNT_ALREADY_CONFIGURED = 2,
  STATUS_ACCOUNT_CALLBACKS_REQUIRED = 3,
  STATUS_ACCOUNT_NOT_CONFIGURED = 4,
  STATUS_CREDENTIAL_ALREADY_SIGNED = 5,
  STATUS_CREDENTIAL_AUTHENTICITY_REQUIREMENTS_NOT_MET = 6,
  STATUS_CREDENTIAL_CONTEXT_MISSING = 7,
  STATUS_CREDENTIAL_ENCODING_INVALID = 8,
  STATUS_CREDENTIAL_HOLDER_NOT_FOUND = 9,
  STATUS_CREDENTIAL_ISSUED_MISSING = 10,
  STATUS_CREDENTIAL_ISSUER_MISSING = 11,
  STATUS_CREDENTIAL_ISSUER_NOT_FOUND = 12,
  STATUS_CREDENTIAL_LIVENESS_REQUIREMENTS_NOT_MET = 13,
  STATUS_CREDENTIAL_PROOF_CREATED_MISSING = 14,
  STATUS_CREDENTIAL_PROOF_CRYPTO_SUITE_INVALID = 15,
  STATUS_CREDENTIAL_PROOF_PURPOSE_INVALID = 16,
  STATUS_CREDENTIAL_PROOF_TYPE_INVALID = 17,
  STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_CONFLICT = 18,
  STATUS_CREDENTIAL_REGISTRY_ISSUER_AUTHORITY_TIMEFRAME_INVALID = 19,
  STATUS_CREDENTIAL_REGISTRY_ISSUER_NO_AUTHORITY = 20,
  STATUS_CREDENTIAL_REGISTRY_ISSUER_NOT_FOUND = 21,
  STATUS_CREDENTIAL_REVOKED = 22,
  STATUS_CREDENTIAL_SIGNATURE_INVALID = 23,
  STATUS_CREDENTIAL_SIGNER_MISMATCH = 24,
  STATUS_CREDENTIAL_SIGNER_MISSING = 25,
  STATUS_CREDENTIAL_SIGNER_NOT_FOUND = 26,
  STATUS_CREDENTIAL_SIGNER_UNAUTHORIZED = 27,
  STATUS_CREDENTIAL_SUBJECT_FIELD_TYPE_MISMATCH = 28,
  STATUS_CREDENTIAL_SUBJECT_MISSING = 29,
  STATUS_CREDENTIAL_SUBJECT_NOT_FOUND = 30,
  STATUS_CREDENTIAL_SUBJECT_REQUIRED_FIELD_MISSING = 31,
  STATUS_CREDENTIAL_TYPE_MISSING = 32,
  STATUS_CREDENTIAL_VALID_FROM_MISSING = 33,
  STATUS_CREDENTIAL_VALID_UNTIL_INVALID = 34,
  STATUS_CRYPTO_AEAD_DECRYPT_FAILED = 35,
  STATUS_CRYPTO_BOX_OPEN_FAILED = 36,
  STATUS_DID_ADDRESS_INVALID = 37,
  STATUS_DID_ADDRESS_METHOD_INVALID = 38,
  STATUS_DID_ADDRESS_SCHEME_INVALID = 39,
  STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING = 40,
  STATUS_HASHGRAPH_DEACTIVATED = 41,
  STATUS_HASHGRAPH_DUPLICATE_ACTION = 42,
  STATUS_HASHGRAPH_DUPLICATE_KEY = 43,
  STATUS_HASHGRAPH_DUPLICATE_SIGNER = 44,
  STATUS_HASHGRAPH_INVALID_ACTION = 45,
  STATUS_HASHGRAPH_INVALID_CONTROLLER_LENGTH = 46,
  STATUS_HASHGRAPH_INVALID_DESCRIPTION_METHOD = 47,
  STATUS_HASHGRAPH_INVALID_DESCRIPTION = 48,
  STATUS_HASHGRAPH_INVALID_EMBEDDED_DESCRIPTION = 49,
  STATUS_HASHGRAPH_INVALID_KEY_LENGTH = 50,
  STATUS_HASHGRAPH_INVALID_KEY_REUSE = 51,
  STATUS_HASHGRAPH_INVALID_MODIFY = 52,
  STATUS_HASHGRAPH_INVALID_PREVIOUS_HASH = 53,
  STATUS_HASHGRAPH_INVALID_RECOVER = 54,
  STATUS_HASHGRAPH_INVALID_REVOCATION_TIMESTAMP = 55,
  STATUS_HASHGRAPH_INVALID_REVOKE = 56,
  STATUS_HASHGRAPH_INVALID_SIGNATURE_HEADER = 57,
  STATUS_HASHGRAPH_INVALID_SIGNATURE_LENGTH = 58,
  STATUS_HASHGRAPH_INVALID_SIGNATURE = 59,
  STATUS_HASHGRAPH_INVALID_SIGNER_LENGTH = 60,
  STATUS_HASHGRAPH_INVALID_STATE = 61,
  STATUS_HASHGRAPH_INVALID_TIMESTAMP = 62,
  STATUS_HASHGRAPH_KEY_ALREADY_REVOKED = 63,
  STATUS_HASHGRAPH_MODIFY_NOOP = 64,
  STATUS_HASHGRAPH_MULTI_ROLE_KEY_VIOLATION = 65,
  STATUS_HASHGRAPH_NO_ACTIVE_KEYS = 66,
  STATUS_HASHGRAPH_NO_ROLES_ASSIGNED = 67,
  STATUS_HASHGRAPH_NOT_ENOUGH_SIGNERS = 68,
  STATUS_HASHGRAPH_OPERATION_INVALID = 69,
  STATUS_HASHGRAPH_OPERATION_MISSING = 70,
  STATUS_HASHGRAPH_OPERATION_NOOP = 71,
  STATUS_HASHGRAPH_OPERATION_SEQUENCE_OUT_OF_ORDER = 72,
  STATUS_HASHGRAPH_OPERATION_UNAUTHORIZED = 73,
  STATUS_HASHGRAPH_OPERATION_UNSIGNED = 74,
  STATUS_HASHGRAPH_OPERATION_VERSION_INVALID = 75,
  STATUS_HASHGRAPH_REFERENCED_DESCRIPTION_NOT_FOUND = 76,
  STATUS_HASHGRAPH_SELF_SIGNATURE_REQUIRED = 77,
  STATUS_HASHGRAPH_SIGNER_ROLE_INVALID = 78,
  STATUS_HASHGRAPH_SIGNER_UNKNOWN = 79,
  STATUS_HASHGRAPH_SIGNING_KEY_REVOKED = 80,
  STATUS_HTTP_REQUEST_CONNECTION_FAILED = 81,
  STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT = 82,
  STATUS_HTTP_REQUEST_INVALID = 83,
  STATUS_HTTP_REQUEST_REDIRECTED = 84,
  STATUS_HTTP_REQUEST_UNKNOWN = 85,
  STATUS_HTTP_REQUEST_URL_INVALID = 86,
  STATUS_HTTP_RESPONSE_BAD_REQUEST = 87,
  STATUS_HTTP_RESPONSE_BODY_INVALID = 88,
  STATUS_HTTP_RESPONSE_CONFLICT = 89,
  STATUS_HTTP_RESPONSE_NOT_FOUND = 90,
  STATUS_HTTP_RESPONSE_STATUS_FORBIDDEN = 91,
  STATUS_HTTP_RESPONSE_UNAUTHORIZED = 92,
  STATUS_HTTP_RESPONSE_UNEXPECTED = 93,
  STATUS_HTTP_STATUS_INTERNAL_SERVER_ERROR = 94,
  STATUS_HTTP_STATUS_NOT_ACCEPTABLE = 95,
  STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE = 96,
  STATUS_HTTP_STATUS_SERVICE_UNAVAILABLE = 97,
  STATUS_INPUT_BUFFER_INSUFFICIENT = 98,
  STATUS_KEY_PAIR_ALGORITHM_UNKNOWN = 99,
  STATUS_KEY_PAIR_CONVERSION_FAILED = 100,
  STATUS_KEY_PAIR_DATA_INCORRECT_LENGTH = 101,
  STATUS_KEY_PAIR_DECODE_INVALID_DATA = 102,
  STATUS_KEY_PAIR_NOT_FOUND = 103,
  STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH = 104,
  STATUS_KEY_PAIR_SIGN_FAILURE = 105,
  STATUS_KEY_PAIR_SIGN_MISSING_SINGING_KEY = 106,
  STATUS_KEY_PAIR_SIGN_WRONG_KEYPAIR_TYPE = 107,
  STATUS_KEYCHAIN_KEY_EXISTS = 108,
  STATUS_KEYCHAIN_KEY_NOT_FOUND = 109,
  STATUS_MESSAGE_ADDRESS_MISSING = 110,
  STATUS_MESSAGE_AUTHENTICATION_FAILED = 111,
  STATUS_MESSAGE_CONTENT_MISSING = 112,
  STATUS_MESSAGE_CONTENT_NOT_SUPPORTED = 113,
  STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED = 114,
  STATUS_MESSAGE_CONTENT_UNKNOWN = 115,
  STATUS_MESSAGE_ENCODING_INVALID = 116,
  STATUS_MESSAGE_HEADER_MISSING = 117,
  STATUS_MESSAGE_PAYLOAD_INVALID = 118,
  STATUS_MESSAGE_PRESENTATION_DETAIL_INVALID = 119,
  STATUS_MESSAGE_RECIPIENT_MISSING = 120,
  STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING = 121,
  STATUS_MESSAGE_RESPONSE_SIGNATURE_MISSING = 122,
  STATUS_MESSAGE_RESPONSE_STATUS_MISSING = 123,
  STATUS_MESSAGE_SENDER_MISSING = 124,
  STATUS_MESSAGE_UNSUPPORTED_PARAMETER_TYPE = 125,
  STATUS_OBJECT_DATA_INVALID = 126,
  STATUS_OBJECT_ID_MISSING = 127,
  STATUS_OBJECT_KEY_MISSING = 128,
  STATUS_OBJECT_NOT_FOUND = 129,
  STATUS_OUTPUT_BUFFER_INSUFFICIENT = 130,
  STATUS_PARAMETER_INVALID_UTF8 = 131,
  STATUS_PRESENTATION_CONTEXT_MISSING = 132,
  STATUS_PRESENTATION_ENCODING_INVALID = 133,
  STATUS_PRESENTATION_HOLDER_MISSING = 134,
  STATUS_PRESENTATION_PROOF_CREATED_MISSING = 135,
  STATUS_PRESENTATION_PROOF_CRYPTO_SUITE_INVALID = 136,
  STATUS_PRESENTATION_PROOF_PURPOSE_INVALID = 137,
  STATUS_PRESENTATION_PROOF_TYPE_INVALID = 138,
  STATUS_PRESENTATION_SIGNATURE_INVALID = 139,
  STATUS_PRESENTATION_SIGNER_MISMATCH = 140,
  STATUS_PRESENTATION_SIGNER_MISSING = 141,
  STATUS_PRESENTATION_SIGNER_UNAUTHORIZED = 142,
  STATUS_PRESENTATION_TYPE_MISSING = 143,
  STATUS_RPC_BAD_GATEWAY = 144,
  STATUS_RPC_BAD_REQUEST = 145,
  STATUS_RPC_CONFLICT = 146,
  STATUS_RPC_CONNECTION_FAILED = 147,
  STATUS_RPC_CONNECTION_TIMEOUT = 148,
  STATUS_RPC_EXPECTATION_FAILED = 149,
  STATUS_RPC_FORBIDDEN = 150,
  STATUS_RPC_GATEWAY_TIMEOUT = 151,
  STATUS_RPC_GONE = 152,
  STATUS_RPC_INTERNAL_SERVER_ERROR = 153,
  STATUS_RPC_LENGTH_REQUIRED = 154,
  STATUS_RPC_METHOD_NOT_ALLOWED = 155,
  STATUS_RPC_NOT_ACCEPTABLE = 156,
  STATUS_RPC_NOT_FOUND = 157,
  STATUS_RPC_NOT_IMPLEMENTED = 158,
  STATUS_RPC_PAYMENT_REQUIRED = 159,
  STATUS_RPC_PRECONDITION_FAILED = 160,
  STATUS_RPC_REQUEST_ENTITY_TOO_LARGE = 161,
  STATUS_RPC_REQUEST_FAILED = 162,
  STATUS_RPC_REQUEST_TIMEOUT = 163,
  STATUS_RPC_SERVICE_UNAVAILABLE = 164,
  STATUS_RPC_UNAUTHORIZED = 165,
  STATUS_RPC_UNKNOWN = 166,
  STATUS_STORAGE_ABORT = 167,
  STATUS_STORAGE_AUTH = 168,
  STATUS_STORAGE_BUSY = 169,
  STATUS_STORAGE_CANT_OPEN = 170,
  STATUS_STORAGE_COLUMN_TYPE_MISMATCH = 171,
  STATUS_STORAGE_CONNECTION_FAILED = 172,
  STATUS_STORAGE_CONSTRAINT = 173,
  STATUS_STORAGE_CORRUPT = 174,
  STATUS_STORAGE_FULL = 175,
  STATUS_STORAGE_INTERNAL = 176,
  STATUS_STORAGE_INTERRUPT = 177,
  STATUS_STORAGE_IO_ERROR = 178,
  STATUS_STORAGE_LOCKED = 179,
  STATUS_STORAGE_MISMATCH = 180,
  STATUS_STORAGE_MISUSE = 181,
  STATUS_STORAGE_NO_LFS = 182,
  STATUS_STORAGE_NO_MEM = 183,
  STATUS_STORAGE_NOT_A_DB = 184,
  STATUS_STORAGE_NOT_FOUND = 185,
  STATUS_STORAGE_PERMISSIONS = 186,
  STATUS_STORAGE_PROTOCOL = 187,
  STATUS_STORAGE_RANGE = 188,
  STATUS_STORAGE_READ_ONLY = 189,
  STATUS_STORAGE_SCHEMA = 190,
  STATUS_STORAGE_SESSION_NOT_FOUND = 191,
  STATUS_STORAGE_TABLE_CREATION_FAILED = 192,
  STATUS_STORAGE_TEXT_UTF8_INVALID = 193,
  STATUS_STORAGE_TOO_BIG = 194,
  STATUS_STORAGE_TRANSACTION_COMMIT_FAILED = 195,
  STATUS_STORAGE_TRANSACTION_CREATION_FAILED = 196,
  STATUS_STORAGE_TRANSACTION_ROLLBACK_FAILED = 197,
  STATUS_STORAGE_UNKNOWN = 198,
  STATUS_TASK_NOT_FOUND = 199,
  STATUS_TASK_STATUS_INVALID = 200,
  STATUS_TASK_TRANSITION_INVALID = 201,
  STATUS_TASK_TYPE_INVALID = 202,
  STATUS_TASK_VISIBILITY_INVALID = 203,
  STATUS_TIME_DATETIME_INVALID = 204,
  STATUS_TOKEN_BEARER_MISMATCH = 205,
  STATUS_TOKEN_ENCODING_INVALID = 206,
  STATUS_TOKEN_SIGNATURE_INVALID = 207,
  STATUS_TOKEN_TYPE_INVALID = 208,
  STATUS_TOKEN_VERSION_INVALID = 209,
  STATUS_VALUE_NOT_FOUND = 210,
  STATUS_WEBSOCKET_ATTACK_ATTEMPT_ERROR = 211,
  STATUS_WEBSOCKET_CLOSED = 212,
  STATUS_WEBSOCKET_EVENT_TIMESTAMP_INVALID = 213,
  STATUS_WEBSOCKET_HTTP_ERROR = 214,
  STATUS_WEBSOCKET_IO_ERROR = 215,
  STATUS_WEBSOCKET_PROTOCOL_AUTHORIZATION_INVALID = 216,
  STATUS_WEBSOCKET_PROTOCOL_EMPTY_CONTENT = 217,
  STATUS_WEBSOCKET_PROTOCOL_ENCODING_INVALID = 218,
  STATUS_WEBSOCKET_PROTOCOL_ERROR_UNKNOWN = 219,
  STATUS_WEBSOCKET_PROTOCOL_ERROR = 220,
  STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED = 221,
  STATUS_WEBSOCKET_PROTOCOL_INBOX_UNKNOWN = 222,
  STATUS_WEBSOCKET_PROTOCOL_INTERNAL_SERVER = 223,
  STATUS_WEBSOCKET_PROTOCOL_PAYLOAD_TOO_LARGE = 224,
  STATUS_WEBSOCKET_PROTOCOL_RECIPIENT_INVALID = 225,
  STATUS_WEBSOCKET_PROTOCOL_REQUEST_EXPIRED = 226,
  STATUS_WEBSOCKET_PROTOCOL_REQUEST_INVALID = 227,
  STATUS_WEBSOCKET_PROTOCOL_SENDER_INVALID = 228,
  STATUS_WEBSOCKET_PROTOCOL_VERSION_UNSUPPORTED = 229,
  STATUS_WEBSOCKET_READ_BUFFER_ERROR = 230,
  STATUS_WEBSOCKET_SERVER_CLOSE = 231,
  STATUS_WEBSOCKET_SERVER_UNAVAILABLE = 232,
  STATUS_WEBSOCKET_TIMEOUT = 233,
  STATUS_WEBSOCKET_TLS_ERROR = 234,
  STATUS_WEBSOCKET_TOKEN_UNSUPPORTED = 235,
  STATUS_WEBSOCKET_URL_ERROR = 236,
  STATUS_WEBSOCKET_UTF8_ERROR = 237,
  STATUS_WEBSOCKET_WRITE_BUFFER_ERROR = 238,
} vumo_status_code;

/* One past the highest status code. */
#define VUMO_STATUS_COUNT 239

/* Borrowed: the NUL-terminated UTF-8 text of a status code, owned by the library and valid,
 * unchanged, for the life of the process; the same code always gives the same pointer. Safe
 * from any thread at any time, with or without an account. A value outside 0 to
 * VUMO_STATUS_COUNT - 1 gives the text of STATUS_UNKNOWN. */
VUMO_EXPORT const char *vumo_status_message(vumo_status status);

/* ---- Handles shared by the account exports and the value types ----------------------------
 * Every handle is opaque and belongs to whoever received it, who releases it with the
 * `_destroy` of its type; `_destroy(NULL)` does nothing. */
typedef struct vumo_account vumo_account;
typedef struct vumo_reference vumo_reference;
typedef struct vumo_message vumo_message;
typedef struct vumo_commit vumo_commit;
typedef struct vumo_key_package vumo_key_package;
typedef struct vumo_proposal vumo_proposal;
typedef struct vumo_welcome vumo_welcome;
typedef struct vumo_integrity_request vumo_integrity_request;
typedef struct vumo_platform_attestation vumo_platform_attestation;
typedef struct vumo_log_entry vumo_log_entry;
typedef struct vumo_signing_public_key vumo_signing_public_key;
typedef struct vumo_collection_signing_public_key vumo_collection_signing_public_key;
typedef struct vumo_string_buffer vumo_string_buffer;
typedef struct vumo_exchange_public_key vumo_exchange_public_key;
typedef struct vumo_bytes_buffer vumo_bytes_buffer;
typedef struct vumo_object vumo_object;
typedef struct vumo_token vumo_token;
typedef struct vumo_platform_push vumo_platform_push;
typedef struct vumo_document_scan_result vumo_document_scan_result;
typedef struct vumo_verifiable_credential vumo_verifiable_credential;
typedef struct vumo_verifiable_presentation vumo_verifiable_presentation;
typedef struct vumo_credential vumo_credential;
typedef struct vumo_presentation vumo_presentation;
typedef struct vumo_credential_address vumo_credential_address;
typedef struct vumo_credential_exchange vumo_credential_exchange;
typedef struct vumo_trusted_issuer_registry vumo_trusted_issuer_registry;
typedef struct vumo_identity_document vumo_identity_document;
typedef struct vumo_identity_operation vumo_identity_operation;
typedef struct vumo_message_content vumo_message_content;
typedef struct vumo_message_content_summary vumo_message_content_summary;
typedef struct vumo_message_content_summary_description vumo_message_content_summary_description;
typedef struct vumo_message_content_parameter_value vumo_message_content_parameter_value;
typedef struct vumo_notification vumo_notification;
typedef struct vumo_collection_bytes_buffer vumo_collection_bytes_buffer;
typedef struct vumo_collection_string_buffer vumo_collection_string_buffer;
typedef struct vumo_collection_credential_type vumo_collection_credential_type;
typedef struct vumo_collection_presentation_type vumo_collection_presentation_type;
typedef struct vumo_collection_value_key vumo_collection_value_key;
typedef struct vumo_collection_credential_claim_field vumo_collection_credential_claim_field;
typedef struct vumo_collection_key_value_pair vumo_collection_key_value_pair;
typedef struct vumo_collection_message_id vumo_collection_message_id;
typedef struct vumo_collection_object vumo_collection_object;
typedef struct vumo_collection_token vumo_collection_token;
typedef struct vumo_collection_verifiable_credential vumo_collection_verifiable_credential;
typedef struct vumo_collection_verifiable_presentation vumo_collection_verifiable_presentation;
typedef struct vumo_collection_credential_address vumo_collection_credential_address;
typedef struct vumo_collection_credential_exchange vumo_collection_credential_exchange;
typedef struct vumo_collection_message_content_summary_description vumo_collection_message_content_summary_description;

/* Key roles: a 64-bit set; a set holds roles R when every bit of R is set in it. */
typedef uint64_t vumo_identity_key_role;
#define KEY_ROLE_VERIFICATION ((vumo_identity_key_role)1)
#define KEY_ROLE_ASSERTION ((vumo_identity_key_role)2)
#define KEY_ROLE_AUTHENTICATION ((vumo_identity_key_role)4)
#define KEY_ROLE_DELEGATION ((vumo_identity_key_role)8)
#define KEY_ROLE_INVOCATION ((vumo_identity_key_role)16)
#define KEY_ROLE_MESSAGING ((vumo_identity_key_role)64)

typedef enum vumo_keypair_type {
  KEYPAIR_SIGNING = 0,
  KEYPAIR_EXCHANGE = 1,
} vumo_keypair_type;

typedef enum vumo_address_method {
  METHOD_IXOM = 0,
  METHOD_KEY = 1,
} vumo_address_method;

typedef enum vumo_message_content_type {
  CONTENT_UNKNOWN = 0,
  CONTENT_CUSTOM = 1,
  CONTENT_CHAT = 2,
  CONTENT_RECEIPT = 3,
  CONTENT_CREDENTIAL = 4,
  CONTENT_INTRODUCTION = 5,
  CONTENT_DISCOVERY_REQUEST = 6,
  CONTENT_DISCOVERY_RESPONSE = 7,
  CONTENT_ACCOUNT_PAIRING_REQUEST = 8,
  CONTENT_ACCOUNT_PAIRING_RESPONSE = 9,
  CONTENT_CREDENTIAL_VERIFICATION_REQUEST = 10,
  CONTENT_CREDENTIAL_VERIFICATION_RESPONSE = 11,
  CONTENT_CREDENTIAL_PRESENTATION_REQUEST = 12,
  CONTENT_CREDENTIAL_PRESENTATION_RESPONSE = 13,
  CONTENT_SIGNING_REQUEST = 14,
  CONTENT_SIGNING_RESPONSE = 15,
} vumo_message_content_type;

/* A 64-bit set of message flags. */
typedef uint64_t vumo_message_flag;

typedef enum vumo_log_level {
  LOG_ERROR = 1,
  LOG_WARN = 2,
  LOG_INFO = 3,
  LOG_DEBUG = 4,
  LOG_TRACE = 5,
} vumo_log_level;

typedef enum vumo_platform_attestation_type {
  INTEGRITY_IOS_DEVICE_CHECK = 0,
  INTEGRITY_ANDROID_PLAY_INTEGRITY = 1,
} vumo_platform_attestation_type;

/* Event callbacks. Every handle passed in is new and belongs to the callee. They run on the
 * account's callback threads (never on a thread inside a vumo_* call), possibly several at
 * once, so they must be thread-safe; they may call blocking account exports, but never
 * vumo_account_destroy. */
typedef void (*vumo_on_connect_cb)(void *user_data);
typedef void (*vumo_on_disconnect_cb)(void *user_data, vumo_status status);
typedef void (*vumo_on_acknowledgement_cb)(void *user_data, vumo_reference *reference);
typedef void (*vumo_on_error_cb)(void *user_data, vumo_reference *reference, vumo_status status);
typedef void (*vumo_on_message_cb)(void *user_data, vumo_message *message);
typedef void (*vumo_on_commit_cb)(void *user_data, vumo_commit *commit);
typedef void (*vumo_on_key_package_cb)(void *user_data, vumo_key_package *key_package);
typedef void (*vumo_on_proposal_cb)(void *user_data, vumo_proposal *proposal);
typedef void (*vumo_on_welcome_cb)(void *user_data, vumo_welcome *welcome);
/* Runs on the thread that needs the attestation. The request belongs to the callee; the
 * returned attestation stays with the callee too (the library copies it). NULL refuses. */
typedef vumo_platform_attestation *(*vumo_on_integrity_cb)(void *user_data, vumo_integrity_request *request);
/* Runs on whichever thread writes the line; the entry belongs to the callee. */
typedef void (*vumo_on_log_cb)(vumo_log_entry *entry);

typedef struct vumo_account_callbacks {
  vumo_on_connect_cb on_connect;
  vumo_on_disconnect_cb on_disconnect;
  vumo_on_acknowledgement_cb on_acknowledgement;
  vumo_on_error_cb on_error;
  vumo_on_message_cb on_message;
  vumo_on_commit_cb on_commit;
  vumo_on_key_package_cb on_key_package;
  vumo_on_proposal_cb on_proposal; /* not called */
  vumo_on_welcome_cb on_welcome;
  vumo_on_integrity_cb *on_integrity; /* NULL, or a pointer to NULL: no integrity callback */
  vumo_on_log_cb on_log;
} vumo_account_callbacks;

/* Completions of the _async exports: called exactly once, on a callback thread of the
 * account, or on the calling thread before the export returns when the outcome is settled at
 * once. Result handles are new and belong to the callee; NULL on failure. */
typedef void (*vumo_completion_signing_public_key_cb)(void *user_data, vumo_status status,
                                                      vumo_signing_public_key *key);

/* ---- Account lifecycle ---------------------------------------------------------------- */

/* New (caller destroys): an unconfigured account with its own threads. */
VUMO_EXPORT vumo_account *vumo_account_init(void);

/* Configures the account once, blocking. Texts with invalid UTF-8 are used with U+FFFD in
 * place of the bad bytes. NULL callbacks: STATUS_ACCOUNT_CALLBACKS_REQUIRED; a NULL member of
 * the eight event callbacks is not called. A failed configure leaves the account unconfigured
 * and can be retried. The first configure of the process installs the log sink for all
 * accounts. */
VUMO_EXPORT vumo_status vumo_account_configure(vumo_account *account, const char *rpc_endpoint,
                                               const char *object_endpoint, const char *message_endpoint,
                                               const char *storage_path, uint8_t *storage_key,
                                               size_t storage_key_len, vumo_log_level log_level,
                                               const vumo_account_callbacks *callbacks, void *user_data);

/* Shuts the account down, blocking until it is complete, and frees it (configured or not).
 * NULL: STATUS_OK. Must not be called from a callback or completion: that answers
 * STATUS_TASK_TRANSITION_INVALID and keeps the handle; so does any failed shutdown. */
VUMO_EXPORT vumo_status vumo_account_destroy(vumo_account *account);

/* ---- SDK pairing ---------------------------------------------------------------------- */

/* The pairing code of this SDK instance, waiting at most 5 s (then
 * STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT, the operation going on). On STATUS_OK *out is a new
 * buffer (caller destroys), or NULL when the instance is paired already. */
VUMO_EXPORT vumo_status vumo_account_sdk_pairing_code(vumo_account *account, vumo_string_buffer **out);

/* ---- Inboxes -------------------------------------------------------------------------- */

/* Opens a new inbox on the relay, expiring at `expires` (Unix seconds; <= 0 never); waits
 * for the outcome. *out: new key (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_inbox_open(vumo_account *account, int64_t expires,
                                                vumo_signing_public_key **out);
VUMO_EXPORT void vumo_account_inbox_open_async(vumo_account *account, int64_t expires,
                                               vumo_completion_signing_public_key_cb *completion, void *user_data);
/* Closes the inbox on the relay; its key pair stays stored. STATUS_KEY_PAIR_NOT_FOUND when the
 * account holds no such inbox. */
VUMO_EXPORT vumo_status vumo_account_inbox_close(vumo_account *account, const vumo_signing_public_key *address);
/* *out: new collection (caller destroys) of every inbox address the account holds. */
VUMO_EXPORT vumo_status vumo_account_inbox_list(vumo_account *account, vumo_collection_signing_public_key **out);

/* ---- Handle records used by the exports above --------------------------------------- */

VUMO_EXPORT void vumo_reference_destroy(vumo_reference *reference);
/* Borrowed: the id bytes, valid until the reference is destroyed. */
VUMO_EXPORT const uint8_t *vumo_reference_id(const vumo_reference *reference);
VUMO_EXPORT void vumo_message_destroy(vumo_message *message);
VUMO_EXPORT void vumo_commit_destroy(vumo_commit *commit);
VUMO_EXPORT void vumo_proposal_destroy(vumo_proposal *proposal);
VUMO_EXPORT void vumo_key_package_destroy(vumo_key_package *key_package);
VUMO_EXPORT void vumo_welcome_destroy(vumo_welcome *welcome);

/* Borrowed: the log line, valid until the entry is destroyed. */
VUMO_EXPORT const char *vumo_log_entry_args(const vumo_log_entry *entry);
VUMO_EXPORT vumo_log_level vumo_log_entry_level(const vumo_log_entry *entry);
VUMO_EXPORT void vumo_log_entry_destroy(vumo_log_entry *entry);

/* Borrowed: the hash to attest and its length, valid until the request is destroyed. */
VUMO_EXPORT const uint8_t *vumo_integrity_request_hash_buf(const vumo_integrity_request *request);
VUMO_EXPORT size_t vumo_integrity_request_hash_len(const vumo_integrity_request *request);
VUMO_EXPORT void vumo_integrity_request_destroy(vumo_integrity_request *request);

/* New (caller destroys): attestations holding copies of the address and token bytes. */
VUMO_EXPORT vumo_platform_attestation *vumo_platform_attestation_play_integrity(
    const vumo_signing_public_key *application_address, const uint8_t *token, size_t token_len);
VUMO_EXPORT vumo_platform_attestation *vumo_platform_attestation_device_check(
    const vumo_signing_public_key *application_address, const uint8_t *token, size_t token_len);
VUMO_EXPORT void vumo_platform_attestation_destroy(vumo_platform_attestation *attestation);

/* New (caller destroys): a key holding a copy of all `len` bytes; 32 bytes or fewer give
 * STATUS_INPUT_BUFFER_INSUFFICIENT. */
VUMO_EXPORT vumo_status vumo_signing_public_key_from_bytes(vumo_signing_public_key **out, const uint8_t *bytes,
                                                           size_t len);
/* Copies the key's bytes into `buffer`; STATUS_INPUT_BUFFER_INSUFFICIENT when it is too short. */
VUMO_EXPORT vumo_status vumo_signing_public_key_as_bytes(const vumo_signing_public_key *key, uint8_t *buffer,
                                                         size_t buffer_len);
VUMO_EXPORT void vumo_signing_public_key_destroy(vumo_signing_public_key *key);

/* Borrowed: the text, valid until the buffer is destroyed. */
VUMO_EXPORT const char *vumo_string_buffer_ptr(const vumo_string_buffer *buffer);
VUMO_EXPORT void vumo_string_buffer_destroy(vumo_string_buffer *buffer);

VUMO_EXPORT size_t vumo_collection_signing_public_key_len(const vumo_collection_signing_public_key *collection);
/* New (caller destroys): a copy of the element at `index`; NULL past the end. */
VUMO_EXPORT vumo_signing_public_key *vumo_collection_signing_public_key_at(
    const vumo_collection_signing_public_key *collection, size_t index);
VUMO_EXPORT void vumo_collection_signing_public_key_destroy(vumo_collection_signing_public_key *collection);

/* ---- Collections, keys, byte buffers, file encryption, objects, platform records, network time and tokens ---- */
/* [section values-basic] */

/* [end of section values-basic] */

/* ---- Message contents: kinds, builders and readers; chat, receipt, introduction, credential, discovery, account pairing and signing contents ---- */
/* [section values-content] */

/* [end of section values-content] */

/* ---- Presentation and verification request and response contents, content summaries, parameter values, anonymous messages, envelopes and group events ---- */
/* [section values-content2] */

/* [end of section values-content2] */

/* ---- Credential and presentation types, addresses and exchanges, credentials, presentations and the trusted issuer registry ---- */
/* [section values-credentials] */

/* [end of section values-credentials] */

/* ---- Identity documents, identity operations and the operation builder, signing-key selection ---- */
/* [section values-identity] */

/* [end of section values-identity] */

/* ---- Account: registration, connections and groups, sending and notifications, document scan and objects, backup keys ---- */
/* [section account-network] */

#include <stdbool.h> /* persist_locally; only macros, so harmless inside extern "C" */

/* Completions of this family's _async exports (the same rules as above). */
typedef void (*vumo_completion_status_cb)(void *user_data, vumo_status status);
typedef void (*vumo_completion_token_cb)(void *user_data, vumo_status status, vumo_token *token);
typedef void (*vumo_completion_object_cb)(void *user_data, vumo_status status, vumo_object *object);
typedef void (*vumo_completion_document_scan_result_cb)(void *user_data, vumo_status status,
                                                        vumo_document_scan_result *result);
typedef void (*vumo_completion_backup_key_restore_cb)(void *user_data, vumo_status status, vumo_bytes_buffer *key,
                                                      vumo_collection_verifiable_credential *credentials);

/* Registers `address` with the network, waiting at most 5 s (then
 * STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT, the registration going on). Needs an account
 * configured with on_integrity, else STATUS_ACCOUNT_NOT_CONFIGURED. *out is set to NULL first;
 * on STATUS_OK it is a new token (caller destroys), or NULL when none was issued. */
VUMO_EXPORT vumo_status vumo_account_sdk_register(vumo_account *account, const vumo_signing_public_key *address,
                                                  vumo_token **out);
/* The completion gets a new token (callee destroys) or NULL. */
VUMO_EXPORT void vumo_account_sdk_register_async(vumo_account *account, const vumo_signing_public_key *address,
                                                 vumo_completion_token_cb *completion, void *user_data);

/* Sends a new key package of `as_address` to the inbox `with_address`; waits for the outcome.
 * `expires` (Unix seconds; <= 0 never) bounds the key package. */
VUMO_EXPORT vumo_status vumo_account_connection_negotiate(vumo_account *account,
                                                          const vumo_signing_public_key *as_address,
                                                          const vumo_signing_public_key *with_address,
                                                          int64_t expires);
VUMO_EXPORT void vumo_account_connection_negotiate_async(vumo_account *account,
                                                         const vumo_signing_public_key *as_address,
                                                         const vumo_signing_public_key *with_address, int64_t expires,
                                                         vumo_completion_status_cb *completion, void *user_data);
/* A new key package of `as_address` to hand over by other means. *out: new key package
 * (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_connection_negotiate_out_of_band(vumo_account *account,
                                                                      const vumo_signing_public_key *as_address,
                                                                      int64_t expires, vumo_key_package **out);
/* Creates a group with the sender of `key_package` (borrowed); waits for the outcome. *out: new
 * group address (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_connection_establish(vumo_account *account,
                                                          const vumo_signing_public_key *as_address,
                                                          const vumo_key_package *key_package,
                                                          vumo_signing_public_key **out);
VUMO_EXPORT void vumo_account_connection_establish_async(vumo_account *account,
                                                         const vumo_signing_public_key *as_address,
                                                         const vumo_key_package *key_package,
                                                         vumo_completion_signing_public_key_cb *completion,
                                                         void *user_data);
/* Joins the group of `welcome` (borrowed); waits for the outcome. *out: new group address
 * (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_connection_accept(vumo_account *account,
                                                       const vumo_signing_public_key *as_address,
                                                       const vumo_welcome *welcome, vumo_signing_public_key **out);
VUMO_EXPORT void vumo_account_connection_accept_async(vumo_account *account, const vumo_signing_public_key *as_address,
                                                      const vumo_welcome *welcome,
                                                      vumo_completion_signing_public_key_cb *completion,
                                                      void *user_data);
/* *out: new address (caller destroys) of the account's own member of the group;
 * STATUS_KEY_PAIR_NOT_FOUND when it holds none. */
VUMO_EXPORT vumo_status vumo_account_group_member_as(vumo_account *account,
                                                     const vumo_signing_public_key *group_address,
                                                     vumo_signing_public_key **out);
/* *out: new address (caller destroys) of the connection group that has `address` as a member;
 * STATUS_KEY_PAIR_NOT_FOUND when there is none. */
VUMO_EXPORT vumo_status vumo_account_group_with(vumo_account *account, const vumo_signing_public_key *address,
                                                vumo_signing_public_key **out);

/* Encrypts `content` (borrowed; a signing response in it is signed in place) for the
 * connection `to_address` and hands it to the relay; STATUS_OK once submitted, the relay's
 * answer comes through on_acknowledgement or on_error. */
VUMO_EXPORT vumo_status vumo_account_message_send(vumo_account *account, const vumo_signing_public_key *to_address,
                                                  vumo_message_content *content);
/* Asks the network to push `summary` (borrowed) to the devices of `to_address`; waits. */
VUMO_EXPORT vumo_status vumo_account_notification_send(vumo_account *account,
                                                       const vumo_signing_public_key *to_address,
                                                       const vumo_message_content_summary *summary);
VUMO_EXPORT void vumo_account_notification_send_async(vumo_account *account,
                                                      const vumo_signing_public_key *to_address,
                                                      const vumo_message_content_summary *summary,
                                                      vumo_completion_status_cb *completion, void *user_data);
/* Opens a push payload (URL-safe base64 of a box sealed to the exchange key
 * `exchange_address`; invalid UTF-8 is read with U+FFFD). *out: new notification (caller
 * destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_notification_receive(vumo_account *account,
                                                          const vumo_exchange_public_key *exchange_address,
                                                          const char *payload, vumo_notification **out);

/* Encrypts `object` in place (new id and key, even when the upload then fails), keeps a
 * plaintext copy in the store when `persist_locally`, and uploads the ciphertext; waits. */
VUMO_EXPORT vumo_status vumo_account_object_upload(vumo_account *account, vumo_object *object, bool persist_locally);
/* The object is encrypted in place before the export returns. */
VUMO_EXPORT void vumo_account_object_upload_async(vumo_account *account, vumo_object *object, bool persist_locally,
                                                  vumo_completion_status_cb *completion, void *user_data);
/* Fills `object` with its plaintext from the local store or the object store, waiting at most
 * 5 s; STATUS_OK at once when it holds data already. */
VUMO_EXPORT vumo_status vumo_account_object_download(vumo_account *account, vumo_object *object);
/* Works on a copy of `object`; the completion gets a new object (callee destroys) or NULL. */
VUMO_EXPORT void vumo_account_object_download_async(vumo_account *account, vumo_object *object,
                                                    vumo_completion_object_cb *completion, void *user_data);
/* Keeps the object's hash, data and mime in the local store (a stored hash stays as it is). */
VUMO_EXPORT vumo_status vumo_account_object_store(vumo_account *account, vumo_object *object);
/* Reads 32 bytes at `hash`. *out: new object (caller destroys), written only on STATUS_OK;
 * STATUS_OBJECT_NOT_FOUND when none is stored. */
VUMO_EXPORT vumo_status vumo_account_object_retrieve(vumo_account *account, const uint8_t *hash, vumo_object **out);
/* Asks the network to read the uploaded `object` (borrowed), waiting at most 5 s. *out: new
 * result (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_document_scan(vumo_account *account, const vumo_object *object,
                                                   vumo_document_scan_result **out);
/* The completion gets a new result (callee destroys) or NULL. */
VUMO_EXPORT void vumo_account_document_scan_async(vumo_account *account, const vumo_object *object,
                                                  vumo_completion_document_scan_result_cb *completion,
                                                  void *user_data);

/* Deposits `backup_key_len` bytes with the network for the presentation's holder; waits. */
VUMO_EXPORT vumo_status vumo_account_backup_key_create(vumo_account *account,
                                                       const vumo_verifiable_presentation *presentation,
                                                       const uint8_t *backup_key, size_t backup_key_len);
VUMO_EXPORT void vumo_account_backup_key_create_async(vumo_account *account,
                                                      const vumo_verifiable_presentation *presentation,
                                                      const uint8_t *backup_key, size_t backup_key_len,
                                                      vumo_completion_status_cb *completion, void *user_data);
/* Gets a deposited key back without an account: builds its own threads and clients for the
 * call (endpoint texts with invalid UTF-8 are read with U+FFFD), uploads copies of both
 * objects and asks `*on_integrity` (required) for an attestation; waits at most 5 s after the
 * set-up. On STATUS_OK *out_key and *out_credentials are new (caller destroys both). */
VUMO_EXPORT vumo_status vumo_backup_key_restore(const char *rpc_endpoint, const char *object_endpoint,
                                                const vumo_verifiable_presentation *presentation,
                                                const vumo_object *first_object, const vumo_object *second_object,
                                                vumo_on_integrity_cb *on_integrity, void *user_data,
                                                vumo_bytes_buffer **out_key,
                                                vumo_collection_verifiable_credential **out_credentials);
/* The completion runs on one of the call's own threads, or on the calling thread before the
 * export returns when a client cannot be built; its results are new (callee destroys). */
VUMO_EXPORT void vumo_backup_key_restore_async(const char *rpc_endpoint, const char *object_endpoint,
                                               const vumo_verifiable_presentation *presentation,
                                               const vumo_object *first_object, const vumo_object *second_object,
                                               vumo_on_integrity_cb *on_integrity,
                                               vumo_completion_backup_key_restore_cb *completion, void *user_data);

/* [end of section account-network] */

/* ---- Account: keychain, identities, identity operation signing, tokens and the value store ---- */
/* [section account-identity] */

/* [end of section account-identity] */

/* ---- Account: credential issuing, graph validity, storing and lookups, presentations and the credential exchange log ---- */
/* [section account-credentials] */

/* [end of section account-credentials] */

#ifdef __cplusplus
}
#endif

#endif /* VUMO_H */
