/* A program that forks children without exec while an account of its works: relay traffic
   (inboxes opened and closed, one after another, by a thread of the program's) and log lines at
   LOG_TRACE on the library's threads. Each of 100 children, forked one after another, ends at
   once with _exit(0), the one way out that POSIX allows a child of a threaded process; each must
   have ended within a bound, and every one of them with status 0. The account goes on working
   meanwhile, and is destroyed at the end.
   usage: account_fork_c_test <rpc url> <object url> <relay url> <work dir> */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_checks.h"
#include "c_program.h"
#include "vumo.h"

#ifndef VUMO_TEST_TIME_FACTOR
#define VUMO_TEST_TIME_FACTOR 1
#endif

enum {
  CHILDREN = 100,
  /* A child that only calls _exit has nothing to wait for: a second is ample. */
  CHILD_MS = 5000 * VUMO_TEST_TIME_FACTOR,
  CONNECT_SECONDS = 20 * VUMO_TEST_TIME_FACTOR
};

static connection_count relay_connects = CONNECTION_COUNT_INITIALIZER;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static long log_lines = 0;
static int inboxes = 0;
static int traffic_failures = 0;
static int forking_done = 0;

static void on_log(vumo_log_entry *entry) {
  pthread_mutex_lock(&mutex);
  ++log_lines;
  pthread_mutex_unlock(&mutex);
  vumo_log_entry_destroy(entry);
}

/* Opens and closes inboxes on the relay, one after another, until the forking is done (which
   is bounded) or one fails. */
static void *traffic(void *argument) {
  vumo_account *account = argument;
  int done = 0;
  while (!done) {
    vumo_signing_public_key *inbox = NULL;
    vumo_status opened = vumo_account_inbox_open(account, 0, &inbox);
    vumo_status closed = opened == STATUS_OK ? vumo_account_inbox_close(account, inbox) : opened;
    vumo_signing_public_key_destroy(inbox);
    pthread_mutex_lock(&mutex);
    if (opened == STATUS_OK && closed == STATUS_OK) {
      ++inboxes;
    } else {
      fprintf(stderr, "inbox open gave %u, close %u\n", (unsigned)opened, (unsigned)closed);
      ++traffic_failures;
    }
    done = forking_done || traffic_failures > 0;
    pthread_cond_broadcast(&changed);
    pthread_mutex_unlock(&mutex);
  }
  return NULL;
}

/* Whether the child holding the write end of `pipe_end` has ended within CHILD_MS: the pipe's
   end tells, whatever it died of, and the wait is bounded by it. */
static int ended_in_time(int pipe_end) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    struct pollfd ready;
    long spent;
    char byte;
    int polled;
    clock_gettime(CLOCK_MONOTONIC, &now);
    spent = (long)(now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
    if (spent >= CHILD_MS) return 0;
    ready.fd = pipe_end;
    ready.events = POLLIN;
    polled = poll(&ready, 1, (int)(CHILD_MS - spent));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return 0;
    if (read(pipe_end, &byte, 1) == 0) return 1;
  }
}

/* Forks CHILDREN children one after another, each ending with _exit(0) at once; the number
   that ended in time with status 0. */
static int fork_children(void) {
  int good = 0, i;
  for (i = 0; i < CHILDREN; ++i) {
    int ends[2], status = 0, in_time;
    pid_t pid;
    if (pipe(ends) != 0) {
      perror("pipe");
      break;
    }
    pid = fork();
    if (pid < 0) {
      perror("fork");
      close(ends[0]);
      close(ends[1]);
      break;
    }
    if (pid == 0) _exit(0);
    close(ends[1]);
    in_time = ended_in_time(ends[0]);
    close(ends[0]);
    if (!in_time) {
      fprintf(stderr, "child %d had not ended after %d ms\n", i, CHILD_MS);
      kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!in_time) continue;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "child %d ended with wait status %#x\n", i, (unsigned)status);
      continue;
    }
    ++good;
  }
  return good;
}

int main(int argc, char **argv) {
  char store[4096];
  uint8_t key[32];
  vumo_account_callbacks callbacks;
  vumo_account *account;
  vumo_status status;
  pthread_t thread;
  struct timespec deadline;
  long lines_before, lines_during;
  int inboxes_before, inboxes_during, good;
  if (argc != 5) {
    fprintf(stderr, "usage: %s <rpc url> <object url> <relay url> <work dir>\n", argv[0]);
    return 2;
  }
  snprintf(store, sizeof store, "%s/fork.db", argv[4]);
  vumo_crypto_random_bytes(key, sizeof key);
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_connect = count_connect;
  callbacks.on_acknowledgement = drop_acknowledgement;
  callbacks.on_error = drop_error;
  callbacks.on_log = on_log;
  account = vumo_account_init();
  status = vumo_account_configure(account, argv[1], argv[2], argv[3], store, key, sizeof key, LOG_TRACE, &callbacks,
                                  &relay_connects);
  if (status != STATUS_OK) {
    fprintf(stderr, "configure gave %u (%s)\n", (unsigned)status, vumo_status_message(status));
    vumo_account_destroy(account);
    return 1;
  }
  if (!await_connects(&relay_connects, 1, CONNECT_SECONDS)) {
    vumo_account_destroy(account);
    return 1;
  }

  if (pthread_create(&thread, NULL, traffic, account) != 0) {
    fprintf(stderr, "the traffic thread did not start\n");
    vumo_account_destroy(account);
    return 1;
  }
  /* Under way before the first fork, so that each child is forked amid the library's work. */
  timespec_get(&deadline, TIME_UTC);
  deadline.tv_sec += CONNECT_SECONDS;
  pthread_mutex_lock(&mutex);
  while (inboxes == 0 && traffic_failures == 0 && pthread_cond_timedwait(&changed, &mutex, &deadline) == 0) {
  }
  inboxes_before = inboxes;
  lines_before = log_lines;
  pthread_mutex_unlock(&mutex);

  good = fork_children();

  pthread_mutex_lock(&mutex);
  inboxes_during = inboxes - inboxes_before;
  lines_during = log_lines - lines_before;
  forking_done = 1;
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, NULL);
  expect_status("destroy", vumo_account_destroy(account), STATUS_OK);

  fprintf(stderr, "%d of %d children ended in time with status 0; meanwhile %d inboxes, %ld log lines\n", good,
          CHILDREN, inboxes_during, lines_during);
  CHECK(good == CHILDREN);
  /* The traffic was under way before the first fork and, with no failure, went on until after
     the last: otherwise the children were forked from a process at rest, which proves nothing. */
  CHECK(inboxes_before > 0);
  CHECK(traffic_failures == 0);
  CHECK(lines_before > 0);
  return failures == 0 ? 0 : 1;
}
