#pragma once
// The timing log: one JSON line per hook run, appended without a lock by every
// run and read back tolerantly by stats.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "runner.hpp"

namespace pondrik {

inline constexpr std::string_view DEFAULT_LOG_PATH = ".git/hook-timings.jsonl";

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

struct LogLocation {
  std::string path;                     // absolute, lexically normalised
  std::optional<std::string> repo_tag;  // only when the log lies outside the repository
};

// Where the log of the repository at `root` lives, given the configured `log`
// and the value of HOME. Touches neither the file system nor the environment.
LogLocation resolve_log_path(const std::string& root, const std::optional<std::string>& log,
                             const std::optional<std::string>& home);

// `text` as a JSON string with minimal escaping: only the quotation mark, the
// backslash and the controls are escaped; everything else is copied as is.
void append_json_string(std::string& out, std::string_view text);

// The row as one line of compact JSON, keys in field order, newline included.
Result<std::string> format_run_record(const RunRecord& record);

// Appends one whole line to the log with a single append-mode write, creating
// the log's directory first, so concurrent runs never interleave their rows.
Result<void> append_log_line(const std::string& path, std::string_view line);

// Builds the run's row and appends it. Never fails: a log that cannot be written
// costs one warning line on standard error. `head`, when known, spares a git call.
void append_run_record(const std::string& root, const Config& config, std::uint64_t files,
                       const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                       std::chrono::nanoseconds total,
                       const std::optional<std::string>& head = std::nullopt);

// Calls `visit` with every line of `text`, without its "\n" or a "\r" before it.
// A last line without "\n" counts; the empty piece after a final "\n" does not.
template <class Visit>
void for_each_log_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    visit(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// Calls `visit` with every line of the log at `path`, in file order, as
// for_each_log_line would with the whole file. The file is read in pieces of
// about `chunk` bytes, so a log pooled over years never has to fit in memory.
// A missing log has no lines; any other failure, or bytes that are not UTF-8
// anywhere in the file, is "cannot read PATH" (lines seen before it was found
// are to be discarded by the caller).
Result<void> read_log_lines(const std::string& path,
                            const std::function<void(std::string_view)>& visit,
                            std::size_t chunk = std::size_t{1} << 20);

// One row, or nothing when the line is not exactly one well-formed record.
std::optional<RunRecord> parse_run_record(std::string_view line);
// The same answer without the shortcut for rows in the writer's own form.
std::optional<RunRecord> parse_run_record_in_full(std::string_view line);

// Every well-formed row of the log, in file order.
Result<std::vector<RunRecord>> load_run_records(const std::string& path);

}  // namespace pondrik
