#pragma once
// Files and paths, written once for every module: the only place that opens a
// file. A file descriptor that closes itself, whole writes and reads, a lock
// file, mkdir -p, the few path rules the program needs, and the PATH search.
// Each fails with the bare operating-system error; callers add their own
// context.

#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace pondrik {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Writes all of `data`, retrying after a signal and going on after a short
// write. A write that takes nothing fails with "failed to write whole buffer".
// `written`, when given, is how much reached the descriptor, failure or not.
Result<void> write_all(int fd, std::string_view data, std::size_t* written = nullptr);

// Everything left to read on `fd`. On a descriptor opened with O_NONBLOCK, a
// read that would block ends the content, so an empty FIFO reads as empty
// instead of hanging.
Result<std::string> read_all(int fd);

// The most a configuration file may hold: a real pyproject.toml is a few KB.
inline constexpr std::size_t MAX_CONFIG_FILE_BYTES = std::size_t{1} << 20;

// The whole regular file at `path`, symbolic links followed, or nothing when
// it does not exist. Anything else fails: "not a regular file", or "larger
// than N bytes" past `max_bytes`. The file is opened without blocking and
// checked before a byte is read, so a FIFO or a device where a file should be
// can neither hang the caller nor flood its memory.
Result<std::optional<std::string>> read_file(const std::string& path, std::size_t max_bytes);

// What a work-tree file is now: missing, something other than a regular file,
// or a regular file with these bytes and permission bits. Symbolic links are
// not followed.
struct FileContent {
  enum class Kind { Missing, Other, Regular } kind = Kind::Missing;
  std::string bytes;
  mode_t mode = 0;  // permission bits, for a regular file
};
Result<FileContent> read_plain_file(const std::string& path);

// Replaces `path` with a file holding exactly `bytes` and permission bits
// `mode`: written in full to a temporary file in the same directory, then
// renamed over it, so the path holds either its old content or the new one,
// never half of it, whatever stops the writer. With `durable`, the file and
// the directory are flushed to disk before this returns.
Result<void> replace_file(const std::string& path, std::string_view bytes, mode_t mode,
                          bool durable = false);

// Removes the temporary files that a replace_file of `path` stopped half-way
// left beside it: they hold nothing anyone wrote.
void remove_stray_temporaries(const std::string& path);

// The permission bits a new file gets from the umask: 0666, or 0777 for an
// executable one, less what the umask takes away.
mode_t new_file_mode(bool executable);

// An anonymous file in memory holding `bytes`, positioned at its start: input
// for a child that is all there before the child starts.
Result<Fd> memory_file(std::string_view bytes);

// The null device, for reading.
Result<Fd> open_null_device();

// Parks the null device on every standard descriptor that is closed: an open
// or a pipe would otherwise get that number, and output meant for our standard
// output could land in a child's pipe.
void guard_standard_descriptors();

// An exclusive lock on the file at `path` (created 0644 when missing, a
// symbolic link never followed), held while `fd` stays open; our pid is
// written in it. The path names the locked file when this returns: a lock file
// removed by its last holder (see unlock_file) is never taken for the lock. A
// lock file another user left, which we may not write, is waited on read-only
// and then replaced with ours; one we may not even read is removed when the
// kernel lists no lock on it. When another process still holds it after
// `wait`, `fd` is not valid and `holder` is the pid that process wrote. The
// errors say which step failed on which path.
struct FileLock {
  Fd fd;
  std::string holder;
};
Result<FileLock> lock_file(const std::string& path, std::chrono::milliseconds wait);

// Ends a lock that lock_file took on `path`: the file is removed while still
// held, then closed, so that no lock file outlives the run to stand in the way
// of a user who may not open it.
void unlock_file(const std::string& path, Fd& fd);

// The pid that holds a flock on the file `ino` of device `major`:`minor`, as
// /proc/locks (`table`) lists it: nothing when no process holds one; empty
// when one does but the kernel does not say which.
std::optional<std::string> flock_holder(std::string_view table, unsigned major, unsigned minor,
                                        std::uint64_t ino);

// The file system's clock, as a file there has it: the change time of the
// file at `path` set to now (a symbolic link itself, never followed), and the
// device it lives on.
struct FileClock {
  dev_t dev = 0;
  timespec ctime{};
};
Result<FileClock> stamp_file(const std::string& path);

// fsync of a directory, so a rename or unlink in it survives a crash.
Result<void> sync_directory(const std::string& dir);

// The names in a directory, "." and ".." left out; nothing for a missing one.
Result<std::vector<std::string>> list_directory(const std::string& dir);

// Puts `content` in place of the file at `path` (a symbolic link is followed
// to the file it names) in one rename, so a reader never sees half of it and a
// failure leaves the old file as it was. The file keeps its mode; a new one
// gets 0666 before the umask.
Result<void> rewrite_file(const std::string& path, std::string_view content);

// Appends `content` to the file at `path` in one write, creating it when it is
// not there.
Result<void> append_to_file(const std::string& path, std::string_view content);

// At most the first `max_bytes` of a regular file (links followed), or
// nothing when it cannot be read.
std::optional<std::string> read_file_head(const std::string& path, std::size_t max_bytes);

// mkdir -p with 0777 before the umask. A directory already there is fine; a
// file in its place is a failure.
Result<void> create_directories(const std::string& path);

// The process's current directory, as the kernel names it.
Result<std::string> current_directory();

// Nothing when something is at `path` (a dangling symbolic link counts);
// otherwise the errno that looking for it gave.
std::optional<int> missing(const std::string& path);

// Both follow symbolic links.
bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// A regular file itself: a symbolic link, even to a file, is not one. What a
// tool may rewrite and git may stage as the file's content.
bool is_plain_file(const std::string& path);

// `dir` joined with `name`; an empty `dir` leaves `name` as it is.
std::string join_path(std::string_view dir, std::string_view name);

// The directory holding `path`, trailing slashes ignored: "/" for a name at the
// top, "." for a bare name.
std::string parent_directory(std::string_view path);

// A path cut at its slashes, without the empty and "." names that do not
// change what it names: "a//b/./c/" gives a, b, c. `..` is kept, since
// resolving it by hand would be wrong across symbolic links.
struct PathParts {
  bool absolute = false;
  std::vector<std::string_view> names;

  bool operator==(const PathParts&) const = default;
};
PathParts path_parts(std::string_view path);

// Two tests of "executable", on purpose. The virtualenv guard asks which
// `python` a PATH lookup would name, and a lookup goes by the mode bits alone:
// a regular file with any execute bit. Spawning asks whether this process may
// run the file, so the search behind it uses access(X_OK) and tells a missing
// file (ENOENT) from one it may not run (EACCES), as the shell reports them.
bool has_execute_bit(const std::string& path);
// 0 for a regular file this process may execute, else the errno to report.
int exec_access_error(const std::string& path);

// The three strings of a search, named so a call cannot swap them.
struct ProgramName {
  std::string_view word;
};
struct SearchPath {
  std::string_view value;  // PATH as the child will see it
};
struct WorkDir {
  std::string_view path;  // the child's working directory; empty: ours
};

enum class PathEntries {
  // As the shell searches: an empty entry is the working directory and a
  // relative one is taken from it, which is how a repository's `.venv/bin`
  // tools are found.
  All,
  // Absolute entries only: a program that must never come out of the
  // repository being worked on (git itself) is found only where an absolute
  // entry points, so an empty or relative entry cannot run a committed file.
  AbsoluteOnly,
};

// The executable that `name` names for a child whose PATH is `path`: a word
// with a slash is a path from `cwd`; otherwise the first PATH entry holding an
// executable regular file of that name. When none qualifies, the operating-
// system error: EACCES when a file of that name was found but cannot be
// executed, else ENOENT, as the shell's own search reports. We search ourselves
// because posix_spawnp and execvpe search the parent's PATH, not the child's.
Result<std::string> find_executable(ProgramName name, SearchPath path, WorkDir cwd,
                                    PathEntries entries = PathEntries::All);

}  // namespace pondrik
