// The timing-log reader: the line splitter (whole text and file read in small
// pieces must agree), and the row reader (it reads what a general JSON library
// reads, to the same values; a row read writes back to the same row).

#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "../tests/unit/log_rows.hpp"
#include "fuzz.hpp"
#include "text.hpp"
#include "timing_log.hpp"

std::span<const std::string_view> fuzz_tokens() {
  static constexpr std::string_view TOKENS[] = {
      "{\"ts\":\"2026-12-17T04:36:08Z\",",
      "\"repo\":",
      "\"head\":\"abc\",",
      "\"files\":",
      "\"total_ms\":",
      "\"venv_auto_activated\":",
      "\"steps\":[",
      "{\"name\":\"ruff check\",",
      "\"phase\":\"check\",",
      "\"ms\":",
      "\"exit\":",
      "\"timed_out\":false}",
      "]}",
      "\n",
      "\r\n",
      "true",
      "false",
      "null",
      "-1",
      "1e3",
      "18446744073709551615",
      "2147483648",
      "\\u0000",
      "\\ud83d\\ude00",
      "\\\"",
      "\\\\",
      "\\n",
      " ",
      ",",
      ":",
      ", ",
      "\": ",
      "\t",
      "\"t\\u0073\":",
      "[[",
      "{}",
      "é",
  };
  return TOKENS;
}

namespace {

std::string scratch_file() {
  const char* dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/pondrik-fuzz-log-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd >= 0) ::close(fd);
  return path;
}

void write_all(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the reader's piece size, so pieces split lines, "\r\n"
  // pairs and multi-byte code points at every offset.
  const std::size_t chunk = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> whole;
  pondrik::for_each_log_line(text, [&](std::string_view line) { whole.emplace_back(line); });

  static const std::string path = scratch_file();
  write_all(path, text);
  std::vector<std::string> pieces;
  auto read = pondrik::read_log_lines(
      path, [&](std::string_view line) { pieces.emplace_back(line); }, chunk);
  if (pondrik::is_valid_utf8(text)) {
    fuzz_check(read.has_value(), "a UTF-8 log reads");
    fuzz_check(pieces == whole, "reading in pieces finds the same lines");
  } else {
    fuzz_check(!read.has_value(), "a log that is not UTF-8 is refused");
  }

  for (const auto& line : whole) {
    auto record = pondrik::parse_run_record(line);
    const auto reference = pondrik::library::read(line);
    if (record) {
      fuzz_check(record == reference.row, "a row reads as a JSON library reads it");
    } else {
      fuzz_check(!reference.row || reference.repeated_keys,
                 "a row a JSON library reads is refused only for a repeated key");
    }
    if (!record) continue;
    auto row = pondrik::format_run_record(*record);
    if (!row) continue;
    std::string_view written = *row;
    if (written.ends_with('\n')) written.remove_suffix(1);
    fuzz_check(pondrik::parse_run_record(written) == record, "a read row writes back the same");
  }
  return 0;
}
