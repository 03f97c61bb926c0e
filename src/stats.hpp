#pragma once
// The stats command: per-step n / p50 / p95 / max over the timing log's
// recent rows, as an aligned table or a JSON document.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "output.hpp"
#include "timing_log.hpp"

namespace pondrik {

struct Stats {
  std::uint32_t days = 30;
  bool json = false;
  std::optional<std::string> repo;
  // Count the runs that were not a commit's (`run --all-files`, `--files`,
  // `--from-ref`, named steps) too; they are left out otherwise.
  bool all = false;
  // Count only the steps of this project (its directory from the top, `.`
  // or empty for the top), and only the runs it had a step in.
  std::optional<std::string> project{};
};

struct Summary {
  std::uint64_t n = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t max = 0;

  bool operator==(const Summary&) const = default;
};

struct StepSummary {
  std::string name;
  std::uint64_t n = 0;
  std::uint64_t p50 = 0;
  std::uint64_t p95 = 0;
  std::uint64_t max = 0;

  bool operator==(const StepSummary&) const = default;
};

struct Report {
  std::uint32_t days = 30;
  std::optional<std::string> repo;
  std::uint64_t runs = 0;
  // Runs whose every step was answered from memory: counted in `runs`, kept
  // out of `total`, whose percentiles are of runs that started a tool.
  std::uint64_t from_memory = 0;
  Summary total;
  std::vector<StepSummary> steps;  // p95 descending, then name bytes ascending

  bool operator==(const Report&) const = default;
};

// Nearest-rank percentiles: every value reported is one of the samples. Sorts
// the samples in place.
Summary summarise(std::vector<std::uint64_t>& samples);

// The oldest second a row may carry and still count.
std::int64_t window_cutoff(std::int64_t now, std::uint32_t days);

// Whether a row holding `text` in its run field `field` can still count: its
// timestamp parses to no earlier than `cutoff`, its repository is the one
// asked for. Other fields never rule a row out.
bool field_counts(Field field, std::string_view text, const std::optional<std::string>& repo,
                  std::int64_t cutoff);

// Whether a parsed row counts: every field of it does, a row without a
// repository never matches a repository asked for, and only a commit's run
// counts unless `every_kind`.
bool row_counts(const RunRecord& record, const std::optional<std::string>& repo,
                std::int64_t cutoff, bool every_kind = false);

// Collects the samples of counted rows and turns them into a report.
class Tally {
 public:
  Tally() = default;
  // Only `project`'s steps, and the runs it had one in.
  explicit Tally(std::optional<std::string> project);
  void add(const RunRecord& record);
  // Adds the row on `line` when it is well formed and counts.
  void add_line(std::string_view line, const std::optional<std::string>& repo, std::int64_t cutoff,
                bool every_kind = false);
  Report finish(std::uint32_t days, std::optional<std::string> repo);

 private:
  std::vector<std::uint64_t> totals_;
  std::uint64_t from_memory_ = 0;
  std::optional<std::string> project_;
  std::map<std::string, std::vector<std::uint64_t>, std::less<>> steps_;
};

// The report over the log at `path` as of `now` (Unix seconds); a missing log
// has no rows.
Result<Report> read_report(const std::string& path, const Stats& args, std::int64_t now);

std::string render_table(const Report& report);
std::string render_json(const Report& report);  // without the final newline

// Reads the log at `path` and prints the report through `out`.
Result<void> print_stats(const std::string& path, const Stats& args, std::int64_t now, Output& out);

// `pondrik stats` for the repository at `root` with its common git directory.
Result<void> stats_command(const std::string& root, const std::string& git_common_dir,
                           const Stats& args, Output& out);

}  // namespace pondrik
