// git access against scratch repositories.

#include "git.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "harness.hpp"

namespace pondrik {
namespace {

using harness::Scratch;

// No commit exists yet, so HEAD resolves to nothing: head must come back empty instead of the
// whole lookup failing.
TEST(Git, RootIsFoundFromASubdirectory) {
  Scratch dir;
  dir.git_init();
  dir.write("pkg/sub/x.txt", "x");
  auto info = locate_repo(dir / "pkg/sub");
  ASSERT_TRUE(info) << info.error().render();
  EXPECT_EQ(info->root, dir.path());
  EXPECT_EQ(info->head, "");
}

// There is no git_init here, and the test also relies on no repository lying above the scratch
// directory: a temporary directory inside a work tree would be found as its root.
TEST(Git, RefusalCarriesGitsTrimmedMessage) {
  Scratch dir;
  auto root = locate_repo(dir.path());
  ASSERT_FALSE(root);
  const std::string msg = root.error().render();
  EXPECT_TRUE(
      msg.starts_with("`git rev-parse --path-format=absolute --show-toplevel --git-dir "
                      "--git-common-dir --short HEAD` failed: fatal: not a git repository"))
      << msg;
  // git ends its message with a newline, which must be gone before the text goes into a one-line
  // error.
  EXPECT_NE(msg.back(), '\n');
  EXPECT_TRUE(root.error().causes.empty());
}

// The launch itself fails here, before git can say anything, so the error reads "cannot run" with
// the system's reason instead of "failed:" with git's stderr.
TEST(Git, MissingWorkingDirectoryCannotRunGit) {
  Scratch dir;
  auto root = locate_repo(dir / "missing");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().render(),
            "cannot run `git rev-parse --path-format=absolute --show-toplevel --git-dir "
            "--git-common-dir --short HEAD`: No such file or directory (os error 2)");
}

// Reduces the staged state to sorted Python paths, so expectations do not hang on the order of the
// list. has_head must match the repository: false before the first commit, true after it. A failed
// lookup is recorded as a test failure and yields an empty list, so the caller carries on.
std::vector<std::string> staged_names(const Scratch& dir, bool has_head) {
  auto state = staged_files(dir.path(), has_head);
  EXPECT_TRUE(state) << state.error().render();
  std::vector<std::string> names;
  if (state) {
    for (const auto& f : state->python) names.push_back(f.path);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Git, StagedFilesListOnlyWhatACommitWouldAddOrChange) {
  Scratch dir;
  dir.git_init();
  EXPECT_TRUE(staged_names(dir, false).empty());
  dir.write("old.py", "a = 1\n");
  dir.write("gone.py", "b = 1\n");
  dir.write("keep.py", "c = 1\n");
  EXPECT_TRUE(staged_names(dir, false).empty());
  dir.git({"add", "."});
  // Before the first commit everything in the index is staged.
  EXPECT_EQ(staged_names(dir, false), (std::vector<std::string>{"gone.py", "keep.py", "old.py"}));
  dir.git({"commit", "-qm", "init"});

  // git mv stages both halves of the rename, and the space in the new name checks that paths are
  // not split or quoted.
  dir.git({"mv", "old.py", "new name.py"});
  dir.git({"rm", "-q", "gone.py"});
  dir.write("caf\xC3\xA9.py", "d = 1\n");
  dir.write("bad\xFF.pyi", "e: int\n");
  dir.write("notes.txt", "text\n");
  dir.write("keep.py", "c = 2\n");
  dir.git({"add", "-A"});
  dir.write("intent.py", "f = 1\n");
  // Intent-to-add puts the path in the index without content to commit, so intent.py must be
  // missing from the names below.
  dir.git({"add", "-N", "intent.py"});

  // A name that is not UTF-8 comes back as its bytes, so it still names the file.
  EXPECT_EQ(staged_names(dir, true),
            (std::vector<std::string>{"bad\xFF.pyi", "caf\xC3\xA9.py", "keep.py", "new name.py"}));
  // The seven changes are four additions (new name.py, notes.txt and the two names with non-ASCII
  // bytes), one edit (keep.py) and two deletions (old.py, gone.py).
  auto state = staged_files(dir.path(), true);
  ASSERT_TRUE(state);
  // The rename counts as an addition and a deletion, and notes.txt is a change too.
  EXPECT_EQ(state->changes, 7u);
}

TEST(Git, StagedFilesKnowWhatTheWorkTreeHolds) {
  Scratch dir;
  dir.git_init();
  const std::vector<std::string> names{"clean.py",  "edited.py", "moved.py",   "hidden.py",
                                       "sparse.py", "linked.py", "touched.py", "same.py"};
  for (const auto& name : names) dir.write(name, "x = 1\n");
  dir.git({"add", "."});
  dir.git({"commit", "-qm", "init"});
  // Staging a second version of every file makes each one differ from HEAD, so all eight are
  // listed and only the unstaged flag tells them apart.
  for (const auto& name : names) dir.write(name, "x = 2\n");
  dir.git({"add", "."});
  dir.write("edited.py", "x = 3\n");
  ::unlink((dir / "moved.py").c_str());
  ::unlink((dir / "linked.py").c_str());
  // The link leads to clean.py, which holds the same "x = 2" that is staged for linked.py. Reading
  // through the link would find no difference; it counts as unstaged because a link replaced the
  // regular file.
  ASSERT_EQ(::symlink("clean.py", (dir / "linked.py").c_str()), 0);
  // Status fields changed, content the same: nothing to set aside.
  const timespec later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
  ::utimensat(AT_FDCWD, (dir / "touched.py").c_str(), later, 0);
  // Marks tell git not to look; the content is looked at all the same.
  dir.git({"update-index", "--assume-unchanged", "hidden.py", "same.py"});
  dir.git({"update-index", "--skip-worktree", "sparse.py"});
  // Written after the mark was set, so git's own status would not report it. same.py carries the
  // same mark but was left alone, and must stay false.
  dir.write("hidden.py", "x = 4\n");
  ::unlink((dir / "sparse.py").c_str());
  auto state = staged_files(dir.path(), true);
  ASSERT_TRUE(state) << state.error().render();
  std::map<std::string, bool> seen;
  for (const auto& f : state->python) {
    seen[f.path] = f.unstaged;
    // Each path is in the first commit with "x = 1" and in the index with "x = 2", so both object
    // ids exist and differ.
    EXPECT_FALSE(f.head_object.empty());
    EXPECT_NE(f.head_object, f.object);
  }
  EXPECT_EQ(seen, (std::map<std::string, bool>{{"clean.py", false},
                                               {"edited.py", true},
                                               {"hidden.py", true},
                                               {"linked.py", true},
                                               {"moved.py", true},
                                               {"same.py", false},
                                               {"sparse.py", true},
                                               {"touched.py", false}}));
  // same.py is marked assume-unchanged too, but it is not among the paths asked about and so does
  // not appear in the answer.
  auto marks = index_marks(dir.path(), {"clean.py", "hidden.py", "sparse.py"});
  ASSERT_TRUE(marks) << marks.error().render();
  EXPECT_EQ(marks->assume_unchanged, std::vector<std::string>{"hidden.py"});
  EXPECT_EQ(marks->skip_worktree, std::vector<std::string>{"sparse.py"});
}

TEST(Git, RewrittenFilesAreStagedThroughTheirFilters) {
  Scratch dir;
  dir.git_init();
  // With eol=crlf the index holds LF and the work tree CRLF, so the two forms of a.py differ in
  // bytes and a skipped filter shows.
  dir.write(".gitattributes", "*.py text eol=crlf\n");
  dir.write("a.py", "x=1\r\n");
  dir.git({"add", "."});
  dir.write("a.py", "x = 1\r\n");
  auto objects = hash_files(dir.path(), {"a.py"});
  ASSERT_TRUE(objects) << objects.error().render();
  // The entry refers to the content by object id alone, which is why hash_files has to store the
  // object first. Until this call the index still holds the old "x=1".
  ASSERT_TRUE(set_index_entries(dir.path(), {IndexEntry{"100644", objects->at(0), "a.py"}}));
  EXPECT_EQ(dir.git({"show", ":a.py"}), "x = 1\n");
  // What a checkout would write, line endings included, without the index.
  auto forms = worktree_contents(dir.path(), {IndexEntry{"100644", objects->at(0), "a.py"}});
  ASSERT_TRUE(forms) << forms.error().render();
  EXPECT_EQ(forms->at(0), "x = 1\r\n");
  auto bad = hash_files(dir.path(), {"missing.py"});
  EXPECT_FALSE(bad);
  // Asking what a file would be stored as stores nothing.
  dir.write("b.py", "never stored\n");
  auto named = hash_files(dir.path(), {"b.py"}, Store::No);
  ASSERT_TRUE(named) << named.error().render();
  // cat-file -e exits with 0 only if the object exists, so a non-zero exit shows that the id was
  // computed without a write.
  EXPECT_NE(harness::run({"git", "cat-file", "-e", named->at(0)}, {.cwd = dir.path()}).exit, 0);
  auto stored = hash_files(dir.path(), {"b.py"});
  ASSERT_TRUE(stored) << stored.error().render();
  EXPECT_EQ(stored->at(0), named->at(0));
  EXPECT_EQ(harness::run({"git", "cat-file", "-e", named->at(0)}, {.cwd = dir.path()}).exit, 0);
}

TEST(Git, LineChangesNameTheChangedLinesAndStoreAsFiltersLikeAdd) {
  Scratch dir;
  dir.git_init();
  dir.write("base", "1\n2\n3\n4\n5\n6\n");
  dir.write("ours", "1\n2\n3\nY\n5\n6\n7\n");
  // The explicit length keeps the NUL byte, which makes git treat the file as binary; a plain
  // literal would end at "a".
  dir.write("binary", std::string("a\0b", 3));
  auto changes = line_changes(dir.path(), "base", "ours");
  ASSERT_TRUE(changes) << changes.error().render();
  ASSERT_TRUE(*changes);
  EXPECT_EQ(**changes, (std::vector<LineChange>{{3, 1, 3, 1}, {6, 0, 6, 1}}));
  auto same = line_changes(dir.path(), "base", "base");
  ASSERT_TRUE(same && *same);
  EXPECT_TRUE((*same)->empty());
  // The result has three levels: an error when the comparison fails, as with the missing file
  // below, success without a list when the content has no lines to compare, and a list that is
  // empty for equal files.
  auto binary = line_changes(dir.path(), "base", "binary");
  ASSERT_TRUE(binary);
  EXPECT_FALSE(*binary);
  EXPECT_FALSE(line_changes(dir.path(), "base", "missing"));

  // Stored as `git add` would store the work-tree file at that path.
  dir.write(".gitattributes", "*.py text eol=crlf\n");
  dir.write("copy", "x = 1\r\n");
  // The bytes come from copy, but the attributes are those of a.py. The *.py pattern does not
  // match copy, so LF in the stored object proves that the target path chose the filter.
  auto object = store_as(dir.path(), "copy", "a.py");
  ASSERT_TRUE(object) << object.error().render();
  EXPECT_EQ(dir.git({"cat-file", "-p", *object}), "x = 1\n");
}

}  // namespace
}  // namespace pondrik
