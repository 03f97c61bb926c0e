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

namespace pondrik {
namespace fs = std::filesystem;
namespace {

// Compared by components, so `a//b`, `a/./b` and `a/b/` all name `a/b`. `..` is
// kept: resolving it by hand would be wrong across symbolic links.
bool same_path(std::string_view a, std::string_view b) {
  const auto components = [](std::string_view p) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= p.size()) {
      std::size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      const std::string_view part = p.substr(start, slash - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = slash + 1;
    }
    return parts;
  };
  return a.starts_with('/') == b.starts_with('/') && components(a) == components(b);
}

fs::path canonical_or_literal(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p : resolved;
}

std::string missing_message(const std::string& venv) {
  return fmt::format(
      "pondrik: no virtualenv at {}\n"
      "  create one and install the tools the hook runs:\n"
      "      uv venv && uv sync\n"
      "  (or: python -m venv .venv && .venv/bin/pip install -e '.[dev]')",
      display_path(venv));
}

std::string mismatch_message(const std::string& venv, const std::string& expected,
                             const std::optional<std::string>& found) {
  return fmt::format(
      "pondrik: {} exists but its python is not the one that would run\n"
      "  expected: {}\n"
      "  found:    {}\n"
      "  the hook puts .venv/bin first on PATH; something there is shadowing it",
      display_path(venv), display_path(expected),
      found ? display_path(*found) : std::string("no python on PATH"));
}

}  // namespace

std::string path_from_environment() {
  const char* value = std::getenv("PATH");
  return value ? value : "";
}

std::optional<std::string> python_on_path(std::string_view path_value) {
  for (const std::string_view entry : split_search_path(path_value)) {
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

std::expected<ToolEnv, std::string> venv_guard(const std::string& root,
                                               std::string_view path_value) {
  const fs::path venv = fs::path(root) / ".venv";
  const fs::path bin = venv / "bin";
  const std::string expected = (bin / "python").string();

  if (is_venv_python(path_value, expected)) {
    spdlog::debug("virtualenv guard: {} is the python on PATH; PATH left as it is",
                  display_path(expected));
    return ToolEnv{std::string(path_value), std::nullopt, false};
  }

  struct stat st;
  if (::stat((bin / "activate").c_str(), &st) != 0) {
    spdlog::debug("virtualenv guard: refused, {} has no bin/activate", display_path(venv.string()));
    return std::unexpected(missing_message(venv.string()));
  }

  // A directory with a colon in its name cannot be put on PATH at all.
  std::string activated(path_value);
  if (bin.string().find(':') == std::string::npos) {
    activated = fmt::format("{}:{}", bin.string(), path_value);
  }
  if (is_venv_python(activated, expected)) {
    spdlog::debug("virtualenv guard: activated {} for the tools", display_path(venv.string()));
    return ToolEnv{std::move(activated), venv.string(), true};
  }

  const auto found = python_on_path(path_value);
  spdlog::debug("virtualenv guard: refused, python on PATH is {}",
                found ? display_path(*found) : std::string("missing"));
  return std::unexpected(mismatch_message(venv.string(), expected, found));
}

}  // namespace pondrik
