/*
 * Works out where the log is written and whether its rows need a tag naming the repository.
 * `locate_log` fetches the home directory from the environment; `resolve_log_path` does the rest
 * from its arguments alone, expanding "~", anchoring a relative path at the root, and comparing
 * the result with the repository's directories.
 */
#include "log_location.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "files.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// The usual joining rule: an absolute `rest` replaces `base`.
std::string join_or_replace(std::string_view base, std::string_view rest) {
  if (rest.starts_with('/')) return std::string(rest);
  return join_path(base, rest);
}

// Works on the text alone and does not look up symbolic links: "/a/b/../c" becomes "/a/c". A ".."
// with no name before it to cancel is kept.
std::string normalise(std::string_view path) {
  const PathParts c = path_parts(path);
  std::vector<std::string_view> kept;
  for (const std::string_view name : c.names) {
    if (name == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(name);
    }
  }
  std::string out = c.absolute ? "/" : "";
  for (const std::string_view name : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

}  // namespace

LogLocation resolve_log_path(const std::string& root, const std::string& git_common_dir,
                             const std::optional<std::string>& log,
                             const std::optional<std::string>& home) {
  std::string value = log ? *log : join_path(git_common_dir, DEFAULT_LOG_NAME);
  // Without a home directory "~" is an ordinary name and ends up under the root.
  if (home) {
    if (value == "~") {
      value = *home;
    } else if (value.starts_with("~/")) {
      value = join_or_replace(*home, std::string_view(value).substr(2));
    }
  }
  if (!value.starts_with('/')) value = join_path(root, value);

  // Normalised before the comparison below, so a path that leaves the root through ".." is not
  // counted as inside it.
  LogLocation location{normalise(value), std::nullopt};
  const PathParts root_parts = path_parts(root);
  const PathParts in_log = path_parts(location.path);
  // Whole names are compared, not characters, so "/work/app2" is not under "/work/app".
  const auto under = [&](const PathParts& dir) {
    return dir.absolute == in_log.absolute && dir.names.size() <= in_log.names.size() &&
           std::equal(dir.names.begin(), dir.names.end(), in_log.names.begin());
  };
  // A linked worktree's git directory lies outside its work tree but is still
  // the same repository's: rows written there carry no tag either.
  const bool inside = under(root_parts) ||
                      (!git_common_dir.empty() && under(path_parts(normalise(git_common_dir))));
  // A root such as "/" has no last name, and ".." names no directory, so neither gives a tag.
  if (!inside && !root_parts.names.empty() && root_parts.names.back() != "..") {
    location.repo_tag = utf8_lossy(root_parts.names.back());
  }
  return location;
}

LogLocation locate_log(const std::string& root, const std::string& git_common_dir,
                       const std::optional<std::string>& log) {
  const char* home = std::getenv("HOME");
  return resolve_log_path(root, git_common_dir, log,
                          home ? std::optional<std::string>(home) : std::nullopt);
}

}  // namespace pondrik
