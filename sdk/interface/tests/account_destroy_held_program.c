/* An application of vumo.h alone that destroys its account while its log callback is held on
   one of the account's threads, for the tests of how long destroy takes then and of what the
   account still does afterwards. It configures one account on the given store and relay at
   debug level, writes every log line to standard error and prints "got <text>" for every
   message. Once it has got its first message it prints "armed" and opens an inbox with the
   _async call (work for the account's worker threads and the relay connection); from then on
   the first line containing <trigger> holds the thread that writes it in on_log until main lets
   it go, HOLD_SECONDS at most. Main then destroys the account, lets the callback go once destroy
   has returned, waits for the account's hold on the store (the flock on "<store>.lock") to be
   released, watches for WATCH_SECONDS and returns 0. It prints, each with the CLOCK_MONOTONIC
   time in nanoseconds:
     "held <ns>", "destroying <ns>", "destroyed <ns> <status>", "returned <ns>" (the held
     callback), "released <ns>" (the store);
   and last "after <lines> <messages>": the log lines and messages that began after destroy
   had returned (such a line is also written to standard error after "late line: ").
   Lines go to standard output unbuffered.
   usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_destroy_held_program <store> <rpc>
            <objects> <relay> <trigger>
   The key comes through the environment, which other users cannot read, not the arguments. */
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#define EXIT_PROGRAM_NAME "account_destroy_held_program"
#include "c_program.h"
#include "vumo.h"

enum { WAIT_SECONDS = 120, HOLD_SECONDS = 10, RELEASE_SECONDS = 30, WATCH_SECONDS = 1 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static const char *trigger = NULL;
static int got = 0;
static int armed = 0;
static int held = 0;      /* a thread is held in on_log */
static int let_go = 0;    /* main lets it go */
static int returned = 0;  /* it is about to return */
static int destroyed = 0; /* destroy has returned */
static int late_lines = 0;
static int late_messages = 0;

static void say_at(const char *word, const char *rest) {
  char line[160];
  snprintf(line, sizeof line, "%s %lld%s%s\n", word, monotonic_ns(), rest[0] != '\0' ? " " : "", rest);
  say(line);
}

/* Under `mutex`: waits until *flag is set, at most `seconds`; whether it was. */
static int await_flag(const int *flag, int seconds) {
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += seconds;
  while (!*flag) {
    if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) return 0;
  }
  return 1;
}

static void set_flag(int *flag) {
  *flag = 1;
  pthread_cond_broadcast(&changed);
}

static void on_log(vumo_log_entry *entry) {
  const char *text = vumo_log_entry_args(entry);
  int hold = 0;
  fprintf(stderr, "%s\n", text);
  pthread_mutex_lock(&mutex);
  if (destroyed) {
    ++late_lines;
    fprintf(stderr, "late line: %s\n", text);
  }
  if (armed && !held && strstr(text, trigger) != NULL) {
    hold = 1;
    set_flag(&held);
  }
  pthread_mutex_unlock(&mutex);
  vumo_log_entry_destroy(entry);
  if (!hold) return;
  say_at("held", "");
  pthread_mutex_lock(&mutex);
  (void)await_flag(&let_go, HOLD_SECONDS);
  set_flag(&returned);
  pthread_mutex_unlock(&mutex);
}

static void on_message(void *user_data, vumo_message *message) {
  (void)user_data;
  say_got(message);
  pthread_mutex_lock(&mutex);
  if (destroyed) ++late_messages;
  ++got;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

/* Whether this process could take the store's lock itself: nothing of the account holds it. */
static int store_free(const char *lock_path) {
  int free_now;
  const int descriptor = open(lock_path, O_RDWR | O_CLOEXEC);
  if (descriptor < 0) die("cannot open the store's lock file");
  free_now = flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  close(descriptor);
  return free_now;
}

int main(int argc, char **argv) {
  static vumo_completion_signing_public_key_cb opened = drop_opened;
  vumo_account_callbacks callbacks;
  vumo_account *account;
  vumo_status status;
  char lock_path[4096];
  char line[160];
  long long release_deadline;

  if (argc != 6) die("usage: account_destroy_held_program <store> <rpc> <objects> <relay> <trigger>");
  trigger = argv[5];
  snprintf(lock_path, sizeof lock_path, "%s.lock", argv[1]);

  dropping_callbacks(&callbacks);
  callbacks.on_connect = say_connected;
  callbacks.on_message = on_message;
  callbacks.on_log = on_log;
  account = configured_account(argv, LOG_DEBUG, &callbacks);

  pthread_mutex_lock(&mutex);
  {
    struct timespec deadline;
    timespec_get(&deadline, TIME_UTC);
    deadline.tv_sec += WAIT_SECONDS;
    while (got < 1) {
      if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) die("no message");
    }
  }
  armed = 1;
  pthread_mutex_unlock(&mutex);
  say("armed\n");
  vumo_account_inbox_open_async(account, 0, &opened, NULL);
  pthread_mutex_lock(&mutex);
  if (!await_flag(&held, WAIT_SECONDS)) die("the trigger never came");
  pthread_mutex_unlock(&mutex);

  say_at("destroying", "");
  status = vumo_account_destroy(account);
  pthread_mutex_lock(&mutex);
  destroyed = 1;
  pthread_mutex_unlock(&mutex);
  say_at("destroyed", vumo_status_message(status));

  pthread_mutex_lock(&mutex);
  set_flag(&let_go);
  if (!await_flag(&returned, WAIT_SECONDS)) die("the held callback never returned");
  pthread_mutex_unlock(&mutex);
  say_at("returned", "");

  release_deadline = monotonic_ns() + RELEASE_SECONDS * 1000000000LL;
  while (!store_free(lock_path)) {
    if (monotonic_ns() > release_deadline) die("the store stayed held");
    usleep(5000);
  }
  say_at("released", "");

  sleep(WATCH_SECONDS);
  pthread_mutex_lock(&mutex);
  snprintf(line, sizeof line, "after %d %d\n", late_lines, late_messages);
  pthread_mutex_unlock(&mutex);
  say(line);
  return 0;
}
