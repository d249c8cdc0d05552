/* A program that loads libvumo.so at run time, as a plugin host does: it is not linked against
   the library and reaches it through dlopen and dlsym alone. In a child process it loads the
   library, configures an account and waits for its relay connection, destroys it on a thread
   that then ends, closes the library, loads it again, configures an account on the same store
   again and destroys it, then exits with a status of its own. The child must end with that
   status, and the library's exit work must be done promptly: with every account destroyed, the
   exit handler has nothing to wait for.
   usage: account_reload_c_test <libvumo.so> <rpc url> <object url> <relay url> <work dir> */
#define _POSIX_C_SOURCE 200809L

#include <dlfcn.h>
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
  /* The child's whole run: two loads, two configures and their relay connections (slow under a
     leak checker). */
  RUN_SECONDS = 240 * VUMO_TEST_TIME_FACTOR,
  /* From the child's exit() to the end of the library's exit work: every account is destroyed,
     so its exit handler has nothing to wait for, and must not wait its limits. */
  EXIT_MS = 1500 * VUMO_TEST_TIME_FACTOR,
  /* From then to the end of the process: a leak checker's report takes its time. */
  END_SECONDS = 120 * VUMO_TEST_TIME_FACTOR,
  CONNECT_SECONDS = 20 * VUMO_TEST_TIME_FACTOR,
  /* Neither 0, 1 nor a status a crash or a failed check gives. */
  RELOADED_STATUS = 57,
  FAILED_STATUS = 3
};

/* The library's entry points this program uses, with the shapes vumo.h gives them; checked
   against the header at compile time, without referring to the symbols. */
typedef vumo_account *(*account_init_fn)(void);
typedef vumo_status (*account_configure_fn)(vumo_account *, const char *, const char *, const char *, const char *,
                                            uint8_t *, size_t, vumo_log_level, const vumo_account_callbacks *,
                                            void *);
typedef vumo_status (*account_destroy_fn)(vumo_account *);
typedef const char *(*status_message_fn)(vumo_status);
_Static_assert(_Generic(&vumo_account_init, account_init_fn: 1, default: 0), "vumo_account_init");
_Static_assert(_Generic(&vumo_account_configure, account_configure_fn: 1, default: 0), "vumo_account_configure");
_Static_assert(_Generic(&vumo_account_destroy, account_destroy_fn: 1, default: 0), "vumo_account_destroy");
_Static_assert(_Generic(&vumo_status_message, status_message_fn: 1, default: 0), "vumo_status_message");

struct library {
  void *handle;
  account_init_fn account_init;
  account_configure_fn account_configure;
  account_destroy_fn account_destroy;
  status_message_fn status_message;
};

/* ISO C has no conversion from dlsym's object pointer to a function pointer; POSIX guarantees
   the representation, so the bytes are copied. */
static int resolve(void *handle, const char *name, void *function, size_t size) {
  void *symbol = dlsym(handle, name);
  if (symbol == NULL || size != sizeof symbol) {
    fprintf(stderr, "dlsym %s: %s\n", name, symbol == NULL ? dlerror() : "unexpected pointer size");
    return 0;
  }
  memcpy(function, &symbol, size);
  return 1;
}

static int load(struct library *library, const char *path) {
  memset(library, 0, sizeof *library);
  library->handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library->handle == NULL) {
    fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
    return 0;
  }
  return resolve(library->handle, "vumo_account_init", &library->account_init, sizeof library->account_init) &&
         resolve(library->handle, "vumo_account_configure", &library->account_configure,
                 sizeof library->account_configure) &&
         resolve(library->handle, "vumo_account_destroy", &library->account_destroy,
                 sizeof library->account_destroy) &&
         resolve(library->handle, "vumo_status_message", &library->status_message, sizeof library->status_message);
}

/* Counted across both loads: the second load's account waits for the second connection. */
static connection_count relay_connects = CONNECTION_COUNT_INITIALIZER;

/* A configured account of `library` on the store, connected to the relay; NULL on failure. */
static vumo_account *configured(const struct library *library, char **endpoints, const char *store, int round) {
  uint8_t key[32];
  vumo_account_callbacks callbacks;
  vumo_account *account = library->account_init();
  vumo_status status;
  size_t i;
  for (i = 0; i < sizeof key; ++i) key[i] = (uint8_t)(i * 7 + 1);
  memset(&callbacks, 0, sizeof callbacks);
  callbacks.on_connect = count_connect;
  status = library->account_configure(account, endpoints[0], endpoints[1], endpoints[2], store, key, sizeof key,
                                      LOG_WARN, &callbacks, &relay_connects);
  if (status != STATUS_OK) {
    fprintf(stderr, "load %d: configure gave %u (%s)\n", round, (unsigned)status, library->status_message(status));
    library->account_destroy(account);
    return NULL;
  }
  if (!await_connects(&relay_connects, round, CONNECT_SECONDS)) {
    library->account_destroy(account);
    return NULL;
  }
  return account;
}

struct destroying {
  account_destroy_fn destroy;
  vumo_account *account;
  vumo_status status;
};

static void *destroy_on_thread(void *argument) {
  struct destroying *job = argument;
  job->status = job->destroy(job->account);
  return NULL;
}

/* The pipe to the parent: "x" once the child is about to exit, "e" once the library's exit
   work (its exit handler, the destructors of what was loaded with it) is done. */
static int announce = -1;

/* Registered before the library is loaded, so it runs after everything the library registers. */
static void library_exit_done(void) {
  if (write(announce, "e", 1) != 1) _exit(FAILED_STATUS);
}

/* The child's run; the status it exits with. */
static int child(const char *path, char **endpoints) {
  char store[4096];
  struct library library;
  struct destroying job;
  pthread_t thread;
  vumo_account *account;
  snprintf(store, sizeof store, "%s/reload.db", endpoints[3]);
  if (atexit(library_exit_done) != 0) return FAILED_STATUS;

  if (!load(&library, path)) return FAILED_STATUS;
  account = configured(&library, endpoints, store, 1);
  if (account == NULL) return FAILED_STATUS;
  /* Destroyed on a thread of the application's that then ends, so that what the library keeps
     per thread is let go before the library is closed. */
  job.destroy = library.account_destroy;
  job.account = account;
  job.status = STATUS_OK;
  if (pthread_create(&thread, NULL, destroy_on_thread, &job) != 0 || pthread_join(thread, NULL) != 0) {
    fprintf(stderr, "the destroying thread did not run\n");
    return FAILED_STATUS;
  }
  if (job.status != STATUS_OK) {
    fprintf(stderr, "load 1: destroy gave %u\n", (unsigned)job.status);
    return FAILED_STATUS;
  }
  if (dlclose(library.handle) != 0) {
    fprintf(stderr, "dlclose: %s\n", dlerror());
    return FAILED_STATUS;
  }

  if (!load(&library, path)) return FAILED_STATUS;
  account = configured(&library, endpoints, store, 2);
  if (account == NULL) return FAILED_STATUS;
  if (library.account_destroy(account) != STATUS_OK) {
    fprintf(stderr, "load 2: destroy failed\n");
    return FAILED_STATUS;
  }
  if (write(announce, "x", 1) != 1) return FAILED_STATUS;
  return RELOADED_STATUS;
}

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The next byte from `fd` within `limit_ms`: the byte, 0 at the end of the pipe, -1 when the
   time ran out. */
static int next_byte(int fd, long long limit_ms) {
  const long long deadline = now_ms() + limit_ms;
  for (;;) {
    struct pollfd ready;
    unsigned char byte;
    ssize_t got;
    long long left = deadline - now_ms();
    int polled;
    ready.fd = fd;
    ready.events = POLLIN;
    polled = poll(&ready, 1, left > 0 ? (int)left : 0);
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return -1;
    got = read(fd, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? byte : 0;
  }
}

int main(int argc, char **argv) {
  int ends[2], status = 0, hung = 0, got;
  long long began;
  pid_t pid;
  if (argc != 6) {
    fprintf(stderr, "usage: %s <libvumo.so> <rpc url> <object url> <relay url> <work dir>\n", argv[0]);
    return 2;
  }
  if (pipe(ends) != 0) {
    perror("pipe");
    return 1;
  }
  /* This process has loaded nothing and started no thread: the child is a clean program. */
  pid = fork();
  if (pid < 0) {
    perror("fork");
    return 1;
  }
  if (pid == 0) {
    close(ends[0]);
    announce = ends[1];
    exit(child(argv[1], argv + 2));
  }
  close(ends[1]);

  /* The pipe's end tells that the child is gone (its descriptors close as it ends), whatever it
     died of; a child that hangs is killed. */
  got = next_byte(ends[0], (long long)RUN_SECONDS * 1000);
  if (got == 'x') {
    began = now_ms();
    got = next_byte(ends[0], EXIT_MS);
    if (got != 'e') {
      fprintf(stderr, "the library's exit work had not ended %d ms after exit()\n", EXIT_MS);
      ++failures;
    }
    if (got != 0) got = next_byte(ends[0], (long long)END_SECONDS * 1000);
    if (got < 0) {
      fprintf(stderr, "the child had not ended %d s after its exit work\n", END_SECONDS);
      hung = 1;
    }
    fprintf(stderr, "the child ended %lld ms after exit()\n", now_ms() - began);
  } else if (got < 0) {
    fprintf(stderr, "the child did not get to its exit within %d s\n", RUN_SECONDS);
    hung = 1;
  } else {
    fprintf(stderr, "the child ended before it got to its exit\n");
    ++failures;
  }
  if (hung) {
    kill(pid, SIGKILL);
    ++failures;
  }
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  close(ends[0]);
  if (WIFSIGNALED(status)) {
    fprintf(stderr, "the child was ended by signal %d\n", WTERMSIG(status));
    ++failures;
  } else if (WEXITSTATUS(status) != RELOADED_STATUS) {
    fprintf(stderr, "the child exited with status %d, not %d\n", WEXITSTATUS(status), RELOADED_STATUS);
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
