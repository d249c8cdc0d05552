/* A C11 caller of the identity family: builds an operation and reads it back through the
   action and description handles, asks an empty document its questions, and releases NULL
   of every type. */
#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "c_checks.h"
#include "vumo.h"

/* Runs four independent scenarios against the C interface, with main turning the failure count
   into the exit status. The largest sets an operation builder up through separate calls, finishes
   it, and compares each listed action with a row of expected values. Keys come from signing_key,
   which returns NULL when the bytes are refused, and same_key treats NULL as a mismatch, so a
   missing key shows up as a failed check. Handles that the accessors return are released by the
   code that asked for them, apart from the builder and operation that own them. */
static vumo_signing_public_key *signing_key(uint8_t fill, size_t len) {
  uint8_t bytes[40];
  vumo_signing_public_key *key = NULL;
  /* The buffer holds 40 bytes, so len must not exceed 40. The callers pass 33 and 34. */
  memset(bytes, fill, sizeof bytes);
  /* Byte 0 is the same for all keys made here, so two keys of equal length differ through fill, in
     the bytes after it. */
  bytes[0] = 0;
  if (vumo_signing_public_key_from_bytes(&key, bytes, len) != STATUS_OK) return NULL;
  return key;
}

/* Copies both keys out and compares 33 bytes. NULL equals nothing, not even another NULL, so a
   caller that expects no key must test for NULL itself. */
static int same_key(const vumo_signing_public_key *a, const vumo_signing_public_key *b) {
  uint8_t left[33], right[33];
  if (a == NULL || b == NULL) return 0;
  if (vumo_signing_public_key_as_bytes(a, left, sizeof left) != STATUS_OK) return 0;
  if (vumo_signing_public_key_as_bytes(b, right, sizeof right) != STATUS_OK) return 0;
  return memcmp(left, right, sizeof left) == 0;
}

/* The expected reading of one action of the operation built below. */
struct expected_action {
  vumo_identity_operation_action_type type;
  vumo_identity_operation_description_type form;
  /* Zero for the recover, deactivate and revoke rows, which carry no roles. */
  uint64_t roles;
  /* The time the action takes effect: the one passed to its own builder call, or the operation's
     timestamp when that call takes none. */
  int64_t from;
  /* Borrowed from the test that built the key; check_action compares it and does not release it.
     NULL stands in rows whose action has no description. */
  const vumo_signing_public_key *key;
  const vumo_signing_public_key *controller;
  /* Read for the reference form alone. In other rows the value is a filler that no check looks at. */
  vumo_address_method method;
};

/* Asks for both description forms up front, since at most one should be there, then checks the
   form that came back. For OPERATION_DESCRIPTION_NONE both handles must be NULL, and the checks
   end with type, form, roles and time. The action stays with the caller. */
static void check_action(const vumo_identity_operation_action *action, const struct expected_action *want) {
  vumo_identity_operation_description_embedded *embedded = vumo_identity_operation_action_description_as_embedded(action);
  vumo_identity_operation_description_reference *reference =
      vumo_identity_operation_action_description_as_reference(action);
  /* An action is read as its description by the description exports too. */
  const vumo_identity_operation_description *as_description = (const vumo_identity_operation_description *)action;
  CHECK(vumo_identity_operation_action_type_of(action) == want->type);
  CHECK(vumo_identity_operation_action_description_type(action) == want->form);
  CHECK(vumo_identity_operation_description_type_of(as_description) == want->form);
  CHECK(vumo_identity_operation_action_roles(action) == want->roles);
  CHECK(vumo_identity_operation_action_from(action) == want->from);
  /* Comparing two truth values checks both directions: the handle must exist for its own form and
     must be NULL for another. */
  CHECK((embedded != NULL) == (want->form == OPERATION_DESCRIPTION_EMBEDDED));
  CHECK((reference != NULL) == (want->form == OPERATION_DESCRIPTION_REFERENCE));
  if (embedded != NULL) {
    vumo_signing_public_key *key = vumo_identity_operation_description_embedded_address_as_signing(embedded);
    vumo_signing_public_key *controller = vumo_identity_operation_description_embedded_controller(embedded);
    CHECK(vumo_identity_operation_description_embedded_address_type(embedded) == KEYPAIR_SIGNING);
    CHECK(same_key(key, want->key));
    /* The same address read as the other key kind must give NULL, not a reinterpreted key. */
    CHECK(vumo_identity_operation_description_embedded_address_as_exchange(embedded) == NULL);
    CHECK(controller == NULL);
    vumo_signing_public_key_destroy(key);
    vumo_signing_public_key_destroy(controller);
  }
  if (reference != NULL) {
    vumo_signing_public_key *key = vumo_identity_operation_description_reference_address_as_signing(reference);
    vumo_signing_public_key *controller = vumo_identity_operation_description_reference_controller(reference);
    CHECK(vumo_identity_operation_description_reference_address_type(reference) == KEYPAIR_SIGNING);
    CHECK(same_key(key, want->key));
    /* same_key reports NULL against NULL as different, so a row without a controller needs its own
       test for NULL. */
    CHECK(want->controller == NULL ? controller == NULL : same_key(controller, want->controller));
    CHECK(vumo_identity_operation_description_reference_method(reference) == want->method);
    vumo_signing_public_key_destroy(key);
    vumo_signing_public_key_destroy(controller);
  }
  /* At least one of these two is expected to be NULL here, so the pair relies on release accepting
     NULL. */
  vumo_identity_operation_description_embedded_destroy(embedded);
  vumo_identity_operation_description_reference_destroy(reference);
}

/* Follows one builder from incomplete, to finished, to changed and finished again. It also checks
   that the operation already made is unaffected by later changes to the builder. */
static void build_and_read_back(void) {
  vumo_signing_public_key *address = signing_key(1, 33);
  vumo_signing_public_key *granted = signing_key(2, 33);
  vumo_signing_public_key *revoked = signing_key(3, 33);
  vumo_signing_public_key *modified = signing_key(4, 33);
  vumo_signing_public_key *controller = signing_key(5, 33);
  vumo_signing_public_key *referenced = signing_key(6, 33);
  vumo_identity_operation_builder *builder = vumo_identity_operation_builder_init();
  vumo_identity_operation *operation = NULL, *again = NULL;
  vumo_collection_identity_operation_action *actions = NULL;
  /* One byte longer than the accepted length, so that the 33-byte call below still reads inside
     the array. */
  uint8_t previous[33];
  uint8_t hash[32];
  size_t i;
  /* Added out of the written order: the operation lists recoveries, deactivations,
     revocations, modifications, referenced grants and embedded grants, in that order. */
  const struct expected_action want[] = {
      {OPERATION_ACTION_RECOVER, OPERATION_DESCRIPTION_NONE, 0, 60, NULL, NULL, METHOD_IXOM},
      {OPERATION_ACTION_DEACTIVATE, OPERATION_DESCRIPTION_NONE, 0, 70, NULL, NULL, METHOD_IXOM},
      {OPERATION_ACTION_REVOKE, OPERATION_DESCRIPTION_REFERENCE, 0, 50, NULL, NULL, METHOD_IXOM},
      {OPERATION_ACTION_MODIFY, OPERATION_DESCRIPTION_REFERENCE, KEY_ROLE_INVOCATION, 100, NULL, NULL, METHOD_IXOM},
      {OPERATION_ACTION_GRANT, OPERATION_DESCRIPTION_REFERENCE, KEY_ROLE_ASSERTION, 100, NULL, NULL, METHOD_KEY},
      {OPERATION_ACTION_GRANT, OPERATION_DESCRIPTION_EMBEDDED, KEY_ROLE_INVOCATION, 100, NULL, NULL, METHOD_IXOM},
  };
  /* The rows above are const and leave the key pointers NULL. This writable copy takes them by
     index, so reordering the rows means changing these indexes too. */
  struct expected_action expected[6];
  memcpy(expected, want, sizeof want);
  expected[2].key = revoked;
  expected[3].key = modified;
  expected[4].key = referenced;
  expected[4].controller = controller;
  expected[5].key = granted;

  /* The calls that take no time, the modify and the two grants, are expected at 100, the timestamp
     set further down. Revoke, deactivate and recover keep their own 50, 70 and 60. */
  vumo_identity_operation_builder_id(builder, address);
  vumo_identity_operation_builder_signing_grant_embedded(builder, granted, KEY_ROLE_INVOCATION);
  vumo_identity_operation_builder_signing_grant_referenced(builder, METHOD_KEY, controller, referenced,
                                                           KEY_ROLE_ASSERTION);
  vumo_identity_operation_builder_signing_modify(builder, modified, KEY_ROLE_INVOCATION);
  vumo_identity_operation_builder_signing_revoke(builder, revoked, 50);
  vumo_identity_operation_builder_deactivate(builder, 70);
  vumo_identity_operation_builder_recover(builder, 60);
  vumo_identity_operation_builder_sign_with(builder, granted);

  /* Without a time and a sequence there is no operation, and out stays as it was. */
  CHECK(vumo_identity_operation_builder_finish(builder, &operation) == STATUS_HASHGRAPH_OPERATION_MISSING);
  /* A sequence alone is still not enough, so the second attempt must fail in the same way. It also
     shows that a failed finish leaves the builder usable. */
  vumo_identity_operation_builder_sequence(builder, 2);
  CHECK(vumo_identity_operation_builder_finish(builder, &operation) == STATUS_HASHGRAPH_OPERATION_MISSING);
  CHECK(operation == NULL);
  vumo_identity_operation_builder_timestamp(builder, 100);

  /* The fill value 9 matters later: the refused calls offer bytes of 7, so accepting them would
     alter the hash. */
  memset(previous, 9, sizeof previous);
  vumo_identity_operation_builder_previous(builder, previous, 32);
  CHECK(vumo_identity_operation_builder_finish(builder, &operation) == STATUS_OK);
  if (operation == NULL) return;
  /* Kept as a copy, so later comparisons do not depend on the builder or on memory belonging to
     the operation. */
  memcpy(hash, vumo_identity_operation_hash(operation), sizeof hash);

  CHECK(vumo_identity_operation_sequence(operation) == 2);
  CHECK(!vumo_identity_operation_signed_by(operation, granted)); /* named to sign, not signed */
  actions = vumo_identity_operation_actions(operation);
  CHECK(vumo_collection_identity_operation_action_len(actions) == 6);
  /* Bounded twice: 6 keeps the index inside expected, and the length keeps it inside the
     collection if fewer actions came back. */
  for (i = 0; i < 6 && i < vumo_collection_identity_operation_action_len(actions); ++i) {
    vumo_identity_operation_action *action = vumo_collection_identity_operation_action_at(actions, i);
    check_action(action, &expected[i]);
    vumo_identity_operation_action_destroy(action);
  }
  /* An index equal to the length is the first one out of range, and it gives NULL. */
  CHECK(vumo_collection_identity_operation_action_at(actions, 6) == NULL);

  /* A previous hash of the wrong length changes nothing: finishing again gives the same
     operation hash; a further change gives another. */
  memset(previous, 7, sizeof previous);
  /* One byte too short and one too long, either side of the accepted 32. */
  vumo_identity_operation_builder_previous(builder, previous, 31);
  vumo_identity_operation_builder_previous(builder, previous, 33);
  CHECK(vumo_identity_operation_builder_finish(builder, &again) == STATUS_OK);
  CHECK(again != NULL && memcmp(vumo_identity_operation_hash(again), hash, sizeof hash) == 0);
  vumo_identity_operation_destroy(again);
  /* A failed finish leaves its out parameter alone, so without this reset the next check could
     read the handle just released. */
  again = NULL;
  /* The same bytes of 7 at the accepted length replace the 9s, which shows that the two calls
     above were refused for their length. */
  vumo_identity_operation_builder_previous(builder, previous, 32);
  CHECK(vumo_identity_operation_builder_finish(builder, &again) == STATUS_OK);
  CHECK(again != NULL && memcmp(vumo_identity_operation_hash(again), hash, sizeof hash) != 0);
  vumo_identity_operation_destroy(again);

  /* The operation outlives its builder and the keys it was given. */
  vumo_identity_operation_builder_destroy(builder);
  /* The last entry of expected still points at this key, so check_action must not be used with
     that row from here on. */
  vumo_signing_public_key_destroy(granted);
  CHECK(memcmp(vumo_identity_operation_hash(operation), hash, sizeof hash) == 0);

  vumo_collection_identity_operation_action_destroy(actions);
  vumo_identity_operation_destroy(operation);
  vumo_signing_public_key_destroy(address);
  vumo_signing_public_key_destroy(revoked);
  vumo_signing_public_key_destroy(modified);
  vumo_signing_public_key_destroy(controller);
  vumo_signing_public_key_destroy(referenced);
}

/* Each refusal must give its own status and leave the out parameter NULL. */
static void decode_refusals(void) {
  static const uint8_t garbage[] = {1, 2, 3, 4, 5, 6, 7, 8};
  vumo_signing_public_key *address = signing_key(1, 33);
  vumo_signing_public_key *long_address = signing_key(1, 34);
  vumo_identity_operation *operation = NULL;
  /* The garbage is the same as in the next call, so this status shows that the key's length is
     reported ahead of the malformed bytes. */
  CHECK(vumo_identity_operation_decode(long_address, garbage, sizeof garbage, &operation) ==
         STATUS_KEY_PAIR_PUBLIC_KEY_INVALID_LENGTH);
  CHECK(vumo_identity_operation_decode(address, garbage, sizeof garbage, &operation) ==
         STATUS_HASHGRAPH_OPERATION_INVALID);
  /* No input at all is reported as an invalid operation, just like malformed input. */
  CHECK(vumo_identity_operation_decode(address, NULL, 0, &operation) == STATUS_HASHGRAPH_OPERATION_INVALID);
  CHECK(operation == NULL);
  vumo_signing_public_key_destroy(address);
  vumo_signing_public_key_destroy(long_address);
}

/* time() reads the kernel's coarse clock, which can still show the last second for a few
   milliseconds after the precise clock the operation reads has moved on. */
static int64_t now_seconds(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  /* Dropping the nanoseconds rounds down, so 1000.9 reads as 1000. */
  return (int64_t)now.tv_sec;
}

/* Queries on a document without operations must answer with false or with empty collections. The
   document is then used to start a first operation. */
static void empty_document(void) {
  vumo_identity_document *document = vumo_identity_document_init();
  vumo_signing_public_key *key = signing_key(2, 33);
  vumo_collection_signing_public_key *keys = vumo_identity_document_signing_keys(document);
  /* Asking for no roles in particular must not turn up keys that the document does not hold. */
  vumo_collection_signing_public_key *with_roles = vumo_identity_document_signing_keys_with_roles(document, 0);
  vumo_collection_identity_operation_description *descriptions =
      vumo_identity_document_descriptions_at(document, 1000);
  vumo_identity_operation_builder *next = NULL;
  vumo_identity_operation *operation = NULL;
  vumo_collection_identity_operation_action *actions = NULL;
  vumo_identity_operation_action *grant = NULL;
  int64_t before, after;

  CHECK(!vumo_identity_document_signing_key_valid_at(document, key, 1000));
  /* A required role set of 0 does not make an unknown key pass. */
  CHECK(!vumo_identity_document_signing_key_roles_at(document, key, 0, 1000));
  CHECK(vumo_collection_signing_public_key_len(keys) == 0);
  CHECK(vumo_collection_signing_public_key_at(keys, 0) == NULL);
  CHECK(vumo_collection_signing_public_key_len(with_roles) == 0);
  CHECK(vumo_collection_identity_operation_description_len(descriptions) == 0);
  CHECK(vumo_collection_identity_operation_description_at(descriptions, 0) == NULL);

  /* The first operation: sequence 0 at the current time. Its time is read back from a grant,
     which takes effect at the operation's time. */
  before = now_seconds();
  /* The clock is read on both sides of this call because a second may tick over in between. With
     before at 1000 and after at 1001, an operation time of either value passes. */
  next = vumo_identity_document_create(document);
  after = now_seconds();
  vumo_identity_document_destroy(document); /* the builder does not depend on it */
  /* Neither timestamp nor sequence is set here, yet finish must succeed, so both have to come from
     the create call. */
  vumo_identity_operation_builder_signing_grant_embedded(next, key, KEY_ROLE_VERIFICATION);
  CHECK(vumo_identity_operation_builder_finish(next, &operation) == STATUS_OK);
  /* If finish failed, actions and grant stay NULL and the releases below have nothing to free. */
  if (operation != NULL) {
    CHECK(vumo_identity_operation_sequence(operation) == 0);
    actions = vumo_identity_operation_actions(operation);
    grant = vumo_collection_identity_operation_action_at(actions, 0);
    CHECK(grant != NULL && vumo_identity_operation_action_from(grant) >= before &&
           vumo_identity_operation_action_from(grant) <= after);
  }
  vumo_identity_operation_action_destroy(grant);
  vumo_collection_identity_operation_action_destroy(actions);
  vumo_identity_operation_destroy(operation);
  vumo_identity_operation_builder_destroy(next);
  vumo_collection_signing_public_key_destroy(keys);
  vumo_collection_signing_public_key_destroy(with_roles);
  vumo_collection_identity_operation_description_destroy(descriptions);
  vumo_signing_public_key_destroy(key);
}

/* Covers collections made directly by their init calls, where the test above got its collections
   from a document. */
static void empty_collections_and_null_releases(void) {
  vumo_collection_identity_operation_action *actions = vumo_collection_identity_operation_action_init();
  vumo_collection_identity_operation_description *descriptions = vumo_collection_identity_operation_description_init();
  CHECK(vumo_collection_identity_operation_action_len(actions) == 0);
  CHECK(vumo_collection_identity_operation_action_at(actions, 0) == NULL);
  CHECK(vumo_collection_identity_operation_description_len(descriptions) == 0);
  CHECK(vumo_collection_identity_operation_description_at(descriptions, 0) == NULL);
  vumo_collection_identity_operation_action_destroy(actions);
  vumo_collection_identity_operation_description_destroy(descriptions);

  /* These calls have no result to check; the test passes by getting through them without a crash. */
  vumo_identity_document_destroy(NULL);
  vumo_identity_operation_destroy(NULL);
  vumo_identity_operation_builder_destroy(NULL);
  vumo_identity_operation_action_destroy(NULL);
  vumo_identity_operation_description_destroy(NULL);
  vumo_identity_operation_description_embedded_destroy(NULL);
  vumo_identity_operation_description_reference_destroy(NULL);
  vumo_collection_identity_operation_action_destroy(NULL);
  vumo_collection_identity_operation_description_destroy(NULL);
}

int main(void) {
  build_and_read_back();
  decode_refusals();
  empty_document();
  empty_collections_and_null_releases();
  /* Reduced to 0 or 1 because an exit status keeps just the low eight bits on POSIX: a count of
     256 returned directly would read as success. */
  return failures == 0 ? 0 : 1;
}
