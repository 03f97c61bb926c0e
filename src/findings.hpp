#pragma once
// Where a failing step's output points: the `path:line[:col]: message` lines
// that flake8, pyflakes, mypy, ruff, pylint's parseable form, codespell and the
// built-ins print, read into findings a CI service or an agent can act on.
// Pure; the raw output is never changed, so a line that does not parse is
// still shown wherever the output is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pondrik {

struct Finding {
  enum class Level { Error, Warning, Note };

  std::string path;            // relative to the top of the work tree when it lies inside
  std::uint64_t line = 0;      // 1-based; 0 when the finding is about the whole file
  std::uint64_t column = 0;    // 1-based; 0 when the tool gave none
  Level level = Level::Error;  // what the tool called it (mypy's `note:`), error otherwise
  std::string code;            // the rule (`F401`, `C0114`, mypy's `assignment`); may be empty
  std::string message;         // the rest of the line, without a level word the tool put first

  bool operator==(const Finding&) const = default;
};

std::string_view level_name(Finding::Level level);

// Where the output came from, to take the tools' paths from the top.
struct FindingContext {
  // The step's directory relative to the top (empty for the top): a relative
  // path a tool printed is taken from there.
  std::string_view dir;
  // The files the step was given, relative to the top. A path that names one
  // of them is taken as it is (the runner already shows a project's paths from
  // the top), and only they may hold `: ` or white space in their names or be
  // named without a line.
  const std::vector<std::string>* given = nullptr;
  // The absolute top of the work tree: an absolute path under it is taken
  // relative to it.
  std::string_view root;
};

// The findings in `output`, in order. Lines that are indented, name no
// location, or whose location is not a plausible path are not findings; ruff's
// newer form, whose location follows the message on a line of its own
// (` --> a.py:1:8`), is one finding made of the two.
// With `lines`, each finding's line in the output (0-based) goes there, in the
// same order: the arrow line for ruff's newer form.
std::vector<Finding> parse_findings(std::string_view output, const FindingContext& context,
                                    std::vector<std::size_t>* lines = nullptr);

}  // namespace pondrik
