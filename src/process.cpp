#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/prctl.h>

#include <atomic>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace pondrik {
namespace {

// The parent's environment with `overrides` put in place of (or added to) it.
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

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// 0 for an executable regular file, else the errno a search should report.
int executable_status(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return ENOENT;
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return EACCES;
  return 0;
}

}  // namespace

std::expected<std::string, int> find_executable(std::string_view word, std::string_view path_value,
                                                std::string_view cwd) {
  if (word.empty()) return std::unexpected(ENOENT);
  if (word.find('/') != std::string_view::npos) {
    if (word.front() == '/' || cwd.empty()) return std::string(word);
    return join_path(cwd, word);
  }
  int error = ENOENT;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path_value.find(':', start);
    std::string_view entry = path_value.substr(start, colon - start);
    std::string candidate;
    if (entry.empty()) {
      candidate = cwd.empty() ? std::string(word) : join_path(cwd, word);
    } else if (entry.front() != '/' && !cwd.empty()) {
      // A relative PATH entry is relative to the child's working directory.
      candidate = join_path(join_path(cwd, entry), word);
    } else {
      candidate = join_path(entry, word);
    }
    const int status = executable_status(candidate);
    if (status == 0) return candidate;
    if (status == EACCES) error = EACCES;
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return std::unexpected(error);
}

Result<Child> spawn(const SpawnRequest& request) {
  // A NUL would silently cut the word short on its way through exec.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  bool nul = has_nul(request.program) || has_nul(request.cwd);
  for (const auto& word : request.argv) nul = nul || has_nul(word);
  for (const auto& [key, value] : request.env) nul = nul || has_nul(key) || has_nul(value);
  if (nul) return fail("nul byte found in provided data");

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  Fd err_read(err_pipe[0]), err_write(err_pipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (request.stdin_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, request.stdin_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  if (!request.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, request.cwd.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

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

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(os_error(rc));

  Child child;
  child.pid = pid;
  child.out = std::move(out_read);
  child.err = std::move(err_read);
  return child;
}

ExitStatus decode_wait_status(int status) {
  if (WIFEXITED(status)) return {ExitStatus::Kind::Exited, WEXITSTATUS(status)};
  if (WIFSIGNALED(status)) return {ExitStatus::Kind::Signaled, WTERMSIG(status)};
  return {ExitStatus::Kind::Other, 0};
}

Result<int> wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return fail(os_error(errno));
  }
}

Result<std::optional<int>> try_wait_child(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return fail(os_error(errno));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<Captured> run_captured(const SpawnRequest& request) {
  auto child = spawn(request);
  if (!child) return fail(child.error());
  Captured result;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fds[i].fd = -1;  // end of file, or a read error we cannot recover from
        --open;
      }
    }
  }
  child->out.reset();
  child->err.reset();
  auto status = wait_child(child->pid);
  if (!status) return fail(status.error());
  result.status = *status;
  return result;
}

// ---- Stopping ----

namespace {

std::atomic<int> stop_signal{0};

// Process groups of the running children, in slots the signal handler can walk
// without taking a lock. 0 marks a free slot.
constexpr std::size_t MAX_GROUPS = 256;
std::atomic<pid_t> running_groups[MAX_GROUPS];

void on_stop_signal(int sig) {
  int expected = 0;
  stop_signal.compare_exchange_strong(expected, sig);
  kill_running_children();
}

}  // namespace

void remember_group(pid_t group) {
  for (auto& slot : running_groups) {
    pid_t free = 0;
    if (slot.compare_exchange_strong(free, group)) return;
  }
}

void forget_group(pid_t group) {
  for (auto& slot : running_groups) {
    pid_t mine = group;
    if (slot.compare_exchange_strong(mine, 0)) return;
  }
}

void kill_running_children() noexcept {
  for (auto& slot : running_groups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGKILL);
  }
}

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
