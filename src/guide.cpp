/*
 * Builds the guide text for one topic and writes it to the given output in a single call. When the
 * caller names no topic, print_guide lets detect_wiring look for signs of a set-up in the start
 * directory: a sign leads to the triage text, none to the setup text. To the fixed text it adds a
 * section on the projects found there and, for triage, one on the last logged run. These helpers
 * share no changing state and answer with nothing when a file is missing or unreadable, so the
 * write is the one step whose failure reaches the caller.
 */
#include "guide.hpp"

#include <sys/stat.h>

#include "step_keys.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.hpp"
#include "files.hpp"
#include "log_location.hpp"
#include "projects.hpp"
#include "run_record.hpp"
#include "text.hpp"
#include "timing_log.hpp"
#include "toml_reader.hpp"
#include "venv.hpp"

namespace pondrik {

// The texts are kept byte for byte as published: agents quote and diff them.

const std::string_view GUIDE_SETUP = R"guide(# Setup pondrik in this repository

pondrik is not wired into this repository yet. Run everything below at the
repository root, in this order.

**1. Install.** pondrik runs tools only out of `<repo>/.venv`, so the hook and
CI lint with the same versions, and the built-in registry runs `ruff` and `ty`.
Add all three as dev dependencies. pondrik is not published yet, so name the
wheel you were given (`make wheel` in pondrik's source builds it in `dist/`):

```bash
uv add --dev ./pondrik-<version>-py3-none-<platform>.whl ruff ty
```

Once pondrik is published, `uv add --dev pondrik ruff ty` does the same.
(`uv tool install` with the wheel works too, but pins no version per project.)

**2. Create the virtualenv**, if `uv add` did not already: `uv venv && uv sync`.
A missing venv blocks every commit, whether or not it touches Python.

**3. Baseline before you gate.** Run `pondrik run --all-files`: it runs the
fixers and checks over every tracked `.py` and `.pyi` file and leaves the index
alone. Resolve everything it reports, until it exits `0`, before installing the
hook; run `pondrik guide triage` for how. A hook installed into a repo that
cannot pass it gets bypassed with `--no-verify`, not fixed.

**4. Install the hook.**

```bash
pondrik install
```

That writes `hooks/pre-commit` and sets `core.hooksPath` to `hooks`. The shim
runs `<repo>/.venv/bin/pondrik` if it exists (in a linked worktree without a
`.venv`, the main worktree's), else `pondrik` from `PATH`, so it works from a
shell that never activated the venv. Commit the shim and every clone gets the
same hook - each clone still runs `pondrik install` once, because
`core.hooksPath` is local config.

From then on git runs hooks from `hooks/` only. install names any hook of
`.git/hooks` that stops running; `pondrik install --keep-hooks` keeps them
running. If `core.hooksPath` already points at another hook manager, install
changes nothing unless given `--force`.

**5. Configure, only if the defaults are wrong.** The built-in registry fixes
with `ruff check --fix` and `ruff format`, then checks with `ruff check` and
`ty check`. Add to it in `pyproject.toml`:

```toml
[tool.pondrik]
extend_check = ["bandit -q -r src"]
```

`pondrik guide tune` is the full key reference, including how a sibling tool
such as bandit, vulture or mypy is wired in as one more check.

**6. Verify that it runs.** pondrik acts only on staged `.py` and `.pyi`
files. With none staged it prints nothing, exits `0` and writes no log row, so
silence is not a verdict. Make a one-line edit to any `.py` file, `git add` it,
and commit - git runs hooks with the login `PATH`, not the shell's, so only a
real commit proves the shim finds the binary. A run that happened ends with
`pre-commit ok` on stdout or the failing tools' output on stderr, and
`pondrik stats` shows its row.

**7. Exit codes.** `0` clean, `1` the commit is blocked, `2` pondrik could not
run. Keep them distinct in anything that wraps pondrik: `1` is your code's
problem, `2` is pondrik's.

next: run `pondrik run` with a `.py` change staged
)guide";

// print_guide chooses this text by itself once wiring is found, and it is the one text followed by
// the last run's section. The ladder quotes messages word for word so that a reader can match them
// against stderr; rewording such a message means changing its quote here too. The raw string ends
// at its `guide` delimiter, so quotes, backslashes and parentheses need no escaping.
const std::string_view GUIDE_TRIAGE = R"guide(# Triage a blocked commit

pondrik blocked a commit, or `pondrik run` exited non-zero. Work it before you
try to commit again.

**Read what it printed.** A failing run prints the failing tools' output on
stderr and nothing else; stdout stays empty. Exit `1` means a check failed or
the virtualenv guard refused - your commit is not ready. Exit `2` means
pondrik could not run at all, and the stderr message names what it could not
do; that is a configuration bug, not a finding about your code.

**Apply the remedy ladder.** Take the first rule that applies.

1. `no virtualenv at .../.venv`: create it and install the tools the checks
   call, with the command the message names. Nothing about your code is wrong.
2. `exists but its python is not the one that would run`: something on PATH
   shadows `.venv/bin/python`, usually a version-manager shim.
   `command -v python` at the repository root names it.
3. A fixer could not start: that tool is not installed in `.venv`. Install it.
   pondrik refuses the commit rather than claim it applied a formatter that
   never ran.
4. A check failed: fix what its output names, stage the fix, re-run. The
   fixers already rewrote and re-staged what they could, so what is left is
   what no fixer can do for you.
5. The check is wrong for this repository - wrong tool, or wrong arguments -
   and only then: change it in `[tool.pondrik]` and say why in the commit
   message. See `pondrik guide tune`.

**Around every edit.** Fix the code, stage it, and run `pondrik run` again.
Done means one `pre-commit ok` line on stdout and nothing on stderr.

**Do not:**

- Do not commit with `--no-verify`. That is not passing the hook, that is not
  running it.
- Do not use `PONDRIK_SKIP` to get past a check that is telling the truth. It
  is for a check that is broken or slow right now.
- Do not delete a check from `[tool.pondrik]` to make one commit go through.
  That is repo-wide policy, and it hides the same failure for everyone else.
- Do not raise `timeout_s` or `max_output_lines` to change a verdict. Neither
  decides whether a check passes.

next: run `pondrik run`
)guide";

namespace {

// The key table between these two is made from the table of step keys, so
// it never drifts from what the reader takes.
constexpr std::string_view TUNE_HEAD = R"guide(# Tune pondrik

Reference for what pondrik runs and what it reports. Everything here is
repo-wide policy unless it is in the personal overlay.

**Layers.** Built-in defaults, then `[tool.pondrik]` in the repo's
`pyproject.toml`, then `<repo>/.git/hooks.local.toml` - the personal overlay,
which is not committed - then `PONDRIK_SKIP`. Later layers win.

- `fix` and `check` replace that phase's list entirely; `extend_fix` and
  `extend_check` append to it, after the replacement. Scalar keys such as
  `log`: the later layer wins. A layer silent about a key leaves it alone.

**The registry.** An entry is a command line, or a table. Keep each list to
one kind, all strings or all tables: older TOML readers, such as the one some
isort versions use, refuse a `pyproject.toml` that mixes them.

```toml
[tool.pondrik]
fix = ["ruff check --fix --quiet", "ruff format --quiet"]
check = [
  { cmd = "ruff check --quiet" },
  { name = "ty", cmd = "ty check", timeout_s = 120, max_output_lines = 200 },
]
```

)guide";
// The text starts with a line break because the delimiter is followed directly by the end of the
// line. That gives the empty line Markdown needs between the generated key table and this
// paragraph; without it the paragraph could be read as part of the table.
constexpr std::string_view TUNE_TAIL = R"guide(
**The file list** is the staged files a step selects - `.py` and `.pyi`
unless its `files` or `types` say otherwise; never a deleted file, never a
binary one to a step that reads text - relative to the repository root,
appended after the command's own arguments, so the string form
`ruff check --quiet` runs as `ruff check --quiet a.py pkg/b.py`. With no
staged file for any step there is no run at all - no step, no log row, exit
`0`. A key pondrik does not know is named in a warning and otherwise ignored.
Commands are split on whitespace with quotes honoured and run without a
shell, so a pipe, a semicolon or `&&` is refused; put the pipeline in a script.
A top-level `exclude` in `[tool.pondrik]` or the overlay holds for every
step; the lists of both files add up, and an entry's own adds to them. `**`
spans directories, `*` and `?` stay within one, a pattern without `/` matches
a name at any depth, and one naming a directory covers all below it.

**Siblings**, in the same table form; mypy checks the whole project:

```toml
[tool.pondrik]
extend_check = [
  { name = "bandit", cmd = "bandit -q" },
  { name = "vulture", cmd = "vulture --min-confidence 80" },
  { name = "mypy", cmd = "mypy .", pass_files = false, timeout_s = 120 },
]
```

**Phases.** Fix steps run sequentially and are re-staged; a non-zero exit is
not fatal, the check that follows reports it, but a fixer that could not start
is. Check steps run in parallel, are read-only, and a non-zero exit blocks.
Built-ins (`builtin = "check-yaml"`) run inside pondrik, fixers among the
fixers and checks beside the checks. `fail_fast = true` at the top level stops
at the first step that fails, in order.

**Answers from memory.** A step that passed before on the same files, the
same configuration files above them and the same installed tools says
"passed, cached" without running. `cache = false` at the top level or
`PONDRIK_CACHE=0` (or `false`, `no`, `off`) turns that off; `pondrik run
--no-cache` runs every step and still remembers what passed.

**Tools kept warm.** isort, black, flake8 and the other common Python tools
of the `.venv` run in a child of a server that keeps them imported, so a
commit skips their start-up. `warm = false` at the top level or on a step, or
`PONDRIK_WARM=0`, starts them instead; `pondrik warm status` lists the
servers and `pondrik warm stop` ends them.

**Skipping.** `PONDRIK_SKIP="ty check"` drops steps, fixers or checks, by
exact name for one run; `pondrik run "ty check"` runs only the named ones.
`log` defaults to `.git/hook-timings.jsonl`; point it under `~` to pool every
repo's runs, which `pondrik stats --repo=<name>` filters. Rows are sorted by
p95 descending. `stats` counts commits' runs only; `--all` adds the
`--all-files`, `--files`, `--from-ref` and named-step runs.

next: run `pondrik stats`
)guide";

}  // namespace

// A std::string rather than a view, as the table in the middle is generated when the program
// starts and needs an owner. It lives until the program ends, which is what lets guide_text hand
// out a view of it like those of the literal texts.
const std::string GUIDE_TUNE = std::string(TUNE_HEAD) + step_key_table() + std::string(TUNE_TAIL);

namespace {

// The whole file, or nothing when it is missing or cannot be read: guide
// only looks for signs of pondrik and never fails on what it finds.
std::optional<std::string> read_if_readable(const std::string& path) {
  // The size cap is the one for configuration files, and hook scripts read through
  // mentions_program come under it as well. The result is not const so that its string can be
  // moved out below.
  auto content = read_file(path, MAX_CONFIG_FILE_BYTES);
  if (!content) return std::nullopt;
  // Moves the string into the optional; returning `*content` plainly would copy the whole file.
  return std::move(*content);
}

// True when the file parses as TOML and holds a `[tool.pondrik]` table, even an empty one. A
// missing file, bytes that are not UTF-8 and a syntax error all give false, so a broken
// pyproject.toml counts as no sign of wiring rather than as an error.
bool has_pondrik_table(const std::string& path) {
  const auto content = read_if_readable(path);
  if (!content || !is_valid_utf8(*content)) return false;
  const auto doc = parse_toml(*content);
  if (!doc) return false;
  // as_table gives null both for an absent key and for a value of another type, so `tool = 1` ends
  // here without a further check. The pointer refers into `doc`, which has to outlive it.
  const toml::table* tool = (*doc)["tool"].as_table();
  return tool && (*tool)["pondrik"].as_table();
}

}  // namespace

// The switch has no default, so a compiler that warns about unhandled enumerators points here when
// a topic is added. The return after it serves a value outside the enumeration, and falls back to
// setup just as guide_text does, which keeps header and text in step.
std::string_view topic_name(Topic topic) {
  switch (topic) {
    case Topic::Setup:
      return "setup";
    case Topic::Triage:
      return "triage";
    case Topic::Tune:
      return "tune";
  }
  return "setup";
}

// The labels are shown to the reader in print_guide's header, as in `configured via
// hooks/pre-commit -> triage`. They are written relative to the repository even where
// detect_wiring looked in a git directory elsewhere, as for a linked worktree.
std::string_view wiring_label(WiringSource source) {
  switch (source) {
    case WiringSource::CommittedShim:
      return "hooks/pre-commit";
    case WiringSource::ClassicHook:
      return ".git/hooks/pre-commit";
    case WiringSource::RepoConfig:
      return "pyproject.toml [tool.pondrik]";
    case WiringSource::PersonalOverlay:
      return ".git/hooks.local.toml";
  }
  return "";
}

// The view refers to storage that lasts as long as the program, so the caller may keep it but owns
// nothing.
std::string_view guide_text(Topic topic) {
  switch (topic) {
    case Topic::Setup:
      return GUIDE_SETUP;
    case Topic::Triage:
      return GUIDE_TRIAGE;
    case Topic::Tune:
      return GUIDE_TUNE;
  }
  return GUIDE_SETUP;
}

// Looks for the program's name in the part of each line before its first `#`. A hook holding just
// `# pondrik was here` does not count, while `exec pondrik run # checks` does. This is a text
// search, not a shell parse: a `#` inside quotes ends the line too, and the name counts as part of
// a longer path such as `.venv/bin/pondrik`.
bool mentions_program(const std::string& path) {
  const auto content = read_if_readable(path);
  if (!content || !is_valid_utf8(*content)) return false;
  for (std::string_view line : lines_of(*content)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Without a `#`, find returns npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    if (line.find("pondrik") != std::string_view::npos) return true;
  }
  return false;
}

// The first sign found wins, so the order decides which label is shown when several exist: the
// hooks that start the program come before the files that merely configure it. The paths under
// `dir` are tried in that directory alone, with no climb to its parents.
std::optional<WiringSource> detect_wiring(const std::string& dir) {
  if (mentions_program(join_path(dir, "hooks/pre-commit"))) return WiringSource::CommittedShim;
  const std::string git_dir = common_git_dir(dir);
  if (mentions_program(join_path(git_dir, "hooks/pre-commit"))) return WiringSource::ClassicHook;
  if (has_pondrik_table(join_path(dir, "pyproject.toml"))) return WiringSource::RepoConfig;
  // The overlay's existence is enough; its content is not read, so an empty or malformed one still
  // counts.
  if (is_regular_file(join_path(git_dir, "hooks.local.toml"))) return WiringSource::PersonalOverlay;
  return std::nullopt;
}

// Returns a Markdown section, or an empty string that print_guide can append without a test. With
// the projects "" and `api` it says 2 directories and lists `.` as the top, then `api` with steps
// named `api: NAME`.
std::string projects_text(const std::string& dir) {
  // Only at the top of a work tree, where the projects are the repository's.
  struct stat st {};
  // Asks only whether `.git` exists, not what kind it is, because in a linked worktree or a
  // submodule it is a file rather than a directory.
  if (::lstat(join_path(dir, ".git").c_str(), &st) != 0) return {};
  auto dirs = find_projects(dir);
  // A single project with an empty path is the top itself: an ordinary repository, for which the
  // section would say nothing new. A failed search is dropped the same way.
  if (!dirs || (dirs->size() == 1 && dirs->front().empty())) return {};
  std::string text = fmt::format(
      "\n## Projects here\n\n{} directories have a [tool.pondrik] table; each runs its own steps "
      "in its directory, on the files it is the deepest project of, with the nearest .venv:\n\n",
      dirs->size());
  for (const auto& d : *dirs) {
    text +=
        d.empty() ? "- `.` (the top)\n" : fmt::format("- `{}`: its steps are `{}: NAME`\n", d, d);
  }
  return text;
}

// Finds the log this repository writes to, keeps its last matching row and lists the steps that
// failed in it. The result is empty outside the top of a work tree, when the log cannot be read,
// or when it holds no row for this repository.
std::string last_run_text(const std::string& dir) {
  struct stat st {};
  if (::lstat(join_path(dir, ".git").c_str(), &st) != 0) return {};
  const std::string git_dir = common_git_dir(dir);
  auto config = load_config(dir, git_dir);
  // A configuration that does not load still leaves a log to look for: locate_log is then called
  // as if no `log` key were set. This matters in triage, where a broken configuration may be what
  // the reader came for.
  const LogLocation log =
      locate_log(dir, git_dir, config ? config->log : std::optional<std::string>());
  // Overwritten by each matching row, so after the read it holds the one furthest down the file.
  // Position decides, not the timestamp, and no more than one kept row is in memory however long
  // the log is.
  std::optional<RunRecord> last;
  const auto read = read_log_lines(log.path, [&](std::string_view line) {
    // A line that does not parse is passed over, so one damaged row does not hide the runs around
    // it.
    auto row = parse_run_record(line);
    // A log shared between repositories holds others' runs too.
    if (row && (!log.repo_tag || row->repo == log.repo_tag)) last = std::move(row);
  });
  if (!read || !last) return {};
  std::vector<std::string> failed;
  for (const auto& step : last->steps) {
    const bool check = step.phase == "check";
    // The phases fail by different rules. A check fails on any non-zero exit or a timeout; any
    // other step is listed only for 127, the shell's code for a command not found, since a fixer's
    // non-zero exit is not fatal. So a fixer that exits 1 is skipped, while a check that exits 1
    // is listed as `(exit 1)`.
    if (!(check ? step.exit != 0 || step.timed_out : step.exit == 127)) continue;
    // An empty project means the step belongs to the top, and its name stands alone.
    const std::string name =
        step.project.empty() ? step.name : project_step_name(step.project, step.name);
    // The timeout is tested first, because a step that was stopped also has an exit code, which
    // would say less about what happened.
    failed.push_back(step.timed_out     ? fmt::format("`{}` (timed out)", name)
                     : step.exit == 127 ? fmt::format("`{}` (could not start)", name)
                                        : fmt::format("`{}` (exit {})", name, step.exit));
  }
  // Rows of commits carry no kind, so the empty value is given words of its own; other kinds are
  // shown as logged.
  const std::string which = last->kind.empty() ? "a commit's" : fmt::format("`{}`", last->kind);
  std::string text =
      fmt::format("\n## The last run here\n\nThe last run ({}, {}) ", last->ts, which);
  if (failed.empty()) {
    text += "had no failing step.\n";
  } else {
    text += fmt::format("failed in {}.\n", fmt::join(failed, ", "));
  }
  text +=
      "\n`pondrik run --json` runs the hook's steps on what is staged and prints one JSON "
      "document: "
      "each step's ending, its findings (`path`, `line`, `column`, `message`), its output and "
      "the fixers' diff. Read the failing steps there rather than parsing the report; "
      "`pondrik run --all-files --json` does the same for every tracked file.\n";
  return text;
}

// An explicit topic skips detection altogether. In the other two branches `topic` is filled in
// before the header is made, so the dereferences further down hold on every path.
Result<void> print_guide(const std::string& start_dir, std::optional<Topic> topic, Output& out) {
  std::string header;
  if (topic) {
    header = fmt::format("# pondrik guide: {}", topic_name(*topic));
  } else if (const auto source = detect_wiring(start_dir)) {
    topic = Topic::Triage;
    header = fmt::format("# pondrik guide: configured via {} -> {}", wiring_label(*source),
                         topic_name(*topic));
  } else {
    topic = Topic::Setup;
    header = fmt::format("# pondrik guide: not configured here -> {}", topic_name(*topic));
  }
  std::string text = std::move(header);
  text += "\n\n";
  text += guide_text(*topic);
  text += projects_text(start_dir);
  // Tests the topic, not how it was chosen, so asking for triage by name also shows the last run.
  if (*topic == Topic::Triage) text += last_run_text(start_dir);
  // Everything is gathered before this one write, so nothing is printed until the whole guide is
  // ready.
  if (auto r = out.write(text); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));
  return {};
}

}  // namespace pondrik
