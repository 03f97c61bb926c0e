#include "glob.hpp"

#include "text.hpp"

namespace pondrik {
namespace {

// The class at the start of `pattern` (just after its `[`): whether it holds
// `c`, and its length up to and including the closing `]`. Zero length means
// the `[` opens no class and stands for itself.
struct ClassMatch {
  bool holds = false;
  std::size_t length = 0;
};

ClassMatch match_class(std::string_view pattern, char c) {
  std::size_t i = 0;
  const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
  if (negated) ++i;
  bool holds = false;
  bool first = true;
  while (i < pattern.size() && (pattern[i] != ']' || first)) {
    first = false;
    char low = pattern[i];
    if (low == '\\' && i + 1 < pattern.size()) low = pattern[++i];
    char high = low;
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      high = pattern[i + 2];
      if (high == '\\' && i + 3 < pattern.size()) high = pattern[++i + 2];
      i += 2;
    }
    if (low <= c && c <= high) holds = true;
    ++i;
  }
  if (i >= pattern.size()) return {};
  return {holds != negated, i + 1};
}

// Matches one pattern element at `p` against the character `c`; returns the
// element's length, or zero when it does not match.
std::size_t match_one(std::string_view pattern, std::size_t p, char c) {
  const char e = pattern[p];
  if (e == '?') return 1;
  if (e == '[') {
    const ClassMatch m = match_class(pattern.substr(p + 1), c);
    if (m.length) return m.holds ? m.length + 1 : 0;
  }
  if (e == '\\' && p + 1 < pattern.size()) return pattern[p + 1] == c ? 2 : 0;
  return e == c ? 1 : 0;
}

// One part of a path (no `/` in either) against one part of the pattern. The
// usual wildcard walk: on a mismatch, let the last `*` swallow one character
// more. Every other element matches exactly one character, which makes this
// walk exact and keeps it linear in practice.
bool part_matches(std::string_view pattern, std::string_view name) {
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      while (p < pattern.size() && pattern[p] == '*') ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    if (p < pattern.size()) {
      if (const std::size_t len = match_one(pattern, p, name[n])) {
        p += len;
        ++n;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// The same walk one level up, over the first `count` parts of the path: `**`
// is the star, a path part the character.
bool parts_match(const std::vector<std::string_view>& pattern,
                 const std::vector<std::string_view>& path, std::size_t count) {
  std::size_t p = 0, n = 0;
  std::size_t star_p = std::string_view::npos, star_n = 0;
  while (n < count) {
    if (p < pattern.size() && pattern[p] == "**") {
      while (p < pattern.size() && pattern[p] == "**") ++p;
      star_p = p;
      star_n = n;
      continue;
    }
    if (p < pattern.size() && part_matches(pattern[p], path[n])) {
      ++p;
      ++n;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    p = star_p;
    n = ++star_n;
  }
  while (p < pattern.size() && pattern[p] == "**") ++p;
  return p == pattern.size();
}

}  // namespace

bool glob_matches(std::string_view pattern, std::string_view path) {
  if (pattern.empty() || path.empty()) return false;
  // A slash anywhere but at the end ties the pattern to the root.
  const bool anchored = pattern.substr(0, pattern.size() - 1).find('/') != std::string_view::npos;
  // `dir/` and `dir/**` both name what is below the directory, not a file.
  bool directory_only = false;
  if (pattern.ends_with("/**")) {
    pattern.remove_suffix(3);
    directory_only = true;
  } else if (pattern.ends_with('/')) {
    pattern.remove_suffix(1);
    directory_only = true;
  }
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  if (pattern.empty()) return false;

  if (!anchored) {
    // Any part will do, the file's own name too unless only directories are
    // named: looked at in place, as most patterns are of this kind.
    for (std::size_t start = 0;;) {
      const std::size_t slash = path.find('/', start);
      if (slash == std::string_view::npos)
        return !directory_only && part_matches(pattern, path.substr(start));
      if (part_matches(pattern, path.substr(start, slash - start))) return true;
      start = slash + 1;
    }
  }
  const auto parts = split(path, '/');
  // The path is a file: its directories are all its parts but the last.
  const std::size_t end = directory_only ? parts.size() - 1 : parts.size();
  // The pattern names the file itself or one of the directories holding it.
  const auto pattern_parts = split(pattern, '/');
  for (std::size_t count = 1; count <= end; ++count) {
    if (parts_match(pattern_parts, parts, count)) return true;
  }
  return false;
}

bool is_excluded(const std::vector<std::string>& patterns, std::string_view path) {
  for (const auto& pattern : patterns) {
    if (glob_matches(pattern, path)) return true;
  }
  return false;
}

}  // namespace pondrik
