#pragma once
// A built-in step, run inside pondrik on files in the work tree: no process
// starts, and what it finds is reported as a tool's output would be, one
// `path:line: message` per line.

#include <string>
#include <vector>

#include "steps.hpp"

namespace pondrik {

// Runs `step` (whose `builtin` is set) on `files` below `root`. A fixer
// writes what it fixed back in the fix phase; in the check phase the same
// built-in only reports, since checks never write. Ends like a tool: exit 1
// with its findings as output when it found something it did not fix.
StepOutcome run_builtin_step(const std::string& root, const Step& step,
                             const std::vector<std::string>& files, Phase phase);

}  // namespace pondrik
