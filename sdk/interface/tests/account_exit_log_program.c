/* An application of vumo.h alone whose log callback is in the way when its process ends, for
   the tests of how such a process ends. It configures one account on the given store and relay
   at debug level. Its on_log writes every line to standard error under the application's
   logger mutex, as an application's logger does; its on_message prints "got <text>" for every
   message as it begins and "done <text>" as its last step, HANDLING_MS later. Once it has got
   ARMED_AFTER messages, as `way` says:
   - fatal: main's fatal path takes the logger mutex, writes a last line and calls exit(1)
     while holding it;
   - block: the first line containing <trigger> blocks the thread that writes it, in on_log, for
     good; main then calls exit(0);
   - exit: on_log calls exit(7) on the thread that writes the first line containing <trigger>.
   In the last two ways main first opens an inbox with the _async call, which gives the
   account's worker threads work of their own, and leaves the library alone from then on (the
   trigger waits until that call has returned). Right before exit is called the program prints
   "exiting <ns>", the CLOCK_MONOTONIC time in nanoseconds. Lines go to standard output
   unbuffered.
   usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_log_program <store> <rpc> <objects>
            <relay> fatal|block|exit [<trigger>]
   The key comes through the environment, which other users cannot read, not the arguments. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXIT_PROGRAM_NAME "account_exit_log_program"
#include "c_program.h"
#include "vumo.h"

enum { ARMED_AFTER = 5, HANDLING_MS = 30, WAIT_SECONDS = 120, HOLD_SECONDS = 600 };
enum way { FATAL, BLOCK, EXIT };

/* The application's logger: every line is written under it. */
static pthread_mutex_t logger = PTHREAD_MUTEX_INITIALIZER;

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static enum way way = FATAL;
static const char *trigger = NULL;
static int got = 0;
static int armed = 0;
static int in_call = 0;   /* main is inside its one call after arming */
static int triggered = 0; /* a thread met the trigger */
static int blocked = 0;   /* that thread is blocked for good */
static int let_go = 0;    /* never set: what waits for it waits for good */

/* Kept beyond main's frame: the account is never destroyed. */
static vumo_account *account = NULL;

static void say_exiting(void) {
  char line[64];
  snprintf(line, sizeof line, "exiting %lld\n", monotonic_ns());
  say(line);
}

static void deadline_in(struct timespec *deadline, int seconds) {
  timespec_get(deadline, TIME_UTC);
  deadline->tv_sec += seconds;
}

/* Under `mutex`: waits until *flag is `wanted`, at most `seconds`. */
static void await_flag(const int *flag, int wanted, int seconds, const char *why) {
  struct timespec deadline;
  deadline_in(&deadline, seconds);
  while (*flag != wanted) {
    if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) die(why);
  }
}

static void on_log(vumo_log_entry *entry) {
  const char *text = vumo_log_entry_args(entry);
  int mine = 0;
  pthread_mutex_lock(&logger);
  fprintf(stderr, "%s\n", text);
  pthread_mutex_unlock(&logger);
  if (trigger != NULL && strstr(text, trigger) != NULL) {
    pthread_mutex_lock(&mutex);
    if (armed && !triggered) {
      triggered = mine = 1;
      /* The exit must find no call of the application's own under way. */
      await_flag(&in_call, 0, WAIT_SECONDS, "main's call never returned");
    }
    pthread_mutex_unlock(&mutex);
  }
  vumo_log_entry_destroy(entry);
  if (!mine) return;
  if (way == EXIT) {
    say_exiting();
    exit(7);
  }
  pthread_mutex_lock(&mutex);
  blocked = 1;
  pthread_cond_broadcast(&changed);
  await_flag(&let_go, 1, HOLD_SECONDS, "never let go");
  pthread_mutex_unlock(&mutex);
}

static void on_message(void *user_data, vumo_message *message) {
  char got_line[512], done_line[512];
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat;
  const char *text = chat_text(content, &chat);
  (void)user_data;
  snprintf(got_line, sizeof got_line, "got %s\n", text);
  snprintf(done_line, sizeof done_line, "done %s\n", text);
  vumo_message_content_chat_destroy(chat);
  vumo_message_content_destroy(content);
  vumo_message_destroy(message);
  say(got_line);
  pthread_mutex_lock(&mutex);
  ++got;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  /* As an application's handler that stores what it got takes a while: messages queue up
     behind it, so that a delivery is under way whenever one of the library's threads logs. */
  {
    const struct timespec handling = {0, HANDLING_MS * 1000000L};
    nanosleep(&handling, NULL);
  }
  /* Its last step: the callback has as good as returned. */
  say(done_line);
}

int main(int argc, char **argv) {
  static vumo_completion_signing_public_key_cb opened = drop_opened;
  uint8_t key[64];
  size_t key_size;
  vumo_account_callbacks callbacks;
  vumo_status status;

  if (argc < 6 || argc > 7) die("usage: account_exit_log_program <store> <rpc> <objects> <relay> fatal|block|exit [<trigger>]");
  if (strcmp(argv[5], "fatal") == 0 && argc == 6) {
    way = FATAL;
  } else if (strcmp(argv[5], "block") == 0 && argc == 7) {
    way = BLOCK;
  } else if (strcmp(argv[5], "exit") == 0 && argc == 7) {
    way = EXIT;
  } else {
    die("unknown way, or a trigger missing or not wanted");
  }
  if (argc == 7) trigger = argv[6];
  key_size = store_key(key, sizeof key);

  dropping_callbacks(&callbacks);
  callbacks.on_connect = say_connected;
  callbacks.on_message = on_message;
  callbacks.on_log = on_log;
  account = vumo_account_init();
  status = vumo_account_configure(account, argv[2], argv[3], argv[4], argv[1], key, key_size, LOG_DEBUG, &callbacks,
                                  NULL);
  if (status != STATUS_OK) {
    fprintf(stderr, "account_exit_log_program: configure failed: %s\n", vumo_status_message(status));
    return 3;
  }

  pthread_mutex_lock(&mutex);
  {
    struct timespec deadline;
    deadline_in(&deadline, WAIT_SECONDS);
    while (got < ARMED_AFTER) {
      if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) die("too few messages");
    }
  }
  if (way == FATAL) {
    pthread_mutex_unlock(&mutex);
    pthread_mutex_lock(&logger);
    fprintf(stderr, "account_exit_log_program: fatal: the last line\n");
    say_exiting();
    exit(1);
  }
  armed = 1;
  in_call = 1;
  pthread_mutex_unlock(&mutex);
  vumo_account_inbox_open_async(account, 0, &opened, NULL);
  pthread_mutex_lock(&mutex);
  in_call = 0;
  pthread_cond_broadcast(&changed);
  await_flag(&triggered, 1, WAIT_SECONDS, "the trigger never came");
  if (way == EXIT) {
    /* The exit goes on on the thread that met the trigger. */
    await_flag(&let_go, 1, HOLD_SECONDS, "on_log never exited");
  }
  await_flag(&blocked, 1, WAIT_SECONDS, "on_log never blocked");
  pthread_mutex_unlock(&mutex);
  say_exiting();
  exit(0);
}
