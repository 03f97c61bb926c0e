/*
 * Checks the time helpers against fixed tables, round trips and limit values. Formatting and
 * parsing are each compared with known pairs, then run against each other from 1970 to the end of
 * year 9999. The day and date conversions get a round trip of their own, and the parser's table
 * also uses days_from_civil to work out some expected values, so a fault there can show in both
 * tests. The tests share no state and need no order.
 */
#include "clock.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <random>

namespace pondrik {
namespace {

// The rows sit on edges: the last second of a day, two leap days, and the step from year 9999 to
// 10000, where the year grows to five digits instead of being cut.
TEST(Clock, FormatsTimestamps) {
  const struct {
    std::int64_t t;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709208000, "2024-02-29T12:00:00Z"},
      {4102444799, "2099-12-31T23:59:59Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.t), c.text) << c.t;
}

// Fields are read at fixed byte positions, so other separators pass but a missing one spoils what
// follows. An offset is taken off the local time: 14:30 at +02:30 gives 12:00Z, while an offset
// hour of -1 adds 3600 seconds. Hours, minutes and seconds outside their usual range are summed,
// not refused.
TEST(Clock, ParsesLenientlyAndRefuses) {
  const std::optional<std::int64_t> none;
  const struct {
    const char* text;
    std::optional<std::int64_t> t;
  } cases[] = {
      {"2024-02-29T12:00:00Z", 1709208000},
      {"2024-02-29 12:00:00", 1709208000},
      {"2024-02-29T12:00:00.123456Z", 1709208000},
      {"2024-02-29T12:00:00.", 1709208000},
      {"2024-02-29T12:00:00.5", 1709208000},
      {"2024-02-29T14:30:00+02:30", 1709208000},
      {"2024-02-29T09:30:00-02:30", 1709208000},
      {"2024-02-29T14:30:00+02:30:99 trailing", 1709208000},
      {"2024-02-29T12:00:00Zanything", 1709208000},
      {"2024-02-29T12:00:00z", 1709208000},
      {"2024/02/29 12.00.00", 1709208000},
      {"2024-02-29T12:00:00+0200", none},
      {"2024-02-29T12:00:00 UTC", none},
      {"2024-02-29T12:00:00.12X", none},
      {"2024-13-01T00:00:00Z", none},
      {"2024-00-10T00:00:00Z", none},
      {"2024-01-00T00:00:00Z", none},
      {"2024-01-32T00:00:00Z", none},
      {"2023-02-31T00:00:00Z", 1677801600},  // counts on to 2023-03-03
      {"2024-02-29T12:00:0", none},          // 18 bytes
      {"2024-02-29T12:00:", none},
      {"", none},
      // Signs: any field may carry "+", month and day never "-".
      {"+024-02-29T12:00:00Z", days_from_civil(24, 2, 29) * 86400 + 43200},
      {"-001-01-01T00:00:00Z", days_from_civil(-1, 1, 1) * 86400},
      {"2024-+2-29T12:00:00Z", 1709208000},
      {"2024--2-29T12:00:00Z", none},
      {"2024-02--9T12:00:00Z", none},
      {"2024-02-29T-1:00:00Z", 1709208000 - 13 * 3600},
      {"2024-02-29T+1:00:00Z", 1709208000 - 11 * 3600},
      {"2024-02-29T99:99:99Z", 1709164800 + 99 * 3600 + 99 * 60 + 99},
      {"2024-02-29T12:00:00+-1:00", 1709208000 + 3600},
      {"2024-02-29T1 :00:00Z", none},
      {"2024-02-29T12:00:00+ab:00", none},
      {"+-24-02-29T12:00:00Z", none},
      {"2024-02-2912:00:00Z", none},  // the missing separator shifts every field
      // A multi-byte character at an unexamined position breaks a field boundary.
      {"2024\xC3\xA9"
       "02-29T12:00:00Z",
       none},
      {"2024-02-29T12:00:00\xC3\xA9", none},
      {"2024-02-29T12:00:00+02\xC3\xA9"
       "00",
       none},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_timestamp(c.text), c.t) << c.text;
}

TEST(Clock, ParseInvertsFormatOverTheWholeRange) {
  // The last second with a four-digit year. One second later the text has a fifth year digit,
  // which moves the later fields off the positions the parser reads.
  constexpr std::int64_t LAST = 253402300799;
  // Both sides of every midnight; one report is enough to show a fault.
  for (std::int64_t day = 0; day * 86400 <= LAST; ++day) {
    for (const std::int64_t t : {day * 86400, day * 86400 + 86399}) {
      if (parse_timestamp(format_timestamp(t)) != t) {
        FAIL() << t << " became " << format_timestamp(t);
      }
    }
  }
  // The fixed seed repeats the same draws on each run, and they reach times inside a day, which
  // the loop above does not.
  std::mt19937_64 random(12345);
  std::uniform_int_distribution<std::int64_t> pick(0, LAST);
  for (int i = 0; i < 200000; ++i) {
    const std::int64_t t = pick(random);
    if (parse_timestamp(format_timestamp(t)) != t) FAIL() << t << " became " << format_timestamp(t);
  }
}

TEST(Clock, CivilConversionsAgreeAcrossEras) {
  // 800000 days are about 2190 years, so the range runs from before year 0 to past year 4100.
  for (std::int64_t day = -800000; day <= 800000; day += 37) {
    const CivilDate date = civil_from_days(day);
    ASSERT_EQ(days_from_civil(date.year, date.month, date.day), day) << day;
  }
  // The round trip would still hold if both functions were wrong in the same way; this known date
  // ties them to the real calendar. 11016 * 86400 is 951782400, the leap day in the format table.
  const CivilDate leap = civil_from_days(11016);
  EXPECT_EQ(leap.year, 2000);
  EXPECT_EQ(leap.month, 2u);
  EXPECT_EQ(leap.day, 29u);
}

TEST(Clock, WholeMillisTruncatesAndSaturates) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(whole_millis(2, 999'999'999), 2999u);
  EXPECT_EQ(whole_millis(0, 1'000), 0u);
  EXPECT_EQ(whole_millis(MAX / 1000, 999'999'999), MAX);
  // The largest sum that still fits: MAX / 1000 * 1000 ends in 000 where MAX ends in 615, so 615
  // ms lands exactly on MAX and 999 ms must saturate.
  EXPECT_EQ(whole_millis(MAX / 1000, 615'000'000), MAX / 1000 * 1000 + 615);
  EXPECT_EQ(whole_millis(MAX / 1000 + 1, 0), MAX);
  EXPECT_EQ(whole_millis(MAX, 999'999'999), MAX);
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(2'999'600'000)), 2999u);
  EXPECT_EQ(whole_millis(std::chrono::microseconds(1)), 0u);
  // A negative duration becomes 0; a plain cast to unsigned would turn it into a huge number.
  EXPECT_EQ(whole_millis(std::chrono::nanoseconds(-5'000'000)), 0u);
}

TEST(Clock, NowIsAfterThisCodeWasWritten) {
  // Only a lower bound: zero or a count of seconds since boot falls below it. The machine's own
  // clock must be set for this to pass.
  EXPECT_GT(now_unix_seconds(), 1700000000);
}

}  // namespace
}  // namespace pondrik
