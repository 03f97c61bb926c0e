#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>

#include "text.hpp"

extern char** environ;

namespace pondrik {
namespace {

// ---- The groups a stop kills ----

std::atomic<int> stop_signal{0};

// The process group of every running own_group child, in slots the signal
// handler can walk without taking a lock: 0 marks a free slot, -1 one taken
// for a child about to start.
std::atomic<pid_t> running_groups[MAX_RUNNING_GROUPS];

// A free slot, taken; -1 when every one is.
int take_group_slot() {
  for (std::size_t i = 0; i < MAX_RUNNING_GROUPS; ++i) {
    pid_t free = 0;
    if (running_groups[i].compare_exchange_strong(free, -1)) return static_cast<int>(i);
  }
  return -1;
}

void release_group_slot(int slot) {
  if (slot >= 0) running_groups[slot].store(0);
}

// A slot held for as long as this lives, unless handed on with release().
class HeldSlot {
 public:
  explicit HeldSlot(int slot) : slot_(slot) {}
  ~HeldSlot() { release_group_slot(slot_); }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;
  int get() const { return slot_; }
  int release() { return std::exchange(slot_, -1); }

 private:
  int slot_;
};

// Async-signal-safe: SIGKILL to every group on the list.
void kill_running_groups() noexcept {
  for (auto& slot : running_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

// ---- Starting a child ----

}  // namespace

std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    const std::string_view name = entry.substr(0, eq);
    bool replaced = false;
    for (const auto& [key, value] : overrides) {
      if (name == key) replaced = true;
    }
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [key, value] : overrides) env.push_back(key + "=" + value);
  return env;
}

namespace {

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

namespace {

// Everything the cloned child needs, prepared by the parent: between clone and
// exec the child may only make async-signal-safe calls, so it allocates nothing.
struct ExecPlan {
  const char* program;
  char** argv;
  char** envp;
  const char* cwd;  // null: stay where the parent is
  int in_fd;
  int out_fd;
  int err_fd;
  bool own_group;
  bool shielded;
  bool detached;
  pid_t parent;
  int error;  // written by the child when it cannot exec; the memory is shared
};

// Puts `fd` on `target` with close-on-exec cleared, even when it already is there.
bool move_fd(int fd, int target) {
  if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
  return ::dup2(fd, target) == target;
}

int exec_child(void* arg) {
  ExecPlan& plan = *static_cast<ExecPlan*>(arg);
  // Handlers are the parent's code: a signal before exec must not run them here.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    const bool ignored = old.sa_handler == SIG_IGN && !(old.sa_flags & SA_SIGINFO);
    const bool dfl_now = old.sa_handler == SIG_DFL && !(old.sa_flags & SA_SIGINFO);
    const bool reset_anyway = sig == SIGINT || sig == SIGTERM || sig == SIGHUP || sig == SIGPIPE;
    if ((!ignored && !dfl_now) || (ignored && reset_anyway)) ::sigaction(sig, &dfl, nullptr);
  }
  if (plan.own_group) {
    if (::setpgid(0, 0) != 0) goto failed;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) goto failed;
    // The thread that spawned us may have died before the request took effect.
    if (::getppid() != plan.parent) goto failed;
  } else if (plan.shielded) {
    if (::setpgid(0, 0) != 0) goto failed;
  } else if (plan.detached) {
    if (::setsid() < 0) goto failed;
  }
  if (!move_fd(plan.in_fd, 0) || !move_fd(plan.out_fd, 1) || !move_fd(plan.err_fd, 2)) goto failed;
  if (plan.cwd && ::chdir(plan.cwd) != 0) goto failed;
  {
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  }
  ::execve(plan.program, plan.argv, plan.envp);
failed:
  plan.error = errno ? errno : ECHILD;
  ::_exit(127);
}

// Blocks every signal on this thread for its lifetime, so that nothing runs a
// handler in the cloned child while it shares our memory.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

constexpr std::size_t CHILD_STACK = 64 * 1024;

int wait_status(pid_t pid, int flags, pid_t* got) {
  int status = 0;
  for (;;) {
    *got = ::waitpid(pid, &status, flags);
    if (*got >= 0 || errno != EINTR) return status;
  }
}

}  // namespace

Result<Child> spawn(const SpawnRequest& request) {
  // A NUL would silently cut the word short on its way through exec.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(request.program) || has_nul(request.cwd);
  for (const auto& word : request.argv) nul = nul || has_nul(word);
  for (const auto& [key, value] : request.env) nul = nul || has_nul(key) || has_nul(value);
  if (nul) return fail("nul byte found in provided data");
  // The group's place on the list is taken first: a group a stop could not
  // reach is never started.
  HeldSlot slot(request.own_group ? take_group_slot() : -1);
  if (request.own_group && slot.get() < 0) {
    return fail("more than " + std::to_string(MAX_RUNNING_GROUPS) + " tools running at once");
  }

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);
  Fd null;
  if (request.stdin_fd < 0) {
    auto opened = open_null_device();
    if (!opened) return fail(opened.error());
    null = std::move(*opened);
  }

  std::vector<std::string> args = request.argv;
  std::vector<char*> argv = pointers(args);
  std::vector<std::string> env_strings;
  char** envp = environ;
  std::vector<char*> env_ptrs;
  if (!request.env.empty()) {
    env_strings = child_environment(request.env);
    env_ptrs = pointers(env_strings);
    envp = env_ptrs.data();
  }

  ExecPlan plan{request.program.c_str(),
                argv.data(),
                envp,
                request.cwd.empty() ? nullptr : request.cwd.c_str(),
                request.stdin_fd >= 0 ? request.stdin_fd : null.get(),
                out_write.get(),
                err_write.get(),
                request.own_group,
                request.shielded,
                request.detached,
                ::getpid(),
                0};
  // The child runs on a stack of its own and shares our memory until it execs
  // (CLONE_VFORK suspends us until then): as cheap as posix_spawn, but it can
  // ask for the parent-death signal, which posix_spawn cannot.
  std::unique_ptr<char[]> stack(new char[CHILD_STACK]);  // uninitialised: only the child uses it
  pid_t pid;
  {
    AllSignalsBlocked blocked;
    pid = ::clone(exec_child, stack.get() + CHILD_STACK, CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  }
  if (pid < 0) return fail(os_error(errno));

  Child child;
  child.pid_ = pid;
  child.own_group_ = request.own_group;
  if (plan.error != 0) {
    pid_t got;
    wait_status(pid, 0, &got);
    child.pid_ = -1;
    return fail(os_error(plan.error));
  }
  if (request.own_group) {
    running_groups[slot.get()].store(pid);
    child.group_slot_ = slot.release();
    // A stop that came before the group was on the list must still reach it.
    if (stop_requested()) child.kill();
  }
  const int exit_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (exit_fd >= 0) {
    ::fcntl(exit_fd, F_SETFD, FD_CLOEXEC);
    child.exit_fd_ = Fd(exit_fd);
  }
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

Child::Child(Child&& other) noexcept
    : out(std::move(other.out)),
      err(std::move(other.err)),
      pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      group_slot_(std::exchange(other.group_slot_, -1)),
      exit_fd_(std::move(other.exit_fd_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0) kill_and_reap();
    out = std::move(other.out);
    err = std::move(other.err);
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    group_slot_ = std::exchange(other.group_slot_, -1);
    exit_fd_ = std::move(other.exit_fd_);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) kill_and_reap();
}

void Child::reaped() {
  release_group_slot(std::exchange(group_slot_, -1));
  pid_ = -1;
  exit_fd_.reset();
}

Result<std::optional<int>> Child::try_wait() {
  pid_t got;
  const int status = wait_status(pid_, WNOHANG, &got);
  if (got == 0) return std::optional<int>();
  if (got != pid_) {
    const int error = errno;
    reaped();
    return fail(os_error(error));
  }
  reaped();
  return std::optional<int>(status);
}

void Child::release() {
  release_group_slot(std::exchange(group_slot_, -1));
  pid_ = -1;
  exit_fd_.reset();
}

void Child::kill() const {
  if (pid_ <= 0) return;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

void Child::kill_and_reap() {
  if (pid_ <= 0) return;
  kill();
  pid_t got;
  wait_status(pid_, 0, &got);
  reaped();
}

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return {ExitStatus::Kind::Other, 0};
}

// ---- Argument space ----

namespace {

// The margin xargs keeps below the limit, for what the kernel adds itself.
constexpr std::size_t ARGUMENT_MARGIN = 4096;
// The kernel's cap on one argument or environment string (MAX_ARG_STRLEN).
constexpr std::size_t MAX_ONE_ARGUMENT = 32 * 4096;

std::size_t argument_cost(std::string_view arg) {
  return arg.size() + 1 + sizeof(char*);
}

}  // namespace

std::size_t argument_room(const SpawnRequest& request) {
  const long limit = ::sysconf(_SC_ARG_MAX);
  std::size_t used = ARGUMENT_MARGIN + sizeof(char*) * 2;  // the two terminating nulls
  if (request.env.empty()) {
    for (char** e = environ; e && *e; ++e) used += argument_cost(*e);
  } else {
    for (const auto& entry : child_environment(request.env)) used += argument_cost(entry);
  }
  for (const auto& arg : request.argv) used += argument_cost(arg);
  // No limit known: the smallest one POSIX allows.
  const std::size_t total = limit > 0 ? static_cast<std::size_t>(limit) : 4096;
  return total > used ? total - used : 0;
}

std::vector<std::pair<std::size_t, std::size_t>> split_into_batches(
    const std::vector<std::string>& args, std::size_t room) {
  std::vector<std::pair<std::size_t, std::size_t>> batches;
  std::size_t first = 0;
  std::size_t used = 0;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::size_t cost = argument_cost(args[i]);
    // An argument the kernel refuses outright goes alone, to fail alone.
    const bool alone = args[i].size() >= MAX_ONE_ARGUMENT;
    if (i > first && (used + cost > room || alone)) {
      batches.emplace_back(first, i);
      first = i;
      used = 0;
    }
    used += cost;
    if (alone) {
      batches.emplace_back(first, i + 1);
      first = i + 1;
      used = 0;
    }
  }
  if (first < args.size()) batches.emplace_back(first, args.size());
  return batches;
}

// ---- Supervised runs ----

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t count_newlines(std::string_view s) {
  return static_cast<std::uint64_t>(std::count(s.begin(), s.end(), '\n'));
}

// Appends one chunk to a stream's capture, keeping only what the limit can use.
void append_chunk(StreamCapture& capture, std::string_view chunk,
                  const std::optional<std::uint64_t>& max_lines) {
  if (chunk.empty()) return;
  capture.size += chunk.size();
  capture.ends_in_newline = chunk.back() == '\n';
  std::string_view keep = chunk;
  if (max_lines) {
    // Keep through the max_lines-th newline; past it, only count.
    std::uint64_t lines = capture.newlines;
    std::size_t end = 0;
    while (lines < *max_lines && end < chunk.size()) {
      const std::size_t nl = chunk.find('\n', end);
      if (nl == std::string_view::npos) {
        end = chunk.size();
        break;
      }
      end = nl + 1;
      ++lines;
    }
    if (lines >= *max_lines && capture.newlines >= *max_lines) end = 0;
    keep = chunk.substr(0, end);
    capture.newlines += count_newlines(chunk);
    const std::size_t room =
        MAX_KEPT_BYTES > capture.bytes.size() ? MAX_KEPT_BYTES - capture.bytes.size() : 0;
    keep = keep.substr(0, std::min(keep.size(), room));
  } else {
    capture.newlines += count_newlines(chunk);
  }
  if (keep.empty()) return;
  // Checked here, while the tool is still writing, so that the usual all-ASCII
  // output needs no validation pass at the end.
  capture.ascii = capture.ascii && is_ascii(keep);
  std::string& bytes = capture.bytes;
  if (bytes.capacity() - bytes.size() < keep.size()) {
    // Growing fourfold rather than twofold: on a loud tool, copying and
    // faulting in ever larger buffers costs more than the reads themselves.
    bytes.reserve(std::max<std::size_t>(bytes.capacity() * 4, 65536));
  }
  bytes.append(keep);
}

// One pipe being drained.
struct Pipe {
  Fd fd;
  StreamCapture* capture;
};

constexpr std::size_t READ_CHUNK = 64 * 1024;
// Reads per pipe and wake: a tool that writes as fast as we read must not keep
// the loop from the other pipe, the child's end or the deadline.
constexpr int READS_PER_WAKE = 4;

// Reads what `pipe` holds now, without blocking; closes it at end-of-file or on
// an error we cannot recover from.
void read_available(Pipe& pipe, char* buf, const std::optional<std::uint64_t>& max_lines) {
  for (int reads = 0; reads < READS_PER_WAKE;) {
    const ssize_t n = ::read(pipe.fd.get(), buf, READ_CHUNK);
    if (n > 0) {
      append_chunk(*pipe.capture, std::string_view(buf, static_cast<std::size_t>(n)), max_lines);
      ++reads;
      if (static_cast<std::size_t>(n) < READ_CHUNK) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    pipe.fd.reset();
    return;
  }
}

int poll_timeout_ms(std::optional<Clock::time_point> until) {
  if (!until) return -1;
  const auto left = *until - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  // Rounded up, so that we never wake just short of the instant and spin.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<std::int64_t>(ms, 1 << 30));
}

}  // namespace

namespace {

// The end of a child someone else reaps, seen through the Child calls the
// supervising loop makes.
class RemoteEnd {
 public:
  explicit RemoteEnd(RemoteChild& child) : child_(child) {}
  pid_t pid() const { return running_ ? child_.group : -1; }
  int exit_fd() const { return child_.status.get(); }
  Result<std::optional<int>> try_wait() {
    auto status = child_.read_status(child_.status.get());
    if (!status || *status) running_ = false;
    return status;
  }
  // The kill, then the news of the end, for as long as its reporter takes
  // to reap a killed child.
  void kill_and_reap() {
    ::kill(-child_.group, SIGKILL);
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (running_ && Clock::now() < until) {
      pollfd fd{child_.status.get(), POLLIN, 0};
      ::poll(&fd, 1, 50);
      auto status = child_.read_status(child_.status.get());
      if (!status || *status) running_ = false;
    }
    running_ = false;
  }

 private:
  RemoteChild& child_;
  bool running_ = true;
};

// The one poll loop both kinds of child are supervised by: it drains both
// pipes (so a child filling one never stalls), notices the end and enforces
// the deadline.
template <typename Ended>
Supervised supervise(Ended& child, pid_t group, Fd out, Fd err, const Limits& limits) {
  Supervised result;
  Pipe pipes[2] = {{std::move(out), &result.out}, {std::move(err), &result.err}};
  for (auto& pipe : pipes) ::fcntl(pipe.fd.get(), F_SETFL, O_NONBLOCK);
  auto buf = std::make_unique<char[]>(READ_CHUNK);
  const auto drain_now = [&] {
    for (auto& pipe : pipes) {
      if (pipe.fd.valid()) read_available(pipe, buf.get(), limits.max_lines);
    }
  };
  // Without a pidfd, the end of a child is noticed by asking every 5 ms.
  constexpr auto RECHECK = std::chrono::milliseconds(5);
  std::optional<Clock::time_point> grace_end;

  for (;;) {
    if (child.pid() > 0) {
      // Exit is tested before the deadline, so a tool that has already ended
      // is never reported as killed.
      auto status = child.try_wait();
      if (!status) {
        if (group > 0) ::kill(-group, SIGKILL);
        drain_now();
        result.ending = Supervised::Ending::Lost;
        result.error = std::move(status.error());
        return result;
      }
      if (*status) {
        result.status = **status;
        // git's pipes are read to the end, as git means them to be; a tool's
        // descendants get a grace period.
        if (group > 0) grace_end = Clock::now() + GRACE_AFTER_EXIT;
      } else if (limits.deadline && Clock::now() >= *limits.deadline) {
        child.kill_and_reap();
        drain_now();
        result.ending = Supervised::Ending::TimedOut;
        return result;
      }
    }
    const bool open = pipes[0].fd.valid() || pipes[1].fd.valid();
    if (child.pid() <= 0 && !open) return result;
    if (grace_end && Clock::now() >= *grace_end) {
      ::kill(-group, SIGKILL);
      drain_now();
      result.left_running = open;
      return result;
    }

    std::optional<Clock::time_point> wake;
    if (child.pid() > 0) {
      wake = limits.deadline;
      if (child.exit_fd() < 0) {
        const auto recheck = Clock::now() + RECHECK;
        if (!wake || recheck < *wake) wake = recheck;
      }
    } else {
      wake = grace_end;
    }
    pollfd fds[3];
    nfds_t count = 0;
    for (auto& pipe : pipes) {
      if (pipe.fd.valid()) fds[count++] = {pipe.fd.get(), POLLIN, 0};
    }
    if (child.pid() > 0 && child.exit_fd() >= 0) fds[count++] = {child.exit_fd(), POLLIN, 0};
    if (::poll(fds, count, poll_timeout_ms(wake)) < 0 && errno != EINTR) {
      // Not expected; fall back to a short nap so the loop cannot spin.
      ::usleep(5000);
    }
    drain_now();
  }
}

}  // namespace

Result<Supervised> run_supervised(const SpawnRequest& request, const Limits& limits) {
  auto spawned = spawn(request);
  if (!spawned) return fail(spawned.error());
  Child& child = *spawned;
  const pid_t group = request.own_group ? child.pid() : -1;
  // The group stays on the list a stop kills past the reaping, until the grace
  // period ends: what the child started may still be running.
  const HeldSlot slot(std::exchange(child.group_slot_, -1));
  return supervise(child, group, std::move(child.out), std::move(child.err), limits);
}

Result<Pipe2> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe2{Fd(fds[0]), Fd(fds[1])};
}

Result<Supervised> supervise_remote(RemoteChild child, const Limits& limits) {
  if (child.group <= 0) return fail("no process group to supervise");
  // On the list a stop kills, as our own tools' groups are.
  HeldSlot slot(take_group_slot());
  if (slot.get() < 0) {
    ::kill(-child.group, SIGKILL);
    return fail("more than " + std::to_string(MAX_RUNNING_GROUPS) + " tools running at once");
  }
  running_groups[slot.get()].store(child.group);
  // A stop that came before the group was on the list must still reach it.
  if (stop_requested()) ::kill(-child.group, SIGKILL);
  RemoteEnd end(child);
  return supervise(end, child.group, std::move(child.out), std::move(child.err), limits);
}

Result<Captured> run_captured(const SpawnRequest& request) {
  auto run = run_supervised(request, {});
  if (!run) return fail(run.error());
  if (run->ending == Supervised::Ending::Lost) return fail(std::move(run->error));
  return Captured{run->status, std::move(run->out.bytes), std::move(run->err.bytes)};
}

// ---- Stopping ----

namespace {

void on_stop_signal(int sig) {
  int expected = 0;
  stop_signal.compare_exchange_strong(expected, sig);
  kill_running_groups();
}

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The parent may have died before the request took effect.
  if (::getppid() != parent) on_stop_signal(SIGTERM);
}

int stop_requested() {
  return stop_signal.load();
}

}  // namespace pondrik
