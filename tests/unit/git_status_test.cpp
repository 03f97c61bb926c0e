// Reading what git says is staged, changed and marked.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "git.hpp"

namespace pondrik {
namespace {

std::string records(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& r : list) out += r + '\0';
  return out;
}

const std::string Z = "0000000000000000000000000000000000000000";
const std::string H = "1111111111111111111111111111111111111111";
const std::string I = "2222222222222222222222222222222222222222";

TEST(GitStatus, OnlyAddedOrModifiedPythonRegularFilesAreListed) {
  const std::string text = records({
      ":100644 100644 " + H + " " + I + " M",
      "staged.py",
      ":000000 100755 " + Z + " " + I + " A",
      "dir/with space.py",
      ":000000 120000 " + Z + " " + I + " A",
      "link.py",
      ":160000 160000 " + H + " " + I + " M",
      "sub.py",
      ":100644 000000 " + H + " " + Z + " D",
      "deleted.py",
      ":120000 100644 " + H + " " + I + " T",
      "was a link.py",
      ":100644 100644 " + H + " " + I + " M",
      "notes.txt",
      ":000000 100644 " + Z + " " + I + " A",
      "stub.pyi",
  });
  const StagedState state = parse_staged_changes(text);
  std::vector<std::string> paths;
  for (const auto& f : state.python) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"staged.py", "dir/with space.py", "stub.pyi"}));
  EXPECT_EQ(state.changes, 8u);
  ASSERT_EQ(state.python.size(), 3u);
  EXPECT_EQ(state.python[0].mode, "100644");
  EXPECT_EQ(state.python[0].object, I);
  EXPECT_EQ(state.python[0].head_object, H);
  EXPECT_EQ(state.python[1].mode, "100755");
  EXPECT_EQ(state.python[1].head_object, "");
  EXPECT_TRUE(parse_staged_changes("").python.empty());
}

TEST(GitStatus, BeforeTheFirstCommitEveryIndexEntryIsStaged) {
  const StagedState state = parse_initial_index(records({
      "100644 " + H + " 0\ta.py",
      "120000 " + H + " 0\tlink.py",
      "100755 " + I + " 0\tbin/run.py",
      "100644 " + H + " 0\tREADME",
  }));
  ASSERT_EQ(state.python.size(), 2u);
  EXPECT_EQ(state.python[1].path, "bin/run.py");
  EXPECT_EQ(state.python[1].object, I);
  EXPECT_EQ(state.changes, 4u);
}

TEST(GitStatus, MarksAreReadForTheAskedPathsOnly) {
  const IndexMarks marks =
      parse_index_marks(records({"H a.py", "h b.py", "S c.py", "s d.py", "h other.py", "M e.py",
                                 "h", "C f.py", "h  g.py"}),
                        {"a.py", "b.py", "c.py", "d.py", "e.py", "f.py", " g.py"});
  EXPECT_EQ(marks.assume_unchanged, (std::vector<std::string>{"b.py", "d.py", " g.py"}));
  EXPECT_EQ(marks.skip_worktree, (std::vector<std::string>{"c.py", "d.py"}));
}

TEST(GitStatus, AmendAndAllowEmptyAreReadAsGitsOptionParserReadsThem) {
  using Argv = std::vector<std::string>;
  const struct {
    Argv argv;
    bool may_be_empty;
  } cases[] = {
      {{"git", "commit", "-m", "x"}, false},
      {{"git", "commit", "--amend", "--no-edit"}, true},
      {{"/usr/bin/git", "-C", "repo", "commit", "--am"}, true},
      {{"git", "commit", "--allow-empty", "-m", "x"}, true},
      {{"git", "commit", "--allow-empty-message", "-m", ""}, false},
      // A message or a path that merely reads like the option.
      {{"git", "commit", "-m", "--amend"}, false},
      {{"git", "commit", "-am", "--amend"}, false},
      {{"git", "commit", "-m--amend"}, false},
      {{"git", "commit", "--", "--amend"}, false},
      {{"git", "commit", "--amend", "--no-amend"}, false},
      {{"git", "status"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(commit_may_be_empty(c.argv), c.may_be_empty)
        << fmt::format("{}", fmt::join(c.argv, " "));
  }
}

}  // namespace
}  // namespace pondrik
