#include "venv.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {
namespace fs = std::filesystem;
namespace {

// Compared by parts, so `a//b`, `a/./b` and `a/b/` all name `a/b`.
bool same_path(std::string_view a, std::string_view b) {
  return path_parts(a) == path_parts(b);
}

fs::path canonical_or_literal(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p : resolved;
}

// The command that creates the virtualenv with the tools in it, the way the
// repository already installs them; empty when its files do not say.
std::string setup_command(const ProjectFiles& files) {
  const auto pip_requirements = [&] {
    return fmt::format("python3 -m venv .venv && .venv/bin/pip install -r {}", *files.requirements);
  };
  if (files.uv_lock) return "uv sync";
  if (files.requirements && *files.requirements != "requirements.txt") return pip_requirements();
  if (files.dev_extra) return "python3 -m venv .venv && .venv/bin/pip install -e '.[dev]'";
  if (files.dev_group) return "uv sync";
  if (files.requirements) return pip_requirements();
  return {};
}

// The first line of a small git bookkeeping file, without its line ending.
std::string first_line(const std::string& path) {
  auto content = read_file(path, MAX_CONFIG_FILE_BYTES);
  if (!content || !*content) return {};
  std::string line = (*content)->substr(0, (*content)->find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

std::string relative_to(const std::string& base, const std::string& path) {
  return path.starts_with('/') ? path : join_path(base, path);
}

bool has_key(const toml::table& doc, std::string_view table, std::string_view key) {
  const toml::table* t = doc[table].as_table();
  return t && t->contains(key);
}

std::string mismatch_message(const std::string& venv, const std::string& expected,
                             const std::optional<std::string>& found) {
  return fmt::format(
      "{} exists but its python is not the one that would run\n"
      "  expected: {}\n"
      "  found:    {}\n"
      "  the hook puts .venv/bin first on PATH; something there is shadowing it",
      display_path(venv), display_path(expected),
      found ? display_path(*found) : std::string("no python on PATH"));
}

}  // namespace

std::string missing_venv_message(const std::string& venv, const ProjectFiles& files) {
  const std::string command = setup_command(files);
  if (command.empty()) {
    return fmt::format(
        "no virtualenv at {}\n"
        "  create one, then install the tools the hook runs into it:\n"
        "      python3 -m venv .venv",
        display_path(venv));
  }
  return fmt::format(
      "no virtualenv at {}\n"
      "  create one and install the tools the hook runs:\n"
      "      {}",
      display_path(venv), command);
}

ProjectFiles project_files(const std::string& root) {
  ProjectFiles files;
  files.uv_lock = is_regular_file(join_path(root, "uv.lock"));
  for (const std::string_view name : REQUIREMENTS_FILES) {
    if (is_regular_file(join_path(root, name))) {
      files.requirements = std::string(name);
      break;
    }
  }
  // A pyproject.toml that cannot be read or parsed only takes a suggestion away.
  auto text = read_file(join_path(root, "pyproject.toml"), MAX_CONFIG_FILE_BYTES);
  if (text && *text && is_valid_utf8(**text)) {
    if (auto doc = parse_toml(**text)) {
      const toml::table* project = (*doc)["project"].as_table();
      files.dev_extra = project && has_key(*project, "optional-dependencies", "dev");
      files.dev_group = has_key(*doc, "dependency-groups", "dev");
    }
  }
  return files;
}

std::string common_git_dir(const std::string& dir) {
  // In a linked worktree or a submodule `.git` is a file, "gitdir: PATH", and
  // that directory's `commondir` file names the directory shared by the clone.
  const std::string dot_git = join_path(dir, ".git");
  if (!is_regular_file(dot_git)) return dot_git;
  const std::string line = first_line(dot_git);
  constexpr std::string_view prefix = "gitdir: ";
  if (!line.starts_with(prefix)) return dot_git;
  const std::string git_dir = relative_to(dir, line.substr(prefix.size()));
  const std::string common = first_line(join_path(git_dir, "commondir"));
  return common.empty() ? git_dir : relative_to(git_dir, common);
}

std::optional<std::string> main_worktree_venv(const std::string& root) {
  // Beside the common git directory, as the hook shim looks for the main
  // worktree's pondrik: the two must agree on which .venv a commit uses.
  const fs::path venv = (fs::path(common_git_dir(root)) / ".." / ".venv").lexically_normal();
  if (same_path(venv.string(), (fs::path(root) / ".venv").lexically_normal().string())) {
    return std::nullopt;
  }
  return venv.string();
}

std::string path_from_environment() {
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

std::optional<std::string> python_on_path(std::string_view path_value) {
  for (const std::string_view entry : split(path_value, ':')) {
    // An empty entry means the working directory, so the bare relative name.
    const std::string candidate =
        entry.empty() ? std::string("python") : (fs::path(entry) / "python").string();
    if (has_execute_bit(candidate)) return candidate;
  }
  return std::nullopt;
}

bool is_venv_python(std::string_view path_value, const std::string& expected) {
  const auto found = python_on_path(path_value);
  if (!found) return false;
  if (same_path(*found, expected)) return true;
  // Only the directories are resolved: a python elsewhere that merely links to
  // the venv's interpreter would not see the venv's packages.
  const fs::path found_dir = fs::path(*found).parent_path();
  const fs::path expected_dir = fs::path(expected).parent_path();
  if (found_dir.empty() || expected_dir.empty()) return false;
  return same_path(canonical_or_literal(found_dir).string(),
                   canonical_or_literal(expected_dir).string());
}

std::optional<std::string> program_outside_venv(const std::string& word, const std::string& cwd,
                                                const ToolEnv& env) {
  if (word.empty() || word.find('/') != std::string::npos) return std::nullopt;
  const auto python = python_on_path(env.path);
  if (!python) return std::nullopt;
  auto found = find_executable(ProgramName{word}, SearchPath{env.path}, WorkDir{cwd});
  if (!found) return std::nullopt;
  const fs::path found_dir = fs::path(*found).parent_path();
  const fs::path venv_bin = fs::path(*python).parent_path();
  if (same_path(found_dir.string(), venv_bin.string()) ||
      same_path(canonical_or_literal(found_dir).string(),
                canonical_or_literal(venv_bin).string())) {
    return std::nullopt;
  }
  // Only a Python tool has a version the project pins in its virtualenv: a
  // script run by Python, or a program of another virtualenv (pipx's). git,
  // sh or make from the system are where they belong.
  const auto head = read_file_head(*found, 256);
  const std::string_view first_line =
      head ? std::string_view(*head).substr(0, head->find('\n')) : std::string_view();
  const bool python_script =
      first_line.starts_with("#!") && first_line.find("python") != std::string_view::npos;
  const fs::path real_bin = canonical_or_literal(fs::path(*found)).parent_path();
  if (!python_script && !is_regular_file((real_bin.parent_path() / "pyvenv.cfg").string())) {
    return std::nullopt;
  }
  return std::move(*found);
}

namespace {

bool has_activation_marker(const fs::path& venv) {
  struct stat st;
  return ::stat((venv / "bin" / "activate").c_str(), &st) == 0;
}

std::string expected_python(const fs::path& venv) {
  return (venv / "bin" / "python").string();
}

}  // namespace

Result<ToolEnv> venv_guard(const std::string& root, std::string_view path_value) {
  const fs::path own = fs::path(root) / ".venv";
  if (is_venv_python(path_value, expected_python(own))) {
    spdlog::debug("virtualenv guard: {} is the python on PATH; PATH left as it is",
                  display_path(expected_python(own)));
    return ToolEnv{std::string(path_value), std::nullopt, false, ".venv"};
  }

  // A linked worktree without a .venv of its own uses its main worktree's, so
  // a new worktree commits with the tools the clone already has.
  fs::path venv = own;
  std::string shown = ".venv";
  if (!has_activation_marker(own)) {
    const auto borrowed = main_worktree_venv(root);
    if (!borrowed || !has_activation_marker(*borrowed)) {
      spdlog::debug("virtualenv guard: refused, {} has no bin/activate",
                    display_path(own.string()));
      return refuse(missing_venv_message(own.string(), project_files(root)));
    }
    venv = *borrowed;
    shown = fs::path(*borrowed).lexically_relative(fs::path(root).lexically_normal()).string();
    if (is_venv_python(path_value, expected_python(venv))) {
      spdlog::debug("virtualenv guard: {} is the python on PATH; PATH left as it is",
                    display_path(expected_python(venv)));
      return ToolEnv{std::string(path_value), std::nullopt, false, shown};
    }
  }

  // A directory with a colon in its name cannot be put on PATH at all.
  const fs::path bin = venv / "bin";
  std::string activated(path_value);
  if (bin.string().find(':') == std::string::npos) {
    activated = fmt::format("{}:{}", bin.string(), path_value);
  }
  if (is_venv_python(activated, expected_python(venv))) {
    spdlog::debug("virtualenv guard: activated {} for the tools", display_path(venv.string()));
    return ToolEnv{std::move(activated), venv.string(), true, shown};
  }

  const auto found = python_on_path(path_value);
  spdlog::debug("virtualenv guard: refused, python on PATH is {}",
                found ? display_path(*found) : std::string("missing"));
  return refuse(mismatch_message(venv.string(), expected_python(venv), found));
}

}  // namespace pondrik
