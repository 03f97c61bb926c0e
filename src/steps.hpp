#pragma once
// Registry entries as written in TOML, their resolution into runnable steps,
// and how a run of a step went.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "step_keys.hpp"

namespace pondrik {

// When a step runs: a commit's pre-commit hook, its commit-msg hook, a push,
// or only when named.
enum class Stage : std::uint8_t { PreCommit, CommitMsg, PrePush, Manual };
std::string_view stage_name(Stage stage);
std::optional<Stage> parse_stage(std::string_view name);

// One resolved registry entry. It carries no phase: the list holding it does.
struct Step {
  std::string name{};
  std::vector<std::string> argv{};  // never empty
  bool pass_files = true;
  std::optional<std::chrono::seconds> timeout{};
  std::optional<std::uint64_t> max_output_lines{};
  // Glob patterns (see glob.hpp) of files this step is not given: the entry's
  // own, then the configuration's top-level ones.
  std::vector<std::string> exclude{};
  // Whether a success may be remembered and answered from memory (false for a
  // tool that reads the network, the clock or files outside the repository),
  // and files beyond the usual configuration files whose bytes the answer
  // depends on.
  bool cache = true;
  std::vector<std::string> cache_inputs{};
  // Whether the tool reads the whole tree (every module the files import)
  // rather than just the files it is given; unset, the program decides.
  std::optional<bool> reads_tree{};
  // Whether the tool may run in a child of a server that keeps it imported;
  // unset, the program decides (the tools whose equivalence is tested).
  std::optional<bool> warm{};
  // Glob patterns of the files the step is given (never empty once resolved:
  // `*.py` and `*.pyi` unless the entry says otherwise), and which of those
  // it is not given for what they are: binary files to a step that reads
  // text, files without the executable bit to one for executables.
  std::vector<std::string> files{"*.py", "*.pyi"};
  bool text_only = false;
  bool executable_only = false;
  std::vector<Stage> stages{Stage::PreCommit};
  // A built-in run inside pondrik rather than a program: its id, its
  // hook-style options and, for pygrep, its pattern. `argv` then holds the
  // id and the options, for the verdict and the key.
  std::optional<std::string> builtin{};
  std::vector<std::string> args{};
  std::optional<std::string> pattern{};
  // The project the step belongs to: its directory relative to the top, `/`
  // between parts, empty for the top. The step runs there, is given paths
  // relative to it and reads its patterns so; a file under one of
  // `nested_projects` (projects inside this one) is that project's, not this.
  std::string project{};
  std::vector<std::string> nested_projects{};

  bool runs_at(Stage stage) const {
    return std::find(stages.begin(), stages.end(), stage) != stages.end();
  }
};

// Fixers run one after another and may rewrite files; checks run at once and
// only read them.
enum class Phase { Fix, Check };
inline std::string_view phase_name(Phase p) {
  return p == Phase::Fix ? "fix" : "check";
}

// How one run of a step went.
struct StepOutcome {
  // How the step's tool ended. A step run in several batches ends as its worst
  // batch did: a timeout first, then a tool that could not start or was lost,
  // then an exit.
  enum class Ending {
    Exited,         // every batch ended by itself; `exit` says how
    TimedOut,       // killed when the step's timeout came
    CouldNotStart,  // the program could not be started
    Lost,           // started, but waiting for it failed
  };

  std::string name;
  std::string output;  // valid UTF-8, after truncation
  std::chrono::nanoseconds elapsed{0};
  // The first non-zero exit code of the batches that exited (128 + the signal
  // for one a signal ended), 0 when none did; a tool's own 127 is one of them.
  std::int32_t exit = 0;
  Phase phase = Phase::Fix;
  Ending ending = Ending::Exited;
  // Answered from memory: the same step succeeded on the same input before,
  // so the tool did not run.
  bool cached = false;
  // The files whose content a fixer changed, of those it was given; for a
  // check, the files that changed while it ran and it was the first to
  // finish after.
  std::vector<std::string> rewrote;
  // The step's project directory; empty for the top.
  std::string project{};
  // The files the step was given, relative to the top.
  std::vector<std::string> given{};
};

// Whether the step ran to its end and exited 0, and, for a check, left the
// files as they were: a check that writes lets what it fixed go unstaged.
inline bool succeeded(const StepOutcome& outcome) {
  return outcome.ending == StepOutcome::Ending::Exited && outcome.exit == 0 &&
         (outcome.phase != Phase::Check || outcome.rewrote.empty());
}

// The exit the timing log and the debug log give an outcome: the tool's own,
// -1 for a timeout, 127 for a tool that could not start or was lost.
std::int32_t logged_exit(const StepOutcome& outcome);

// The table form of an entry.
struct StepTable {
  std::optional<std::string> name{};  // taken as written, may be empty
  std::string cmd{};
  std::optional<bool> pass_files{};
  std::optional<std::uint64_t> timeout_s{};
  std::optional<std::uint64_t> max_output_lines{};
  std::vector<std::string> exclude{};
  std::optional<bool> cache{};
  std::vector<std::string> cache_inputs{};
  std::optional<bool> reads_tree{};  // `reads = "tree"` or `"files"`
  std::optional<bool> warm{};
  std::vector<std::string> files{};
  std::vector<std::string> types{};
  std::vector<std::string> exclude_types{};
  std::vector<std::string> stages{};
  std::optional<std::string> builtin{};
  std::vector<std::string> args{};
  std::optional<std::string> pattern{};
};

// An entry as written: the bare command line, or a table.
using StepSpec = std::variant<std::string, StepTable>;

struct BuiltinStep {
  std::string_view name;
  std::string_view cmd;
};

// Every built-in command line ends with `--` so the staged paths, appended
// directly after it, can never be read as options.
inline constexpr BuiltinStep BUILTIN_FIX[] = {
    {"ruff fix", "ruff check --fix --quiet --"},
    {"ruff format", "ruff format --quiet --"},
};
inline constexpr BuiltinStep BUILTIN_CHECK[] = {
    {"ruff check", "ruff check --quiet --"},
    {"ty check", "ty check --"},
};

// The value a resolved step holds for `key`, as text: what the result cache
// keys a step on for the rows marked `keyed`.
std::string step_key_text(const Step& step, StepKey key);

// One step per row, in table order.
std::vector<Step> builtin_steps(std::span<const BuiltinStep> table);

// Fails with "cannot use command `{}`" when the command line cannot be split.
Result<Step> resolve_step(const StepSpec& entry);
// All entries in order, or the first error.
Result<std::vector<Step>> resolve_steps(const std::vector<StepSpec>& entries);

// The leading words of `argv` up to the first flag, or the first word when it
// is a flag itself.
std::string default_step_name(const std::vector<std::string>& argv);

// What is known of a file a step may be given, beyond its path: asked only
// for steps that care.
class FileFacts {
 public:
  virtual ~FileFacts() = default;
  virtual bool binary(const std::string& path) = 0;
  virtual bool executable(const std::string& path) = 0;
};

// The files `step` is given: those of `files` (relative to the top) in its
// project and not in a project nested in it, that its patterns select, read
// from the project's directory, without those its exclude patterns match, and
// without binary or non-executable files where it asks so (`facts` tells;
// without it, none is dropped). They stay relative to the top.
std::vector<std::string> files_for_step(const Step& step, const std::vector<std::string>& files,
                                        FileFacts* facts = nullptr);
// Whether `step` is given a file, by the same rules, one file at a time.
class FileSelector {
 public:
  FileSelector(const Step& step, FileFacts* facts);
  bool takes(const std::string& file) const;

 private:
  const Step& step_;
  FileFacts* facts_;
  bool every_;  // the patterns name every file
};

// Whether `path` (relative to the top) lies in the directory `dir` (relative
// to the top; empty is the top itself), and `path` as seen from `dir`.
bool is_under(std::string_view dir, std::string_view path);
std::string_view relative_to(std::string_view dir, std::string_view path);

// The glob patterns of a file kind (`types`), and whether it is one of the
// kinds judged by content or mode rather than by name; nothing for an
// unknown kind.
struct FileKind {
  std::vector<std::string> globs;
  bool text = false;
  bool executable = false;
};
std::optional<FileKind> file_kind(std::string_view name);

// `steps` without those named in `skip` (the PONDRIK_SKIP text: names
// separated by commas, trimmed, matched exactly).
std::vector<Step> skip_steps(std::vector<Step> steps, std::string_view skip);

// Keeps only the steps named in `names` (every step when none is), in their
// own order; a name that is no step's is an error that lists the steps.
Result<void> keep_named(std::vector<Step>& fix, std::vector<Step>& check,
                        const std::vector<std::string>& names);

}  // namespace pondrik
