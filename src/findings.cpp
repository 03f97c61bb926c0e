#include "findings.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <unordered_set>

namespace pondrik {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_upper(char c) {
  return c >= 'A' && c <= 'Z';
}

// The decimal number at `pos`, advancing past it; nothing when there is none
// or it does not fit.
bool read_number(std::string_view text, std::size_t& pos, std::uint64_t& value) {
  const std::size_t start = pos;
  value = 0;
  while (pos < text.size() && is_digit(text[pos])) {
    if (pos - start >= 18) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[pos] - '0');
    ++pos;
  }
  return pos > start;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A location found in a line: the path, the numbers, and where the message
// starts.
struct Location {
  std::string_view path;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::size_t rest = 0;  // first byte after the location's colon; size() when none
};

// `path:line[:col]` at `colon` (the colon after the path), followed by a colon
// or the end of the text.
bool location_at(std::string_view text, std::size_t colon, Location& out) {
  std::size_t pos = colon + 1;
  std::uint64_t line = 0;
  if (!read_number(text, pos, line)) return false;
  std::uint64_t column = 0;
  if (pos < text.size() && text[pos] == ':') {
    std::size_t after = pos + 1;
    std::uint64_t value = 0;
    if (read_number(text, after, value) && (after == text.size() || text[after] == ':')) {
      column = value;
      pos = after;
    }
  }
  if (pos != text.size() && text[pos] != ':') return false;
  out = Location{text.substr(0, colon), line, column, pos == text.size() ? pos : pos + 1};
  return true;
}

class Reader {
 public:
  explicit Reader(const FindingContext& context) : context_(context) {
    if (context.given) {
      for (const auto& f : *context.given) given_.insert(f);
    }
  }

  // The line as a finding; false when it is none.
  bool read(std::string_view line, std::string_view previous, Finding& out) const {
    // Indented lines are a tool's code frames and continuations, except the
    // arrow that carries the location in ruff's newer form.
    if (!line.empty() && is_blank(line.front())) {
      line = trim_blanks(line);
      return line.starts_with("--> ") && arrow(line.substr(4), previous, out);
    }
    line = trim_blanks(line);
    if (line.empty()) return false;
    return located(line, out) || whole_file(line, out);
  }

 private:
  const FindingContext& context_;
  std::unordered_set<std::string_view> given_;

  bool located(std::string_view line, Finding& out) const {
    // The first colon followed by digits that makes a plausible path wins;
    // one that names a given file wins over it, so `odd:12:name.py:3: x`
    // reads as the file it names.
    std::optional<Location> first;
    for (std::size_t colon = line.find(':'); colon != std::string_view::npos;
         colon = line.find(':', colon + 1)) {
      Location at;
      if (colon == 0 || !location_at(line, colon, at) || at.rest >= line.size()) continue;
      if (trim_blanks(line.substr(at.rest)).empty()) continue;
      if (is_given(at.path)) {
        first = at;
        break;
      }
      if (!first && plausible(at.path)) first = at;
    }
    if (!first) return false;
    out = Finding{};
    out.path = from_top(first->path);
    out.line = first->line;
    out.column = first->column;
    describe(trim_blanks(line.substr(first->rest)), out);
    return true;
  }

  // `path: message`, as the built-ins say what holds for a whole file: only
  // for a file the step was given, so that `mypy: error` is no finding.
  bool whole_file(std::string_view line, Finding& out) const {
    for (std::size_t sep = line.find(": "); sep != std::string_view::npos;
         sep = line.find(": ", sep + 1)) {
      const std::string_view path = line.substr(0, sep);
      if (!is_given(path)) continue;
      const std::string_view message = trim_blanks(line.substr(sep + 2));
      if (message.empty()) return false;
      out = Finding{};
      out.path = from_top(path);
      describe(message, out);
      return true;
    }
    return false;
  }

  bool arrow(std::string_view rest, std::string_view previous, Finding& out) const {
    previous = trim_blanks(previous);
    if (previous.empty()) return false;
    for (std::size_t colon = rest.find(':'); colon != std::string_view::npos;
         colon = rest.find(':', colon + 1)) {
      Location at;
      if (colon == 0 || !location_at(rest, colon, at) || at.rest != rest.size()) continue;
      if (!is_given(at.path) && !plausible(at.path)) return false;
      out = Finding{};
      out.path = from_top(at.path);
      out.line = at.line;
      out.column = at.column;
      describe(previous, out);
      return true;
    }
    return false;
  }

  static std::string_view without_dot_slash(std::string_view path) {
    while (path.starts_with("./")) path.remove_prefix(2);
    return path;
  }

  bool is_given(std::string_view path) const {
    path = without_dot_slash(path);
    if (given_.contains(path)) return true;
    if (context_.dir.empty() || given_.empty()) return false;
    // A project's tool names its files from the project's directory when the
    // runner did not rebase the line.
    std::string full;
    full.reserve(context_.dir.size() + 1 + path.size());
    full.append(context_.dir).append("/").append(path);
    return given_.contains(full);
  }

  // A path a tool would print: not a number (a time of day), not a URL, and
  // with no white space unless it names a given file.
  static bool plausible(std::string_view path) {
    if (path.empty() || is_blank(path.front())) return false;
    if (std::all_of(path.begin(), path.end(), [](char c) { return is_digit(c) || c == ':'; })) {
      return false;
    }
    if (path.find("://") != std::string_view::npos) return false;
    if (std::any_of(path.begin(), path.end(), [](char c) { return is_blank(c); })) return false;
    return path.find_first_of("[(<\"'") != 0;
  }

  std::string from_top(std::string_view printed) const {
    std::string_view path = without_dot_slash(printed);
    if (given_.contains(path)) return std::string(path);
    namespace fs = std::filesystem;
    fs::path p(path);
    if (p.is_absolute()) {
      if (context_.root.empty()) return std::string(path);
      const fs::path rel = p.lexically_normal().lexically_relative(fs::path(context_.root));
      if (rel.empty() || *rel.begin() == "..") return std::string(path);
      return rel.string();
    }
    if (!context_.dir.empty()) p = fs::path(context_.dir) / p;
    std::string normal = p.lexically_normal().string();
    // Above the top the tool meant something we cannot name from there.
    if (normal.starts_with("../") || normal == "..") return std::string(path);
    return normal;
  }

  // The level word mypy puts first, and the rule the usual forms name.
  static void describe(std::string_view message, Finding& out) {
    static constexpr std::pair<std::string_view, Finding::Level> LEVELS[] = {
        {"error: ", Finding::Level::Error},
        {"warning: ", Finding::Level::Warning},
        {"note: ", Finding::Level::Note},
    };
    for (const auto& [word, level] : LEVELS) {
      if (message.starts_with(word)) {
        out.level = level;
        message.remove_prefix(word.size());
        // mypy names its error code last: `...  [assignment]`.
        if (message.ends_with(']')) {
          const std::size_t open = message.rfind("  [");
          if (open != std::string_view::npos) {
            out.code = std::string(message.substr(open + 3, message.size() - open - 4));
          }
        }
        break;
      }
    }
    out.message = std::string(message);
    if (!out.code.empty()) return;
    // flake8 and ruff: `F401 message`; pylint's parseable form:
    // `[C0114(missing-module-docstring), ] message`.
    std::string_view head = message;
    if (head.starts_with('[')) head.remove_prefix(1);
    std::size_t n = 0;
    while (n < head.size() && is_upper(head[n])) ++n;
    const std::size_t letters = n;
    while (n < head.size() && is_digit(head[n])) ++n;
    if (letters == 0 || n == letters || n > 12) return;
    const bool ends = n == head.size() || head[n] == ' ' ||
                      (message.starts_with('[') && (head[n] == '(' || head[n] == ','));
    if (ends) out.code = std::string(head.substr(0, n));
  }
};

}  // namespace

std::string_view level_name(Finding::Level level) {
  switch (level) {
    case Finding::Level::Error:
      return "error";
    case Finding::Level::Warning:
      return "warning";
    case Finding::Level::Note:
      return "note";
  }
  return "error";
}

std::vector<Finding> parse_findings(std::string_view output, const FindingContext& context,
                                    std::vector<std::size_t>* lines) {
  std::vector<Finding> findings;
  const Reader reader(context);
  std::string_view previous;
  std::size_t pos = 0;
  for (std::size_t index = 0; pos < output.size(); ++index) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    const std::string_view line = output.substr(pos, end - pos);
    Finding finding;
    if (reader.read(line, previous, finding)) {
      findings.push_back(std::move(finding));
      if (lines) lines->push_back(index);
    }
    if (!line.empty() && !is_blank(line.front())) previous = line;
    pos = end + 1;
  }
  return findings;
}

}  // namespace pondrik
