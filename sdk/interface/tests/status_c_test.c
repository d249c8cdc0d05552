/* A C11 caller of the status lookup: compiled as C, linked against libvumo.so. */
#include <limits.h>
#include <stdio.h>
#include <string.h>

#include "vumo.h"

/* Failures are counted instead of ending the run, so one run reports all of them and main turns
   the count into the exit code. */
static int failures = 0;

static void expect_message(vumo_status status, const char *expected) {
  const char *actual = vumo_status_message(status);
  /* The null test must come first, since strcmp on a null pointer is undefined. */
  if (actual == NULL || strcmp(actual, expected) != 0) {
    fprintf(stderr, "status %d: expected \"%s\", got \"%s\"\n", status, expected, actual ? actual : "(null)");
    ++failures;
  }
}

int main(void) {
  vumo_status status = STATUS_OK;
  expect_message(status, "OK");
  expect_message(STATUS_UNKNOWN, "UNKNOWN");
  expect_message(STATUS_ACCOUNT_CALLBACKS_REQUIRED, "Account must be configured with the required callbacks");
  expect_message(STATUS_WEBSOCKET_PROTOCOL_INBOX_CLOSED, "Websocket protocol inbox closed or does not exist");
  expect_message(STATUS_WEBSOCKET_WRITE_BUFFER_ERROR, "Websocket write buffer error");
  /* The count is the first value past the codes; like -1 and INT_MAX it must give the unknown
     text. */
  expect_message(VUMO_STATUS_COUNT, "UNKNOWN");
  expect_message(-1, "UNKNOWN");
  expect_message(INT_MAX, "UNKNOWN");
  /* Compares addresses, not text. */
  if (vumo_status_message(STATUS_STORAGE_BUSY) != vumo_status_message(STATUS_STORAGE_BUSY)) {
    fprintf(stderr, "the same code gave two pointers\n");
    ++failures;
  }
  return failures == 0 ? 0 : 1;
}
