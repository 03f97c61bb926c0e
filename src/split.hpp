#pragma once
// Turning a configured command line into an argument vector without a shell.

#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pondrik {

// Splits `line` (valid UTF-8) into words: Unicode white space separates words,
// apostrophes and double quotes group them, and nothing escapes. Refuses `|`,
// `;` and `&&` anywhere, quoted or not, since only a shell could honour them.
// The error has one line and no cause.
Result<std::vector<std::string>> split_command(std::string_view line);

}  // namespace pondrik
