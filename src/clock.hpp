#pragma once
// Wall-clock seconds as UTC timestamp text and back, and durations as whole
// milliseconds. Calendar arithmetic only: no time-zone database, never local time.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pondrik {

// The real-time clock in whole seconds since 1970-01-01T00:00:00Z; 0 for a
// clock set before 1970.
std::int64_t now_unix_seconds();

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// Day number (days since 1970-01-01) to a proleptic Gregorian date, and back.
CivilDate civil_from_days(std::int64_t days);
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

// `YYYY-MM-DDThh:mm:ssZ` for non-negative Unix seconds.
std::string format_timestamp(std::int64_t unix_seconds);

// Unix seconds from a timestamp text, read leniently by fixed byte positions;
// nothing when the text cannot be read.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Whole milliseconds, truncated; saturates at the largest unsigned 64-bit value.
std::uint64_t whole_millis(std::uint64_t seconds, std::uint32_t nanoseconds);
// A monotonic measurement; a negative one counts as zero.
std::uint64_t whole_millis(std::chrono::nanoseconds duration);

}  // namespace pondrik
