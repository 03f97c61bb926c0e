// Merging the user's unstaged changes with a fixer's rewrite, line by line.

#include "line_merge.hpp"

#include <gtest/gtest.h>

#include "git.hpp"

namespace pondrik {
namespace {

using Lines = std::vector<std::pair<std::size_t, std::size_t>>;

// Each line holds its own number, so a row shows at a glance which lines were replaced, added or
// dropped.
const std::string BASE = "1\n2\n3\n4\n5\n6\n";

struct Side {
  std::string text;
  std::vector<LineChange> changes;
};

LineMerge merge(const Side& ours, const Side& theirs, LineMergeOptions options = {},
                const std::string& base = BASE) {
  return merge_lines(split_lines(base), {split_lines(ours.text), ours.changes},
                     {split_lines(theirs.text), theirs.changes}, options);
}

TEST(LineMerge, OnlyLinesBothChangedDifferentlyConflict) {
  const struct {
    const char* what;
    Side ours, theirs;
    std::string merged;  // when clean
    Lines conflicts;
  } cases[] = {
      {"apart",
       {"1\n2\n3\n4\nU\n6\n", {{4, 1, 4, 1}}},
       {"F\n2\n3\n4\n5\n6\n", {{0, 1, 0, 1}}},
       "F\n2\n3\n4\nU\n6\n",
       {}},
      {"on adjacent lines",
       {"1\n2\n3\n4\nU\n6\n", {{4, 1, 4, 1}}},
       {"1\n2\n3\nF\n5\n6\n", {{3, 1, 3, 1}}},
       "1\n2\n3\nF\nU\n6\n",
       {}},
      {"a line added right before a changed one",
       {"1\n2\n3\nU\n5\n6\n", {{3, 1, 3, 1}}},
       {"1\n2\n3\nnew\n4\n5\n6\n", {{3, 0, 3, 1}}},
       "1\n2\n3\nnew\nU\n5\n6\n",
       {}},
      {"the same change on both sides",
       {"1\n2\nX\n4\n5\n6\n", {{2, 1, 2, 1}}},
       {"1\n2\nX\n4\n5\n6\n", {{2, 1, 2, 1}}},
       "1\n2\nX\n4\n5\n6\n",
       {}},
      {"the same line changed differently",
       {"1\n2\n3\n4\nU\n6\n", {{4, 1, 4, 1}}},
       {"1\n2\n3\n4\nF\n6\n", {{4, 1, 4, 1}}},
       "",
       {{5, 5}}},
      {"lines added at one place, differently",
       {"1\n2\na\n3\n4\n5\n6\n", {{2, 0, 2, 1}}},
       {"1\n2\nb\n3\n4\n5\n6\n", {{2, 0, 2, 1}}},
       "",
       {{3, 3}}},
      {"counted in the user's lines",
       {"0\n0\n1\n2\n3\n4\nU\n6\n", {{0, 0, 0, 2}, {4, 1, 6, 1}}},
       {"1\n2\n3\n4\nF\n6\n", {{4, 1, 4, 1}}},
       "",
       {{7, 7}}},
      {"the user removed what the fixer changed: the line before",
       {"1\n2\n3\n4\n6\n", {{4, 1, 4, 0}}},
       {"1\n2\n3\n4\nF\n6\n", {{4, 1, 4, 1}}},
       "",
       {{4, 4}}},
  };
  for (const auto& c : cases) {
    const LineMerge m = merge(c.ours, c.theirs);
    EXPECT_EQ(m.conflicts, c.conflicts) << c.what;
    // With conflicts there is no agreed text to compare, so those rows leave `merged` empty and it
    // goes unchecked.
    if (c.conflicts.empty()) {
      EXPECT_EQ(m.merged, c.merged) << c.what;
    }
    // Theirs wins where both changed: never a conflict.
    EXPECT_TRUE(merge(c.ours, c.theirs, {.theirs_wins = true}).conflicts.empty()) << c.what;
  }
  EXPECT_EQ(merge({"1\n2\n3\n4\nU\n6\n", {{4, 1, 4, 1}}}, {"1\n2\n3\n4\nF\n6\n", {{4, 1, 4, 1}}},
                  {.theirs_wins = true})
                .merged,
            "1\n2\n3\n4\nF\n6\n");
}

TEST(LineMerge, AnImportTheFixerDroppedStaysForTheUsersCode) {
  const std::string base = "import re\nimport os\n\n\nx = os.sep\n";
  const Side mine{"import re\nimport os\n\n\nx = os.sep\ny = re.compile('a')\n", {{5, 0, 5, 1}}};
  // The fixer drops the unused import and one of the blank lines.
  const Side fixed{"import os\n\nx = os.sep\n", {{0, 1, 0, 0}, {3, 1, 2, 0}}};
  // Without the option the deletion goes through, though the user's new line calls `re.compile`.
  EXPECT_EQ(merge(mine, fixed, {}, base).merged, "import os\n\nx = os.sep\ny = re.compile('a')\n");
  // `import re` comes back, yet one of the two blank lines still goes: the option restores the
  // import here, not the blank line.
  EXPECT_EQ(merge(mine, fixed, {.keep_their_deletions = true}, base).merged,
            "import re\nimport os\n\nx = os.sep\ny = re.compile('a')\n");
}

TEST(LineMerge, ASaveHoldsTheUsersChangesAFixersRewriteDoesNot) {
  const Side mine{"1\n2\n3\n4\nU\n6\n", {{4, 1, 4, 1}}};
  const struct {
    const char* what;
    Side other;
    bool holds;
  } cases[] = {
      {"the user's buffer saved again", mine, true},
      {"with a new line far away", {"N\n1\n2\n3\n4\nU\n6\n", {{0, 0, 0, 1}, {4, 1, 5, 1}}}, true},
      {"with a new line next to the change", {"1\n2\n3\n4\nU\nN\n6\n", {{4, 1, 4, 2}}}, true},
      {"the fixer's rewrite of another line", {"F\n2\n3\n4\n5\n6\n", {{0, 1, 0, 1}}}, false},
      {"the fixer's rewrite of the same line", {"1\n2\n3\n4\nF\n6\n", {{4, 1, 4, 1}}}, false},
      {"the staged content itself", {BASE, {}}, false},
      {"the fixer's rewrite of a save",
       {"F\n2\n3\n4\nU\nN\n6\n", {{0, 1, 0, 1}, {4, 1, 4, 2}}},
       true},
  };
  // The user's change must be found whole in the other side, which may add more around it. `U`
  // followed by `N` still holds it, while `F` in its place or an untouched base does not.
  for (const auto& c : cases) {
    EXPECT_EQ(holds_changes(split_lines(BASE), {split_lines(mine.text), mine.changes},
                            {split_lines(c.other.text), c.other.changes}),
              c.holds)
        << c.what;
  }
}

TEST(LineMerge, LineEndsFollowTheUsersFile) {
  // A model with one kind of line end imposes it on the whole text, but a last line without an end
  // does not gain one. If the model mixes both kinds or has no line end, the text stays as it is.
  const struct {
    const char* text;
    const char* model;
    const char* out;
  } cases[] = {
      {"a\nb\r\nc", "x\r\ny\r\n", "a\r\nb\r\nc"},
      {"a\r\nb\n", "x\ny\n", "a\nb\n"},
      {"a\nb\r\n", "x\ny\r\n", "a\nb\r\n"},  // the user's file mixes them
      {"a\nb\n", "no end", "a\nb\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_line_ends_of(c.text, c.model), c.out) << c.text;
}

TEST(LineMerge, ChangesAreReadFromGitsHunkHeaders) {
  const std::string diff =
      "diff --git a/x b/y\nindex 1..2 100644\n--- a/x\n+++ b/y\n"
      "@@ -3 +3 @@ def f():\n-a\n+b\n"
      "@@ -6,0 +7,2 @@\n+c\n+@@ -1 +1 @@\n"
      "@@ -9,2 +10,0 @@\n-d\n-e\n";
  // A missing count means 1, so `-3 +3` becomes `{2, 1, 2, 1}`. With a count of 0 git names the
  // line before, so that number is not lowered: `-6,0` stays 6 while `+7,2` starts at 6. The added
  // line that looks like a hunk header starts with a plus and is content.
  EXPECT_EQ(parse_line_changes(diff),
            (std::vector<LineChange>{{2, 1, 2, 1}, {6, 0, 6, 2}, {8, 2, 10, 0}}));
  EXPECT_EQ(parse_line_changes(""), std::vector<LineChange>{});
  // An empty diff is a valid empty list, but a binary difference has no lines to report and fails.
  EXPECT_FALSE(parse_line_changes("diff --git a/x b/y\nBinary files a/x and b/y differ\n"));
}

}  // namespace
}  // namespace pondrik
