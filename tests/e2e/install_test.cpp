// `pondrik install` and the shim it writes, driven through real git commits.

#include "install.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::Scratch;

namespace {

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Install, FromASubdirectoryUnderUmask077InstallsAtTheTop) {
  Scratch dir;
  dir.git_init();
  dir.write("pkg/sub/mod.py", "");
  const std::string line =
      "installed " + dir.path() + "/hooks/pre-commit and set core.hooksPath=hooks\n";
  for (int i = 0; i < 2; ++i) {
    auto r = harness::run({"/bin/sh", "-c", "umask 077 && exec \"$0\" install", harness::bin()},
                          {.cwd = dir / "pkg/sub"});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(dir.read("hooks/pre-commit"), pondrik::HOOK_SHIM);
  EXPECT_EQ(mode_of(dir / "hooks/pre-commit"), 0755u);
  EXPECT_EQ(mode_of(dir / "hooks"), 0700u);
  EXPECT_FALSE(dir.exists("pkg/sub/hooks"));
  EXPECT_EQ(dir.git({"config", "--local", "core.hooksPath"}), "hooks\n");
}

TEST(Install, FailuresPrintOneErrorLineAndNothingOnStdout) {
  struct Case {
    std::string rel;  // made a directory or a file to get in the way
    bool as_directory;
    std::string message;
  } cases[] = {
      {"hooks", false, "cannot create ROOT/hooks: File exists (os error 17)"},
      {"hooks/pre-commit", true,
       "cannot write ROOT/hooks/pre-commit: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    Scratch dir;
    dir.git_init();
    if (c.as_directory) {
      dir.write(c.rel + "/keep", "");
    } else {
      dir.write(c.rel, "x");
    }
    std::string message = c.message;
    message.replace(message.find("ROOT"), 4, dir.path());
    auto r = harness::pondrik({"install"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pondrik: " + message + "\n");
  }
}

// The shim git runs prefers the repository's own pondrik, then the one on PATH,
// and its exit status decides whether the commit happens.
TEST(Install, TheShimDecidesRealCommits) {
  Scratch dir;
  dir.git_init();
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);
  const std::string log = dir / "calls";
  // On PATH: a pondrik that blocks every commit.
  dir.write("bin/pondrik", "#!/bin/sh\necho \"path $*\" >> " + log + "\nexit 1\n", 0755);
  const std::string path = dir / "bin" + ":/usr/bin:/bin";

  auto commit = [&](const std::string& file) {
    dir.write(file, "x = 1\n");
    dir.git({"add", file});
    return harness::run({"git", "commit", "-q", "-m", file},
                        {.cwd = dir.path(), .env = {{"PATH", path}}});
  };
  auto commits = [&] { return dir.git({"rev-list", "--all", "--count"}); };

  auto blocked = commit("a.py");
  EXPECT_NE(blocked.exit, 0);
  EXPECT_EQ(dir.read("calls"), "path run\n");
  EXPECT_EQ(commits(), "0\n");

  // The repository's own .venv/bin/pondrik wins over PATH once it is executable.
  dir.tool("pondrik", "echo \"venv $*\" >> " + log + "\nexit 0\n");
  auto passed = commit("b.py");
  EXPECT_EQ(passed.exit, 0) << passed.err;
  EXPECT_EQ(dir.read("calls"), "path run\nvenv run\n");
  EXPECT_EQ(commits(), "1\n");
}

// After uninstall git runs no hook at all: a pondrik on PATH that would block
// every commit is never called.
TEST(Uninstall, CommitsNoLongerRunTheHook) {
  Scratch dir;
  dir.git_init();
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);
  dir.write("bin/pondrik", "#!/bin/sh\necho called >> " + (dir / "calls") + "\nexit 1\n", 0755);

  auto first = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
  EXPECT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(first.out, "removed hooks/pre-commit and unset core.hooksPath\n");
  EXPECT_EQ(first.err, "");
  auto again = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.out, "nothing to undo: no hooks/pre-commit and core.hooksPath is not set\n");

  dir.write("a.py", "x = 1\n");
  dir.git({"add", "a.py"});
  auto commit =
      harness::run({"git", "commit", "-q", "-m", "a"},
                   {.cwd = dir.path(), .env = {{"PATH", dir / "bin" + ":/usr/bin:/bin"}}});
  EXPECT_EQ(commit.exit, 0) << commit.err;
  EXPECT_FALSE(dir.exists("calls"));
  EXPECT_EQ(dir.git({"show", "--name-only", "--format=", "HEAD"}), "a.py\n");
}

}  // namespace
