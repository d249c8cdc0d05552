#pragma once

// One holder at a time for a file that several processes may open (a store, a database): an
// exclusive `flock` on a lock file of its own beside it, which also names the holder. Used by
// the SDK for its stores and by the console for its database.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace vumo::core::lockfile {

struct Refusal {
  bool held = false;     // another open of the lock file, in this process or another, has it
  int error_number = 0;  // of opening or locking the lock file, when not held
};

// Takes the lock file at `path` (created owner-only when missing; its folder is not) without
// waiting, and writes this process's id into it as decimal text and "\n". On success the
// descriptor that holds the lock: closing it lets go, and so does the process's end however it
// ends (SIGKILL too: the kernel drops the lock with the last descriptor).
// A flock, not a POSIX record lock: those belong to the process, so a second holder in the same
// process would not be refused, and closing any descriptor of the file would drop them. The
// lock file is never removed: removing it while another process has it open but not yet locked
// lets two holders lock two different files of one name. A link or anything but a regular file
// under its name is refused (ELOOP, EINVAL): the holder rewrites what it opens.
std::expected<int, Refusal> take(const std::string& path);

// The process id the last holder wrote into the lock file at `path`; none when the file is
// missing, empty or not in the holder's format. Whether that holder still holds the lock is for
// the caller to find out: the file keeps the id after its holder ended.
std::optional<pid_t> read_holder(const std::string& path);

}  // namespace vumo::core::lockfile
