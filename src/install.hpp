#pragma once
// `pondrik install`: writes the committed hook shim and points git at it.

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

}  // namespace pondrik
