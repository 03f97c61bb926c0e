#pragma once
// Running one step as a supervised child, and the hook run built on it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "git.hpp"
#include "output.hpp"
#include "steps.hpp"

namespace pondrik {

enum class Phase { Fix, Check };
inline std::string_view phase_name(Phase p) {
  return p == Phase::Fix ? "fix" : "check";
}

// What every tool is given: built by the virtualenv guard.
struct ToolEnv {
  std::string path;                        // PATH for every tool (bytes)
  std::optional<std::string> virtual_env;  // VIRTUAL_ENV, when the guard set it
  bool venv_auto_activated = false;
};

struct StepOutcome {
  std::string name;
  std::string output;  // valid UTF-8, after truncation
  std::chrono::nanoseconds elapsed{0};
  std::int32_t exit = 0;
  Phase phase = Phase::Fix;
  bool timed_out = false;
};

// Runs `step` in `root`; never fails: every problem becomes part of the outcome.
StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase);

// `text` cut to its first `max_lines` lines followed by a note of how many were
// dropped; unchanged, byte for byte, when it has no more lines than that.
std::string truncate_output(std::string text, std::uint64_t max_lines);

// `now` plus `timeout`, saturated at the clock's end so that a huge limit never
// overflows into the past and kills the step early.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds timeout);

// The hook run: configuration, guard, staged files, fixers and re-staging,
// parallel checks, the timing-log row, then the verdict or the report.
Result<int> run_hook(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                     Output& out);

std::vector<StepOutcome> run_fixers(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env);
std::vector<StepOutcome> run_checks(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env);

bool is_failing(const StepOutcome& outcome);
std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated);
std::string failure_report(const std::vector<const StepOutcome*>& failing);

}  // namespace pondrik
