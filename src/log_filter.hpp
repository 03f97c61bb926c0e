#pragma once
// The log-filter variable (PONDRIK_LOG): comma-separated directives, each a
// level or `target=level`, as tracing filters in other tools are written.

#include <optional>
#include <string_view>

#include <spdlog/common.h>

namespace pondrik {

// The level one word names, case-insensitively, or nothing.
std::optional<spdlog::level::level_enum> parse_level(std::string_view word);

// The level the filter `value` sets for pondrik's own messages: a directive
// for `pondrik` (or `pondrik::...`) wins over a bare level; a filter with no
// directive lets nothing through. Nothing when any directive is malformed, so
// the caller keeps its default.
std::optional<spdlog::level::level_enum> level_from_filter(std::string_view value);

}  // namespace pondrik
