#pragma once
// What a run tells its user: the verdict line, the failure report, the notes
// about the work tree, and the run's row for the timing log. Pure texts; the
// pipeline prints them.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "run_record.hpp"
#include "steps.hpp"
#include "venv.hpp"
#include "work_tree.hpp"

namespace pondrik {

// Whether the outcome blocks the commit: a check that did not exit 0, and a
// fixer that could not start or was lost. A fixer that ended otherwise blocks
// nothing, whatever its exit.
bool is_failing(const StepOutcome& outcome);

// Names the fixers that rewrote files, and how many, and says nothing of
// those that changed nothing.
// How the verdict names the run and what it counts: a commit's hook over
// Python files by default.
struct VerdictWords {
  std::string_view hook = "pre-commit";
  std::string_view file = "py file";
};

std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                         std::string_view venv_shown = ".venv", VerdictWords words = {});

// With `colour`, the headers are bold red.
std::string failure_report(const std::vector<const StepOutcome*>& failing, bool colour = false);

// The note for staged files that no step can be given.
std::string left_out_text(const std::vector<std::string>& files);

// A stopped run's last lines: what became of the work tree, then the signal.
std::string stopped_text(int signal, const Abandoned& abandoned);

// How a run that went to its end ends.
struct RunEnd {
  int status = 0;
  std::string report;   // for standard error, written first; may be empty
  std::string verdict;  // for standard output, newline included; only with status 0
  // How much of `report` its steps' blocks take, at its start: what a report
  // that shows the steps its own way leaves out.
  std::size_t blocks = 0;
};

// Whether the report shows the step's output: it blocks, or it is a fixer
// that failed.
bool shown_in_report(const StepOutcome& outcome);
// `files` and `total` as the verdict shows them; with `colour`, the report's
// headers are bold red.
RunEnd run_end(const std::vector<StepOutcome>& outcomes, const Settled& settled, std::size_t files,
               std::chrono::nanoseconds total, const ToolEnv& env, bool colour,
               VerdictWords words = {});

// The run's row for the timing log, without what the caller adds: the time,
// the repository tag and HEAD.
RunRecord build_run_record(const std::vector<StepOutcome>& outcomes, std::uint64_t files,
                           std::chrono::nanoseconds total, bool venv_auto_activated);

}  // namespace pondrik
