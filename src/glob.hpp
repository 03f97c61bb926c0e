#pragma once
// Glob patterns over repository-relative paths, as `exclude` lists use them.

#include <string>
#include <string_view>
#include <vector>

namespace pondrik {

// Whether `pattern` names `path` (a path relative to the repository root, `/`
// between its parts), with the rules of a .gitignore line:
// - `*` matches any run of characters but `/`, `?` one character but `/`,
//   `[abc]`, `[a-z]` and `[!a-z]` (or `[^a-z]`) one character of a class,
//   and `\` takes the next character literally;
// - `**` as a whole part matches any number of directories, none included:
//   `**/x.py`, `a/**/b.py`, `tests/fixtures/**`;
// - a pattern without `/` (other than a trailing one) matches a name at any
//   depth, one with `/` is anchored at the root (a leading `/` just anchors);
// - a pattern naming a directory names everything below it, and a trailing `/`
//   matches directories only.
bool glob_matches(std::string_view pattern, std::string_view path);

// Whether any of `patterns` matches `path`.
bool is_excluded(const std::vector<std::string>& patterns, std::string_view path);

}  // namespace pondrik
