#pragma once
// Where a repository's timing log lives: the configured `log`, with `~` taken
// from HOME and a relative path taken from the repository root, and the tag a
// row carries when the log is shared with other repositories.

#include <optional>
#include <string>
#include <string_view>

namespace pondrik {

// The log when `log` is not configured: this name in the common git directory,
// so `.git/hook-timings.jsonl` in an ordinary repository.
inline constexpr std::string_view DEFAULT_LOG_NAME = "hook-timings.jsonl";

struct LogLocation {
  std::string path;                     // absolute, lexically normalised
  std::optional<std::string> repo_tag;  // only when the log lies outside the repository
};

// Where the log of the repository at `root` lives, given its common git
// directory (absolute), the configured `log` and the value of HOME. Touches
// neither the file system nor the environment.
LogLocation resolve_log_path(const std::string& root, const std::string& git_common_dir,
                             const std::optional<std::string>& log,
                             const std::optional<std::string>& home);

// The same, with HOME read from the environment: the one place that reads it,
// so the run that writes a row and stats that reads it agree on the file.
LogLocation locate_log(const std::string& root, const std::string& git_common_dir,
                       const std::optional<std::string>& log);

}  // namespace pondrik
