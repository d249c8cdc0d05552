/* An application of vumo.h alone that uses the library on threads of its own, and on its
   exiting thread, while its process exits, for the tests of how such a process ends. It
   configures an account on "<directory>/app.db", never destroyed: against the given services,
   or, when none are given, against a loopback port that refuses every connection, where the
   configure fails (the library's exit handler is registered all the same). The store
   "<directory>/keyed.db" is the test's, made with the store key. Then, as the mode says:
   - threads <call> before|after: four threads make <call> in a loop, checking each answer,
     and main returns 3 once each has made a few. An exit handler of the program's, registered
     before the first configure (so that it runs after the library's) or after it (before the
     library's), waits until each thread has begun one more call, stops them and joins each,
     printing "joined <k>".
   - late <call>, against the given services: an exit handler of the program's registered
     before the first configure, so that it runs on the exiting thread after the library's,
     makes <call> once and prints "late <call> <answer>" (for some calls a second line too),
     and main returns 3.
   The calls: hash (SHA3-256 of a test vector), random_bytes, random_id, opens_with_key
   (keyed.db with its key and with another), object (an object made of the test vector, its
   hash checked); late only: destroy (the account), send (a chat to an address), value_store,
   inbox_list (on the account), configure (a new account on "<directory>/late.db").
   Right before main returns it prints "returning <ns>", the CLOCK_MONOTONIC time in
   nanoseconds. Lines go to standard output unbuffered, log lines at warn and above to
   standard error; a wrong answer fails the program (status 2).
   usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_threads_program
            threads <call> before|after | late <call>  <directory> [<rpc> <objects> <relay>]
   The key comes through the environment, which other users cannot read, not the arguments. */
#define _POSIX_C_SOURCE 200809L

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define EXIT_PROGRAM_NAME "account_exit_threads_program"
#include "c_program.h"
#include "vumo.h"

enum { THREADS = 4, CALLS_BEFORE_RETURN = 2, WAIT_SECONDS = 60 };

/* SHA3-256("abc"), FIPS 202's test vector. */
static const uint8_t vector[] = {'a', 'b', 'c'};
static const uint8_t vector_digest[32] = {0x3a, 0x98, 0x5d, 0xa7, 0x4f, 0xe2, 0x25, 0xb2, 0x04, 0x5c, 0x17,
                                          0x2d, 0x6b, 0xd3, 0x90, 0xbd, 0x85, 0x5f, 0x08, 0x6e, 0x3e, 0x9d,
                                          0x52, 0x5b, 0x46, 0xbf, 0xe2, 0x45, 0x11, 0x43, 0x15, 0x32};

typedef enum { HASH, RANDOM_BYTES, RANDOM_ID, OPENS_WITH_KEY, OBJECT, DESTROY, SEND, VALUE_STORE, INBOX_LIST, CONFIGURE } call;
static const char *const call_names[] = {"hash",    "random_bytes", "random_id",   "opens_with_key", "object",
                                         "destroy", "send",         "value_store", "inbox_list",     "configure"};
/* The calls the threads make: the ones that need no account. */
enum { THREAD_CALLS = OBJECT + 1, CALLS = CONFIGURE + 1 };

static call chosen;
static uint8_t key[128];
static size_t key_size;
static char keyed_store[4096], late_store[4096];
static const char *rpc, *objects, *relay;
static vumo_account *account, *late_account;
static vumo_signing_public_key *address;
static vumo_message_content *content;

static pthread_t threads[THREADS];
static atomic_bool stop = false;
static atomic_long calls_begun[THREADS], calls_made[THREADS];
static atomic_int wrong = 0;

/* A loopback port that refuses every connection: bound, never listened on, and kept for the
   process's life so that nothing else takes it. */
static unsigned refusing_port(void) {
  struct sockaddr_in where;
  socklen_t size = sizeof where;
  const int bound = socket(AF_INET, SOCK_STREAM, 0);
  memset(&where, 0, sizeof where);
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bound < 0 || bind(bound, (struct sockaddr *)&where, sizeof where) != 0 ||
      getsockname(bound, (struct sockaddr *)&where, &size) != 0) {
    die("no loopback port");
  }
  return ntohs(where.sin_port);
}

static void hex(const uint8_t *bytes, size_t size, char *text) {
  static const char digits[] = "0123456789abcdef";
  size_t i;
  for (i = 0; i < size; ++i) {
    text[2 * i] = digits[bytes[i] >> 4];
    text[2 * i + 1] = digits[bytes[i] & 15];
  }
  text[2 * size] = '\0';
}

/* Whether the store made with `key` opens with it (opens_with_key) or with another (!): the
   key with its third byte, the first hex digit of a raw key "x'...'", made another digit. */
static vumo_status opens(int own_key, bool *answer) {
  uint8_t other[sizeof key];
  if (key_size < 3) die("the store key is too short");
  memcpy(other, key, key_size);
  other[2] = other[2] == '0' ? '1' : '0';
  *answer = !own_key;
  return vumo_storage_opens_with_key(keyed_store, own_key ? key : other, key_size, answer);
}

/* One call of `made` on a thread of the program's, as the `round`th there; whether its answer
   was right. */
static int call_once(call made, long round) {
  uint8_t first[32], second[32];
  bool answer;
  vumo_object *object = NULL;
  int right = 0;
  switch (made) {
    case HASH:
      vumo_crypto_sha3_256(vector, sizeof vector, first);
      return memcmp(first, vector_digest, sizeof first) == 0;
    case RANDOM_BYTES:
      vumo_crypto_random_bytes(first, sizeof first);
      vumo_crypto_random_bytes(second, sizeof second);
      return memcmp(first, second, sizeof first) != 0;
    case RANDOM_ID:
      vumo_crypto_random_id(first);
      vumo_crypto_random_id(second);
      return memcmp(first, second, 20) != 0;
    case OPENS_WITH_KEY:
      /* Its key and another in turn: true, then false. */
      return opens(round % 2 == 0, &answer) == STATUS_OK && answer == (round % 2 == 0);
    case OBJECT:
      if (vumo_object_create(&object, "text/plain", vector, sizeof vector) == STATUS_OK) {
        right = vumo_object_hash(object) != NULL && memcmp(vumo_object_hash(object), vector_digest, 32) == 0;
      }
      vumo_object_destroy(object);
      return right;
    default:
      return 0;
  }
}

static void *work(void *argument) {
  /* A short rest between calls, so that four threads in a loop do not starve the exiting
     thread of a loaded machine; the calls still come thousands of times a second. */
  const struct timespec rest = {0, 200 * 1000};
  const int k = (int)(intptr_t)argument;
  long round;
  for (round = 0; !atomic_load(&stop); ++round) {
    if (round > 0) nanosleep(&rest, NULL);
    atomic_store(&calls_begun[k], round + 1);
    if (!call_once(chosen, round)) {
      char line[128];
      snprintf(line, sizeof line, "thread %d: wrong answer to %s, call %ld\n", k, call_names[chosen], round);
      say(line);
      atomic_fetch_add(&wrong, 1);
    }
    atomic_store(&calls_made[k], round + 1);
  }
  return NULL;
}

/* Waits until every thread's count is past `made[k]`, at most WAIT_SECONDS; polled, so that
   the threads' loop takes no lock. */
static void await_calls(atomic_long *calls, const long *made, const char *why) {
  const struct timespec pause_for = {0, 1000 * 1000};
  const long long deadline = monotonic_ns() + WAIT_SECONDS * 1000000000LL;
  int k;
  for (k = 0; k < THREADS; ++k) {
    while (atomic_load(&calls[k]) <= made[k]) {
      if (monotonic_ns() > deadline) die(why);
      nanosleep(&pause_for, NULL);
    }
  }
}

/* The program's exit handler for the threads: each begins one more call first, so that every
   one of them calls the library while the process exits (after the library's own handler,
   when registered before the first configure) and the join waits for that call's answer. */
static void join_threads(void) {
  long begun[THREADS];
  char line[64];
  int k;
  for (k = 0; k < THREADS; ++k) begun[k] = atomic_load(&calls_begun[k]);
  await_calls(calls_begun, begun, "a thread began no call while the process exited");
  atomic_store(&stop, true);
  for (k = 0; k < THREADS; ++k) {
    if (pthread_join(threads[k], NULL) != 0) die("pthread_join failed");
    snprintf(line, sizeof line, "joined %d\n", k);
    say(line);
  }
  if (atomic_load(&wrong) != 0) die("a thread got a wrong answer");
}

static void say_status(const char *what, vumo_status status) {
  char line[128];
  snprintf(line, sizeof line, "late %s %u\n", what, (unsigned)status);
  say(line);
}

/* The program's exit handler for a late call, on the exiting thread. */
static void call_late(void) {
  char line[256], text[2 * 32 + 1];
  uint8_t first[32], second[32];
  bool answer = false;
  vumo_status status;
  vumo_object *object = NULL;
  vumo_collection_signing_public_key *inboxes = NULL;
  switch (chosen) {
    case HASH:
      vumo_crypto_sha3_256(vector, sizeof vector, first);
      hex(first, sizeof first, text);
      snprintf(line, sizeof line, "late hash %s\n", text);
      say(line);
      break;
    case RANDOM_BYTES:
    case RANDOM_ID:
      if (chosen == RANDOM_BYTES) {
        vumo_crypto_random_bytes(first, sizeof first);
        vumo_crypto_random_bytes(second, sizeof second);
      } else {
        memset(first, 0, sizeof first);
        memset(second, 0, sizeof second);
        vumo_crypto_random_id(first);
        vumo_crypto_random_id(second);
      }
      snprintf(line, sizeof line, "late %s %s\n", call_names[chosen],
               memcmp(first, second, sizeof first) != 0 ? "differ" : "same");
      say(line);
      break;
    case OPENS_WITH_KEY:
      status = opens(1, &answer);
      snprintf(line, sizeof line, "late opens_with_key %u %d\n", (unsigned)status, (int)answer);
      say(line);
      status = opens(0, &answer);
      snprintf(line, sizeof line, "late opens_with_other_key %u %d\n", (unsigned)status, (int)answer);
      say(line);
      break;
    case OBJECT:
      status = vumo_object_create(&object, "text/plain", vector, sizeof vector);
      text[0] = '\0';
      if (status == STATUS_OK && vumo_object_hash(object) != NULL) hex(vumo_object_hash(object), 32, text);
      vumo_object_destroy(object);
      snprintf(line, sizeof line, "late object %u %s\n", (unsigned)status, text);
      say(line);
      break;
    case DESTROY:
      say_status("destroy", vumo_account_destroy(account));
      break;
    case SEND:
      say_status("send", vumo_account_message_send(account, address, content));
      break;
    case VALUE_STORE:
      say_status("value_store", vumo_account_value_store(account, "late", vector, sizeof vector));
      break;
    case INBOX_LIST:
      say_status("inbox_list", vumo_account_inbox_list(account, &inboxes));
      vumo_collection_signing_public_key_destroy(inboxes);
      break;
    case CONFIGURE: {
      vumo_account_callbacks callbacks;
      dropping_callbacks(&callbacks);
      callbacks.on_log = log_to_stderr;
      say_status("configure", vumo_account_configure(late_account, rpc, objects, relay, late_store, key, key_size,
                                                     LOG_WARN, &callbacks, NULL));
      say_status("configure-destroy", vumo_account_destroy(late_account));
      break;
    }
  }
}

static call call_named(const char *name, int most) {
  int k;
  for (k = 0; k < most; ++k) {
    if (strcmp(name, call_names[k]) == 0) return (call)k;
  }
  die("unknown call");
}

int main(int argc, char **argv) {
  static char refusing[64];
  long before[THREADS];
  vumo_account_callbacks callbacks;
  vumo_status status;
  int threads_mode, refused, join_after = 0, rest, k;
  char app_store[4096], line[96];

  threads_mode = argc >= 2 && strcmp(argv[1], "threads") == 0;
  rest = threads_mode ? 4 : 3;
  if (!(threads_mode || (argc >= 2 && strcmp(argv[1], "late") == 0)) || (argc != rest + 1 && argc != rest + 4)) {
    die("usage: account_exit_threads_program threads <call> before|after | late <call>  <directory> [<rpc> <objects> "
        "<relay>]");
  }
  chosen = call_named(argv[2], threads_mode ? THREAD_CALLS : CALLS);
  if (threads_mode) {
    join_after = strcmp(argv[3], "after") == 0;
    if (!join_after && strcmp(argv[3], "before") != 0) die("the join is registered before or after");
  }
  /* Before the first configure: it runs after the library's exit handler. */
  if (!join_after && atexit(threads_mode ? join_threads : call_late) != 0) die("atexit failed");
  refused = argc == rest + 1;
  if (!refused) {
    rpc = argv[rest + 1], objects = argv[rest + 2], relay = argv[rest + 3];
  } else if (threads_mode) {
    snprintf(refusing, sizeof refusing, "http://127.0.0.1:%u/", refusing_port());
    rpc = objects = relay = refusing;
  } else {
    die("the late calls are made on a configured account");
  }
  snprintf(app_store, sizeof app_store, "%s/app.db", argv[rest]);
  snprintf(keyed_store, sizeof keyed_store, "%s/keyed.db", argv[rest]);
  snprintf(late_store, sizeof late_store, "%s/late.db", argv[rest]);
  key_size = store_key(key, sizeof key);

  account = vumo_account_init();
  dropping_callbacks(&callbacks);
  callbacks.on_log = log_to_stderr;
  status = vumo_account_configure(account, rpc, objects, relay, app_store, key, key_size, LOG_WARN, &callbacks, NULL);
  if (refused != (status != STATUS_OK)) {
    fprintf(stderr, EXIT_PROGRAM_NAME ": configure gave %s\n", vumo_status_message(status));
    die(refused ? "configure reached a port that refuses" : "configure failed");
  }
  if (!threads_mode) {
    /* Made now, so that the late call is the only one while the process exits. */
    vumo_message_content_chat_builder *builder = vumo_message_content_chat_builder_init();
    uint8_t bytes[33];
    memset(bytes, 0x02, sizeof bytes);
    vumo_message_content_chat_builder_message(builder, "late");
    if (vumo_message_content_chat_builder_finish(builder, &content) != STATUS_OK) die("no chat content");
    vumo_message_content_chat_builder_destroy(builder);
    if (vumo_signing_public_key_from_bytes(&address, bytes, sizeof bytes) != STATUS_OK) die("no address");
    late_account = vumo_account_init();
  } else {
    if (join_after && atexit(join_threads) != 0) die("atexit failed");
    for (k = 0; k < THREADS; ++k) {
      if (pthread_create(&threads[k], NULL, work, (void *)(intptr_t)k) != 0) die("pthread_create failed");
    }
    for (k = 0; k < THREADS; ++k) before[k] = CALLS_BEFORE_RETURN - 1;
    await_calls(calls_made, before, "the threads made too few calls");
  }
  snprintf(line, sizeof line, "returning %lld\n", monotonic_ns());
  say(line);
  return 3;
}
