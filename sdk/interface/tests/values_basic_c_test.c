/* A C11 caller of the value exports: collections, keys, buffers, objects and tokens, each made,
   read, copied and released the way the header says, so that a leak checker finds nothing. */
#include <stdio.h>
#include <string.h>

#include "c_checks.h"
#include "vumo.h"

/* Two kinds of element access meet here. The string families lend a pointer that the collection
   keeps owning, while the two buffer families return a handle of its own that the caller must
   destroy. */
static void collections(void) {
  vumo_collection_credential_type *types = vumo_collection_credential_type_init();
  vumo_collection_key_value_pair *pairs = vumo_collection_key_value_pair_init();
  vumo_collection_bytes_buffer *buffers = vumo_collection_bytes_buffer_init();
  vumo_collection_string_buffer *texts = vumo_collection_string_buffer_init();
  vumo_collection_value_key *keys = vumo_collection_value_key_init();
  vumo_collection_presentation_type *presentations = vumo_collection_presentation_type_init();
  const uint8_t bytes[3] = {1, 2, 3};
  const char *borrowed;
  vumo_bytes_buffer *buffer;
  vumo_string_buffer *text;
  int i;

  vumo_collection_credential_type_append(types, "VerifiableCredential");
  /* The byte 0xff can't occur in UTF-8, so this append adds nothing and reports nothing. Three
     calls therefore leave a length of 2. */
  vumo_collection_credential_type_append(types, "\xff");
  vumo_collection_credential_type_append(types, "EmailCredential");
  CHECK(vumo_collection_credential_type_len(types) == 2);
  /* A borrowed element must keep its address while the collection grows. The 100 appends that
     follow would expose storage that moves its texts when it needs more room. */
  borrowed = vumo_collection_credential_type_at(types, 0);
  for (i = 0; i < 100; ++i) vumo_collection_credential_type_append(types, "more");
  CHECK(vumo_collection_credential_type_at(types, 0) == borrowed);
  /* The primary type is the last entry, not the first: index 0 still holds "VerifiableCredential"
     at this point. */
  CHECK(strcmp(vumo_collection_credential_type_primary(types), "more") == 0);
  /* Two accepted types plus 100 more give indexes 0 to 101, so 102 is the first one past the end
     and reads as NULL. */
  CHECK(vumo_collection_credential_type_at(types, 102) == NULL);

  vumo_collection_key_value_pair_append(pairs, "key", "value");
  /* 0xc3 opens a two-byte UTF-8 sequence that never finishes. A bad value drops the whole pair,
     and the earlier pair under the same key keeps its value. */
  vumo_collection_key_value_pair_append(pairs, "key", "\xc3");
  CHECK(vumo_collection_key_value_pair_len(pairs) == 1);
  CHECK(strcmp(vumo_collection_key_value_pair_value_at(pairs, 0), "value") == 0);

  vumo_collection_bytes_buffer_append(buffers, bytes, sizeof bytes);
  buffer = vumo_collection_bytes_buffer_at(buffers, 0);
  CHECK(buffer != NULL && vumo_bytes_buffer_len(buffer) == 3 && vumo_bytes_buffer_buf(buffer)[2] == 3);

  vumo_collection_string_buffer_append(texts, "text");
  text = vumo_collection_string_buffer_at(texts, 0);
  CHECK(text != NULL && strcmp(vumo_string_buffer_ptr(text), "text") == 0);

  vumo_collection_value_key_append(keys, "k");
  vumo_collection_presentation_type_append(presentations, "VerifiablePresentation");
  CHECK(strcmp(vumo_collection_value_key_at(keys, 0), "k") == 0);
  CHECK(strcmp(vumo_collection_presentation_type_at(presentations, 0), "VerifiablePresentation") == 0);

  /* These two handles came from the at calls and are released apart from their collections;
     destroying only the collections would leak them. The borrowed strings get no destroy and end
     with their collection. */
  vumo_bytes_buffer_destroy(buffer);
  vumo_string_buffer_destroy(text);
  vumo_collection_credential_type_destroy(types);
  vumo_collection_key_value_pair_destroy(pairs);
  vumo_collection_bytes_buffer_destroy(buffers);
  vumo_collection_string_buffer_destroy(texts);
  vumo_collection_value_key_destroy(keys);
  vumo_collection_presentation_type_destroy(presentations);
}

static void keys(void) {
  /* 66 hex digits stand for 33 raw bytes. The first pair is 00 and the second aa, which is why
     raw[1] is compared with 0xaa below. */
  static const char text[] = "00aabbccddeeff00112233445566778899aabbccddeeff00112233445566778899";
  vumo_signing_public_key *decoded = NULL;
  vumo_signing_public_key *zero = vumo_signing_public_key_init();
  vumo_exchange_public_key *exchange = vumo_exchange_public_key_init();
  vumo_collection_signing_public_key *keys = vumo_collection_signing_public_key_init();
  vumo_signing_public_key *copy;
  /* Exactly 66 characters, with no room for a terminator. The encoded text must be compared with
     memcmp, since strcmp would run past the array. */
  char encoded[66];
  uint8_t raw[33];
  /* Sealing needs 48 bytes more than the message, so 4 bytes of message take 52 bytes of output. */
  uint8_t sealed[48 + 4];
  const uint8_t message[4] = {1, 2, 3, 4};

  CHECK(vumo_signing_public_key_decode(&decoded, text, 66) == STATUS_OK);
  CHECK(vumo_signing_public_key_encode(decoded, encoded, sizeof encoded) == STATUS_OK);
  CHECK(memcmp(encoded, text, 66) == 0);
  CHECK(vumo_signing_public_key_as_bytes(decoded, raw, sizeof raw) == STATUS_OK && raw[1] == 0xaa);
  CHECK(!vumo_signing_public_key_matches(decoded, zero));
  /* A signature is 64 bytes long and 63 is one short. The answer is a plain false, with no status
     to tell a bad length from a bad signature. */
  CHECK(!vumo_signing_public_key_verify(decoded, message, sizeof message, sealed, 63));
  /* The output has the exact size needed, so the status speaks about the key: one fresh from init
     can't be converted for sealing. */
  CHECK(vumo_exchange_public_key_seal_anonymous(exchange, message, sizeof message, sealed, sizeof sealed) ==
        STATUS_KEY_PAIR_CONVERSION_FAILED);

  /* Appending leaves decoded with the caller, and at returns another handle. Hence the three
     separate destroys below, for the copy, the collection and the original. */
  vumo_collection_signing_public_key_append(keys, decoded);
  copy = vumo_collection_signing_public_key_at(keys, 0);
  CHECK(copy != NULL && vumo_signing_public_key_matches(copy, decoded));

  vumo_signing_public_key_destroy(copy);
  vumo_collection_signing_public_key_destroy(keys);
  vumo_signing_public_key_destroy(decoded);
  vumo_signing_public_key_destroy(zero);
  vumo_exchange_public_key_destroy(exchange);
}

static void objects_and_tokens(void) {
  const uint8_t data[5] = {'h', 'e', 'l', 'l', 'o'};
  const uint8_t token_bytes[4] = {1, 3, 9, 9};
  vumo_object *object = NULL;
  vumo_token *token = NULL;
  vumo_bytes_buffer *buffer = vumo_bytes_buffer_create(data, sizeof data);
  uint8_t digest[32];

  /* An object made from local data carries its mime type, data and hash at once, but no id or key.
     The hash is the SHA3-256 of the data as given, so it can be recomputed here. */
  CHECK(vumo_object_create(&object, "text/plain", data, sizeof data) == STATUS_OK);
  vumo_crypto_sha3_256(data, sizeof data, digest);
  CHECK(memcmp(vumo_object_hash(object), digest, 32) == 0);
  CHECK(vumo_object_id(object) == NULL && vumo_object_key(object) == NULL);
  CHECK(strcmp(vumo_object_mime(object), "text/plain") == 0 && vumo_object_data_len(object) == 5);

  CHECK(vumo_token_decode(token_bytes, sizeof token_bytes, &token) == STATUS_OK && token != NULL);
  /* One byte is too short to hold the type, which is the second byte. The out pointer still holds
     the first token here, and the single destroy below covers it only if a failed decode leaves
     that pointer alone. */
  CHECK(vumo_token_decode(token_bytes, 1, &token) == STATUS_TOKEN_TYPE_INVALID);
  CHECK(vumo_bytes_buffer_len(buffer) == 5);
  CHECK(vumo_ntp_now() > 0);

  vumo_object_destroy(object);
  vumo_token_destroy(token);
  vumo_bytes_buffer_destroy(buffer);
}

int main(void) {
  collections();
  keys();
  objects_and_tokens();
  /* Each of these destroys must accept NULL as a no-op. There is nothing to check afterwards:
     getting past the calls is the result. */
  vumo_collection_object_destroy(NULL);
  vumo_collection_token_destroy(NULL);
  vumo_collection_message_id_destroy(NULL);
  vumo_collection_credential_claim_field_destroy(NULL);
  vumo_document_scan_result_destroy(NULL);
  vumo_platform_push_destroy(NULL);
  vumo_object_destroy(NULL);
  vumo_token_destroy(NULL);
  if (failures != 0) fprintf(stderr, "%d failure(s)\n", failures);
  /* The exit code is 0 or 1 rather than the count, because many systems keep only the low 8 bits:
     256 failures would read as success. */
  return failures == 0 ? 0 : 1;
}
