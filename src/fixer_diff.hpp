#pragma once
// What the fixers changed, as `git diff` shows a change: a unified diff per
// file with three lines of context, coloured as git colours it on a terminal.
// Pure; the caller brings both contents.

#include <string>
#include <string_view>
#include <vector>

namespace pondrik {

// The diff of one file from `before` to `after`, headed `diff --git a/P b/P`;
// empty when they are equal. A content with a NUL byte is shown as git shows
// a binary file.
std::string unified_diff(std::string_view path, std::string_view before, std::string_view after,
                         bool colour = false);

// The files one or more fixers rewrote and their diffs: fixers that rewrote
// the same file cannot be told apart there, so they share one entry.
struct FixerDiff {
  std::vector<std::string> fixers;
  std::vector<std::string> files;
  std::string diff;  // uncoloured
};

// The entries' diffs under one header line per entry ("black changed 2
// files:"), for a terminal or a log.
std::string fixer_diffs_text(const std::vector<FixerDiff>& diffs, bool colour);

}  // namespace pondrik
