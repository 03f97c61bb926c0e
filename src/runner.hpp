#pragma once
// Running one step as a supervised child, and the hook run built on it.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "git.hpp"
#include "output.hpp"
#include "steps.hpp"
#include "timing_log.hpp"
#include "venv.hpp"

namespace pondrik {

class Progress;
class StepMemory;

// Runs `step` in `root`; never fails: every problem becomes part of the outcome.
StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase);

// `text` cut to its first `max_lines` lines followed by a note of how many were
// dropped; unchanged, byte for byte, when it has no more lines than that.
std::string truncate_output(std::string text, std::uint64_t max_lines);
// The same for a text of `lines` lines of which only the first ones may be
// present: a capture that stopped keeping past the limit.
std::string truncate_counted(std::string text, std::uint64_t lines, std::uint64_t max_lines);

// `now` plus `timeout`, saturated at the clock's end so that a huge limit never
// overflows into the past and kills the step early.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds timeout);

// The hook run: configuration, guard, staged files, fixers and re-staging,
// parallel checks, the timing-log row, then the verdict or the report.
// `use_cache` false: every step runs, none answered from memory.
Result<int> run_hook(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                     Output& out, bool use_cache = true);

// A step whose exclude patterns leave it none of the files (and that takes
// files) does not run and has no outcome. `progress`, when given, is told
// which steps are running; `memory`, when given, answers the steps whose
// success on the same input it remembers, and remembers new successes.
std::vector<StepOutcome> run_fixers(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress = nullptr, StepMemory* memory = nullptr);
std::vector<StepOutcome> run_checks(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress = nullptr, StepMemory* memory = nullptr);

// `pondrik run --all-files`: fixers then checks over every tracked Python file,
// the index never touched. Exit status 1 when a check fails or a fixer changed
// a file, so that CI catches unformatted code.
Result<int> run_all_files(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                          Output& out);

// The run's row for the timing log, without what the caller adds: the time, the
// repository tag and HEAD.
RunRecord build_run_record(const std::vector<StepOutcome>& outcomes, std::uint64_t files,
                           std::chrono::nanoseconds total, bool venv_auto_activated);

bool is_failing(const StepOutcome& outcome);
// Names the fixers that rewrote files, and how many, and says nothing of
// those that changed nothing.
std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                         std::string_view venv_shown = ".venv");
// "a.py, b.py and c.py", or as many names as fit in `width` and "and 120 more".
std::string file_list_text(const std::vector<std::string>& files, std::size_t width);
// With `colour`, the headers are bold red.
std::string failure_report(const std::vector<const StepOutcome*>& failing, bool colour = false);

}  // namespace pondrik
