/* A C11 caller of the account lifecycle: the callbacks record, configure's refusal without
   callbacks, and destroy of an account that was never configured, or of NULL. */
#include <stdio.h>

#include "c_checks.h"
#include "vumo.h"

int main(void) {
  uint8_t key[32] = {0};
  vumo_account *account = vumo_account_init();
  vumo_collection_signing_public_key *inboxes = NULL;
  /* The refused configure leaves the account unconfigured, which the inbox list and destroy checks
     rely on. */
  expect_status("configure without callbacks",
                vumo_account_configure(account, "http://127.0.0.1:1/", "http://127.0.0.1:1/", "ws://127.0.0.1:1/",
                                       "unused", key, sizeof key, LOG_INFO, NULL, NULL),
                STATUS_ACCOUNT_CALLBACKS_REQUIRED);
  expect_status("inbox list unconfigured", vumo_account_inbox_list(account, &inboxes),
                STATUS_ACCOUNT_NOT_CONFIGURED);
  /* The pointer began as NULL, so any other value here means the failed call wrote to it; the
     status check above cannot show that, hence the count by hand. */
  if (inboxes != NULL) {
    fprintf(stderr, "inbox list wrote its out-parameter on failure\n");
    ++failures;
  }
  expect_status("destroy unconfigured", vumo_account_destroy(account), STATUS_OK);
  expect_status("destroy NULL", vumo_account_destroy(NULL), STATUS_OK);
  /* These calls give nothing to compare: each passes by coming back from NULL without a crash. */
  vumo_reference_destroy(NULL);
  vumo_message_destroy(NULL);
  vumo_commit_destroy(NULL);
  vumo_proposal_destroy(NULL);
  vumo_key_package_destroy(NULL);
  vumo_welcome_destroy(NULL);
  vumo_log_entry_destroy(NULL);
  vumo_integrity_request_destroy(NULL);
  vumo_platform_attestation_destroy(NULL);
  vumo_signing_public_key_destroy(NULL);
  vumo_collection_signing_public_key_destroy(NULL);
  /* The exit code is 1 whether one check failed or several. */
  return failures == 0 ? 0 : 1;
}
