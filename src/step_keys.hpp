#pragma once
// The keys a step's table may hold, as one table: parsing reads a key by its
// row, resolution fills the step from it, the result cache takes the rows
// marked as changing what a tool does, and `guide tune` lists every row.
// Adding a key is adding a row (and its field).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pondrik {

enum class StepKey : std::uint8_t {
  Cmd,
  Name,
  PassFiles,
  TimeoutS,
  MaxOutputLines,
  Files,
  Types,
  Exclude,
  ExcludeTypes,
  Stages,
  Builtin,
  Args,
  Pattern,
  Cache,
  CacheInputs,
  Reads,
  Warm,
};

// The TOML value a key takes.
enum class KeyValue : std::uint8_t { Text, Flag, Count, Texts };

struct StepKeyRule {
  StepKey key;
  std::string_view name;
  KeyValue value;
  // Whether the key changes what the tool is asked, so that a remembered
  // answer is keyed on it; the files a step is given are keyed by themselves.
  bool keyed;
  std::string_view default_text;  // for the guide
  std::string_view meaning;       // for the guide
};

inline constexpr std::array<StepKeyRule, 17> STEP_KEYS{{
    {StepKey::Cmd, "cmd", KeyValue::Text, true, "-",
     "The command line. Required in table form, unless `builtin` names the step."},
    {StepKey::Name, "name", KeyValue::Text, false, "leading non-flag words of `cmd`",
     "What the verdict, the log and `PONDRIK_SKIP` call this step."},
    {StepKey::PassFiles, "pass_files", KeyValue::Flag, true, "true",
     "Append the staged file list. Set it false for tools that scope themselves."},
    {StepKey::TimeoutS, "timeout_s", KeyValue::Count, true, "none",
     "Kill the step after this many seconds. A killed step fails the commit."},
    {StepKey::MaxOutputLines, "max_output_lines", KeyValue::Count, true, "none",
     "Keep this many lines of a failure and truncate the rest. This is the knob for fitting a "
     "failure into an agent's context window."},
    {StepKey::Files, "files", KeyValue::Texts, false, "`[\"*.py\", \"*.pyi\"]`",
     "Glob patterns of the staged files this step is given, such as `[\"*.md\", \"docs/**\"]`; "
     "`[\"*\"]` is every file."},
    {StepKey::Types, "types", KeyValue::Texts, false, "none",
     "File kinds given as well: python, pyi, yaml, toml, json, markdown, rst, shell, text "
     "(every file that is not binary), executable."},
    {StepKey::Exclude, "exclude", KeyValue::Texts, false, "none",
     "Glob patterns of files this step is not given, such as `[\"tests/fixtures/**\", "
     "\"*_pb2.py\"]`. A step left with no file does not run."},
    {StepKey::ExcludeTypes, "exclude_types", KeyValue::Texts, false, "none",
     "File kinds this step is not given."},
    {StepKey::Stages, "stages", KeyValue::Texts, false, "`[\"pre-commit\"]`",
     "When the step runs: `pre-commit`, `commit-msg` (given the message file), `pre-push` (given "
     "the pushed files), `manual` (only when named: `pondrik run NAME`)."},
    {StepKey::Builtin, "builtin", KeyValue::Text, true, "none",
     "Run a built-in instead of a program, such as `trailing-whitespace` or `check-yaml`: see "
     "the README's table."},
    {StepKey::Args, "args", KeyValue::Texts, true, "none",
     "A built-in's options, as the hook it replaces takes them, such as `[\"--fix=lf\"]`."},
    {StepKey::Pattern, "pattern", KeyValue::Text, true, "none",
     "The regular expression of `builtin = \"pygrep\"`; `args` may add `--ignore-case`, "
     "`--multiline`, `--negate`."},
    {StepKey::Cache, "cache", KeyValue::Flag, false, "true",
     "Answer a step that passed on the same input from memory. Set it false for a tool that "
     "reads the network, the clock or files outside the repository."},
    {StepKey::CacheInputs, "cache_inputs", KeyValue::Texts, false, "none",
     "Files, directories or globs the tool also reads, such as `[\"rules/\", \"conf/*.ini\"]`; "
     "their bytes join what it is remembered by."},
    {StepKey::Reads, "reads", KeyValue::Text, true, "by program",
     "`\"tree\"`: the tool reads every module the files import, so the whole staged tree is its "
     "input, as for mypy and pylint; `\"files\"`: only the files it is given."},
    {StepKey::Warm, "warm", KeyValue::Flag, false, "true for the tested tools",
     "Run the tool in a child of a server that keeps it imported between commits (see the "
     "README). On by default for isort, black, flake8, pyflakes, pycodestyle, pydocstyle, "
     "autoflake, pyupgrade, bandit, pylint and codespell run from the `.venv`; `true` opts "
     "another Python tool in, `false` starts it every time."},
}};

const StepKeyRule* find_step_key(std::string_view name);

// The known key nearest to `name` in spelling, when one is near enough to
// be what was meant.
std::optional<std::string_view> nearest_step_key(std::string_view name);

// "unknown key `timout_s` in `check[0]`; did you mean `timeout_s`?"
std::string unknown_step_key(std::string_view name, std::string_view where);

// The guide's table of keys: a header and one Markdown row per key.
std::string step_key_table();

}  // namespace pondrik
