/*
 * Turns configuration entries into runnable steps and then decides which steps stay in a run and
 * which files each one gets. An entry goes through resolve_step, which layers the table's settings
 * over the defaults and stops at the first value it cannot accept. skip_steps and keep_named then
 * thin the resolved lists by name, and FileSelector applies the resolved patterns and flags to one
 * path at a time. step_key_text renders resolved values as text, so it sees kinds only after they
 * have become patterns. Nothing here starts a tool or keeps state between calls.
 */
#include "steps.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "glob.hpp"
#include "housekeeping.hpp"
#include "split.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// A lone `-` and `--` count as flags too; an empty word does not.
bool is_flag(const std::string& word) {
  return !word.empty() && word.front() == '-';
}

}  // namespace

std::vector<Step> builtin_steps(std::span<const BuiltinStep> table) {
  std::vector<Step> steps;
  steps.reserve(table.size());
  for (const auto& row : table) {
    // The built-in command lines are constants that always split.
    Step& step = steps.emplace_back();
    step.name = row.name;
    step.argv = *split_command(row.cmd);
    step.files = {"*.py", "*.pyi"};
  }
  return steps;
}

namespace {

// What a built-in is usually run on, when the entry does not say: its own
// kind for the syntax checks, every text file for the rest, and every file
// for the size check.
void builtin_defaults(Step& step) {
  // The caller must have set `builtin`, since it is dereferenced unchecked. The kinds looked up
  // below are all ones file_kind knows, so that result needs no check either.
  const std::string& id = *step.builtin;
  for (const auto& [kind, check] :
       {std::pair{"yaml", "check-yaml"}, std::pair{"toml", "check-toml"},
        std::pair{"json", "check-json"}}) {
    if (id == check) {
      step.files = file_kind(kind)->globs;
      step.text_only = true;
      return;
    }
  }
  // The two flags are independent: check-added-large-files gets neither, while
  // check-executables-have-shebangs gets both and so sees only executable text files.
  step.files = {"*"};
  step.text_only = id != "check-added-large-files";
  step.executable_only = id == "check-executables-have-shebangs";
}

}  // namespace

std::string step_key_text(const Step& step, StepKey key) {
  const auto joined = [](const std::vector<std::string>& words) {
    // The separator is a control character rather than a space, so the one word `a b` and the two
    // words `a` and `b` give different texts.
    return fmt::format("{}", fmt::join(words, "\x1f"));
  };
  switch (key) {
    case StepKey::Cmd:
      return joined(step.argv);
    case StepKey::Name:
      return step.name;
    case StepKey::PassFiles:
      return step.pass_files ? "true" : "false";
    case StepKey::TimeoutS:
      // An unset optional gives empty text, distinct from an explicit value: no timeout is "", a
      // timeout of zero is "0". The optional booleans below keep three states apart the same way.
      return step.timeout ? fmt::to_string(step.timeout->count()) : "";
    case StepKey::MaxOutputLines:
      return step.max_output_lines ? fmt::to_string(*step.max_output_lines) : "";
    case StepKey::Files:
      // The flags belong to the text because they change which files are selected even when the
      // patterns are equal: `*` alone and `* text` are different selections.
      return joined(step.files) + (step.text_only ? " text" : "") +
             (step.executable_only ? " executable" : "");
    case StepKey::Types:
    case StepKey::ExcludeTypes:
      return "";  // resolved into `files` and `exclude`
    case StepKey::Exclude:
      return joined(step.exclude);
    case StepKey::Stages: {
      std::vector<std::string> names;
      for (Stage stage : step.stages) names.emplace_back(stage_name(stage));
      return joined(names);
    }
    case StepKey::Builtin:
      return step.builtin.value_or("");
    case StepKey::Args:
      return joined(step.args);
    case StepKey::Pattern:
      return step.pattern.value_or("");
    case StepKey::Cache:
      return step.cache ? "true" : "false";
    case StepKey::CacheInputs:
      return joined(step.cache_inputs);
    case StepKey::Warm:
      return step.warm ? (*step.warm ? "true" : "false") : "";
    case StepKey::Reads:
      return step.reads_tree ? (*step.reads_tree ? "tree" : "files") : "";
  }
  return "";
}

std::string_view stage_name(Stage stage) {
  switch (stage) {
    case Stage::PreCommit:
      return "pre-commit";
    case Stage::CommitMsg:
      return "commit-msg";
    case Stage::PrePush:
      return "pre-push";
    case Stage::Manual:
      return "manual";
  }
  return "pre-commit";
}

std::optional<Stage> parse_stage(std::string_view name) {
  // Parsing goes through stage_name, so the spellings live in one place and must match exactly. A
  // new stage has to be added to this list as well as to that switch, or its name is rejected.
  for (Stage stage : {Stage::PreCommit, Stage::CommitMsg, Stage::PrePush, Stage::Manual}) {
    if (stage_name(stage) == name) return stage;
  }
  return std::nullopt;
}

std::optional<FileKind> file_kind(std::string_view name) {
  if (name == "python") return FileKind{{"*.py", "*.pyi"}};
  if (name == "pyi") return FileKind{{"*.pyi"}};
  if (name == "yaml") return FileKind{{"*.yaml", "*.yml"}};
  if (name == "toml") return FileKind{{"*.toml"}};
  if (name == "json") return FileKind{{"*.json"}};
  if (name == "markdown") return FileKind{{"*.md", "*.markdown"}};
  if (name == "rst") return FileKind{{"*.rst"}};
  if (name == "shell") return FileKind{{"*.sh", "*.bash"}};
  // This kind and the next cannot be told from a path, so they match every name and leave the
  // narrowing to a flag that FileSelector checks against FileFacts.
  if (name == "text") return FileKind{{"*"}, true, false};
  if (name == "executable") return FileKind{{"*"}, false, true};
  return std::nullopt;
}

Result<Step> resolve_step(const StepSpec& entry) {
  // Null when the entry is a bare command line; the tests of `table` below rely on that.
  const auto* table = std::get_if<StepTable>(&entry);
  Step step;
  if (table && table->builtin) {
    // Checked here, so a mistyped option stops the run before anything starts.
    if (auto checked = parse_builtin(*table->builtin, table->args, table->pattern); !checked) {
      return fail(std::move(checked.error()));
    }
    step.builtin = table->builtin;
    step.args = table->args;
    step.pattern = table->pattern;
    step.argv = {*table->builtin};
    step.argv.insert(step.argv.end(), table->args.begin(), table->args.end());
  } else {
    const std::string& cmd = table ? table->cmd : std::get<std::string>(entry);
    auto argv = split_command(cmd);
    if (!argv)
      return fail(std::move(argv.error()).context(fmt::format("cannot use command `{}`", cmd)));
    step.argv = std::move(*argv);
  }
  if (table && table->name) {
    step.name = *table->name;
  } else {
    step.name = step.builtin ? *step.builtin : default_step_name(step.argv);
  }
  step.files = {"*.py", "*.pyi"};
  // A bare command has nothing more to say and keeps the defaults of Step: files passed, caching
  // on, no timeout, pre-commit only.
  if (!table) return step;
  step.pass_files = table->pass_files.value_or(true);
  if (table->timeout_s) {
    // seconds holds a signed count; anything larger is "never" in practice.
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The minimum is taken while the value is still unsigned. Casting first would turn
    // 18446744073709551615 into -1, a deadline already past; clamped, it becomes
    // 9223372036854775807.
    step.timeout =
        std::chrono::seconds(static_cast<std::int64_t>(std::min(*table->timeout_s, max)));
  }
  step.max_output_lines = table->max_output_lines;
  step.exclude = table->exclude;
  step.cache = table->cache.value_or(true);
  step.cache_inputs = table->cache_inputs;
  step.reads_tree = table->reads_tree;
  step.warm = table->warm;
  // Has to come before `files` and `types` are applied, because it overwrites the patterns and
  // flags that they are meant to replace.
  if (step.builtin) builtin_defaults(step);
  // Either setting replaces the default selection whole, flags included. With `types` alone,
  // `files` is empty for a moment and the loop below fills it.
  if (!table->files.empty() || !table->types.empty()) {
    step.files = table->files;
    step.text_only = false;
    step.executable_only = false;
  }
  for (const auto& name : table->types) {
    auto kind = file_kind(name);
    if (!kind) return fail(fmt::format("unknown file kind `{}` in `types`", name));
    step.files.insert(step.files.end(), kind->globs.begin(), kind->globs.end());
    // Patterns add up, but a flag holds for the whole step: `files` of `*.py` with the type
    // `executable` gives `*.py` and `*` with executable_only set, so a Python file without the
    // executable bit is dropped.
    step.text_only = step.text_only || kind->text;
    step.executable_only = step.executable_only || kind->executable;
  }
  // A built-in never reads a binary file, whatever selects it.
  if (step.builtin && *step.builtin != "check-added-large-files") step.text_only = true;
  for (const auto& name : table->exclude_types) {
    auto kind = file_kind(name);
    if (!kind) return fail(fmt::format("unknown file kind `{}` in `exclude_types`", name));
    // Only patterns carry over into `exclude`, and these kinds have the pattern `*`, which would
    // exclude every file.
    if (kind->text || kind->executable) {
      return fail(fmt::format("`exclude_types` takes kinds known by name, not `{}`", name));
    }
    step.exclude.insert(step.exclude.end(), kind->globs.begin(), kind->globs.end());
  }
  if (!table->stages.empty()) {
    // The default already holds pre-commit; without clearing it, a step listed only for `manual`
    // would run on commits as well. An empty list leaves the default in place.
    step.stages.clear();
    for (const auto& name : table->stages) {
      auto stage = parse_stage(name);
      if (!stage) {
        return fail(fmt::format(
            "unknown stage `{}`; the stages are pre-commit, commit-msg, pre-push, manual", name));
      }
      step.stages.push_back(*stage);
    }
  }
  return step;
}

Result<std::vector<Step>> resolve_steps(const std::vector<StepSpec>& entries) {
  std::vector<Step> steps;
  steps.reserve(entries.size());
  for (const auto& entry : entries) {
    auto step = resolve_step(entry);
    if (!step) return fail(std::move(step.error()));
    steps.push_back(std::move(*step));
  }
  return steps;
}

// `ruff check --quiet --` is named `ruff check`, and a command that starts with `-x` is named
// `-x`.
std::string default_step_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  if (is_flag(argv.front())) return argv.front();
  std::string name;
  for (const auto& word : argv) {
    if (is_flag(word)) break;
    // Compares addresses, not text, so a later word equal to the first still gets its space: `a a`
    // stays `a a`.
    if (&word != &argv.front()) name += ' ';
    name += word;
  }
  return name;
}

// Keeps a reference to `step` and a pointer to `facts`, so both must outlive the selector; `facts`
// may be null. The search for a literal `*` is done once here, sparing takes() the pattern match
// for each file.
FileSelector::FileSelector(const Step& step, FileFacts* facts)
    : step_(step),
      facts_(facts),
      every_(std::find(step.files.begin(), step.files.end(), "*") != step.files.end()) {}

bool FileSelector::takes(const std::string& file) const {
  const Step& step = step_;
  FileFacts* facts = facts_;
  if (!is_under(step.project, file)) return false;
  // Something under a nested project is refused even though it also lies under this one: with the
  // top as project and `sub` nested, `sub/a.py` is left to `sub`.
  if (std::any_of(step.nested_projects.begin(), step.nested_projects.end(),
                  [&](const std::string& dir) { return is_under(dir, file); })) {
    return false;
  }
  const std::string_view seen = relative_to(step.project, file);
  // is_excluded serves as the plain pattern matcher here, for selecting as well as excluding.
  // Patterns see the path from the project's directory: in project `lib`, `lib/src/a.py` is
  // matched as `src/a.py`.
  if (!every_ && !is_excluded(step.files, seen)) return false;
  if (!step.exclude.empty() && is_excluded(step.exclude, seen)) return false;
  // Facts are asked last, only about files that passed every path test, and with the path relative
  // to the top rather than `seen`.
  if (facts && step.executable_only && !facts->executable(file)) return false;
  if (facts && step.text_only && facts->binary(file)) return false;
  return true;
}

std::vector<std::string> files_for_step(const Step& step, const std::vector<std::string>& files,
                                        FileFacts* facts) {
  const FileSelector selector(step, facts);
  std::vector<std::string> kept;
  kept.reserve(files.size());
  for (const auto& file : files) {
    if (selector.takes(file)) kept.push_back(file);
  }
  return kept;
}

bool is_under(std::string_view dir, std::string_view path) {
  if (dir.empty()) return true;
  // The slash test keeps `library/a.py` out of `lib`, and the size test before it keeps the index
  // in range. A directory is not under itself, and `dir` must carry no trailing slash.
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// The result is a view into `path` and lives no longer than it. A path outside `dir` comes back
// unchanged.
std::string_view relative_to(std::string_view dir, std::string_view path) {
  if (dir.empty() || !is_under(dir, path)) return path;
  return path.substr(dir.size() + 1);
}

// `exit` counts only when every batch exited. A tool that itself exits with 127 gives the same
// number as one that could not start.
std::int32_t logged_exit(const StepOutcome& outcome) {
  switch (outcome.ending) {
    case StepOutcome::Ending::Exited:
      return outcome.exit;
    case StepOutcome::Ending::TimedOut:
      return -1;
    case StepOutcome::Ending::CouldNotStart:
    case StepOutcome::Ending::Lost:
      break;
  }
  return 127;
}

std::vector<Step> skip_steps(std::vector<Step> check, std::string_view skip) {
  // An unusable value skips nothing rather than failing the commit.
  if (!is_valid_utf8(skip)) return check;
  std::vector<std::string_view> names;
  for (const std::string_view piece : split(skip, ',')) {
    const std::string_view name = trim_white_space(piece);
    // Empty pieces are dropped, so `ruff fix, ,ty check` names two steps and a stray comma cannot
    // match a step whose name is empty.
    if (!name.empty()) names.push_back(name);
  }
  if (names.empty()) return check;
  std::erase_if(check, [&](const Step& step) {
    return std::find(names.begin(), names.end(), step.name) != names.end();
  });
  return check;
}

Result<void> keep_named(std::vector<Step>& fix, std::vector<Step>& check,
                        const std::vector<std::string>& names) {
  if (names.empty()) return {};
  const auto named = [&](const Step& step) {
    return std::find(names.begin(), names.end(), step.name) != names.end();
  };
  // Every name is checked before anything is erased, so an error leaves both lists as they were. A
  // name needs to be in only one list; naming just a fixer empties `check`.
  for (const std::string& name : names) {
    const auto is_it = [&](const Step& step) { return step.name == name; };
    if (std::none_of(fix.begin(), fix.end(), is_it) &&
        std::none_of(check.begin(), check.end(), is_it)) {
      std::vector<std::string_view> all;
      for (const Step& step : fix) all.push_back(step.name);
      for (const Step& step : check) all.push_back(step.name);
      return fail(fmt::format("no step is named `{}`; the steps are: {}", name,
                              all.empty() ? "none" : fmt::format("{}", fmt::join(all, ", "))));
    }
  }
  std::erase_if(fix, [&](const Step& step) { return !named(step); });
  std::erase_if(check, [&](const Step& step) { return !named(step); });
  return {};
}

}  // namespace pondrik
