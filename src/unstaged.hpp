#pragma once
// Setting aside the unstaged changes of the staged files while the hook's tools
// run, so they see exactly what will be committed, and putting them back.
//
// The changes are kept as a binary patch in the per-worktree git directory,
// written and flushed to disk before the work tree is touched, and deleted only
// once they are back in the work tree. A run that is killed leaves the patch
// behind; the next run puts it back before doing anything else.

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "files.hpp"
#include "git.hpp"

namespace pondrik {

inline constexpr const char* PATCH_NAME = "pondrik-unstaged.patch";

class SetAside {
 public:
  SetAside(SetAside&&) = default;
  SetAside& operator=(SetAside&&) = default;

  // Saves the unstaged changes of `files` and resets them in the work tree to
  // their staged content. Nothing when git sees no difference in content (a
  // file that only looks modified).
  static Result<std::optional<SetAside>> create(const RepoInfo& repo,
                                                const std::vector<std::string>& files);

  // Applies the saved changes to the work tree and deletes the patch. False,
  // with the patch kept and nothing changed, when they no longer apply.
  Result<bool> put_back();

  const std::string& patch_path() const { return path_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  SetAside() = default;
  std::string root_;
  std::string path_;
  std::vector<std::string> files_;
  Fd lock_;  // held for the whole run: a live run's patch is never recovered
};

// What the start of a run found of a patch left behind.
struct Recovery {
  bool blocked = false;
  std::string message;  // for a blocked run: what happened and the command to run
};

// Puts back the changes a killed run set aside, if any.
Result<Recovery> recover_set_aside(const RepoInfo& repo);

// The one command that applies a kept patch by hand.
std::string apply_command(const std::string& patch_path);

}  // namespace pondrik
