// What a person at a terminal sees: the status line of a slow run on standard
// error and coloured failure headers, and that none of it reaches a pipe.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

extern char** environ;

namespace {

using harness::Scratch;

struct TerminalRun {
  int exit = -1;
  std::string terminal;  // every byte written to standard error, a terminal
  std::string out;       // standard output, a pipe
};

// Runs pondrik in `cwd` with standard error on a fresh 80-column terminal and
// standard output on a pipe.
TerminalRun run_on_terminal(const std::string& cwd,
                            const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.count(entry.substr(0, entry.find('=')))) vars.push_back(entry);
  }
  for (const auto& [k, v] : env) {
    if (v) vars.push_back(k + "=" + *v);
  }
  std::vector<char*> envp;
  for (auto& s : vars) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = harness::bin(), run = "run";
  char* argv[] = {bin.data(), run.data(), nullptr};

  int master = -1, slave = -1;
  winsize size{24, 80, 0, 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(out[1], 1);
    ::dup2(slave, 2);
    ::close(master);
    ::close(out[0]);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(out[1]);

  TerminalRun result;
  pollfd fds[2] = {{master, POLLIN, 0}, {out[0], POLLIN, 0}};
  std::string* into[2] = {&result.terminal, &result.out};
  int open = 2;
  while (open > 0) {
    if (::poll(fds, 2, 10'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, n);
      } else if (n == 0 || errno != EINTR) {
        // The terminal reports EIO once the last writer has closed it.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class SlowRepo : public Scratch {
 public:
  SlowRepo() {
    git_init();
    make_venv();
    write(
        "pyproject.toml",
        "[tool.pondrik]\nfix = []\ncheck = [\"quick\", { name = \"slow one\", cmd = \"slow\" }]\n");
    tool("quick", "exit 0\n");
    write("a.py", "x = 1\n");
    git({"add", "a.py"});
  }
  void slow(const std::string& ending) { tool("slow", "sleep 1.2\n" + ending); }
};

const std::map<std::string, std::optional<std::string>> TERMINAL_ENV = {
    {"TERM", "xterm"},
    {"NO_COLOR", std::nullopt},
    {"PONDRIK_LOG", std::nullopt},
    {"PONDRIK_SKIP", std::nullopt}};

TEST(Terminal, ASlowRunShowsItsRunningStepsAndErasesThemBeforeTheReport) {
  SlowRepo repo;
  repo.slow("echo 'slow says no'\nexit 1\n");
  const TerminalRun r = run_on_terminal(repo.path(), TERMINAL_ENV);
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  const std::string& tty = r.terminal;
  // Drawn after half a second, when only the slow check is left, at least
  // once and at most ten times a second.
  const std::size_t first = tty.find("\r\x1b[Kpondrik: ");
  ASSERT_NE(first, std::string::npos) << tty;
  std::size_t draws = 0;
  for (std::size_t at = first; at != std::string::npos; at = tty.find("\x1b[Kpondrik: ", at + 1)) {
    ++draws;
  }
  EXPECT_GE(draws, 2u);
  EXPECT_LE(draws, 10u);
  // Erased, and then the report, its header in bold red.
  const std::string header = "\x1b[1;31m== slow one failed ==\x1b[0m";
  const std::size_t report = tty.find(header);
  ASSERT_NE(report, std::string::npos) << tty;
  EXPECT_EQ(tty.rfind("\r\x1b[K", report), report - 4) << tty;
  // The last line drawn names what was still running: the slow check alone.
  const std::size_t last = tty.rfind("\x1b[Kpondrik: ", report - 4);
  const std::string line = tty.substr(last + 3, report - 4 - last - 3);
  EXPECT_TRUE(line.ends_with("s  running: slow one")) << line;
  EXPECT_NE(tty.find("slow says no", report), std::string::npos);
}

TEST(Terminal, APassingRunErasesTheLineAndLeavesStandardOutputPlain) {
  SlowRepo repo;
  repo.slow("exit 0\n");
  const TerminalRun r = run_on_terminal(repo.path(), TERMINAL_ENV);
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("pre-commit ok (1 py files, ")) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  ASSERT_NE(r.terminal.find("running: slow one"), std::string::npos) << r.terminal;
  EXPECT_TRUE(r.terminal.ends_with("\r\x1b[K")) << r.terminal;
}

TEST(Terminal, NoColorKeepsTheHeadersPlain) {
  SlowRepo repo;
  repo.tool("slow", "exit 3\n");
  auto env = TERMINAL_ENV;
  env["NO_COLOR"] = "1";
  const TerminalRun r = run_on_terminal(repo.path(), env);
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.terminal.find("== slow one failed =="), std::string::npos) << r.terminal;
  EXPECT_EQ(r.terminal.find('\x1b'), std::string::npos) << r.terminal;
}

TEST(Terminal, NothingOfItReachesAPipe) {
  SlowRepo repo;
  repo.slow("echo 'slow says no'\nexit 1\n");
  const auto r = harness::pondrik({"run"}, {.cwd = repo.path(), .env = {{"TERM", "xterm"}}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "== slow one failed ==\nslow says no\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
