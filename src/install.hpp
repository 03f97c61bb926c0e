#pragma once
// `pondrik install` writes the committed hook shim and points git at it;
// `pondrik uninstall` takes back what install did, and nothing else.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "output.hpp"

namespace pondrik {

// Run by git before each commit: the repository's own pondrik when it has one,
// else the first on PATH. `exec` so the hook's status is pondrik's.
inline constexpr std::string_view HOOK_SHIM =
    "#!/bin/sh\n"
    "root=$(git rev-parse --show-toplevel)\n"
    "[ -x \"$root/.venv/bin/pondrik\" ] && exec \"$root/.venv/bin/pondrik\" run\n"
    "exec pondrik run\n";

// Writes `root`/hooks/pre-commit (mode 0755) and sets core.hooksPath=hooks, then
// prints one line. Idempotent; nothing is undone when a later step fails.
Result<void> install_hook(const std::string& root, Output& out);

// What uninstall found at hooks/pre-commit.
enum class ShimFate {
  Removed,  // it was our shim, byte for byte, and is gone
  NotOurs,  // something else is there: the user's own hook, or our shim edited
  Absent,
};

struct UninstallReport {
  ShimFate shim = ShimFate::Absent;
  // The local core.hooksPath as found; unset by uninstall when it was `hooks`.
  std::optional<std::string> hooks_path;
};

// The one line uninstall prints: what it did, or what it left alone and why.
std::string uninstall_line(const UninstallReport& report);

// Removes `root`/hooks/pre-commit when it is exactly HOOK_SHIM and unsets the
// local core.hooksPath when it is `hooks`, then prints one line. Anything the
// user changed or set differently stays as it is, so running it twice is safe.
Result<void> uninstall_hook(const std::string& root, Output& out);

}  // namespace pondrik
