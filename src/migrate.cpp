#include "migrate.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "config.hpp"
#include "files.hpp"
#include "projects.hpp"
#include "split.hpp"
#include "steps.hpp"
#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {
namespace {

constexpr std::string_view PRE_COMMIT_CONFIG = ".pre-commit-config.yaml";

// ---- Regular expressions as globs ------------------------------------------

// More alternatives than this and the expression is not worth a glob list.
constexpr std::size_t MAX_ALTERNATIVES = 64;

// The index of the `]` closing the class that opens at `open`, or npos. A `]`
// right after `[` or `[^` belongs to the class.
std::size_t class_end(std::string_view re, std::size_t open) {
  std::size_t i = open + 1;
  if (i < re.size() && re[i] == '^') ++i;
  if (i < re.size() && re[i] == ']') ++i;
  for (; i < re.size(); ++i) {
    if (re[i] == '\\') {
      ++i;
    } else if (re[i] == ']') {
      return i;
    }
  }
  return std::string_view::npos;
}

// A verbose expression (`(?x)`, as long exclude lists are written) without its
// white space and comments.
std::string unverbose(std::string_view re) {
  std::string out;
  for (std::size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\' && i + 1 < re.size()) {
      out += re.substr(i, 2);
      ++i;
    } else if (c == '[') {
      const std::size_t end = class_end(re, i);
      if (end == std::string_view::npos) return out + std::string(re.substr(i));
      out += re.substr(i, end - i + 1);
      i = end;
    } else if (c == '#') {
      while (i + 1 < re.size() && re[i + 1] != '\n') ++i;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') {
      out += c;
    }
  }
  return out;
}

// Splits `re` into alternatives that hold neither `|` nor a group, expanding
// plain groups (`(a|b)`, `(?:a|b)`, optionally `?`) in place. False for
// anything else: lookarounds, inline flags, repeated groups, too many.
bool expand(std::string_view re, std::vector<std::string>& out) {
  std::vector<std::string_view> parts;
  std::size_t open = std::string_view::npos, close = std::string_view::npos;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < re.size(); ++i) {
    const char c = re[i];
    if (c == '\\') {
      ++i;
    } else if (c == '[') {
      i = class_end(re, i);
      if (i == std::string_view::npos) return false;
    } else if (c == '(') {
      if (depth++ == 0 && open == std::string_view::npos) open = i;
    } else if (c == ')') {
      if (--depth < 0) return false;
      if (depth == 0 && close == std::string_view::npos) close = i;
    } else if (c == '|' && depth == 0) {
      parts.push_back(re.substr(start, i - start));
      start = i + 1;
    }
  }
  if (depth != 0) return false;
  if (!parts.empty()) {
    parts.push_back(re.substr(start));
    for (auto part : parts) {
      if (!expand(part, out)) return false;
    }
    return true;
  }
  if (open == std::string_view::npos) {
    out.emplace_back(re);
    return out.size() <= MAX_ALTERNATIVES;
  }

  std::string_view inner = re.substr(open + 1, close - open - 1);
  if (inner.starts_with("?:")) {
    inner.remove_prefix(2);
  } else if (inner.starts_with('?')) {
    return false;
  }
  std::string_view rest = re.substr(close + 1);
  bool optional = false;
  if (rest.starts_with('?')) {
    optional = true;
    rest.remove_prefix(rest.starts_with("??") ? 2 : 1);
  } else if (!rest.empty() && (rest[0] == '*' || rest[0] == '+' || rest[0] == '{')) {
    return false;
  }
  std::vector<std::string> inner_alternatives;
  if (!expand(inner, inner_alternatives)) return false;
  if (optional) inner_alternatives.emplace_back();
  const std::string_view prefix = re.substr(0, open);
  for (const auto& alternative : inner_alternatives) {
    if (!expand(fmt::format("{}{}{}", prefix, alternative, rest), out)) return false;
  }
  return true;
}

enum class Tok {
  Char,     // one literal character
  OneChar,  // `.`, or `[^/]`: one character of a name
  Class,    // a character class, already in glob form
  NameRun,  // `[^/]*`: any run within one name
  AnyRun,   // `.*`: any run, across `/` too
};

struct Token {
  Tok kind;
  std::string text;  // Char: the character; Class: the glob class
};

// A regular-expression class body as a glob class, or nothing.
std::optional<std::string> glob_class(std::string_view body) {
  std::string out = "[";
  if (body.starts_with('^')) {
    out += '!';
    body.remove_prefix(1);
  }
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '\\' && i + 1 < body.size()) {
      c = body[++i];
      if (c == 'd') {
        out += "0-9";
        continue;
      }
      if (c == 'w') {
        out += "0-9A-Za-z_";
        continue;
      }
      if (std::isalnum(static_cast<unsigned char>(c))) return std::nullopt;
      out += '\\';
      out += c;
      continue;
    }
    // `!` or `^` first would negate a glob class, and `]` would close it.
    if ((i == 0 && out.size() == 1 && (c == '!' || c == '^')) || c == ']' || c == '[') {
      out += '\\';
    }
    out += c;
  }
  return out + "]";
}

// One alternative (no group, no `|`) as lists of tokens, an optional atom
// (`s?`) doubling them; `^` and `$` reported apart. Nothing when some part has
// no glob form.
struct Tokens {
  bool start = false;
  bool end = false;
  std::vector<std::vector<Token>> lists{{}};
};

std::optional<Tokens> tokenize(std::string_view re) {
  Tokens out;
  auto add = [&](Token token) {
    for (auto& list : out.lists) list.push_back(token);
  };
  std::size_t i = 0;
  if (re.starts_with('^') || re.starts_with("\\A")) {
    out.start = true;
    i = re[0] == '^' ? 1 : 2;
  }
  if (re.ends_with('$') && !re.ends_with("\\$")) {
    out.end = true;
    re.remove_suffix(1);
  } else if (re.ends_with("\\Z") || re.ends_with("\\z")) {
    out.end = true;
    re.remove_suffix(2);
  }
  while (i < re.size()) {
    Token atom{Tok::Char, {}};
    const char c = re[i];
    if (c == '\\') {
      if (i + 1 >= re.size()) return std::nullopt;
      const char d = re[i + 1];
      i += 2;
      if (d == 'd' || d == 'w') {
        atom = {Tok::Class, d == 'd' ? "[0-9]" : "[0-9A-Za-z_]"};
      } else if (std::isalnum(static_cast<unsigned char>(d))) {
        return std::nullopt;
      } else {
        atom.text = std::string(1, d);
      }
    } else if (c == '.') {
      atom.kind = Tok::OneChar;
      ++i;
    } else if (c == '[') {
      const std::size_t end = class_end(re, i);
      if (end == std::string_view::npos) return std::nullopt;
      const std::string_view body = re.substr(i + 1, end - i - 1);
      i = end + 1;
      if (body == "^/") {
        atom.kind = Tok::OneChar;
      } else {
        auto glob = glob_class(body);
        if (!glob) return std::nullopt;
        atom = {Tok::Class, std::move(*glob)};
      }
    } else if (std::string_view("^$*+?{}()|").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      atom.text = std::string(1, c);
      ++i;
    }

    const char q = i < re.size() ? re[i] : '\0';
    // `.` may stand for `/`; `[^/]` may not.
    const bool any = atom.kind == Tok::OneChar && c == '.';
    if (q == '*' || q == '+') {
      if (atom.kind != Tok::OneChar) return std::nullopt;
      ++i;
      if (i < re.size() && re[i] == '?') ++i;
      if (q == '+') add(Token{Tok::OneChar, {}});
      add(Token{any ? Tok::AnyRun : Tok::NameRun, {}});
    } else if (q == '?') {
      ++i;
      if (i < re.size() && re[i] == '?') ++i;
      const std::size_t count = out.lists.size();
      if (count * 2 > MAX_ALTERNATIVES) return std::nullopt;
      for (std::size_t k = 0; k < count; ++k) {
        out.lists.push_back(out.lists[k]);
        out.lists[k].push_back(atom);
      }
    } else if (q == '{') {
      return std::nullopt;
    } else {
      add(std::move(atom));
    }
  }
  return out;
}

bool is_slash(const Token& t) {
  return t.kind == Tok::Char && t.text == "/";
}

std::string glob_text(const std::vector<Token>& tokens, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) {
    const Token& t = tokens[i];
    switch (t.kind) {
      case Tok::Char:
        if (std::string_view("*?[]\\").find(t.text[0]) != std::string_view::npos) out += '\\';
        out += t.text;
        break;
      case Tok::OneChar:
        out += '?';
        break;
      case Tok::Class:
        out += t.text;
        break;
      case Tok::NameRun:
      case Tok::AnyRun:
        out += '*';
        break;
    }
  }
  return out;
}

// One part of the path between slashes as the glob parts it may become: a `.*`
// inside it may span directories, so `a.*b` is `a*b` or `a*/**/*b`.
std::optional<std::vector<std::vector<std::string>>> part_globs(const std::vector<Token>& part) {
  const auto runs =
      std::count_if(part.begin(), part.end(), [](const Token& t) { return t.kind == Tok::AnyRun; });
  if (runs == 0) return std::vector<std::vector<std::string>>{{glob_text(part, 0, part.size())}};
  if (runs > 1) return std::nullopt;
  const std::size_t at = static_cast<std::size_t>(
      std::find_if(part.begin(), part.end(), [](const Token& t) { return t.kind == Tok::AnyRun; }) -
      part.begin());
  const std::string before = glob_text(part, 0, at);
  const std::string after = glob_text(part, at + 1, part.size());
  if (before.empty() && after.empty()) return std::vector<std::vector<std::string>>{{"**"}};
  if (before.empty()) return std::vector<std::vector<std::string>>{{"**", "*" + after}};
  if (after.empty()) return std::vector<std::vector<std::string>>{{before + "*", "**"}};
  return std::vector<std::vector<std::string>>{{before + "*" + after},
                                               {before + "*", "**", "*" + after}};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // `**/**` says no more than `**`.
    if (part == "**" && (out == "**" || out.ends_with("/**"))) continue;
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// One alternative's tokens as globs; false when they have no glob form. The
// expression is searched for anywhere in the path, so an end left open matches
// any continuation, and a start left open any beginning.
bool alternative_globs(bool start, bool end, std::vector<Token> tokens,
                       std::vector<std::string>& out) {
  // `.*` at either end of a searched expression adds nothing.
  if (!tokens.empty() && tokens.front().kind == Tok::AnyRun) start = false;
  while (!tokens.empty() && tokens.front().kind == Tok::AnyRun) tokens.erase(tokens.begin());
  if (!tokens.empty() && tokens.back().kind == Tok::AnyRun) end = false;
  while (!tokens.empty() && tokens.back().kind == Tok::AnyRun) tokens.pop_back();
  if (tokens.empty()) {
    // `^$` names no file; an empty search names them all.
    if (!(start && end)) out.emplace_back("**");
    return true;
  }

  std::vector<std::vector<Token>> parts{{}};
  for (auto& t : tokens) {
    if (is_slash(t)) {
      parts.emplace_back();
    } else {
      parts.back().push_back(std::move(t));
    }
  }
  // A leading `/` makes the match start at a name below some directory; a
  // trailing one ends it at a directory, which holds everything below it.
  bool at_name = false;
  if (parts.size() > 1 && parts.front().empty()) {
    if (start) return true;  // a relative path never starts with `/`
    parts.erase(parts.begin());
    at_name = true;
  }
  bool directory = false;
  if (parts.size() > 1 && parts.back().empty()) {
    if (end) return true;  // names a directory, never a file
    parts.pop_back();
    directory = true;
  }
  for (const auto& part : parts) {
    if (part.empty()) return true;  // `//` is in no path
  }

  std::vector<std::vector<std::string>> sequences{{}};
  for (std::size_t p = 0; p < parts.size(); ++p) {
    auto globs = part_globs(parts[p]);
    if (!globs) return false;
    std::vector<std::vector<std::string>> next;
    for (const auto& sequence : sequences) {
      for (auto glob : *globs) {
        if (p == 0 && !start && !at_name && !glob.front().starts_with('*')) {
          glob.front().insert(0, "*");
        }
        if (p + 1 == parts.size() && !end && !directory && !glob.back().ends_with('*')) {
          glob.back() += '*';
        }
        auto longer = sequence;
        longer.insert(longer.end(), glob.begin(), glob.end());
        next.push_back(std::move(longer));
      }
    }
    if (next.size() > MAX_ALTERNATIVES) return false;
    sequences = std::move(next);
  }

  for (const auto& sequence : sequences) {
    std::string glob = joined(sequence);
    if (start) {
      if (directory) glob += "/**";
      // A slash other than a trailing one anchors a glob at the root.
      if (glob.find('/') == std::string::npos) glob.insert(0, "/");
    } else if (at_name) {
      glob.insert(0, "*/**/");
      if (directory) glob += "/**";
    } else {
      // Searched for anywhere, `**/x` says no more than `x`.
      while (glob.starts_with("**/")) glob.erase(0, 3);
      if (glob.find('/') == std::string::npos) {
        // A name at any depth: `*_pb2.py`, or `migrations/` for a directory.
        if (directory) glob += '/';
      } else {
        if (directory) glob += "/**";
        glob.insert(0, "**/");
      }
    }
    if (std::find(out.begin(), out.end(), glob) == out.end()) out.push_back(std::move(glob));
  }
  return true;
}

// The files that `glob` names and that end as `kind` (`*.py`) does, as one
// glob; nothing when they have none in common; no form at all when one glob
// cannot say it (`docs*` may be a directory or a file of any kind).
struct Within {
  bool has_form = true;
  std::optional<std::string> glob;
};

Within glob_within(const std::string& glob, std::string_view kind) {
  const std::string_view ending = kind.substr(1);  // `.py`
  if (glob == "**" || glob == "*") return {true, std::string(kind)};
  // A directory holds files of every kind.
  if (glob.ends_with("/**")) return {true, fmt::format("{}/{}", glob, kind)};
  if (glob.ends_with('/')) {
    const bool anywhere = glob.find('/') + 1 == glob.size();
    return {true, fmt::format("{}{}**/{}", anywhere ? "**/" : "", glob, kind)};
  }
  const std::size_t wild = glob.find_last_of("*?]");
  const std::size_t slash = glob.rfind('/');
  std::size_t from = wild == std::string::npos ? 0 : wild + 1;
  if (slash != std::string::npos) from = std::max(from, slash + 1);
  const std::string_view tail = std::string_view(glob).substr(from);
  if (tail.ends_with(ending)) return {true, glob};
  const bool open_end = wild != std::string::npos && (slash == std::string::npos || wild > slash);
  if (open_end && ending.ends_with(tail)) return {false, std::nullopt};
  return {true, std::nullopt};
}

// ---- Text -----------------------------------------------------------------

// User text on one comment line: every run of white space becomes one space,
// and any other control character, which a TOML comment may not hold, a `?`.
std::string one_line(std::string_view text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  }
  return out;
}

std::string toml_string(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{:04X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A word as the shell reads it back, quoted only when it has to be.
std::string shell_word(std::string_view word) {
  const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("_.,:/=@%+-").find(c) != std::string_view::npos;
  });
  if (plain) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool needs_quotes(std::string_view word) {
  if (word.empty()) return true;
  if (word.find_first_of("'\"") != std::string_view::npos) return true;
  std::size_t pos = 0;
  while (pos < word.size()) {
    if (is_white_space(next_scalar(word, pos))) return true;
  }
  return false;
}

// ---- The pre-commit configuration ------------------------------------------

Error at(const YAML::Mark& mark, std::string_view what) {
  // An empty document has no position of its own: it is the start.
  return Error{fmt::format("line {}, column {}: {}", std::max(mark.line, 0) + 1,
                           std::max(mark.column, 0) + 1, what),
               {}};
}

Error at(const YAML::Node& node, std::string_view what) {
  return at(node.Mark(), what);
}

// The value of `key` in the map `node`; nothing when it is absent or null.
std::optional<YAML::Node> get(const YAML::Node& node, std::string_view key) {
  for (const auto& pair : node) {
    if (pair.first.IsScalar() && pair.first.Scalar() == key) {
      if (pair.second.IsNull()) return std::nullopt;
      return pair.second;
    }
  }
  return std::nullopt;
}

Result<std::optional<std::string>> get_text(const YAML::Node& node, std::string_view key) {
  auto value = get(node, key);
  if (!value) return std::nullopt;
  if (!value->IsScalar()) return fail(at(*value, fmt::format("`{}` must be text", key)));
  return value->Scalar();
}

Result<std::optional<std::vector<std::string>>> get_list(const YAML::Node& node,
                                                         std::string_view key) {
  auto value = get(node, key);
  if (!value) return std::nullopt;
  if (!value->IsSequence()) return fail(at(*value, fmt::format("`{}` must be a list", key)));
  std::vector<std::string> out;
  for (const auto& item : *value) {
    if (!item.IsScalar()) return fail(at(item, fmt::format("`{}` must list plain values", key)));
    out.push_back(item.Scalar());
  }
  return std::optional(std::move(out));
}

Result<std::optional<bool>> get_bool(const YAML::Node& node, std::string_view key) {
  auto value = get(node, key);
  if (!value) return std::nullopt;
  bool out = false;
  if (!value->IsScalar() || !YAML::convert<bool>::decode(*value, out)) {
    return fail(at(*value, fmt::format("`{}` must be true or false", key)));
  }
  return std::optional(out);
}

// What a hook does to the files it is given, which decides its phase.
enum class Role { Fix, Check, FixAndCheck };

bool has_flag(const std::vector<std::string>& args, std::initializer_list<std::string_view> flags) {
  return std::any_of(args.begin(), args.end(), [&](const std::string& arg) {
    return std::any_of(flags.begin(), flags.end(), [&](std::string_view flag) {
      return arg == flag || (flag.starts_with("--") && arg.starts_with(flag) &&
                             arg.size() > flag.size() && arg[flag.size()] == '=');
    });
  });
}

// The Python tools whose pre-commit hooks pondrik carries over, as the hook
// runs them: the command, and the arguments it uses when the configuration
// gives none (pre-commit replaces them with the configured ones).
struct KnownTool {
  std::string_view id;
  std::string_view package;
  std::string_view command;
  std::string_view default_args;
  Role (*role)(const std::vector<std::string>& args);
};

Role fix_unless_checking(const std::vector<std::string>& args) {
  return has_flag(args, {"--check", "--diff", "--check-only", "-c"}) ? Role::Check : Role::Fix;
}
Role fix_in_place(const std::vector<std::string>& args) {
  return has_flag(args, {"-i", "--in-place"}) ? Role::Fix : Role::Check;
}
Role check_only(const std::vector<std::string>&) {
  return Role::Check;
}
Role fix_only(const std::vector<std::string>&) {
  return Role::Fix;
}
Role ruff_check(const std::vector<std::string>& args) {
  if (has_flag(args, {"--fix-only"})) return Role::Fix;
  // What ruff cannot fix still fails it: pondrik's fixers never block, so the
  // same check runs again in the check phase.
  return has_flag(args, {"--fix"}) ? Role::FixAndCheck : Role::Check;
}
Role codespell(const std::vector<std::string>& args) {
  return has_flag(args, {"-w", "--write-changes"}) ? Role::Fix : Role::Check;
}

// `--force-exclude` keeps ruff's own exclusions for the paths it is handed.
constexpr KnownTool KNOWN_TOOLS[] = {
    {"black", "black", "black", "", fix_unless_checking},
    {"isort", "isort", "isort", "--filter-files", fix_unless_checking},
    {"flake8", "flake8", "flake8", "", check_only},
    {"ruff", "ruff", "ruff check --force-exclude", "", ruff_check},
    {"ruff-check", "ruff", "ruff check --force-exclude", "", ruff_check},
    {"ruff-format", "ruff", "ruff format --force-exclude", "", fix_unless_checking},
    {"mypy", "mypy", "mypy", "--ignore-missing-imports", check_only},
    {"pyupgrade", "pyupgrade", "pyupgrade", "", fix_only},
    {"bandit", "bandit", "bandit", "", check_only},
    {"pyflakes", "pyflakes", "pyflakes", "", check_only},
    {"autoflake", "autoflake", "autoflake", "--in-place", fix_in_place},
    {"docformatter", "docformatter", "docformatter", "--in-place", fix_in_place},
    {"codespell", "codespell", "codespell", "", codespell},
};

const KnownTool* known_tool(std::string_view id) {
  for (const auto& tool : KNOWN_TOOLS) {
    if (tool.id == id) return &tool;
  }
  return nullptr;
}

std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> out;
  if (!text.empty()) out = *split_command(text);
  return out;
}

// The known tool a local hook's command runs, directly or as `python -m`, and
// the arguments that follow the tool's own words.
const KnownTool* tool_of_command(const std::vector<std::string>& argv, std::size_t& args_from) {
  std::size_t i = 0;
  auto base = [](const std::string& word) {
    const auto slash = word.rfind('/');
    return slash == std::string::npos ? word : word.substr(slash + 1);
  };
  if (argv.size() > 2 && base(argv[0]).starts_with("python") && argv[1] == "-m") i = 2;
  const std::string program = base(argv[i]);
  args_from = i + 1;
  if (program == "ruff" && argv.size() > i + 1 && argv[i + 1] == "format") {
    ++args_from;
    return known_tool("ruff-format");
  }
  if (program == "ruff") {
    if (argv.size() > i + 1 && argv[i + 1] == "check") ++args_from;
    return known_tool("ruff");
  }
  return known_tool(program);
}

// ---- Stages ------------------------------------------------------------------

// pondrik's stage for one of pre-commit's stage names, current and old, or
// nothing when pondrik has no such stage.
std::optional<std::string> stage_of(std::string_view name) {
  if (name == "pre-commit" || name == "commit") return "pre-commit";
  if (name == "pre-push" || name == "push") return "pre-push";
  if (name == "commit-msg" || name == "manual") return std::string(name);
  return std::nullopt;
}

struct Stages {
  bool runs = true;                 // false: at none of pondrik's stages
  std::vector<std::string> stages;  // empty: at pre-commit alone, pondrik's default
  std::vector<std::string> unknown;
};

Stages stages_of(const std::vector<std::string>& names) {
  Stages out;
  for (const auto& name : names) {
    if (auto stage = stage_of(name)) {
      if (std::find(out.stages.begin(), out.stages.end(), *stage) == out.stages.end()) {
        out.stages.push_back(std::move(*stage));
      }
    } else {
      out.unknown.push_back(name);
    }
  }
  out.runs = out.unknown.empty() || !out.stages.empty();
  if (out.stages == std::vector<std::string>{"pre-commit"}) out.stages.clear();
  return out;
}

std::string tag_list(const std::vector<std::string>& tags, std::string_view joiner) {
  std::string out;
  for (const auto& tag : tags) {
    if (!out.empty()) out += joiner;
    out += one_line(tag);
  }
  return out;
}

// ---- Which files a step is given ---------------------------------------------

// pre-commit's tag for every file.
constexpr std::string_view ANY_FILE = "file";

// pondrik's file kinds, with the globs of those that have a glob form.
struct FileKind {
  std::string_view name;
  std::array<std::string_view, 2> globs;
};

constexpr FileKind FILE_KINDS[] = {
    {"python", {"*.py", "*.pyi"}},
    {"pyi", {"*.pyi"}},
    {"yaml", {"*.yaml", "*.yml"}},
    {"toml", {"*.toml"}},
    {"json", {"*.json"}},
    {"markdown", {"*.md", "*.markdown"}},
    {"rst", {"*.rst"}},
    {"text", {}},
    {"shell", {"*.sh", "*.bash"}},
    {"executable", {}},
};

// The pondrik kind of one of pre-commit's file tags: the kind of the same
// name, `file` for every file, or nothing when pondrik has none.
std::string_view kind_of(std::string_view tag) {
  if (tag == ANY_FILE) return ANY_FILE;
  if (tag == "python3") return "python";
  for (const auto& kind : FILE_KINDS) {
    if (kind.name == tag) return kind.name;
  }
  return {};
}

std::vector<std::string_view> globs_of(std::string_view kind) {
  std::vector<std::string_view> out;
  for (const auto& k : FILE_KINDS) {
    if (k.name != kind) continue;
    for (auto glob : k.globs) {
      if (!glob.empty()) out.push_back(glob);
    }
  }
  return out;
}

// Whether every file of kind `a` is of kind `b`.
bool within(std::string_view a, std::string_view b) {
  return a == b || b == ANY_FILE || (b == "text" && !globs_of(a).empty()) ||
         (b == "python" && a == "pyi");
}

// The files of both kinds as one kind: none when no file is of both. Not
// `exact` when pondrik cannot ask for both at once (text and executable,
// python and executable): the kind is then the one a glob can name.
struct Meet {
  std::string_view kind;
  bool exact = true;
};

Meet meet(std::string_view a, std::string_view b) {
  if (within(a, b)) return {a};
  if (within(b, a)) return {b};
  const bool a_globs = !globs_of(a).empty();
  const bool b_globs = !globs_of(b).empty();
  if (a_globs && b_globs) return {{}};
  if (a_globs || b_globs) return {a_globs ? a : b, false};
  return {a == "executable" ? a : b, false};
}

// What a step is given when the hook says nothing of its files.
struct StepKinds {
  std::vector<std::string> types;    // pre-commit's `types` for the hook
  std::vector<std::string> implied;  // tags the step holds to by itself
  bool python = false;               // a tool: the staged Python files, pondrik's default
  bool takes_files = true;
};

// What the hook says of its files, as pre-commit reads it.
struct Filters {
  std::optional<std::string> files;      // the hook's own expression
  std::optional<std::string> top_files;  // the configuration's, for every hook
  std::optional<std::string> exclude;
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> types_or;
  std::optional<std::vector<std::string>> exclude_types;
};

// The step's `files`, `types`, `exclude` and `exclude_types`; all empty for
// the step's default.
struct Selection {
  std::vector<std::string> files;
  std::vector<std::string> types;
  std::vector<std::string> exclude;
  std::vector<std::string> exclude_types;
  std::vector<std::string> left_out;   // notes on what has no counterpart
  std::optional<std::string> nothing;  // why no file would ever be given
};

template <typename T>
bool contains(const std::vector<T>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string kinds_text(const std::vector<std::string_view>& kinds) {
  std::string out;
  for (auto kind : kinds) out += fmt::format("{}{}", out.empty() ? "" : " or ", kind);
  return out;
}

// `kinds` without those another of them covers: files of any of them.
std::vector<std::string_view> union_of(const std::vector<std::string_view>& kinds) {
  std::vector<std::string_view> out;
  for (auto kind : kinds) {
    if (std::any_of(out.begin(), out.end(), [&](auto kept) { return within(kind, kept); })) {
      continue;
    }
    std::erase_if(out, [&](auto kept) { return within(kept, kind); });
    out.push_back(kind);
  }
  return out;
}

// The kind every tag of `types` holds to, with notes; none when no file can.
std::optional<std::string_view> all_of_types(const std::vector<std::string>& tags,
                                             const StepKinds& step,
                                             std::vector<std::string>& left_out) {
  std::string_view kind = ANY_FILE;
  for (const auto& tag : tags) {
    if (contains(step.implied, tag)) continue;
    const std::string_view k = kind_of(tag);
    if (k.empty()) {
      left_out.push_back(fmt::format(
          "types `{}` is no pondrik file kind, so it no longer narrows the files", one_line(tag)));
      continue;
    }
    const Meet both = meet(kind, k);
    if (both.kind.empty()) return std::nullopt;
    if (!both.exact) {
      left_out.push_back(
          fmt::format("types {} and {} cannot both be asked for, so every {} file "
                      "is given",
                      kind, k, both.kind));
    }
    kind = both.kind;
  }
  return kind;
}

Selection select_files(const Filters& f, const StepKinds& step) {
  Selection s;
  if (f.exclude) {
    if (auto globs = regex_to_globs(*f.exclude)) {
      s.exclude = std::move(*globs);
    } else {
      s.left_out.push_back(
          fmt::format("exclude `{}` has no glob form, so the files it names are no longer left out",
                      one_line(*f.exclude)));
    }
  }
  for (const auto& tag : f.exclude_types.value_or(std::vector<std::string>{})) {
    // A text step never takes a binary file anyway.
    if (tag == "binary" && contains(step.implied, "text")) {
      continue;
    }
    const std::string_view kind = kind_of(tag);
    if (kind.empty() || kind == ANY_FILE) {
      s.left_out.push_back(fmt::format(
          "exclude_types `{}` is no pondrik file kind, so those files are no longer left out",
          one_line(tag)));
    } else if (!contains(s.exclude_types, kind)) {
      s.exclude_types.emplace_back(kind);
    }
  }

  // `files` and `types` must both hold, and one of `types_or`.
  const std::optional<std::string>& files = f.files ? f.files : f.top_files;
  if (f.files && f.top_files) {
    s.left_out.push_back(
        fmt::format("the top-level files `{}` is not carried over, as the hook has its own",
                    one_line(*f.top_files)));
  }
  std::optional<std::vector<std::string>> globs;
  if (files) {
    globs = regex_to_globs(*files);
    if (!globs) {
      s.left_out.push_back(fmt::format(
          "files `{}` has no glob form, so it no longer narrows the files", one_line(*files)));
    } else if (globs->empty()) {
      s.nothing = fmt::format("files `{}` names no file", one_line(*files));
      return s;
    }
  }
  if (!globs && !f.types && !f.types_or) return s;

  const std::vector<std::string>& tags = f.types ? *f.types : step.types;
  const auto kind = all_of_types(tags, step, s.left_out);
  if (!kind) {
    s.nothing = fmt::format("no file is of every kind in types ({})", tag_list(tags, ", "));
    return s;
  }
  std::vector<std::string_view> kinds;
  if (f.types_or && !f.types_or->empty()) {
    for (const auto& tag : *f.types_or) {
      const std::string_view k = contains(step.implied, tag) ? ANY_FILE : kind_of(tag);
      if (k.empty()) {
        s.left_out.push_back(fmt::format(
            "types_or `{}` is no pondrik file kind, so those files are not given", one_line(tag)));
        continue;
      }
      const Meet both = meet(*kind, k);
      if (both.kind.empty()) continue;
      if (!both.exact) {
        s.left_out.push_back(fmt::format(
            "types {} and types_or {} cannot both be asked for, so every {} file is given", *kind,
            k, both.kind));
      }
      kinds.push_back(both.kind);
    }
    if (kinds.empty()) {
      s.nothing = fmt::format("no file pondrik knows is of a kind in types_or ({})",
                              tag_list(*f.types_or, ", "));
      return s;
    }
  } else {
    kinds.push_back(*kind);
  }
  kinds = union_of(kinds);

  const bool python_default = step.python && kinds == std::vector<std::string_view>{"python"};
  auto as_types = [&] {
    if (python_default) return;
    for (auto k : kinds) s.types.emplace_back(k);
  };
  if (kinds.front() == ANY_FILE) {
    s.files = globs ? *globs : std::vector<std::string>{"*"};
    return s;
  }
  if (!globs) {
    as_types();
    return s;
  }
  // Each pattern narrowed to each kind.
  std::vector<std::string> narrowed;
  auto add = [&](std::string glob) {
    if (!contains(narrowed, glob)) narrowed.push_back(std::move(glob));
  };
  bool has_form = true;
  for (auto k : kinds) {
    if (k == "text") {
      // Only a tool gets here: a built-in never takes a binary file.
      for (const auto& glob : *globs) add(glob);
      s.left_out.push_back(fmt::format(
          "files `{}` of types text: binary files among them are given too", one_line(*files)));
      continue;
    }
    if (globs_of(k).empty()) has_form = false;
    for (const auto& glob : *globs) {
      for (auto kind_glob : globs_of(k)) {
        Within w = glob_within(glob, kind_glob);
        has_form = has_form && w.has_form;
        if (w.glob) add(std::move(*w.glob));
      }
    }
  }
  if (!has_form) {
    s.left_out.push_back(
        fmt::format("files `{}` has no glob form for {} files, so it no longer "
                    "narrows the files",
                    one_line(*files), kinds_text(kinds)));
    as_types();
    return s;
  }
  if (narrowed.empty()) {
    s.nothing = fmt::format("files `{}` names no {} file", one_line(*files), kinds_text(kinds));
    return s;
  }
  if (python_default && narrowed == std::vector<std::string>{"*.py", "*.pyi"}) return s;
  s.files = std::move(narrowed);
  return s;
}

// ---- Built-ins -----------------------------------------------------------------

// pondrik's built-ins, under the ids of the pre-commit-hooks hooks they
// replace: the `types` pre-commit gives each hook when the configuration says
// nothing, and the tags the built-in holds to by itself.
struct BuiltinHook {
  std::string_view id;
  bool fixer;
  std::string_view types;    // words
  std::string_view implied;  // words
};

constexpr BuiltinHook BUILTIN_HOOKS[] = {
    {"trailing-whitespace", true, "text", "text"},
    {"end-of-file-fixer", true, "text", "text"},
    {"mixed-line-ending", true, "text", "text"},
    {"fix-byte-order-marker", true, "text", "text"},
    {"check-yaml", false, "yaml", "text"},
    {"check-toml", false, "toml", "text"},
    {"check-json", false, "json", "text"},
    {"check-merge-conflict", false, "text", "text"},
    {"check-added-large-files", false, "", ""},
    {"check-case-conflict", false, "", ""},
    {"detect-private-key", false, "text", "text"},
    {"check-executables-have-shebangs", false, "text executable", "text executable"},
    {"check-shebang-scripts-are-executable", false, "text", "text"},
    {"check-symlinks", false, "symlink", "symlink"},
    {"forbid-new-submodules", false, "directory", "directory"},
    {"no-commit-to-branch", false, "", ""},
    {"pygrep", false, "", "text"},
};

const BuiltinHook* builtin_hook(std::string_view id) {
  for (const auto& hook : BUILTIN_HOOKS) {
    if (hook.id == id) return &hook;
  }
  return nullptr;
}

// A regular expression that matches nothing, not even an empty line.
constexpr std::string_view NEVER_MATCHES = "(?!)";

// `--fix=no`: mixed-line-ending only reports, so it is a check.
bool reports_only(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--fix=no" || (args[i] == "--fix" && i + 1 < args.size() && args[i + 1] == "no"))
      return true;
  }
  return false;
}

// pygrep's options in the form the built-in takes; anything else is named.
std::vector<std::string> pygrep_args(const std::vector<std::string>& args,
                                     std::vector<std::string>& left_out) {
  std::vector<std::string> out;
  for (const auto& arg : args) {
    const std::string option = arg == "-i" ? "--ignore-case" : arg;
    if (option != "--ignore-case" && option != "--multiline" && option != "--negate") {
      left_out.push_back(fmt::format("args `{}` is not one of pygrep's options", one_line(arg)));
    } else if (!contains(out, option)) {
      out.push_back(option);
    }
  }
  return out;
}

// ---- The hooks -------------------------------------------------------------------

void add_package(Migration& m, std::string package) {
  if (std::find(m.packages.begin(), m.packages.end(), package) == m.packages.end()) {
    m.packages.push_back(std::move(package));
  }
}

// A hook pondrik runs: a command as pre-commit ran it and what the tool does,
// or a built-in.
struct Carried {
  std::string name;
  std::vector<std::string> argv;  // empty for a built-in
  std::string builtin;
  std::optional<std::string> pattern;
  std::vector<std::string> args;  // a built-in's
  Role role = Role::Check;
  const KnownTool* tool = nullptr;
  std::size_t args_from = 1;          // where the tool's own arguments start in argv
  std::vector<std::string> packages;  // for `uv add --dev`
  StepKinds kinds;
};

// What the configuration says for every hook.
struct Defaults {
  std::vector<std::string> stages;
  std::optional<std::string> files;
  std::optional<std::string> exclude;
};

Result<void> add_steps(Migration& m, const YAML::Node& hook, const std::string& id,
                       const Carried& carried, std::vector<std::string> left_out,
                       const Stages& stages, const Defaults& defaults) {
  Filters filters;
  filters.top_files = defaults.files;
  for (auto [key, field] : {std::pair{"files", &filters.files}, {"exclude", &filters.exclude}}) {
    auto value = get_text(hook, key);
    if (!value) return fail(std::move(value.error()));
    *field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"types", &filters.types},
                            {"types_or", &filters.types_or},
                            {"exclude_types", &filters.exclude_types}}) {
    auto value = get_list(hook, key);
    if (!value) return fail(std::move(value.error()));
    *field = std::move(*value);
  }
  auto pass = get_bool(hook, "pass_filenames");
  if (!pass) return fail(std::move(pass.error()));
  auto always = get_bool(hook, "always_run");
  if (!always) return fail(std::move(always.error()));

  // A step on the commit message takes the message file, not staged files.
  const bool on_files =
      carried.kinds.takes_files && stages.stages != std::vector<std::string>{"commit-msg"};
  Selection selection = on_files ? select_files(filters, carried.kinds) : Selection{};
  if (selection.nothing) {
    m.not_carried.push_back({id, *selection.nothing});
    return {};
  }
  if (carried.builtin.empty()) {
    // Only a shell could run a word with `|`, `;` or `&&`.
    const std::string line = command_line(carried.argv);
    if (auto split = split_command(line); !split) {
      m.not_carried.push_back(
          {id, fmt::format("cannot use command `{}`: {}", one_line(line), split.error().render())});
      return {};
    }
  }

  left_out.insert(left_out.end(), selection.left_out.begin(), selection.left_out.end());
  if (always->value_or(false) && on_files) {
    left_out.emplace_back("always_run: pondrik runs a step only when files it takes are staged");
  }
  if (carried.tool && carried.tool->id == "codespell" && !filters.types && !filters.types_or) {
    left_out.emplace_back("spells only the staged Python files now");
  }
  for (auto& note : left_out) m.partly.push_back({id, std::move(note)});
  for (const auto& package : carried.packages) add_package(m, package);

  MigratedStep step;
  step.name = carried.name;
  step.argv = carried.argv;
  step.builtin = carried.builtin;
  step.pattern = carried.pattern;
  step.args = carried.args;
  step.pass_files = !carried.builtin.empty() || pass->value_or(true);
  step.files = std::move(selection.files);
  step.types = std::move(selection.types);
  step.exclude = std::move(selection.exclude);
  step.exclude_types = std::move(selection.exclude_types);
  step.stages = stages.stages;

  if (carried.role == Role::FixAndCheck) {
    // ruff --fix: the fixer fixes and never reports, the check reports what
    // is left, so a finding is shown once.
    MigratedStep fixer = step;
    fixer.argv.clear();
    step.argv.clear();
    for (std::size_t i = 0; i < carried.argv.size(); ++i) {
      const std::string& word = carried.argv[i];
      if (i < carried.args_from) {
        fixer.argv.push_back(word);
        step.argv.push_back(word);
      } else if (has_flag({word}, {"--fix"})) {
        fixer.argv.emplace_back("--fix-only");
      } else if (!has_flag({word}, {"--exit-non-zero-on-fix"})) {
        fixer.argv.push_back(word);
        step.argv.push_back(word);
      }
    }
    m.fix.push_back(std::move(fixer));
    m.check.push_back(std::move(step));
  } else if (carried.role == Role::Fix) {
    m.fix.push_back(std::move(step));
  } else {
    m.check.push_back(std::move(step));
  }
  return {};
}

StepKinds builtin_kinds(const BuiltinHook& hook) {
  return StepKinds{words_of(hook.types), words_of(hook.implied), false,
                   hook.id != "no-commit-to-branch"};
}

// pre-commit's languages for a command run as it stands: `unsupported` and
// `unsupported_script` are pre-commit 4.4's names for `system` and `script`.
bool is_command_language(std::string_view lang) {
  return lang == "system" || lang == "unsupported" || lang == "script" ||
         lang == "unsupported_script" || lang == "python" || lang == "python_venv";
}

std::string_view repo_base_name(std::string_view repo) {
  while (repo.ends_with('/')) repo.remove_suffix(1);
  if (repo.ends_with(".git")) repo.remove_suffix(4);
  return repo.substr(repo.rfind('/') + 1);
}

Result<void> migrate_hook(Migration& m, const YAML::Node& hook, std::string_view repo,
                          const std::optional<std::string>& rev, const Defaults& defaults) {
  if (!hook.IsMap()) return fail(at(hook, "each hook must be a mapping with an `id`"));
  auto id_text = get_text(hook, "id");
  if (!id_text) return fail(std::move(id_text.error()));
  if (!*id_text) return fail(at(hook, "a hook without an `id`"));
  const std::string id = **id_text;
  auto args = get_list(hook, "args");
  if (!args) return fail(std::move(args.error()));
  auto entry = get_text(hook, "entry");
  if (!entry) return fail(std::move(entry.error()));
  auto language = get_text(hook, "language");
  if (!language) return fail(std::move(language.error()));
  auto deps = get_list(hook, "additional_dependencies");
  if (!deps) return fail(std::move(deps.error()));
  auto stage_names = get_list(hook, "stages");
  if (!stage_names) return fail(std::move(stage_names.error()));
  auto alias = get_text(hook, "alias");
  if (!alias) return fail(std::move(alias.error()));
  auto fail_fast = get_bool(hook, "fail_fast");
  if (!fail_fast) return fail(std::move(fail_fast.error()));

  const auto& names = *stage_names ? **stage_names : defaults.stages;
  const Stages stages = stages_of(names);
  if (!stages.runs) {
    m.not_carried.push_back(
        {id, fmt::format("stages: {}; pondrik's stages are pre-commit, commit-msg, pre-push and "
                         "manual",
                         tag_list(names, ", "))});
    return {};
  }
  if (repo == "meta") {
    m.not_carried.push_back({id, "a check of the pre-commit configuration itself"});
    return {};
  }

  std::vector<std::string> left_out;
  for (const auto& stage : stages.unknown) {
    left_out.push_back(
        fmt::format("stage {} is not carried over: pondrik has no such stage", one_line(stage)));
  }
  if (*alias) {
    // pondrik's name is the id, what SKIP matched first.
    left_out.push_back(fmt::format("alias `{}`: PONDRIK_SKIP names the step `{}`",
                                   one_line(**alias), one_line(id)));
  }
  if (fail_fast->value_or(false)) {
    left_out.emplace_back(
        "fail_fast: pondrik stops after a failing step only for the whole run (the top-level "
        "fail_fast)");
  }
  const std::vector<std::string> hook_args = args->value_or(std::vector<std::string>{});

  auto files = get_text(hook, "files");
  if (!files) return fail(std::move(files.error()));
  auto exclude = get_text(hook, "exclude");
  if (!exclude) return fail(std::move(exclude.error()));

  Carried carried;
  // pre-commit's SKIP names hooks by id; PONDRIK_SKIP names steps by name.
  carried.name = id;
  if (repo == "local") {
    const std::string lang = language->value_or("");
    if (lang == "pygrep") {
      if (!*entry) {
        m.not_carried.push_back({id, "a local pygrep hook without an `entry`"});
        return {};
      }
      carried.builtin = "pygrep";
      carried.pattern = **entry;
      carried.args = pygrep_args(hook_args, left_out);
      carried.kinds = builtin_kinds(*builtin_hook("pygrep"));
      return add_steps(m, hook, id, carried, std::move(left_out), stages, defaults);
    }
    if (lang == "fail") {
      // Every file it is given is the finding, so a file it was not given
      // before must not reach it.
      const std::pair<const char*, std::string> scope[] = {
          {"files", files->value_or(defaults.files.value_or(""))},
          {"exclude", exclude->value_or("")},
          {"top-level exclude", defaults.exclude.value_or("")}};
      for (const auto& [key, value] : scope) {
        if (!value.empty() && !regex_to_globs(value)) {
          m.not_carried.push_back(
              {id, fmt::format("a fail hook whose {} `{}` has no glob form, so pondrik would fail "
                               "files it {}",
                               key, one_line(value),
                               key == std::string_view("files") ? "does not name" : "leaves out")});
          return {};
        }
      }
      // A pattern found in no file, negated. The message is kept in the notes
      // above the table.
      carried.builtin = "pygrep";
      carried.pattern = NEVER_MATCHES;
      carried.args = {"--negate"};
      carried.kinds = builtin_kinds(*builtin_hook("pygrep"));
      left_out.push_back(
          fmt::format("language fail: each file it is given is reported, without the message `{}`",
                      one_line(entry->value_or(""))));
      return add_steps(m, hook, id, carried, std::move(left_out), stages, defaults);
    }
    if (!is_command_language(lang)) {
      m.not_carried.push_back(
          {id, fmt::format("a local `{}` hook; pondrik carries commands (system, script, python), "
                           "pygrep and fail hooks",
                           lang.empty() ? "(no language)" : one_line(lang))});
      return {};
    }
    if (!*entry) {
      m.not_carried.push_back({id, "a local hook without an `entry`"});
      return {};
    }
    auto command = split_command(**entry);
    if (!command) {
      m.not_carried.push_back({id, fmt::format("cannot use command `{}`: {}", one_line(**entry),
                                               command.error().render())});
      return {};
    }
    carried.argv = std::move(*command);
    // A script is a file of the repository, not a program on PATH.
    if (lang.ends_with("script") && carried.argv[0].find('/') == std::string::npos) {
      carried.argv[0].insert(0, "./");
    }
    carried.argv.insert(carried.argv.end(), hook_args.begin(), hook_args.end());
    carried.tool = tool_of_command(carried.argv, carried.args_from);
    carried.role = carried.tool
                       ? carried.tool->role(std::vector<std::string>(
                             carried.argv.begin() + static_cast<std::ptrdiff_t>(carried.args_from),
                             carried.argv.end()))
                       : Role::Check;
    carried.kinds.python = true;
    if (lang.starts_with("python") && *deps) carried.packages = **deps;
    return add_steps(m, hook, id, carried, std::move(left_out), stages, defaults);
  }

  const std::string_view repo_name = repo_base_name(repo);
  if (repo_name == "pre-commit-hooks") {
    const BuiltinHook* builtin = builtin_hook(id);
    if (!builtin || id == "pygrep") {
      m.not_carried.push_back({id, "not one of pondrik's built-ins"});
      return {};
    }
    carried.builtin = id;
    carried.args = hook_args;
    carried.role = builtin->fixer && !reports_only(hook_args) ? Role::Fix : Role::Check;
    carried.kinds = builtin_kinds(*builtin);
    return add_steps(m, hook, id, carried, std::move(left_out), stages, defaults);
  }
  if (repo_name == "pygrep-hooks") {
    m.not_carried.push_back({id, "its pattern lives in the hook's repository"});
    return {};
  }
  const KnownTool* tool = known_tool(id);
  if (!tool) {
    m.not_carried.push_back(
        {id, fmt::format("not a Python tool pondrik carries over (from {})", one_line(repo))});
    return {};
  }
  carried.tool = tool;
  carried.kinds = StepKinds{{"python"}, {}, true, true};
  carried.argv = words_of(tool->command);
  if (*entry) {
    auto command = split_command(**entry);
    if (!command) {
      m.not_carried.push_back({id, fmt::format("cannot use command `{}`: {}", one_line(**entry),
                                               command.error().render())});
      return {};
    }
    carried.argv = std::move(*command);
  }
  carried.args_from = carried.argv.size();
  const std::vector<std::string> tool_args = *args ? **args : words_of(tool->default_args);
  carried.argv.insert(carried.argv.end(), tool_args.begin(), tool_args.end());
  carried.role = tool->role(tool_args);

  const std::optional<std::string> version = rev ? version_of(*rev) : std::nullopt;
  if (version) {
    carried.packages.push_back(fmt::format("{}=={}", tool->package, *version));
  } else {
    carried.packages.emplace_back(tool->package);
    left_out.push_back(rev ? fmt::format("rev `{}` is not a version, so {} is not pinned",
                                         one_line(*rev), tool->package)
                           : fmt::format("no rev, so {} is not pinned", tool->package));
  }
  if (*deps) carried.packages.insert(carried.packages.end(), (*deps)->begin(), (*deps)->end());
  return add_steps(m, hook, id, carried, std::move(left_out), stages, defaults);
}

Result<Migration> migrate_document(const YAML::Node& doc) {
  if (!doc.IsMap()) return fail(at(doc, "a pre-commit configuration is a mapping with `repos`"));
  auto repos = get(doc, "repos");
  if (!repos) return fail(at(doc, "no `repos` list"));
  if (!repos->IsSequence()) return fail(at(*repos, "`repos` must be a list"));
  auto default_stages = get_list(doc, "default_stages");
  if (!default_stages) return fail(std::move(default_stages.error()));
  auto files = get_text(doc, "files");
  if (!files) return fail(std::move(files.error()));
  auto exclude = get_text(doc, "exclude");
  if (!exclude) return fail(std::move(exclude.error()));
  auto fail_fast = get_bool(doc, "fail_fast");
  if (!fail_fast) return fail(std::move(fail_fast.error()));

  Migration m;
  m.fail_fast = fail_fast->value_or(false);
  if (*exclude) {
    if (auto globs = regex_to_globs(**exclude)) {
      m.exclude = std::move(*globs);
    } else {
      m.partly.push_back(
          {"(every hook)",
           fmt::format(
               "exclude `{}` has no glob form, so the files it names are no longer left out",
               one_line(**exclude))});
    }
  }
  const Defaults defaults{default_stages->value_or(std::vector<std::string>{}), *files, *exclude};

  for (const auto& repo : *repos) {
    if (!repo.IsMap()) return fail(at(repo, "each repository must be a mapping with `repo`"));
    auto url = get_text(repo, "repo");
    if (!url) return fail(std::move(url.error()));
    if (!*url) return fail(at(repo, "a repository without `repo`"));
    auto rev = get_text(repo, "rev");
    if (!rev) return fail(std::move(rev.error()));
    auto hooks = get(repo, "hooks");
    if (!hooks) return fail(at(repo, fmt::format("`{}` has no `hooks` list", one_line(**url))));
    if (!hooks->IsSequence()) return fail(at(*hooks, "`hooks` must be a list"));
    for (const auto& hook : *hooks) {
      if (auto r = migrate_hook(m, hook, **url, *rev, defaults); !r)
        return fail(std::move(r.error()));
    }
  }
  return m;
}

// ---- Writing the table out ------------------------------------------------

std::string toml_array(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + toml_string(items[i]);
  return out + "]";
}

bool named(const MigratedStep& step) {
  return !step.builtin.empty() || (!step.name.empty() && step.name != default_step_name(step.argv));
}

std::string entry_text(const MigratedStep& step, bool as_table) {
  if (!as_table) return toml_string(command_line(step.argv));
  std::vector<std::string> fields;
  if (named(step)) fields.push_back("name = " + toml_string(step.name));
  if (step.builtin.empty()) {
    fields.push_back("cmd = " + toml_string(command_line(step.argv)));
  } else {
    fields.push_back("builtin = " + toml_string(step.builtin));
  }
  if (step.pattern) fields.push_back("pattern = " + toml_string(*step.pattern));
  if (!step.args.empty()) fields.push_back("args = " + toml_array(step.args));
  if (!step.pass_files) fields.emplace_back("pass_files = false");
  for (auto [key, list] : {std::pair{"files", &step.files},
                           {"types", &step.types},
                           {"exclude", &step.exclude},
                           {"exclude_types", &step.exclude_types},
                           {"stages", &step.stages}}) {
    if (!list->empty()) fields.push_back(fmt::format("{} = {}", key, toml_array(*list)));
  }
  return fmt::format("{{ {} }}", fmt::join(fields, ", "));
}

bool needs_table(const MigratedStep& step) {
  return named(step) || step.pattern || !step.args.empty() || !step.pass_files ||
         !step.files.empty() || !step.types.empty() || !step.exclude.empty() ||
         !step.exclude_types.empty() || !step.stages.empty();
}

std::string list_text(std::string_view key, const std::vector<MigratedStep>& steps) {
  if (steps.empty()) return fmt::format("{} = []\n", key);
  // One table entry makes every entry of the list a table.
  const bool tables = std::any_of(steps.begin(), steps.end(), needs_table);
  std::string out = fmt::format("{} = [\n", key);
  for (const auto& step : steps) out += fmt::format("  {},\n", entry_text(step, tables));
  return out + "]\n";
}

}  // namespace

// Each part is a marker and the digits after it; a marker without digits is
// not a part, and nothing else could take it, so the whole tag is refused.
std::optional<std::string> version_of(std::string_view rev) {
  if (rev.starts_with('v')) rev.remove_prefix(1);
  std::string_view rest = rev;
  auto part = [&rest](std::string_view marker) {
    if (!rest.starts_with(marker)) return false;
    std::size_t end = marker.size();
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == marker.size()) return false;
    rest.remove_prefix(end);
    return true;
  };
  if (!part("")) return std::nullopt;
  while (part(".")) {
  }
  if (!part("a") && !part("b")) part("rc");
  part(".post");
  part(".dev");
  if (!rest.empty()) return std::nullopt;
  return std::string(rev);
}

std::optional<std::vector<std::string>> regex_to_globs(std::string_view regex) {
  std::string text(regex);
  if (text.starts_with("(?x)")) text = unverbose(std::string_view(text).substr(4));
  std::vector<std::string> alternatives;
  if (!expand(text, alternatives)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& alternative : alternatives) {
    auto tokens = tokenize(alternative);
    if (!tokens) return std::nullopt;
    for (auto& list : tokens->lists) {
      if (!alternative_globs(tokens->start, tokens->end, std::move(list), out)) return std::nullopt;
    }
  }
  return out;
}

std::string command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    if (!needs_quotes(word)) {
      out += word;
      continue;
    }
    // Quoted pieces side by side make one word; each quote goes inside the
    // other kind.
    std::size_t i = 0;
    if (word.empty()) out += "''";
    while (i < word.size()) {
      const char quote = word[i] == '\'' ? '"' : '\'';
      const std::size_t end = word.find(quote, i);
      const std::size_t stop = end == std::string::npos ? word.size() : end;
      out += quote;
      out += word.substr(i, stop - i);
      out += quote;
      i = stop;
    }
  }
  return out;
}

Result<Migration> migrate_pre_commit(std::string_view yaml) {
  try {
    return migrate_document(YAML::Load(std::string(yaml)));
  } catch (const YAML::Exception& e) {
    return fail(at(e.mark, e.msg));
  }
}

std::string pondrik_table(const Migration& migration) {
  std::string out = "[tool.pondrik]\n";
  out += list_text("fix", migration.fix);
  out += list_text("check", migration.check);
  if (!migration.exclude.empty())
    out += fmt::format("exclude = {}\n", toml_array(migration.exclude));
  if (migration.fail_fast) out += "fail_fast = true\n";
  return out;
}

namespace {

std::string left_behind(const Migration& migration) {
  std::string out;
  for (auto [title, notes] : {std::pair{"Not carried over:", &migration.not_carried},
                              std::pair{"Carried over in part:", &migration.partly}}) {
    if (notes->empty()) continue;
    out += fmt::format("# {}\n", title);
    for (const auto& note : *notes) {
      out += fmt::format("#   {}: {}\n", one_line(note.id), one_line(note.what));
    }
  }
  return out;
}

std::string notes_title() {
  return fmt::format("# pondrik's configuration for the hooks of {}.\n", PRE_COMMIT_CONFIG);
}

}  // namespace

std::string migration_notes(const Migration& migration) {
  std::string out = notes_title();
  if (!migration.packages.empty()) {
    out += "# Install the tools into .venv:\n#   uv add --dev";
    for (const auto& package : migration.packages) out += " " + one_line(shell_word(package));
    out += "\n";
  }
  return out + left_behind(migration);
}

std::string migration_comments(const Migration& migration) {
  return notes_title() + left_behind(migration);
}

Result<std::string> append_table(std::string_view pyproject, std::string_view table) {
  if (!pyproject.empty()) {
    auto doc = parse_toml(pyproject);
    if (!doc) return fail(std::move(doc.error()));
    if (const auto* tool = doc->get_as<toml::table>("tool"); tool && tool->contains("pondrik")) {
      return fail(
          "it already has a [tool.pondrik] table; run `pondrik migrate` without --write and "
          "merge the table by hand");
    }
  }
  std::string out(pyproject);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  if (!out.empty()) out += '\n';
  out += table;

  // What pondrik itself would load, checked before a byte is written: the file
  // may hold `tool` in a form that a [tool.pondrik] header cannot extend.
  auto project = parse_pyproject(out);
  if (!project) {
    return fail(std::move(project.error()).context("the table does not fit into the file"));
  }
  if (!project->tool || !project->tool->pondrik) {
    return fail("the table does not fit into the file");
  }
  Config config;
  if (auto r = apply_layer(config, *project->tool->pondrik); !r) return fail(std::move(r.error()));
  return out;
}

std::map<std::string, Migration> steps_by_project(Migration& migration,
                                                  const std::vector<std::string>& projects) {
  std::map<std::string, Migration> out;
  // The deepest project every one of `globs` lies in, or nothing.
  const auto project_of = [&](const std::vector<std::string>& globs) -> std::optional<std::string> {
    std::optional<std::string> found;
    for (const auto& glob : globs) {
      std::optional<std::string> deepest;
      for (const auto& dir : projects) {
        if (!dir.empty() && is_under(dir, glob) && (!deepest || dir.size() > deepest->size())) {
          deepest = dir;
        }
      }
      if (!deepest || (found && *found != *deepest)) return std::nullopt;
      found = deepest;
    }
    return found;
  };
  const auto move_steps = [&](std::vector<MigratedStep>& steps, bool fix) {
    std::erase_if(steps, [&](MigratedStep& step) {
      const auto dir = step.files.empty() ? std::nullopt : project_of(step.files);
      if (!dir) return false;
      for (auto& glob : step.files) glob = std::string(relative_to(*dir, glob));
      std::vector<std::string> exclude;
      for (const auto* list : {&step.exclude, &migration.exclude}) {
        for (const auto& glob : *list) {
          // One without a `/` matches a name at any depth, there as here.
          if (is_under(*dir, glob)) {
            exclude.emplace_back(relative_to(*dir, glob));
          } else if (glob.find('/') == std::string::npos) {
            exclude.push_back(glob);
          }
        }
      }
      step.exclude = std::move(exclude);
      Migration& own = out[*dir];
      (fix ? own.fix : own.check).push_back(std::move(step));
      return true;
    });
  };
  move_steps(migration.fix, true);
  move_steps(migration.check, false);
  for (auto& [dir, own] : out) own.fail_fast = migration.fail_fast;
  return out;
}

Result<void> migrate_command(const std::string& root, bool write, Output& out) {
  const std::string source = join_path(root, PRE_COMMIT_CONFIG);
  const std::string read_context = fmt::format("cannot read {}", display_path(source));
  auto yaml = read_file(source, MAX_CONFIG_FILE_BYTES);
  if (!yaml) return fail(std::move(yaml.error()).context(read_context));
  if (!*yaml) return fail(os_error(read_context, ENOENT));
  if (!is_valid_utf8(**yaml)) return fail(Error{read_context, {"the file is not valid UTF-8"}});
  auto migration = migrate_pre_commit(**yaml);
  if (!migration) {
    return fail(
        std::move(migration.error()).context(fmt::format("cannot parse {}", display_path(source))));
  }
  // A hook that only ever looked at one project's files is a step of that
  // project: the top's steps are no longer given them.
  auto dirs = find_projects(root);
  if (!dirs) return fail(dirs.error());
  const auto by_project = steps_by_project(*migration, *dirs);
  std::string notes = migration_notes(*migration);
  std::string project_tables;
  for (const auto& [dir, own] : by_project) {
    std::vector<std::string> names;
    for (const auto* list : {&own.fix, &own.check}) {
      for (const auto& step : *list) {
        names.push_back(!step.name.empty()     ? step.name
                        : step.builtin.empty() ? default_step_name(step.argv)
                                               : step.builtin);
      }
    }
    notes += fmt::format("# Became steps of the project {} (their files are all there): {}\n",
                         one_line(dir), one_line(fmt::format("{}", fmt::join(names, ", "))));
    project_tables += fmt::format("\n# Add to the [tool.pondrik] table of {}/pyproject.toml:\n{}",
                                  one_line(dir), pondrik_table(own));
  }
  const std::string table = pondrik_table(*migration);

  std::string text = notes + table + project_tables;
  if (write) {
    const std::string target = join_path(root, "pyproject.toml");
    auto existing = read_optional(target);
    if (!existing) return fail(std::move(existing.error()));
    auto updated = append_table(existing->value_or(""), migration_comments(*migration) + table);
    if (!updated) {
      return fail(
          std::move(updated.error())
              .context(fmt::format("cannot add [tool.pondrik] to {}", display_path(target))));
    }
    if (auto r = rewrite_file(target, *updated); !r) {
      return fail(
          std::move(r.error()).context(fmt::format("cannot write {}", display_path(target))));
    }
    text = fmt::format("{}added [tool.pondrik] to {}\n{}", notes, display_path(target),
                       project_tables);
  }
  if (auto r = out.write(text); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));
  return {};
}

}  // namespace pondrik
