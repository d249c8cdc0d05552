/* An application of vumo.h alone that returns from main with ACCOUNTS accounts configured
   and never destroyed, for the tests of how such a process ends. Account k is on the store
   "<prefix><k>.db". Once every account has connected it prints "connected"; then, as `way` says:
   - gone: the accounts run against a devnet of the program's own, which it names first as
     "devnet <pid> <directory>" and stops (waiting for it to end) once every account has
     connected; once every account has seen its connection end, main opens an inbox on each
     with the _async call and returns at once;
   - silent: the accounts run against the given services; on SIGUSR1 (the test has silenced
     them by then) main opens an inbox on each with the _async call and returns at once;
   - streaming: the accounts run against the given services, and on_message prints
     "begin <k> <ns> <text>" as it starts and "done <k> <text>" as it returns; main returns once
     the accounts together have got STREAMED messages.
   Right before main returns it prints "returning <ns>". Every <ns> is the CLOCK_MONOTONIC time
   in nanoseconds. Lines go to standard output unbuffered, log lines at warn and above to
   standard error.
   usage: VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_accounts_program gone <devnet> <prefix>
          VUMO_EXIT_STORE_KEY=<store key in hex> account_exit_accounts_program silent|streaming <rpc> <objects>
            <relay> <prefix>
   The key comes through the environment, which other users cannot read, not the arguments. */
#define _POSIX_C_SOURCE 200809L

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define EXIT_PROGRAM_NAME "account_exit_accounts_program"
#include "c_devnet.h"
#include "c_program.h"
#include "vumo.h"

enum { ACCOUNTS = 8, STREAMED = 4 * ACCOUNTS, WAIT_SECONDS = 120 };

static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static int connected = 0; /* accounts that have connected once */
static int disconnected = 0;
static int got = 0;

/* One account's record, its user_data. */
static struct slot {
  int index;
  int connects;
  int disconnects;
} slots[ACCOUNTS];

/* Kept beyond main's frame: the accounts are never destroyed. */
static vumo_account *accounts[ACCOUNTS];

/* Waits until *count reaches `wanted`, at most WAIT_SECONDS. */
static void await_count(const int *count, int wanted, const char *why) {
  struct timespec deadline;
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += WAIT_SECONDS;
  pthread_mutex_lock(&mutex);
  while (*count < wanted) {
    if (pthread_cond_timedwait(&changed, &mutex, &deadline) != 0) die(why);
  }
  pthread_mutex_unlock(&mutex);
}

static void on_message(void *user_data, vumo_message *message) {
  /* The application's own work on each message, so that a callback may be under way when the
     process exits. */
  static const struct timespec work = {0, 3 * 1000 * 1000};
  const struct slot *slot = user_data;
  char line[512];
  const long long began = monotonic_ns();
  vumo_message_content *content = vumo_message_message_content(message);
  vumo_message_content_chat *chat;
  const char *text = chat_text(content, &chat);
  snprintf(line, sizeof line, "begin %d %lld %s\n", slot->index, began, text);
  say(line);
  nanosleep(&work, NULL);
  snprintf(line, sizeof line, "done %d %s\n", slot->index, text);
  vumo_message_content_chat_destroy(chat);
  vumo_message_content_destroy(content);
  vumo_message_destroy(message);
  pthread_mutex_lock(&mutex);
  ++got;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
  say(line);
}

static void on_connect(void *user_data) {
  struct slot *slot = user_data;
  pthread_mutex_lock(&mutex);
  if (slot->connects++ == 0) ++connected;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}
static void on_disconnect(void *user_data, vumo_status status) {
  struct slot *slot = user_data;
  (void)status;
  pthread_mutex_lock(&mutex);
  if (slot->disconnects++ == 0) ++disconnected;
  pthread_cond_broadcast(&changed);
  pthread_mutex_unlock(&mutex);
}

int main(int argc, char **argv) {
  static vumo_completion_signing_public_key_cb opened = drop_opened;
  enum { GONE, SILENT, STREAMING } way;
  const char *rpc, *objects, *relay, *prefix;
  uint8_t key[64];
  size_t key_size;
  int k, received = 0;
  sigset_t signals;
  devnet net;
  vumo_account_callbacks callbacks;
  char line[160];

  if (argc == 4 && strcmp(argv[1], "gone") == 0) {
    way = GONE;
    prefix = argv[3];
  } else if (argc == 6 && (strcmp(argv[1], "silent") == 0 || strcmp(argv[1], "streaming") == 0)) {
    way = strcmp(argv[1], "silent") == 0 ? SILENT : STREAMING;
    rpc = argv[2], objects = argv[3], relay = argv[4];
    prefix = argv[5];
  } else {
    die("usage: account_exit_accounts_program gone <devnet> <prefix> | silent|streaming <rpc> <objects> <relay> <prefix>");
  }
  key_size = store_key(key, sizeof key);
  block_for_sigwait(&signals, SIGUSR1);
  if (way == GONE) {
    const int started = devnet_start(&net, argv[2]);
    /* Named, so that the test can end it should this program be killed before it does. */
    if (net.pid > 0) {
      snprintf(line, sizeof line, "devnet %d %s\n", (int)net.pid, net.directory);
      say(line);
    }
    if (!started) die("the devnet did not start");
    rpc = net.rpc, objects = net.object, relay = net.relay;
  }

  dropping_callbacks(&callbacks);
  callbacks.on_connect = on_connect;
  callbacks.on_disconnect = on_disconnect;
  callbacks.on_message = on_message;
  callbacks.on_log = log_to_stderr;
  for (k = 0; k < ACCOUNTS; ++k) {
    char store[512];
    vumo_status status;
    slots[k].index = k;
    snprintf(store, sizeof store, "%s%d.db", prefix, k);
    accounts[k] = vumo_account_init();
    status = vumo_account_configure(accounts[k], rpc, objects, relay, store, key, key_size, LOG_WARN, &callbacks,
                                    &slots[k]);
    if (status != STATUS_OK) {
      fprintf(stderr, "account_exit_accounts_program: configure of %s failed: %s\n", store, vumo_status_message(status));
      return 3;
    }
  }
  await_count(&connected, ACCOUNTS, "not every account connected");
  say("connected\n");

  if (way == STREAMING) {
    await_count(&got, STREAMED, "too few messages");
  } else {
    if (way == GONE) {
      if (!devnet_stop(&net)) return 4;
      await_count(&disconnected, ACCOUNTS, "not every account saw its connection end");
    } else if (sigwait(&signals, &received) != 0) {
      die("sigwait failed");
    }
    /* Work on the network, still under way when main returns. */
    for (k = 0; k < ACCOUNTS; ++k) vumo_account_inbox_open_async(accounts[k], 0, &opened, NULL);
  }
  snprintf(line, sizeof line, "returning %lld\n", monotonic_ns());
  say(line);
  return 0;
}
