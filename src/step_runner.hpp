#pragma once
// Running one step as a supervised child: its batches under one deadline, what
// it printed within its line limit, and how it ended, condensed into one
// StepOutcome.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "builtin_step.hpp"
#include "snapshot.hpp"
#include "steps.hpp"
#include "venv.hpp"
#include "warm_server.hpp"

namespace pondrik {

// All the run pipeline knows of running steps: the tools themselves in a run,
// a fake in the pipeline's tests.
class StepRunner {
 public:
  virtual ~StepRunner() = default;
  // Runs `step` on `files`. Never fails: every problem becomes part of the
  // outcome. The check phase calls it from several threads at once.
  virtual StepOutcome run(const Step& step, const std::vector<std::string>& files, Phase phase) = 0;
  // Runs built-in steps of one phase together, one outcome each in order;
  // fixers apply in the order given. By default one `run` after another.
  virtual std::vector<StepOutcome> run_builtins(const std::vector<BuiltinRun>& runs, Phase phase) {
    std::vector<StepOutcome> outcomes;
    outcomes.reserve(runs.size());
    for (const auto& r : runs) outcomes.push_back(run(*r.step, *r.files, phase));
    return outcomes;
  }
  // Before the first check starts: from here on, a check that ends and finds
  // some of `files` changed is named as having changed them.
  virtual void checks_starting(const std::vector<std::string>& files) { (void)files; }
  // The signal that asked the run to stop, or 0. A stop has already ended the
  // steps that were running.
  virtual int stop_requested() const = 0;
};

// Steps as children of ours, run in `root` with the tools' environment.
// `clock_file` is what the snapshots that name a fixer's rewrites stamp (see
// snapshot.hpp); empty: none.
class ToolRunner final : public StepRunner {
 public:
  ToolRunner(std::string root, ToolEnv env, std::string clock_file = {})
      : root_(std::move(root)),
        env_(std::move(env)),
        clock_file_(std::move(clock_file)),
        facts_(root_) {}
  StepOutcome run(const Step& step, const std::vector<std::string>& files, Phase phase) override;
  // In one pass over the files, inside pondrik.
  std::vector<StepOutcome> run_builtins(const std::vector<BuiltinRun>& runs, Phase phase) override;
  void checks_starting(const std::vector<std::string>& files) override;
  int stop_requested() const override;
  // The run's files HEAD does not have, known before any step starts.
  void added_files(std::vector<std::string> paths) { facts_.preset_added(std::move(paths)); }
  // The run's files read once, shared with the look for binary files.
  void file_bytes(FileBytes* bytes) { facts_.use(bytes); }
  // Each project's tools' environment, by directory; a project not named
  // here runs with the one given at construction.
  void project_envs(std::map<std::string, ToolEnv> envs) { envs_ = std::move(envs); }
  // Serves the Python tools among `steps` from servers that keep them
  // imported, whose sockets live in `common_dir`; unless PONDRIK_WARM says
  // not to, or pondrik was installed without the server program.
  void keep_warm(const std::string& common_dir, std::vector<Step> steps);

 private:
  const ToolEnv& env_for(const Step& step) const;

  std::string root_;
  ToolEnv env_;
  std::map<std::string, ToolEnv> envs_;
  std::string clock_file_;
  std::unique_ptr<WarmClient> warm_;
  CommitFactsReader facts_;  // what the built-ins ask of the repository, read once
  // The files as the last fixer left them: the next fixer, given the same
  // files right after, starts from there instead of looking again. Fixers
  // run one at a time, so only one thread ever touches it.
  std::optional<Snapshot> last_fixed_;
  // The files as the checks found them, as the last check to end left them,
  // and those a check was already named for. Checks end on several threads.
  std::mutex checked_mutex_;
  std::optional<Snapshot> before_checks_;
  std::optional<Snapshot> last_checked_;
  std::set<std::string> claimed_;
};

// Runs `step` in `root` (in its project's directory there, given paths
// relative to it); never fails: every problem becomes part of the outcome.
// A built-in is run in-process, asking `facts` (a reader of its own when
// none is given). A Python tool runs served by `warm` where it can be.
StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase,
                     CommitFactsReader* facts = nullptr, WarmClient* warm = nullptr);

// A tool's output with the paths it printed relative to its project's
// directory `dir` made relative to the top: a line that begins with one of
// `given` (as the tool was given it) followed by a colon.
std::string paths_from_top(std::string_view output, std::string_view dir,
                           const std::vector<std::string>& given);

// `text`, which has `lines` lines of which only the first ones may be present
// (a capture stops keeping past the limit), cut to its first `max_lines` lines
// followed by a note of how many were dropped; unchanged, byte for byte, when
// it has no more lines than that.
std::string truncate_counted(std::string text, std::uint64_t lines, std::uint64_t max_lines);

// `now` plus `timeout`, saturated at the clock's end so that a huge limit never
// overflows into the past and kills the step early.
std::chrono::steady_clock::time_point deadline_after(std::chrono::steady_clock::time_point now,
                                                     std::chrono::seconds timeout);

}  // namespace pondrik
