#pragma once
// The only place that knows git's command lines.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"

namespace pondrik {

struct GitOutput {
  int status = 0;       // raw wait status; always a normal exit with 0 here
  std::string stdout_;  // bytes
  std::string stderr_;  // bytes
};

// What one git call is given beyond its arguments.
struct GitCall {
  std::string input;                                     // standard input (bytes); empty: /dev/null
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
};

// Runs `git ARGS...` in `cwd` with the program's environment.
Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args,
                          const GitCall& call = {});

// Where git keeps a work tree's data. In a linked worktree or a submodule the
// per-worktree git directory and the common one differ, and `.git` is a file.
struct RepoInfo {
  std::string root;        // top of the work tree
  std::string git_dir;     // per-worktree git directory (absolute)
  std::string common_dir;  // shared git directory (absolute)
  std::string head;        // short name of HEAD; empty before the first commit
};

// One `git rev-parse` for the work tree that contains `start`.
Result<RepoInfo> locate_repo(const std::string& start);

// The top of the work tree that contains `start`, as git prints it, trimmed.
Result<std::string> repo_root(const std::string& start);

// One staged entry of the index, as git reported it.
struct StagedFile {
  std::string path;       // relative to the root, raw bytes
  std::string mode;       // index mode, e.g. "100644"
  std::string object;     // index object name
  bool unstaged = false;  // the work tree differs from the index too
};

// The staged .py and .pyi regular files (added, copied, modified or renamed:
// never symbolic links or submodules), in git's order, each marked when it also
// has unstaged changes. One `git status` answers both.
Result<std::vector<StagedFile>> staged_files(const std::string& root);

// Parses `git status --porcelain=v2 -z` output; exposed for tests.
std::vector<StagedFile> parse_staged_status(std::string_view text);

// The staged Python files' names only.
Result<std::vector<std::string>> staged_python_files(const std::string& root);

// Tracked .py and .pyi files that are regular files in the index and present
// in the work tree, relative to the root, in git's order, as raw bytes: no
// symbolic link, no submodule, each name once even in a merge with conflicts.
Result<std::vector<std::string>> tracked_python_files(const std::string& root);

// Stores the work-tree content of `files` in the index. Paths are literal and
// .gitignore does not apply. `index_file`, when given, is the index to update
// instead of the one git would use.
Result<void> restage(const std::string& root, const std::vector<std::string>& files,
                     const std::string& index_file = {});

// Puts the given entries back into the index exactly.
Result<void> restore_index_entries(const std::string& root, const std::vector<StagedFile>& entries,
                                   const std::string& index_file = {});

// A binary patch of the unstaged changes (index to work tree) of `files`.
Result<std::string> unstaged_patch(const std::string& root, const std::vector<std::string>& files);

// Writes the index content of `files` over the work tree.
Result<void> checkout_from_index(const std::string& root, const std::vector<std::string>& files);

// Applies a patch file to the work tree, all or nothing. False when it does not
// apply; an error when git could not be run at all.
Result<bool> apply_patch(const std::string& root, const std::string& patch_path);

// The short name of HEAD, or the empty string when git cannot give one.
std::string short_head(const std::string& root);

}  // namespace pondrik
