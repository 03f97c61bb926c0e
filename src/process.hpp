#pragma once
// Every child process pondrik starts goes through here: spawned from an argument
// vector (never a shell), stdin from /dev/null, stdout and stderr on pipes of
// their own, supervised until it ends. The only place that knows pids, pipes
// and signals.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace pondrik {

struct SpawnRequest {
  std::string program;            // path to execute; see find_executable
  std::vector<std::string> argv;  // argv[0] included
  std::string cwd;                // empty: the parent's working directory
  // Variables to set in the child on top of the parent's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // A process group of its own, killed as a whole by a timeout or a stop, and
  // a SIGKILL from the kernel when the spawning thread dies, so a killed pondrik
  // leaves no tool running. Never for git: a git killed half-way leaves its
  // index.lock behind and blocks every later commit.
  bool own_group = false;
  // A process group of its own that nothing of ours kills: a Ctrl-C at the
  // terminal reaches the whole foreground group, and git must not die half-way
  // through writing the index.
  bool shielded = false;
  // A session of its own that nothing of ours kills or waits for: a server
  // that outlives this run. Released at once (see Child::release).
  bool detached = false;
  // Standard input for the child; -1: /dev/null.
  int stdin_fd = -1;
};

// The parent's environment with `overrides` put in place of (or added to)
// it, as "NAME=value" entries: what a child started with them gets.
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides);

struct Limits;
struct Supervised;

// A started child. It owns its pid: a child dropped before it was reaped is
// killed (its whole group when it has one) and reaped, so no path leaks one.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Readable when the child has ended (a pidfd); -1 where the kernel has none.
  int exit_fd() const { return exit_fd_.get(); }

  // Whether the child has ended, without blocking: its raw wait status, or nothing.
  Result<std::optional<int>> try_wait();
  // SIGKILL to the child (its group when it has one); errors are ignored.
  void kill() const;
  // kill, then reap; errors are ignored.
  void kill_and_reap();
  // Lets the child go its own way: never killed or waited for by us. What is
  // left of it when it ends, the kernel hands to init once we have exited.
  void release();

  Fd out;  // read end of the child's stdout
  Fd err;  // read end of the child's stderr

 private:
  friend Result<Child> spawn(const SpawnRequest& request);
  friend Result<Supervised> run_supervised(const SpawnRequest& request, const Limits& limits);
  void reaped();

  pid_t pid_ = -1;
  bool own_group_ = false;
  // Where an own_group child's group is on the list that a stop kills; -1
  // when it is not on it (any more).
  int group_slot_ = -1;
  Fd exit_fd_;
};

// Most children with a process group of their own that may run at once: the
// list a stop kills has this many places.
inline constexpr std::size_t MAX_RUNNING_GROUPS = 256;

// Starts the child with stdin on the null device, an empty signal mask and
// default dispositions. Fails with the bare operating-system error (ENOENT for
// a missing program or working directory, E2BIG for an argument list too long),
// and, for an own_group child, when MAX_RUNNING_GROUPS are running already: a
// group a stop could not reach is never started.
Result<Child> spawn(const SpawnRequest& request);

// How a child ended.
struct ExitStatus {
  enum class Kind { Exited, Signaled, Other } kind = Kind::Other;
  int code = 0;  // exit code or signal number
  bool success() const { return kind == Kind::Exited && code == 0; }
};
ExitStatus decode_wait_status(int status);

// ---- Argument space ----

// How many bytes of arguments (each counted with its terminating NUL and its
// pointer) a child started with `request` can still be given before exec fails
// with E2BIG: the system's limit less the environment, the request's own
// arguments and a margin, as xargs reckons it.
std::size_t argument_room(const SpawnRequest& request);

// `args` cut, in order, into consecutive batches [first, last) that each fit
// in `room` bytes as counted above. Every batch holds at least one argument,
// so one that fits nowhere gets a batch of its own and fails there alone.
std::vector<std::pair<std::size_t, std::size_t>> split_into_batches(
    const std::vector<std::string>& args, std::size_t room);

// ---- Supervised runs ----

// One output stream as captured. With a line limit only the first lines are
// kept, but the counts cover everything the child wrote, so truncation can
// still say exactly how many lines it dropped.
struct StreamCapture {
  std::string bytes;             // what was kept, raw
  std::uint64_t newlines = 0;    // in everything written, kept or not
  std::uint64_t size = 0;        // bytes written, kept or not
  bool ends_in_newline = false;  // whether the last byte written was one
  bool ascii = true;             // whether `bytes` is all ASCII
};

struct Limits {
  // SIGKILL (to the group, for an own_group child) when reached.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Keep at most this many lines of each stream; the rest is only counted.
  std::optional<std::uint64_t> max_lines;
};

struct Supervised {
  enum class Ending { Exited, TimedOut, Lost } ending = Ending::Exited;
  int status = 0;  // raw wait status, for Exited
  Error error;     // why, for Lost
  // The child ended but something it started still held its output open past
  // the grace period; that group was killed and its output no longer read.
  bool left_running = false;
  StreamCapture out;
  StreamCapture err;
};

// How long the descendants of an own_group child that has ended may go on
// writing to its pipes before we stop reading and kill its group.
inline constexpr std::chrono::milliseconds GRACE_AFTER_EXIT{200};

// Most bytes kept of one stream when a line limit is set: even a single endless
// line then costs bounded memory.
inline constexpr std::size_t MAX_KEPT_BYTES = std::size_t{16} << 20;

// Spawns the child and supervises it on the calling thread: one poll loop
// drains both pipes (so a child filling one never stalls), notices its end and
// enforces the deadline. Fails only when the child cannot be started. The
// calling thread must not end before this returns: a tool's parent-death
// signal is tied to the thread that spawned it.
Result<Supervised> run_supervised(const SpawnRequest& request, const Limits& limits);

// A pipe, both ends close-on-exec: {read end, write end}.
struct Pipe2 {
  Fd read;
  Fd write;
};
Result<Pipe2> open_pipe();

// A child that another process started and reaps for us (a tool server's):
// we hold the read ends of its pipes and may kill its process group; the end
// of `status` tells when it has ended.
struct RemoteChild {
  pid_t group = -1;
  Fd out;
  Fd err;
  // Readable when there is news of the child's end, or when whoever reports
  // it has gone.
  Fd status;
  // Reads `status` without blocking: the child's raw wait status, nothing
  // yet, or an error when its reporter has gone without telling.
  std::function<Result<std::optional<int>>(int fd)> read_status;
};

// Supervises a RemoteChild as run_supervised does a child of ours: the same
// draining, deadline and grace period, its group killed by a timeout or a
// stop. A child whose reporter went away is Lost, its group killed.
Result<Supervised> supervise_remote(RemoteChild child, const Limits& limits);

struct Captured {
  int status = 0;  // raw wait status
  std::string out;
  std::string err;
};

// run_supervised without a deadline or a limit; losing track of the child is
// an error here.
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

}  // namespace pondrik
