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
  // A process group of its own, killed as a whole by a timeout or a stop.
  bool own_group = false;
  // Standard input for the child; -1: /dev/null.
  int stdin_fd = -1;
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

// ---- Stopping: signals and the death of our parent ----

// Handlers for SIGINT, SIGTERM and SIGHUP that kill every running tool's process
// group and remember the signal, so the run can put back what it changed and
// exit instead of dying half-way. Also asks the kernel for SIGTERM when our
// parent (the git that runs the hook) dies, and treats a parent already gone
// as that signal.
void install_stop_handlers();

// The signal that asked us to stop, or 0.
int stop_requested();

// The registry kill_running_children walks; spawn fills it for `own_group`
// children and reaping empties it.
void remember_group(pid_t group);
void forget_group(pid_t group);

// Async-signal-safe: SIGKILL to the process group of every child started with
// `own_group` that has not been reaped yet.
void kill_running_children() noexcept;

}  // namespace pondrik
