/* Two accounts driven through vumo.h alone, against a devnet: they connect through the relay,
   chat, pass a credential and a presentation of it, resolve an identity and share an object.
   usage: two_accounts_c_test <rpc url> <object url> <relay url> <work dir> */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "c_checks.h"
#include "vumo.h"

/* The build's factor for the tests' own time limits (see tests/support/vumo/test/scaled.hpp);
   1 where the program is built on its own. */
#ifndef VUMO_TEST_TIME_FACTOR
#define VUMO_TEST_TIME_FACTOR 1
#endif

/* The time limit applies to each wait, not to the whole run. Messages past the array's size are
   destroyed on arrival; the conversation below reads three on Bob's side and two on Alice's. */
enum { WAIT_SECONDS = 20 * VUMO_TEST_TIME_FACTOR, MAX_MESSAGES = 8 };

/* What one account's callbacks have handed over, guarded by `mutex`. */
struct peer {
  /* Prefixes the printed lines and names the account's database file. */
  const char *name;
  pthread_mutex_t mutex;
  /* Signalled for connects, messages, key packages and welcomes. Acknowledgements and errors do
     not signal it, because no step waits for them. */
  pthread_cond_t changed;
  int connects;
  int acknowledgements;
  /* Checked once, at the end of a run that got through all its steps; it must still be 0 then. */
  int errors;
  /* The first one to arrive, owned by the peer until peer_release. It is not replaced afterwards,
     so once a wait has seen it, main can use the pointer without the mutex. The same holds for
     welcome. */
  vumo_key_package *key_package;
  vumo_welcome *welcome;
  /* Filled in order of arrival. A filled slot is not changed again before peer_release, which is
     what makes it possible to lend the pointers out. */
  vumo_message *messages[MAX_MESSAGES];
  int message_count;
  /* Set before the account is configured and not changed until release, so the integrity callback
     reads it without the mutex. */
  vumo_platform_attestation *attestation;
};

/* A step the rest depends on: on failure the program cleans up and stops. */
#define REQUIRE_OK(call)                                                                        \
  do {                                                                                          \
    vumo_status required_status = (call);                                                       \
    if (required_status != STATUS_OK) {                                                         \
      fprintf(stderr, "%s:%d: %s gave %u (%s)\n", __FILE__, __LINE__, #call,                    \
              (unsigned)required_status, vumo_status_message(required_status));                 \
      ++failures;                                                                               \
      goto done;                                                                                \
    }                                                                                           \
  } while (0)

/* Jumps to the label done, so it can only stand in a function that has one. Each handle released
   there must already be NULL or valid at the first use of this macro. */
#define REQUIRE(condition)                                                        \
  do {                                                                            \
    if (!(condition)) {                                                           \
      fprintf(stderr, "%s:%d: required: %s\n", __FILE__, __LINE__, #condition);   \
      ++failures;                                                                 \
      goto done;                                                                  \
    }                                                                             \
  } while (0)

/* Has to run before the peer is handed to an account. Zeroing gives counts of 0 and NULL handles,
   so peer_release also works on a peer that received nothing. */
static void peer_init(struct peer *peer, const char *name) {
  memset(peer, 0, sizeof *peer);
  peer->name = name;
  pthread_mutex_init(&peer->mutex, NULL);
  pthread_cond_init(&peer->changed, NULL);
}

/* Call this only after the account using the peer is destroyed. It takes no lock, and a callback
   still running would touch a destroyed mutex or released handles. */
static void peer_release(struct peer *peer) {
  int i;
  vumo_key_package_destroy(peer->key_package);
  vumo_welcome_destroy(peer->welcome);
  for (i = 0; i < peer->message_count; ++i) vumo_message_destroy(peer->messages[i]);
  vumo_platform_attestation_destroy(peer->attestation);
  pthread_cond_destroy(&peer->changed);
  pthread_mutex_destroy(&peer->mutex);
}

/* Called with the mutex held. For connected and has_messages, wanted is a minimum count; for the
   two handle tests it is the exact truth value, 1 for present and 0 for absent. */
typedef int (*peer_ready)(const struct peer *peer, int wanted);
static int connected(const struct peer *peer, int wanted) { return peer->connects >= wanted; }
static int has_key_package(const struct peer *peer, int wanted) { return (peer->key_package != NULL) == wanted; }
static int has_welcome(const struct peer *peer, int wanted) { return (peer->welcome != NULL) == wanted; }
static int has_messages(const struct peer *peer, int wanted) { return peer->message_count >= wanted; }

/* Waits, bounded, until the callbacks have brought what `ready` asks for. */
static int wait_for(struct peer *peer, peer_ready ready, int wanted) {
  struct timespec deadline;
  int ok;
  /* The deadline is a fixed point in time, worked out once, so wakeups for other events do not
     lengthen the wait. UTC time fits the clock that a condition variable with default attributes
     measures against. */
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += WAIT_SECONDS;
  pthread_mutex_lock(&peer->mutex);
  /* Testing before the first wait catches an event that arrived earlier, whose broadcast is
     already gone. Testing again after each wakeup is needed because one condition variable serves
     several kinds of event, and may also wake without cause. */
  while (!(ok = ready(peer, wanted))) {
    if (pthread_cond_timedwait(&peer->changed, &peer->mutex, &deadline) != 0) {
      /* The mutex is held again after a time-out, so one last look catches an event that came in
         just as the time ran out. */
      ok = ready(peer, wanted);
      break;
    }
  }
  pthread_mutex_unlock(&peer->mutex);
  if (!ok) fprintf(stderr, "%s: nothing arrived within %d s\n", peer->name, WAIT_SECONDS);
  return ok;
}

/* The received message at `index`, once it has arrived (borrowed from the peer). */
static vumo_message *message_at(struct peer *peer, int index) {
  vumo_message *message;
  /* An index needs one message more than its value: index 1 waits until two have arrived. */
  if (!wait_for(peer, has_messages, index + 1)) return NULL;
  /* The lock covers the read, since callbacks may be adding to the array. The pointer stays valid
     after the unlock because filled slots are kept until peer_release. */
  pthread_mutex_lock(&peer->mutex);
  message = peer->messages[index];
  pthread_mutex_unlock(&peer->mutex);
  return message;
}

/* user_data is the peer that configured passed as the last argument to vumo_account_configure. The
   count changes under the mutex, so a waiter cannot miss the change between its test and its
   sleep. */
static void on_connect(void *user_data) {
  struct peer *peer = user_data;
  pthread_mutex_lock(&peer->mutex);
  ++peer->connects;
  pthread_cond_broadcast(&peer->changed);
  pthread_mutex_unlock(&peer->mutex);
}

/* The callback owns the reference and has no use for it, so it is released at once. Only the count
   is kept. */
static void on_acknowledgement(void *user_data, vumo_reference *reference) {
  struct peer *peer = user_data;
  vumo_reference_destroy(reference);
  pthread_mutex_lock(&peer->mutex);
  ++peer->acknowledgements;
  pthread_mutex_unlock(&peer->mutex);
}

/* An error does not stop the run when it happens. It is printed here and counted, and main fails
   the run at the end if either count is not 0. */
static void on_error(void *user_data, vumo_reference *reference, vumo_status status) {
  struct peer *peer = user_data;
  vumo_reference_destroy(reference);
  fprintf(stderr, "%s: relay error %u (%s)\n", peer->name, (unsigned)status, vumo_status_message(status));
  pthread_mutex_lock(&peer->mutex);
  ++peer->errors;
  pthread_mutex_unlock(&peer->mutex);
}

static void on_message(void *user_data, vumo_message *message) {
  struct peer *peer = user_data;
  pthread_mutex_lock(&peer->mutex);
  /* Storing the message passes its ownership to the peer, and clearing the local pointer turns the
     destroy at the end into a call on NULL. When the array is full the pointer stays set, so the
     message is destroyed there, after the mutex is released. */
  if (peer->message_count < MAX_MESSAGES) {
    peer->messages[peer->message_count++] = message;
    message = NULL;
  }
  pthread_cond_broadcast(&peer->changed);
  pthread_mutex_unlock(&peer->mutex);
  vumo_message_destroy(message);
}

/* The conversation does not look at commits, but the handle still belongs to the callback and has
   to be released. */
static void on_commit(void *user_data, vumo_commit *commit) {
  (void)user_data;
  vumo_commit_destroy(commit);
}

static void on_key_package(void *user_data, vumo_key_package *key_package) {
  struct peer *peer = user_data;
  pthread_mutex_lock(&peer->mutex);
  /* Only the first package is kept; a later one stays in the local pointer and is destroyed below.
     Replacing the stored one would pull it away from main, which uses it without the lock. */
  if (peer->key_package == NULL) {
    peer->key_package = key_package;
    key_package = NULL;
  }
  pthread_cond_broadcast(&peer->changed);
  pthread_mutex_unlock(&peer->mutex);
  vumo_key_package_destroy(key_package);
}

static void on_welcome(void *user_data, vumo_welcome *welcome) {
  struct peer *peer = user_data;
  pthread_mutex_lock(&peer->mutex);
  /* Same ownership rule as for the key package: the first welcome stays with the peer, later ones
     are destroyed. */
  if (peer->welcome == NULL) {
    peer->welcome = welcome;
    welcome = NULL;
  }
  pthread_cond_broadcast(&peer->changed);
  pthread_mutex_unlock(&peer->mutex);
  vumo_welcome_destroy(welcome);
}

/* The request is released unread, since the answer does not depend on it. The returned attestation
   stays the peer's: the same pointer is given on each call, and peer_release destroys it. */
static vumo_platform_attestation *on_integrity(void *user_data, vumo_integrity_request *request) {
  struct peer *peer = user_data;
  vumo_integrity_request_destroy(request);
  return peer->attestation;
}
/* The callbacks struct takes the address of a function pointer for this entry, not the function
   itself. Static storage keeps that address valid after configured has returned. */
static vumo_on_integrity_cb integrity_callback = on_integrity;

/* This callback gets no user_data, so a printed line does not say which account it came from.
   Entries below error level are dropped, but each entry is released. */
static void on_log(vumo_log_entry *entry) {
  if (vumo_log_entry_level(entry) == LOG_ERROR) fprintf(stderr, "log: %s\n", vumo_log_entry_args(entry));
  vumo_log_entry_destroy(entry);
}

/* Configured on `<work dir>/<name>.db` and connected to the relay; NULL on failure. */
static vumo_account *configured(char **endpoints, struct peer *peer) {
  static const uint8_t token[] = {1, 2, 3};
  char path[4096];
  /* Drawn anew on each run and saved nowhere, so a later run has no way to supply the key of an
     earlier store. */
  uint8_t storage_key[32];
  vumo_account_callbacks callbacks;
  vumo_signing_public_key *application = vumo_signing_public_key_init();
  vumo_account *account = vumo_account_init();
  vumo_status status;

  /* Must come before vumo_account_configure, because on_integrity may read the field from then on.
     The application key is only needed to build the attestation and is released right after. */
  peer->attestation = vumo_platform_attestation_play_integrity(application, token, sizeof token);
  vumo_signing_public_key_destroy(application);
  /* Makes every callback that is not set below NULL instead of whatever was on the stack. */
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_connect = on_connect;
  callbacks.on_acknowledgement = on_acknowledgement;
  callbacks.on_error = on_error;
  callbacks.on_message = on_message;
  callbacks.on_commit = on_commit;
  callbacks.on_key_package = on_key_package;
  callbacks.on_welcome = on_welcome;
  callbacks.on_integrity = &integrity_callback;
  callbacks.on_log = on_log;
  vumo_crypto_random_bytes(storage_key, sizeof storage_key);
  /* endpoints is argv + 1, so index 3 is the work directory, after the rpc, object and relay
     addresses. The peer's name keeps the two stores apart: alice.db and bob.db. */
  snprintf(path, sizeof path, "%s/%s.db", endpoints[3], peer->name);
  status = vumo_account_configure(account, endpoints[0], endpoints[1], endpoints[2], path, storage_key,
                                  sizeof storage_key, LOG_WARN, &callbacks, peer);
  /* A good status is not yet a connection, so the on_connect callback is awaited too; a failed
     configure skips that wait. If only the wait fails, the line below prints an OK status, and
     wait_for has already reported the time-out. The peer is left for main to release. */
  if (status != STATUS_OK || !wait_for(peer, connected, 1)) {
    fprintf(stderr, "%s: configure gave %u (%s)\n", peer->name, (unsigned)status, vumo_status_message(status));
    vumo_account_destroy(account);
    return NULL;
  }
  return account;
}

/* Builds a chat of `text`, optionally answering `reference` and carrying `attachment`, and
   sends it to the group. */
static vumo_status send_chat(vumo_account *account, const vumo_signing_public_key *group, const char *text,
                             const uint8_t *reference, const vumo_object *attachment) {
  vumo_message_content_chat_builder *builder = vumo_message_content_chat_builder_init();
  /* Starts as NULL so that the destroy below also works when finish fails and gives no content. */
  vumo_message_content *content = NULL;
  vumo_status status;
  vumo_message_content_chat_builder_message(builder, text);
  if (reference != NULL) vumo_message_content_chat_builder_reference(builder, reference);
  if (attachment != NULL) vumo_message_content_chat_builder_attach(builder, attachment);
  status = vumo_message_content_chat_builder_finish(builder, &content);
  /* The builder is released on both paths, before the send, which needs only the finished content.
     The caller gets the status of the first step that failed, be it finish or send. */
  vumo_message_content_chat_builder_destroy(builder);
  if (status == STATUS_OK) status = vumo_account_message_send(account, group, content);
  vumo_message_content_destroy(content);
  return status;
}

/* The chat a message carries (new, caller destroys), or NULL with the failure counted. */
static vumo_message_content_chat *chat_of(const vumo_message *message) {
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat = NULL;
  CHECK(vumo_message_content_type_of(content) == CONTENT_CHAT);
  CHECK(vumo_message_content_as_chat(content, &chat) == STATUS_OK);
  /* The chat is used after its content is gone, so it is a handle of its own that needs its own
     destroy. */
  vumo_message_content_destroy(content);
  return chat;
}

/* Sends a credential content holding `credential` or `presentation`. */
static vumo_status send_credential(vumo_account *account, const vumo_signing_public_key *group,
                                   const vumo_verifiable_credential *credential,
                                   const vumo_verifiable_presentation *presentation) {
  vumo_message_content_credential_builder *builder = vumo_message_content_credential_builder_init();
  vumo_message_content *content = NULL;
  vumo_status status;
  /* A NULL argument leaves that part out. The calls in main pass exactly one of the two, so each
     message holds either a credential or a presentation. */
  if (credential != NULL) vumo_message_content_credential_builder_verifiable_credential(builder, credential);
  if (presentation != NULL) vumo_message_content_credential_builder_verifiable_presentation(builder, presentation);
  status = vumo_message_content_credential_builder_finish(builder, &content);
  vumo_message_content_credential_builder_destroy(builder);
  if (status == STATUS_OK) status = vumo_account_message_send(account, group, content);
  vumo_message_content_destroy(content);
  return status;
}

/* The credential content a message carries (new, caller destroys), or NULL. */
static vumo_message_content_credential *credential_content_of(const vumo_message *message) {
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_credential *credential = NULL;
  CHECK(vumo_message_content_type_of(content) == CONTENT_CREDENTIAL);
  CHECK(vumo_message_content_as_credential(content, &credential) == STATUS_OK);
  vumo_message_content_destroy(content);
  return credential;
}

/* Keys are compared by value through the match function, because each lookup by index gives a new
   handle that must be released. The loop runs to the end and keeps an earlier match in found. An
   empty collection gives 0. */
static int collection_holds(const vumo_collection_signing_public_key *keys, const vumo_signing_public_key *key) {
  size_t i;
  int found = 0;
  for (i = 0; i < vumo_collection_signing_public_key_len(keys); ++i) {
    vumo_signing_public_key *element = vumo_collection_signing_public_key_at(keys, i);
    found |= vumo_signing_public_key_matches(element, key);
    vumo_signing_public_key_destroy(element);
  }
  return found;
}

static void destroy_null_of_every_type(void);

/* Runs the steps in order on one thread, while callbacks fill the two peers. Each step uses
   handles made by earlier ones, so a failed REQUIRE goes straight to the cleanup. The result is 2
   for wrong arguments, 1 for counted failures and 0 otherwise. */
int main(int argc, char **argv) {
  static const char object_text[] = "the minutes of Tuesday's meeting";
  struct peer alice_peer, bob_peer;
  /* Every handle starts as NULL because the jump to done can come from the first step on, and the
     cleanup there releases all of them whether they were reached or not. */
  vumo_account *alice = NULL, *bob = NULL;
  vumo_signing_public_key *alice_inbox = NULL, *bob_inbox = NULL, *alice_group = NULL, *bob_group = NULL;
  vumo_signing_public_key *sender = NULL, *root = NULL, *assertion = NULL, *bob_key = NULL;
  vumo_message_content_chat *chat = NULL;
  vumo_identity_operation_builder *operation_builder = NULL;
  vumo_identity_operation *operation = NULL;
  vumo_identity_document *document = NULL;
  vumo_collection_signing_public_key *keys = NULL;
  vumo_credential_builder *credential_builder = NULL;
  vumo_collection_credential_type *email_type = NULL;
  vumo_credential_address *issuer = NULL, *subject = NULL;
  vumo_credential *credential = NULL;
  vumo_verifiable_credential *issued = NULL, *received_credential = NULL;
  vumo_message_content_credential *credential_content = NULL;
  vumo_collection_verifiable_credential *credentials = NULL, *proven = NULL;
  vumo_presentation_builder *presentation_builder = NULL;
  vumo_collection_presentation_type *presentation_type = NULL;
  vumo_presentation *presentation = NULL;
  vumo_verifiable_presentation *presented = NULL, *received_presentation = NULL;
  vumo_collection_verifiable_presentation *presentations = NULL;
  vumo_trusted_issuer_registry *registry = NULL;
  vumo_string_buffer *claim = NULL;
  vumo_object *object = NULL, *attached = NULL;
  vumo_collection_object *attachments = NULL;
  /* Borrowed from a peer's array each time, so it is not among the handles released at done. */
  vumo_message *message;
  int64_t now;

  /* The program name and four arguments make five. Returning here is fine because no peer or
     account exists yet. */
  if (argc != 5) {
    fprintf(stderr, "usage: %s <rpc url> <object url> <relay url> <work dir>\n", argv[0]);
    return 2;
  }
  peer_init(&alice_peer, "alice");
  peer_init(&bob_peer, "bob");

  /* Both accounts on their own stores, each with an inbox on the relay. */
  alice = configured(argv + 1, &alice_peer);
  bob = configured(argv + 1, &bob_peer);
  REQUIRE(alice != NULL && bob != NULL);
  REQUIRE_OK(vumo_account_inbox_open(alice, 0, &alice_inbox));
  REQUIRE_OK(vumo_account_inbox_open(bob, 0, &bob_inbox));

  /* Alice's key package reaches Bob's inbox; he makes the group, she joins it. */
  REQUIRE_OK(vumo_account_connection_negotiate(alice, alice_inbox, bob_inbox, 0));
  REQUIRE(wait_for(&bob_peer, has_key_package, 1));
  sender = vumo_key_package_from_address(bob_peer.key_package);
  CHECK(vumo_signing_public_key_matches(sender, alice_inbox));
  vumo_signing_public_key_destroy(sender);
  /* Cleared because sender is used again for the first chat; a jump to done before that would
     otherwise destroy the same key twice. */
  sender = NULL;
  REQUIRE_OK(vumo_account_connection_establish(bob, bob_inbox, bob_peer.key_package, &bob_group));
  REQUIRE(wait_for(&alice_peer, has_welcome, 1));
  REQUIRE_OK(vumo_account_connection_accept(alice, alice_inbox, alice_peer.welcome, &alice_group));
  /* Both sides must have arrived at the same group address, since each sends to the address it got
     itself. */
  REQUIRE(vumo_signing_public_key_matches(alice_group, bob_group));

  /* A chat each way; Bob's answer refers to what Alice said. */
  REQUIRE_OK(send_chat(alice, alice_group, "hello Bob", NULL, NULL));
  /* Indexes count what a peer received: Bob's message 0 is Alice's first chat, and Alice's message
     0 is his answer. */
  REQUIRE((message = message_at(&bob_peer, 0)) != NULL);
  sender = vumo_message_from_address(message);
  CHECK(vumo_signing_public_key_matches(sender, alice_inbox));
  REQUIRE((chat = chat_of(message)) != NULL);
  CHECK(strcmp(vumo_message_content_chat_message(chat), "hello Bob") == 0);
  vumo_message_content_chat_destroy(chat);
  chat = NULL;
  /* message is still Alice's chat as Bob received it, so its id becomes the reference. The next
     line points message at Bob's answer, which is why the check further down takes the id from
     bob_peer.messages[0] again. */
  REQUIRE_OK(send_chat(bob, bob_group, "hello Alice", vumo_message_id(message), NULL));
  REQUIRE((message = message_at(&alice_peer, 0)) != NULL);
  REQUIRE((chat = chat_of(message)) != NULL);
  CHECK(strcmp(vumo_message_content_chat_message(chat), "hello Alice") == 0);
  /* The null test guards the memcmp, which compares 20 bytes of each id. */
  CHECK(vumo_message_content_chat_referencing(chat) != NULL &&
        memcmp(vumo_message_content_chat_referencing(chat), vumo_message_id(bob_peer.messages[0]), 20) == 0);

  /* Alice publishes an identity: her root key, and a key to assert credentials with. */
  REQUIRE_OK(vumo_account_keychain_signing_create(alice, &root));
  REQUIRE_OK(vumo_account_keychain_signing_create(alice, &assertion));
  /* Read once, so that all later times keep a fixed order: the identity operation at now - 60, the
     credential valid from now - 30, its signature and the role checks at now. The assertion key is
     thus granted before the credential begins. */
  now = vumo_ntp_now();
  operation_builder = vumo_identity_operation_builder_init();
  vumo_identity_operation_builder_id(operation_builder, root);
  vumo_identity_operation_builder_sequence(operation_builder, 0);
  vumo_identity_operation_builder_timestamp(operation_builder, now - 60);
  /* The roles are bits joined with |. Root gets verification and invocation, the other key
     assertion alone, and the checks on Bob's side depend on this split. */
  vumo_identity_operation_builder_signing_grant_embedded(operation_builder, root,
                                                         KEY_ROLE_VERIFICATION | KEY_ROLE_INVOCATION);
  vumo_identity_operation_builder_signing_grant_embedded(operation_builder, assertion, KEY_ROLE_ASSERTION);
  /* Both granted keys sign the operation, and the check after execution looks for both signatures. */
  vumo_identity_operation_builder_sign_with(operation_builder, root);
  vumo_identity_operation_builder_sign_with(operation_builder, assertion);
  REQUIRE_OK(vumo_identity_operation_builder_finish(operation_builder, &operation));
  REQUIRE_OK(vumo_account_identity_execute(alice, operation));
  CHECK(vumo_identity_operation_signed_by(operation, root) && vumo_identity_operation_signed_by(operation, assertion));

  /* Bob resolves it from the network and finds her keys in their roles. */
  REQUIRE_OK(vumo_account_identity_resolve(bob, root, &document));
  keys = vumo_identity_document_signing_keys_with_roles(document, KEY_ROLE_ASSERTION);
  /* A length of 1 also shows that root is not listed under the assertion role. */
  CHECK(vumo_collection_signing_public_key_len(keys) == 1 && collection_holds(keys, assertion));
  vumo_collection_signing_public_key_destroy(keys);
  keys = vumo_identity_document_signing_keys(document);
  /* Without a role filter both keys must be listed. Only root is searched for, since the assertion
     key was found just above. */
  CHECK(vumo_collection_signing_public_key_len(keys) == 2 && collection_holds(keys, root));
  CHECK(vumo_identity_document_signing_key_roles_at(document, root, KEY_ROLE_INVOCATION, now));
  /* The counterpart of the line before: the assertion key must not pass for a role it was not
     granted. */
  CHECK(!vumo_identity_document_signing_key_roles_at(document, assertion, KEY_ROLE_INVOCATION, now));

  /* Alice issues Bob an e-mail credential about his own key and sends it over the group. */
  REQUIRE_OK(vumo_account_keychain_signing_create(bob, &bob_key));
  subject = vumo_credential_address_key(bob_key);
  issuer = vumo_credential_address_ixom(root);
  email_type = vumo_credential_type_email();
  credential_builder = vumo_credential_builder_init();
  vumo_credential_builder_credential_type(credential_builder, email_type);
  vumo_credential_builder_credential_subject(credential_builder, subject);
  vumo_credential_builder_credential_subject_claim(credential_builder, "email", "bob@example.org");
  vumo_credential_builder_issuer(credential_builder, issuer);
  vumo_credential_builder_valid_from(credential_builder, now - 30);
  /* Signed with the key that holds the assertion role in the identity named as issuer, not with
     root. */
  vumo_credential_builder_sign_with(credential_builder, assertion, now);
  REQUIRE_OK(vumo_credential_builder_finish(credential_builder, &credential));
  REQUIRE_OK(vumo_account_credential_issue(alice, credential, &issued));
  CHECK(vumo_verifiable_credential_validate(issued) == STATUS_OK);
  REQUIRE_OK(send_credential(alice, alice_group, issued, NULL));

  /* Bob takes it from the message and stores it. */
  REQUIRE((message = message_at(&bob_peer, 1)) != NULL);
  REQUIRE((credential_content = credential_content_of(message)) != NULL);
  credentials = vumo_message_content_credential_verifiable_credentials(credential_content);
  REQUIRE(credentials != NULL && vumo_collection_verifiable_credential_len(credentials) == 1);
  /* A handle of its own: it is still used for the presentation after the collection it came from
     is destroyed. */
  received_credential = vumo_collection_verifiable_credential_at(credentials, 0);
  claim = vumo_verifiable_credential_credential_subject_claim(received_credential, "email");
  CHECK(claim != NULL && strcmp(vumo_string_buffer_ptr(claim), "bob@example.org") == 0);
  REQUIRE_OK(vumo_account_credential_store(bob, received_credential));
  /* Released and cleared because the variable is filled again by the lookup, which must find the
     one credential just stored under Alice's root key. */
  vumo_collection_verifiable_credential_destroy(credentials);
  credentials = NULL;
  REQUIRE_OK(vumo_account_credential_lookup_by_issuer(bob, root, &credentials));
  CHECK(vumo_collection_verifiable_credential_len(credentials) == 1);
  vumo_message_content_credential_destroy(credential_content);
  credential_content = NULL;

  /* Bob presents it as its holder and sends the presentation back. */
  presentation_type = vumo_presentation_type_default();
  presentation_builder = vumo_presentation_builder_init();
  vumo_presentation_builder_presentation_type(presentation_builder, presentation_type);
  /* Uses the credential that came through the message, not the issued one, so the presentation
     also depends on the transfer. The holder is the same address as the credential's subject. */
  vumo_presentation_builder_credential_add(presentation_builder, received_credential);
  vumo_presentation_builder_holder(presentation_builder, subject);
  REQUIRE_OK(vumo_presentation_builder_finish(presentation_builder, &presentation));
  REQUIRE_OK(vumo_account_presentation_issue(bob, presentation, &presented));
  REQUIRE_OK(send_credential(bob, bob_group, NULL, presented));

  /* Alice checks the presentation she received, and that it proves her own credential for
     Bob once her identity is a trusted issuer of e-mail credentials. */
  REQUIRE((message = message_at(&alice_peer, 1)) != NULL);
  REQUIRE((credential_content = credential_content_of(message)) != NULL);
  presentations = vumo_message_content_credential_verifiable_presentations(credential_content);
  REQUIRE(presentations != NULL && vumo_collection_verifiable_presentation_len(presentations) == 1);
  received_presentation = vumo_collection_verifiable_presentation_at(presentations, 0);
  CHECK(vumo_verifiable_presentation_validate(received_presentation) == STATUS_OK);
  registry = vumo_trusted_issuer_registry_init();
  /* The issuer is entered first, and only then given authority for the e-mail type in the next
     call. */
  CHECK(vumo_trusted_issuer_registry_issuer_add(registry, issuer));
  REQUIRE_OK(vumo_trusted_issuer_registry_authority_grant(registry, issuer,
                                                          vumo_collection_credential_type_primary(email_type), 0,
                                                          NULL));
  REQUIRE_OK(vumo_account_credential_graph_valid_for(alice, subject, registry, presentations, &proven));
  /* One result is expected, as Alice issued Bob a single credential and he presented just that
     one. */
  CHECK(vumo_collection_verifiable_credential_len(proven) == 1);

  /* Alice uploads an object and sends it as an attachment; Bob downloads its bytes. */
  REQUIRE_OK(vumo_object_create(&object, "text/plain", (const uint8_t *)object_text, sizeof object_text - 1));
  REQUIRE_OK(vumo_account_object_upload(alice, object, false));
  CHECK(vumo_object_id(object) != NULL && vumo_object_key(object) != NULL);
  REQUIRE_OK(send_chat(alice, alice_group, "the minutes", NULL, object));
  REQUIRE((message = message_at(&bob_peer, 2)) != NULL);
  /* chat still holds Bob's answer from the first exchange. It is released only after the REQUIRE
     above, and the next line assigns it again before any jump, so the cleanup does not destroy it
     twice. */
  vumo_message_content_chat_destroy(chat);
  REQUIRE((chat = chat_of(message)) != NULL);
  attachments = vumo_message_content_chat_attachments(chat);
  REQUIRE(vumo_collection_object_len(attachments) == 1);
  attached = vumo_collection_object_at(attachments, 0);
  /* The attachment arrives without its bytes. Checking for 0 here shows that the content compared
     below came from the download and not from the message. */
  CHECK(vumo_object_data_len(attached) == 0);
  REQUIRE_OK(vumo_account_object_download(bob, attached));
  /* The length is compared first, so memcmp does not read past a shorter result. */
  CHECK(vumo_object_data_len(attached) == sizeof object_text - 1 &&
        memcmp(vumo_object_data_buf(attached), object_text, sizeof object_text - 1) == 0);
  CHECK(strcmp(vumo_object_mime(attached), "text/plain") == 0);

  /* The accounts are still running, so a callback may change the count at this moment; the lock is
     needed for the read. */
  pthread_mutex_lock(&alice_peer.mutex);
  CHECK(alice_peer.errors == 0);
  pthread_mutex_unlock(&alice_peer.mutex);
  pthread_mutex_lock(&bob_peer.mutex);
  CHECK(bob_peer.errors == 0);
  pthread_mutex_unlock(&bob_peer.mutex);

/* Reached both after the last step and from each failed requirement. The handles are NULL or owned
   here, and each is released once. */
done:
  vumo_collection_object_destroy(attachments);
  vumo_object_destroy(attached);
  vumo_object_destroy(object);
  vumo_collection_verifiable_credential_destroy(proven);
  vumo_trusted_issuer_registry_destroy(registry);
  vumo_verifiable_presentation_destroy(received_presentation);
  vumo_collection_verifiable_presentation_destroy(presentations);
  vumo_verifiable_presentation_destroy(presented);
  vumo_presentation_destroy(presentation);
  vumo_presentation_builder_destroy(presentation_builder);
  vumo_collection_presentation_type_destroy(presentation_type);
  vumo_string_buffer_destroy(claim);
  vumo_collection_verifiable_credential_destroy(credentials);
  vumo_message_content_credential_destroy(credential_content);
  vumo_verifiable_credential_destroy(received_credential);
  vumo_verifiable_credential_destroy(issued);
  vumo_credential_destroy(credential);
  vumo_credential_builder_destroy(credential_builder);
  vumo_collection_credential_type_destroy(email_type);
  vumo_credential_address_destroy(issuer);
  vumo_credential_address_destroy(subject);
  vumo_collection_signing_public_key_destroy(keys);
  vumo_identity_document_destroy(document);
  vumo_identity_operation_destroy(operation);
  vumo_identity_operation_builder_destroy(operation_builder);
  vumo_message_content_chat_destroy(chat);
  vumo_signing_public_key_destroy(bob_key);
  vumo_signing_public_key_destroy(assertion);
  vumo_signing_public_key_destroy(root);
  vumo_signing_public_key_destroy(sender);
  vumo_signing_public_key_destroy(alice_group);
  vumo_signing_public_key_destroy(bob_group);
  vumo_signing_public_key_destroy(alice_inbox);
  vumo_signing_public_key_destroy(bob_inbox);
  /* An account that could not be configured is NULL here; destroying NULL gives STATUS_OK, so it
     adds no second failure. */
  if (vumo_account_destroy(alice) != STATUS_OK || vumo_account_destroy(bob) != STATUS_OK) {
    fprintf(stderr, "an account did not shut down\n");
    ++failures;
  }
  /* The accounts are gone: no callback holds the peers any more. */
  peer_release(&alice_peer);
  peer_release(&bob_peer);

  /* Runs after a failed conversation too, and before the return, so that its own failure still
     reaches the exit code. */
  destroy_null_of_every_type();
  return failures == 0 ? 0 : 1;
}

/* Every handle type's release accepts NULL. */
static void destroy_null_of_every_type(void) {
  /* The account's destroy is the one whose result is checked. For the others the test is that the
     call returns at all. The list is kept by hand, so a new handle type needs its own line here. */
  if (vumo_account_destroy(NULL) != STATUS_OK) {
    fprintf(stderr, "vumo_account_destroy(NULL) failed\n");
    ++failures;
  }
  vumo_reference_destroy(NULL);
  vumo_message_destroy(NULL);
  vumo_commit_destroy(NULL);
  vumo_proposal_destroy(NULL);
  vumo_key_package_destroy(NULL);
  vumo_welcome_destroy(NULL);
  vumo_log_entry_destroy(NULL);
  vumo_integrity_request_destroy(NULL);
  vumo_platform_attestation_destroy(NULL);
  vumo_signing_public_key_destroy(NULL);
  vumo_string_buffer_destroy(NULL);
  vumo_collection_signing_public_key_destroy(NULL);
  vumo_collection_bytes_buffer_destroy(NULL);
  vumo_collection_string_buffer_destroy(NULL);
  vumo_collection_credential_type_destroy(NULL);
  vumo_collection_presentation_type_destroy(NULL);
  vumo_collection_value_key_destroy(NULL);
  vumo_collection_credential_claim_field_destroy(NULL);
  vumo_collection_key_value_pair_destroy(NULL);
  vumo_collection_message_id_destroy(NULL);
  vumo_document_scan_result_destroy(NULL);
  vumo_exchange_public_key_destroy(NULL);
  vumo_bytes_buffer_destroy(NULL);
  vumo_object_destroy(NULL);
  vumo_collection_object_destroy(NULL);
  vumo_platform_push_destroy(NULL);
  vumo_token_destroy(NULL);
  vumo_collection_token_destroy(NULL);
  vumo_message_content_destroy(NULL);
  vumo_message_content_chat_builder_destroy(NULL);
  vumo_message_content_chat_destroy(NULL);
  vumo_message_content_receipt_builder_destroy(NULL);
  vumo_message_content_receipt_destroy(NULL);
  vumo_message_content_introduction_builder_destroy(NULL);
  vumo_message_content_introduction_destroy(NULL);
  vumo_message_content_credential_builder_destroy(NULL);
  vumo_message_content_credential_destroy(NULL);
  vumo_message_content_discovery_request_builder_destroy(NULL);
  vumo_message_content_discovery_request_destroy(NULL);
  vumo_message_content_discovery_response_builder_destroy(NULL);
  vumo_message_content_discovery_response_destroy(NULL);
  vumo_message_content_account_pairing_request_builder_destroy(NULL);
  vumo_message_content_account_pairing_request_destroy(NULL);
  vumo_message_content_account_pairing_response_builder_destroy(NULL);
  vumo_message_content_account_pairing_response_destroy(NULL);
  vumo_message_content_signing_payload_destroy(NULL);
  vumo_message_content_signing_payload_identity_document_operation_destroy(NULL);
  vumo_collection_message_content_signing_payload_destroy(NULL);
  vumo_message_content_signing_request_builder_destroy(NULL);
  vumo_message_content_signing_request_destroy(NULL);
  vumo_message_content_signing_response_builder_destroy(NULL);
  vumo_message_content_signing_response_destroy(NULL);
  vumo_message_content_credential_presentation_request_builder_destroy(NULL);
  vumo_message_content_credential_presentation_request_destroy(NULL);
  vumo_credential_presentation_detail_destroy(NULL);
  vumo_credential_presentation_detail_parameter_destroy(NULL);
  vumo_collection_credential_presentation_detail_parameter_destroy(NULL);
  vumo_collection_credential_presentation_detail_destroy(NULL);
  vumo_message_content_credential_presentation_response_builder_destroy(NULL);
  vumo_message_content_credential_presentation_response_destroy(NULL);
  vumo_message_content_credential_verification_request_builder_destroy(NULL);
  vumo_message_content_credential_verification_request_destroy(NULL);
  vumo_credential_verification_evidence_destroy(NULL);
  vumo_credential_verification_parameter_destroy(NULL);
  vumo_collection_credential_verification_evidence_destroy(NULL);
  vumo_collection_credential_verification_parameter_destroy(NULL);
  vumo_message_content_credential_verification_response_builder_destroy(NULL);
  vumo_message_content_credential_verification_response_destroy(NULL);
  vumo_message_content_summary_destroy(NULL);
  vumo_message_content_summary_description_destroy(NULL);
  vumo_collection_message_content_summary_description_destroy(NULL);
  vumo_message_content_parameter_value_destroy(NULL);
  vumo_anonymous_message_destroy(NULL);
  vumo_notification_destroy(NULL);
  vumo_credential_address_destroy(NULL);
  vumo_collection_credential_address_destroy(NULL);
  vumo_credential_exchange_destroy(NULL);
  vumo_collection_credential_exchange_destroy(NULL);
  vumo_credential_builder_destroy(NULL);
  vumo_credential_destroy(NULL);
  vumo_verifiable_credential_destroy(NULL);
  vumo_collection_verifiable_credential_destroy(NULL);
  vumo_presentation_builder_destroy(NULL);
  vumo_presentation_destroy(NULL);
  vumo_verifiable_presentation_destroy(NULL);
  vumo_collection_verifiable_presentation_destroy(NULL);
  vumo_trusted_issuer_registry_destroy(NULL);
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
