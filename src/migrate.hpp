#pragma once
// `pondrik migrate`: the way over from pre-commit. Reads .pre-commit-config.yaml
// and turns the hooks pondrik can run into a [tool.pondrik] table, naming every
// hook it leaves behind and why.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "output.hpp"

namespace pondrik {

// One registry entry of the table, before it is written out as TOML: a
// command, or one of pondrik's built-ins.
struct MigratedStep {
  std::string name;                    // empty: the name pondrik derives from `argv`
  std::vector<std::string> argv;       // a command; empty for a built-in
  std::string builtin;                 // a built-in's id
  std::optional<std::string> pattern;  // pygrep's regular expression
  std::vector<std::string> args;       // a built-in's options, as the hook took them
  bool pass_files = true;
  std::vector<std::string> files;  // glob patterns; empty: the step's default files
  std::vector<std::string> types;  // file kinds
  std::vector<std::string> exclude;
  std::vector<std::string> exclude_types;
  std::vector<std::string> stages;  // empty: pre-commit alone
};

// A hook and what became of it (or of part of it).
struct HookNote {
  std::string id;
  std::string what;
};

struct Migration {
  std::vector<MigratedStep> fix;
  std::vector<MigratedStep> check;
  std::vector<std::string> exclude;   // top-level glob patterns
  std::vector<std::string> packages;  // for `uv add --dev`, in hook order
  std::vector<HookNote> not_carried;
  std::vector<HookNote> partly;  // carried, with something left out
  bool fail_fast = false;        // stop after the first failing step
};

// The pure rule: a .pre-commit-config.yaml text and what pondrik makes of it.
// A document that is not YAML, or not a pre-commit configuration, fails with one
// line that starts "line L, column C: ".
Result<Migration> migrate_pre_commit(std::string_view yaml);

// The [tool.pondrik] table, TOML that pondrik's loader reads. No array holds both
// strings and tables, which TOML readers before 1.0 refuse.
std::string pondrik_table(const Migration& migration);

// Comment lines for whoever runs the migration: the `uv add --dev` line and the
// hooks that were left behind, in whole or in part.
std::string migration_notes(const Migration& migration);

// The comment lines that go into pyproject.toml above the table: where it came
// from and what was left behind, so the next reader sees it beside the table.
std::string migration_comments(const Migration& migration);

// The steps whose `files` all lie in one of `projects` (directories below the
// top, `/` between parts) taken out of `migration` and given to that project
// (the deepest one), their files and exclude patterns read from its
// directory: the top's patterns go with them, those that cannot match there
// are dropped. Only projects that get a step are in the result.
std::map<std::string, Migration> steps_by_project(Migration& migration,
                                                  const std::vector<std::string>& projects);

// A hook's `rev` as the version it pins, when it is a PEP 440 release version
// as tags write it (`1.2`, `v3.15.0`, `2.0rc1`, `1.0.post1.dev2`), or nothing.
std::optional<std::string> version_of(std::string_view rev);

// The pre-commit regular expression (matched anywhere in a repository-relative
// path) as glob patterns that name the same files, or nothing when it has no
// glob form. An empty list: the expression names no file.
std::optional<std::vector<std::string>> regex_to_globs(std::string_view regex);

// Words as one command line that split_command turns back into the same words.
std::string command_line(const std::vector<std::string>& words);

// `pyproject` (the file's text, empty when there is none) with `table` added at
// the end and every byte before it kept. Refuses a file that already has a
// [tool.pondrik] table in any form, one that is not TOML, and a result that
// pondrik's own loader would not read.
Result<std::string> append_table(std::string_view pyproject, std::string_view table);

// Reads <root>/.pre-commit-config.yaml and prints the notes and the table, or,
// with `write`, adds the table, under its comments, to <root>/pyproject.toml
// and prints the notes.
Result<void> migrate_command(const std::string& root, bool write, Output& out);

}  // namespace pondrik
