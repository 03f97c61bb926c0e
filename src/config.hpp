#pragma once
// The four configuration layers: built-in registry, [tool.pondrik] in
// pyproject.toml, the personal .git/hooks.local.toml, and PONDRIK_SKIP.

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "steps.hpp"

namespace pondrik {

struct Config {
  std::vector<Step> fix;
  std::vector<Step> check;
  std::optional<std::string> log;  // exactly as configured
};

Result<Config> load_config(const std::string& root);

}  // namespace pondrik
