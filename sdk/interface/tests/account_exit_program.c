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

#define EXIT_PROGRAM_NAME "account_exit_program"
#include "c_program.h"
#include "vumo.h"

enum { HOLD_SECONDS = 600 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int holding = 0;
static int let_go = 0;
static int exit_inside = 0;

static void on_message(void *user_data, vumo_message *message) {
  char line[512];
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat;
  const char *text = chat_text(content, &chat);
  struct timespec deadline;
  int first;
  (void)user_data;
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

int main(int argc, char **argv) {
  const char *way;
  int awaited = SIGUSR1, received = 0;
  sigset_t signals;
  vumo_account_callbacks callbacks;
  vumo_account *account;

  if (argc != 6) die("usage: account_exit_program <store> <rpc> <objects> <relay> destroy|exit|terminate|inside");
  way = argv[5];
  if (strcmp(way, "terminate") == 0) {
    awaited = SIGTERM;
  } else if (strcmp(way, "inside") == 0) {
    exit_inside = 1;
  } else if (strcmp(way, "destroy") != 0 && strcmp(way, "exit") != 0) {
    die("unknown way");
  }
  block_for_sigwait(&signals, awaited);

  dropping_callbacks(&callbacks);
  callbacks.on_connect = say_connected;
  callbacks.on_message = on_message;
  callbacks.on_log = log_to_stderr;
  account = configured_account(argv, LOG_WARN, &callbacks);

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
