#pragma once
// The virtualenv guard: tools run only out of the repository's own .venv, which
// is put first on their PATH when the caller has not activated it.

#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace pondrik {

// What every tool is given: built by the virtualenv guard.
struct ToolEnv {
  std::string path;                        // PATH for every tool (bytes)
  std::optional<std::string> virtual_env;  // VIRTUAL_ENV, when the guard set it
  bool venv_auto_activated = false;
  // The virtualenv the tools run from, as a user would name it from the top of
  // the work tree: `.venv`, or `../main/.venv` when a linked worktree without
  // one of its own borrows its main worktree's.
  std::string venv_shown = ".venv";
};

// The program's PATH as raw bytes; unset counts as empty.
std::string path_from_environment();

// The interpreter a command named `python` would run with this PATH, or nothing.
std::optional<std::string> python_on_path(std::string_view path_value);

// Whether the `python` found on `path_value` is `expected`, or sits in the same
// directory once symbolic links in the directories are resolved.
bool is_venv_python(std::string_view path_value, const std::string& expected);

// The program a step's first word `word` runs, with the tools' PATH and
// working directory `cwd`, when it is a Python tool (a script run by Python,
// or a program of another virtualenv) found outside the virtualenv whose
// `python` that PATH names first: found later on PATH, so its version is not
// the project's. Nothing when it is the virtualenv's, is no Python tool, is
// given as a path, or is not found at all.
std::optional<std::string> program_outside_venv(const std::string& word, const std::string& cwd,
                                                const ToolEnv& env);

// The git directory that holds `dir`'s hooks and personal overlay: `dir/.git`,
// or what its `gitdir:` file and that directory's `commondir` file name. Read
// from the files alone, without running git.
std::string common_git_dir(const std::string& dir);

// The `.venv` a linked worktree rooted at `root` shares: the one beside the
// common git directory, at the top of the main worktree. Nothing when `root`
// is the main worktree itself (or not a linked one).
std::optional<std::string> main_worktree_venv(const std::string& root);

// What a repository's files say about how it installs its development tools.
struct ProjectFiles {
  bool uv_lock = false;                     // uv.lock
  std::optional<std::string> requirements;  // the first of REQUIREMENTS_FILES present
  bool dev_extra = false;                   // [project.optional-dependencies] has `dev`
  bool dev_group = false;                   // [dependency-groups] has `dev`
};

// Where requirements files usually live, those meant for development first.
inline constexpr std::string_view REQUIREMENTS_FILES[] = {
    "requirements-dev.txt", "dev-requirements.txt", "requirements/dev.txt", "requirements.txt"};

ProjectFiles project_files(const std::string& root);

// The refusal for a missing virtualenv, with the command that creates it the
// way this repository installs its tools (three lines, no newline).
std::string missing_venv_message(const std::string& venv, const ProjectFiles& files);

// The environment every tool gets, or a refusal whose message says why and
// what to do (a few lines). A linked worktree with no `.venv` of its own runs
// its main worktree's.
Result<ToolEnv> venv_guard(const std::string& root, std::string_view path_value);

}  // namespace pondrik
