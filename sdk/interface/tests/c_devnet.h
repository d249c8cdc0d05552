/* A devnet process of a C test program's own. The program defines _POSIX_C_SOURCE 200809L
 * before its first include. */
#ifndef VUMO_C_DEVNET_H
#define VUMO_C_DEVNET_H

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../../core/tests/account/sanitizer_report_patterns.h"

extern char **environ;

/* A devnet process of this program's own: relay, rpc and object services on 127.0.0.1,
   ephemeral ports, which it names on its first line. Its standard error and its sanitizer
   reports go to files in a directory of its own (the sanitizers' log_path, as the C++ tests
   give their children), not to this program's standard error: a devnet outliving a program
   that died would hold the test runner's pipe open. devnet_stop copies them out. */
typedef struct devnet {
  pid_t pid;
  FILE *output;
  char rpc[64], object[64], relay[64];
  char directory[64];
} devnet;

/* The devnet's environment: this program's, with each sanitizer option variable holding the
   test's own options (suppressions and the like) and then a log_path into `directory`, which
   wins over one the test set. The first four entries are the caller's to free, then the array;
   NULL when memory ran out. */
static inline char **devnet_environment(const char *directory) {
  static const char *const variables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"};
  const size_t kinds = sizeof variables / sizeof variables[0];
  size_t count = 0, used = 0, i, k;
  char **environment;
  for (count = 0; environ[count] != NULL; ++count) {
  }
  environment = calloc(count + kinds + 1, sizeof *environment);
  if (environment == NULL) return NULL;
  for (k = 0; k < kinds; ++k) {
    const char *own = getenv(variables[k]);
    const size_t size = strlen(variables[k]) + (own != NULL ? strlen(own) + 1 : 0) + strlen(directory) + 32;
    environment[used] = malloc(size);
    if (environment[used] == NULL) {
      while (used > 0) free(environment[--used]);
      free(environment);
      return NULL;
    }
    snprintf(environment[used++], size, "%s=%s%slog_path=%s/sanitizer", variables[k], own != NULL ? own : "",
             own != NULL ? " " : "", directory);
  }
  for (i = 0; i < count; ++i) {
    int replaced = 0;
    for (k = 0; k < kinds; ++k) {
      const size_t length = strlen(variables[k]);
      if (strncmp(environ[i], variables[k], length) == 0 && environ[i][length] == '=') replaced = 1;
    }
    if (!replaced) environment[used++] = environ[i];
  }
  environment[used] = NULL;
  return environment;
}

static inline int devnet_start(devnet *net, const char *program) {
  static char rpc_flag[] = "--rpc-port", object_flag[] = "--object-port", relay_flag[] = "--relay-port", any[] = "0";
  char *argv[8];
  char line[512], error_path[96];
  char **environment;
  const char *at;
  unsigned rpc = 0, object = 0, relay = 0;
  int out[2], spawned, i;
  posix_spawn_file_actions_t actions;
  argv[0] = (char *)program;
  argv[1] = rpc_flag, argv[2] = any, argv[3] = object_flag, argv[4] = any, argv[5] = relay_flag, argv[6] = any;
  argv[7] = NULL;
  net->pid = -1;
  net->output = NULL;
  strcpy(net->directory, "/tmp/vumo_c_devnet.XXXXXX");
  if (mkdtemp(net->directory) == NULL) {
    perror("mkdtemp");
    net->directory[0] = '\0';
    return 0;
  }
  snprintf(error_path, sizeof error_path, "%s/stderr", net->directory);
  environment = devnet_environment(net->directory);
  if (environment == NULL) return 0;
  if (pipe(out) != 0) {
    for (i = 0; i < 4; ++i) free(environment[i]);
    free(environment);
    return 0;
  }
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, error_path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  spawned = posix_spawn(&net->pid, program, &actions, NULL, argv, environment);
  posix_spawn_file_actions_destroy(&actions);
  for (i = 0; i < 4; ++i) free(environment[i]);
  free(environment);
  close(out[1]);
  net->output = fdopen(out[0], "r");
  if (spawned != 0) {
    net->pid = -1;
    return 0;
  }
  if (net->output == NULL || fgets(line, sizeof line, net->output) == NULL) return 0;
  at = strstr(line, "rpc=");
  if (at == NULL || sscanf(at, "rpc=%u object=%u relay=%u", &rpc, &object, &relay) != 3) return 0;
  snprintf(net->rpc, sizeof net->rpc, "http://127.0.0.1:%u/", rpc);
  snprintf(net->object, sizeof net->object, "http://127.0.0.1:%u/", object);
  snprintf(net->relay, sizeof net->relay, "ws://127.0.0.1:%u/", relay);
  return 1;
}

/* Copies each file of the devnet's directory to this program's standard error and removes it;
   0 when one holds a sanitizer report. A clean process may still write there: LeakSanitizer and
   ThreadSanitizer list the suppressions it matched. */
static inline int devnet_drain(const char *directory) {
  static const char *const reports[] = {VUMO_SANITIZER_REPORT_PATTERNS};
  char path[384], line[4096];
  struct dirent *entry;
  int clean = 1;
  size_t k;
  DIR *files = opendir(directory);
  if (files == NULL) return 1;
  while ((entry = readdir(files)) != NULL) {
    FILE *file;
    int first = 1;
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    snprintf(path, sizeof path, "%s/%s", directory, entry->d_name);
    file = fopen(path, "r");
    if (file != NULL) {
      while (fgets(line, sizeof line, file) != NULL) {
        if (first) fprintf(stderr, "---- the devnet's %s:\n", entry->d_name);
        first = 0;
        fputs(line, stderr);
        for (k = 0; k < sizeof reports / sizeof reports[0]; ++k) {
          if (strstr(line, reports[k]) != NULL) clean = 0;
        }
      }
      fclose(file);
    }
    unlink(path);
  }
  closedir(files);
  rmdir(directory);
  return clean;
}

/* Ends the devnet with SIGTERM, on which it stops its services and exits with status 0, and
   copies what it wrote to standard error. 0 when it ended otherwise (ThreadSanitizer tells of
   its reports by status 66 at the end; the other sanitizers end the process at their first) or
   a sanitizer reported anything in it, its shutdown included: the program then fails. */
static inline int devnet_stop(devnet *net) {
  int status = 0, clean = 1;
  if (net->pid > 0) {
    pid_t waited;
    kill(net->pid, SIGTERM);
    do {
      waited = waitpid(net->pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != net->pid) {
      perror("waitpid on the devnet");
      clean = 0;
    } else if (WIFSIGNALED(status)) {
      fprintf(stderr, "the devnet was ended by signal %d\n", WTERMSIG(status));
      clean = 0;
    } else if (WEXITSTATUS(status) != 0) {
      fprintf(stderr, "the devnet exited with status %d\n", WEXITSTATUS(status));
      clean = 0;
    }
    net->pid = -1;
  }
  if (net->output != NULL) fclose(net->output);
  net->output = NULL;
  if (net->directory[0] != '\0' && !devnet_drain(net->directory)) {
    fprintf(stderr, "the devnet's sanitizer report is above\n");
    clean = 0;
  }
  net->directory[0] = '\0';
  return clean;
}

#endif
