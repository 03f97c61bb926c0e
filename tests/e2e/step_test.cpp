// Tools as the hook runs them through real commits: very long file lists, and a
// hook killed while a tool is still at work.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "harness.hpp"

using harness::Scratch;

namespace {

// Whether `pid` is a running process; a zombie nobody has reaped yet is not.
bool running(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto paren = line.rfind(')');
  return paren == std::string::npos || line.compare(paren + 2, 1, "Z") != 0;
}

class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
  }
  void install() {
    ASSERT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  }
};

TEST(Steps, TwentyFiveThousandLongNamesAllReachTheTool) {
  Repo repo;
  // Only a check: re-staging so many files is git's side of a big commit.
  repo.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = [\"count\"]\n");
  repo.tool("count", "echo $# >> \"$PWD/.git/counts\"\n");
  repo.install();
  repo.git({"add", "pyproject.toml"});
  repo.git({"commit", "-qm", "config", "--no-verify"});
  const std::string dir = "vendored/" + std::string(120, 'd');
  for (int i = 0; i < 25000; ++i) {
    repo.write(fmt::format("{}/module_with_a_rather_long_name_{:05}.py", dir, i), "");
  }
  repo.git({"add", "-A"});

  auto r = harness::run({"git", "commit", "-qm", "vendor"}, {.cwd = repo.path()});
  ASSERT_EQ(r.exit, 0) << r.err.substr(0, 2000);
  EXPECT_EQ(r.err.find("Argument list too long"), std::string::npos);
  std::istringstream counts(repo.read(".git/counts"));
  std::size_t total = 0, runs = 0;
  for (std::size_t n; counts >> n; ++runs) total += n;
  EXPECT_EQ(total, 25000u);
  EXPECT_GE(runs, 2u);
  auto tree = repo.git({"ls-tree", "-r", "--name-only", "HEAD", "--", "vendored"});
  EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 25000);

  // The same files as a range, as a push sends them: no git call of
  // pondrik's names them all on one command line.
  ::unlink((repo.path() + "/.git/counts").c_str());
  auto range =
      harness::pondrik({"run", "--from-ref", "HEAD~1", "--to-ref", "HEAD"}, {.cwd = repo.path()});
  EXPECT_EQ(range.exit, 0) << range.err.substr(0, 2000);
  std::istringstream again(repo.read(".git/counts"));
  total = 0;
  for (std::size_t n; again >> n;) total += n;
  EXPECT_EQ(total, 25000u);
}

TEST(Steps, AKilledHookTakesItsFixerWithIt) {
  Repo repo;
  repo.write("pyproject.toml", "[tool.pondrik]\nfix = [\"slowfix\"]\ncheck = []\n");
  // Rewrites the file five seconds after it started, unless it is gone by then.
  repo.tool("slowfix", "echo $$ > \"$PWD/.git/fixer-pid\"\nsleep 5\necho rewritten > a.py\n");
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});

  // pondrik in the background, SIGKILLed as soon as its fixer is running.
  const std::string script = fmt::format(
      "'{}' run & p=$!\n"
      "while [ ! -s .git/fixer-pid ]; do sleep 0.01; done\n"
      "kill -KILL $p; wait $p\n",
      harness::bin());
  auto r = harness::run({"/bin/sh", "-c", script}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 128 + SIGKILL);
  const pid_t fixer = std::stoi(repo.read(".git/fixer-pid"));

  // Gone within moments when the stop reaches it; a fixer that outlived the
  // hook is still sleeping when this gives up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (running(fixer) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(running(fixer)) << "the fixer outlived the hook";
  EXPECT_EQ(repo.read("a.py"), "x = 1\n");
}

}  // namespace
