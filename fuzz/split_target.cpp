// The command splitter on any valid UTF-8 line.

#include <string_view>

#include "fuzz.hpp"
#include "split.hpp"
#include "text.hpp"

// Runs the splitter on one line and checks both results: a refusal must carry an empty cause list,
// and the words of an accepted line must each be valid UTF-8.
std::span<const std::string_view> fuzz_tokens() {
  // Static, because the returned span only points at this array and must outlive the call.
  static constexpr std::string_view TOKENS[] = {
      " ",      "\t",     "\n",     "'",      "\"",
      "''",     "\"\"",   "|",      ";",      "&&",
      "&",      "\\",     "\u3000", "\u00a0", "\u2028",
      "\u0085", "\u200b", "\ufeff", "é",      "ruff check --quiet",
      "--",     "$HOME",  "*.py",
  };
  return TOKENS;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (!pondrik::is_valid_utf8(line)) return 0;  // the splitter's precondition
  auto words = pondrik::split_command(line);
  if (!words) {
    fuzz_check(words.error().causes.empty(), "a splitting error has no cause");
    return 0;
  }
  // A cut inside a multi-byte character, such as the three bytes of U+3000, would fail here.
  for (const auto& word : *words) {
    fuzz_check(pondrik::is_valid_utf8(word), "every word is UTF-8");
  }
  return 0;
}
