/* The checks of the C test programs: a failed check is reported with its place and counted,
 * and the program exits non-zero when any failed (`return failures == 0 ? 0 : 1;`). */
#ifndef VUMO_C_CHECKS_H
#define VUMO_C_CHECKS_H

#include <stdio.h>

#include "vumo.h"

static int failures = 0;

#define CHECK(condition)                                                          \
  do {                                                                            \
    if (!(condition)) {                                                           \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      ++failures;                                                                 \
    }                                                                             \
  } while (0)

/* Inline, so that a program which never calls it is not warned about it. */
static inline void expect_status(const char *what, vumo_status actual, vumo_status expected) {
  if (actual != expected) {
    fprintf(stderr, "%s: expected %u, got %u\n", what, (unsigned)expected, (unsigned)actual);
    ++failures;
  }
}

#endif
