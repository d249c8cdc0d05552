/* A program that forks children without exec while an account of its works: relay traffic
   (inboxes opened and closed, one after another, by a thread of the program's) and log lines at
   LOG_TRACE on the library's threads. Each of 100 children, forked one after another, ends at
   once with exit(0), which runs the exit handlers the child inherited: the library's must do
   nothing there (the child has none of its parent's threads to stop or wait for), and nothing
   of the store engine or the crypto library may be torn down there, which would wait for good
   on a lock that a thread of the parent held at the fork. Two exit handlers of the program's
   own, which do nothing in the parent, time the child's: one registered after the first
   configure runs before the library's, one registered before the program's first call of the
   library runs after everything the library registered, and writes the time between them to
   the parent, which bounds it and the child's end. Every child must have ended with status 0.
   The account goes on working meanwhile, and is destroyed at the end.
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
  /* A child's end, its address space and threads' stacks let go, under a loaded machine. */
  CHILD_MS = 5000 * VUMO_TEST_TIME_FACTOR,
  /* The exit handlers the child inherited, which have nothing to do there: well below what the
     library's would wait in a child whose accounts never end (two seconds) were it to do its
     work there. */
  HANDLERS_MS = 500 * VUMO_TEST_TIME_FACTOR,
  CONNECT_SECONDS = 20 * VUMO_TEST_TIME_FACTOR
};

static connection_count relay_connects = CONNECTION_COUNT_INITIALIZER;
static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static long log_lines = 0;
static int inboxes = 0;
static int traffic_failures = 0;
static int forking_done = 0;

/* In a child: the write end of its pipe to the parent, and when its exit handlers began. */
static pid_t parent_pid = 0;
static int report_to = -1;
static long long handlers_began = 0;

/* Registered after the first configure: in a child, the first of the exit handlers. */
static void child_handlers_begin(void) {
  if (getpid() != parent_pid) handlers_began = monotonic_ns();
}

/* Registered before the first call of the library: in a child, the last of the exit handlers
   (but the C runtime's own), which tells the parent how long those between took. */
static void child_handlers_end(void) {
  char line[64];
  if (getpid() == parent_pid || report_to < 0) return;
  snprintf(line, sizeof line, "%lld\n", (monotonic_ns() - handlers_began) / 1000000);
  if (write(report_to, line, strlen(line)) < 0) _exit(3);
}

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
   end tells, whatever it died of, and the wait is bounded by it. What it wrote goes to
   report[capacity]. */
static int ended_in_time(int pipe_end, char *report, size_t capacity) {
  const long long start = monotonic_ns();
  size_t used = 0;
  report[0] = '\0';
  for (;;) {
    struct pollfd ready;
    const long spent = (long)((monotonic_ns() - start) / 1000000);
    char byte;
    ssize_t got;
    int polled;
    if (spent >= CHILD_MS) return 0;
    ready.fd = pipe_end;
    ready.events = POLLIN;
    polled = poll(&ready, 1, (int)(CHILD_MS - spent));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return 0;
    got = read(pipe_end, &byte, 1);
    if (got == 0) return 1;
    if (got == 1 && used + 1 < capacity) {
      report[used++] = byte;
      report[used] = '\0';
    }
  }
}

/* Forks CHILDREN children one after another, each ending with exit(0) at once; the number that
   ended in time with status 0 having told of its exit handlers in time, and in *slowest the
   longest those took in any child. */
static int fork_children(long *slowest) {
  int good = 0, i;
  *slowest = -1;
  for (i = 0; i < CHILDREN; ++i) {
    int ends[2], status = 0, in_time;
    char report[32];
    long handlers_ms = -1;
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
    if (pid == 0) {
      report_to = ends[1];
      exit(0);
    }
    close(ends[1]);
    in_time = ended_in_time(ends[0], report, sizeof report);
    close(ends[0]);
    if (!in_time) {
      fprintf(stderr, "child %d had not ended after %d ms (%s)\n", i, CHILD_MS,
              report[0] != '\0' ? "past its exit handlers" : "in its exit handlers");
      kill(pid, SIGKILL);
    }
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!in_time) continue;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      fprintf(stderr, "child %d ended with wait status %#x\n", i, (unsigned)status);
      continue;
    }
    if (sscanf(report, "%ld", &handlers_ms) != 1) {
      fprintf(stderr, "child %d ran not all its exit handlers\n", i);
      continue;
    }
    if (handlers_ms > *slowest) *slowest = handlers_ms;
    if (handlers_ms > HANDLERS_MS) {
      fprintf(stderr, "child %d took %ld ms over its exit handlers\n", i, handlers_ms);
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
  long lines_before, lines_during, slowest;
  int inboxes_before, inboxes_during, good;
  if (argc != 5) {
    fprintf(stderr, "usage: %s <rpc url> <object url> <relay url> <work dir>\n", argv[0]);
    return 2;
  }
  snprintf(store, sizeof store, "%s/fork.db", argv[4]);
  parent_pid = getpid();
  if (atexit(child_handlers_end) != 0) return 2;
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
  if (atexit(child_handlers_begin) != 0 || !await_connects(&relay_connects, 1, CONNECT_SECONDS)) {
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

  good = fork_children(&slowest);

  pthread_mutex_lock(&mutex);
  inboxes_during = inboxes - inboxes_before;
  lines_during = log_lines - lines_before;
  forking_done = 1;
  pthread_mutex_unlock(&mutex);
  pthread_join(thread, NULL);
  expect_status("destroy", vumo_account_destroy(account), STATUS_OK);

  fprintf(stderr,
          "%d of %d children ended in time with status 0, their exit handlers taking %ld ms at most; meanwhile %d "
          "inboxes, %ld log lines\n",
          good, CHILDREN, slowest, inboxes_during, lines_during);
  CHECK(good == CHILDREN);
  /* The traffic was under way before the first fork and, with no failure, went on until after
     the last: otherwise the children were forked from a process at rest, which proves nothing. */
  CHECK(inboxes_before > 0);
  CHECK(traffic_failures == 0);
  CHECK(lines_before > 0);
  return failures == 0 ? 0 : 1;
}
