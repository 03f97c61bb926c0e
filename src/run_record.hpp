#pragma once
// One row of the timing log: a run and its steps, its one-line JSON form as the
// writer puts it down, and the tolerant reading of any row a person or an older
// version may have left.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pondrik {

struct StepRecord {
  std::string name;
  std::string phase;  // "fix" or "check" when written; any text when read
  std::uint64_t ms = 0;
  std::int32_t exit = 0;
  bool timed_out = false;

  bool operator==(const StepRecord&) const = default;
};

struct RunRecord {
  std::string ts;
  std::optional<std::string> repo;
  std::string head;
  std::uint64_t files = 0;
  std::uint64_t total_ms = 0;
  bool venv_auto_activated = false;
  std::vector<StepRecord> steps;

  bool operator==(const RunRecord&) const = default;
};

// `text` as a JSON string with minimal escaping: only the quotation mark, the
// backslash and the controls are escaped; everything else is copied as is.
void append_json_string(std::string& out, std::string_view text);

// The row as one line of compact JSON, keys in field order, newline included.
Result<std::string> format_run_record(const RunRecord& record);

// One row, or nothing when the line is not exactly one well-formed record.
std::optional<RunRecord> parse_run_record(std::string_view line);
// The same answer without the shortcut for rows in the writer's own form.
std::optional<RunRecord> parse_run_record_in_full(std::string_view line);

}  // namespace pondrik
