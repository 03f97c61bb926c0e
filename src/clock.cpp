/*
 * Turns Unix seconds into UTC timestamp text and back by integer arithmetic, and cuts durations
 * down to milliseconds. Formatting splits the seconds into a day number and a second of the day;
 * parsing reads fixed byte fields, rebuilds the day number and subtracts the zone offset. The two
 * calendar functions are inverses and share the same March-based years. No state is kept between
 * calls.
 */
#include "clock.hpp"

#include <time.h>

#include <limits>

#include <fmt/format.h>

namespace pondrik {

std::int64_t now_unix_seconds() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  // time_t is 64-bit here, so the cap at the signed maximum holds by its type.
  return static_cast<std::int64_t>(ts.tv_sec);
}

// Day 0 runs through as z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10: 1 January 1970.
CivilDate civil_from_days(std::int64_t days) {
  // Eras of 400 years (146097 days) counted from 0000-03-01, so the leap day
  // falls at the end of each year of the era.
  const std::int64_t z = days + 719468;
  // Division truncates toward zero, so negative days are shifted to round down: z = -1 gives era
  // -1 and doe 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the era's final day:
  // 146096 - 100 + 4 - 1 gives year 399, not 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year.
  return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// `day` must be at least 1, as the sum is unsigned. A day past the month's end runs on: 31
// February 2023 gives the number of 3 March.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  if (month <= 2) --year;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yoe = year - era * 400;
  const std::int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::string format_timestamp(std::int64_t unix_seconds) {
  const std::int64_t day = unix_seconds / 86400;
  const std::int64_t sod = unix_seconds - day * 86400;
  const CivilDate date = civil_from_days(day);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day,
                     sod / 3600, sod % 3600 / 60, sod % 60);
}

namespace {

bool is_continuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

// A byte range that starts and ends between characters, never inside one.
bool on_boundaries(std::string_view s, std::size_t begin, std::size_t end) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  return (begin >= s.size() || !is_continuation(at(begin))) &&
         (end >= s.size() || !is_continuation(at(end)));
}

// Reads s[begin, end) as a standard integer reader does: ASCII digits, the
// first of which may be replaced by a sign ("-" only where allowed).
std::optional<std::int64_t> read_field(std::string_view s, std::size_t begin, std::size_t end,
                                       bool allow_minus) {
  if (!on_boundaries(s, begin, end)) return std::nullopt;
  std::string_view field = s.substr(begin, end - begin);
  bool negative = false;
  // "+5" reads as 5 and "-5" as -5; a sign alone is refused below.
  if (!field.empty() && (field[0] == '+' || (allow_minus && field[0] == '-'))) {
    negative = field[0] == '-';
    field.remove_prefix(1);
  }
  if (field.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    // Callers pass at most four bytes, so this cannot overflow.
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// Seconds east of UTC given by the text after the seconds field.
std::optional<std::int64_t> suffix_offset(std::string_view suffix) {
  // A fraction of a second is dropped, not rounded.
  if (!suffix.empty() && suffix[0] == '.') {
    std::size_t i = 1;
    while (i < suffix.size() && suffix[i] >= '0' && suffix[i] <= '9') ++i;
    suffix.remove_prefix(i);
  }
  if (suffix.empty() || suffix[0] == 'Z' || suffix[0] == 'z') return 0;
  if (suffix[0] != '+' && suffix[0] != '-') return std::nullopt;
  // The form is "+hh:mm" with the byte between unread; "+0530" is too short.
  if (suffix.size() < 6) return std::nullopt;
  const auto hours = read_field(suffix, 1, 3, true);
  const auto minutes = read_field(suffix, 4, 6, true);
  if (!hours || !minutes) return std::nullopt;
  const std::int64_t offset = *hours * 3600 + *minutes * 60;
  return suffix[0] == '-' ? -offset : offset;
}

}  // namespace

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  if (text.size() < 19) return std::nullopt;
  const auto year = read_field(text, 0, 4, true);
  const auto month = read_field(text, 5, 7, false);
  const auto day = read_field(text, 8, 10, false);
  const auto hour = read_field(text, 11, 13, true);
  const auto minute = read_field(text, 14, 16, true);
  const auto second = read_field(text, 17, 19, true);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // Hours, minutes and seconds have no such range check: 24:00:00 comes out as the next midnight.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const auto offset = suffix_offset(text.substr(19));
  if (!offset) return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // Local time minus its offset is UTC: 12:00 at +02:00 is 10:00.
  return days * 86400 + *hour * 3600 + *minute * 60 + *second - *offset;
}

std::uint64_t whole_millis(std::uint64_t seconds, std::uint32_t nanoseconds) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t extra = nanoseconds / 1'000'000;
  // Tested by division before multiplying, since the product itself could wrap.
  if (seconds > (MAX - extra) / 1000) return MAX;
  return seconds * 1000 + extra;
}

std::uint64_t whole_millis(std::chrono::nanoseconds duration) {
  if (duration.count() <= 0) return 0;
  const auto ns = static_cast<std::uint64_t>(duration.count());
  return whole_millis(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

}  // namespace pondrik
