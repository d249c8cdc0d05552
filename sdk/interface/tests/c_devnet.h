/* A devnet process of a C test program's own. The program defines _POSIX_C_SOURCE before its
 * first include. */
#ifndef VUMO_C_DEVNET_H
#define VUMO_C_DEVNET_H

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

/* A devnet process of this program's own: relay, rpc and object services on 127.0.0.1,
   ephemeral ports, which it names on its first line. */
typedef struct devnet {
  pid_t pid;
  FILE *output;
  char rpc[64], object[64], relay[64];
} devnet;

static inline int devnet_start(devnet *net, const char *program) {
  static char rpc_flag[] = "--rpc-port", object_flag[] = "--object-port", relay_flag[] = "--relay-port", any[] = "0";
  char *argv[8];
  char line[512];
  const char *at;
  unsigned rpc = 0, object = 0, relay = 0;
  int out[2], spawned;
  posix_spawn_file_actions_t actions;
  argv[0] = (char *)program;
  argv[1] = rpc_flag, argv[2] = any, argv[3] = object_flag, argv[4] = any, argv[5] = relay_flag, argv[6] = any;
  argv[7] = NULL;
  net->pid = -1;
  net->output = NULL;
  if (pipe(out) != 0) return 0;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  /* Its diagnostics would hold the test runner's pipe open should this program die first. */
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  spawned = posix_spawn(&net->pid, program, &actions, NULL, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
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

static inline void devnet_stop(devnet *net) {
  int status = 0;
  if (net->pid > 0) {
    kill(net->pid, SIGTERM);
    waitpid(net->pid, &status, 0);
  }
  if (net->output != NULL) fclose(net->output);
}

#endif
