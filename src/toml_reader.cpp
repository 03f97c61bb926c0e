// The one file that compiles the TOML library's implementation; every other
// file that includes toml_reader.hpp sees its declarations only.
#define TOML_IMPLEMENTATION
#include "toml_reader.hpp"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pondrik {
namespace {

// Walks the text byte by byte, keeping the line and column (in code points) of
// the current byte, as the library counts them in its messages.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  bool done() const { return i_ >= text_.size(); }
  char peek(std::size_t ahead = 0) const {
    return i_ + ahead < text_.size() ? text_[i_ + ahead] : '\0';
  }
  bool starts_with(std::string_view s) const { return text_.substr(i_).starts_with(s); }
  TextPosition position() const { return where_; }

  void advance(std::size_t n = 1) {
    for (; n > 0 && i_ < text_.size(); --n, ++i_) {
      const auto c = static_cast<unsigned char>(text_[i_]);
      if (c == '\n') {
        ++where_.line;
        where_.column = 1;
      } else if ((c & 0xC0) != 0x80) {
        ++where_.column;  // continuation bytes belong to the code point before
      }
    }
  }

  // Past a string starting here: basic or literal, single- or multi-line. An
  // unterminated single-line string ends at the line break, where the library
  // stops with an error anyway.
  void skip_string() {
    const char quote = peek();
    const std::string_view triple = quote == '"' ? "\"\"\"" : "'''";
    const bool multi_line = starts_with(triple);
    advance(multi_line ? 3 : 1);
    while (!done()) {
      const char c = peek();
      if (c == '\\' && quote == '"') {
        advance(2);
      } else if (!multi_line && c == '\n') {
        return;
      } else if (multi_line && starts_with(triple)) {
        advance(3);
        // Up to two quotes right before the closing ones belong to the content.
        for (int extra = 0; extra < 2 && peek() == quote; ++extra) advance();
        return;
      } else if (!multi_line && c == quote) {
        advance();
        return;
      } else {
        advance();
      }
    }
  }

 private:
  std::string_view text_;
  std::size_t i_ = 0;
  TextPosition where_;
};

// The library quotes keys and text from the document in its messages; a key
// may hold a line break, and the error must stay one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      out += fmt::format("\\u{:04X}", u);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

// A bound, never less, on how deep the library will nest what it reads. A table
// header of n parts counts 2n + 1 (each part may step into the last element of
// an array of tables); a key of n parts adds n to the depth it is written at; a
// value's bracket adds one to its key's depth. All parts of a dotted key lie in
// one run of key characters, quoted keys, blanks and dots, so counting the dots
// of every such run counts the dots of every key (and of floats, harmlessly).
std::optional<TextPosition> find_too_deep(std::string_view text) {
  Cursor at(text);
  std::vector<std::size_t> open;  // depth inside each open value bracket
  std::size_t table_depth = 0;    // depth inside the last table header
  std::size_t run_dots = 0;
  std::size_t key_parts = 0;  // of the key before the last `=` at this level
  bool saw_equals = false;    // on this line, outside brackets
  bool in_header = false;

  const auto base = [&] { return open.empty() ? (in_header ? 0 : table_depth) : open.back(); };
  const auto run_depth = [&] { return in_header ? 2 * (run_dots + 1) + 1 : base() + run_dots + 1; };

  while (!at.done()) {
    const char c = at.peek();
    switch (c) {
      case '"':
      case '\'':
        at.skip_string();
        continue;
      case '#':
        while (!at.done() && at.peek() != '\n') at.advance();
        continue;
      case '.':
        ++run_dots;
        if (run_depth() > MAX_TOML_DEPTH) return at.position();
        break;
      case '\n':
        run_dots = key_parts = 0;
        if (open.empty()) saw_equals = false;
        break;
      case '=':
        key_parts = run_dots + 1;
        run_dots = 0;
        if (open.empty()) saw_equals = true;
        break;
      case '[':
        if (open.empty() && !saw_equals) {
          // A table header; the second bracket of `[[` changes nothing here.
          in_header = true;
        } else {
          open.push_back(base() + key_parts + 1);
          if (open.back() > MAX_TOML_DEPTH) return at.position();
        }
        run_dots = key_parts = 0;
        break;
      case '{':
        open.push_back(base() + key_parts + 1);
        if (open.back() > MAX_TOML_DEPTH) return at.position();
        run_dots = key_parts = 0;
        break;
      case ']':
      case '}':
        if (in_header && open.empty()) {
          table_depth = run_depth();
          in_header = false;
        } else if (!open.empty()) {
          open.pop_back();
        }
        run_dots = key_parts = 0;
        break;
      case ' ':
      case '\t':
      case '\r':
        break;
      default: {
        const auto u = static_cast<unsigned char>(c);
        const bool key_char = (u >= 0x80) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                              (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '+';
        if (!key_char) {
          run_dots = 0;
          if (c == ',') key_parts = 0;
        }
      }
    }
    at.advance();
  }
  return std::nullopt;
}

Result<toml::table> parse_toml(std::string_view text) {
  if (auto deep = find_too_deep(text)) {
    return fail(
        Error{fmt::format("line {}, column {}: tables and values nest deeper than {} levels",
                          deep->line, deep->column, MAX_TOML_DEPTH),
              {}});
  }
  auto parsed = toml::parse(text);
  if (!parsed) {
    const auto& where = parsed.error().source().begin;
    return fail(Error{fmt::format("line {}, column {}: {}", where.line, where.column,
                                  one_line(parsed.error().description())),
                      {}});
  }
  return std::move(parsed).table();
}

}  // namespace pondrik
