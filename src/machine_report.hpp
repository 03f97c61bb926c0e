#pragma once
// A run told to machines: one JSON document for agents, a SARIF 2.1.0 log for
// code-scanning uploads, and GitHub Actions' workflow commands with a Markdown
// step summary. Pure texts built from the run's outcomes; the pipeline prints
// them.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "findings.hpp"
#include "fixer_diff.hpp"
#include "steps.hpp"

namespace pondrik {

// How a step of the run ended, as the reports name it.
enum class StepEnding { Passed, Failed, TimedOut, CouldNotStart, Cached, Skipped };
std::string_view ending_name(StepEnding ending);
StepEnding ending_of(const StepOutcome& outcome);

struct StepReport {
  std::string name;
  Phase phase = Phase::Check;
  std::string project;  // relative to the top; empty for the top
  StepEnding ending = StepEnding::Skipped;
  bool blocking = false;  // this step alone keeps the run from passing
  std::uint64_t time_ms = 0;
  std::optional<std::int32_t> exit;  // the tool's exit code, when it exited
  std::vector<std::string> files_given;
  std::vector<std::string> files_rewritten;
  // Read from the output of a step whose output the report shows: a failing
  // check, a fixer that failed.
  std::vector<Finding> findings;
  std::vector<std::size_t> finding_lines;  // where each finding is in `output`, 0-based
  std::string output;
  // The program, when it was found on PATH outside the project's virtualenv.
  std::string outside_venv;
};

struct RunReport {
  std::string kind;  // "commit", "all-files", "files", "range", "steps", ...
  std::size_t files = 0;
  std::uint64_t time_ms = 0;
  int exit_status = 0;
  std::string verdict;  // the verdict line without its newline; empty when the run failed
  std::string report;   // what the human report says on standard error
  std::vector<StepReport> steps;
  std::vector<FixerDiff> diffs;
  // The files the fixers left changed in a run that stages nothing.
  std::vector<std::string> fixed;
};

// The steps of a run: every outcome in order, then each configured step that
// has none (its patterns left it no file, or a fixer failed with fail_fast)
// and each named by PONDRIK_SKIP, as skipped. `root` is the absolute top, to
// take absolute paths from. `outside_venv` maps a step's name to the program
// it found outside the virtualenv.
std::vector<StepReport> step_reports(const std::vector<StepOutcome>& outcomes,
                                     const std::vector<std::string>& configured,
                                     const std::vector<std::string>& skipped, std::string_view root,
                                     const std::map<std::string, std::string>& outside_venv = {});

// At most this many bytes of a step's output go into the JSON document, cut at
// a character; the full length is given beside it.
inline constexpr std::size_t JSON_OUTPUT_BYTES = 64 * 1024;

// One document on one line, ending in a newline.
std::string json_report(const RunReport& run);

// One SARIF 2.1.0 log, a run per step that ran, with results for its
// findings; paths as URIs relative to `%SRCROOT%`, which is `root`.
std::string sarif_report(const RunReport& run, std::string_view root);

// For GitHub Actions' log: each step that the report shows as a group, its
// findings as `::error` (`::warning`, `::notice`) commands in place of their
// lines, every other line as the tool printed it.
std::string github_commands(const RunReport& run);

// For $GITHUB_STEP_SUMMARY: the verdict or the blocked steps, then every
// finding as a row of one Markdown table (the log shows only the first ten
// annotations of a kind per step).
std::string github_summary(const RunReport& run);

// The `::error` command of one finding of `step`.
std::string github_command(const Finding& finding, std::string_view step);

}  // namespace pondrik
