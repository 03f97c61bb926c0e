#pragma once
// One row of the timing log: a run and its steps, the one table of their
// fields, the one-line JSON form the writer puts down, and the one reader for
// any row a person, another tool or an older version may have left.

#include <array>
#include <cstdint>
#include <functional>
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
  // The step's project directory; empty for the top's, as every older row's.
  std::string project{};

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
  // What the run was given when it was not a commit ("all-files", "files",
  // "range", "steps"); empty for a commit's run, as every older row is.
  std::string kind{};
  // How many steps were answered from memory instead of run; a run whose
  // steps were all answered so has an empty `steps`.
  std::uint64_t cached = 0;

  bool operator==(const RunRecord&) const = default;
};

enum class Field : std::uint8_t {
  Ts,
  Repo,
  Head,
  Files,
  TotalMs,
  VenvAutoActivated,
  Steps,
  Name,
  Phase,
  Ms,
  Exit,
  TimedOut,
  Kind,
  Cached,
  Project,
};

struct FieldRule {
  Field field;
  std::string_view key;
  // A row without a required field is no row. The others are written only
  // when they hold something (`repo` a tag, `timed_out` true, `kind` a kind,
  // `cached` a count above zero, `project` a directory),
  // read as nothing
  // when absent, and may be left out at the end of a record's array form.
  bool required;
};

// The fields of a run and of a step, in the order the writer puts them down,
// which is also the order of the values in a record's array form.
// `kind` and then `cached` came last, after rows without them were written:
// in last place the older rows' array form still reads.
inline constexpr std::array<FieldRule, 9> RUN_FIELDS{{
    {Field::Ts, "ts", true},
    {Field::Repo, "repo", false},
    {Field::Head, "head", true},
    {Field::Files, "files", true},
    {Field::TotalMs, "total_ms", true},
    {Field::VenvAutoActivated, "venv_auto_activated", true},
    {Field::Steps, "steps", true},
    {Field::Kind, "kind", false},
    {Field::Cached, "cached", false},
}};
// `project` came last among a step's fields for the same reason.
inline constexpr std::array<FieldRule, 6> STEP_FIELDS{{
    {Field::Name, "name", true},
    {Field::Phase, "phase", true},
    {Field::Ms, "ms", true},
    {Field::Exit, "exit", true},
    {Field::TimedOut, "timed_out", false},
    {Field::Project, "project", false},
}};

// `text` as a JSON string with minimal escaping: only the quotation mark, the
// backslash and the controls are escaped; everything else is copied as is.
void append_json_string(std::string& out, std::string_view text);

// The row as one line of compact JSON, keys in field order, newline included.
Result<std::string> format_run_record(const RunRecord& record);

// Asked with each text field of the run (`ts`, `repo`, `head`) as soon as it
// is read: false means the row is of no use to the caller, and reading stops.
using KeepRow = std::function<bool(Field, std::string_view)>;

// One row, or nothing when the line is not exactly one well-formed record in
// any valid JSON layout, or when `keep` turned it down.
std::optional<RunRecord> parse_run_record(std::string_view line, const KeepRow& keep = {});

}  // namespace pondrik
