#pragma once
// Registry entries as written in TOML, and their resolution into runnable steps.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "error.hpp"

namespace pondrik {

// One resolved registry entry. It carries no phase: the list holding it does.
struct Step {
  std::string name;
  std::vector<std::string> argv;  // never empty
  bool pass_files = true;
  std::optional<std::chrono::seconds> timeout;
  std::optional<std::uint64_t> max_output_lines;
};

}  // namespace pondrik
