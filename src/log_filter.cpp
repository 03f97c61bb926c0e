/*
 * Reads a log filter and reduces it to one level: each directive is parsed in turn, and one bad
 * level word rejects the whole value.
 */
#include "log_filter.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include "text.hpp"

namespace pondrik {

std::optional<spdlog::level::level_enum> parse_level(std::string_view word) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> LEVELS[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off}};
  for (const auto& [name, level] : LEVELS) {
    // The sizes must match, so "warning" is not taken for "warn". Only the input is lowered, so
    // names in the table must be lower case.
    if (word.size() == name.size() &&
        std::equal(word.begin(), word.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return level;
  }
  return std::nullopt;
}

std::optional<spdlog::level::level_enum> level_from_filter(std::string_view value) {
  // No directive lets nothing through.
  std::optional<spdlog::level::level_enum> global, ours;
  for (const std::string_view directive : split(value, ',')) {
    if (directive.empty()) continue;
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      auto level = parse_level(directive);
      if (!level) return std::nullopt;
      global = level;
      continue;
    }
    const std::string_view target = directive.substr(0, eq);
    auto level = parse_level(directive.substr(eq + 1));
    if (target.empty() || !level) return std::nullopt;
    // Other targets must still be well formed but are otherwise ignored. A later matching
    // directive replaces an earlier one.
    if (target == "pondrik" || target.starts_with("pondrik::")) ours = level;
  }
  // Position does not matter here: "pondrik=warn,debug" and "debug,pondrik=warn" both give warn.
  if (ours) return ours;
  if (global) return global;
  return spdlog::level::off;
}

}  // namespace pondrik
