#pragma once
// `pondrik install` writes the committed hook shim and points git at it;
// `pondrik uninstall` takes back what install did, and nothing else.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "git.hpp"
#include "output.hpp"

namespace pondrik {

// Run by git before each commit. A personal pre-commit carried over by
// `install --keep-hooks` runs first; then this work tree's pondrik, a linked
// worktree's main one (beside the common git directory), or the one on PATH.
// `exec` so the hook's status is pondrik's. Committed, so kept to plain sh.
inline constexpr std::string_view HOOK_SHIM =
    "#!/bin/sh\n"
    "# pondrik: this work tree's .venv, else the main worktree's, else PATH\n"
    "root=$(git rev-parse --show-toplevel) || exit\n"
    "own=$root/hooks/pre-commit.local\n"
    "[ -x \"$own\" ] && { \"$own\" \"$@\" || exit; }\n"
    "bin=$root/.venv/bin/pondrik\n"
    "[ -x \"$bin\" ] ||\n"
    "  bin=$(git rev-parse --path-format=absolute --git-common-dir)/../.venv/bin/pondrik\n"
    "[ -x \"$bin\" ] || bin=$(command -v pondrik) || {\n"
    "  echo \"pondrik: not found in .venv/bin or on PATH;\" \\\n"
    "    \"install the project's dev dependencies into .venv, e.g. uv sync\" >&2\n"
    "  exit 1\n"
    "}\n"
    "exec \"$bin\" run\n";

// Shims that earlier versions wrote: uninstall still knows them as its own.
inline constexpr std::string_view EARLIER_HOOK_SHIMS[] = {
    "#!/bin/sh\n"
    "root=$(git rev-parse --show-toplevel)\n"
    "[ -x \"$root/.venv/bin/pondrik\" ] && exec \"$root/.venv/bin/pondrik\" run\n"
    "exec pondrik run\n",
};

// The shim for git's `hook`: the pre-commit one above, or the same with the
// hook's name for commit-msg and pre-push, which run that stage's steps.
std::string hook_shim(std::string_view hook);
// The hooks besides pre-commit that install wires when the steps use them.
inline constexpr std::string_view STAGE_HOOKS[] = {"commit-msg", "pre-push"};

// Whether `content` is the hook pre-commit's own installer writes.
bool is_pre_commit_framework_hook(std::string_view content);

// Whether `content` is a shim that some version of install wrote, unchanged.
bool is_pondrik_shim(std::string_view content);

// Where carried-over hooks are linked from: `hooks/<name>`, except that a
// pre-commit, commit-msg or pre-push of one's own becomes
// `hooks/<name>.local`, which the shim of that name runs.
std::string carried_link_name(std::string_view hook, const std::vector<std::string>& shimmed = {});

struct InstallOptions {
  bool keep_hooks = false;  // link the hooks core.hooksPath switches off into hooks/
  bool force = false;       // point core.hooksPath at hooks even when it points elsewhere
};

// Writes `root`/hooks/pre-commit (mode 0755) and sets core.hooksPath=hooks, then
// prints what it did. Hooks this switches off are named on standard error, or
// linked into hooks/ with `keep_hooks`. Refuses, before writing anything, to
// replace a core.hooksPath that points elsewhere unless `force` is set.
// Idempotent; nothing is undone when a later step fails.
Result<void> install_hook(const std::string& root, Output& out, const InstallOptions& options = {});

// Whether a sparse checkout in cone mode with these directories (as `git
// sparse-checkout list` prints them) checks out the files directly in `dir`.
bool in_sparse_cone(const std::vector<std::string>& cone, std::string_view dir);

// The links install carried over, as recorded in .git/info/exclude (which also
// keeps them out of `git status`), and that file with the record changed.
std::vector<std::string> carried_links(std::string_view exclude);
std::string with_carried_links(std::string_view exclude, const std::vector<std::string>& links);
std::string without_carried_links(std::string_view exclude);

// What uninstall found at hooks/pre-commit.
enum class ShimFate {
  Removed,    // it was our shim, untracked, and is gone
  Committed,  // our shim, but tracked: deleting it would delete it for everyone
  NotOurs,    // something else is there: the user's own hook, or our shim edited
  Absent,
};

struct UninstallReport {
  ShimFate shim = ShimFate::Absent;
  std::vector<std::string> unlinked{};  // carried-over links removed from hooks/
  // The local core.hooksPath as found; unset by uninstall when it was `hooks`.
  std::optional<std::string> hooks_path{};
  // The core.hooksPath that `install --force` replaced, set back instead.
  std::optional<std::string> restored{};
};

// What uninstall prints: what it did, or what it left alone and why.
std::string uninstall_text(const UninstallReport& report);

// Removes `root`/hooks/pre-commit when it is our shim and not committed, the
// links install carried over, and the local core.hooksPath when it is `hooks`
// (or sets back the one install replaced), then prints what it did. Anything
// the user changed or set differently stays as it is, so running it twice is
// safe.
Result<void> uninstall_hook(const std::string& root, Output& out);

// `pondrik uninstall`: first settles what a stopped commit set aside, under the
// run lock as every run does, since once the hook is gone no run would and the
// user's unstaged changes would stay hidden in the git directory; then
// uninstall_hook. A journal the user must settle (a file written since) still
// lets the hook go, and then fails as a refusal whose text says where the
// bytes are kept and how to put them back.
Result<void> uninstall_command(const RepoInfo& repo, Output& out);

}  // namespace pondrik
