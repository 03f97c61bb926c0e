// Reading the tools' `path:line[:col]: message` lines, from real outputs.

#include <gtest/gtest.h>

#include <ostream>

#include "findings.hpp"

namespace pondrik {

// gtest finds this by argument-dependent lookup, which doesn't search an unnamed namespace nested
// in the type's own, so it has to stay outside the one below. An empty code prints as {}, which
// sets a finding without a code apart from one with the wrong code.
void PrintTo(const Finding& f, std::ostream* os) {
  *os << f.path << ":" << f.line << ":" << f.column << " [" << level_name(f.level) << "] {"
      << f.code << "} " << f.message;
}

namespace {

using Level = Finding::Level;

Finding at(std::string path, std::uint64_t line, std::uint64_t column, std::string code,
           std::string message, Level level = Level::Error) {
  // Code and message are both strings, so swapping them would still compile.
  return Finding{std::move(path), line, column, level, std::move(code), std::move(message)};
}

struct Case {
  // Only labels a failure. The parser isn't told which tool ran, so it must know each format from
  // the output alone.
  const char* tool;
  std::string output;
  // In output order; lines that must yield nothing are simply absent.
  std::vector<Finding> expected;
  // Where the tool ran, below the root; empty is the root itself. From "api", b.py becomes
  // api/b.py and ../lib/c.py becomes lib/c.py, while ../../outside.py climbs past the root and
  // stays as written.
  std::string dir = {};
  std::vector<std::string> given = {"a.py", "pkg/odd: name.py"};
};

TEST(Findings, RealOutputs) {
  // A code may lead the message (F401), sit inside a leading bracket (C0114) or close the line
  // ([assignment]). It stays in the message too, whereas mypy's "error:" and "note:" are cut off
  // and become the level. When --pretty wraps a line, the code falls on the next one and is left
  // empty. In ruff's newer form the message comes first, so the "-->" line has to be joined with
  // the one before it.
  const std::vector<Case> cases = {
      {"flake8",
       "a.py:1:1: F401 'os' imported but unused\n"
       "./a.py:5:9: E201 whitespace after '('\n"
       "pkg/odd: name.py:2:9: E231 missing whitespace after ':'\n",
       {at("a.py", 1, 1, "F401", "F401 'os' imported but unused"),
        at("a.py", 5, 9, "E201", "E201 whitespace after '('"),
        at("pkg/odd: name.py", 2, 9, "E231", "E231 missing whitespace after ':'")}},
      {"pyflakes, with a syntax error's caret lines",
       "a.py:1:1: 'os' imported but unused\n"
       "s.py:1:5: invalid syntax\n"
       "def (:\n"
       "    ^\n",
       {at("a.py", 1, 1, "", "'os' imported but unused"), at("s.py", 1, 5, "", "invalid syntax")}},
      {"mypy",
       "a.py:3: error: Incompatible types in assignment (expression has type \"str\", variable "
       "has type \"int\")  [assignment]\n"
       "a.py:3:14: note: Revealed type is \"builtins.int\"\n"
       "Found 1 error in 1 file (checked 1 source file)\n",
       {at("a.py", 3, 0, "assignment",
           "Incompatible types in assignment (expression has type \"str\", variable has type "
           "\"int\")  [assignment]"),
        at("a.py", 3, 14, "", "Revealed type is \"builtins.int\"", Level::Note)}},
      {"mypy --pretty: the wrapped half and the source stay raw",
       "a.py:3: error: Incompatible types in assignment (expression has type \"str\",\n"
       "variable has type \"int\")  [assignment]\n"
       "        y: int = \"teh\"\n"
       "                 ^~~~~\n",
       {at("a.py", 3, 0, "", "Incompatible types in assignment (expression has type \"str\",")}},
      {"pylint --output-format=parseable",
       "************* Module a\n"
       "a.py:1: [C0114(missing-module-docstring), ] Missing module docstring\n"
       "a.py:2: [C0103(invalid-name), f] Function name \"f\" doesn't conform to snake_case "
       "naming style\n"
       "\n"
       "-----------------------------------\n"
       "Your code has been rated at 0.00/10\n",
       {at("a.py", 1, 0, "C0114", "[C0114(missing-module-docstring), ] Missing module docstring"),
        at("a.py", 2, 0, "C0103",
           "[C0103(invalid-name), f] Function name \"f\" doesn't conform to snake_case naming "
           "style")}},
      {"codespell", "a.py:3: teh ==> the\n", {at("a.py", 3, 0, "", "teh ==> the")}},
      {"ruff, concise form with its summary",
       "a.py:1:8: F401 [*] `os` imported but unused\n"
       "Found 1 error.\n"
       "[*] 1 fixable with the `--fix` option.\n",
       {at("a.py", 1, 8, "F401", "F401 [*] `os` imported but unused")}},
      {"ruff, full form with a code frame",
       "a.py:1:8: F401 [*] `os` imported but unused\n"
       "  |\n"
       "1 | import os\n"
       "  |        ^^ F401\n"
       "  |\n"
       "  = help: Remove unused import: `os`\n",
       {at("a.py", 1, 8, "F401", "F401 [*] `os` imported but unused")}},
      {"ruff, newer form: the location under the message",
       "F401 [*] `os` imported but unused\n"
       " --> a.py:1:8\n"
       "  |\n"
       "1 | import os\n"
       "  |        ^^\n"
       "help: Remove unused import: `os`\n",
       {at("a.py", 1, 8, "F401", "F401 [*] `os` imported but unused")}},
      {"built-ins, with a line and for a whole file",
       "a.py:4: trailing whitespace\n"
       "pkg/odd: name.py: executable without a shebang\n"
       "README: not given, so no finding\n",
       {at("a.py", 4, 0, "", "trailing whitespace"),
        at("pkg/odd: name.py", 0, 0, "", "executable without a shebang")}},
      {"Windows-like paths, CRLF endings and colons in messages",
       "C:\\proj\\a.py:3:1: E231 missing whitespace after ':'\r\n"
       "a.py:7: error: Name \"x:y\" is not defined: see a.py:2  [name-defined]\r\n",
       {at("C:\\proj\\a.py", 3, 1, "E231", "E231 missing whitespace after ':'"),
        at("a.py", 7, 0, "name-defined",
           "Name \"x:y\" is not defined: see a.py:2  [name-defined]")}},
      {"a given name that holds what looks like a location",
       "odd:12:name.py:3:1: E999 SyntaxError\n",
       {at("odd:12:name.py", 3, 1, "E999", "E999 SyntaxError")},
       "",
       {"odd:12:name.py"}},
      {"lines that are not findings",
       "Success: no issues found in 1 source file\n"
       "12:30:45 started\n"
       "see https://example.invalid:8080: for more\n"
       "  a.py:1:1: indented, a continuation\n"
       "a.py:3:\n"
       "a.py:x: no line\n"
       "mypy: can't read file 'b.py': No such file or directory\n"
       "pondrik: cannot run `flake8`: No such file or directory\n",
       {}},
      {"a project's tool: rebased lines stay, others are taken from its directory",
       "api/a.py:1:1: F401 'os' imported but unused\n"
       "b.py:2: error: Module has no attribute \"x\"  [attr-defined]\n"
       "../lib/c.py:3: error: Bad  [misc]\n"
       "../../outside.py:1: error: Above the top  [misc]\n"
       "/repo/api/d.py:4:2: E1 absolute\n",
       {at("api/a.py", 1, 1, "F401", "F401 'os' imported but unused"),
        at("api/b.py", 2, 0, "attr-defined", "Module has no attribute \"x\"  [attr-defined]"),
        at("lib/c.py", 3, 0, "misc", "Bad  [misc]"),
        at("../../outside.py", 1, 0, "misc", "Above the top  [misc]"),
        at("api/d.py", 4, 2, "E1", "E1 absolute")},
       "api",
       {"api/a.py"}},
  };
  for (const auto& c : cases) {
    // The context points at the row's own list, which lives in cases until the test ends. "/repo"
    // is the root cut from absolute paths, so /repo/api/d.py is expected as api/d.py whatever the
    // row's dir.
    const FindingContext context{c.dir, &c.given, "/repo"};
    // Compares whole lists, so a surplus finding fails just as a missing one does, and the
    // remaining rows still run.
    EXPECT_EQ(parse_findings(c.output, context), c.expected) << c.tool;
  }
}

}  // namespace
}  // namespace pondrik
