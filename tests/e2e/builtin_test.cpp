// Steps for every kind of staged file, and the built-ins pondrik runs itself,
// through real commits with the installed hook.

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>

#include "harness.hpp"

using harness::RunResult;
using harness::Scratch;

namespace {

// A scratch repository ready for real commits: the constructor sets up git, a virtualenv, the
// `seen` tool, the configuration and the installed hook, then commits it all. A test then stages
// files, calls commit() and compares the exit code, the output, what git holds and what seen()
// returns.
class Repo : public Scratch {
 public:
  // The table is the body of [tool.pondrik], so a test passes bare keys such as `fix = []`.
  // Configuration and tool have to exist before install runs, and .gitignore before `git add -A`,
  // or the virtualenv would go into the first commit.
  explicit Repo(const std::string& table) {
    git_init();
    make_venv();
    // Records the files it is given, one per line.
    tool("seen", "for f; do echo \"$f\" >> \"$PWD/.git/seen\"; done\n");
    write("pyproject.toml", "[tool.pondrik]\n" + table);
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    // A wrapper that hands its arguments on unchanged to the binary under test. The quotes around
    // $@ keep arguments with spaces whole, and mode 0755 lets it be run as a program.
    write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
    write(".gitignore", ".venv/\n");
    git({"add", "-A"});
    // --no-verify passes over the hook, so no step runs on the set-up files and seen() is still
    // empty when a test begins.
    git({"commit", "-qm", "init", "--no-verify"});
  }
  // Commits what is staged and hands the result back without judging it, because several tests
  // want the commit refused.
  RunResult commit() const {
    return harness::run({"git", "commit", "-qm", "change"}, {.cwd = path()});
  }
  // The record is appended to by each run of the tool and not cleared here, so it adds up over a
  // test. No file yet reads as an empty string, which is how tests check that the step did not
  // run.
  std::string seen() const { return exists(".git/seen") ? read(".git/seen") : ""; }
};

// Four files of four kinds go through one commit. The pygrep step is held to Python files and
// `seen` to *.md, so a step given the wrong file would show in the exit code or in seen().
TEST(Builtins, ACommitOfPythonMarkdownAndYamlRunsEachStepOnItsOwnFiles) {
  Repo repo(
      "fix = [{ builtin = \"trailing-whitespace\", args = [\"--markdown-linebreak-ext=md\"] },\n"
      "       { builtin = \"end-of-file-fixer\" }]\n"
      "check = [{ builtin = \"check-yaml\" },\n"
      "         { name = \"no-print\", builtin = \"pygrep\", pattern = \"print\\\\(\", types = "
      "[\"python\"] },\n"
      "         { cmd = \"seen\", files = [\"*.md\"] }]\n");
  repo.write("a.py", "x = 1   \n");
  // One line for each case: two spaces at the end are a Markdown line break and stay, a single
  // space is stripped, and the last line gains its newline.
  repo.write("docs/guide.md", "Line break  \nspaces at the end \nno newline");
  repo.write("conf.yaml", "key: value\nlist:\n  - 1\n");
  // The length 8 is given because the literal holds NUL bytes, at which a plain string constructor
  // would stop. The space before the newline would be stripped if the file were taken for text.
  repo.write("logo.png", std::string("\x89PNG\0\0 \n", 8));
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  ASSERT_EQ(commit.exit, 0) << commit.err;
  // The fixers' work is what was committed, and what the work tree holds.
  EXPECT_EQ(repo.git({"show", "HEAD:a.py"}), "x = 1\n");
  EXPECT_EQ(repo.git({"show", "HEAD:docs/guide.md"}),
            "Line break  \nspaces at the end\nno newline\n");
  EXPECT_EQ(repo.read("docs/guide.md"), "Line break  \nspaces at the end\nno newline\n");
  EXPECT_EQ(repo.git({"show", "HEAD:logo.png"}), std::string("\x89PNG\0\0 \n", 8));
  // Empty status means that HEAD, the index and the work tree agree: the fixes were both staged
  // and written to disk. The record of `seen` does not show up here because it lies under .git.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  // The pattern *.md has no directory in it and still takes docs/guide.md.
  EXPECT_EQ(repo.seen(), "docs/guide.md\n");
  // Not only Python files: the verdict counts files.
  EXPECT_NE((commit.out + commit.err).find("pre-commit ok (4 files, "), std::string::npos)
      << commit.err;
}

// Built-in fixers in a row make one pass: each works on what the one before
// left, and each is named for what it changed.
TEST(Builtins, FixersInARowEachWorkOnWhatTheOneBeforeLeft) {
  Repo repo(
      "fix = [{ builtin = \"trailing-whitespace\" }, { builtin = \"end-of-file-fixer\" },\n"
      "       { builtin = \"mixed-line-ending\", args = [\"--fix=lf\"] }]\n"
      "check = []\n");
  // Work for each fixer in turn: the first drops the spaces after 1 and 2, the second the two
  // surplus newlines at the end, and the third turns the \r\n that is left into \n.
  repo.write("a.py", "x = 1  \r\ny = 2 \n\n\n");
  // Already in order, so each fixer below has to report 1 file, not 2.
  repo.write("b.py", "z = 3\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  ASSERT_EQ(commit.exit, 0) << commit.err;
  EXPECT_EQ(repo.git({"show", "HEAD:a.py"}), "x = 1\ny = 2\n");
  EXPECT_EQ(repo.read("a.py"), "x = 1\ny = 2\n");
  EXPECT_EQ(repo.git({"show", "HEAD:b.py"}), "z = 3\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
  const std::string said = commit.out + commit.err;
  for (const char* fixer : {"trailing-whitespace", "end-of-file-fixer", "mixed-line-ending"}) {
    EXPECT_NE(said.find(std::string(fixer) + " reformatted 1 file"), std::string::npos)
        << fixer << said;
  }
}

// The built-ins read a file once for the run, but never miss what a tool
// wrote in between: here a fixer rewrites it to the same size.
TEST(Builtins, ABuiltinCheckSeesWhatAToolFixerWroteAfterAnEarlierRead) {
  Repo repo(
      "fix = [{ builtin = \"trailing-whitespace\" }, { cmd = \"shout\" }]\n"
      "check = [{ name = \"no-print\", builtin = \"pygrep\", pattern = \"print\\\\(\" }]\n");
  // The replacement is as long as what it replaces, so print(1) becomes shout(1) and the file
  // stays at 9 bytes. A size comparison alone would not notice the change.
  repo.tool("shout", "for f; do sed -i 's/print(/shout(/' \"$f\"; done\n");
  // There is nothing here for trailing-whitespace to strip; it just reads the file before `shout`
  // rewrites it. If the pygrep step then worked on that earlier text, it would find print( and
  // block the commit.
  repo.write("a.py", "print(1)\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  ASSERT_EQ(commit.exit, 0) << commit.err;
  EXPECT_EQ(repo.git({"show", "HEAD:a.py"}), "shout(1)\n");
  EXPECT_EQ(repo.read("a.py"), "shout(1)\n");
}

// The checks that run together still report in the order of their own files.
TEST(Builtins, ChecksRunTogetherReportInTheirOwnFilesOrder) {
  Repo repo(
      "fix = []\n"
      "check = [{ builtin = \"check-yaml\" },\n"
      "         { name = \"no-todo\", builtin = \"pygrep\", pattern = \"TODO\", files = [\"*\"] "
      "}]\n");
  repo.write("z.yaml", "a: 1 # TODO\n");
  repo.write("a.py", "x = 1  # TODO\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 1) << commit.err;
  const auto first = commit.err.find("a.py:1:");
  const auto second = commit.err.find("z.yaml:1:");
  // Both positions are checked before they are compared: npos is the largest value, so a second
  // name that was not found would satisfy the comparison.
  ASSERT_NE(first, std::string::npos) << commit.err;
  ASSERT_NE(second, std::string::npos) << commit.err;
  EXPECT_LT(first, second) << commit.err;
  EXPECT_EQ(commit.err.find("check-yaml failed"), std::string::npos) << commit.err;
}

// A large commit's files are shared out among the cores; what each step
// fixed and found is still every file's, in its files' order.
TEST(Builtins, ALargeCommitIsSharedOutAndReportedInOrder) {
  Repo repo(
      "fix = [{ builtin = \"trailing-whitespace\" }]\n"
      "check = [{ name = \"no-todo\", builtin = \"pygrep\", pattern = \"TODO\" }]\n");
  constexpr int FILES = 150;
  // Three files keep a finding, the first, one in the middle and the last, so that the report
  // draws on distant parts of the list. The three-digit names make sorting by text the same as
  // sorting by number.
  for (int i = 0; i < FILES; ++i) {
    const bool todo = i == 0 || i == 80 || i == FILES - 1;
    repo.write(fmt::format("m{:03}.py", i), todo ? "x = 1  # TODO \n" : "x = 1 \n");
  }
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 1) << commit.err;
  for (int i = 0; i < FILES; ++i) {
    const bool todo = i == 0 || i == 80 || i == FILES - 1;
    // The commit was refused, yet the fixer's work stays in the work tree. The space at the end is
    // gone, while the two spaces before the # are inside the line and stay.
    EXPECT_EQ(repo.read(fmt::format("m{:03}.py", i)), todo ? "x = 1  # TODO\n" : "x = 1\n") << i;
  }
  const auto first = commit.err.find("m000.py:1:");
  const auto middle = commit.err.find("m080.py:1:");
  const auto last = commit.err.find("m149.py:1:");
  // Checking the last position is enough. Since npos is the largest value, first < middle < last
  // can hold only if the other two were found as well.
  ASSERT_NE(last, std::string::npos) << commit.err;
  EXPECT_LT(first, middle) << commit.err;
  EXPECT_LT(middle, last) << commit.err;
}

TEST(Builtins, AFindingBlocksTheCommitAndSaysWhere) {
  Repo repo(
      "fix = []\n"
      "check = [{ builtin = \"check-yaml\" },\n"
      "         { name = \"no-print\", builtin = \"pygrep\", pattern = \"print\\\\(\", types = "
      "[\"python\"] }]\n");
  // The bracket is not closed, so this does not parse as YAML. Both checks have something to
  // report, and without fail_fast both reports are expected in one run.
  repo.write("conf.yaml", "key: [unclosed\n");
  repo.write("a.py", "x = 1\nprint(x)\n");
  repo.git({"add", "-A"});
  // Taken before the attempt, so that the comparison below shows that no commit was made, not
  // merely that the command failed.
  const std::string before = repo.git({"rev-parse", "HEAD"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 1) << commit.err;
  EXPECT_NE(commit.err.find("a.py:2: print(x)"), std::string::npos) << commit.err;
  EXPECT_NE(commit.err.find("conf.yaml:"), std::string::npos) << commit.err;
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), before);
  // A refused commit leaves the index as the user staged it, with both files still in it.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "a.py\nconf.yaml\n");
}

TEST(Builtins, ASymbolicLinkToNothingBlocksTheCommit) {
  Repo repo("fix = []\ncheck = [{ builtin = \"check-symlinks\" }]\n");
  // A relative target is resolved from the directory of the link, here the top of the repository,
  // where there is no missing.py.
  ASSERT_EQ(::symlink("missing.py", (repo.path() + "/link.py").c_str()), 0);
  // The target is created just below; a link may be made before what it points to. By the time of
  // the commit it resolves, so good.py must not be named.
  ASSERT_EQ(::symlink("a.py", (repo.path() + "/good.py").c_str()), 0);
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 1) << commit.err;
  EXPECT_NE(commit.err.find("link.py"), std::string::npos) << commit.err;
  EXPECT_EQ(commit.err.find("good.py"), std::string::npos) << commit.err;
}

// Deleted files are never given, a renamed one under its new name, a binary
// one never to a step that reads text.
TEST(Builtins, DeletionsAndOtherKindsAreNotGiven) {
  Repo repo("fix = []\ncheck = [{ cmd = \"seen\", types = [\"text\"] }]\n");
  repo.write("gone.md", "x\n");
  repo.write("moved.txt", "m\n");
  repo.git({"add", "-A"});
  // Committed past the hook, so these two files exist in HEAD for the deletion and the rename
  // while seen() is still empty.
  repo.git({"commit", "-qm", "md", "--no-verify"});
  repo.git({"rm", "-q", "gone.md"});
  repo.git({"mv", "moved.txt", "renamed.txt"});
  // The explicit length 3 keeps the NUL byte, which is what makes the file binary and not text.
  repo.write("data.bin", std::string("a\0b", 3));
  repo.write("notes.txt", "n\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  ASSERT_EQ(commit.exit, 0) << commit.err;
  // The record also fixes the order: the tool gets its files sorted by path, and neither the
  // deleted file, the old name nor data.bin is among them.
  EXPECT_EQ(repo.seen(), "notes.txt\nrenamed.txt\n");
}

TEST(Builtins, FailFastStopsAtTheFirstFailingStep) {
  Repo repo(
      "fail_fast = true\n"
      "fix = [{ builtin = \"mixed-line-ending\", args = [\"--fix=no\"] }]\n"
      "check = [{ cmd = \"seen\" }]\n");
  // One line ends in \r\n and the other in \n. With --fix=no the step reports the mixture and
  // fails instead of rewriting the file.
  repo.write("a.py", "x = 1\r\ny = 2\n");
  repo.git({"add", "-A"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 1) << commit.err;
  EXPECT_NE(commit.err.find("a.py: mixed line endings"), std::string::npos) << commit.err;
  EXPECT_EQ(repo.seen(), "") << "no check ran after the failing fixer";
}

// --negate turns the pattern round: the step fails when the message does not match. So "wip" is
// refused and "feat: x" passes.
TEST(Stages, ACommitMsgStepBlocksAMessage) {
  Repo repo(
      "fix = []\n"
      "check = [{ name = \"conventional\", builtin = \"pygrep\", pattern = \"^(feat|fix): \", "
      "args = [\"--negate\"], stages = [\"commit-msg\"] }]\n");
  EXPECT_TRUE(repo.exists("hooks/commit-msg"));
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  const std::string before = repo.git({"rev-parse", "HEAD"});
  auto wip = harness::run({"git", "commit", "-qm", "wip"}, {.cwd = repo.path()});
  EXPECT_EQ(wip.exit, 1) << wip.err;
  EXPECT_NE(wip.err.find("conventional"), std::string::npos) << wip.err;
  EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), before);
  // Nothing is staged again here: the refused commit left a.py in the index, and this one takes it
  // from there.
  auto good = harness::run({"git", "commit", "-qm", "feat: x"}, {.cwd = repo.path()});
  EXPECT_EQ(good.exit, 0) << good.err;
  // The one file counted is the commit message, which is what a run of this stage covers, not
  // a.py.
  EXPECT_NE((good.out + good.err).find("commit-msg ok (1 file, "), std::string::npos) << good.err;
  EXPECT_EQ(repo.git({"log", "-1", "--format=%s"}), "feat: x\n");
}

TEST(Stages, APrePushStepRunsOnThePushedFilesOnly) {
  Repo repo("fix = []\ncheck = [{ cmd = \"seen\", stages = [\"pre-push\"] }]\n");
  EXPECT_TRUE(repo.exists("hooks/pre-push"));
  // A bare repository of its own to push to. Pushing HEAD:main names the target branch outright,
  // so the name of the local branch does not matter.
  Scratch remote;
  harness::run({"git", "init", "-q", "--bare", remote.path()});
  repo.git({"remote", "add", "origin", remote.path()});
  repo.write("old.py", "x = 1\n");
  repo.git({"add", "old.py"});
  repo.git({"commit", "-qm", "old"});
  EXPECT_EQ(repo.seen(), "") << "a pre-push step is no commit's";
  // The first push puts old.py on the remote. What it recorded is deleted afterwards, so the last
  // assertion sees the second push alone.
  ASSERT_EQ(harness::run({"git", "push", "-q", "origin", "HEAD:main"}, {.cwd = repo.path()}).exit,
            0);
  ::unlink((repo.path() + "/.git/seen").c_str());
  repo.write("new.py", "y = 1\n");
  repo.git({"add", "new.py"});
  repo.git({"commit", "-qm", "new"});
  auto push = harness::run({"git", "push", "-q", "origin", "HEAD:main"}, {.cwd = repo.path()});
  EXPECT_EQ(push.exit, 0) << push.err;
  // old.py is already in the remote's main, so the range of the second push holds new.py and
  // nothing else.
  EXPECT_EQ(repo.seen(), "new.py\n");
}

TEST(Stages, AManualStepRunsOnlyWhenNamed) {
  Repo repo("fix = []\ncheck = [{ cmd = \"seen\", stages = [\"manual\"] }]\n");
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  auto commit = repo.commit();
  EXPECT_EQ(commit.exit, 0) << commit.err;
  EXPECT_EQ(repo.seen(), "");
  // Naming the step on the command line is what makes it run. Of the tracked files it gets just
  // a.py, the one Python file.
  auto named = harness::pondrik({"run", "--all-files", "seen"}, {.cwd = repo.path()});
  EXPECT_EQ(named.exit, 0) << named.err;
  EXPECT_EQ(repo.seen(), "a.py\n");
}

TEST(Skipping, TheVerdictNamesWhatWasSkippedAndAMistypedNameIsSaid) {
  // Both steps run the same tool. Were mypy not skipped, a.py would be recorded twice.
  Repo repo("fix = []\ncheck = [{ cmd = \"seen\" }, { name = \"mypy\", cmd = \"seen\" }]\n");
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  // One name is a real step and the other a slip of it. The variable reaches the hook through
  // git's environment, and the slip is reported without failing the commit.
  auto r = harness::run({"git", "commit", "-qm", "change"},
                        {.cwd = repo.path(), .env = {{"PONDRIK_SKIP", "mypy,mpyy"}}});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("pondrik: PONDRIK_SKIP names no step: mpyy; the steps are: seen, mypy\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE((r.out + r.err).find("seen passed; mypy skipped\n"), std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(repo.seen(), "a.py\n");
}

TEST(Skipping, InstallSaysPreCommitsOwnHookIsReplacedByMigrate) {
  // A bare Scratch, because Repo would have run install already and the foreign hook has to be
  // there first.
  Scratch dir;
  dir.git_init();
  dir.write(".git/hooks/pre-commit",
            "#!/usr/bin/env bash\n# File generated by pre-commit: https://pre-commit.com\n"
            "exec python -m pre_commit hook-impl --hook-type=pre-commit \"$@\"\n",
            0755);
  auto r = harness::pondrik({"install"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find(".git/hooks/pre-commit is pre-commit's own hook; `pondrik migrate`"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("--keep-hooks"), std::string::npos) << r.err;
}

TEST(Skipping, ACarriedHookALinkedWorktreeCannotRunIsNamed) {
  Scratch dir;
  dir.git_init();
  dir.make_venv();
  dir.write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  dir.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = []\n");
  dir.write(".gitignore", ".venv/\n");
  // Adds a line to a file in the common git directory, which all worktrees of a repository share.
  // A run from the linked worktree would therefore show in the same file.
  dir.write(".git/hooks/pre-commit",
            "#!/bin/sh\necho mine >> \"$(git rev-parse --git-common-dir)/mine\"\n", 0755);
  ASSERT_EQ(harness::pondrik({"install", "--keep-hooks"}, {.cwd = dir.path()}).exit, 0);
  dir.git({"add", "-A"});
  // Without --no-verify, so the carried hook runs once here and leaves the single line that the
  // end of the test compares against.
  dir.git({"commit", "-qm", "init"});
  EXPECT_EQ(dir.read(".git/mine"), "mine\n");
  // Beside the scratch directory, not inside it, so the test has to remove it itself.
  const std::string linked = dir.path() + "-linked";
  dir.git({"worktree", "add", "-q", linked});
  ::symlink((dir.path() + "/.venv").c_str(), (linked + "/.venv").c_str());
  // The temporary stream is closed at the end of the statement, so the content is on disk before
  // git adds it.
  std::ofstream(linked + "/a.py") << "x = 1\n";
  harness::run({"git", "add", "a.py"}, {.cwd = linked});
  auto r = harness::run({"git", "commit", "-qm", "there"}, {.cwd = linked});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("hooks/pre-commit.local, carried over by `pondrik install --keep-hooks`, is "
                       "not in this linked worktree, so it did not run"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(dir.read(".git/mine"), "mine\n");
  // The .gitignore pattern .venv/ matches directories, not the symbolic link made here, so the
  // link counts as untracked and git would refuse the removal without --force.
  dir.git({"worktree", "remove", "--force", linked});
}

}  // namespace
