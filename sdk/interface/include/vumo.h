/* The Vumo SDK's flat C interface. Plain C11; also compiles as C++. */
#ifndef VUMO_H
#define VUMO_H

#include <stdbool.h>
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
 * account's callback threads (never on a thread inside a vumo_* call), several at once, so
 * they must be thread-safe; they may call blocking account exports, but never
 * vumo_account_destroy.
 * - on_message, on_commit, on_key_package and on_welcome come in order within a conversation
 *   (one sender writing to one inbox or group); conversations run side by side, so the order
 *   between two of them is not kept. Each arrives at least once: it is retired only once its
 *   callback has returned, and one handed out again (after a crash) comes again first.
 * - on_connect, on_disconnect, on_acknowledgement and on_error come one at a time, in the
 *   order the relay connection reported them.
 * - A callback that does not return holds up only what comes after it in its own group: the
 *   later messages of its conversation, or the later connection events. Every other
 *   conversation, the relay connection (reading, sending, reconnecting), the account's own
 *   tasks and the completions go on; what is held up waits in the store, not in memory.
 * - At most 256 conversations of one account are handed out at once, each on a thread of its
 *   own. While that many callbacks are held, the other conversations wait their turn (each
 *   still in order) until one returns; the connection events and the completions never wait
 *   for them, they have threads of their own.
 * - Callbacks must not throw: a C caller cannot, and nothing may unwind through the library.
 *   A C++ on_message, on_commit, on_key_package or on_welcome that throws all the same (a
 *   binding's handler, say) is logged at LOG_ERROR, naming the callback and the conversation,
 *   and is called again with the same event after a pause (100 ms, doubling up to 5 s) until
 *   it returns; the event is retired only then, and its conversation's later events wait
 *   behind it. A connection callback that throws loses that one call and is logged.
 * - vumo_account_destroy does not wait for a callback that is already running: such a
 *   callback may still run after destroy has returned, with its account handle still valid
 *   until it returns (every call on it then answers STATUS_ACCOUNT_NOT_CONFIGURED, and an
 *   _async call gets that status through its completion, once, on a callback thread); what it
 *   uses (user_data among it) must outlive it. An inbox callback keeps the account's store
 *   held until then too (see vumo_account_destroy). Destroy runs before it returns the calls that
 *   were already queued and are not held up (the end of a live connection among them); what
 *   waits behind a running callback is dropped (its messages stay stored and come after the
 *   next configure).
 * - Destroy abandons what is still on the network (relay, rpc and object requests) instead of
 *   waiting for its timeouts, and answers every _async call still in flight before it returns,
 *   on a callback thread: with STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT, as the blocking export
 *   answers an operation that ends without an answer (a call whose result had arrived keeps
 *   it).
 * - Once destroy has returned, no callback or completion of the account starts, whatever
 *   callback the application still holds, with one exception: an `_async` call that such a
 *   held callback makes after destroy still gets its one completion
 *   (STATUS_ACCOUNT_NOT_CONFIGURED) on a callback thread, which may run after that callback
 *   has returned. So the application may free the `user_data` it gave configure once its held
 *   callbacks have returned, and the `user_data` of an `_async` call once that call's
 *   completion has run. */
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
/* Runs on whichever thread writes the line; the entry belongs to the callee. Not called once
 * the process has begun to exit. Never called while that thread holds an account's store: a
 * line written meanwhile comes once it has let the store go, in the thread's order, so a
 * callback that takes a while, blocks or exits the process keeps no other thread from it. */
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

/* Completions of the _async exports: called exactly once (unless the process exits first: see
 * "Process exit"), on a callback thread of the account, or on the calling thread before the
 * export returns when the outcome is settled at once. Result handles are new and belong to the callee; NULL on failure. */
typedef void (*vumo_completion_signing_public_key_cb)(void *user_data, vumo_status status,
                                                      vumo_signing_public_key *key);

/* ---- Account lifecycle ---------------------------------------------------------------- */

/* New (caller destroys): an unconfigured account with its own threads. */
VUMO_EXPORT vumo_account *vumo_account_init(void);

/* Configures the account once, blocking. Texts with invalid UTF-8 are used with U+FFFD in
 * place of the bad bytes. NULL callbacks: STATUS_ACCOUNT_CALLBACKS_REQUIRED; a NULL member of
 * the eight event callbacks is not called. A failed configure leaves the account unconfigured
 * and can be retried. The first configure of the process installs the log sink for all
 * accounts.
 * A configured account holds its store until it is destroyed (with an inbox callback still
 * running then: until that has returned and its event is retired, see vumo_account_destroy), against every other account of
 * this process or of another: a configure on a store another account holds gives
 * STATUS_STORAGE_LOCKED, having read and written nothing of the store. The hold is an exclusive flock on the file "<storage_path>.lock" beside the store
 * (created with mode 0600 and never removed; the holder writes its process id into it as
 * decimal text and a newline); vumo_account_destroy releases it (see there), and so does the
 * end of the holding process, killed or not. A child the holder forked without exec shares
 * the lock file's open description and so keeps the hold until the child ends too, whatever
 * the parent destroys meanwhile; the descriptor is closed on exec.
 * Where `storage_path` meets symbolic links, among its folders or as its last name (a link to a
 * store not made yet too), the lock file lies beside the file it reaches, which is the store
 * made with mode 0600 and opened: paths through symbolic links to one store are one hold. Two
 * hard-linked names of one store are not told apart.
 * A lock file that cannot be created gives what the store's own open would:
 * STATUS_STORAGE_CANT_OPEN. `storage_path` is always a file's name: one beginning with "file:"
 * names the file of that literal name (never read as a URI), held by its "<storage_path>.lock"
 * and made 0600 like any other; only ":memory:" (a store in memory) takes no lock. */
VUMO_EXPORT vumo_status vumo_account_configure(vumo_account *account, const char *rpc_endpoint,
                                               const char *object_endpoint, const char *message_endpoint,
                                               const char *storage_path, uint8_t *storage_key,
                                               size_t storage_key_len, vumo_log_level log_level,
                                               const vumo_account_callbacks *callbacks, void *user_data);

/* Whether the existing store at `storage_path` opens with `storage_key` as configure keys it,
 * found out without changing the file or its journal: it is read as it lies (never created,
 * locked or migrated, a journal left beside it by a writer that was killed not played back).
 * It takes no hold on the store, and an account holding it does not refuse it.
 * STATUS_OK with *opens true when it opens, false when not one of its pages authenticates
 * under the key (the store was made with another key, or the file is no store at all: random
 * bytes, zeros; the file cannot tell these apart). Whatever else keeps it
 * from opening gives the status configure would meet, *opens left as it was: a missing or
 * unreadable file STATUS_STORAGE_CANT_OPEN, a damaged first page or a plaintext database
 * STATUS_STORAGE_NOT_A_DB. */
VUMO_EXPORT vumo_status vumo_storage_opens_with_key(const char *storage_path, const uint8_t *storage_key,
                                                    size_t storage_key_len, bool *opens);

/* Shuts the account down, blocking until it is complete, and frees it (configured or not);
 * a callback still running keeps it until it returns (see the event callbacks above). It
 * returns within about a second whatever the network does and whatever a callback still
 * running on a thread of the account does (on_log included, on any of its threads): requests
 * still on their way are abandoned, and every _async call still in flight has had its one
 * completion (see above) before it returns. Once a callback held past destroy returns, its
 * thread does nothing more for the account: no callback, no log line (but the one telling that
 * an event its inbox callback did not take stays stored), and no store write but the retire of
 * the event whose inbox callback has returned. NULL: STATUS_OK. Must not be called from a callback, a completion or the
 * integrity callback of the account (on whatever thread it runs, the caller's own inside
 * vumo_account_message_send included), nor from on_log (which may run on any thread of any
 * account): that answers STATUS_TASK_TRANSITION_INVALID and keeps the handle; so does any
 * failed shutdown. The account's hold on its store (the flock on "<storage_path>.lock") is
 * released by the time it returns when no inbox callback (on_message, on_commit,
 * on_key_package, on_welcome) of the account is running, nor on_log held on a thread of the
 * account that is using the store (a delivery fetching its next message, the relay's event
 * thread storing a message, an operation on a worker), and otherwise once every such callback
 * has returned (and an inbox callback's event is retired); a connection callback
 * (on_connect, on_disconnect, on_acknowledgement, on_error) or a completion still running does
 * not keep it. An inbox callback still running keeps the store in use: once it returns, the
 * event it was given is retired in the store, on the library's thread, and nothing more is
 * decrypted, handed out or written there (the conversation's later events stay stored for the
 * next account on the store). Until the hold is released a configure on the store gives
 * STATUS_STORAGE_LOCKED; from then on it succeeds, with no further call of the application.
 * So once destroy and the held callback have both returned, the application may exit (see
 * "Process exit" below: the exit waits for that retire), or configure the store again as soon
 * as configure stops answering STATUS_STORAGE_LOCKED. */
VUMO_EXPORT vumo_status vumo_account_destroy(vumo_account *account);

/* Process exit. A process that exits (returns from main or calls exit(), on any thread: the
 * application's own, or a library thread inside any callback, on_log included) while the
 * library still has work in hand ends with the status it was given, within a few seconds
 * whatever its callbacks do, never on a signal, and loses nothing.
 * Nothing is torn down under a thread that goes on: the store engine has no exit handler, and
 * the library brings the crypto library up when it is loaded, without one, so both keep
 * working for every thread until the process is gone. (Where the application, or a library
 * loaded before this one, brought the crypto library up first, its exit handler stays and runs
 * after the library's; any use of it after that, the application's own or through any call of
 * this library's, is undefined, as that library has it.)
 * At the first configure the library registers an exit handler of its own. Exit handlers and
 * the destructors of static objects run in the reverse order of their registration, so until
 * it runs the library goes on as ever: what the application destroys before it (objects of
 * main's, static objects made after the first configure) may still be called into by any
 * callback, on_log included; destroy the accounts that reach them first. Its first step stops
 * every account from beginning a callback: from then on no callback of any account begins,
 * on_log included (one already running goes on). Then it shuts down every account still
 * configured, all at once, abandoning what is on the network (the relay's connection is
 * dropped without a closing handshake), and waits until they have ended, every store is closed
 * (every event whose inbox callback has returned is retired first) and no delivery or
 * vumo_account_destroy of the library is under way on another thread, but two seconds at most
 * in all, however many accounts there are; it never waits past that for a thread held in a
 * callback, nor for the thread that exits. Then it stops the library's own threads: a thread
 * the library started stops for good, waiting there for the end of the process, at its next
 * use of the store engine or the crypto library (one already inside is waited for, one second
 * at most), on its return from a callback, or where it would begin more work of the library's.
 * A thread the library did not start is never stopped. An event handed out but not retired
 * (its callback still running, or the callback that called exit) stays stored and comes
 * again, first of its conversation, to the next account on the store; so does an _async
 * call's completion not yet run: it never runs.
 * Calls once the exit has begun, on any thread (the application's own, or the exiting thread
 * in an exit handler of the application's registered before the first configure, or in a
 * static destructor), return: vumo_account_destroy answers STATUS_OK (once the library's
 * threads are stopped it leaves the rest to the end of the process); a call on an account the
 * exit has shut down answers STATUS_ACCOUNT_NOT_CONFIGURED, as after destroy; a configure
 * answers STATUS_TASK_TRANSITION_INVALID, having made and written nothing; what needs no
 * account (the hashes, random bytes and ids, vumo_storage_opens_with_key, values and objects)
 * works as ever. _exit() and a signal end the process at once, as ever; the store keeps every
 * event not retired.
 * A child forked without exec (after the first configure, or while an account exists) may
 * make only async-signal-safe calls until it ends or execs, as POSIX has it for the child of a
 * threaded process, and ends with _exit(): its exit() (or a return from main) runs the exit
 * handlers and static destructors it inherited, and while the library's handler does nothing
 * there (the child has none of its parent's threads), others may wait for good on a lock that
 * a thread of the parent held at the fork.
 *
 * Loading. The library may be loaded at run time with dlopen, and is never unloaded: dlclose
 * leaves it in the process, and a later dlopen finds it as it was and configures as before.
 * Its exit handler runs at the process's exit, not at dlclose. dlclose stops nothing: destroy
 * every account first for their threads to end and their stores to be let go. The callbacks
 * given to configure must stay loaded for as long as the library may call them: on_log, which
 * the first configure installs for the whole process, until the process ends. */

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

/* Collections. Every family takes its collection first and reports no status; `_at` answers
 * NULL when the index is not below `_len`. `_append` keeps a copy of its input and ignores a
 * text that is not valid UTF-8. Borrowed texts and bytes handed out by a collection stay
 * valid, unchanged, until the collection is destroyed, however many appends follow. */

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_signing_public_key *vumo_collection_signing_public_key_init(void);
VUMO_EXPORT void vumo_collection_signing_public_key_append(vumo_collection_signing_public_key *collection,
                                                           const vumo_signing_public_key *key);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_bytes_buffer *vumo_collection_bytes_buffer_init(void);
VUMO_EXPORT size_t vumo_collection_bytes_buffer_len(const vumo_collection_bytes_buffer *collection);
/* New (caller destroys): a copy of the element; NULL past the end. */
VUMO_EXPORT vumo_bytes_buffer *vumo_collection_bytes_buffer_at(const vumo_collection_bytes_buffer *collection,
                                                               size_t index);
VUMO_EXPORT void vumo_collection_bytes_buffer_append(vumo_collection_bytes_buffer *collection, const uint8_t *bytes,
                                                     size_t len);
VUMO_EXPORT void vumo_collection_bytes_buffer_destroy(vumo_collection_bytes_buffer *collection);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_string_buffer *vumo_collection_string_buffer_init(void);
VUMO_EXPORT size_t vumo_collection_string_buffer_len(const vumo_collection_string_buffer *collection);
/* New (caller destroys): a copy of the element; NULL past the end or when the text holds a
 * NUL byte. */
VUMO_EXPORT vumo_string_buffer *vumo_collection_string_buffer_at(const vumo_collection_string_buffer *collection,
                                                                 size_t index);
VUMO_EXPORT void vumo_collection_string_buffer_append(vumo_collection_string_buffer *collection, const char *text);
VUMO_EXPORT void vumo_collection_string_buffer_destroy(vumo_collection_string_buffer *collection);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_credential_type *vumo_collection_credential_type_init(void);
VUMO_EXPORT size_t vumo_collection_credential_type_len(const vumo_collection_credential_type *collection);
/* Borrowed: valid until the collection is destroyed; NULL past the end. */
VUMO_EXPORT const char *vumo_collection_credential_type_at(const vumo_collection_credential_type *collection,
                                                           size_t index);
/* Borrowed: the last (primary) type, valid until the collection is destroyed; NULL when empty. */
VUMO_EXPORT const char *vumo_collection_credential_type_primary(const vumo_collection_credential_type *collection);
VUMO_EXPORT void vumo_collection_credential_type_append(vumo_collection_credential_type *collection,
                                                        const char *type);
VUMO_EXPORT void vumo_collection_credential_type_destroy(vumo_collection_credential_type *collection);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_presentation_type *vumo_collection_presentation_type_init(void);
VUMO_EXPORT size_t vumo_collection_presentation_type_len(const vumo_collection_presentation_type *collection);
/* Borrowed: valid until the collection is destroyed; NULL past the end. */
VUMO_EXPORT const char *vumo_collection_presentation_type_at(const vumo_collection_presentation_type *collection,
                                                             size_t index);
VUMO_EXPORT void vumo_collection_presentation_type_append(vumo_collection_presentation_type *collection,
                                                          const char *type);
VUMO_EXPORT void vumo_collection_presentation_type_destroy(vumo_collection_presentation_type *collection);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_value_key *vumo_collection_value_key_init(void);
VUMO_EXPORT size_t vumo_collection_value_key_len(const vumo_collection_value_key *collection);
/* Borrowed: valid until the collection is destroyed; NULL past the end. */
VUMO_EXPORT const char *vumo_collection_value_key_at(const vumo_collection_value_key *collection, size_t index);
VUMO_EXPORT void vumo_collection_value_key_append(vumo_collection_value_key *collection, const char *key);
VUMO_EXPORT void vumo_collection_value_key_destroy(vumo_collection_value_key *collection);

/* New (caller destroys): an empty collection (claim fields are filled by the accessors that
 * return them). */
VUMO_EXPORT vumo_collection_credential_claim_field *vumo_collection_credential_claim_field_init(void);
VUMO_EXPORT size_t vumo_collection_credential_claim_field_len(const vumo_collection_credential_claim_field *collection);
/* Borrowed: valid until the collection is destroyed; NULL past the end. */
VUMO_EXPORT const char *vumo_collection_credential_claim_field_at(
    const vumo_collection_credential_claim_field *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_claim_field_destroy(vumo_collection_credential_claim_field *collection);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_key_value_pair *vumo_collection_key_value_pair_init(void);
VUMO_EXPORT size_t vumo_collection_key_value_pair_len(const vumo_collection_key_value_pair *collection);
/* Borrowed: the key or the value of a pair, valid until the collection is destroyed; NULL
 * past the end. */
VUMO_EXPORT const char *vumo_collection_key_value_pair_key_at(const vumo_collection_key_value_pair *collection,
                                                              size_t index);
VUMO_EXPORT const char *vumo_collection_key_value_pair_value_at(const vumo_collection_key_value_pair *collection,
                                                                size_t index);
/* Adds nothing unless both texts are valid UTF-8. */
VUMO_EXPORT void vumo_collection_key_value_pair_append(vumo_collection_key_value_pair *collection, const char *key,
                                                       const char *value);
VUMO_EXPORT void vumo_collection_key_value_pair_destroy(vumo_collection_key_value_pair *collection);

/* New (caller destroys): an empty collection (message ids are filled by the accessors that
 * return them). */
VUMO_EXPORT vumo_collection_message_id *vumo_collection_message_id_init(void);
VUMO_EXPORT size_t vumo_collection_message_id_len(const vumo_collection_message_id *collection);
/* Borrowed: the id's bytes (20 for ids made by this library), valid until the collection is
 * destroyed; NULL past the end. */
VUMO_EXPORT const uint8_t *vumo_collection_message_id_at(const vumo_collection_message_id *collection, size_t index);
VUMO_EXPORT void vumo_collection_message_id_destroy(vumo_collection_message_id *collection);

/* A scanned document: its type and its fields. Borrowed: the type, valid until the result is
 * destroyed. */
VUMO_EXPORT const char *vumo_document_scan_result_document_type(const vumo_document_scan_result *result);
/* New (caller destroys): a copy of the fields in order, on every call; NULL when a field holds
 * a NUL byte. */
VUMO_EXPORT vumo_collection_key_value_pair *vumo_document_scan_result_document_fields(
    const vumo_document_scan_result *result);
VUMO_EXPORT void vumo_document_scan_result_destroy(vumo_document_scan_result *result);

/* Keys. A key handle holds an address in byte form: normally 33 bytes, the key-type byte
 * (0 signing, 1 exchange) and the 32 key bytes. The buffer-writing functions need a buffer of
 * exactly the output length: a shorter one gives STATUS_INPUT_BUFFER_INSUFFICIENT and nothing
 * is written; a longer one receives the output in its first bytes. Nothing is NUL-terminated. */

/* New (caller destroys): a key of 33 zero bytes. */
VUMO_EXPORT vumo_signing_public_key *vumo_signing_public_key_init(void);
VUMO_EXPORT vumo_exchange_public_key *vumo_exchange_public_key_init(void);
/* New (caller destroys) in *out on STATUS_OK: a key holding a copy of all `len` bytes; 32
 * bytes or fewer give STATUS_INPUT_BUFFER_INSUFFICIENT. */
VUMO_EXPORT vumo_status vumo_exchange_public_key_from_bytes(vumo_exchange_public_key **out, const uint8_t *bytes,
                                                            size_t len);
/* New (caller destroys) in *out on STATUS_OK: the key of a 66-character hexadecimal text (either
 * case, no NUL needed). Shorter text: STATUS_INPUT_BUFFER_INSUFFICIENT; an odd length or a
 * non-hexadecimal character: STATUS_KEY_PAIR_DECODE_INVALID_DATA; a first byte other than the
 * kind's type byte: STATUS_KEY_PAIR_ALGORITHM_UNKNOWN; longer well-formed text:
 * STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH. */
VUMO_EXPORT vumo_status vumo_signing_public_key_decode(vumo_signing_public_key **out, const char *text,
                                                       size_t text_len);
VUMO_EXPORT vumo_status vumo_exchange_public_key_decode(vumo_exchange_public_key **out, const char *text,
                                                        size_t text_len);
/* Writes the key as lower-case hexadecimal, two characters per byte (66 for a 33-byte key). */
VUMO_EXPORT vumo_status vumo_signing_public_key_encode(const vumo_signing_public_key *key, char *buffer,
                                                       size_t buffer_len);
VUMO_EXPORT vumo_status vumo_exchange_public_key_encode(const vumo_exchange_public_key *key, char *buffer,
                                                        size_t buffer_len);
/* Copies the key's bytes into `buffer`. */
VUMO_EXPORT vumo_status vumo_exchange_public_key_as_bytes(const vumo_exchange_public_key *key, uint8_t *buffer,
                                                          size_t buffer_len);
/* True when both keys have the same length and the same bytes. */
VUMO_EXPORT bool vumo_signing_public_key_matches(const vumo_signing_public_key *a, const vumo_signing_public_key *b);
/* True only for a valid 64-byte detached Ed25519 signature of the message by the key's 32 key
 * bytes; anything else (another length included) gives false. */
VUMO_EXPORT bool vumo_signing_public_key_verify(const vumo_signing_public_key *key, const uint8_t *message,
                                                size_t message_len, const uint8_t *signature, size_t signature_len);
/* Seals the message to the key as an anonymous sealed box (fresh each call) of
 * `message_len` + 48 bytes into `output`. A key that yields no shared secret gives
 * STATUS_KEY_PAIR_CONVERSION_FAILED and writes nothing. */
VUMO_EXPORT vumo_status vumo_exchange_public_key_seal_anonymous(const vumo_exchange_public_key *key,
                                                                const uint8_t *message, size_t message_len,
                                                                uint8_t *output, size_t output_len);
VUMO_EXPORT void vumo_exchange_public_key_destroy(vumo_exchange_public_key *key);

/* Byte buffers. New (caller destroys): a buffer holding a copy of the bytes. */
VUMO_EXPORT vumo_bytes_buffer *vumo_bytes_buffer_create(const uint8_t *bytes, size_t len);
/* Borrowed: the bytes, valid until the buffer is destroyed (not to be read when the length
 * is 0). */
VUMO_EXPORT const uint8_t *vumo_bytes_buffer_buf(const vumo_bytes_buffer *buffer);
VUMO_EXPORT size_t vumo_bytes_buffer_len(const vumo_bytes_buffer *buffer);
VUMO_EXPORT void vumo_bytes_buffer_destroy(vumo_bytes_buffer *buffer);

/* File encryption: the source file is encrypted into a new destination file (an existing
 * destination gives STATUS_STORAGE_CANT_OPEN and is left alone) under a fresh AES-256-GCM key,
 * in chunks of 4096 bytes. The 39-byte key record (7-byte nonce prefix, 32-byte key) is
 * written to `key_record` only on STATUS_OK. Paths are NUL-terminated UTF-8 (else
 * STATUS_PARAMETER_INVALID_UTF8); read, write and authentication failures give
 * STATUS_STORAGE_IO_ERROR. */
VUMO_EXPORT size_t vumo_crypto_aes_gcm_encrypt_file_key_length(void);
VUMO_EXPORT vumo_status vumo_crypto_aes_gcm_encrypt_file(const char *source_path, const char *destination_path,
                                                         uint8_t *key_record);
/* The decrypted file is created readable by its owner only, and removed again when
 * decryption fails, so no unauthenticated plaintext is left behind. */
VUMO_EXPORT vumo_status vumo_crypto_aes_gcm_decrypt_file(const char *source_path, const char *destination_path,
                                                         const uint8_t *key_record);
/* Writes the 32-byte SHA3-256 digest of the data into `digest`. */
VUMO_EXPORT void vumo_crypto_sha3_256(const uint8_t *data, size_t len, uint8_t *digest);
/* Writes 20 fresh random bytes into `buffer`. */
VUMO_EXPORT void vumo_crypto_random_id(uint8_t *buffer);
/* Fills `buffer` with `len` random bytes. */
VUMO_EXPORT void vumo_crypto_random_bytes(uint8_t *buffer, size_t len);

/* Objects. New (caller destroys) in *out on STATUS_OK: an object holding copies of the mime
 * type and the data, with the SHA3-256 of the data as its hash and no id or key yet. A mime
 * type that is not UTF-8: STATUS_PARAMETER_INVALID_UTF8. */
VUMO_EXPORT vumo_status vumo_object_create(vumo_object **out, const char *mime, const uint8_t *data,
                                           uintptr_t data_len);
/* Borrowed, valid until the object is destroyed or that field is replaced: the id (32 bytes),
 * hash (32 bytes) and key (44 bytes); NULL when absent or of another length. */
VUMO_EXPORT const uint8_t *vumo_object_id(const vumo_object *object);
VUMO_EXPORT const uint8_t *vumo_object_hash(const vumo_object *object);
VUMO_EXPORT const uint8_t *vumo_object_key(const vumo_object *object);
/* Borrowed: the mime type, valid until the object is destroyed. */
VUMO_EXPORT const char *vumo_object_mime(const vumo_object *object);
/* Borrowed: the data, NULL (and length 0) when absent. */
VUMO_EXPORT const uint8_t *vumo_object_data_buf(const vumo_object *object);
VUMO_EXPORT uintptr_t vumo_object_data_len(const vumo_object *object);
VUMO_EXPORT void vumo_object_destroy(vumo_object *object);

/* New (caller destroys): an empty collection (objects are filled by the accessors that return
 * them). */
VUMO_EXPORT vumo_collection_object *vumo_collection_object_init(void);
VUMO_EXPORT size_t vumo_collection_object_len(const vumo_collection_object *collection);
/* New (caller destroys): a copy of the object; NULL past the end. */
VUMO_EXPORT vumo_object *vumo_collection_object_at(const vumo_collection_object *collection, size_t index);
VUMO_EXPORT void vumo_collection_object_destroy(vumo_collection_object *collection);

/* Platform attestation and push. */
VUMO_EXPORT vumo_platform_attestation_type vumo_platform_attestation_integrity_type(
    const vumo_platform_attestation *attestation);
/* New (caller destroys): a copy of the application address. */
VUMO_EXPORT vumo_signing_public_key *vumo_platform_attestation_application_address(
    const vumo_platform_attestation *attestation);
/* Borrowed: the platform's token, valid until the attestation is destroyed. */
VUMO_EXPORT const uint8_t *vumo_platform_attestation_integrity_token_buf(const vumo_platform_attestation *attestation);
VUMO_EXPORT size_t vumo_platform_attestation_integrity_token_len(const vumo_platform_attestation *attestation);
/* New (caller destroys): a push registration holding copies of the address and the device
 * token; NULL when the token is not valid UTF-8. */
VUMO_EXPORT vumo_platform_push *vumo_platform_push_fcm(const vumo_signing_public_key *address,
                                                       const char *device_token);
VUMO_EXPORT vumo_platform_push *vumo_platform_push_apns(const vumo_signing_public_key *address,
                                                        const char *device_token);
VUMO_EXPORT void vumo_platform_push_destroy(vumo_platform_push *push);

/* Network time: Unix seconds (UTC) of the process-wide network clock. The correction against
 * the NTP server is off at start; switching it takes effect at the clock's next measurement. */
VUMO_EXPORT int64_t vumo_ntp_now(void);
VUMO_EXPORT void vumo_ntp_enable(void);
VUMO_EXPORT void vumo_ntp_disable(void);

/* Tokens. New (caller destroys) in *out on STATUS_OK: a token holding a copy of all bytes.
 * Only the version (first byte 1, else STATUS_TOKEN_VERSION_INVALID) and the type (second byte
 * 1 to 6, else STATUS_TOKEN_TYPE_INVALID) are checked. */
VUMO_EXPORT vumo_status vumo_token_decode(const uint8_t *bytes, size_t len, vumo_token **out);
VUMO_EXPORT void vumo_token_destroy(vumo_token *token);
VUMO_EXPORT size_t vumo_collection_token_len(const vumo_collection_token *collection);
/* New (caller destroys): a copy of the token; NULL past the end. */
VUMO_EXPORT vumo_token *vumo_collection_token_at(const vumo_collection_token *collection, size_t index);
VUMO_EXPORT void vumo_collection_token_destroy(vumo_collection_token *collection);

/* [end of section values-basic] */

/* ---- Message contents: kinds, builders and readers; chat, receipt, introduction, credential, discovery, account pairing and signing contents ---- */
/* [section values-content] */
typedef struct vumo_message_content_chat vumo_message_content_chat;
typedef struct vumo_message_content_receipt vumo_message_content_receipt;
typedef struct vumo_message_content_credential vumo_message_content_credential;
typedef struct vumo_message_content_introduction vumo_message_content_introduction;
typedef struct vumo_message_content_discovery_request vumo_message_content_discovery_request;
typedef struct vumo_message_content_discovery_response vumo_message_content_discovery_response;
typedef struct vumo_message_content_account_pairing_request vumo_message_content_account_pairing_request;
typedef struct vumo_message_content_account_pairing_response vumo_message_content_account_pairing_response;
typedef struct vumo_message_content_signing_request vumo_message_content_signing_request;
typedef struct vumo_message_content_signing_response vumo_message_content_signing_response;
typedef struct vumo_message_content_credential_verification_request vumo_message_content_credential_verification_request;
typedef struct vumo_message_content_credential_verification_response vumo_message_content_credential_verification_response;
typedef struct vumo_message_content_credential_presentation_request vumo_message_content_credential_presentation_request;
typedef struct vumo_message_content_credential_presentation_response vumo_message_content_credential_presentation_response;
typedef struct vumo_message_content_chat_builder vumo_message_content_chat_builder;
typedef struct vumo_message_content_receipt_builder vumo_message_content_receipt_builder;
typedef struct vumo_message_content_introduction_builder vumo_message_content_introduction_builder;
typedef struct vumo_message_content_credential_builder vumo_message_content_credential_builder;
typedef struct vumo_message_content_discovery_request_builder vumo_message_content_discovery_request_builder;
typedef struct vumo_message_content_discovery_response_builder vumo_message_content_discovery_response_builder;
typedef struct vumo_message_content_account_pairing_request_builder vumo_message_content_account_pairing_request_builder;
typedef struct vumo_message_content_account_pairing_response_builder vumo_message_content_account_pairing_response_builder;
typedef struct vumo_message_content_signing_request_builder vumo_message_content_signing_request_builder;
typedef struct vumo_message_content_signing_response_builder vumo_message_content_signing_response_builder;
typedef struct vumo_message_content_signing_payload vumo_message_content_signing_payload;
typedef struct vumo_message_content_signing_payload_identity_document_operation vumo_message_content_signing_payload_identity_document_operation;
typedef struct vumo_collection_message_content_signing_payload vumo_collection_message_content_signing_payload;

/* The status of every response content: the wire value plus one; 0 is never written. */
typedef enum vumo_message_response_status {
  RESPONSE_STATUS_UNKNOWN = 0,
  RESPONSE_STATUS_OK = 1,
  RESPONSE_STATUS_ACCEPTED = 2,
  RESPONSE_STATUS_CREATED = 3,
  RESPONSE_STATUS_BAD_REQUEST = 4,
  RESPONSE_STATUS_UNAUTHORIZED = 5,
  RESPONSE_STATUS_FORBIDDEN = 6,
  RESPONSE_STATUS_NOT_FOUND = 7,
  RESPONSE_STATUS_NOT_ACCEPTABLE = 8,
  RESPONSE_STATUS_CONFLICT = 9
} vumo_message_response_status;

typedef enum vumo_message_content_signing_payload_type {
  SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION = 0
} vumo_message_content_signing_payload_type;

/* -- any content -- */
VUMO_EXPORT vumo_message_content_type vumo_message_content_type_of(const vumo_message_content *content);
/* Borrowed: the 20-byte id, valid until the content is destroyed; NULL when the id is not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_id(const vumo_message_content *content);
VUMO_EXPORT void vumo_message_content_destroy(vumo_message_content *content);
/* New (caller destroys) in *out on STATUS_OK; STATUS_MESSAGE_CONTENT_UNKNOWN for another kind. */
VUMO_EXPORT vumo_status vumo_message_content_as_chat(const vumo_message_content *content, vumo_message_content_chat **out);
VUMO_EXPORT vumo_status vumo_message_content_as_receipt(const vumo_message_content *content, vumo_message_content_receipt **out);
VUMO_EXPORT vumo_status vumo_message_content_as_credential(const vumo_message_content *content, vumo_message_content_credential **out);
VUMO_EXPORT vumo_status vumo_message_content_as_introduction(const vumo_message_content *content, vumo_message_content_introduction **out);
VUMO_EXPORT vumo_status vumo_message_content_as_discovery_request(const vumo_message_content *content, vumo_message_content_discovery_request **out);
VUMO_EXPORT vumo_status vumo_message_content_as_discovery_response(const vumo_message_content *content, vumo_message_content_discovery_response **out);
VUMO_EXPORT vumo_status vumo_message_content_as_account_pairing_request(const vumo_message_content *content, vumo_message_content_account_pairing_request **out);
VUMO_EXPORT vumo_status vumo_message_content_as_account_pairing_response(const vumo_message_content *content, vumo_message_content_account_pairing_response **out);
VUMO_EXPORT vumo_status vumo_message_content_as_credential_verification_request(const vumo_message_content *content, vumo_message_content_credential_verification_request **out);
VUMO_EXPORT vumo_status vumo_message_content_as_credential_verification_response(const vumo_message_content *content, vumo_message_content_credential_verification_response **out);
VUMO_EXPORT vumo_status vumo_message_content_as_credential_presentation_request(const vumo_message_content *content, vumo_message_content_credential_presentation_request **out);
VUMO_EXPORT vumo_status vumo_message_content_as_credential_presentation_response(const vumo_message_content *content, vumo_message_content_credential_presentation_response **out);
VUMO_EXPORT vumo_status vumo_message_content_as_signing_request(const vumo_message_content *content, vumo_message_content_signing_request **out);
VUMO_EXPORT vumo_status vumo_message_content_as_signing_response(const vumo_message_content *content, vumo_message_content_signing_response **out);

/* New (caller destroys): a deep copy. */
VUMO_EXPORT vumo_key_package *vumo_key_package_clone(const vumo_key_package *key_package);
/* New (caller destroys): a deep copy. */
VUMO_EXPORT vumo_welcome *vumo_welcome_clone(const vumo_welcome *welcome);

/* Builders: _init is New (caller destroys with _builder_destroy); setters copy their input;
 * _finish writes a New content (caller destroys) to *out on STATUS_OK and leaves the builder as it was. */

/* -- chat -- */
VUMO_EXPORT vumo_message_content_chat_builder *vumo_message_content_chat_builder_init(void);
VUMO_EXPORT void vumo_message_content_chat_builder_message(vumo_message_content_chat_builder *builder, const char *message);
VUMO_EXPORT void vumo_message_content_chat_builder_attach(vumo_message_content_chat_builder *builder, const vumo_object *object);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_chat_builder_reference(vumo_message_content_chat_builder *builder, const uint8_t *message_id);
VUMO_EXPORT vumo_status vumo_message_content_chat_builder_finish(const vumo_message_content_chat_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_chat_builder_destroy(vumo_message_content_chat_builder *builder);
/* Borrowed: valid until the chat is destroyed; NULL when the message holds a NUL byte. */
VUMO_EXPORT const char *vumo_message_content_chat_message(const vumo_message_content_chat *chat);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_object *vumo_message_content_chat_attachments(const vumo_message_content_chat *chat);
/* Borrowed: the 20-byte id, valid until the chat is destroyed; NULL when it refers to nothing. */
VUMO_EXPORT const uint8_t *vumo_message_content_chat_referencing(const vumo_message_content_chat *chat);
VUMO_EXPORT void vumo_message_content_chat_destroy(vumo_message_content_chat *chat);

/* -- receipt -- */
VUMO_EXPORT vumo_message_content_receipt_builder *vumo_message_content_receipt_builder_init(void);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_receipt_builder_delivered(vumo_message_content_receipt_builder *builder, const uint8_t *message_id);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_receipt_builder_read(vumo_message_content_receipt_builder *builder, const uint8_t *message_id);
VUMO_EXPORT vumo_status vumo_message_content_receipt_builder_finish(const vumo_message_content_receipt_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_receipt_builder_destroy(vumo_message_content_receipt_builder *builder);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_message_id *vumo_message_content_receipt_delivered(const vumo_message_content_receipt *receipt);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_message_id *vumo_message_content_receipt_read(const vumo_message_content_receipt *receipt);
VUMO_EXPORT void vumo_message_content_receipt_destroy(vumo_message_content_receipt *receipt);

/* -- introduction -- */
VUMO_EXPORT vumo_message_content_introduction_builder *vumo_message_content_introduction_builder_init(void);
VUMO_EXPORT void vumo_message_content_introduction_builder_document_address(vumo_message_content_introduction_builder *builder, const vumo_signing_public_key *address);
VUMO_EXPORT void vumo_message_content_introduction_builder_presentation(vumo_message_content_introduction_builder *builder, const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_message_content_introduction_builder_asset(vumo_message_content_introduction_builder *builder, const vumo_object *asset);
VUMO_EXPORT void vumo_message_content_introduction_builder_token(vumo_message_content_introduction_builder *builder, const vumo_token *token);
VUMO_EXPORT vumo_status vumo_message_content_introduction_builder_finish(const vumo_message_content_introduction_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_introduction_builder_destroy(vumo_message_content_introduction_builder *builder);
/* New (caller destroys); NULL when fewer than 33 bytes are held. */
VUMO_EXPORT vumo_signing_public_key *vumo_message_content_introduction_document_address(const vumo_message_content_introduction *introduction);
/* New (caller destroys); NULL when a presentation does not parse. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_introduction_presentations(const vumo_message_content_introduction *introduction);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_object *vumo_message_content_introduction_assets(const vumo_message_content_introduction *introduction);
/* New (caller destroys) in *out on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_message_content_introduction_tokens(const vumo_message_content_introduction *introduction, vumo_collection_token **out);
VUMO_EXPORT void vumo_message_content_introduction_destroy(vumo_message_content_introduction *introduction);

/* -- credential -- */
VUMO_EXPORT vumo_message_content_credential_builder *vumo_message_content_credential_builder_init(void);
VUMO_EXPORT void vumo_message_content_credential_builder_verifiable_presentation(vumo_message_content_credential_builder *builder, const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_message_content_credential_builder_verifiable_credential(vumo_message_content_credential_builder *builder, const vumo_verifiable_credential *credential);
VUMO_EXPORT void vumo_message_content_credential_builder_asset(vumo_message_content_credential_builder *builder, const vumo_object *asset);
VUMO_EXPORT vumo_status vumo_message_content_credential_builder_finish(const vumo_message_content_credential_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_credential_builder_destroy(vumo_message_content_credential_builder *builder);
/* New (caller destroys); NULL when a presentation does not parse. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_credential_verifiable_presentations(const vumo_message_content_credential *credential);
/* New (caller destroys); NULL when a credential does not parse. */
VUMO_EXPORT vumo_collection_verifiable_credential *vumo_message_content_credential_verifiable_credentials(const vumo_message_content_credential *credential);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_object *vumo_message_content_credential_assets(const vumo_message_content_credential *credential);
VUMO_EXPORT void vumo_message_content_credential_destroy(vumo_message_content_credential *credential);

/* -- discovery request and response -- */
VUMO_EXPORT vumo_message_content_discovery_request_builder *vumo_message_content_discovery_request_builder_init(void);
VUMO_EXPORT void vumo_message_content_discovery_request_builder_key_package(vumo_message_content_discovery_request_builder *builder, const vumo_key_package *key_package);
VUMO_EXPORT void vumo_message_content_discovery_request_builder_expires(vumo_message_content_discovery_request_builder *builder, int64_t expires);
VUMO_EXPORT vumo_status vumo_message_content_discovery_request_builder_finish(const vumo_message_content_discovery_request_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_discovery_request_builder_destroy(vumo_message_content_discovery_request_builder *builder);
/* New (caller destroys); NULL when the sender address is shorter than 33 bytes. */
VUMO_EXPORT vumo_key_package *vumo_message_content_discovery_request_key_package(const vumo_message_content_discovery_request *request);
/* New (caller destroys); NULL when shorter than 33 bytes. */
VUMO_EXPORT vumo_signing_public_key *vumo_message_content_discovery_request_from_address(const vumo_message_content_discovery_request *request);
VUMO_EXPORT int64_t vumo_message_content_discovery_request_expires(const vumo_message_content_discovery_request *request);
VUMO_EXPORT void vumo_message_content_discovery_request_destroy(vumo_message_content_discovery_request *request);

VUMO_EXPORT vumo_message_content_discovery_response_builder *vumo_message_content_discovery_response_builder_init(void);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_discovery_response_builder_response_to(vumo_message_content_discovery_response_builder *builder, const uint8_t *message_id);
VUMO_EXPORT void vumo_message_content_discovery_response_builder_status(vumo_message_content_discovery_response_builder *builder, vumo_message_response_status status);
VUMO_EXPORT void vumo_message_content_discovery_response_builder_error_message(vumo_message_content_discovery_response_builder *builder, const char *error_message);
VUMO_EXPORT vumo_status vumo_message_content_discovery_response_builder_finish(const vumo_message_content_discovery_response_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_discovery_response_builder_destroy(vumo_message_content_discovery_response_builder *builder);
/* Borrowed: the 20-byte id, valid until the response is destroyed; NULL when not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_discovery_response_response_to(const vumo_message_content_discovery_response *response);
VUMO_EXPORT vumo_message_response_status vumo_message_content_discovery_response_status(const vumo_message_content_discovery_response *response);
/* Borrowed: valid until the response is destroyed; NULL when there is none. */
VUMO_EXPORT const char *vumo_message_content_discovery_response_error_message(const vumo_message_content_discovery_response *response);
VUMO_EXPORT void vumo_message_content_discovery_response_destroy(vumo_message_content_discovery_response *response);

/* -- account pairing request and response -- */
VUMO_EXPORT vumo_message_content_account_pairing_request_builder *vumo_message_content_account_pairing_request_builder_init(void);
VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_address(vumo_message_content_account_pairing_request_builder *builder, const vumo_signing_public_key *address);
/* Adds the role bits to those set before. */
VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_roles(vumo_message_content_account_pairing_request_builder *builder, vumo_identity_key_role roles);
VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_expires(vumo_message_content_account_pairing_request_builder *builder, int64_t expires);
VUMO_EXPORT vumo_status vumo_message_content_account_pairing_request_builder_finish(const vumo_message_content_account_pairing_request_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_account_pairing_request_builder_destroy(vumo_message_content_account_pairing_request_builder *builder);
/* New (caller destroys); NULL when shorter than 33 bytes. */
VUMO_EXPORT vumo_signing_public_key *vumo_message_content_account_pairing_request_address(const vumo_message_content_account_pairing_request *request);
VUMO_EXPORT vumo_identity_key_role vumo_message_content_account_pairing_request_roles(const vumo_message_content_account_pairing_request *request);
VUMO_EXPORT int64_t vumo_message_content_account_pairing_request_expires(const vumo_message_content_account_pairing_request *request);
VUMO_EXPORT void vumo_message_content_account_pairing_request_destroy(vumo_message_content_account_pairing_request *request);

VUMO_EXPORT vumo_message_content_account_pairing_response_builder *vumo_message_content_account_pairing_response_builder_init(void);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_response_to(vumo_message_content_account_pairing_response_builder *builder, const uint8_t *message_id);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_status(vumo_message_content_account_pairing_response_builder *builder, vumo_message_response_status status);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_error_message(vumo_message_content_account_pairing_response_builder *builder, const char *error_message);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_document_address(vumo_message_content_account_pairing_response_builder *builder, const vumo_signing_public_key *address);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_operation(vumo_message_content_account_pairing_response_builder *builder, const vumo_identity_operation *operation);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_presentation(vumo_message_content_account_pairing_response_builder *builder, const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_asset(vumo_message_content_account_pairing_response_builder *builder, const vumo_object *asset);
VUMO_EXPORT vumo_status vumo_message_content_account_pairing_response_builder_finish(const vumo_message_content_account_pairing_response_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_account_pairing_response_builder_destroy(vumo_message_content_account_pairing_response_builder *builder);
/* Borrowed: the 20-byte id, valid until the response is destroyed; NULL when not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_account_pairing_response_response_to(const vumo_message_content_account_pairing_response *response);
VUMO_EXPORT vumo_message_response_status vumo_message_content_account_pairing_response_status(const vumo_message_content_account_pairing_response *response);
/* Borrowed: valid until the response is destroyed; NULL when there is none. */
VUMO_EXPORT const char *vumo_message_content_account_pairing_response_error_message(const vumo_message_content_account_pairing_response *response);
/* New (caller destroys); NULL when shorter than 33 bytes. */
VUMO_EXPORT vumo_signing_public_key *vumo_message_content_account_pairing_response_document_address(const vumo_message_content_account_pairing_response *response);
/* New (caller destroys); NULL when the operation does not decode for the document address. */
VUMO_EXPORT vumo_identity_operation *vumo_message_content_account_pairing_response_operation(const vumo_message_content_account_pairing_response *response);
/* New (caller destroys); NULL when a presentation does not parse. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_account_pairing_response_presentations(const vumo_message_content_account_pairing_response *response);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_object *vumo_message_content_account_pairing_response_assets(const vumo_message_content_account_pairing_response *response);
VUMO_EXPORT void vumo_message_content_account_pairing_response_destroy(vumo_message_content_account_pairing_response *response);

/* -- signing payloads -- */
/* New (caller destroys). */
VUMO_EXPORT vumo_message_content_signing_payload *vumo_message_content_signing_payload_identity_document_operation_init(const vumo_signing_public_key *document_address, const vumo_identity_operation *operation);
VUMO_EXPORT vumo_message_content_signing_payload_type vumo_message_content_signing_payload_type_of(const vumo_message_content_signing_payload *payload);
/* New (caller destroys) in *out; always STATUS_OK. */
VUMO_EXPORT vumo_status vumo_message_content_signing_payload_as_identity_document_operation(const vumo_message_content_signing_payload *payload, vumo_message_content_signing_payload_identity_document_operation **out);
/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_message_content_signing_payload_identity_document_operation_document_address(const vumo_message_content_signing_payload_identity_document_operation *payload);
/* New (caller destroys). */
VUMO_EXPORT vumo_identity_operation *vumo_message_content_signing_payload_identity_document_operation_operation(const vumo_message_content_signing_payload_identity_document_operation *payload);
VUMO_EXPORT void vumo_message_content_signing_payload_destroy(vumo_message_content_signing_payload *payload);
VUMO_EXPORT void vumo_message_content_signing_payload_identity_document_operation_destroy(vumo_message_content_signing_payload_identity_document_operation *payload);
VUMO_EXPORT size_t vumo_collection_message_content_signing_payload_len(const vumo_collection_message_content_signing_payload *collection);
/* New (caller destroys): a copy of the element at `index`; NULL past the end. */
VUMO_EXPORT vumo_message_content_signing_payload *vumo_collection_message_content_signing_payload_at(const vumo_collection_message_content_signing_payload *collection, size_t index);
VUMO_EXPORT void vumo_collection_message_content_signing_payload_destroy(vumo_collection_message_content_signing_payload *collection);

/* -- signing request and response -- */
VUMO_EXPORT vumo_message_content_signing_request_builder *vumo_message_content_signing_request_builder_init(void);
VUMO_EXPORT void vumo_message_content_signing_request_builder_payload(vumo_message_content_signing_request_builder *builder, const vumo_message_content_signing_payload *payload);
VUMO_EXPORT void vumo_message_content_signing_request_builder_requires_liveness(vumo_message_content_signing_request_builder *builder);
VUMO_EXPORT void vumo_message_content_signing_request_builder_expires(vumo_message_content_signing_request_builder *builder, int64_t expires);
VUMO_EXPORT vumo_status vumo_message_content_signing_request_builder_finish(const vumo_message_content_signing_request_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_signing_request_builder_destroy(vumo_message_content_signing_request_builder *builder);
/* New (caller destroys) in *out on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_message_content_signing_request_payloads(const vumo_message_content_signing_request *request, vumo_collection_message_content_signing_payload **out);
VUMO_EXPORT bool vumo_message_content_signing_request_requires_liveness(const vumo_message_content_signing_request *request);
VUMO_EXPORT int64_t vumo_message_content_signing_request_expires(const vumo_message_content_signing_request *request);
VUMO_EXPORT void vumo_message_content_signing_request_destroy(vumo_message_content_signing_request *request);

VUMO_EXPORT vumo_message_content_signing_response_builder *vumo_message_content_signing_response_builder_init(void);
/* Copies 20 bytes. */
VUMO_EXPORT void vumo_message_content_signing_response_builder_response_to(vumo_message_content_signing_response_builder *builder, const uint8_t *message_id);
VUMO_EXPORT void vumo_message_content_signing_response_builder_status(vumo_message_content_signing_response_builder *builder, vumo_message_response_status status);
VUMO_EXPORT void vumo_message_content_signing_response_builder_error_message(vumo_message_content_signing_response_builder *builder, const char *error_message);
/* Copies the payload and the keys that are to sign it. */
VUMO_EXPORT void vumo_message_content_signing_response_builder_payload(vumo_message_content_signing_response_builder *builder, const vumo_message_content_signing_payload *payload, const vumo_collection_signing_public_key *signers);
VUMO_EXPORT void vumo_message_content_signing_response_builder_presentation(vumo_message_content_signing_response_builder *builder, const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_message_content_signing_response_builder_asset(vumo_message_content_signing_response_builder *builder, const vumo_object *asset);
VUMO_EXPORT vumo_status vumo_message_content_signing_response_builder_finish(const vumo_message_content_signing_response_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_signing_response_builder_destroy(vumo_message_content_signing_response_builder *builder);
/* New (caller destroys) in *out on STATUS_OK: the signed payloads as received. */
VUMO_EXPORT vumo_status vumo_message_content_signing_response_payloads(const vumo_message_content_signing_response *response, vumo_collection_message_content_signing_payload **out);
/* New (caller destroys); NULL when a presentation does not parse. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_signing_response_presentations(const vumo_message_content_signing_response *response);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_object *vumo_message_content_signing_response_assets(const vumo_message_content_signing_response *response);
/* Borrowed: the 20-byte id, valid until the response is destroyed; NULL when not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_signing_response_response_to(const vumo_message_content_signing_response *response);
VUMO_EXPORT vumo_message_response_status vumo_message_content_signing_response_status(const vumo_message_content_signing_response *response);
/* Borrowed: valid until the response is destroyed; NULL when there is none. */
VUMO_EXPORT const char *vumo_message_content_signing_response_error_message(const vumo_message_content_signing_response *response);
VUMO_EXPORT void vumo_message_content_signing_response_destroy(vumo_message_content_signing_response *response);

/* [end of section values-content] */

/* ---- Presentation and verification request and response contents, content summaries, parameter values, anonymous messages, envelopes and group events ---- */
/* [section values-content2] */
typedef struct vumo_anonymous_message vumo_anonymous_message;
typedef struct vumo_message_content_credential_presentation_request_builder vumo_message_content_credential_presentation_request_builder;
typedef struct vumo_message_content_credential_presentation_response_builder vumo_message_content_credential_presentation_response_builder;
typedef struct vumo_message_content_credential_verification_request_builder vumo_message_content_credential_verification_request_builder;
typedef struct vumo_message_content_credential_verification_response_builder vumo_message_content_credential_verification_response_builder;
typedef struct vumo_credential_presentation_detail vumo_credential_presentation_detail;
typedef struct vumo_credential_presentation_detail_parameter vumo_credential_presentation_detail_parameter;
typedef struct vumo_credential_verification_evidence vumo_credential_verification_evidence;
typedef struct vumo_credential_verification_parameter vumo_credential_verification_parameter;
typedef struct vumo_collection_credential_presentation_detail vumo_collection_credential_presentation_detail;
typedef struct vumo_collection_credential_presentation_detail_parameter vumo_collection_credential_presentation_detail_parameter;
typedef struct vumo_collection_credential_verification_evidence vumo_collection_credential_verification_evidence;
typedef struct vumo_collection_credential_verification_parameter vumo_collection_credential_verification_parameter;

/* How a claim is compared with a detail parameter's value. OPERATOR_UNKNOWN is what a
 * parameter reads as when it holds a number that names no operator. */
typedef enum vumo_comparison_operator {
  OPERATOR_EQUALS = 0,
  OPERATOR_NOT_EQUALS = 1,
  OPERATOR_GREATER_THAN = 2,
  OPERATOR_GREATER_THAN_OR_EQUALS = 3,
  OPERATOR_LESS_THAN = 4,
  OPERATOR_LESS_THAN_OR_EQUALS = 5,
  OPERATOR_UNKNOWN = 255
} vumo_comparison_operator;

typedef enum vumo_qr_code_encoding {
  QR_SVG = 0,
  QR_UNICODE = 1
} vumo_qr_code_encoding;

typedef enum vumo_message_content_summary_description_type {
  CONTENT_SUMMARY_DESCRIPTION_UNKNOWN = 0,
  CONTENT_SUMMARY_DESCRIPTION_CHAT_MESSAGE = 1,
  CONTENT_SUMMARY_DESCRIPTION_CHAT_REFERENCE = 2,
  CONTENT_SUMMARY_DESCRIPTION_CHAT_ATTACHMENT = 3,
  CONTENT_SUMMARY_DESCRIPTION_CREDENTIAL = 4,
  CONTENT_SUMMARY_DESCRIPTION_PRESENTATION = 5,
  CONTENT_SUMMARY_DESCRIPTION_ASSET = 6,
  CONTENT_SUMMARY_DESCRIPTION_SIGNATURE = 7
} vumo_message_content_summary_description_type;

typedef enum vumo_message_content_parameter_value_type {
  PARAMETER_VALUE_BYTES = 0,
  PARAMETER_VALUE_STRING = 1,
  PARAMETER_VALUE_BOOL = 2,
  PARAMETER_VALUE_INT8 = 3,
  PARAMETER_VALUE_INT16 = 4,
  PARAMETER_VALUE_INT32 = 5,
  PARAMETER_VALUE_INT64 = 6,
  PARAMETER_VALUE_UINT8 = 7,
  PARAMETER_VALUE_UINT16 = 8,
  PARAMETER_VALUE_UINT32 = 9,
  PARAMETER_VALUE_UINT64 = 10,
  PARAMETER_VALUE_FLOAT32 = 11,
  PARAMETER_VALUE_FLOAT64 = 12,
  PARAMETER_VALUE_ARRAY_BYTES = 13,
  PARAMETER_VALUE_ARRAY_STRING = 14
} vumo_message_content_parameter_value_type;

/* Builders copy what their setters are given and ignore text that is not UTF-8. A finish
 * leaves the builder unchanged and writes *out only on STATUS_OK: a new content (caller
 * destroys) with a fresh 20-byte id, issued at the network time. Request builders start with
 * an expiry 3600 s after their creation. Ids given to setters are read as 20 bytes. */

/* ---- Credential presentation request ---- */
/* New (caller destroys). */
VUMO_EXPORT vumo_message_content_credential_presentation_request_builder *vumo_message_content_credential_presentation_request_builder_init(void);
/* Replaces the presentation types. */
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_presentation_type(vumo_message_content_credential_presentation_request_builder *builder, const vumo_collection_presentation_type *types);
/* Appends one detail: the credential types and the conditions on their claims. */
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_details(vumo_message_content_credential_presentation_request_builder *builder, const vumo_collection_credential_type *credential_types, const vumo_collection_credential_presentation_detail_parameter *parameters);
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_proof(vumo_message_content_credential_presentation_request_builder *builder, const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_expires(vumo_message_content_credential_presentation_request_builder *builder, int64_t expires);
/* STATUS_PRESENTATION_ENCODING_INVALID when a proof cannot be written. */
VUMO_EXPORT vumo_status vumo_message_content_credential_presentation_request_builder_finish(const vumo_message_content_credential_presentation_request_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_credential_presentation_request_builder_destroy(vumo_message_content_credential_presentation_request_builder *builder);

/* Readers of a decoded presentation request. New (caller destroys). */
VUMO_EXPORT vumo_collection_presentation_type *vumo_message_content_credential_presentation_request_presentation_type(const vumo_message_content_credential_presentation_request *request);
/* New (caller destroys); NULL when a detail's subject does not read. */
VUMO_EXPORT vumo_collection_credential_presentation_detail *vumo_message_content_credential_presentation_request_details(const vumo_message_content_credential_presentation_request *request);
/* New (caller destroys); NULL when a proof does not read as a verifiable presentation. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_credential_presentation_request_proof(const vumo_message_content_credential_presentation_request *request);
VUMO_EXPORT int64_t vumo_message_content_credential_presentation_request_expires(const vumo_message_content_credential_presentation_request *request);
VUMO_EXPORT void vumo_message_content_credential_presentation_request_destroy(vumo_message_content_credential_presentation_request *request);

/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_presentation_detail_credential_type(const vumo_credential_presentation_detail *detail);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_presentation_detail_parameter *vumo_credential_presentation_detail_parameters(const vumo_credential_presentation_detail *detail);
VUMO_EXPORT void vumo_credential_presentation_detail_destroy(vumo_credential_presentation_detail *detail);

/* New (caller destroys); NULL when either text is not UTF-8. The operator is kept in one byte. */
VUMO_EXPORT vumo_credential_presentation_detail_parameter *vumo_credential_presentation_detail_parameter_init(vumo_comparison_operator comparison_operator, const char *claim_field, const char *claim_value);
/* OPERATOR_UNKNOWN when the parameter holds a number that names no operator. */
VUMO_EXPORT vumo_comparison_operator vumo_credential_presentation_detail_parameter_comparison_operator(const vumo_credential_presentation_detail_parameter *parameter);
/* New (caller destroys); NULL when the text holds a NUL byte. */
VUMO_EXPORT vumo_string_buffer *vumo_credential_presentation_detail_parameter_claim_field(const vumo_credential_presentation_detail_parameter *parameter);
/* New (caller destroys); NULL when the text holds a NUL byte. */
VUMO_EXPORT vumo_string_buffer *vumo_credential_presentation_detail_parameter_claim_value(const vumo_credential_presentation_detail_parameter *parameter);
VUMO_EXPORT void vumo_credential_presentation_detail_parameter_destroy(vumo_credential_presentation_detail_parameter *parameter);

/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_presentation_detail_parameter *vumo_collection_credential_presentation_detail_parameter_init(void);
VUMO_EXPORT size_t vumo_collection_credential_presentation_detail_parameter_len(const vumo_collection_credential_presentation_detail_parameter *collection);
/* New (caller destroys): a copy; NULL past the end. */
VUMO_EXPORT vumo_credential_presentation_detail_parameter *vumo_collection_credential_presentation_detail_parameter_at(const vumo_collection_credential_presentation_detail_parameter *collection, size_t index);
/* Appends a copy. */
VUMO_EXPORT void vumo_collection_credential_presentation_detail_parameter_append(vumo_collection_credential_presentation_detail_parameter *collection, const vumo_credential_presentation_detail_parameter *parameter);
VUMO_EXPORT void vumo_collection_credential_presentation_detail_parameter_destroy(vumo_collection_credential_presentation_detail_parameter *collection);

/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_presentation_detail *vumo_collection_credential_presentation_detail_init(void);
VUMO_EXPORT size_t vumo_collection_credential_presentation_detail_len(const vumo_collection_credential_presentation_detail *collection);
/* New (caller destroys): a copy; NULL past the end. */
VUMO_EXPORT vumo_credential_presentation_detail *vumo_collection_credential_presentation_detail_at(const vumo_collection_credential_presentation_detail *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_presentation_detail_destroy(vumo_collection_credential_presentation_detail *collection);

/* ---- Credential presentation response ---- */
/* New (caller destroys): no response id, no status, no error message. */
VUMO_EXPORT vumo_message_content_credential_presentation_response_builder *vumo_message_content_credential_presentation_response_builder_init(void);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_response_to(vumo_message_content_credential_presentation_response_builder *builder, const uint8_t *request_id);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_status(vumo_message_content_credential_presentation_response_builder *builder, vumo_message_response_status status);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_error_message(vumo_message_content_credential_presentation_response_builder *builder, const char *error_message);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_verifiable_presentation(vumo_message_content_credential_presentation_response_builder *builder, const vumo_verifiable_presentation *presentation);
/* STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING, then STATUS_MESSAGE_RESPONSE_STATUS_MISSING (no
 * status, RESPONSE_STATUS_UNKNOWN or a number naming no status), then
 * STATUS_PRESENTATION_ENCODING_INVALID. */
VUMO_EXPORT vumo_status vumo_message_content_credential_presentation_response_builder_finish(const vumo_message_content_credential_presentation_response_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_builder_destroy(vumo_message_content_credential_presentation_response_builder *builder);

/* Borrowed: the 20-byte id of the request answered, valid until the response is destroyed;
 * NULL when the id held is not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_credential_presentation_response_response_to(const vumo_message_content_credential_presentation_response *response);
/* RESPONSE_STATUS_UNKNOWN when the status received names none. */
VUMO_EXPORT vumo_message_response_status vumo_message_content_credential_presentation_response_status(const vumo_message_content_credential_presentation_response *response);
/* Borrowed: the error message (empty when none was sent), valid until the response is
 * destroyed; NULL when it holds a NUL byte. */
VUMO_EXPORT const char *vumo_message_content_credential_presentation_response_error_message(const vumo_message_content_credential_presentation_response *response);
/* New (caller destroys); NULL when a presentation does not read. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_credential_presentation_response_verifiable_presentations(const vumo_message_content_credential_presentation_response *response);
VUMO_EXPORT void vumo_message_content_credential_presentation_response_destroy(vumo_message_content_credential_presentation_response *response);

/* ---- Credential verification request ---- */
/* New (caller destroys). */
VUMO_EXPORT vumo_message_content_credential_verification_request_builder *vumo_message_content_credential_verification_request_builder_init(void);
/* Replaces the credential types. */
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_credential_type(vumo_message_content_credential_verification_request_builder *builder, const vumo_collection_credential_type *types);
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_proof(vumo_message_content_credential_verification_request_builder *builder, const vumo_verifiable_presentation *presentation);
/* Appends the evidence type and a copy of the object (which needs its id and key by finish). */
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_evidence(vumo_message_content_credential_verification_request_builder *builder, const char *evidence_type, const vumo_object *object);
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_parameter(vumo_message_content_credential_verification_request_builder *builder, const char *key, const vumo_message_content_parameter_value *value);
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_expires(vumo_message_content_credential_verification_request_builder *builder, int64_t expires);
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_require_integrity(vumo_message_content_credential_verification_request_builder *builder);
/* STATUS_OBJECT_ID_MISSING, STATUS_OBJECT_KEY_MISSING (evidence), then
 * STATUS_PRESENTATION_ENCODING_INVALID (proof). */
VUMO_EXPORT vumo_status vumo_message_content_credential_verification_request_builder_finish(const vumo_message_content_credential_verification_request_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_credential_verification_request_builder_destroy(vumo_message_content_credential_verification_request_builder *builder);

/* Readers of a decoded verification request. New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_type *vumo_message_content_credential_verification_request_credential_type(const vumo_message_content_credential_verification_request *request);
/* New (caller destroys); NULL when a proof does not read. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_message_content_credential_verification_request_proof(const vumo_message_content_credential_verification_request *request);
/* New (caller destroys); NULL when an entry carries no object. */
VUMO_EXPORT vumo_collection_credential_verification_evidence *vumo_message_content_credential_verification_request_evidence(const vumo_message_content_credential_verification_request *request);
/* New (caller destroys); NULL when a value does not read (an unknown type is refused). */
VUMO_EXPORT vumo_collection_credential_verification_parameter *vumo_message_content_credential_verification_request_parameters(const vumo_message_content_credential_verification_request *request);
VUMO_EXPORT int64_t vumo_message_content_credential_verification_request_expires(const vumo_message_content_credential_verification_request *request);
VUMO_EXPORT void vumo_message_content_credential_verification_request_destroy(vumo_message_content_credential_verification_request *request);

/* Borrowed: valid until the evidence is destroyed. */
VUMO_EXPORT const char *vumo_credential_verification_evidence_evidence_type(const vumo_credential_verification_evidence *evidence);
/* New (caller destroys): id, key and mime type, no data. */
VUMO_EXPORT vumo_object *vumo_credential_verification_evidence_object(const vumo_credential_verification_evidence *evidence);
VUMO_EXPORT void vumo_credential_verification_evidence_destroy(vumo_credential_verification_evidence *evidence);
/* Borrowed: valid until the parameter is destroyed. */
VUMO_EXPORT const char *vumo_credential_verification_parameter_parameter_key(const vumo_credential_verification_parameter *parameter);
/* New (caller destroys). */
VUMO_EXPORT vumo_message_content_parameter_value *vumo_credential_verification_parameter_value(const vumo_credential_verification_parameter *parameter);
VUMO_EXPORT void vumo_credential_verification_parameter_destroy(vumo_credential_verification_parameter *parameter);

/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_verification_evidence *vumo_collection_credential_verification_evidence_init(void);
VUMO_EXPORT size_t vumo_collection_credential_verification_evidence_len(const vumo_collection_credential_verification_evidence *collection);
/* New (caller destroys): a copy; NULL past the end or when the type holds a NUL byte. */
VUMO_EXPORT vumo_credential_verification_evidence *vumo_collection_credential_verification_evidence_at(const vumo_collection_credential_verification_evidence *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_verification_evidence_destroy(vumo_collection_credential_verification_evidence *collection);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_credential_verification_parameter *vumo_collection_credential_verification_parameter_init(void);
VUMO_EXPORT size_t vumo_collection_credential_verification_parameter_len(const vumo_collection_credential_verification_parameter *collection);
/* New (caller destroys): a copy; NULL past the end or when the key holds a NUL byte. */
VUMO_EXPORT vumo_credential_verification_parameter *vumo_collection_credential_verification_parameter_at(const vumo_collection_credential_verification_parameter *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_verification_parameter_destroy(vumo_collection_credential_verification_parameter *collection);

/* ---- Credential verification response ---- */
/* New (caller destroys): no response id, no status, no error message. */
VUMO_EXPORT vumo_message_content_credential_verification_response_builder *vumo_message_content_credential_verification_response_builder_init(void);
VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_response_to(vumo_message_content_credential_verification_response_builder *builder, const uint8_t *request_id);
VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_status(vumo_message_content_credential_verification_response_builder *builder, vumo_message_response_status status);
VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_error_message(vumo_message_content_credential_verification_response_builder *builder, const char *error_message);
VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_verifiable_credential(vumo_message_content_credential_verification_response_builder *builder, const vumo_verifiable_credential *credential);
/* STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING, then STATUS_MESSAGE_RESPONSE_STATUS_MISSING, then
 * STATUS_CREDENTIAL_ENCODING_INVALID. */
VUMO_EXPORT vumo_status vumo_message_content_credential_verification_response_builder_finish(const vumo_message_content_credential_verification_response_builder *builder, vumo_message_content **out);
VUMO_EXPORT void vumo_message_content_credential_verification_response_builder_destroy(vumo_message_content_credential_verification_response_builder *builder);

/* Borrowed, as for the presentation response. */
VUMO_EXPORT const uint8_t *vumo_message_content_credential_verification_response_response_to(const vumo_message_content_credential_verification_response *response);
VUMO_EXPORT vumo_message_response_status vumo_message_content_credential_verification_response_status(const vumo_message_content_credential_verification_response *response);
VUMO_EXPORT const char *vumo_message_content_credential_verification_response_error_message(const vumo_message_content_credential_verification_response *response);
/* New (caller destroys); NULL when a credential does not read. */
VUMO_EXPORT vumo_collection_verifiable_credential *vumo_message_content_credential_verification_response_verifiable_credentials(const vumo_message_content_credential_verification_response *response);
VUMO_EXPORT void vumo_message_content_credential_verification_response_destroy(vumo_message_content_credential_verification_response *response);

/* ---- Content summaries ---- */
/* *out: new summary (caller destroys), written only on STATUS_OK;
 * STATUS_MESSAGE_CONTENT_SUMMARY_NOT_SUPPORTED for receipts, discovery and pairing contents. */
VUMO_EXPORT vumo_status vumo_message_content_summary_of(const vumo_message_content *content, vumo_message_content_summary **out);
/* Borrowed: the 20-byte id, valid until the summary is destroyed; NULL when the id held is
 * not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_content_summary_id(const vumo_message_content_summary *summary);
VUMO_EXPORT vumo_message_content_type vumo_message_content_summary_type_of(const vumo_message_content_summary *summary);
/* New (caller destroys). */
VUMO_EXPORT vumo_collection_message_content_summary_description *vumo_message_content_summary_descriptions(const vumo_message_content_summary *summary);
VUMO_EXPORT void vumo_message_content_summary_destroy(vumo_message_content_summary *summary);

VUMO_EXPORT vumo_message_content_summary_description_type vumo_message_content_summary_description_type_of(const vumo_message_content_summary_description *description);
/* Each: new (caller destroys); NULL when the description is of another kind or its value
 * cannot be handed out. */
VUMO_EXPORT vumo_string_buffer *vumo_message_content_summary_description_as_chat_message(const vumo_message_content_summary_description *description);
VUMO_EXPORT vumo_bytes_buffer *vumo_message_content_summary_description_as_chat_reference(const vumo_message_content_summary_description *description);
VUMO_EXPORT vumo_object *vumo_message_content_summary_description_as_chat_attachment(const vumo_message_content_summary_description *description);
VUMO_EXPORT vumo_collection_credential_type *vumo_message_content_summary_description_as_credential(const vumo_message_content_summary_description *description);
VUMO_EXPORT vumo_collection_presentation_type *vumo_message_content_summary_description_as_presentation(const vumo_message_content_summary_description *description);
VUMO_EXPORT vumo_object *vumo_message_content_summary_description_as_asset(const vumo_message_content_summary_description *description);
/* Always SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION, the only payload type there is. */
VUMO_EXPORT vumo_message_content_signing_payload_type vumo_message_content_summary_description_as_signature(const vumo_message_content_summary_description *description);
VUMO_EXPORT void vumo_message_content_summary_description_destroy(vumo_message_content_summary_description *description);

VUMO_EXPORT size_t vumo_collection_message_content_summary_description_len(const vumo_collection_message_content_summary_description *collection);
/* New (caller destroys): a copy; NULL past the end. */
VUMO_EXPORT vumo_message_content_summary_description *vumo_collection_message_content_summary_description_at(const vumo_collection_message_content_summary_description *collection, size_t index);
VUMO_EXPORT void vumo_collection_message_content_summary_description_destroy(vumo_collection_message_content_summary_description *collection);

/* ---- Parameter values ---- */
/* Each constructor: new (caller destroys), holding a copy of its argument. */
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_bytes_create(const uint8_t *bytes, size_t len);
/* NULL when the text is not UTF-8. */
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_string_create(const char *text);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_bool_create(bool value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_int8_create(int8_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_int16_create(int16_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_int32_create(int32_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_int64_create(int64_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_uint8_create(uint8_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_uint16_create(uint16_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_uint32_create(uint32_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_uint64_create(uint64_t value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_float32_create(float value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_float64_create(double value);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_array_bytes_create(const vumo_collection_bytes_buffer *values);
VUMO_EXPORT vumo_message_content_parameter_value *vumo_message_content_parameter_value_array_string_create(const vumo_collection_string_buffer *values);
VUMO_EXPORT vumo_message_content_parameter_value_type vumo_message_content_parameter_value_type_of(const vumo_message_content_parameter_value *value);
/* Each accessor answers only for a value of exactly its kind: otherwise NULL, false or 0.
 * Handle results are new (caller destroys). */
VUMO_EXPORT vumo_bytes_buffer *vumo_message_content_parameter_value_as_bytes(const vumo_message_content_parameter_value *value);
VUMO_EXPORT vumo_string_buffer *vumo_message_content_parameter_value_as_string(const vumo_message_content_parameter_value *value);
VUMO_EXPORT bool vumo_message_content_parameter_value_as_bool(const vumo_message_content_parameter_value *value);
VUMO_EXPORT int8_t vumo_message_content_parameter_value_as_int8(const vumo_message_content_parameter_value *value);
VUMO_EXPORT int16_t vumo_message_content_parameter_value_as_int16(const vumo_message_content_parameter_value *value);
VUMO_EXPORT int32_t vumo_message_content_parameter_value_as_int32(const vumo_message_content_parameter_value *value);
VUMO_EXPORT int64_t vumo_message_content_parameter_value_as_int64(const vumo_message_content_parameter_value *value);
VUMO_EXPORT uint8_t vumo_message_content_parameter_value_as_uint8(const vumo_message_content_parameter_value *value);
VUMO_EXPORT uint16_t vumo_message_content_parameter_value_as_uint16(const vumo_message_content_parameter_value *value);
VUMO_EXPORT uint32_t vumo_message_content_parameter_value_as_uint32(const vumo_message_content_parameter_value *value);
VUMO_EXPORT uint64_t vumo_message_content_parameter_value_as_uint64(const vumo_message_content_parameter_value *value);
VUMO_EXPORT float vumo_message_content_parameter_value_as_float32(const vumo_message_content_parameter_value *value);
VUMO_EXPORT double vumo_message_content_parameter_value_as_float64(const vumo_message_content_parameter_value *value);
VUMO_EXPORT vumo_collection_bytes_buffer *vumo_message_content_parameter_value_as_array_bytes(const vumo_message_content_parameter_value *value);
VUMO_EXPORT vumo_collection_string_buffer *vumo_message_content_parameter_value_as_array_string(const vumo_message_content_parameter_value *value);
VUMO_EXPORT void vumo_message_content_parameter_value_destroy(vumo_message_content_parameter_value *value);

/* ---- Anonymous messages ---- */
/* New (caller destroys): wraps a copy of the content, flags 0. */
VUMO_EXPORT vumo_anonymous_message *vumo_anonymous_message_init(const vumo_message_content *content);
/* Borrowed: the content's 20-byte id, valid until the message is destroyed; NULL when the id
 * held is not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_anonymous_message_id(const vumo_anonymous_message *message);
/* New (caller destroys): a copy of the content. */
VUMO_EXPORT vumo_message_content *vumo_anonymous_message_message_content(const vumo_anonymous_message *message);
VUMO_EXPORT vumo_message_flag vumo_anonymous_message_flags(const vumo_anonymous_message *message);
/* Replaces the flags. */
VUMO_EXPORT void vumo_anonymous_message_set_flags(vumo_anonymous_message *message, vumo_message_flag flags);
/* True when every bit of `flags` is set (0 gives true). */
VUMO_EXPORT bool vumo_anonymous_message_has_flags(const vumo_anonymous_message *message, vumo_message_flag flags);
/* *out: new message (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_anonymous_message_decode(vumo_anonymous_message **out, const uint8_t *bytes, size_t len);
/* *out as above. STATUS_PARAMETER_INVALID_UTF8; STATUS_MESSAGE_ENCODING_INVALID for text that
 * is not URL-safe base64 (with or without padding). */
VUMO_EXPORT vumo_status vumo_anonymous_message_decode_from_string(vumo_anonymous_message **out, const char *text);
/* *out: new buffer (caller destroys) of the envelope bytes. */
VUMO_EXPORT vumo_status vumo_anonymous_message_encode(const vumo_anonymous_message *message, vumo_bytes_buffer **out);
/* *out: new buffer (caller destroys) of URL-safe base64 without padding;
 * STATUS_MESSAGE_CONTENT_NOT_SUPPORTED unless the content is a discovery request. */
VUMO_EXPORT vumo_status vumo_anonymous_message_encode_as_string(const vumo_anonymous_message *message, vumo_string_buffer **out);
/* *out: new buffer (caller destroys) of the rendered QR code (UTF-8, no NUL);
 * STATUS_MESSAGE_CONTENT_NOT_SUPPORTED unless the content is a discovery request. */
VUMO_EXPORT vumo_status vumo_anonymous_message_encode_as_qr(const vumo_anonymous_message *message, vumo_bytes_buffer **out, vumo_qr_code_encoding encoding);
VUMO_EXPORT void vumo_anonymous_message_destroy(vumo_anonymous_message *message);

/* ---- Received messages, notifications and group events ---- */
/* Borrowed: the content's 20-byte id, valid until the message is destroyed; NULL when the id
 * held is not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_id(const vumo_message *message);
/* New (caller destroys): copies of the sender's and the recipient's address. */
VUMO_EXPORT vumo_signing_public_key *vumo_message_from_address(const vumo_message *message);
VUMO_EXPORT vumo_signing_public_key *vumo_message_to_address(const vumo_message *message);
/* New (caller destroys): a copy of the content. */
VUMO_EXPORT vumo_message_content *vumo_message_message_content(const vumo_message *message);
/* Borrowed: the 32-byte SHA3-256 of the content as received, valid until the message is
 * destroyed; NULL when the hash held is not 32 bytes. */
VUMO_EXPORT const uint8_t *vumo_message_message_content_hash(const vumo_message *message);
/* New (caller destroys); NULL when the message carries no attestation. */
VUMO_EXPORT vumo_platform_attestation *vumo_message_message_integrity(const vumo_message *message);
VUMO_EXPORT int64_t vumo_message_timestamp(const vumo_message *message);
VUMO_EXPORT uint64_t vumo_message_sequence(const vumo_message *message);

/* Borrowed: the summary's 20-byte id, valid until the notification is destroyed; NULL when
 * the id held is not 20 bytes. */
VUMO_EXPORT const uint8_t *vumo_notification_id(const vumo_notification *notification);
/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_notification_from_address(const vumo_notification *notification);
VUMO_EXPORT vumo_signing_public_key *vumo_notification_to_address(const vumo_notification *notification);
VUMO_EXPORT vumo_message_content_summary *vumo_notification_content_summary(const vumo_notification *notification);
VUMO_EXPORT void vumo_notification_destroy(vumo_notification *notification);

/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_commit_from_address(const vumo_commit *commit);
VUMO_EXPORT vumo_signing_public_key *vumo_commit_to_address(const vumo_commit *commit);
VUMO_EXPORT uint64_t vumo_commit_sequence(const vumo_commit *commit);
VUMO_EXPORT int64_t vumo_commit_timestamp(const vumo_commit *commit);
/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_proposal_from_address(const vumo_proposal *proposal);
VUMO_EXPORT vumo_signing_public_key *vumo_proposal_to_address(const vumo_proposal *proposal);
VUMO_EXPORT uint64_t vumo_proposal_sequence(const vumo_proposal *proposal);
VUMO_EXPORT int64_t vumo_proposal_timestamp(const vumo_proposal *proposal);
/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_key_package_from_address(const vumo_key_package *key_package);
/* New (caller destroys); NULL when the key package has no recipient (out of band). */
VUMO_EXPORT vumo_signing_public_key *vumo_key_package_to_address(const vumo_key_package *key_package);
VUMO_EXPORT uint64_t vumo_key_package_sequence(const vumo_key_package *key_package);
VUMO_EXPORT int64_t vumo_key_package_timestamp(const vumo_key_package *key_package);
/* New (caller destroys). */
VUMO_EXPORT vumo_signing_public_key *vumo_welcome_from_address(const vumo_welcome *welcome);
VUMO_EXPORT vumo_signing_public_key *vumo_welcome_to_address(const vumo_welcome *welcome);
VUMO_EXPORT uint64_t vumo_welcome_sequence(const vumo_welcome *welcome);
VUMO_EXPORT int64_t vumo_welcome_timestamp(const vumo_welcome *welcome);

/* [end of section values-content2] */

/* ---- Credential and presentation types, addresses and exchanges, credentials, presentations and the trusted issuer registry ---- */
/* [section values-credentials] */
typedef struct vumo_credential_builder vumo_credential_builder;
typedef struct vumo_presentation_builder vumo_presentation_builder;
/* A data-sharing licence; no export hands one out yet. */
typedef struct vumo_credential_licence vumo_credential_licence;

/* Preset type lists. New (caller destroys with the collection's _destroy): the names in the
 * order generic type first, specific type last. */
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_default(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_passport(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_liveness(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_email(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_phone(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_organisation(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_application(void);
VUMO_EXPORT vumo_collection_credential_type *vumo_credential_type_application_install(void);
VUMO_EXPORT vumo_collection_presentation_type *vumo_presentation_type_default(void);
VUMO_EXPORT vumo_collection_presentation_type *vumo_presentation_type_passport(void);
VUMO_EXPORT vumo_collection_presentation_type *vumo_presentation_type_liveness(void);
VUMO_EXPORT vumo_collection_presentation_type *vumo_presentation_type_application_install(void);

/* Credential addresses. The constructors copy the key bytes. New (caller destroys). */
VUMO_EXPORT vumo_credential_address *vumo_credential_address_ixom(const vumo_signing_public_key *address);
VUMO_EXPORT vumo_credential_address *vumo_credential_address_ixom_with_key(const vumo_signing_public_key *address,
                                                                           const vumo_signing_public_key *key);
VUMO_EXPORT vumo_credential_address *vumo_credential_address_key(const vumo_signing_public_key *key);
VUMO_EXPORT vumo_address_method vumo_credential_address_method(const vumo_credential_address *address);
/* New (caller destroys): the identity address (ixom) or the key (key method). */
VUMO_EXPORT vumo_signing_public_key *vumo_credential_address_address(const vumo_credential_address *address);
/* New (caller destroys): the named key; NULL for an ixom address without one. */
VUMO_EXPORT vumo_signing_public_key *vumo_credential_address_signing_key(const vumo_credential_address *address);
/* New (caller destroys): the DID text; NULL for a key-method address whose key is not a
 * 33-byte signing key, which has no DID text. */
VUMO_EXPORT vumo_string_buffer *vumo_credential_address_encode(const vumo_credential_address *address);
/* Reads DID text. *out: new address (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_credential_address_decode(const char *text, vumo_credential_address **out);
VUMO_EXPORT void vumo_credential_address_destroy(vumo_credential_address *address);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_credential_address *vumo_collection_credential_address_init(void);
VUMO_EXPORT size_t vumo_collection_credential_address_len(const vumo_collection_credential_address *collection);
/* New (caller destroys): a copy of the element; NULL past the end. */
VUMO_EXPORT vumo_credential_address *vumo_collection_credential_address_at(
    const vumo_collection_credential_address *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_address_destroy(vumo_collection_credential_address *collection);

/* Credential exchange log entries (they come from the account's exchange log). */
/* New (caller destroys): the address the credential was shared with. */
VUMO_EXPORT vumo_signing_public_key *vumo_credential_exchange_with_address(const vumo_credential_exchange *exchange);
/* New (caller destroys): the 32-byte hash of the credential shared. */
VUMO_EXPORT vumo_bytes_buffer *vumo_credential_exchange_credential_hash(const vumo_credential_exchange *exchange);
/* Unix seconds (network time) at which the exchange was recorded. */
VUMO_EXPORT int64_t vumo_credential_exchange_shared_at(const vumo_credential_exchange *exchange);
/* Always NULL: no licence is recorded. */
VUMO_EXPORT vumo_credential_licence *vumo_credential_exchange_under_license(const vumo_credential_exchange *exchange);
VUMO_EXPORT void vumo_credential_exchange_destroy(vumo_credential_exchange *exchange);
VUMO_EXPORT size_t vumo_collection_credential_exchange_len(const vumo_collection_credential_exchange *collection);
/* New (caller destroys): a copy of the element; NULL past the end. */
VUMO_EXPORT vumo_credential_exchange *vumo_collection_credential_exchange_at(
    const vumo_collection_credential_exchange *collection, size_t index);
VUMO_EXPORT void vumo_collection_credential_exchange_destroy(vumo_collection_credential_exchange *collection);

/* Credential builder. Setters copy their inputs and report nothing; an input they cannot
 * use (text not UTF-8, claims that are not one JSON object, a time outside the calendar, an
 * address without DID text) leaves the builder unchanged. New (caller destroys). */
VUMO_EXPORT vumo_credential_builder *vumo_credential_builder_init(void);
/* Replaces the types with the collection's names, in order. */
VUMO_EXPORT void vumo_credential_builder_credential_type(vumo_credential_builder *builder,
                                                         const vumo_collection_credential_type *types);
/* The subject: the claim "id" := the address's DID text. */
VUMO_EXPORT void vumo_credential_builder_credential_subject(vumo_credential_builder *builder,
                                                            const vumo_credential_address *subject);
/* The claim `field` := the text `value`. */
VUMO_EXPORT void vumo_credential_builder_credential_subject_claim(vumo_credential_builder *builder,
                                                                  const char *field, const char *value);
/* Merges the members of one JSON object into the claims; a member "id" is dropped. */
VUMO_EXPORT void vumo_credential_builder_credential_subject_json(vumo_credential_builder *builder,
                                                                 const uint8_t *json, size_t json_len);
VUMO_EXPORT void vumo_credential_builder_issuer(vumo_credential_builder *builder,
                                                const vumo_credential_address *issuer);
/* The key that is to sign and the signing time (Unix seconds), set together. */
VUMO_EXPORT void vumo_credential_builder_sign_with(vumo_credential_builder *builder,
                                                   const vumo_signing_public_key *key, int64_t time);
VUMO_EXPORT void vumo_credential_builder_valid_from(vumo_credential_builder *builder, int64_t time);
VUMO_EXPORT void vumo_credential_builder_valid_until(vumo_credential_builder *builder, int64_t time);
/* *out: new unsigned credential (caller destroys), written only on STATUS_OK; the builder is
 * unchanged and may be finished again. */
VUMO_EXPORT vumo_status vumo_credential_builder_finish(const vumo_credential_builder *builder,
                                                       vumo_credential **out);
VUMO_EXPORT void vumo_credential_builder_destroy(vumo_credential_builder *builder);
VUMO_EXPORT void vumo_credential_destroy(vumo_credential *credential);

/* Verifiable credentials. Accessors return new objects (caller destroys), NULL (or 0 for
 * times, Unix seconds) where the value is absent or cannot be read. */
VUMO_EXPORT vumo_collection_credential_type *vumo_verifiable_credential_type_of(
    const vumo_verifiable_credential *credential);
VUMO_EXPORT vumo_credential_address *vumo_verifiable_credential_credential_subject(
    const vumo_verifiable_credential *credential);
/* New (caller destroys): the text of a claim whose value is a JSON string. */
VUMO_EXPORT vumo_string_buffer *vumo_verifiable_credential_credential_subject_claim(
    const vumo_verifiable_credential *credential, const char *field);
/* New (caller destroys): every claim name, "id" included, in no defined order. */
VUMO_EXPORT vumo_collection_credential_claim_field *vumo_verifiable_credential_credential_subject_claim_fields(
    const vumo_verifiable_credential *credential);
/* New (caller destroys): the claims as one compact JSON object. */
VUMO_EXPORT vumo_bytes_buffer *vumo_verifiable_credential_credential_subject_json(
    const vumo_verifiable_credential *credential);
VUMO_EXPORT vumo_credential_address *vumo_verifiable_credential_issuer(const vumo_verifiable_credential *credential);
VUMO_EXPORT int64_t vumo_verifiable_credential_valid_from(const vumo_verifiable_credential *credential);
VUMO_EXPORT int64_t vumo_verifiable_credential_valid_until(const vumo_verifiable_credential *credential);
VUMO_EXPORT int64_t vumo_verifiable_credential_created(const vumo_verifiable_credential *credential);
/* *out: new address (caller destroys) of the proof's verification method, only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_credential_signer(const vumo_verifiable_credential *credential,
                                                          vumo_credential_address **out);
/* *out: new key (caller destroys) that signed, only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_credential_signing_key(const vumo_verifiable_credential *credential,
                                                               vumo_signing_public_key **out);
/* Well-formed and signed by a key of its issuer. Says nothing of whether the issuer is
 * trusted: ask a trusted issuer registry (or the account's graph check) for that. */
VUMO_EXPORT vumo_status vumo_verifiable_credential_validate(const vumo_verifiable_credential *credential);
/* *out: new JSON bytes (caller destroys), only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_credential_encode(const vumo_verifiable_credential *credential,
                                                          vumo_bytes_buffer **out);
/* *out: new credential (caller destroys) read from one JSON object, only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_credential_decode(vumo_verifiable_credential **out, const uint8_t *json,
                                                          size_t json_len);
VUMO_EXPORT void vumo_verifiable_credential_destroy(vumo_verifiable_credential *credential);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_verifiable_credential *vumo_collection_verifiable_credential_init(void);
VUMO_EXPORT size_t vumo_collection_verifiable_credential_len(const vumo_collection_verifiable_credential *collection);
/* New (caller destroys): a copy of the element; NULL past the end. */
VUMO_EXPORT vumo_verifiable_credential *vumo_collection_verifiable_credential_at(
    const vumo_collection_verifiable_credential *collection, size_t index);
/* Stores a copy; the caller keeps its own. */
VUMO_EXPORT void vumo_collection_verifiable_credential_append(vumo_collection_verifiable_credential *collection,
                                                              const vumo_verifiable_credential *credential);
VUMO_EXPORT void vumo_collection_verifiable_credential_destroy(vumo_collection_verifiable_credential *collection);

/* Presentation builder. Setters copy their inputs and report nothing. New (caller destroys). */
VUMO_EXPORT vumo_presentation_builder *vumo_presentation_builder_init(void);
VUMO_EXPORT void vumo_presentation_builder_presentation_type(vumo_presentation_builder *builder,
                                                             const vumo_collection_presentation_type *types);
VUMO_EXPORT void vumo_presentation_builder_credential_add(vumo_presentation_builder *builder,
                                                          const vumo_verifiable_credential *credential);
VUMO_EXPORT void vumo_presentation_builder_holder(vumo_presentation_builder *builder,
                                                  const vumo_credential_address *holder);
/* *out: new unsigned presentation (caller destroys), only on STATUS_OK; the builder is
 * unchanged. */
VUMO_EXPORT vumo_status vumo_presentation_builder_finish(const vumo_presentation_builder *builder,
                                                         vumo_presentation **out);
VUMO_EXPORT void vumo_presentation_builder_destroy(vumo_presentation_builder *builder);
VUMO_EXPORT void vumo_presentation_destroy(vumo_presentation *presentation);

/* Verifiable presentations. Accessors return new objects (caller destroys), NULL where the
 * value cannot be read. */
VUMO_EXPORT vumo_collection_presentation_type *vumo_verifiable_presentation_type_of(
    const vumo_verifiable_presentation *presentation);
VUMO_EXPORT vumo_collection_verifiable_credential *vumo_verifiable_presentation_credentials(
    const vumo_verifiable_presentation *presentation);
VUMO_EXPORT vumo_credential_address *vumo_verifiable_presentation_holder(
    const vumo_verifiable_presentation *presentation);
/* Well-formed, signed by the holder and by the subject of every credential. The credentials'
 * own proofs and issuers are not examined. */
VUMO_EXPORT vumo_status vumo_verifiable_presentation_validate(const vumo_verifiable_presentation *presentation);
/* *out: new JSON bytes (caller destroys), only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_presentation_encode(const vumo_verifiable_presentation *presentation,
                                                            vumo_bytes_buffer **out);
/* *out: new presentation (caller destroys) read from one JSON object, only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_verifiable_presentation_decode(vumo_verifiable_presentation **out,
                                                            const uint8_t *json, size_t json_len);
VUMO_EXPORT void vumo_verifiable_presentation_destroy(vumo_verifiable_presentation *presentation);

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_verifiable_presentation *vumo_collection_verifiable_presentation_init(void);
VUMO_EXPORT size_t vumo_collection_verifiable_presentation_len(
    const vumo_collection_verifiable_presentation *collection);
/* New (caller destroys): a copy of the element; NULL past the end. */
VUMO_EXPORT vumo_verifiable_presentation *vumo_collection_verifiable_presentation_at(
    const vumo_collection_verifiable_presentation *collection, size_t index);
/* Stores a copy; the caller keeps its own. */
VUMO_EXPORT void vumo_collection_verifiable_presentation_append(vumo_collection_verifiable_presentation *collection,
                                                                const vumo_verifiable_presentation *presentation);
VUMO_EXPORT void vumo_collection_verifiable_presentation_destroy(
    vumo_collection_verifiable_presentation *collection);

/* Trusted issuer registry: which issuers may issue which credential types when (Unix
 * seconds). Listings come in no defined order. New (caller destroys). */
VUMO_EXPORT vumo_trusted_issuer_registry *vumo_trusted_issuer_registry_init(void);
/* New (caller destroys): the network's issuer, granted every default type from the epoch. */
VUMO_EXPORT vumo_trusted_issuer_registry *vumo_trusted_issuer_registry_default_production(void);
VUMO_EXPORT vumo_trusted_issuer_registry *vumo_trusted_issuer_registry_default_sandbox(void);
/* New (caller destroys): the seven default credential type names, in order. */
VUMO_EXPORT vumo_collection_string_buffer *vumo_trusted_issuer_registry_default_credential_types(void);
/* 1735689600 (2025-01-01T00:00:00Z). */
VUMO_EXPORT int64_t vumo_trusted_issuer_registry_default_issuer_epoch(void);
/* Adds a copy of the issuer without authorities; false when an equal issuer is present. */
VUMO_EXPORT bool vumo_trusted_issuer_registry_issuer_add(vumo_trusted_issuer_registry *registry,
                                                         const vumo_credential_address *issuer);
/* Removes the issuer with its authorities; false when it was not present. */
VUMO_EXPORT bool vumo_trusted_issuer_registry_issuer_remove(vumo_trusted_issuer_registry *registry,
                                                            const vumo_credential_address *issuer);
/* New (caller destroys): copies of every issuer. */
VUMO_EXPORT vumo_collection_credential_address *vumo_trusted_issuer_registry_issuers(
    const vumo_trusted_issuer_registry *registry);
/* Grants authority for the type from `granted`, until `*revoked` (NULL: open). Nothing
 * changes on failure. */
VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_grant(vumo_trusted_issuer_registry *registry,
                                                                     const vumo_credential_address *issuer,
                                                                     const char *credential_type, int64_t granted,
                                                                     const int64_t *revoked);
/* Ends the issuer's last, open authority for the type at `revoked`. */
VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_revoke(vumo_trusted_issuer_registry *registry,
                                                                      const vumo_credential_address *issuer,
                                                                      const char *credential_type, int64_t revoked);
/* Whether the issuer had authority for the type at `time`. */
VUMO_EXPORT bool vumo_trusted_issuer_registry_authority_at(const vumo_trusted_issuer_registry *registry,
                                                           const vumo_credential_address *issuer,
                                                           const char *credential_type, int64_t time);
/* *out: new collection (caller destroys) of every type the issuer holds authorities for,
 * revoked ones included; only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_trusted_issuer_registry_authority_for(const vumo_trusted_issuer_registry *registry,
                                                                   const vumo_credential_address *issuer,
                                                                   vumo_collection_string_buffer **out);
VUMO_EXPORT void vumo_trusted_issuer_registry_destroy(vumo_trusted_issuer_registry *registry);

/* [end of section values-credentials] */

/* ---- Identity documents, identity operations and the operation builder, signing-key selection ---- */
/* [section values-identity] */


typedef struct vumo_identity_operation_builder vumo_identity_operation_builder;
typedef struct vumo_identity_operation_action vumo_identity_operation_action;
typedef struct vumo_identity_operation_description vumo_identity_operation_description;
typedef struct vumo_identity_operation_description_embedded vumo_identity_operation_description_embedded;
typedef struct vumo_identity_operation_description_reference vumo_identity_operation_description_reference;
typedef struct vumo_collection_identity_operation_action vumo_collection_identity_operation_action;
typedef struct vumo_collection_identity_operation_description vumo_collection_identity_operation_description;

/* What an action does. The numbers are the interface's own, not those of the wire. */
typedef enum vumo_identity_operation_action_type {
  OPERATION_ACTION_GRANT = 0,
  OPERATION_ACTION_MODIFY = 1,
  OPERATION_ACTION_REVOKE = 2,
  OPERATION_ACTION_RECOVER = 3,
  OPERATION_ACTION_DEACTIVATE = 4,
} vumo_identity_operation_action_type;

/* How an action or a document names a key: not at all (recover, deactivate), embedded in
 * the operation, or by reference to another document. */
typedef enum vumo_identity_operation_description_type {
  OPERATION_DESCRIPTION_NONE = 0,
  OPERATION_DESCRIPTION_EMBEDDED = 1,
  OPERATION_DESCRIPTION_REFERENCE = 2,
} vumo_identity_operation_description_type;

/* ---- Identity documents: read-only questions about the keys of an identity.
 * Keys are matched by their bytes only; times are Unix seconds. Several threads may query
 * one document at once. */

/* New (caller destroys): a document without operations. */
VUMO_EXPORT vumo_identity_document *vumo_identity_document_init(void);
/* True when the key holds at least one role at `time`: granted at or before it, not revoked by then. */
VUMO_EXPORT bool vumo_identity_document_signing_key_valid_at(const vumo_identity_document *document,
                                                             const vumo_signing_public_key *key, int64_t time);
VUMO_EXPORT bool vumo_identity_document_exchange_key_valid_at(const vumo_identity_document *document,
                                                              const vumo_exchange_public_key *key, int64_t time);
/* True when the roles in effect for the key at `time` hold every bit of `roles`; 0 asks only
 * whether the key had any entry by then (a revoked key too). */
VUMO_EXPORT bool vumo_identity_document_signing_key_roles_at(const vumo_identity_document *document,
                                                             const vumo_signing_public_key *key,
                                                             vumo_identity_key_role roles, int64_t time);
VUMO_EXPORT bool vumo_identity_document_exchange_key_roles_at(const vumo_identity_document *document,
                                                              const vumo_exchange_public_key *key,
                                                              vumo_identity_key_role roles, int64_t time);
/* New (caller destroys): every signing key of the document, revoked ones included, in no
 * defined order. Exchange keys are left out. */
VUMO_EXPORT vumo_collection_signing_public_key *vumo_identity_document_signing_keys(
    const vumo_identity_document *document);
/* New (caller destroys): the signing keys whose latest roles hold every bit of `roles`. */
VUMO_EXPORT vumo_collection_signing_public_key *vumo_identity_document_signing_keys_with_roles(
    const vumo_identity_document *document, vumo_identity_key_role roles);
/* New (caller destroys): the signing keys whose roles in effect at `time` hold every bit of `roles`. */
VUMO_EXPORT vumo_collection_signing_public_key *vumo_identity_document_signing_keys_with_roles_at(
    const vumo_identity_document *document, vumo_identity_key_role roles, int64_t time);
/* New (caller destroys): the descriptions of every key, signing and exchange, that exists and
 * is not revoked at `time`, in no defined order. */
VUMO_EXPORT vumo_collection_identity_operation_description *vumo_identity_document_descriptions_at(
    const vumo_identity_document *document, int64_t time);
/* New (caller destroys): a builder for the document's next operation, holding its sequence,
 * address and previous link, and the network-corrected time now. Independent of the document. */
VUMO_EXPORT vumo_identity_operation_builder *vumo_identity_document_create(const vumo_identity_document *document);
VUMO_EXPORT void vumo_identity_document_destroy(vumo_identity_document *document);

/* ---- Identity operations ----------------------------------------------------------- */

VUMO_EXPORT uint32_t vumo_identity_operation_sequence(const vumo_identity_operation *operation);
/* New (caller destroys): copies of the operation's actions, in the order of its bytes. */
VUMO_EXPORT vumo_collection_identity_operation_action *vumo_identity_operation_actions(
    const vumo_identity_operation *operation);
/* Borrowed: the 32-byte SHA3-256 of the operation bytes (signatures not covered), valid until
 * the operation is destroyed. Not the link the next operation names as previous. */
VUMO_EXPORT const uint8_t *vumo_identity_operation_hash(const vumo_identity_operation *operation);
/* True when one of the operation's signatures is by exactly this key. */
VUMO_EXPORT bool vumo_identity_operation_signed_by(const vumo_identity_operation *operation,
                                                   const vumo_signing_public_key *key);
/* True when one of the operation's signatures is by this key and verifies, with the key, over
 * the operation's signing bytes (document address, operation hash, signature header hash).
 * vumo_identity_operation_signed_by reads the signer fields only, which anyone can write. */
VUMO_EXPORT bool vumo_identity_operation_verify_signer(const vumo_identity_operation *operation,
                                                       const vumo_signing_public_key *key);
/* *out: new buffer (caller destroys) with the signed encoding: operation bytes and signatures. */
VUMO_EXPORT vumo_status vumo_identity_operation_encode(const vumo_identity_operation *operation,
                                                       vumo_bytes_buffer **out);
/* *out: new operation (caller destroys) read from a signed encoding for the document
 * `address`, written only on STATUS_OK. An address that is not 33 bytes:
 * STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH; bytes that are no signed operation:
 * STATUS_HASHGRAPH_OPERATION_INVALID. Signatures are read, not verified. */
VUMO_EXPORT vumo_status vumo_identity_operation_decode(const vumo_signing_public_key *address, const uint8_t *bytes,
                                                       size_t len, vumo_identity_operation **out);
VUMO_EXPORT void vumo_identity_operation_destroy(vumo_identity_operation *operation);

/* ---- The operation builder: setters copy what they get and check nothing; the document
 * that applies the operation judges it. */

/* New (caller destroys): no time, no sequence, no previous hash, no address, no changes. */
VUMO_EXPORT vumo_identity_operation_builder *vumo_identity_operation_builder_init(void);
/* The address of the document the operation applies to; a key that is not 33 bytes is ignored. */
VUMO_EXPORT void vumo_identity_operation_builder_id(vumo_identity_operation_builder *builder,
                                                    const vumo_signing_public_key *address);
VUMO_EXPORT void vumo_identity_operation_builder_sequence(vumo_identity_operation_builder *builder,
                                                          uint32_t sequence);
VUMO_EXPORT void vumo_identity_operation_builder_timestamp(vumo_identity_operation_builder *builder,
                                                           int64_t timestamp);
/* The link to the document's last operation; anything but 32 bytes is ignored. */
VUMO_EXPORT void vumo_identity_operation_builder_previous(vumo_identity_operation_builder *builder,
                                                          const uint8_t *hash, size_t len);
VUMO_EXPORT void vumo_identity_operation_builder_signing_grant_embedded(vumo_identity_operation_builder *builder,
                                                                        const vumo_signing_public_key *key,
                                                                        vumo_identity_key_role roles);
VUMO_EXPORT void vumo_identity_operation_builder_exchange_grant_embedded(vumo_identity_operation_builder *builder,
                                                                         const vumo_exchange_public_key *key,
                                                                         vumo_identity_key_role roles);
/* Grants `key` of another document (`controller`) by reference; `method` is a
 * vumo_address_method, kept as given. */
VUMO_EXPORT void vumo_identity_operation_builder_signing_grant_referenced(vumo_identity_operation_builder *builder,
                                                                          uint16_t method,
                                                                          const vumo_signing_public_key *controller,
                                                                          const vumo_signing_public_key *key,
                                                                          vumo_identity_key_role roles);
VUMO_EXPORT void vumo_identity_operation_builder_signing_modify(vumo_identity_operation_builder *builder,
                                                                const vumo_signing_public_key *key,
                                                                vumo_identity_key_role roles);
VUMO_EXPORT void vumo_identity_operation_builder_exchange_modify(vumo_identity_operation_builder *builder,
                                                                 const vumo_exchange_public_key *key,
                                                                 vumo_identity_key_role roles);
/* Revokes the key from `time` on. */
VUMO_EXPORT void vumo_identity_operation_builder_signing_revoke(vumo_identity_operation_builder *builder,
                                                                const vumo_signing_public_key *key, int64_t time);
VUMO_EXPORT void vumo_identity_operation_builder_exchange_revoke(vumo_identity_operation_builder *builder,
                                                                 const vumo_exchange_public_key *key, int64_t time);
VUMO_EXPORT void vumo_identity_operation_builder_recover(vumo_identity_operation_builder *builder, int64_t time);
VUMO_EXPORT void vumo_identity_operation_builder_deactivate(vumo_identity_operation_builder *builder, int64_t time);
/* Names a key that must sign the operation; the builder itself does not sign. */
VUMO_EXPORT void vumo_identity_operation_builder_sign_with(vumo_identity_operation_builder *builder,
                                                           const vumo_signing_public_key *key);
/* *out: new unsigned operation (caller destroys), written only on STATUS_OK. Without a time
 * or a sequence: STATUS_HASHGRAPH_OPERATION_MISSING. The builder keeps its changes. */
VUMO_EXPORT vumo_status vumo_identity_operation_builder_finish(const vumo_identity_operation_builder *builder,
                                                               vumo_identity_operation **out);
VUMO_EXPORT void vumo_identity_operation_builder_destroy(vumo_identity_operation_builder *builder);

/* ---- Actions and key descriptions: independent read-only copies. One record stands behind
 * action, description, embedded and reference handles, so every export of this group accepts
 * any of them (an action is read as its description). Handles returned are new (caller
 * destroys); NULL where the form or key type does not match. */

VUMO_EXPORT vumo_identity_operation_action_type vumo_identity_operation_action_type_of(
    const vumo_identity_operation_action *action);
VUMO_EXPORT vumo_identity_key_role vumo_identity_operation_action_roles(const vumo_identity_operation_action *action);
/* When the action takes effect (Unix seconds). */
VUMO_EXPORT int64_t vumo_identity_operation_action_from(const vumo_identity_operation_action *action);
VUMO_EXPORT vumo_identity_operation_description_type vumo_identity_operation_action_description_type(
    const vumo_identity_operation_action *action);
VUMO_EXPORT vumo_identity_operation_description_type vumo_identity_operation_description_type_of(
    const vumo_identity_operation_description *description);
VUMO_EXPORT vumo_identity_operation_description_embedded *vumo_identity_operation_action_description_as_embedded(
    const vumo_identity_operation_action *action);
VUMO_EXPORT vumo_identity_operation_description_embedded *vumo_identity_operation_description_as_embedded(
    const vumo_identity_operation_description *description);
VUMO_EXPORT vumo_identity_operation_description_reference *vumo_identity_operation_action_description_as_reference(
    const vumo_identity_operation_action *action);
VUMO_EXPORT vumo_identity_operation_description_reference *vumo_identity_operation_description_as_reference(
    const vumo_identity_operation_description *description);
VUMO_EXPORT void vumo_identity_operation_action_destroy(vumo_identity_operation_action *action);
VUMO_EXPORT void vumo_identity_operation_description_destroy(vumo_identity_operation_description *description);

/* The key's type, from its first byte. */
VUMO_EXPORT vumo_keypair_type vumo_identity_operation_description_embedded_address_type(
    const vumo_identity_operation_description_embedded *description);
VUMO_EXPORT vumo_keypair_type vumo_identity_operation_description_reference_address_type(
    const vumo_identity_operation_description_reference *description);
/* New (caller destroys): a copy of the key; NULL unless it is a signing key. */
VUMO_EXPORT vumo_signing_public_key *vumo_identity_operation_description_embedded_address_as_signing(
    const vumo_identity_operation_description_embedded *description);
VUMO_EXPORT vumo_signing_public_key *vumo_identity_operation_description_reference_address_as_signing(
    const vumo_identity_operation_description_reference *description);
/* New (caller destroys): a copy of the key; NULL unless it is an exchange key. */
VUMO_EXPORT vumo_exchange_public_key *vumo_identity_operation_description_embedded_address_as_exchange(
    const vumo_identity_operation_description_embedded *description);
VUMO_EXPORT vumo_exchange_public_key *vumo_identity_operation_description_reference_address_as_exchange(
    const vumo_identity_operation_description_reference *description);
/* New (caller destroys): a copy of the controller's address; NULL when there is none. */
VUMO_EXPORT vumo_signing_public_key *vumo_identity_operation_description_embedded_controller(
    const vumo_identity_operation_description_embedded *description);
VUMO_EXPORT vumo_signing_public_key *vumo_identity_operation_description_reference_controller(
    const vumo_identity_operation_description_reference *description);
/* The address method of the referenced document, as the builder was given it; METHOD_IXOM for a
 * description that is not a reference. */
VUMO_EXPORT vumo_address_method vumo_identity_operation_description_reference_method(
    const vumo_identity_operation_description_reference *description);
VUMO_EXPORT void vumo_identity_operation_description_embedded_destroy(
    vumo_identity_operation_description_embedded *description);
VUMO_EXPORT void vumo_identity_operation_description_reference_destroy(
    vumo_identity_operation_description_reference *description);

/* ---- Collections of actions and descriptions (read-only: no _append). */

/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_identity_operation_action *vumo_collection_identity_operation_action_init(void);
VUMO_EXPORT size_t vumo_collection_identity_operation_action_len(
    const vumo_collection_identity_operation_action *collection);
/* New (caller destroys): a copy of the element at `index`; NULL past the end. */
VUMO_EXPORT vumo_identity_operation_action *vumo_collection_identity_operation_action_at(
    const vumo_collection_identity_operation_action *collection, size_t index);
VUMO_EXPORT void vumo_collection_identity_operation_action_destroy(vumo_collection_identity_operation_action *collection);
/* New (caller destroys): an empty collection. */
VUMO_EXPORT vumo_collection_identity_operation_description *vumo_collection_identity_operation_description_init(void);
VUMO_EXPORT size_t vumo_collection_identity_operation_description_len(
    const vumo_collection_identity_operation_description *collection);
/* New (caller destroys): a copy of the element at `index`; NULL past the end. */
VUMO_EXPORT vumo_identity_operation_description *vumo_collection_identity_operation_description_at(
    const vumo_collection_identity_operation_description *collection, size_t index);
VUMO_EXPORT void vumo_collection_identity_operation_description_destroy(
    vumo_collection_identity_operation_description *collection);

/* [end of section values-identity] */

/* ---- Account: registration, connections and groups, sending and notifications, document scan and objects, backup keys ---- */
/* [section account-network] */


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
/* As vumo_account_object_download, for an object of at most `max_size` bytes of plaintext:
 * STATUS_HTTP_STATUS_PAYLOAD_TOO_LARGE for a larger one, whose download stops as soon as more
 * has arrived (one announced larger is not fetched at all); `object` then stays without data. */
VUMO_EXPORT vumo_status vumo_account_object_download_bounded(vumo_account *account, vumo_object *object,
                                                             size_t max_size);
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

/* Completions of the identity _async exports (see the completions above for their threads). */
typedef void (*vumo_completion_identity_document_cb)(void *user_data, vumo_status status,
                                                     vumo_identity_document *document);

/* Keychain: key pairs kept in the account's store, each in one store transaction on the
 * calling thread. A new key pair holds no roles until an identity operation grants it some. */

/* *out: new key (caller destroys): the public key of a new random signing key pair. */
VUMO_EXPORT vumo_status vumo_account_keychain_signing_create(vumo_account *account, vumo_signing_public_key **out);
/* *out: new key (caller destroys): the public key of the signing key pair that the 32 bytes at
 * `seed` determine. STATUS_STORAGE_CONSTRAINT when that key pair is stored already. */
VUMO_EXPORT vumo_status vumo_account_keychain_signing_import(vumo_account *account, const uint8_t *seed,
                                                             vumo_signing_public_key **out);
/* *out: new key (caller destroys): the public key of a new random exchange key pair. */
VUMO_EXPORT vumo_status vumo_account_keychain_exchange_create(vumo_account *account, vumo_exchange_public_key **out);
/* *out: new collection (caller destroys) of the stored keys associated with the identity whose
 * roles hold every role of `roles` (0: every associated key); empty when there is none. */
VUMO_EXPORT vumo_status vumo_account_keychain_signing_associated_with(vumo_account *account,
                                                                      vumo_signing_public_key *identity,
                                                                      vumo_identity_key_role roles,
                                                                      vumo_collection_signing_public_key **out);
/* *out: new collection (caller destroys) of the identities the key is associated with. */
VUMO_EXPORT vumo_status vumo_account_keychain_signing_associated_to(vumo_account *account, vumo_signing_public_key *key,
                                                                    vumo_collection_signing_public_key **out);

/* Identities. */

/* *out: new collection (caller destroys) of the identities the keychain holds associated keys
 * for, from the store alone. */
VUMO_EXPORT vumo_status vumo_account_identity_list(vumo_account *account, vumo_collection_signing_public_key **out);
/* *out: new document (caller destroys) of the identity at `address`: from the stored
 * operations while they were synced less than 300 s ago, else with the missing ones fetched
 * first. Waits at most 5 s (then STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT, the fetch going on). */
VUMO_EXPORT vumo_status vumo_account_identity_resolve(vumo_account *account, const vumo_signing_public_key *address,
                                                      vumo_identity_document **out);
/* The completion gets a new document (callee destroys), or NULL on failure; it runs before
 * this returns when the answer is known at once (stored operations, unconfigured account). */
VUMO_EXPORT void vumo_account_identity_resolve_async(vumo_account *account, const vumo_signing_public_key *address,
                                                     vumo_completion_identity_document_cb *completion,
                                                     void *user_data);
/* Signs the operation (borrowed, changed in place: the signatures stay on it, also on failure)
 * with the keychain's keys, records the keys it grants, publishes it and stores it once
 * accepted; waits for the outcome. STATUS_KEY_PAIR_NOT_FOUND, with nothing sent, when a
 * requested signer's key is not in the keychain. */
VUMO_EXPORT vumo_status vumo_account_identity_execute(vumo_account *account, vumo_identity_operation *operation);
/* The signing and the store work run before this returns, so the operation may be released
 * then; their failures reach the completion before this returns. */
VUMO_EXPORT void vumo_account_identity_execute_async(vumo_account *account, vumo_identity_operation *operation,
                                                     vumo_completion_status_cb *completion, void *user_data);
/* Signs the operation (borrowed, changed in place) with the keychain's keys without sending it,
 * and associates the keys it grants that the keychain holds with the identity, in one store
 * transaction. Keys the keychain lacks are skipped. STATUS_STORAGE_CONSTRAINT, store rolled
 * back but signatures kept, when an association is recorded already. */
VUMO_EXPORT vumo_status vumo_account_identity_sign(vumo_account *account, vumo_identity_operation *operation);

/* Tokens. */

/* *out: new push token (caller destroys) whose bearer is the group at `group` and whose signer
 * is the account's own member of it, carrying `push` sealed to `exchange_key` and the public
 * key of a new exchange key pair the account keeps. `option` sets flag 2. STATUS_KEY_PAIR_NOT_FOUND
 * when the account has no member key pair in that group. */
VUMO_EXPORT vumo_status vumo_account_token_issue_push(vumo_account *account, const vumo_signing_public_key *group,
                                                      const vumo_exchange_public_key *exchange_key,
                                                      const vumo_platform_push *push, bool option, vumo_token **out);
/* Files the token under three addresses, each taken from the token's bytes where it carries
 * them, else from the argument. STATUS_TOKEN_ENCODING_INVALID, nothing stored, for a token too
 * short for its layout; STATUS_STORAGE_CONSTRAINT for an address the store has never seen. */
VUMO_EXPORT vumo_status vumo_account_token_store(vumo_account *account, const vumo_signing_public_key *from_address,
                                                 const vumo_signing_public_key *to_address,
                                                 const vumo_signing_public_key *for_address, const vumo_token *token);

/* Value store: byte values under UTF-8 text keys in the account's store; keys that differ only
 * in ASCII case share one slot. Each call is one store transaction on the calling thread. */

/* Stores `value_len` bytes (copied) under `key`, replacing what was stored, expiry included. */
VUMO_EXPORT vumo_status vumo_account_value_store(vumo_account *account, const char *key, const uint8_t *value,
                                                 size_t value_len);
/* The same, and the value is removed by the account's cleanup once `expires` (Unix seconds)
 * has passed. */
VUMO_EXPORT vumo_status vumo_account_value_store_with_expiry(vumo_account *account, const char *key,
                                                             const uint8_t *value, size_t value_len,
                                                             int64_t expires);
/* *out: new buffer (caller destroys) with a copy of the value stored under exactly `key`;
 * STATUS_VALUE_NOT_FOUND when there is none. */
VUMO_EXPORT vumo_status vumo_account_value_lookup(vumo_account *account, const char *key, vumo_bytes_buffer **out);
/* *out: new collection (caller destroys) of the stored keys in byte order: all of them for a
 * NULL prefix, else those starting with `prefix` (ASCII case ignored; `%` and `_` in it match
 * any text and any one character). */
VUMO_EXPORT vumo_status vumo_account_value_keys(vumo_account *account, const char *prefix,
                                                vumo_collection_value_key **out);
/* Removes the value stored under exactly `key`; STATUS_OK also when there was none. */
VUMO_EXPORT vumo_status vumo_account_value_remove(vumo_account *account, const char *key);

/* [end of section account-identity] */

/* ---- Account: credential issuing, graph validity, storing and lookups, presentations and the credential exchange log ---- */
/* [section account-credentials] */

/* A licence under which a credential is shared: no constructor; tracking accepts one (or NULL)
 * and does not read it. */

/* Completion of vumo_account_credential_graph_valid_for_async: on STATUS_OK a new collection
 * (the callee destroys it), else NULL. */
typedef void (*vumo_completion_collection_verifiable_credential_cb)(void *user_data, vumo_status status,
                                                                     vumo_collection_verifiable_credential *credentials);

/* Signs the credential with the keychain's key pair of its signer, at its signing time (both
 * set by the builder, else STATUS_CREDENTIAL_SIGNER_MISSING). Stores nothing.
 * *out: new (caller destroys), written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_credential_issue(vumo_account *account, const vumo_credential *credential,
                                                      vumo_verifiable_credential **out);
/* Validates the credential and stores it under its issuer, bearer, type list and hash. The
 * same credential a second time: STATUS_STORAGE_CONSTRAINT, nothing changed. Borrowed input. */
VUMO_EXPORT vumo_status vumo_account_credential_store(vumo_account *account,
                                                      const vumo_verifiable_credential *credential);
/* The credentials the presentations prove for `address`, judged against `registry` and the
 * documents of the identities they name (resolved over the network); waits at most 5 s (then
 * STATUS_HTTP_REQUEST_CONNECTION_TIMEOUT, the operation going on). Inputs borrowed for the
 * call. *out: new collection (caller destroys), possibly empty, written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_credential_graph_valid_for(
    vumo_account *account, const vumo_credential_address *address, const vumo_trusted_issuer_registry *registry,
    const vumo_collection_verifiable_presentation *presentations, vumo_collection_verifiable_credential **out);
/* The twin: returns at once; `*completion` is called exactly once (unless the process exits
 * first: see "Process exit"), on a callback thread. */
VUMO_EXPORT void vumo_account_credential_graph_valid_for_async(
    vumo_account *account, const vumo_credential_address *address, const vumo_trusted_issuer_registry *registry,
    const vumo_collection_verifiable_presentation *presentations,
    vumo_completion_collection_verifiable_credential_cb *completion, void *user_data);

/* Lookups of stored credentials. Each *out: new collection (caller destroys), empty when
 * nothing matches, written only on STATUS_OK. Addresses are matched on their 33 bytes; type
 * lists on the same names in the same order. */
VUMO_EXPORT vumo_status vumo_account_credential_lookup(vumo_account *account,
                                                       vumo_collection_verifiable_credential **out);
VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_issuer(vumo_account *account,
                                                                 const vumo_signing_public_key *issuer,
                                                                 vumo_collection_verifiable_credential **out);
VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_bearer(vumo_account *account,
                                                                 const vumo_signing_public_key *bearer,
                                                                 vumo_collection_verifiable_credential **out);
VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_credential_type(
    vumo_account *account, const vumo_collection_credential_type *credential_type,
    vumo_collection_verifiable_credential **out);
VUMO_EXPORT vumo_status vumo_account_credential_lookup_by_credential_hash(vumo_account *account,
                                                                          const uint8_t *credential_hash,
                                                                          size_t credential_hash_len,
                                                                          vumo_collection_verifiable_credential **out);
/* One entry per recorded sharing with the address (optionally of one type list only). */
VUMO_EXPORT vumo_status vumo_account_credential_shared_with_address(vumo_account *account,
                                                                    const vumo_signing_public_key *with_address,
                                                                    vumo_collection_verifiable_credential **out);
VUMO_EXPORT vumo_status vumo_account_credential_shared_with_address_by_credential_type(
    vumo_account *account, const vumo_signing_public_key *with_address,
    const vumo_collection_credential_type *credential_type, vumo_collection_verifiable_credential **out);

/* Signs a new presentation for every subject and then the holder whose key pair the keychain
 * holds (none held: no proof), at the network time. *out: new (caller destroys), written only
 * on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_presentation_issue(vumo_account *account, const vumo_presentation *presentation,
                                                        vumo_verifiable_presentation **out);
/* Countersigns in place: appends a proof for every existing proof's signer and then the
 * holder whose key pair the keychain holds. `presentation` changes only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_presentation_sign(vumo_account *account,
                                                       vumo_verifiable_presentation *presentation);
/* Validates the presentation and stores it under its holder and type list. Borrowed input. */
VUMO_EXPORT vumo_status vumo_account_presentation_store(vumo_account *account,
                                                        const vumo_verifiable_presentation *presentation);
/* Lookups of stored presentations. Each *out: new collection (caller destroys), empty when
 * nothing matches, written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_presentation_lookup(vumo_account *account,
                                                         vumo_collection_verifiable_presentation **out);
VUMO_EXPORT vumo_status vumo_account_presentation_lookup_by_holder(vumo_account *account,
                                                                   const vumo_signing_public_key *holder,
                                                                   vumo_collection_verifiable_presentation **out);
VUMO_EXPORT vumo_status vumo_account_presentation_lookup_by_presentation_type(
    vumo_account *account, const vumo_collection_presentation_type *presentation_type,
    vumo_collection_verifiable_presentation **out);

/* Records that the stored credential was shared with the address (known to the store), at the
 * network time; otherwise STATUS_STORAGE_CONSTRAINT. `licence` is not read (NULL is fine). */
VUMO_EXPORT vumo_status vumo_account_credential_exchange_track(vumo_account *account,
                                                               const vumo_signing_public_key *with_address,
                                                               const vumo_verifiable_credential *credential,
                                                               const vumo_credential_licence *licence);
/* The exchange log: every entry, those with one address, those of one credential. Each *out:
 * new collection (caller destroys), empty when nothing matches, written only on STATUS_OK. */
VUMO_EXPORT vumo_status vumo_account_credential_exchange_log(vumo_account *account,
                                                             vumo_collection_credential_exchange **out);
VUMO_EXPORT vumo_status vumo_account_credential_exchange_log_with_address(
    vumo_account *account, const vumo_signing_public_key *with_address, vumo_collection_credential_exchange **out);
VUMO_EXPORT vumo_status vumo_account_credential_exchange_log_credential(vumo_account *account,
                                                                        const vumo_verifiable_credential *credential,
                                                                        vumo_collection_credential_exchange **out);

/* [end of section account-credentials] */

#ifdef __cplusplus
}
#endif

#endif /* VUMO_H */
