#pragma once
// The run pipeline that every kind of run goes through: the work tree made
// ready, the fixers one after another, their work kept, the checks all at once,
// the work tree settled, the timing row, then the verdict or the report, with
// a stop honoured between any two of them. The kinds of run differ only in
// their WorkTree.

#include <chrono>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "git.hpp"
#include "output.hpp"
#include "run_record.hpp"
#include "step_runner.hpp"
#include "steps.hpp"
#include "venv.hpp"
#include "work_tree.hpp"

namespace pondrik {

class Progress;
class StepMemory;

// Where a run's texts and its row go: standard output, standard error and the
// timing log in a run, strings in the pipeline's tests.
class RunSink {
 public:
  virtual ~RunSink() = default;
  // The verdict line, newline included.
  virtual Result<void> verdict(std::string_view text) = 0;
  // Notes and reports, each one whole.
  virtual void note(std::string_view text) = 0;
  // The run's row, without the time, the repository tag and HEAD.
  virtual void row(RunRecord record) = 0;
  // Whether the notes may be coloured.
  virtual bool colour() const = 0;
  // The hook the verdict names the run by.
  virtual std::string_view hook() const { return "pre-commit"; }
};

// A step whose exclude patterns leave it none of the files (and that takes
// files) does not run and has no outcome. `progress`, when given, is told
// which steps are running; `memory`, when given, answers the steps whose
// success on the same input it remembers, and remembers new successes. After a
// stop no further fixer starts.
// `facts`, when given, tells which files are binary or executable, for the
// steps that select by it. With `fail_fast`, no fixer starts after one that
// did not succeed.
std::vector<StepOutcome> run_fixers(StepRunner& runner, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files,
                                    Progress* progress = nullptr, StepMemory* memory = nullptr,
                                    FileFacts* facts = nullptr, bool fail_fast = false);
// Every check starts before any is waited for; the outcomes keep list order.
std::vector<StepOutcome> run_checks(StepRunner& runner, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files,
                                    Progress* progress = nullptr, StepMemory* memory = nullptr,
                                    FileFacts* facts = nullptr);

// From a prepared run to its end: exit status 0 or 1, 128 + the signal after a
// stop, or an error. `started` is the run's start, for the verdict's total.
Result<int> run_phases(std::chrono::steady_clock::time_point started, const Config& config,
                       const ToolEnv& env, WorkTree& tree, StepRunner& runner, RunSink& sink,
                       StepMemory* memory = nullptr, FileFacts* facts = nullptr);

// What `pondrik run` is asked to run on, and which of the steps.
struct RunRequest {
  enum class Scope {
    Staged,    // a commit's: the staged Python files, the fixers' work staged
    AllFiles,  // every tracked Python file
    Files,     // the Python files among `paths`
    Range,     // the Python files changed from `from_ref` to `to_ref`
    Message,   // a commit message: the file `paths` names
    Push,      // the files of each range a push sends, as git's pre-push hook reads them
  };
  Scope scope = Scope::Staged;
  std::vector<std::string> paths;  // as given, taken from the current directory
  std::string from_ref, to_ref;
  std::vector<std::string> steps;  // only these, when any is named
  bool no_cache = false;           // every step runs, none answered from memory
  // Which hook's steps run: a commit's (also every run by hand), its
  // message's, or a push's.
  Stage stage = Stage::PreCommit;
  // Where a run by hand started (absolute): inside a project below the top,
  // the run covers that project alone. Empty: every project.
  std::string start{};
};

// One `pondrik run`. A scope other than Staged never touches the index, and
// its exit status is 1 when a check fails or a fixer changed a file, so that
// CI catches unformatted code.
Result<int> run_request(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                        const RunRequest& request, Output& out);

}  // namespace pondrik
