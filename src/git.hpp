#pragma once
// The only place that knows git's command lines.

#include <string>
#include <vector>

#include "error.hpp"

namespace pondrik {

struct GitOutput {
  int status = 0;       // raw wait status; always a normal exit with 0 here
  std::string stdout_;  // bytes
  std::string stderr_;  // bytes
};

// Runs `git ARGS...` in `cwd` with the program's environment.
Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args);

// The top of the work tree that contains `start`, as git prints it, trimmed.
Result<std::string> repo_root(const std::string& start);

// Staged .py and .pyi files (added, copied, modified or renamed), relative to the
// root, in git's order, as the raw bytes of their names.
Result<std::vector<std::string>> staged_python_files(const std::string& root);

// Tracked .py and .pyi files that are regular files in the index and present
// in the work tree, relative to the root, in git's order, as raw bytes: no
// symbolic link, no submodule, each name once even in a merge with conflicts.
Result<std::vector<std::string>> tracked_python_files(const std::string& root);

// `git add -- FILES...` in the root.
Result<void> restage(const std::string& root, const std::vector<std::string>& files);

// The short name of HEAD, or the empty string when git cannot give one.
std::string short_head(const std::string& root);

}  // namespace pondrik
