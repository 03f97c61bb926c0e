// git access against scratch repositories.

#include "git.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

namespace pondrik {
namespace {

using harness::Scratch;

TEST(Git, RootIsFoundFromASubdirectory) {
  Scratch dir;
  dir.git_init();
  dir.write("pkg/sub/x.txt", "x");
  auto root = repo_root(dir / "pkg/sub");
  ASSERT_TRUE(root) << root.error().render();
  EXPECT_EQ(*root, dir.path());
}

TEST(Git, RefusalCarriesGitsTrimmedMessage) {
  Scratch dir;
  auto root = repo_root(dir.path());
  ASSERT_FALSE(root);
  const std::string msg = root.error().render();
  EXPECT_TRUE(
      msg.starts_with("`git rev-parse --path-format=absolute --show-toplevel --git-dir "
                      "--git-common-dir --short HEAD` failed: fatal: not a git repository"))
      << msg;
  EXPECT_NE(msg.back(), '\n');
  EXPECT_TRUE(root.error().causes.empty());
}

TEST(Git, MissingWorkingDirectoryCannotRunGit) {
  Scratch dir;
  auto root = repo_root(dir / "missing");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().render(),
            "cannot run `git rev-parse --path-format=absolute --show-toplevel --git-dir "
            "--git-common-dir --short HEAD`: No such file or directory (os error 2)");
}

TEST(Git, StagedPythonFilesListsOnlyWhatACommitWouldAddOrChange) {
  Scratch dir;
  dir.git_init();
  EXPECT_TRUE(staged_python_files(dir.path())->empty());
  dir.write("old.py", "a = 1\n");
  dir.write("gone.py", "b = 1\n");
  dir.write("keep.py", "c = 1\n");
  dir.git({"add", "."});
  dir.git({"commit", "-qm", "init"});

  dir.git({"mv", "old.py", "new name.py"});
  dir.git({"rm", "-q", "gone.py"});
  dir.write("caf\xC3\xA9.py", "d = 1\n");
  dir.write("bad\xFF.pyi", "e: int\n");
  dir.write("notes.txt", "text\n");
  dir.write("keep.py", "c = 2\n");
  dir.git({"add", "-A"});

  auto files = staged_python_files(dir.path());
  ASSERT_TRUE(files) << files.error().render();
  std::vector<std::string> sorted = *files;
  std::sort(sorted.begin(), sorted.end());
  // A name that is not UTF-8 comes back as its bytes, so it still names the file.
  EXPECT_EQ(sorted,
            (std::vector<std::string>{"bad\xFF.pyi", "caf\xC3\xA9.py", "keep.py", "new name.py"}));
}

TEST(Git, RestageAddsTheWorkingTreeVersion) {
  Scratch dir;
  dir.git_init();
  dir.write("a.py", "x=1\n");
  dir.git({"add", "a.py"});
  dir.write("a.py", "x = 1\n");
  ASSERT_TRUE(restage(dir.path(), {"a.py"}));
  EXPECT_EQ(dir.git({"show", ":a.py"}), "x = 1\n");
  auto bad = restage(dir.path(), {"missing.py"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("`git update-index -z --stdin` failed: "));
}

TEST(Git, ShortHeadIsEmptyBeforeTheFirstCommit) {
  Scratch dir;
  dir.git_init();
  EXPECT_EQ(short_head(dir.path()), "");
  dir.write("a.py", "x = 1\n");
  dir.git({"add", "a.py"});
  dir.git({"commit", "-qm", "one"});
  EXPECT_EQ(short_head(dir.path()) + "\n", dir.git({"rev-parse", "--short", "HEAD"}));
}

}  // namespace
}  // namespace pondrik
