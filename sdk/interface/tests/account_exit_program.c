/* An application of vumo.h alone that ends its process while the library still has work in
   hand, for the tests of how such a process ends. It configures one account on the given store
   and relay; its on_message holds the first message it is given until the program lets it go,
   printing "holding <sequence>", and prints "got <text>" for every later one. Then, as `way`
   says:
   - destroy: on SIGUSR1, destroys the account (which returns while the callback is held), lets
     the callback go and calls exit(0) at once;
   - exit: on SIGUSR1, lets the callback go and calls exit(0) at once, the account never
     destroyed;
   - terminate: on SIGTERM, lets the callback go, destroys the account and calls exit(0);
   - inside: on SIGUSR1, lets the callback go, which then calls exit(0) itself.
   Lines go to standard output, log lines at warn and above to standard error.
   usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_program <store> <rpc> <objects>
            <relay> destroy|exit|terminate|inside
   The key comes through the environment, which other users cannot read, not the arguments. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "vumo.h"

enum { HOLD_SECONDS = 600 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int holding = 0;
static int let_go = 0;
static int exit_inside = 0;

/* Unbuffered, so that a line printed right before exit is not lost, nor printed twice. */
static void say(const char *text) {
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, text, left);
    if (written <= 0) return;
    text += written;
    left -= (size_t)written;
  }
}

static void die(const char *why) {
  fprintf(stderr, "account_exit_program: %s\n", why);
  _exit(2);
}

static void on_message(void *user_data, vumo_message *message) {
  char line[512];
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat = NULL;
  const char *text = "";
  struct timespec deadline;
  int first;
  (void)user_data;
  if (content != NULL && vumo_message_content_as_chat(content, &chat) == STATUS_OK) {
    text = vumo_message_content_chat_message(chat);
  }
  pthread_mutex_lock(&mutex);
  first = !holding;
  holding = 1;
  pthread_mutex_unlock(&mutex);
  if (first) {
    snprintf(line, sizeof line, "holding %llu\n", (unsigned long long)vumo_message_sequence(message));
  } else {
    snprintf(line, sizeof line, "got %s\n", text);
  }
  vumo_message_content_chat_destroy(chat);
  vumo_message_content_destroy(content);
  vumo_message_destroy(message);
  say(line);
  if (!first) return;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += HOLD_SECONDS;
  pthread_mutex_lock(&mutex);
  while (!let_go) {
    if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) die("never let go");
  }
  pthread_mutex_unlock(&mutex);
  if (exit_inside) exit(0);
}

static void release(void) {
  pthread_mutex_lock(&mutex);
  let_go = 1;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

static void on_connect(void *user_data) {
  (void)user_data;
  say("connected\n");
}
static void on_disconnect(void *user_data, vumo_status status) {
  (void)user_data;
  (void)status;
}
static void on_acknowledgement(void *user_data, vumo_reference *reference) {
  (void)user_data;
  vumo_reference_destroy(reference);
}
static void on_error(void *user_data, vumo_reference *reference, vumo_status status) {
  (void)user_data;
  (void)status;
  vumo_reference_destroy(reference);
}
static void on_commit(void *user_data, vumo_commit *commit) {
  (void)user_data;
  vumo_commit_destroy(commit);
}
static void on_key_package(void *user_data, vumo_key_package *key_package) {
  (void)user_data;
  vumo_key_package_destroy(key_package);
}
static void on_welcome(void *user_data, vumo_welcome *welcome) {
  (void)user_data;
  vumo_welcome_destroy(welcome);
}
static void on_log(vumo_log_entry *entry) {
  fprintf(stderr, "%s\n", vumo_log_entry_args(entry));
  vumo_log_entry_destroy(entry);
}

static int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

int main(int argc, char **argv) {
  const char *key_text = getenv("VUMO_EXIT_STORE_KEY");
  uint8_t key[64];
  size_t key_size = 0, i;
  const char *way;
  int awaited = SIGUSR1, received = 0;
  sigset_t signals;
  vumo_account_callbacks callbacks;
  vumo_account *account;
  vumo_status status;

  if (argc != 6) die("usage: account_exit_program <store> <rpc> <objects> <relay> destroy|exit|terminate|inside");
  way = argv[5];
  if (strcmp(way, "terminate") == 0) {
    awaited = SIGTERM;
  } else if (strcmp(way, "inside") == 0) {
    exit_inside = 1;
  } else if (strcmp(way, "destroy") != 0 && strcmp(way, "exit") != 0) {
    die("unknown way");
  }
  if (key_text == NULL || strlen(key_text) % 2 != 0 || strlen(key_text) / 2 > sizeof key) die("no store key");
  for (i = 0; key_text[2 * i] != '\0'; ++i) {
    int high = hex_digit(key_text[2 * i]), low = hex_digit(key_text[2 * i + 1]);
    if (high < 0 || low < 0) die("the store key is not hexadecimal");
    key[key_size++] = (uint8_t)(high * 16 + low);
  }

  /* Blocked before the library starts its threads, which inherit the mask: the signal is taken
     here alone, by sigwait. */
  sigemptyset(&signals);
  sigaddset(&signals, awaited);
  if (pthread_sigmask(SIG_BLOCK, &signals, NULL) != 0) die("cannot block the signal");

  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_connect = on_connect;
  callbacks.on_disconnect = on_disconnect;
  callbacks.on_acknowledgement = on_acknowledgement;
  callbacks.on_error = on_error;
  callbacks.on_message = on_message;
  callbacks.on_commit = on_commit;
  callbacks.on_key_package = on_key_package;
  callbacks.on_welcome = on_welcome;
  callbacks.on_log = on_log;
  account = vumo_account_init();
  status = vumo_account_configure(account, argv[2], argv[3], argv[4], argv[1], key, key_size, LOG_WARN, &callbacks,
                                  NULL);
  if (status != STATUS_OK) {
    fprintf(stderr, "account_exit_program: configure failed: %s\n", vumo_status_message(status));
    return 3;
  }

  if (sigwait(&signals, &received) != 0) die("sigwait failed");
  if (strcmp(way, "destroy") == 0) {
    if (vumo_account_destroy(account) != STATUS_OK) die("destroy failed");
    release();
  } else if (strcmp(way, "terminate") == 0) {
    release();
    if (vumo_account_destroy(account) != STATUS_OK) die("destroy failed");
  } else {
    release();
  }
  if (exit_inside) {
    for (;;) pause();
  }
  exit(0);
}
