// The fixers' diff, as `git diff` writes one (the texts below are git's own,
// less its `index` line).

#include <gtest/gtest.h>

#include "fixer_diff.hpp"

namespace pondrik {
namespace {

TEST(FixerDiff, WritesWhatGitWrites) {
  struct Case {
    const char* name;
    std::string before, after, expected;
  };
  const std::vector<Case> cases = {
      {"one line changed", "a\nb\nc\n", "a\nB\nc\n",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n"},
      {"changes far apart make two hunks", "1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n",
       "one\n2\n3\n4\n5\n6\n7\n8\n9\nten\n",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n"
       "@@ -1,4 +1,4 @@\n-1\n+one\n 2\n 3\n 4\n"
       "@@ -7,4 +7,4 @@\n 7\n 8\n 9\n-10\n+ten\n"},
      {"changes six lines apart share a hunk", "1\n2\n3\n4\n5\n6\n7\n8\n",
       "one\n2\n3\n4\n5\n6\n7\neight\n",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n"
       "@@ -1,8 +1,8 @@\n-1\n+one\n 2\n 3\n 4\n 5\n 6\n 7\n-8\n+eight\n"},
      {"no newline at the end", "a\n", "a\nb",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1 +1,2 @@\n a\n+b\n"
       "\\ No newline at end of file\n"},
      {"from an empty file", "", "x\n",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -0,0 +1 @@\n+x\n"},
      {"to an empty file", "x\ny\n", "",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,2 +0,0 @@\n-x\n-y\n"},
      {"binary content", std::string("a\0b", 3), "ab",
       "diff --git a/x.py b/x.py\nBinary files a/x.py and b/x.py differ\n"},
      {"removed lines come before added ones", "a\nx = 'a'\ny = 'b'\nz\n",
       "a\nx = \"a\"\ny = \"b\"\nz\n",
       "diff --git a/x.py b/x.py\n--- a/x.py\n+++ b/x.py\n@@ -1,4 +1,4 @@\n a\n-x = 'a'\n"
       "-y = 'b'\n+x = \"a\"\n+y = \"b\"\n z\n"},
      {"no change", "same\n", "same\n", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(unified_diff("x.py", c.before, c.after), c.expected) << c.name;
}

TEST(FixerDiff, ColouredAsGitColoursIt) {
  const std::string diff = unified_diff("x.py", "a\n--- a/b\n", "a\n+++ b/c\n", true);
  EXPECT_EQ(diff,
            "\x1b[1mdiff --git a/x.py b/x.py\x1b[m\n\x1b[1m--- a/x.py\x1b[m\n"
            "\x1b[1m+++ b/x.py\x1b[m\n\x1b[36m@@ -1,2 +1,2 @@\x1b[m\n a\n"
            "\x1b[31m---- a/b\x1b[m\n\x1b[32m++++ b/c\x1b[m\n");
}

TEST(FixerDiff, EntriesNameTheirFixers) {
  const std::vector<FixerDiff> diffs = {
      {{"black"}, {"a.py"}, unified_diff("a.py", "x=1\n", "x = 1\n")},
      {{"isort", "black"}, {"b.py", "c.py"}, "(two diffs)\n"},
  };
  EXPECT_EQ(fixer_diffs_text(diffs, false),
            "pondrik: black changed 1 file:\n"
            "diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -1 +1 @@\n-x=1\n+x = 1\n"
            "pondrik: isort and black changed 2 files:\n(two diffs)\n");
}

}  // namespace
}  // namespace pondrik
