/*
 * Finds the project directories of a repository, merges their configurations into one list of
 * steps, and settles which environment each project's tools run in. Directories are relative to
 * the top, with the empty string for the top itself; a list holding only that string takes a
 * separate one-project path in both load_projects and guard_projects. The list find_projects
 * returns is what load_projects expects, and guard_projects must come after it, since it reads the
 * `dirs` stored there and fills in the environments. Failures travel back as Result values, and
 * the first one ends the work.
 */
#include "projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

// Any stat failure, not just a missing file, counts as no environment here, so the search in
// project_env moves on to the directory above.
bool has_activation_marker(const std::string& dir) {
  struct stat st {};
  return ::stat(join_path(dir, ".venv/bin/activate").c_str(), &st) == 0;
}

// Whether the project at `dir` has the table: the top's file was read by the
// configuration already, so only the others are looked at here.
Result<bool> has_pondrik_table(const std::string& root, const std::string& dir) {
  const std::string path =
      join_path(root, dir.empty() ? std::string("pyproject.toml") : dir + "/pyproject.toml");
  auto text = read_optional(path);
  if (!text) return fail(text.error());
  // A missing file and a text without the word both answer false before any parsing, so a syntax
  // error in an unrelated pyproject.toml cannot stop a run. Once the word is there, a parse error
  // is reported.
  if (!*text || !may_name_pondrik(**text)) return false;
  auto doc = parse_pyproject(**text);
  if (!doc) {
    return fail(Error{fmt::format("cannot parse {}", display_path(path)), {doc.error().render()}});
  }
  return doc->tool && doc->tool->pondrik;
}

// The directory holding `dir` (relative to the top): empty for one at the top.
std::string enclosing(const std::string& dir) {
  const std::size_t slash = dir.rfind('/');
  return slash == std::string::npos ? std::string() : dir.substr(0, slash);
}

// The environment of the project at `dir`: the nearest .venv at or above it
// below the top, else the top's (`top`, guarded once when first needed).
Result<ToolEnv> project_env(const RepoInfo& repo, const std::string& dir,
                            std::string_view path_value, std::optional<Result<ToolEnv>>& top) {
  // For "a/b" this tries "a/b", then "a", and ends at the empty string, which is left to the
  // shared lookup below.
  for (std::string d = dir; !d.empty(); d = enclosing(d)) {
    const std::string abs = join_path(repo.root, d);
    if (!has_activation_marker(abs)) continue;
    // The nearest .venv decides even when its guard fails: the error is returned and no directory
    // further up is tried.
    auto env = venv_guard(abs, path_value);
    if (env) env->venv_shown = d + "/.venv";
    return env;
  }
  // A failed guard is kept in `top` as well, so later projects get the same answer without a
  // second attempt.
  if (!top) top = venv_guard(repo.root, path_value);
  return *top;
}

}  // namespace

std::vector<std::string> project_candidates(const std::vector<std::string>& pyprojects) {
  std::vector<std::string> dirs;
  for (const std::string& path : pyprojects) {
    std::string_view p(path);
    if (p != "pyproject.toml" && !p.ends_with("/pyproject.toml")) continue;
    // 15 is the length of "/pyproject.toml": "libs/a/pyproject.toml" has 21 characters and leaves
    // "libs/a".
    const std::string_view dir =
        p == "pyproject.toml" ? std::string_view() : p.substr(0, p.size() - 15);
    // A virtualenv's own packages are no project of the repository's.
    const std::string inside = "/" + std::string(dir) + "/";
    // The added slashes let one search match a whole path component at the start, middle or end,
    // while a name such as "my.venv" does not match.
    if (inside.find("/.venv/") != std::string::npos) continue;
    dirs.emplace_back(dir);
  }
  std::sort(dirs.begin(), dirs.end());
  // unique drops only neighbours, so it relies on the sort, which also puts the empty string
  // first.
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  return dirs;
}

bool may_name_pondrik(std::string_view text) {
  return text.find("pondrik") != std::string_view::npos;
}

std::optional<std::size_t> owning_project(const std::vector<std::string>& dirs,
                                          std::string_view path) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    if (!is_under(dirs[i], path)) continue;
    // Two projects may both hold a file: for "a/b/x.py", "a/b" (3 characters) beats "a" (1)
    // wherever they stand in the list.
    if (!best || dirs[i].size() > dirs[*best].size()) best = i;
  }
  return best;
}

std::string project_step_name(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return fmt::format("{}: {}", dir, name);
}

Result<std::vector<std::string>> find_projects(const std::string& root,
                                               const std::string& git_dir) {
  auto listed = tracked_pyprojects(root, git_dir);
  if (!listed) return fail(listed.error().context("cannot list the projects"));
  std::vector<std::string> dirs;
  for (const std::string& dir : project_candidates(*listed)) {
    if (dir.empty()) continue;
    auto table = has_pondrik_table(root, dir);
    if (!table) return fail(table.error());
    if (*table) dirs.push_back(dir);
  }
  // Nothing below the top qualified, so the top is returned without its file being looked at.
  if (dirs.empty()) return std::vector<std::string>{""};
  auto top = has_pondrik_table(root, "");
  if (!top) return fail(top.error());
  // The top goes to the front because load_projects recognises it by looking at the first
  // directory only.
  if (*top) dirs.insert(dirs.begin(), "");
  spdlog::debug("projects: {}", fmt::join(dirs, ", "));
  return dirs;
}

std::optional<std::string> project_at(const std::vector<std::string>& dirs, const std::string& root,
                                      const std::string& start) {
  std::error_code ec;
  // Both paths are resolved before they are compared, so a start directory reached through a
  // symbolic link still falls under the root.
  const fs::path top = fs::weakly_canonical(root, ec);
  const fs::path here = fs::weakly_canonical(start, ec);
  const fs::path rel = here.lexically_relative(top);
  // "." is the top itself and a leading ".." lies outside it; neither narrows the run to one
  // project.
  if (rel.empty() || rel == "." || *rel.begin() == "..") return std::nullopt;
  // A directory is given its own path and the paths below it.
  const std::string probe = rel.generic_string() + "/";
  const auto found = owning_project(dirs, probe);
  if (!found || dirs[*found].empty()) return std::nullopt;
  return dirs[*found];
}

Result<Projects> load_projects(const RepoInfo& repo, const std::vector<std::string>& dirs) {
  Projects out;
  out.dirs = dirs;
  // `dirs` must hold at least one entry: front() is read here and again below.
  if (dirs.size() == 1 && dirs.front().empty()) {
    auto config = load_config(repo.root, repo.common_dir);
    if (!config) return fail(config.error());
    out.config = std::move(*config);
    return out;
  }

  std::vector<Config> configs;
  for (const std::string& dir : dirs) {
    auto config = load_layers(repo.root, repo.common_dir, dir);
    if (!config) return fail(config.error());
    configs.push_back(std::move(*config));
  }
  // Applied once over all configurations, while the steps are still in them and still have their
  // bare names; the loop below moves them out. A variable set to nothing counts as unset.
  if (const char* skip = std::getenv("PONDRIK_SKIP"); skip && *skip) {
    std::vector<Config*> all;
    for (Config& c : configs) all.push_back(&c);
    apply_skip(all, dirs, skip);
  }

  Config& merged = out.config;
  // Starts from false so that the result is true exactly when some project's configuration turns
  // the cache on.
  merged.cache = false;
  if (dirs.front().empty()) {
    merged.log = configs.front().log;
  } else {
    // The timing log is the repository's: where the top's layers put it.
    auto top = load_layers(repo.root, repo.common_dir, "");
    if (!top) return fail(top.error());
    merged.log = top->log;
  }
  merged.skipped = configs.front().skipped;
  for (std::size_t i = 0; i < dirs.size(); ++i) {
    Config& c = configs[i];
    std::vector<std::string> nested;
    for (const std::string& other : dirs) {
      // For "a" next to "a/b", "a/b" is recorded as nested in "a", and each step of "a" carries
      // that list.
      if (other != dirs[i] && is_under(dirs[i], other)) nested.push_back(other);
    }
    for (auto [from, to] : {std::pair{&c.fix, &merged.fix}, std::pair{&c.check, &merged.check}}) {
      for (Step& step : *from) {
        step.name = project_step_name(dirs[i], step.name);
        step.nested_projects = nested;
        // The steps are moved out, so from here on `c` is good only for its other fields.
        // Appending project by project keeps each project's steps together, in the order of
        // `dirs`.
        to->push_back(std::move(step));
      }
    }
    merged.cache = merged.cache || c.cache;
    merged.fail_fast = merged.fail_fast || c.fail_fast;
    for (const std::string& w : c.warnings) {
      merged.warnings.push_back(dirs[i].empty() ? w : fmt::format("{}: {}", dirs[i], w));
    }
  }

  if (spdlog::should_log(spdlog::level::debug)) {
    for (auto [what, list] : {std::pair{"fix", &merged.fix}, std::pair{"check", &merged.check}}) {
      std::vector<std::string_view> names;
      for (const Step& step : *list) names.push_back(step.name);
      spdlog::debug("{} steps: {}", what, fmt::join(names, ", "));
    }
  }
  return out;
}

Result<void> guard_projects(const RepoInfo& repo, Projects& out, std::string_view path_value) {
  if (out.dirs.size() == 1 && out.dirs.front().empty()) {
    auto env = venv_guard(repo.root, path_value);
    if (!env) return fail(env.error());
    // Copied into the map first, because the next line moves the value away.
    out.envs.emplace("", *env);
    out.shown_env = std::move(*env);
    return {};
  }
  std::optional<Result<ToolEnv>> top_env;
  std::vector<std::string> activated;
  for (const std::string& dir : out.dirs) {
    auto env = project_env(repo, dir, path_value, top_env);
    if (!env) return fail(env.error());
    if (env->venv_auto_activated &&
        std::find(activated.begin(), activated.end(), env->venv_shown) == activated.end()) {
      activated.push_back(env->venv_shown);
    }
    // Has to come before the emplace, which moves `env` away. The first project supplies the
    // fields of shown_env that are not overwritten below.
    if (out.envs.empty()) out.shown_env = *env;
    out.envs.emplace(dir, std::move(*env));
  }
  // True when any project's environment was activated, even if the first one's was not; the text
  // then becomes a list such as "a/.venv, b/.venv".
  out.shown_env.venv_auto_activated = !activated.empty();
  if (!activated.empty()) out.shown_env.venv_shown = fmt::format("{}", fmt::join(activated, ", "));
  return {};
}

}  // namespace pondrik
