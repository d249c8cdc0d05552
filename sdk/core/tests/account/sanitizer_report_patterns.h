#ifndef VUMO_SANITIZER_REPORT_PATTERNS_H
#define VUMO_SANITIZER_REPORT_PATTERNS_H

/* What starts a sanitizer report, for the C and C++ tests alike. Besides the reports of a
   fault, a sanitizer that fails in itself ends the process with one of its own (a CHECK of its
   runtime, ThreadSanitizer's fatal errors, a leak check that could not stop the process's
   threads, a thread started after a multi-threaded fork, a shadow memory range that collides
   with a mapping): the test has then lost what the sanitizer would have seen, and fails as
   well. The runtimes name a failed CHECK in two forms ("Sanitizer CHECK failed",
   "AddressSanitizer: CHECK failed"). */
#define VUMO_SANITIZER_REPORT_PATTERNS                                                          \
  "ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "ERROR: UndefinedBehaviorSanitizer",         \
      "runtime error:", "ERROR: ThreadSanitizer", "WARNING: ThreadSanitizer", "FATAL: ThreadSanitizer", \
      "Sanitizer CHECK failed", "Sanitizer: CHECK failed", "LeakSanitizer has encountered a fatal error", \
      "starting new threads after multi-threaded fork", "Shadow memory range interleaves"

#endif
