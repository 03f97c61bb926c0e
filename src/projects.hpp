#pragma once
// Several Python projects in one repository: a project is a directory whose
// tracked pyproject.toml has a [tool.pondrik] table. Each has its own steps,
// runs them in its own directory with the nearest .venv at or above it, and
// is given the files for which it is the deepest project.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "error.hpp"
#include "git.hpp"
#include "venv.hpp"

namespace pondrik {

// The directories (relative to the top, empty for the top) that may be
// projects, from the tracked pyproject.toml paths: never one inside a
// `.venv`. In byte order, the top first.
std::vector<std::string> project_candidates(const std::vector<std::string>& pyprojects);

// Whether a pyproject.toml's text may hold a [tool.pondrik] table: when it
// does not even name it, it need not be parsed.
bool may_name_pondrik(std::string_view text);

// The index of the deepest of `dirs` holding `path`, or nothing.
std::optional<std::size_t> owning_project(const std::vector<std::string>& dirs,
                                          std::string_view path);

// What the verdict, the report and PONDRIK_SKIP call a project's step: its
// own name for the top's, `dir: name` for any other's.
std::string project_step_name(std::string_view dir, std::string_view name);

// The directories that are projects. Without any below the top, the top is
// the one project, whatever its pyproject.toml says, as in a one-project
// repository; with some, the top is one only when its own table is there.
// `git_dir`, the work tree's git directory, lets the index answer when it
// holds no pyproject.toml below the top.
Result<std::vector<std::string>> find_projects(const std::string& root,
                                               const std::string& git_dir = {});

// The project a run started in `start` (absolute) covers alone: the deepest
// of `dirs` holding it, unless that is the top, which covers them all.
std::optional<std::string> project_at(const std::vector<std::string>& dirs, const std::string& root,
                                      const std::string& start);

struct Projects {
  // Every project's steps, each project's in turn; names as
  // project_step_name gives them.
  Config config;
  // Each project's tools' environment, by directory.
  std::map<std::string, ToolEnv> envs;
  // What the verdict says of activation: every environment that was activated.
  ToolEnv shown_env;
  // The project directories, the top (when one) first.
  std::vector<std::string> dirs;
};

// Loads the configuration of every project of `dirs`. With only the top,
// this is the one-project load exactly.
Result<Projects> load_projects(const RepoInfo& repo, const std::vector<std::string>& dirs);

// Guards each project's environment: its own nearest .venv at or above it,
// else the top's, as the virtualenv guard does for the top.
Result<void> guard_projects(const RepoInfo& repo, Projects& projects, std::string_view path_value);

}  // namespace pondrik
