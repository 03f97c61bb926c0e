// `pondrik install` and the shim it writes, driven through real git commits.

#include "install.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::Scratch;

namespace {

const std::string SWITCHED_OFF_ADVICE =
    "  `pondrik install --keep-hooks` links them into hooks/ so they keep running\n";

// A commit of one new file, with git's hooks seeing `path` as PATH.
harness::RunResult commit_file(const Scratch& dir, const std::string& file, const std::string& path,
                               const std::string& cwd = {}) {
  const std::string where = cwd.empty() ? dir.path() : cwd;
  harness::run({"/bin/sh", "-c", "echo 'x = 1' > \"$0\" && git add \"$0\"", file}, {.cwd = where});
  return harness::run({"git", "commit", "-q", "-m", file},
                      {.cwd = where, .env = {{"PATH", path}, {"VIRTUAL_ENV", std::nullopt}}});
}

// git in `cwd`, failing the test when git fails.
std::string git_in(const std::string& cwd, std::vector<std::string> args) {
  args.insert(args.begin(), "git");
  auto r = harness::run(args, {.cwd = cwd});
  EXPECT_EQ(r.exit, 0) << r.err;
  return r.out;
}

// A repository at `path` with room beside it for a linked worktree.
void init_repo(const std::string& path) {
  EXPECT_EQ(harness::run({"git", "init", "-q", "-b", "main", path}).exit, 0);
  git_in(path, {"config", "user.email", "test@example.com"});
  git_in(path, {"config", "user.name", "Test"});
}

std::string commit_count(const Scratch& dir) {
  return dir.git({"rev-list", "--all", "--count"});
}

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
  EXPECT_EQ(first.out, "removed hooks/pre-commit; unset core.hooksPath\n");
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

// Hooks of the user's own stop when core.hooksPath changes: install names them,
// and with --keep-hooks they go on running, the pre-commit one before pondrik.
TEST(Install, NamesTheHooksItSwitchesOffAndKeepsThemWhenAsked) {
  Scratch dir;
  dir.git_init();
  const std::string ran = dir / "ran";
  const auto hook = [&](const std::string& name, int status) {
    dir.write(".git/hooks/" + name,
              "#!/bin/sh\necho " + name + " >> " + ran + "\nexit " + std::to_string(status) + "\n",
              0755);
  };
  hook("commit-msg", 0);
  hook("pre-commit", 0);
  dir.write(".git/hooks/post-commit", "#!/bin/sh\necho off\n", 0644);  // never made executable
  dir.write(".git/info/exclude", "/bin/\n/ran\n");
  dir.write("bin/pondrik", "#!/bin/sh\necho pondrik >> " + ran + "\n", 0755);
  const std::string path = dir / "bin" + ":/usr/bin:/bin";
  const std::string installed =
      "installed " + dir.path() + "/hooks/pre-commit and set core.hooksPath=hooks\n";

  auto plain = harness::pondrik({"install"}, {.cwd = dir.path()});
  EXPECT_EQ(plain.exit, 0) << plain.err;
  EXPECT_EQ(plain.out, installed);
  EXPECT_EQ(plain.err,
            "pondrik: git runs hooks from hooks/ only now, so these no longer run: "
            ".git/hooks/commit-msg, .git/hooks/pre-commit\n" +
                SWITCHED_OFF_ADVICE);
  EXPECT_EQ(commit_file(dir, "a.py", path).exit, 0);
  EXPECT_EQ(dir.read("ran"), "pondrik\n");

  auto kept = harness::pondrik({"install", "--keep-hooks"}, {.cwd = dir.path()});
  EXPECT_EQ(kept.exit, 0) << kept.err;
  EXPECT_EQ(kept.out, installed +
                          "kept running: .git/hooks/commit-msg as hooks/commit-msg, "
                          ".git/hooks/pre-commit as hooks/pre-commit.local\n");
  EXPECT_EQ(kept.err, "");
  // The links are personal: git shows only the shim, which is meant to be committed.
  EXPECT_EQ(dir.git({"status", "--porcelain", "--untracked-files=all"}), "?? hooks/pre-commit\n");
  EXPECT_EQ(commit_file(dir, "b.py", path).exit, 0);
  EXPECT_EQ(dir.read("ran"), "pondrik\npre-commit\npondrik\ncommit-msg\n");

  auto again = harness::pondrik({"install", "--keep-hooks"}, {.cwd = dir.path()});
  EXPECT_EQ(again.out, installed);
  EXPECT_EQ(again.err, "");

  // A failing pre-commit of one's own blocks the commit before pondrik runs.
  hook("pre-commit", 3);
  EXPECT_NE(commit_file(dir, "c.py", path).exit, 0);
  EXPECT_EQ(commit_count(dir), "2\n");
  EXPECT_EQ(dir.read("ran"), "pondrik\npre-commit\npondrik\ncommit-msg\npre-commit\n");

  // uninstall takes the links back, and git runs .git/hooks as before.
  auto gone = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
  EXPECT_EQ(gone.exit, 0) << gone.err;
  EXPECT_EQ(gone.out,
            "removed hooks/pre-commit; removed the links hooks/commit-msg, "
            "hooks/pre-commit.local; unset core.hooksPath\n");
  EXPECT_EQ(dir.read(".git/info/exclude"), "/bin/\n/ran\n");
  EXPECT_FALSE(dir.exists("hooks/commit-msg"));
  EXPECT_FALSE(dir.exists("hooks/pre-commit.local"));
  hook("pre-commit", 0);
  EXPECT_EQ(commit_file(dir, "d.py", path).exit, 0);
  EXPECT_EQ(commit_count(dir), "3\n");
  EXPECT_TRUE(dir.read("ran").ends_with("pre-commit\npre-commit\ncommit-msg\n")) << dir.read("ran");
}

TEST(Install, ReplacesAnotherHooksPathOnlyWithForceAndUninstallPutsItBack) {
  Scratch dir;
  dir.git_init();
  dir.git({"config", "core.hooksPath", ".husky/_"});
  dir.write(".husky/_/pre-commit", "#!/bin/sh\nexit 0\n", 0755);

  auto refused = harness::pondrik({"install"}, {.cwd = dir.path()});
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "pondrik: core.hooksPath already points at .husky/_, probably another hook "
            "manager's: `pondrik install --force` points it at hooks instead, and `pondrik "
            "uninstall` puts it back\n");
  EXPECT_FALSE(dir.exists("hooks"));
  EXPECT_EQ(dir.git({"config", "core.hooksPath"}), ".husky/_\n");

  auto forced = harness::pondrik({"install", "--force"}, {.cwd = dir.path()});
  EXPECT_EQ(forced.exit, 0) << forced.err;
  EXPECT_EQ(forced.err,
            "pondrik: git runs hooks from hooks/ only now, so these no longer run: "
            ".husky/_/pre-commit\n" +
                SWITCHED_OFF_ADVICE);
  EXPECT_EQ(dir.git({"config", "core.hooksPath"}), "hooks\n");

  auto back = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
  EXPECT_EQ(back.exit, 0) << back.err;
  EXPECT_EQ(back.out, "removed hooks/pre-commit; set core.hooksPath back to .husky/_\n");
  EXPECT_EQ(dir.git({"config", "--local", "core.hooksPath"}), ".husky/_\n");
  EXPECT_EQ(
      harness::run({"git", "config", "--local", "--get-regexp", "^pondrik\\."}, {.cwd = dir.path()})
          .out,
      "");
}

TEST(Install, SaysWhenHooksIsOutsideTheSparseCone) {
  Scratch dir;
  dir.git_init();
  dir.write("src/a.py", "");
  dir.git({"add", "src/a.py"});
  dir.git({"commit", "-q", "-m", "a"});
  dir.git({"sparse-checkout", "set", "--cone", "src"});
  auto outside = harness::pondrik({"install"}, {.cwd = dir.path()});
  EXPECT_EQ(outside.exit, 0) << outside.err;
  EXPECT_EQ(outside.err,
            "pondrik: hooks/ is outside this sparse checkout's cone: once the shim is committed, "
            "git leaves it out of the work tree and the hook never runs\n"
            "  add it to the cone: git sparse-checkout add hooks\n");
  dir.git({"sparse-checkout", "add", "hooks"});
  auto inside = harness::pondrik({"install"}, {.cwd = dir.path()});
  EXPECT_EQ(inside.err, "");
}

// With no pondrik anywhere the commit is blocked by one line that says why,
// not by the shell's "not found".
TEST(Install, TheShimWithNoPondrikAnywhereSaysSo) {
  Scratch dir;
  dir.git_init();
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);
  // git alone on PATH, so no pondrik installed on this machine can be found.
  std::filesystem::create_directory(dir / "git-only");
  std::filesystem::create_symlink("/usr/bin/git", dir / "git-only/git");
  auto blocked = commit_file(dir, "a.py", dir / "git-only");
  EXPECT_EQ(blocked.exit, 1);
  EXPECT_EQ(blocked.err,
            "pondrik: not found in .venv/bin or on PATH; install the project's dev dependencies "
            "into .venv, e.g. uv sync\n");
  EXPECT_EQ(commit_count(dir), "0\n");
}

// A worktree made with `git worktree add` has no .venv: its commits go through
// the main worktree's pondrik and tools.
TEST(Install, ALinkedWorktreeWithoutAVenvCommitsThroughTheMainOne) {
  Scratch dir;
  const std::string main = dir / "main";
  const std::string wt = dir / "wt";
  init_repo(main);
  dir.write("main/.venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  dir.write("main/.venv/bin/python", "#!/bin/sh\n", 0755);
  dir.write("main/.venv/bin/activate", "");
  dir.write("main/.venv/bin/envcheck",
            "#!/bin/sh\necho \"$PATH|$VIRTUAL_ENV|$*\" > " + (dir / "seen") + "\n", 0755);
  dir.write("main/.gitignore", ".venv/\n");
  dir.write("main/pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = [\"envcheck\"]\n");
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = main}).exit, 0);
  git_in(main, {"add", "."});
  git_in(main, {"commit", "-q", "-m", "hook"});
  git_in(main, {"worktree", "add", "-q", "-b", "feature", wt});

  auto r = commit_file(dir, "a.py", "/usr/bin:/bin", wt);
  EXPECT_EQ(r.exit, 0) << r.err;
  // git puts its own directory on PATH for hooks; the venv's comes first.
  const std::string seen = dir.read("seen");
  EXPECT_TRUE(seen.starts_with(main + "/.venv/bin:")) << seen;
  EXPECT_TRUE(seen.ends_with(":/usr/bin:/bin|" + main + "/.venv|a.py\n")) << seen;
  EXPECT_NE(r.err.find("pre-commit ok (1 py file,"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(auto-activated ../main/.venv): "), std::string::npos) << r.err;
  EXPECT_EQ(git_in(wt, {"show", "--name-only", "--format=", "HEAD"}), "a.py\n");
  EXPECT_EQ(git_in(wt, {"status", "--porcelain"}), "");
}

// core.hooksPath is shared by every worktree, so uninstall in one takes the
// carried-over links out of all of them.
TEST(Uninstall, RemovesCarriedLinksFromEveryWorktree) {
  Scratch dir;
  const std::string main = dir / "main";
  const std::string wt = dir / "wt";
  init_repo(main);
  git_in(main, {"commit", "-q", "--allow-empty", "-m", "start"});
  dir.write("main/.git/hooks/commit-msg", "#!/bin/sh\n", 0755);
  git_in(main, {"worktree", "add", "-q", "-b", "feature", wt});
  for (const std::string& tree : {main, wt}) {
    auto r = harness::pondrik({"install", "--keep-hooks"}, {.cwd = tree});
    EXPECT_EQ(r.exit, 0) << r.err;
  }
  EXPECT_TRUE(dir.exists("wt/hooks/commit-msg"));

  auto r = harness::pondrik({"uninstall"}, {.cwd = main});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "removed hooks/pre-commit; removed the links hooks/commit-msg, " + wt +
                       "/hooks/commit-msg; unset core.hooksPath\n");
  EXPECT_FALSE(dir.exists("wt/hooks/commit-msg"));
  EXPECT_TRUE(dir.exists("main/.git/hooks/commit-msg"));
  // The worktree's own untracked shim, and nothing else.
  EXPECT_EQ(git_in(wt, {"status", "--porcelain", "--untracked-files=all"}),
            "?? hooks/pre-commit\n");
}

// uninstall is personal: a committed shim stays, and the command it prints to
// remove the shim for everyone commits that alone.
TEST(Uninstall, LeavesACommittedShimAndSaysHowToRemoveItForEveryone) {
  Scratch dir;
  dir.git_init();
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);
  dir.git({"add", "hooks/pre-commit"});
  dir.git({"commit", "-q", "--no-verify", "-m", "hook"});

  auto r = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string prefix = "  to remove it for everyone: ";
  EXPECT_EQ(r.out, "left hooks/pre-commit in place: it is committed; unset core.hooksPath\n" +
                       prefix +
                       "git rm -q hooks/pre-commit && git commit -m 'Remove the pondrik hook' -- "
                       "hooks/pre-commit\n");
  EXPECT_EQ(dir.read("hooks/pre-commit"), pondrik::HOOK_SHIM);
  EXPECT_EQ(dir.git({"status", "--porcelain"}), "");

  // Run as printed, with other work staged that must stay staged.
  dir.write("other.py", "x = 1\n");
  dir.git({"add", "other.py"});
  const std::size_t at = r.out.find(prefix);
  ASSERT_NE(at, std::string::npos);
  std::string command = r.out.substr(at + prefix.size());
  command.pop_back();
  auto removal = harness::run({"/bin/sh", "-c", command}, {.cwd = dir.path()});
  EXPECT_EQ(removal.exit, 0) << removal.err;
  EXPECT_EQ(dir.git({"ls-tree", "-r", "--name-only", "HEAD"}), "");
  EXPECT_EQ(dir.git({"diff", "--cached", "--name-only"}), "other.py\n");
  EXPECT_FALSE(dir.exists("hooks/pre-commit"));
}

const std::string STAGED = "x = 1\nb = 0\n";
const std::string MINE = STAGED + "y = 2\n";

// A repository with the hook installed and a.py partially staged (`y = 2`
// unstaged), whose commit was killed while `tool` (the fixer or the check)
// ran: the unstaged line is set aside in the git directory, where only a run
// puts it back.
void kill_a_commit_while(const Scratch& dir, const std::string& tool) {
  dir.git_init();
  dir.make_venv();
  ASSERT_EQ(::symlink(harness::bin().c_str(), (dir / ".venv/bin/pondrik").c_str()), 0);
  dir.tool("fixer", "exit 0\n");
  dir.tool("lint", "exit 0\n");
  dir.tool(tool, "echo $PPID > .git/hook.pid\nwhile [ -e .git/hold ]; do sleep 0.02; done\n");
  dir.write(".gitignore", ".venv/\n");
  dir.write("pyproject.toml", "[tool.pondrik]\nfix = [\"fixer\"]\ncheck = [\"lint\"]\n");
  dir.write("a.py", "a = 0\nb = 0\n");
  dir.git({"add", ".gitignore", "pyproject.toml", "a.py"});
  dir.git({"commit", "-qm", "init"});
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);
  dir.write("a.py", STAGED);
  dir.git({"add", "a.py"});
  dir.write("a.py", MINE);
  dir.write(".git/hold", "");

  auto commit = std::async(std::launch::async, [&] {
    return harness::run({"git", "commit", "-qm", "killed"}, {.cwd = dir.path()});
  });
  pid_t hook = -1;
  for (int i = 0; i < 1000 && hook <= 0; ++i) {
    const std::string pid = dir.exists(".git/hook.pid") ? dir.read(".git/hook.pid") : "";
    if (!pid.empty() && pid.back() == '\n') {
      hook = std::stoi(pid);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GT(hook, 0) << tool << " never ran";
  ::kill(hook, SIGKILL);
  ::unlink((dir / ".git/hold").c_str());
  EXPECT_NE(commit.get().exit, 0);
  ASSERT_TRUE(dir.exists(".git/pondrik-journal"));
  ASSERT_EQ(dir.read("a.py"), STAGED) << "the unstaged line is set aside";
}

void expect_uninstalled(const Scratch& dir, const harness::RunResult& r) {
  EXPECT_EQ(r.out, "removed hooks/pre-commit; unset core.hooksPath\n");
  EXPECT_FALSE(dir.exists("hooks/pre-commit"));
  EXPECT_FALSE(dir.exists(".git/pondrik-journal"));
  EXPECT_FALSE(dir.exists(".git/pondrik.lock"));
  EXPECT_EQ(dir.git({"show", ":a.py"}), STAGED);
  EXPECT_EQ(dir.git({"rev-list", "--count", "HEAD"}), "1\n");
}

// Once the hook is gone no run settles what a killed commit set aside, so
// uninstall does it first.
TEST(Uninstall, PutsBackWhatAKilledCommitSetAside) {
  for (const std::string tool : {"fixer", "lint"}) {
    SCOPED_TRACE(tool);
    Scratch dir;
    ASSERT_NO_FATAL_FAILURE(kill_a_commit_while(dir, tool));
    auto r = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(dir.read("a.py"), MINE);
    expect_uninstalled(dir, r);
  }
}

// a.py written since the kill: uninstall says where each version is, as a run
// would, and the hook goes all the same. Written while the fixer ran, it is
// taken for the fixer's work and kept, and the user's version goes back; while
// the check ran, nothing is put over it, and the user must act (exit 1).
TEST(Uninstall, SaysWhereTheBytesAreWhenTheFileWasWrittenSince) {
  struct Case {
    std::string tool;
    int exit;
    std::string said;
    std::string file;  // what a.py holds afterwards
    std::string kept;  // the file kept, and what it holds
    std::string kept_bytes;
  } cases[] = {
      {"fixer", 0, "pondrik: a fixer was stopped while it worked on a.py", MINE, "0.found",
       "z = 3\n"},
      {"lint", 1, "pondrik: a stopped run had set aside your unstaged changes to a.py", "z = 3\n",
       "0.copy", MINE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    Scratch dir;
    ASSERT_NO_FATAL_FAILURE(kill_a_commit_while(dir, c.tool));
    dir.write("a.py", "z = 3\n");
    auto r = harness::pondrik({"uninstall"}, {.cwd = dir.path()});
    EXPECT_EQ(r.exit, c.exit) << r.err;
    EXPECT_EQ(r.err.rfind(c.said, 0), 0u) << r.err;
    EXPECT_EQ(dir.read("a.py"), c.file);
    expect_uninstalled(dir, r);
    const std::string lead = "kept in " + dir.path() + "/";
    const std::size_t at = r.err.find(lead);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::size_t from = at + lead.size();
    const std::string kept = r.err.substr(from, r.err.find_first_of(":\n", from) - from);
    EXPECT_EQ(dir.read(kept + "/" + c.kept), c.kept_bytes) << kept;
  }
}

// git would only say it cannot run in a directory that is not there.
TEST(Root, ThatIsNoDirectorySaysSo) {
  Scratch dir;
  dir.write("file", "");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--root", dir / "missing", "install"},
       "pondrik: cannot use --root " + dir / "missing" +
           ": No such file or directory (os error 2)\n"},
      {{"--root", dir / "missing", "run"},
       "pondrik: cannot use --root " + dir / "missing" +
           ": No such file or directory (os error 2)\n"},
      {{"--root", dir / "file", "uninstall"},
       "pondrik: cannot use --root " + dir / "file" + ": Not a directory (os error 20)\n"},
  };
  for (const auto& c : cases) {
    auto r = harness::pondrik(c.args);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
