/* A C11 caller of the message content builders and readers: every kind is built through its
   builder with each of its fields set, carried through an anonymous message's bytes and read
   back field by field; the parts a builder refuses to finish without are checked too. The key
   package comes from an account on a scratch store (configured against a devnet process the
   program starts: its path is the one argument), the identity operation from the operation
   builder. Every handle is released, and every destroy takes
   NULL. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_checks.h"
#include "c_devnet.h"
#include "vumo.h"

/* Counts a failed check and carries on, so one run can report several failures and main turns the
   total into the exit status. The condition is evaluated exactly once, since the second use only
   turns it into text, so a call with side effects may stand in it. The do/while wrapper makes the
   macro a single statement, which keeps it correct after an unbraced if. */
#define EXPECT(what, condition)                        \
  do {                                                 \
    if (!(condition)) {                                \
      fprintf(stderr, "%s: %s\n", what, #condition);   \
      ++failures;                                      \
    }                                                  \
  } while (0)

/* Stands in for the id of some earlier message: 20 bytes, the length compared wherever a message
   id is read back. All bytes differ, so a shifted or reordered copy does not compare equal. */
static const uint8_t request_id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
/* The bytes the shared object is made from. They are not compared after a round trip; expect_asset
   looks at the object's type, id and key instead. */
static const uint8_t asset_data[4] = {0xde, 0xad, 0xbe, 0xef};

/* What every kind is filled with beyond its own values: a made object, a key package of a
   local account and an unsigned identity operation of that account's key. */
static vumo_object *asset = NULL;
/* Made out of band from sender with no recipient named, which is why requests() expects its to
   address to be NULL. */
static vumo_key_package *key_package = NULL;
/* Created in the account's own keychain. It is the issuer of the key package, the document and
   grantee of the operation, and the signer named in the signing response, so expect_sender can
   check every address derived from those. */
static vumo_signing_public_key *sender = NULL;
/* Sequence 0 with a single grant of two roles to sender; expect_operation repeats those values, so
   a change in make_fixtures has to be matched there. */
static vumo_identity_operation *operation = NULL;

/* Replaces `content` by what an anonymous message carrying it decodes to: same kind, same id. */
static vumo_message_content *round_trip(vumo_message_content *content) {
  vumo_anonymous_message *message = NULL;
  vumo_anonymous_message *decoded = NULL;
  vumo_bytes_buffer *bytes = NULL;
  vumo_message_content *copy = NULL;
  if (content == NULL) return NULL;
  message = vumo_anonymous_message_init(content);
  expect_status("encode", vumo_anonymous_message_encode(message, &bytes), STATUS_OK);
  expect_status("decode", vumo_anonymous_message_decode(&decoded, vumo_bytes_buffer_buf(bytes), vumo_bytes_buffer_len(bytes)),
                STATUS_OK);
  if (decoded != NULL) {
    /* The id has to survive the encoding: the decoded message must report the same 20 bytes as the
       one that was encoded, not an id newly drawn on decoding. */
    EXPECT("message id", memcmp(vumo_anonymous_message_id(decoded), vumo_anonymous_message_id(message), 20) == 0);
    /* The returned content is a handle of its own: it is still used by the caller after the
       decoded message is destroyed a few lines below. */
    copy = vumo_anonymous_message_message_content(decoded);
    EXPECT("decoded kind", vumo_message_content_type_of(copy) == vumo_message_content_type_of(content));
    EXPECT("decoded content id", memcmp(vumo_message_content_id(copy), vumo_message_content_id(content), 20) == 0);
  }
  vumo_bytes_buffer_destroy(bytes);
  vumo_anonymous_message_destroy(decoded);
  vumo_anonymous_message_destroy(message);
  /* The original goes last because the comparisons above still read its kind and id. The caller's
     old pointer is dead from here on and must be overwritten by the result. */
  vumo_message_content_destroy(content);
  return copy;
}

/* The single asset a collection must hold: the made object's type and data. */
static void expect_asset(const char *what, vumo_collection_object *objects) {
  vumo_object *object = vumo_collection_object_len(objects) == 1 ? vumo_collection_object_at(objects, 0) : NULL;
  EXPECT(what, object != NULL);
  if (object != NULL) {
    EXPECT(what, strcmp(vumo_object_mime(object), "application/octet-stream") == 0);
    /* The id (32 bytes) and the key (44 bytes) are what a content carries to name an object, so
       equality of both with the uploaded fixture shows that the reference came through whole. The
       NULL tests come first because memcmp may not be given a null pointer. */
    EXPECT(what, vumo_object_id(object) != NULL && memcmp(vumo_object_id(object), vumo_object_id(asset), 32) == 0);
    EXPECT(what, vumo_object_key(object) != NULL && memcmp(vumo_object_key(object), vumo_object_key(asset), 44) == 0);
  }
  /* An element taken from a collection is released separately from the collection itself, here and
     in the other helpers that call an at function. */
  vumo_object_destroy(object);
  vumo_collection_object_destroy(objects);
}

/* Takes `presentations` (destroys it). A part that was not set must read back as an empty
   collection, not as NULL, so both are checked: NULL fails here even though it holds nothing. */
static void expect_no_presentations(const char *what, vumo_collection_verifiable_presentation *presentations) {
  EXPECT(what, presentations != NULL && vumo_collection_verifiable_presentation_len(presentations) == 0);
  vumo_collection_verifiable_presentation_destroy(presentations);
}

/* Two handles to the same key are different pointers, so equality is decided on the 33 serialized
   bytes. A NULL handle or a failed serialization gives 0, which means two NULL keys do not count
   as equal and a missing address cannot pass expect_sender. */
static int same_key(const vumo_signing_public_key *a, const vumo_signing_public_key *b) {
  uint8_t left[33], right[33];
  if (a == NULL || b == NULL) return 0;
  if (vumo_signing_public_key_as_bytes(a, left, sizeof left) != STATUS_OK) return 0;
  if (vumo_signing_public_key_as_bytes(b, right, sizeof right) != STATUS_OK) return 0;
  return memcmp(left, right, sizeof left) == 0;
}

/* Takes `key` (destroys it). */
static void expect_sender(const char *what, vumo_signing_public_key *key) {
  EXPECT(what, same_key(key, sender));
  vumo_signing_public_key_destroy(key);
}

/* Takes `read` (destroys it): the operation made by the builder, unsigned. */
static void expect_operation(const char *what, vumo_identity_operation *read) {
  EXPECT(what, read != NULL);
  if (read == NULL) return;
  EXPECT(what, vumo_identity_operation_sequence(read) == 0);
  EXPECT(what, memcmp(vumo_identity_operation_hash(read), vumo_identity_operation_hash(operation), 32) == 0);
  {
    vumo_collection_identity_operation_action *actions = vumo_identity_operation_actions(read);
    /* Fetched before the length is checked: past the end the result should be NULL, so the
       condition below fails for an empty collection without the action being touched. */
    vumo_identity_operation_action *action = vumo_collection_identity_operation_action_at(actions, 0);
    EXPECT(what, vumo_collection_identity_operation_action_len(actions) == 1 && action != NULL);
    if (action != NULL) {
      EXPECT(what, vumo_identity_operation_action_type_of(action) == OPERATION_ACTION_GRANT);
      /* The roles come back as one mask, so this is an exact comparison: a role that was lost or
         an additional one both fail. */
      EXPECT(what, vumo_identity_operation_action_roles(action) == (KEY_ROLE_INVOCATION | KEY_ROLE_MESSAGING));
    }
    vumo_identity_operation_action_destroy(action);
    vumo_collection_identity_operation_action_destroy(actions);
  }
  vumo_identity_operation_destroy(read);
}

/* Takes `payloads` (destroys it): one identity operation payload for the sender's document. */
static void expect_operation_payload(const char *what, vumo_collection_message_content_signing_payload *payloads) {
  vumo_message_content_signing_payload *payload = vumo_collection_message_content_signing_payload_at(payloads, 0);
  vumo_message_content_signing_payload_identity_document_operation *as_operation = NULL;
  EXPECT(what, vumo_collection_message_content_signing_payload_len(payloads) == 1 && payload != NULL);
  if (payload != NULL) {
    EXPECT(what, vumo_message_content_signing_payload_type_of(payload) == SIGNING_PAYLOAD_IDENTITY_DOCUMENT_OPERATION);
    expect_status(what, vumo_message_content_signing_payload_as_identity_document_operation(payload, &as_operation),
                  STATUS_OK);
    expect_sender(what, vumo_message_content_signing_payload_identity_document_operation_document_address(as_operation));
    expect_operation(what, vumo_message_content_signing_payload_identity_document_operation_operation(as_operation));
  }
  /* With no payload found this is still NULL, and the destroy functions accept that; destroy_null
     checks this very one. */
  vumo_message_content_signing_payload_identity_document_operation_destroy(as_operation);
  vumo_message_content_signing_payload_destroy(payload);
  vumo_collection_message_content_signing_payload_destroy(payloads);
}

/* Goes through the failure first and then completes the same builder, so it also shows that a
   refused finish neither uses up the builder nor writes to the output pointer. */
static void chat(void) {
  vumo_message_content_chat_builder *builder = vumo_message_content_chat_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_chat *reader = NULL;
  vumo_message_content_receipt *wrong = NULL;
  expect_status("chat without message", vumo_message_content_chat_builder_finish(builder, &content),
                STATUS_MESSAGE_CONTENT_MISSING);
  EXPECT("chat without message", content == NULL);
  vumo_message_content_chat_builder_message(builder, "hello");
  vumo_message_content_chat_builder_reference(builder, request_id);
  vumo_message_content_chat_builder_attach(builder, asset);
  expect_status("chat finish", vumo_message_content_chat_builder_finish(builder, &content), STATUS_OK);
  /* The builder is released before the content is used, so a finished content must not depend on
     the builder that made it. */
  vumo_message_content_chat_builder_destroy(builder);
  content = round_trip(content);

  EXPECT("chat type", vumo_message_content_type_of(content) == CONTENT_CHAT);
  EXPECT("chat id", vumo_message_content_id(content) != NULL);
  /* Asking for the wrong kind must fail with a status and leave the output pointer as it was.
     Because `wrong` stays NULL there is nothing to release for it. */
  expect_status("chat as receipt", vumo_message_content_as_receipt(content, &wrong), STATUS_MESSAGE_CONTENT_UNKNOWN);
  EXPECT("chat as receipt", wrong == NULL);
  expect_status("chat as chat", vumo_message_content_as_chat(content, &reader), STATUS_OK);
  /* The content is destroyed while its reader is still needed: the message, reference and
     attachment below are read afterwards, so a reader has to keep its data alive without the
     content handle. */
  vumo_message_content_destroy(content);
  EXPECT("chat message", strcmp(vumo_message_content_chat_message(reader), "hello") == 0);
  EXPECT("chat reference", memcmp(vumo_message_content_chat_referencing(reader), request_id, 20) == 0);
  expect_asset("chat attachment", vumo_message_content_chat_attachments(reader));
  vumo_message_content_chat_destroy(reader);
}

/* Covers two kinds in turn with one `content` variable; each half destroys its content before the
   next finish stores a new one. */
static void receipt_and_credential(void) {
  vumo_message_content_receipt_builder *receipts = vumo_message_content_receipt_builder_init();
  vumo_message_content_credential_builder *credentials = vumo_message_content_credential_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_receipt *receipt = NULL;
  vumo_message_content_credential *credential = NULL;
  vumo_collection_message_id *ids = NULL;
  uint8_t receipt_id[20];
  /* A second id that differs from request_id in every byte, so the two entries of the read list
     can be told apart and their order checked. */
  memset(receipt_id, 0xee, sizeof receipt_id);
  vumo_message_content_receipt_builder_delivered(receipts, request_id);
  /* The same id goes into both lists: request_id is delivered and read, receipt_id is only read.
     The expected lengths are therefore 1 and 2, which would not hold if the builder mixed the
     lists or dropped an id already present in the other one. */
  vumo_message_content_receipt_builder_read(receipts, request_id);
  vumo_message_content_receipt_builder_read(receipts, receipt_id);
  expect_status("receipt finish", vumo_message_content_receipt_builder_finish(receipts, &content), STATUS_OK);
  content = round_trip(content);
  EXPECT("receipt type", vumo_message_content_type_of(content) == CONTENT_RECEIPT);
  expect_status("receipt as receipt", vumo_message_content_as_receipt(content, &receipt), STATUS_OK);
  ids = vumo_message_content_receipt_delivered(receipt);
  EXPECT("receipt delivered", vumo_collection_message_id_len(ids) == 1 &&
                                  memcmp(vumo_collection_message_id_at(ids, 0), request_id, 20) == 0);
  vumo_collection_message_id_destroy(ids);
  ids = vumo_message_content_receipt_read(receipt);
  /* Ids come back in the order they were added, request_id at 0 and receipt_id at 1. */
  EXPECT("receipt read", vumo_collection_message_id_len(ids) == 2 &&
                             memcmp(vumo_collection_message_id_at(ids, 0), request_id, 20) == 0 &&
                             memcmp(vumo_collection_message_id_at(ids, 1), receipt_id, 20) == 0);
  /* With two entries the valid indexes are 0 and 1, so 2 is the first one outside; the answer is
     NULL, not an error status. */
  EXPECT("receipt read past the end", vumo_collection_message_id_at(ids, 2) == NULL);
  vumo_collection_message_id_destroy(ids);
  vumo_message_content_receipt_destroy(receipt);
  vumo_message_content_destroy(content);
  vumo_message_content_receipt_builder_destroy(receipts);

  /* An asset alone is enough for a credential content: finish succeeds with no presentation or
     credential added, and both of those read back as empty collections. */
  vumo_message_content_credential_builder_asset(credentials, asset);
  expect_status("credential finish", vumo_message_content_credential_builder_finish(credentials, &content), STATUS_OK);
  content = round_trip(content);
  EXPECT("credential type", vumo_message_content_type_of(content) == CONTENT_CREDENTIAL);
  expect_status("credential as credential", vumo_message_content_as_credential(content, &credential), STATUS_OK);
  expect_no_presentations("credential presentations", vumo_message_content_credential_verifiable_presentations(credential));
  {
    vumo_collection_verifiable_credential *held = vumo_message_content_credential_verifiable_credentials(credential);
    EXPECT("credential credentials", held != NULL && vumo_collection_verifiable_credential_len(held) == 0);
    vumo_collection_verifiable_credential_destroy(held);
  }
  expect_asset("credential asset", vumo_message_content_credential_assets(credential));
  vumo_message_content_credential_destroy(credential);
  vumo_message_content_destroy(content);
  vumo_message_content_credential_builder_destroy(credentials);
}

/* `key_bytes` must be the 33 bytes `address` was made from, because both halves serialize the
   address they read back and compare it with them directly. That checks the key against known
   input and not just against another handle, as expect_sender does. */
static void introduction_and_pairing_request(const vumo_signing_public_key *address, const uint8_t *key_bytes) {
  vumo_message_content_introduction_builder *intro = vumo_message_content_introduction_builder_init();
  vumo_message_content_account_pairing_request_builder *pairing =
      vumo_message_content_account_pairing_request_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_introduction *introduction = NULL;
  vumo_message_content_account_pairing_request *request = NULL;
  vumo_signing_public_key *read = NULL;
  uint8_t bytes[33];

  vumo_message_content_introduction_builder_document_address(intro, address);
  vumo_message_content_introduction_builder_asset(intro, asset);
  expect_status("introduction finish", vumo_message_content_introduction_builder_finish(intro, &content), STATUS_OK);
  content = round_trip(content);
  expect_status("introduction as introduction", vumo_message_content_as_introduction(content, &introduction), STATUS_OK);
  expect_no_presentations("introduction presentations", vumo_message_content_introduction_presentations(introduction));
  expect_asset("introduction asset", vumo_message_content_introduction_assets(introduction));
  {
    vumo_collection_token *tokens = NULL;
    /* Unlike the presentations and assets, the tokens are returned through an output pointer with
       a status, so reading them can fail. With none added the call still succeeds and stores an
       empty collection that has to be destroyed. */
    expect_status("introduction tokens", vumo_message_content_introduction_tokens(introduction, &tokens), STATUS_OK);
    EXPECT("introduction tokens", tokens != NULL && vumo_collection_token_len(tokens) == 0);
    vumo_collection_token_destroy(tokens);
  }
  read = vumo_message_content_introduction_document_address(introduction);
  expect_status("introduction address bytes", vumo_signing_public_key_as_bytes(read, bytes, sizeof bytes), STATUS_OK);
  EXPECT("introduction address", memcmp(bytes, key_bytes, 33) == 0);
  vumo_signing_public_key_destroy(read);
  vumo_message_content_introduction_destroy(introduction);
  vumo_message_content_destroy(content);
  vumo_message_content_introduction_builder_destroy(intro);

  /* The address is the part this builder insists on. The refusal leaves the builder usable, and
     the steps below complete it. */
  expect_status("pairing request without address",
                vumo_message_content_account_pairing_request_builder_finish(pairing, &content),
                STATUS_MESSAGE_ADDRESS_MISSING);
  vumo_message_content_account_pairing_request_builder_address(pairing, address);
  vumo_message_content_account_pairing_request_builder_roles(pairing, KEY_ROLE_INVOCATION);
  vumo_message_content_account_pairing_request_builder_roles(pairing, KEY_ROLE_MESSAGING);
  vumo_message_content_account_pairing_request_builder_expires(pairing, 1760000000);
  expect_status("pairing request finish", vumo_message_content_account_pairing_request_builder_finish(pairing, &content),
                STATUS_OK);
  content = round_trip(content);
  EXPECT("pairing request type", vumo_message_content_type_of(content) == CONTENT_ACCOUNT_PAIRING_REQUEST);
  expect_status("pairing request as", vumo_message_content_as_account_pairing_request(content, &request), STATUS_OK);
  /* The two roles were given in separate calls and must both be in the one mask that is read back,
     so the second call adds to the first. Comparing with the number 80 and not with the constants
     also catches a change of their values. */
  EXPECT("pairing roles", vumo_message_content_account_pairing_request_roles(request) == 80);
  EXPECT("pairing expires", vumo_message_content_account_pairing_request_expires(request) == 1760000000);
  read = vumo_message_content_account_pairing_request_address(request);
  expect_status("pairing address bytes", vumo_signing_public_key_as_bytes(read, bytes, sizeof bytes), STATUS_OK);
  EXPECT("pairing address", memcmp(bytes, key_bytes, 33) == 0);
  vumo_signing_public_key_destroy(read);
  vumo_message_content_account_pairing_request_destroy(request);
  vumo_message_content_destroy(content);
  vumo_message_content_account_pairing_request_builder_destroy(pairing);
}

/* Three response kinds, each needing an id to respond to and a status, plus parts of their own.
   The refusals are provoked one part at a time, so the status codes also pin the order in which
   finish looks for what is missing. */
static void responses(const vumo_signing_public_key *address) {
  vumo_message_content_discovery_response_builder *discovery = vumo_message_content_discovery_response_builder_init();
  vumo_message_content_account_pairing_response_builder *pairing =
      vumo_message_content_account_pairing_response_builder_init();
  vumo_message_content_signing_response_builder *signing = vumo_message_content_signing_response_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_discovery_response *response = NULL;

  /* With nothing set, the missing response_to is reported ahead of the missing status. Once the id
     is set, the same call reports the status instead. */
  expect_status("discovery response empty", vumo_message_content_discovery_response_builder_finish(discovery, &content),
                STATUS_MESSAGE_RESPONSE_RESPONSE_TO_MISSING);
  vumo_message_content_discovery_response_builder_response_to(discovery, request_id);
  expect_status("discovery response without status",
                vumo_message_content_discovery_response_builder_finish(discovery, &content),
                STATUS_MESSAGE_RESPONSE_STATUS_MISSING);
  vumo_message_content_discovery_response_builder_status(discovery, RESPONSE_STATUS_ACCEPTED);
  vumo_message_content_discovery_response_builder_error_message(discovery, "none");
  expect_status("discovery response finish", vumo_message_content_discovery_response_builder_finish(discovery, &content),
                STATUS_OK);
  content = round_trip(content);
  EXPECT("discovery response type", vumo_message_content_type_of(content) == CONTENT_DISCOVERY_RESPONSE);
  expect_status("discovery response as", vumo_message_content_as_discovery_response(content, &response), STATUS_OK);
  EXPECT("discovery response_to", memcmp(vumo_message_content_discovery_response_response_to(response), request_id, 20) == 0);
  EXPECT("discovery status", vumo_message_content_discovery_response_status(response) == RESPONSE_STATUS_ACCEPTED);
  EXPECT("discovery error", strcmp(vumo_message_content_discovery_response_error_message(response), "none") == 0);
  vumo_message_content_discovery_response_destroy(response);
  vumo_message_content_destroy(content);
  vumo_message_content_discovery_response_builder_destroy(discovery);
  /* Cleared because the pointer still names the content just destroyed. Without this the later
     check that a failed finish leaves `content` NULL would fail whatever finish did. */
  content = NULL;

  vumo_message_content_account_pairing_response_builder_response_to(pairing, request_id);
  vumo_message_content_account_pairing_response_builder_status(pairing, RESPONSE_STATUS_CREATED);
  /* The id and the status are already set, so the next missing parts show up: first the document
     address, then, once that is given, the operation. */
  expect_status("pairing response without address",
                vumo_message_content_account_pairing_response_builder_finish(pairing, &content),
                STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING);
  vumo_message_content_account_pairing_response_builder_document_address(pairing, address);
  expect_status("pairing response without operation",
                vumo_message_content_account_pairing_response_builder_finish(pairing, &content),
                STATUS_HASHGRAPH_OPERATION_MISSING);
  /* One check for both refusals above, as `content` was NULL before the first of them and neither
     may write to it. */
  EXPECT("no content written on failure", content == NULL);
  /* Replaces the address set a few lines earlier to get past the address check. The last call must
     win: expect_sender below would fail if `address` had been kept. */
  vumo_message_content_account_pairing_response_builder_document_address(pairing, sender);
  vumo_message_content_account_pairing_response_builder_operation(pairing, operation);
  vumo_message_content_account_pairing_response_builder_error_message(pairing, "paired");
  vumo_message_content_account_pairing_response_builder_asset(pairing, asset);
  expect_status("pairing response finish", vumo_message_content_account_pairing_response_builder_finish(pairing, &content),
                STATUS_OK);
  vumo_message_content_account_pairing_response_builder_destroy(pairing);
  content = round_trip(content);
  EXPECT("pairing response type", vumo_message_content_type_of(content) == CONTENT_ACCOUNT_PAIRING_RESPONSE);
  {
    vumo_message_content_account_pairing_response *read = NULL;
    expect_status("pairing response as", vumo_message_content_as_account_pairing_response(content, &read), STATUS_OK);
    EXPECT("pairing response_to", memcmp(vumo_message_content_account_pairing_response_response_to(read), request_id, 20) == 0);
    EXPECT("pairing status", vumo_message_content_account_pairing_response_status(read) == RESPONSE_STATUS_CREATED);
    EXPECT("pairing error", strcmp(vumo_message_content_account_pairing_response_error_message(read), "paired") == 0);
    expect_sender("pairing document address", vumo_message_content_account_pairing_response_document_address(read));
    expect_operation("pairing operation", vumo_message_content_account_pairing_response_operation(read));
    expect_no_presentations("pairing presentations", vumo_message_content_account_pairing_response_presentations(read));
    expect_asset("pairing asset", vumo_message_content_account_pairing_response_assets(read));
    vumo_message_content_account_pairing_response_destroy(read);
  }
  vumo_message_content_destroy(content);
  /* Same reason as after the discovery response: the signing response below also checks that a
     refused finish left the pointer NULL. */
  content = NULL;

  vumo_message_content_signing_response_builder_response_to(signing, request_id);
  vumo_message_content_signing_response_builder_status(signing, RESPONSE_STATUS_OK);
  /* For this kind the part reported missing after the id and the status is the signature, which a
     payload with its list of signers satisfies. */
  expect_status("signing response without payload",
                vumo_message_content_signing_response_builder_finish(signing, &content),
                STATUS_MESSAGE_RESPONSE_SIGNATURE_MISSING);
  EXPECT("no content written on failure", content == NULL);
  {
    vumo_message_content_signing_payload *payload =
        vumo_message_content_signing_payload_identity_document_operation_init(sender, operation);
    vumo_collection_signing_public_key *signers = vumo_collection_signing_public_key_init();
    vumo_message_content_signing_response *read = NULL;
    vumo_collection_message_content_signing_payload *payloads = NULL;
    vumo_collection_signing_public_key_append(signers, sender);
    /* The payload and the signers remain the caller's after this call, and both are destroyed at
       the end of the block. */
    vumo_message_content_signing_response_builder_payload(signing, payload, signers);
    vumo_message_content_signing_response_builder_error_message(signing, "signed");
    vumo_message_content_signing_response_builder_asset(signing, asset);
    expect_status("signing response finish", vumo_message_content_signing_response_builder_finish(signing, &content),
                  STATUS_OK);
    content = round_trip(content);
    EXPECT("signing response type", vumo_message_content_type_of(content) == CONTENT_SIGNING_RESPONSE);
    expect_status("signing response as", vumo_message_content_as_signing_response(content, &read), STATUS_OK);
    EXPECT("signing response_to", memcmp(vumo_message_content_signing_response_response_to(read), request_id, 20) == 0);
    EXPECT("signing status", vumo_message_content_signing_response_status(read) == RESPONSE_STATUS_OK);
    EXPECT("signing error", strcmp(vumo_message_content_signing_response_error_message(read), "signed") == 0);
    /* Only payloads that carry signatures are read back; the builder signs nothing. */
    expect_status("signing response payloads", vumo_message_content_signing_response_payloads(read, &payloads), STATUS_OK);
    EXPECT("signing response payloads", vumo_collection_message_content_signing_payload_len(payloads) == 0);
    vumo_collection_message_content_signing_payload_destroy(payloads);
    expect_no_presentations("signing presentations", vumo_message_content_signing_response_presentations(read));
    expect_asset("signing asset", vumo_message_content_signing_response_assets(read));
    vumo_message_content_signing_response_destroy(read);
    vumo_message_content_destroy(content);
    vumo_collection_signing_public_key_destroy(signers);
    vumo_message_content_signing_payload_destroy(payload);
  }
  vumo_message_content_signing_response_builder_destroy(signing);
}

/* The signing request is finished twice from one builder, first without and then with a payload;
   the discovery request follows with its own refusal and success. */
static void requests(void) {
  vumo_message_content_signing_request_builder *signing = vumo_message_content_signing_request_builder_init();
  vumo_message_content_discovery_request_builder *discovery = vumo_message_content_discovery_request_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_signing_request *request = NULL;
  vumo_collection_message_content_signing_payload *payloads = NULL;

  vumo_message_content_signing_request_builder_requires_liveness(signing);
  vumo_message_content_signing_request_builder_expires(signing, 1760000000);
  /* A signing request without payloads is accepted, in contrast to the signing response, whose
     finish refuses until a payload is given. */
  expect_status("signing request finish", vumo_message_content_signing_request_builder_finish(signing, &content),
                STATUS_OK);
  content = round_trip(content);
  EXPECT("signing request type", vumo_message_content_type_of(content) == CONTENT_SIGNING_REQUEST);
  expect_status("signing request as", vumo_message_content_as_signing_request(content, &request), STATUS_OK);
  EXPECT("signing liveness", vumo_message_content_signing_request_requires_liveness(request));
  EXPECT("signing expires", vumo_message_content_signing_request_expires(request) == 1760000000);
  expect_status("signing payloads", vumo_message_content_signing_request_payloads(request, &payloads), STATUS_OK);
  EXPECT("signing payloads", vumo_collection_message_content_signing_payload_len(payloads) == 0);
  /* In an empty collection even index 0 is past the end and gives NULL. */
  EXPECT("signing payload past the end", vumo_collection_message_content_signing_payload_at(payloads, 0) == NULL);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  vumo_message_content_signing_request_destroy(request);
  vumo_message_content_destroy(content);

  /* Now with a payload. */
  {
    vumo_message_content_signing_payload *payload =
        vumo_message_content_signing_payload_identity_document_operation_init(sender, operation);
    /* The same builder is used again after a successful finish. It keeps what was set before, so
       the second content must show the liveness flag and the expiry along with the new payload,
       though neither is set again. */
    vumo_message_content_signing_request_builder_payload(signing, payload);
    /* Released before finish runs, so the builder must hold the payload independently of the
       caller's handle. */
    vumo_message_content_signing_payload_destroy(payload);
    expect_status("signing request with payload", vumo_message_content_signing_request_builder_finish(signing, &content),
                  STATUS_OK);
    content = round_trip(content);
    expect_status("signing request as", vumo_message_content_as_signing_request(content, &request), STATUS_OK);
    EXPECT("signing liveness", vumo_message_content_signing_request_requires_liveness(request));
    EXPECT("signing expires", vumo_message_content_signing_request_expires(request) == 1760000000);
    expect_status("signing payloads", vumo_message_content_signing_request_payloads(request, &payloads), STATUS_OK);
    /* Also destroys `payloads`, which is why no destroy call for it follows here as it did in the
       first half. */
    expect_operation_payload("signing request payload", payloads);
    vumo_message_content_signing_request_destroy(request);
    vumo_message_content_destroy(content);
  }
  vumo_message_content_signing_request_builder_destroy(signing);

  /* The last signing request was destroyed above; the pointer is reset so that the NULL check
     after the refused finish means something. */
  content = NULL;
  expect_status("discovery request without key package",
                vumo_message_content_discovery_request_builder_finish(discovery, &content), STATUS_MESSAGE_CONTENT_MISSING);
  EXPECT("no content written on failure", content == NULL);
  vumo_message_content_discovery_request_builder_key_package(discovery, key_package);
  vumo_message_content_discovery_request_builder_expires(discovery, 1760000000);
  expect_status("discovery request finish", vumo_message_content_discovery_request_builder_finish(discovery, &content),
                STATUS_OK);
  vumo_message_content_discovery_request_builder_destroy(discovery);
  content = round_trip(content);
  EXPECT("discovery request type", vumo_message_content_type_of(content) == CONTENT_DISCOVERY_REQUEST);
  {
    vumo_message_content_discovery_request *read = NULL;
    vumo_key_package *package = NULL;
    expect_status("discovery request as", vumo_message_content_as_discovery_request(content, &read), STATUS_OK);
    EXPECT("discovery request expires", vumo_message_content_discovery_request_expires(read) == 1760000000);
    /* No address was given to the builder. The one read back can only stem from the key package,
       whose sender is the local account's key. */
    expect_sender("discovery request from", vumo_message_content_discovery_request_from_address(read));
    package = vumo_message_content_discovery_request_key_package(read);
    EXPECT("discovery key package", package != NULL);
    if (package != NULL) {
      expect_sender("key package sender", vumo_key_package_from_address(package));
      /* The package was negotiated out of band and is addressed to nobody, so NULL is the correct
         answer here and not a failed read. */
      EXPECT("key package recipient", vumo_key_package_to_address(package) == NULL);
      EXPECT("key package sequence", vumo_key_package_sequence(package) == vumo_key_package_sequence(key_package));
    }
    vumo_key_package_destroy(package);
    vumo_message_content_discovery_request_destroy(read);
  }
  vumo_message_content_destroy(content);
}

/* There is no result to compare: the check is that each call returns, since a crash would end the
   program with a failing status. The helpers above depend on this when they release handles that
   were never filled in. */
static void destroy_null(void) {
  vumo_message_content_destroy(NULL);
  vumo_message_content_chat_destroy(NULL);
  vumo_message_content_receipt_destroy(NULL);
  vumo_message_content_credential_destroy(NULL);
  vumo_message_content_introduction_destroy(NULL);
  vumo_message_content_discovery_request_destroy(NULL);
  vumo_message_content_discovery_response_destroy(NULL);
  vumo_message_content_account_pairing_request_destroy(NULL);
  vumo_message_content_account_pairing_response_destroy(NULL);
  vumo_message_content_signing_request_destroy(NULL);
  vumo_message_content_signing_response_destroy(NULL);
  vumo_message_content_chat_builder_destroy(NULL);
  vumo_message_content_receipt_builder_destroy(NULL);
  vumo_message_content_introduction_builder_destroy(NULL);
  vumo_message_content_credential_builder_destroy(NULL);
  vumo_message_content_discovery_request_builder_destroy(NULL);
  vumo_message_content_discovery_response_builder_destroy(NULL);
  vumo_message_content_account_pairing_request_builder_destroy(NULL);
  vumo_message_content_account_pairing_response_builder_destroy(NULL);
  vumo_message_content_signing_request_builder_destroy(NULL);
  vumo_message_content_signing_response_builder_destroy(NULL);
  vumo_message_content_signing_payload_destroy(NULL);
  vumo_message_content_signing_payload_identity_document_operation_destroy(NULL);
  vumo_collection_message_content_signing_payload_destroy(NULL);
}

/* An account on a scratch store, configured against the devnet (configure asks its rpc
   service); the key package is then made from the store alone. */
static vumo_account *local_account(const devnet *net, const char *directory) {
  vumo_account_callbacks callbacks;
  uint8_t storage_key[32];
  char path[512];
  vumo_account *account = vumo_account_init();
  /* Zeroing leaves every callback pointer null, so no handler of this program is registered; the
     structure must not be passed with indeterminate contents. */
  memset(&callbacks, 0, sizeof callbacks);
  memset(storage_key, 0x5a, sizeof storage_key);
  /* The store lives inside the directory main created, so removing that directory removes the
     store with it. The path is 33 + 6 = 39 characters long, well within the buffer. */
  snprintf(path, sizeof path, "%s/store", directory);
  expect_status("configure", vumo_account_configure(account, net->rpc, net->object, net->relay, path, storage_key,
                                                    sizeof storage_key, LOG_ERROR, &callbacks, NULL),
                STATUS_OK);
  return account;
}

/* Fills the four shared handles in the order they depend on each other: sender has to exist before
   the key package and the operation can name it. A step that fails leaves its handle NULL, and
   main tests for that before running the cases. */
static void make_fixtures(vumo_account *account) {
  vumo_identity_operation_builder *builder = vumo_identity_operation_builder_init();
  expect_status("asset", vumo_object_create(&asset, "application/octet-stream", asset_data, sizeof asset_data), STATUS_OK);
  /* A content names an object by its id and key: it is encrypted and uploaded first. */
  expect_status("asset upload", vumo_account_object_upload(account, asset, false), STATUS_OK);
  expect_status("sender", vumo_account_keychain_signing_create(account, &sender), STATUS_OK);
  expect_status("key package", vumo_account_connection_negotiate_out_of_band(account, sender, 0, &key_package), STATUS_OK);
  vumo_identity_operation_builder_id(builder, sender);
  vumo_identity_operation_builder_sequence(builder, 0);
  vumo_identity_operation_builder_timestamp(builder, 1750000000);
  /* This is the operation's single action. The roles are given as a combined mask here, while the
     pairing request passes them in two calls. */
  vumo_identity_operation_builder_signing_grant_embedded(builder, sender, KEY_ROLE_INVOCATION | KEY_ROLE_MESSAGING);
  vumo_identity_operation_builder_sign_with(builder, sender);
  expect_status("operation", vumo_identity_operation_builder_finish(builder, &operation), STATUS_OK);
  vumo_identity_operation_builder_destroy(builder);
}

/* Returns 2 for wrong usage, 1 when the setup or any check failed and 0 otherwise. The devnet is
   started first and is stopped on each path after that, including the one where starting it
   failed. */
int main(int argc, char **argv) {
  uint8_t key_bytes[33];
  vumo_signing_public_key *address = NULL;
  vumo_account *account = NULL;
  /* An array and not a pointer to a literal, because mkdtemp overwrites the six X characters in
     place and the resulting name is used for the store and for the cleanup. */
  char directory[] = "/tmp/values_content_c_test.XXXXXX";
  char command[128];
  devnet net;
  size_t i;
  if (argc != 2) {
    fprintf(stderr, "usage: %s <vumo_devnet program>\n", argv[0]);
    return 2;
  }
  if (!devnet_start(&net, argv[1])) {
    fprintf(stderr, "the devnet did not start\n");
    devnet_stop(&net);
    return 1;
  }
  if (mkdtemp(directory) == NULL) {
    perror("mkdtemp");
    devnet_stop(&net);
    return 1;
  }
  /* The bytes run from 0 to 32. This gives an address whose serialized form is known in advance,
     unlike sender, whose key is created during the run. */
  for (i = 0; i < sizeof key_bytes; ++i) key_bytes[i] = (uint8_t)i;
  expect_status("address", vumo_signing_public_key_from_bytes(&address, key_bytes, sizeof key_bytes), STATUS_OK);
  account = local_account(&net, directory);
  make_fixtures(account);
  /* The cases pass these handles on without testing them, so they are skipped if one is missing.
     The failed step was already checked in make_fixtures, so skipping does not hide it. */
  if (asset != NULL && sender != NULL && key_package != NULL && operation != NULL) {
    chat();
    receipt_and_credential();
    introduction_and_pairing_request(address, key_bytes);
    responses(address);
    requests();
  }
  destroy_null();
  vumo_signing_public_key_destroy(address);
  vumo_identity_operation_destroy(operation);
  vumo_key_package_destroy(key_package);
  vumo_signing_public_key_destroy(sender);
  vumo_object_destroy(asset);
  /* The account goes after the handles obtained through it and before the devnet it was configured
     against is stopped. Its store must be closed before the directory is removed below. */
  expect_status("account destroy", vumo_account_destroy(account), STATUS_OK);
  CHECK(devnet_stop(&net));
  snprintf(command, sizeof command, "rm -rf '%s'", directory);
  /* A directory that cannot be removed is only reported and does not change the result. The
     command takes 42 characters with the 33-character path, so it fits the buffer. */
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", directory);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
