/* A C11 caller of the message content builders and readers: each kind that a caller can
   fill with the values it can make on its own is built, converted and read back field by
   field; the others are checked for the parts they refuse to finish without. Every handle
   is released, and every destroy takes NULL. */
#include <stdio.h>
#include <string.h>

#include "vumo.h"

static int failures = 0;

#define EXPECT(what, condition)                        \
  do {                                                 \
    if (!(condition)) {                                \
      fprintf(stderr, "%s: %s\n", what, #condition);   \
      ++failures;                                      \
    }                                                  \
  } while (0)

static void expect_status(const char *what, vumo_status actual, vumo_status expected) {
  if (actual != expected) {
    fprintf(stderr, "%s: expected %u, got %u\n", what, (unsigned)expected, (unsigned)actual);
    ++failures;
  }
}

static const uint8_t request_id[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};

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
  expect_status("chat finish", vumo_message_content_chat_builder_finish(builder, &content), STATUS_OK);
  vumo_message_content_chat_builder_destroy(builder);

  EXPECT("chat type", vumo_message_content_type_of(content) == CONTENT_CHAT);
  EXPECT("chat id", vumo_message_content_id(content) != NULL);
  expect_status("chat as receipt", vumo_message_content_as_receipt(content, &wrong), STATUS_MESSAGE_CONTENT_UNKNOWN);
  EXPECT("chat as receipt", wrong == NULL);
  expect_status("chat as chat", vumo_message_content_as_chat(content, &reader), STATUS_OK);
  vumo_message_content_destroy(content);
  EXPECT("chat message", strcmp(vumo_message_content_chat_message(reader), "hello") == 0);
  EXPECT("chat reference", memcmp(vumo_message_content_chat_referencing(reader), request_id, 20) == 0);
  vumo_message_content_chat_destroy(reader);
}

static void receipt_and_credential(void) {
  vumo_message_content_receipt_builder *receipts = vumo_message_content_receipt_builder_init();
  vumo_message_content_credential_builder *credentials = vumo_message_content_credential_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_receipt *receipt = NULL;
  vumo_message_content_credential *credential = NULL;
  vumo_message_content_receipt_builder_delivered(receipts, request_id);
  vumo_message_content_receipt_builder_read(receipts, request_id);
  expect_status("receipt finish", vumo_message_content_receipt_builder_finish(receipts, &content), STATUS_OK);
  EXPECT("receipt type", vumo_message_content_type_of(content) == CONTENT_RECEIPT);
  expect_status("receipt as receipt", vumo_message_content_as_receipt(content, &receipt), STATUS_OK);
  vumo_message_content_receipt_destroy(receipt);
  vumo_message_content_destroy(content);
  vumo_message_content_receipt_builder_destroy(receipts);

  expect_status("credential finish", vumo_message_content_credential_builder_finish(credentials, &content), STATUS_OK);
  EXPECT("credential type", vumo_message_content_type_of(content) == CONTENT_CREDENTIAL);
  expect_status("credential as credential", vumo_message_content_as_credential(content, &credential), STATUS_OK);
  vumo_message_content_credential_destroy(credential);
  vumo_message_content_destroy(content);
  vumo_message_content_credential_builder_destroy(credentials);
}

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
  expect_status("introduction finish", vumo_message_content_introduction_builder_finish(intro, &content), STATUS_OK);
  expect_status("introduction as introduction", vumo_message_content_as_introduction(content, &introduction), STATUS_OK);
  read = vumo_message_content_introduction_document_address(introduction);
  expect_status("introduction address bytes", vumo_signing_public_key_as_bytes(read, bytes, sizeof bytes), STATUS_OK);
  EXPECT("introduction address", memcmp(bytes, key_bytes, 33) == 0);
  vumo_signing_public_key_destroy(read);
  vumo_message_content_introduction_destroy(introduction);
  vumo_message_content_destroy(content);
  vumo_message_content_introduction_builder_destroy(intro);

  expect_status("pairing request without address",
                vumo_message_content_account_pairing_request_builder_finish(pairing, &content),
                STATUS_MESSAGE_ADDRESS_MISSING);
  vumo_message_content_account_pairing_request_builder_address(pairing, address);
  vumo_message_content_account_pairing_request_builder_roles(pairing, KEY_ROLE_INVOCATION);
  vumo_message_content_account_pairing_request_builder_roles(pairing, KEY_ROLE_MESSAGING);
  vumo_message_content_account_pairing_request_builder_expires(pairing, 1760000000);
  expect_status("pairing request finish", vumo_message_content_account_pairing_request_builder_finish(pairing, &content),
                STATUS_OK);
  EXPECT("pairing request type", vumo_message_content_type_of(content) == CONTENT_ACCOUNT_PAIRING_REQUEST);
  expect_status("pairing request as", vumo_message_content_as_account_pairing_request(content, &request), STATUS_OK);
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

static void responses(const vumo_signing_public_key *address) {
  vumo_message_content_discovery_response_builder *discovery = vumo_message_content_discovery_response_builder_init();
  vumo_message_content_account_pairing_response_builder *pairing =
      vumo_message_content_account_pairing_response_builder_init();
  vumo_message_content_signing_response_builder *signing = vumo_message_content_signing_response_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_discovery_response *response = NULL;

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
  EXPECT("discovery response type", vumo_message_content_type_of(content) == CONTENT_DISCOVERY_RESPONSE);
  expect_status("discovery response as", vumo_message_content_as_discovery_response(content, &response), STATUS_OK);
  EXPECT("discovery response_to", memcmp(vumo_message_content_discovery_response_response_to(response), request_id, 20) == 0);
  EXPECT("discovery status", vumo_message_content_discovery_response_status(response) == RESPONSE_STATUS_ACCEPTED);
  EXPECT("discovery error", strcmp(vumo_message_content_discovery_response_error_message(response), "none") == 0);
  vumo_message_content_discovery_response_destroy(response);
  vumo_message_content_destroy(content);
  vumo_message_content_discovery_response_builder_destroy(discovery);
  content = NULL;

  vumo_message_content_account_pairing_response_builder_response_to(pairing, request_id);
  vumo_message_content_account_pairing_response_builder_status(pairing, RESPONSE_STATUS_CREATED);
  expect_status("pairing response without address",
                vumo_message_content_account_pairing_response_builder_finish(pairing, &content),
                STATUS_DOCUMENT_MESSAGE_ADDRESS_MISSING);
  vumo_message_content_account_pairing_response_builder_document_address(pairing, address);
  expect_status("pairing response without operation",
                vumo_message_content_account_pairing_response_builder_finish(pairing, &content),
                STATUS_HASHGRAPH_OPERATION_MISSING);
  vumo_message_content_account_pairing_response_builder_destroy(pairing);

  vumo_message_content_signing_response_builder_response_to(signing, request_id);
  vumo_message_content_signing_response_builder_status(signing, RESPONSE_STATUS_OK);
  expect_status("signing response without payload",
                vumo_message_content_signing_response_builder_finish(signing, &content),
                STATUS_MESSAGE_RESPONSE_SIGNATURE_MISSING);
  vumo_message_content_signing_response_builder_destroy(signing);
  EXPECT("no content written on failure", content == NULL);
}

static void requests(void) {
  vumo_message_content_signing_request_builder *signing = vumo_message_content_signing_request_builder_init();
  vumo_message_content_discovery_request_builder *discovery = vumo_message_content_discovery_request_builder_init();
  vumo_message_content *content = NULL;
  vumo_message_content_signing_request *request = NULL;
  vumo_collection_message_content_signing_payload *payloads = NULL;

  vumo_message_content_signing_request_builder_requires_liveness(signing);
  vumo_message_content_signing_request_builder_expires(signing, 1760000000);
  expect_status("signing request finish", vumo_message_content_signing_request_builder_finish(signing, &content),
                STATUS_OK);
  EXPECT("signing request type", vumo_message_content_type_of(content) == CONTENT_SIGNING_REQUEST);
  expect_status("signing request as", vumo_message_content_as_signing_request(content, &request), STATUS_OK);
  EXPECT("signing liveness", vumo_message_content_signing_request_requires_liveness(request));
  EXPECT("signing expires", vumo_message_content_signing_request_expires(request) == 1760000000);
  expect_status("signing payloads", vumo_message_content_signing_request_payloads(request, &payloads), STATUS_OK);
  EXPECT("signing payloads", vumo_collection_message_content_signing_payload_len(payloads) == 0);
  EXPECT("signing payload past the end", vumo_collection_message_content_signing_payload_at(payloads, 0) == NULL);
  vumo_collection_message_content_signing_payload_destroy(payloads);
  vumo_message_content_signing_request_destroy(request);
  vumo_message_content_destroy(content);
  vumo_message_content_signing_request_builder_destroy(signing);

  content = NULL;
  expect_status("discovery request without key package",
                vumo_message_content_discovery_request_builder_finish(discovery, &content), STATUS_MESSAGE_CONTENT_MISSING);
  EXPECT("no content written on failure", content == NULL);
  vumo_message_content_discovery_request_builder_destroy(discovery);
}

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

int main(void) {
  uint8_t key_bytes[33];
  vumo_signing_public_key *address = NULL;
  size_t i;
  for (i = 0; i < sizeof key_bytes; ++i) key_bytes[i] = (uint8_t)i;
  expect_status("address", vumo_signing_public_key_from_bytes(&address, key_bytes, sizeof key_bytes), STATUS_OK);
  chat();
  receipt_and_credential();
  introduction_and_pairing_request(address, key_bytes);
  responses(address);
  requests();
  destroy_null();
  vumo_signing_public_key_destroy(address);
  return failures == 0 ? 0 : 1;
}
