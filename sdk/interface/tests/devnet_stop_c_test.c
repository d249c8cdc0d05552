/* The C tests' local network fails the test whose devnet did not end cleanly: stopped with
   SIGTERM, a devnet that exits with another status, dies of the signal or holds a sanitizer
   report (in its standard error or in its sanitizer log) fails devnet_stop (c_devnet.h) and the
   run of with_devnet.sh, whatever the program that ran against it answered. The devnet here is
   this program itself, started with the devnet's arguments and ending as VUMO_FAKE_DEVNET
   says. Its one argument is with_devnet.sh. */
#define _POSIX_C_SOURCE 200809L
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_checks.h"
#include "c_devnet.h"

/* Appends `text` to the file the sanitizers would write to in this process (the log_path that
   UBSAN_OPTIONS names, and the process id); 0 when there is none. */
static int write_to_sanitizer_log(const char *text) {
  const char *options = getenv("UBSAN_OPTIONS");
  const char *at = options != NULL ? strstr(options, "log_path=") : NULL;
  char path[512];
  FILE *log;
  if (at == NULL) return 0;
  snprintf(path, sizeof path, "%s.%d", at + strlen("log_path="), (int)getpid());
  log = fopen(path, "a");
  if (log == NULL) return 0;
  fputs(text, log);
  return fclose(log) == 0;
}

/* How a devnet ends: after SIGTERM it exits with status 0 (but in the two cases that say
   otherwise), having written `printed` (when not NULL) into its sanitizer log or (`on_stderr`)
   its standard error; `clean` is whether that counts as a clean end. Every report names the test,
   so that it can be told from a real one. */
static const struct devnet_end {
  const char *end;
  const char *printed;
  int on_stderr;
  int clean;
} cases[] = {
    {"exits with status 0", NULL, 0, 1},
    {"lists the suppressions it matched", "Suppressions used:\n  count      bytes template\n      1         64 libcares.so\n",
     0, 1},
    {"exits with status 3", NULL, 0, 0},
    {"dies of SIGTERM", NULL, 0, 0},
    {"reports on standard error", "relay.cpp:1:1: runtime error: planted by devnet_stop_c_test\n", 1, 0},
    {"reports in its sanitizer log", "==1==WARNING: ThreadSanitizer: data race (planted by devnet_stop_c_test)\n", 0, 0},
    {"reports a fatal ThreadSanitizer error", "FATAL: ThreadSanitizer: unexpected memory mapping (planted by devnet_stop_c_test)\n",
     0, 0},
    {"reports a failed CHECK of a sanitizer", "==1==Sanitizer CHECK failed: planted by devnet_stop_c_test ((0)) != (0) (0, 0)\n",
     1, 0},
    {"reports a failed CHECK of AddressSanitizer",
     "==1==AddressSanitizer: CHECK failed: planted by devnet_stop_c_test \"((0)) != (0)\" (0x0, 0x0)\n", 0, 0},
    {"reports a leak check that could not run",
     "==1==LeakSanitizer has encountered a fatal error. (planted by devnet_stop_c_test)\n", 1, 0},
    {"reports threads started after a multi-threaded fork",
     "==1==starting new threads after multi-threaded fork is not supported (planted by devnet_stop_c_test)\n", 0, 0},
    {"reports a shadow memory range that collides with a mapping",
     "==1==Shadow memory range interleaves with an existing memory mapping (planted by devnet_stop_c_test)\n", 1, 0},
};

/* The devnet's part: names its ports, waits for SIGTERM and ends as `end` says. */
static int fake_devnet(const char *end) {
  const char *own = getenv("VUMO_FAKE_DEVNET_OWN_OPTIONS");
  const char *given = getenv("LSAN_OPTIONS");
  sigset_t stop;
  int received = 0;
  size_t i;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  if (strcmp(end, "dies of SIGTERM") != 0) sigprocmask(SIG_BLOCK, &stop, NULL);
  printf("vumo_devnet listening on 127.0.0.1: rpc=1 object=2 relay=3\n");
  fflush(stdout);
  fprintf(stderr, "a line of the devnet's own\n");
  /* The test's own options reach the devnet ahead of the log path. */
  if (own == NULL || given == NULL || strncmp(given, own, strlen(own)) != 0 || strstr(given, "log_path=") == NULL) {
    fprintf(stderr, "the devnet's LSAN_OPTIONS are \"%s\", not the test's own \"%s\" and a log path\n",
            given != NULL ? given : "", own != NULL ? own : "");
    return 4;
  }
  if (strcmp(end, "dies of SIGTERM") == 0) {
    for (;;) pause();
  }
  sigwait(&stop, &received);
  if (strcmp(end, "exits with status 3") == 0) return 3;
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    if (strcmp(end, cases[i].end) != 0 || cases[i].printed == NULL) continue;
    if (cases[i].on_stderr) {
      fputs(cases[i].printed, stderr);
    } else if (!write_to_sanitizer_log(cases[i].printed)) {
      return 5;
    }
  }
  return 0;
}

/* Sends this program's standard error (and so that of what it starts) into `path` until
   quiet_end: the planted reports would otherwise stand in the test's log, where a search for
   real ones would find them. The saved descriptor, -1 when it could not be redirected. */
static int quiet_begin(const char *path) {
  int saved, file;
  fflush(stderr);
  saved = dup(STDERR_FILENO);
  file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || file < 0 || dup2(file, STDERR_FILENO) < 0) {
    if (file >= 0) close(file);
    if (saved >= 0) close(saved);
    return -1;
  }
  close(file);
  return saved;
}

static void quiet_end(int saved) {
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
}

/* How often `text` stands in the file at `path`. */
static int occurrences(const char *path, const char *text) {
  char line[1024];
  int found = 0;
  FILE *file = fopen(path, "r");
  if (file == NULL) return 0;
  while (fgets(line, sizeof line, file) != NULL) found += strstr(line, text) != NULL;
  fclose(file);
  return found;
}

/* The exit status of `bash with_devnet.sh <this program> <work> true`; -1 when it did not run. */
static int run_with_devnet(const char *script, const char *self, const char *work) {
  static char bash[] = "bash", program[] = "true";
  char *argv[6];
  pid_t pid;
  int status = 0;
  argv[0] = bash, argv[1] = (char *)script, argv[2] = (char *)self, argv[3] = (char *)work, argv[4] = program;
  argv[5] = NULL;
  if (posix_spawnp(&pid, "bash", NULL, NULL, argv, environ) != 0) return -1;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

int main(int argc, char **argv) {
  char directory[] = "/tmp/devnet_stop_c_test.XXXXXX";
  char work[64], command[96], captured[96];
  const char *own = getenv("LSAN_OPTIONS");
  size_t i;
  if (argc == 7 && strcmp(argv[1], "--rpc-port") == 0 && getenv("VUMO_FAKE_DEVNET") != NULL) {
    return fake_devnet(getenv("VUMO_FAKE_DEVNET"));
  }
  if (argc != 2) {
    fprintf(stderr, "usage: %s <with_devnet.sh>\n", argv[0]);
    return 2;
  }
  if (mkdtemp(directory) == NULL) {
    perror("mkdtemp");
    return 1;
  }
  snprintf(work, sizeof work, "%s/work", directory);
  snprintf(captured, sizeof captured, "%s/stderr", directory);
  setenv("VUMO_FAKE_DEVNET_OWN_OPTIONS", own != NULL ? own : "", 1);
  for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    devnet net;
    int started, stopped, script, saved, copied;
    fprintf(stderr, "== a devnet that %s\n", cases[i].end);
    setenv("VUMO_FAKE_DEVNET", cases[i].end, 1);
    saved = quiet_begin(captured);
    if (saved < 0) {
      perror("redirecting standard error");
      return 1;
    }
    started = devnet_start(&net, argv[0]);
    stopped = devnet_stop(&net);
    script = run_with_devnet(argv[1], argv[0], work);
    quiet_end(saved);
    if (!started || stopped != cases[i].clean) {
      fprintf(stderr, "devnet_stop: a devnet that %s: started %d, clean %d\n", cases[i].end, started, stopped);
      ++failures;
    }
    if (cases[i].clean ? script != 0 : (script == 0 || script < 0)) {
      fprintf(stderr, "with_devnet.sh: a devnet that %s: status %d\n", cases[i].end, script);
      ++failures;
    }
    /* A report reaches the test's output: once from devnet_stop, once from with_devnet.sh. */
    copied = occurrences(captured, "planted by devnet_stop_c_test");
    if (strncmp(cases[i].end, "reports", 7) == 0 && copied != 2) {
      fprintf(stderr, "a devnet that %s: its report was copied out %d times, not twice\n", cases[i].end, copied);
      ++failures;
    }
  }
  snprintf(command, sizeof command, "rm -rf '%s'", directory);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", directory);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
