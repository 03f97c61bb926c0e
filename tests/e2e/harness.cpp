/*
 * Starts programs for the tests in throwaway directories and collects their exit code, stdout and
 * stderr. Everything goes through run(): pondrik() puts the binary's path in front and drops two
 * inherited settings, while Scratch::git() adds the directory and turns a non-zero exit into a
 * test failure. Scratch builds its fake virtualenv and tools with its own write(). Children
 * inherit the test process's environment, which is cleared of GitHub's variables during static
 * initialization.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

extern char** environ;

namespace fs = std::filesystem;

namespace harness {
namespace {

// Returns only once every copy of the pipe's write end is closed, so run() must close its own
// first, and a background process that keeps the output open holds up the call.
std::string read_fd(int fd) {
  std::string out;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string bin() {
  // The sanitizer suite drives its own build of the binary with this driver, so
  // the driver is compiled once, in the release tree.
  if (const char* other = std::getenv("PONDRIK_TEST_BIN"); other && *other) return other;
  return PONDRIK_BIN;
}

Scratch::Scratch() {
  // mkdtemp replaces the six X characters in place, so afterwards tmpl holds the real name.
  std::string tmpl = (fs::temp_directory_path() / "pondrik-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  // Canonical, so paths compare equal to what git reports.
  path_ = fs::canonical(tmpl).string();
}

Scratch::~Scratch() {
  std::error_code ec;
  // Make everything writable first so a test that removed permissions cleans up.
  for (auto it = fs::recursive_directory_iterator(path_, ec); it != fs::end(it); it.increment(ec)) {
    // Not through a link: a virtualenv's python is one to the system's.
    if (it->is_symlink(ec)) continue;
    // A directory is visited before the iterator descends into it, so the rights added here are in
    // place when increment opens it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

void Scratch::write(const std::string& rel, const std::string& content, mode_t mode) const {
  const fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  {
    // The inner block closes the stream, so the content is on file before the mode is set and a
    // child runs it. The separate chmod gives the exact mode whatever the umask.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), mode);
}

// A missing file reads as an empty string; use exists() to tell the two apart.
std::string Scratch::read(const std::string& rel) const {
  std::ifstream f(fs::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Scratch::exists(const std::string& rel) const {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link still counts as existing.
  return fs::exists(fs::symlink_status(fs::path(path_) / rel, ec));
}

std::string Scratch::git(const std::vector<std::string>& args) const {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o;
  o.cwd = path_;
  RunResult r = run(argv, o);
  EXPECT_EQ(r.exit, 0) << "git failed: " << r.err;
  return r.out;
}

void Scratch::git_init() const {
  // Identity and signing are set in the repository itself, so commits work whatever the machine's
  // git configuration says.
  git({"init", "-q", "-b", "main"});
  git({"config", "user.email", "test@example.com"});
  git({"config", "user.name", "Test"});
  git({"config", "commit.gpgsign", "false"});
}

void Scratch::make_venv() const {
  write(".venv/bin/python", "#!/bin/sh\nexit 0\n", 0755);
  write(".venv/bin/activate", "# activate\n", 0644);
}

void Scratch::tool(const std::string& name, const std::string& body) const {
  write(".venv/bin/" + name, "#!/bin/sh\n" + body, 0755);
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec leaves a child only the copies made by dup2. Without it, a child started by a
  // concurrent run() could inherit a write end and delay end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) || ::pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.close_stdout) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    const std::string name = entry.substr(0, entry.find('='));
    // Overridden names are left out first, so each is passed at most once; one mapped to nullopt
    // is simply never added back.
    if (!options.env.count(name)) env.push_back(entry);
  }
  for (const auto& [k, v] : options.env) {
    if (v) env.push_back(k + "=" + *v);
  }
  // The pointers refer to the strings in env, which must not grow or change from here until the
  // spawn.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  pid_t pid;
  // A bare program name is looked up on the test's own PATH; a PATH in options.env affects only
  // what the child looks up.
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // posix_spawnp returns the error number itself. exit keeps its -1, which no finished program
    // can produce.
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Both pipes are drained at once: reading them in turn could deadlock when the child fills one
  // while this side waits on the other.
  std::thread reader([&] { result.err = read_fd(err_pipe[0]); });
  result.out = read_fd(out_pipe[0]);
  reader.join();
  ::close(out_pipe[0]);
  ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A program killed by signal 11 gives 139, so a crash never passes for an expected exit of 0, 1
  // or 2.
  result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// Inside GitHub Actions pondrik reports in GitHub's format by itself; every
// run here, git's hook runs included, is told plainly unless a test asks.
[[maybe_unused]] const bool NOT_IN_ACTIONS = [] {
  ::unsetenv("GITHUB_ACTIONS");
  ::unsetenv("GITHUB_STEP_SUMMARY");
  return true;
}();

RunResult pondrik(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions o = options;
  // Keep tests independent of the developer's logging settings.
  if (!o.env.count("PONDRIK_LOG")) o.env["PONDRIK_LOG"] = std::nullopt;
  // nullopt makes run() drop the inherited variable; a value given by the test is kept.
  if (!o.env.count("PONDRIK_SKIP")) o.env["PONDRIK_SKIP"] = std::nullopt;
  return run(argv, o);
}

}  // namespace harness
