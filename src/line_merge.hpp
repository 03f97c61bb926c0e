#pragma once
// A three-way merge by lines over the changes two versions made to a common
// base, as `git diff -U0` names them. Unlike git's own merge it joins changes
// that only touch (an edit on line 5 and another on line 6): only lines both
// sides changed, differently, conflict. Pure: the caller brings the lines and
// the changes.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pondrik {

// One change from a base to another version: `count` base lines from `start`
// (0-based) replaced by `other_count` lines of the other from `other_start`.
// With no base lines, `start` is the line the other's lines go before.
struct LineChange {
  std::size_t start = 0;
  std::size_t count = 0;
  std::size_t other_start = 0;
  std::size_t other_count = 0;

  bool operator==(const LineChange&) const = default;
};

// The lines of `text`, each with its "\n" (the last one may have none).
std::vector<std::string_view> split_lines(std::string_view text);

// One side of a merge: its lines and its changes from the base, in order and
// apart from each other.
struct MergeSide {
  std::vector<std::string_view> lines;
  std::vector<LineChange> changes;
};

struct LineMergeOptions {
  // Where both sides changed the same lines differently, take theirs instead
  // of counting a conflict.
  bool theirs_wins = false;
  // Lines that theirs only deleted, some of them not blank, stay as ours has
  // them.
  bool keep_their_deletions = false;
};

struct LineMerge {
  std::string merged;  // meaningful when `conflicts` is empty
  // 1-based first and last lines, in ours, of each region both changed.
  std::vector<std::pair<std::size_t, std::size_t>> conflicts;
};

LineMerge merge_lines(const std::vector<std::string_view>& base, const MergeSide& ours,
                      const MergeSide& theirs, LineMergeOptions options = {});

// Whether `theirs` already holds every change `ours` made to the base: what
// merging ours into it would leave it as it is.
bool holds_changes(const std::vector<std::string_view>& base, const MergeSide& ours,
                   const MergeSide& theirs);

// `text` with the line ends `model` uses throughout: every line ended by
// "\r\n" when all of the model's are, by "\n" alone when none is; as it is
// when the model mixes them or has no line end.
std::string with_line_ends_of(std::string_view text, std::string_view model);

}  // namespace pondrik
