/* What the C test programs share: callbacks that only let go of what the library hands them, a
 * message's chat text, a count of relay connections to wait on and, for the programs that end
 * their own process, unbuffered output, their own way to fail and the store key the test gives
 * them. The program defines _POSIX_C_SOURCE 200809L before its first include; one that fails
 * by name defines EXIT_PROGRAM_NAME, a string literal, before it includes this. Everything here
 * is inline, so a program is neither warned about what it never calls nor linked to it: one
 * that loads the library itself may include this too. */
#ifndef VUMO_C_PROGRAM_H
#define VUMO_C_PROGRAM_H

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vumo.h"

static inline void ignore_disconnect(void *user_data, vumo_status status) {
  (void)user_data;
  (void)status;
}
static inline void drop_acknowledgement(void *user_data, vumo_reference *reference) {
  (void)user_data;
  vumo_reference_destroy(reference);
}
static inline void drop_error(void *user_data, vumo_reference *reference, vumo_status status) {
  (void)user_data;
  (void)status;
  vumo_reference_destroy(reference);
}
static inline void drop_commit(void *user_data, vumo_commit *commit) {
  (void)user_data;
  vumo_commit_destroy(commit);
}
static inline void drop_key_package(void *user_data, vumo_key_package *key_package) {
  (void)user_data;
  vumo_key_package_destroy(key_package);
}
static inline void drop_welcome(void *user_data, vumo_welcome *welcome) {
  (void)user_data;
  vumo_welcome_destroy(welcome);
}
static inline void drop_opened(void *user_data, vumo_status status, vumo_signing_public_key *key) {
  (void)user_data;
  (void)status;
  vumo_signing_public_key_destroy(key);
}
static inline void log_to_stderr(vumo_log_entry *entry) {
  fprintf(stderr, "%s\n", vumo_log_entry_args(entry));
  vumo_log_entry_destroy(entry);
}

/* Callbacks that let go of what they are given, for all but the connection, the messages and
   the log (left unset): the program sets those, and any of its own, over them. */
static inline void dropping_callbacks(vumo_account_callbacks *callbacks) {
  memset(callbacks, 0, sizeof *callbacks);
  callbacks->on_disconnect = ignore_disconnect;
  callbacks->on_acknowledgement = drop_acknowledgement;
  callbacks->on_error = drop_error;
  callbacks->on_commit = drop_commit;
  callbacks->on_key_package = drop_key_package;
  callbacks->on_welcome = drop_welcome;
}

/* The chat text of `content`, which may be NULL; "" for any other content. It lives as long as
   *chat, which the caller destroys in every case. */
static inline const char *chat_text(vumo_message_content *content, vumo_message_content_chat **chat) {
  *chat = NULL;
  if (content != NULL && vumo_message_content_as_chat(content, chat) == STATUS_OK) {
    return vumo_message_content_chat_message(*chat);
  }
  return "";
}

/* An account's relay connections so far: count_connect's user_data. */
typedef struct connection_count {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  int connects;
} connection_count;
#define CONNECTION_COUNT_INITIALIZER {PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER, 0}

static inline void count_connect(void *user_data) {
  connection_count *count = user_data;
  pthread_mutex_lock(&count->mutex);
  ++count->connects;
  pthread_cond_broadcast(&count->changed);
  pthread_mutex_unlock(&count->mutex);
}

/* Whether the count reached `wanted` within `seconds`; when not, says so on standard error. */
static inline int await_connects(connection_count *count, int wanted, int seconds) {
  struct timespec deadline;
  int ok;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += seconds;
  pthread_mutex_lock(&count->mutex);
  while (count->connects < wanted && pthread_cond_timedwait(&count->changed, &count->mutex, &deadline) == 0) {
  }
  ok = count->connects >= wanted;
  pthread_mutex_unlock(&count->mutex);
  if (!ok) fprintf(stderr, "no relay connection within %d s\n", seconds);
  return ok;
}

/* Unbuffered, so that a line printed right before the process ends is not lost, nor printed
   twice. */
static inline void say(const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= (size_t)written;
  }
}

/* Prints "got <text>" with the message's chat text, and lets go of the message. */
static inline void say_got(vumo_message *message) {
  char line[512];
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat;
  snprintf(line, sizeof line, "got %s\n", chat_text(content, &chat));
  vumo_message_content_chat_destroy(chat);
  vumo_message_content_destroy(content);
  vumo_message_destroy(message);
  say(line);
}

/* The line that tells the test the relay connection is up. */
static inline void say_connected(void *user_data) {
  (void)user_data;
  say("connected\n");
}

/* CLOCK_MONOTONIC in nanoseconds: the tests' steady clock is the same clock, so they measure
   from the times a program prints. */
static inline long long monotonic_ns(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000000000LL + now.tv_nsec;
}

static inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

#ifdef EXIT_PROGRAM_NAME
/* At once, with a status that none of the ends under test gives, so that the test tells the
   program's own failure from them. */
static inline _Noreturn void die(const char *why) {
  fprintf(stderr, EXIT_PROGRAM_NAME ": %s\n", why);
  _exit(2);
}

/* The store key the test gives in hex in VUMO_EXIT_STORE_KEY (the environment, which other
   users cannot read, unlike the arguments), into key[capacity]; its size. */
static inline size_t store_key(uint8_t *key, size_t capacity) {
  const char *text = getenv("VUMO_EXIT_STORE_KEY");
  size_t size = 0, i;
  if (text == NULL || strlen(text) % 2 != 0 || strlen(text) / 2 > capacity) die("no store key");
  for (i = 0; text[2 * i] != '\0'; ++i) {
    int high = hex_digit(text[2 * i]), low = hex_digit(text[2 * i + 1]);
    if (high < 0 || low < 0) die("the store key is not hexadecimal");
    key[size++] = (uint8_t)(high * 16 + low);
  }
  return size;
}

/* A new account on the store, rpc service, object store and relay of the program's arguments
   (argv[1] to argv[4]), keyed with the store key and logging at `level`; when it cannot be
   configured the program ends with status 3. */
static inline vumo_account *configured_account(char **argv, vumo_log_level level,
                                               const vumo_account_callbacks *callbacks) {
  uint8_t key[64];
  const size_t key_size = store_key(key, sizeof key);
  vumo_account *account = vumo_account_init();
  const vumo_status status =
      vumo_account_configure(account, argv[2], argv[3], argv[4], argv[1], key, key_size, level, callbacks, NULL);
  if (status != STATUS_OK) {
    fprintf(stderr, EXIT_PROGRAM_NAME ": configure failed: %s\n", vumo_status_message(status));
    exit(3);
  }
  return account;
}

/* Blocked before the library starts its threads, which inherit the mask: the signal is taken
   by the program's sigwait on `signals` alone. */
static inline void block_for_sigwait(sigset_t *signals, int number) {
  sigemptyset(signals);
  sigaddset(signals, number);
  if (pthread_sigmask(SIG_BLOCK, signals, NULL) != 0) die("cannot block the signal");
}
#endif

#endif
