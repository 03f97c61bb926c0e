// The timestamp reader on any text, and the round trip of what it reads.

#include <cstring>
#include <string_view>

#include "clock.hpp"
#include "fuzz.hpp"

std::span<const std::string_view> fuzz_tokens() {
  static constexpr std::string_view TOKENS[] = {
      "2026-12-17T04:36:08Z",
      "1970-01-01T00:00:00Z",
      "9999-12-31T23:59:59Z",
      "-",
      "T",
      ":",
      "Z",
      "+",
      "0000",
      "02-29",
      "12-31",
      "24:00:00",
      "60",
      "\0",
      "é",
  };
  return TOKENS;
}

namespace {
// Formatting writes four-digit years, so reading back is exact up to the end of 9999.
constexpr std::int64_t LAST_FOUR_DIGIT_SECOND = 253402300799;  // 9999-12-31T23:59:59Z
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto seconds = pondrik::parse_timestamp(text);
      seconds && *seconds >= 0 && *seconds <= LAST_FOUR_DIGIT_SECOND) {
    const auto again = pondrik::parse_timestamp(pondrik::format_timestamp(*seconds));
    fuzz_check(again == seconds, "a read timestamp formats and reads back the same");
  }
  // The first eight bytes as seconds: formatting and reading back agree.
  if (size >= 8) {
    std::int64_t raw;
    std::memcpy(&raw, data, sizeof raw);
    const std::int64_t seconds = raw < 0 ? -(raw + 1) : raw;
    if (seconds <= LAST_FOUR_DIGIT_SECOND) {
      fuzz_check(pondrik::parse_timestamp(pondrik::format_timestamp(seconds)) == seconds,
                 "a formatted timestamp reads back the same");
    }
  }
  return 0;
}
