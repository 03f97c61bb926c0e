#pragma once
// Every child process pondrik starts goes through here: spawned from an argument
// vector (never a shell), stdin from /dev/null, stdout and stderr on pipes of
// their own, SIGPIPE back to its default in the child.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "fd.hpp"

namespace pondrik {

struct SpawnRequest {
  std::string program;            // path to execute; see find_executable
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;                // empty: the parent's working directory
  // Variables to set in the child on top of the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
};

struct Child {
  pid_t pid = -1;
  Fd out;  // read end of the child's stdout
  Fd err;  // read end of the child's stderr
};

// Starts the child. Fails with the bare operating-system error (ENOENT for a
// missing program or working directory, E2BIG for an argument list too long).
Result<Child> spawn(const SpawnRequest& request);

// The executable that `word` names for a child whose PATH is `path_value`: a word
// with a slash is a path from `cwd`; otherwise the first PATH entry holding an
// executable regular file of that name (an empty entry means `cwd`). When none
// qualifies, the errno to report: EACCES when a file of that name was found but
// cannot be executed, else ENOENT, as the shell's own search reports. We search
// ourselves because posix_spawnp and execvpe search the parent's PATH, not the
// child's.
std::expected<std::string, int> find_executable(std::string_view word, std::string_view path_value,
                                                std::string_view cwd);

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled, Other } kind = Kind::Other;
  int code = 0;  // exit code or signal number
  bool success() const { return kind == Kind::Exited && code == 0; }
};
ExitStatus decode_wait_status(int status);

// Blocks until the child ends; fails with the operating-system error.
Result<int> wait_child(pid_t pid);
// Whether the child has ended, without blocking: its raw wait status, or nothing.
Result<std::optional<int>> try_wait_child(pid_t pid);
// SIGKILL to the child alone, then reap it; errors are ignored.
void kill_and_reap(pid_t pid);

// Reads `fd` to end-of-file in chunks, handing each to `sink`. Stops at the first
// read error, an interrupted read included.
template <class Sink>
void drain(int fd, Sink&& sink) {
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    sink(std::string_view(buf, static_cast<std::size_t>(n)));
  }
}

struct Captured {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// Spawns the child, drains both pipes at once so a child filling one never
// stalls, then waits for it.
Result<Captured> run_captured(const SpawnRequest& request);

}  // namespace pondrik
