#pragma once

// One holder at a time for a file that several processes may open (a store, a database): an
// exclusive `flock` on a lock file of its own beside it, which also names the holder. Used by
// the SDK for its stores and by the console for its database.

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

namespace vumo::core::lockfile {

// The file `path` reaches: every symbolic link on the way, among the folders and as the last
// name, also one to a file not made yet, replaced by what it points to (a relative target taken
// from the link's own folder), so that every name of a file through links has the one lock file
// beside it. `path` itself, relative or not, when no link is met on the way, so that what is
// said of it names it as it was given; else the absolute path of the file reached. Past the last
// name that exists the rest is kept as given: nothing there can be a link. ":memory:", the
// empty path, and a path with more links on its way than the system follows (which its open
// fails with ELOOP) are answered as given. Hard links are not told apart: every name of a file
// is a file's own.
std::string reached_file(const std::string& path);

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
// under its name is refused (ELOOP, EINVAL), and so is a file with a second name (EMLINK): the
// holder rewrites what it opens, which would otherwise be another file's content.
std::expected<int, Refusal> take(const std::string& path);

// The process id the last holder wrote into the lock file at `path`, while a process of that id
// runs; none when the file is missing, empty or not in the holder's format, or that process has
// ended (the file keeps the id after its holder ended, and another program may hold the lock).
// Whether the process that runs is still the holder is for the caller to find out.
std::optional<pid_t> read_holder(const std::string& path);

// Why `take` cannot use the lock file at `path`, as a line that starts with the path and says
// what to do: a symbolic link, anything but a regular file, a file with more than one name, or
// the system's reason when its status cannot be read. None when it is missing (`take` creates
// it) or usable. Read without opening the file.
std::optional<std::string> unusable(const std::string& path);

}  // namespace vumo::core::lockfile
