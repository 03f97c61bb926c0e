#pragma once
// The run pipeline that every kind of run goes through: the work tree made
// ready, the fixers one after another, their work kept, the checks all at once,
// the work tree settled, the timing row, then the verdict or the report, with
// a stop honoured between any two of them. The kinds of run differ only in
// their WorkTree.

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "fixer_diff.hpp"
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
struct RunEnd;

// What a run that went to its end hands its sink.
struct RunResult {
  const std::vector<StepOutcome>& outcomes;
  const RunEnd& end;
  // What the fixers changed, when the sink wanted it and they changed files.
  std::vector<FixerDiff> diffs;
  // The files the fixers rewrote that a run by hand left changed, failing.
  std::vector<std::string> fixed;
  std::size_t files = 0;
  std::chrono::nanoseconds total{0};
};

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
  // The hook the verdict names the run by; "run" for a run by hand over other
  // files than a hook's, whose verdict then says "run ok", or "checks ok"
  // when no fixer ran.
  virtual std::string_view hook() const { return "pre-commit"; }
  // Whether what the fixers changed is to be shown as a diff. Asked before
  // the run begins, so that the work tree keeps what the diff needs.
  virtual bool diff_wanted() const { return false; }
  // How the run ends, told once: by default the report as a note, then the
  // verdict.
  virtual Result<void> finish(const RunResult& result);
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

  // How the run is told. `Plain` is the human report; `Github` adds GitHub
  // Actions' workflow commands and step summary (chosen by itself when
  // GITHUB_ACTIONS=true and no format is named); `Sarif` puts a SARIF log on
  // standard output in place of the verdict.
  enum class Format { Plain, Github, Sarif };
  std::optional<Format> format{};
  // One JSON document on standard output for the whole run; the human report
  // goes to standard error only with `verbose`.
  bool json = false;
  bool verbose = false;
  // The fixers' diff: by default shown when a run that stages nothing fails
  // because a fixer changed files, never in a commit's hook.
  std::optional<bool> show_diff{};
};

// The format a run is told in: the one asked for, else GitHub's inside GitHub
// Actions (`github_actions`, the value of GITHUB_ACTIONS, is "true").
RunRequest::Format report_format(const RunRequest& request, std::string_view github_actions);

// One `pondrik run`. A scope other than Staged never touches the index, and
// its exit status is 1 when a check fails or a fixer changed a file, so that
// CI catches unformatted code.
Result<int> run_request(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                        const RunRequest& request, Output& out);

}  // namespace pondrik
