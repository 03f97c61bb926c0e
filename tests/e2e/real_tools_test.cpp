// Answers from memory against Debian's own black, flake8 and mypy: each case
// is one a key that missed an input answered "passed, cached" for, and the
// commit then landed code the tool rejects.

#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::RunResult;
using harness::Scratch;

namespace {

// A repository whose .venv is a real one over the system's packages, with
// pondrik installed as its hook.
class Project : public Scratch {
 public:
  explicit Project(const std::string& table) {
    git_init();
    auto venv = harness::run({"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                              "--without-pip", path() + "/.venv"});
    EXPECT_EQ(venv.exit, 0) << venv.err;
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    write(".gitignore", ".venv/\n.mypy_cache/\nplugin/\n");
    write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = [" + table + "]\n");
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    git({"add", "-A"});
    git({"commit", "-qm", "init", "--no-verify"});
  }
  RunResult run() const { return harness::pondrik({"run"}, {.cwd = path()}); }
  RunResult commit() const {
    return harness::run({"git", "commit", "-qm", "change"}, {.cwd = path()});
  }
  std::string head() const { return git({"rev-parse", "HEAD"}); }
};

TEST(RealTools, BlackReadsTheNearestPyprojectBelowTheTop) {
  Project p("\"python -m black --check --quiet\"");
  p.write("pkg/a.py", "value = call_something(first_argument, second_argument)\n");
  p.write("pkg/pyproject.toml", "[project]\nname = \"pkg\"\n");
  p.git({"add", "pkg"});
  auto clean = p.run();
  ASSERT_EQ(clean.exit, 0) << clean.err;
  p.write("pkg/pyproject.toml", "[project]\nname = \"pkg\"\n\n[tool.black]\nline-length = 40\n");
  p.git({"add", "pkg/pyproject.toml"});
  const std::string before = p.head();
  auto commit = p.commit();
  EXPECT_NE(commit.exit, 0) << commit.err;
  EXPECT_EQ(commit.err.find("cached"), std::string::npos) << commit.err;
  EXPECT_EQ(p.head(), before);
}

TEST(RealTools, AFlake8PluginInstalledWithPipIsANewInput) {
  Project p("\"python -m flake8\"");
  p.write("a.py", "x = 1\n");
  p.git({"add", "a.py"});
  auto clean = p.run();
  ASSERT_EQ(clean.exit, 0) << clean.err;
  // A plugin that rejects any name `x`, built and installed offline.
  p.write("plugin/pyproject.toml",
          "[build-system]\nrequires = [\"hatchling\"]\nbuild-backend = \"hatchling.build\"\n"
          "[project]\nname = \"flake8-nox\"\nversion = \"0.1\"\n"
          "[project.entry-points.\"flake8.extension\"]\nNOX = \"flake8_nox:Checker\"\n"
          "[tool.hatch.build.targets.wheel]\npackages = [\"flake8_nox\"]\n");
  p.write("plugin/flake8_nox/__init__.py",
          "import ast\n\n\nclass Checker:\n    name = 'flake8-nox'\n    version = '0.1'\n\n"
          "    def __init__(self, tree):\n        self.tree = tree\n\n    def run(self):\n"
          "        for node in ast.walk(self.tree):\n"
          "            if isinstance(node, ast.Name) and node.id == 'x':\n"
          "                yield node.lineno, node.col_offset, 'NOX100 no x', type(self)\n");
  auto pip = harness::run({p / ".venv/bin/python", "-m", "pip", "install", "-q", "--no-index",
                           "--no-build-isolation", p / "plugin"});
  ASSERT_EQ(pip.exit, 0) << pip.err;
  const std::string before = p.head();
  auto commit = p.commit();
  EXPECT_NE(commit.exit, 0) << commit.err;
  EXPECT_NE(commit.err.find("NOX100 no x"), std::string::npos) << commit.err;
  EXPECT_EQ(p.head(), before);
}

TEST(RealTools, MypyGivenTheCallerSeesTheCalleeChangedInTheIndex) {
  Project p("\"mypy --no-error-summary\"");
  p.write("callee.py", "def f(x: int) -> int:\n    return x\n");
  p.write("caller.py", "from callee import f\n\nf(1)\n");
  p.git({"add", "callee.py", "caller.py"});
  p.git({"commit", "-qm", "both", "--no-verify"});
  p.write("caller.py", "from callee import f\n\nf(2)\n");
  p.git({"add", "caller.py"});
  auto clean = p.run();
  ASSERT_EQ(clean.exit, 0) << clean.err;
  // The callee's signature changes and is committed on its own; the caller,
  // still staged as it was, now passes the wrong type.
  p.write("callee.py", "def f(x: str) -> str:\n    return x\n");
  p.git({"add", "callee.py"});
  p.git({"commit", "-qm", "callee", "--no-verify", "--", "callee.py"});
  const std::string before = p.head();
  auto commit = p.commit();
  EXPECT_NE(commit.exit, 0) << commit.err;
  EXPECT_NE(commit.err.find("caller.py:3"), std::string::npos) << commit.err;
  EXPECT_EQ(p.head(), before);
}

}  // namespace
