#pragma once
// The virtualenv guard: tools run only out of the repository's own .venv, which
// is put first on their PATH when the caller has not activated it.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pondrik {

// What every tool is given: built by the virtualenv guard.
struct ToolEnv {
  std::string path;                        // PATH for every tool (bytes)
  std::optional<std::string> virtual_env;  // VIRTUAL_ENV, when the guard set it
  bool venv_auto_activated = false;
};

// The program's PATH as raw bytes; unset counts as empty.
std::string path_from_environment();

// The interpreter a command named `python` would run with this PATH, or nothing.
std::optional<std::string> python_on_path(std::string_view path_value);

// Whether the `python` found on `path_value` is `expected`, or sits in the same
// directory once symbolic links in the directories are resolved.
bool is_venv_python(std::string_view path_value, const std::string& expected);

// The environment every tool gets, or the message refusing the run (four lines,
// no trailing newline).
std::expected<ToolEnv, std::string> venv_guard(const std::string& root,
                                               std::string_view path_value);

}  // namespace pondrik
