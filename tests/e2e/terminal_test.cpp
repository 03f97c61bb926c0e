// What a person at a terminal sees: the status line of a slow run on standard
// error and coloured failure headers, and that none of it reaches a pipe.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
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

// Once the terminal has shown `needle` `times` times, the file at `path` is
// created: a slow step that waits for it ends as soon as what the test looks
// for has been drawn, not after a guess at how long drawing takes.
struct Release {
  std::string path;
  std::string needle;
  std::size_t times = 1;
};

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Runs pondrik in `cwd` with standard error on a fresh 80-column terminal and
// standard output on a pipe.
TerminalRun run_on_terminal(const std::string& cwd,
                            const std::map<std::string, std::optional<std::string>>& env,
                            const std::optional<Release>& release = std::nullopt) {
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
  bool released = false;
  while (open > 0) {
    if (::poll(fds, 2, 10'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !fds[i].revents) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, n);
        if (release && !released && count_of(result.terminal, release->needle) >= release->times) {
          ::close(::open(release->path.c_str(), O_WRONLY | O_CREAT, 0644));
          released = true;
        }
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
  // Runs until the test lets it go (see Release), for at most ten seconds.
  void slow(const std::string& ending) {
    tool("slow",
         "i=0\n"
         "while [ ! -e .git/release ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n" +
             ending);
  }
  Release release_after(const std::string& needle, std::size_t times) const {
    return {.path = (*this / ".git/release"), .needle = needle, .times = times};
  }
};

const std::map<std::string, std::optional<std::string>> TERMINAL_ENV = {
    {"TERM", "xterm"},
    {"NO_COLOR", std::nullopt},
    {"PONDRIK_LOG", std::nullopt},
    {"PONDRIK_SKIP", std::nullopt}};

TEST(Terminal, ASlowRunShowsItsRunningStepsAndErasesThemBeforeTheReport) {
  SlowRepo repo;
  repo.slow("echo 'slow says no'\nexit 1\n");
  const auto began = std::chrono::steady_clock::now();
  const TerminalRun r =
      run_on_terminal(repo.path(), TERMINAL_ENV, repo.release_after("running: slow one", 2));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");

  // Erased, and then the report, its header in bold red.
  const std::string& tty = r.terminal;
  const std::string erase = "\r\x1b[K";
  const std::size_t report = tty.find("\x1b[1;31m== slow one failed ==\x1b[0m");
  ASSERT_NE(report, std::string::npos) << tty;
  ASSERT_TRUE(tty.substr(0, report).ends_with(erase)) << tty;
  EXPECT_NE(tty.find("slow says no", report), std::string::npos);

  // Before it, only status lines, each drawn over the last: the elapsed time
  // and the checks still running, in list order.
  const std::regex status(R"(pondrik: \d+\.\ds(  running: (quick, )?slow one)?)");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at + erase.size() < report;) {
    ASSERT_EQ(tty.compare(at, erase.size(), erase), 0) << tty;
    const std::size_t next = tty.find(erase, at + erase.size());
    lines.push_back(tty.substr(at + erase.size(), next - at - erase.size()));
    at = next;
  }
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, status)) << line;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.ends_with("s  running: slow one");
  })) << tty;
  // Not before half a second, then at most ten times a second.
  EXPECT_GE(lines.size(), 2u);
  const auto drawing = std::chrono::duration<double>(took).count() - 0.5;
  EXPECT_LE(static_cast<double>(lines.size()), drawing * 10 + 1) << tty;
  EXPECT_GE(std::stod(lines.front().substr(std::string("pondrik: ").size())), 0.5) << lines.front();
}

TEST(Terminal, APassingRunErasesTheLineAndLeavesStandardOutputPlain) {
  SlowRepo repo;
  repo.slow("exit 0\n");
  const TerminalRun r =
      run_on_terminal(repo.path(), TERMINAL_ENV, repo.release_after("running: slow one", 1));
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("pre-commit ok (1 py file, ")) << r.out;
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
  // Long enough for the first drawing and a redraw, had standard error been a
  // terminal.
  repo.tool("slow", "sleep 0.7\necho 'slow says no'\nexit 1\n");
  const auto r = harness::pondrik({"run"}, {.cwd = repo.path(), .env = {{"TERM", "xterm"}}});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "== slow one failed ==\nslow says no\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
