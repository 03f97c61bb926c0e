#include "run_record.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "text.hpp"

namespace pondrik {
namespace {

template <std::size_t N>
constexpr std::uint32_t required_fields(const std::array<FieldRule, N>& fields) {
  std::uint32_t mask = 0;
  for (const FieldRule& rule : fields) {
    if (rule.required) mask |= 1u << static_cast<unsigned>(rule.field);
  }
  return mask;
}

// Raw bytes that are not UTF-8 would make the whole log unreadable for stats.
bool all_text_valid(const RunRecord& record) {
  if (!is_valid_utf8(record.ts) || !is_valid_utf8(record.head)) return false;
  if (record.repo && !is_valid_utf8(*record.repo)) return false;
  if (!is_valid_utf8(record.kind)) return false;
  for (const auto& step : record.steps) {
    if (!is_valid_utf8(step.name) || !is_valid_utf8(step.phase)) return false;
  }
  return true;
}

bool holds_something(const RunRecord& record, Field field) {
  if (field == Field::Kind) return !record.kind.empty();
  if (field == Field::Cached) return record.cached > 0;
  return field != Field::Repo || record.repo.has_value();
}
bool holds_something(const StepRecord& step, Field field) {
  if (field == Field::Project) return !step.project.empty();
  return field != Field::TimedOut || step.timed_out;
}

template <class Record, std::size_t N>
void append_object(std::string& out, const Record& record, const std::array<FieldRule, N>& fields);

void append_value(std::string& out, const StepRecord& step, Field field) {
  switch (field) {
    case Field::Name:
      return append_json_string(out, step.name);
    case Field::Phase:
      return append_json_string(out, step.phase);
    case Field::Ms:
      fmt::format_to(std::back_inserter(out), "{}", step.ms);
      return;
    case Field::Exit:
      fmt::format_to(std::back_inserter(out), "{}", step.exit);
      return;
    case Field::TimedOut:
      out += step.timed_out ? "true" : "false";
      return;
    case Field::Project:
      return append_json_string(out, step.project);
    default:
      return;
  }
}

void append_value(std::string& out, const RunRecord& record, Field field) {
  switch (field) {
    case Field::Ts:
      return append_json_string(out, record.ts);
    case Field::Repo:
      return append_json_string(out, *record.repo);
    case Field::Head:
      return append_json_string(out, record.head);
    case Field::Files:
      fmt::format_to(std::back_inserter(out), "{}", record.files);
      return;
    case Field::TotalMs:
      fmt::format_to(std::back_inserter(out), "{}", record.total_ms);
      return;
    case Field::VenvAutoActivated:
      out += record.venv_auto_activated ? "true" : "false";
      return;
    case Field::Kind:
      return append_json_string(out, record.kind);
    case Field::Cached:
      fmt::format_to(std::back_inserter(out), "{}", record.cached);
      return;
    case Field::Steps: {
      char separator = '[';
      for (const StepRecord& step : record.steps) {
        out += separator;
        separator = ',';
        append_object(out, step, STEP_FIELDS);
      }
      if (separator == '[') out += '[';
      out += ']';
      return;
    }
    default:
      return;
  }
}

template <class Record, std::size_t N>
void append_object(std::string& out, const Record& record, const std::array<FieldRule, N>& fields) {
  char separator = '{';
  for (const FieldRule& rule : fields) {
    if (!rule.required && !holds_something(record, rule.field)) continue;
    out += separator;
    separator = ',';
    out += '"';
    out += rule.key;
    out += "\":";
    append_value(out, record, rule.field);
  }
  out += '}';
}

void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Keys and literals are a few bytes long: comparing them in line beats a call
// to memcmp, which showed in profiles.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Reads one row in a single pass over the line, straight into a RunRecord,
// checking the JSON as strictly as a JSON library does, for any layout: white
// space, key order, escapes, unknown keys holding any value. Written by hand
// because reading rows is nearly all that stats does, over logs pooled for
// years: on 300k rows, nlohmann's parser takes about 4.5 times as long as this
// reader only to check the JSON, and RapidJSON's about 1.7 times as long
// without building anything.
class RowReader {
 public:
  RowReader(std::string_view line, const KeepRow& keep)
      : p_(line.data()), end_(line.data() + line.size()), keep_(keep) {}

  std::optional<RunRecord> read() {
    RunRecord record;
    if (!read_record(record, RUN_FIELDS)) return std::nullopt;
    skip_space();
    if (p_ != end_) return std::nullopt;
    return record;
  }

 private:
  void skip_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool at(char c) const { return p_ != end_ && *p_ == c; }
  // The next token is `c`, white space before it allowed: consumes it.
  bool take(char c) {
    skip_space();
    if (!at(c)) return false;
    ++p_;
    return true;
  }
  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        !same(std::string_view(p_, word.size()), word)) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // `text` in quotation marks is next on the line: consumes it.
  bool quoted(std::string_view text) {
    const auto size = static_cast<std::size_t>(end_ - p_);
    if (size < text.size() + 2 || p_[0] != '"' || p_[text.size() + 1] != '"' ||
        !same(std::string_view(p_ + 1, text.size()), text)) {
      return false;
    }
    p_ += text.size() + 2;
    return true;
  }

  template <class Record, std::size_t N>
  bool read_record(Record& record, const std::array<FieldRule, N>& fields) {
    if (take('{')) return read_object(record, fields);
    if (at('[')) {
      ++p_;
      return read_array(record, fields);
    }
    return false;
  }

  template <class Record, std::size_t N>
  bool read_object(Record& record, const std::array<FieldRule, N>& fields) {
    const std::uint32_t required = required_fields(fields);
    std::uint32_t seen = 0;
    if (take('}')) return required == 0;
    // Rows mostly come in the writer's order: the field after the last one
    // found is looked for first, straight on the line.
    std::size_t next = 0;
    do {
      skip_space();
      std::size_t i = next;
      if (i < N && quoted(fields[i].key)) {
        if (!take(':')) return false;
      } else {
        std::string_view key;
        if (!read_key(key)) return false;
        for (i = 0; i < N && !same(fields[i].key, key);) ++i;
      }
      skip_space();
      if (i == N) {
        if (!skip_value()) return false;
        continue;
      }
      next = i + 1;
      const std::uint32_t bit = 1u << static_cast<unsigned>(fields[i].field);
      if (seen & bit) return false;  // a field given twice
      seen |= bit;
      if (!read_value(record, fields[i].field)) return false;
    } while (take(','));
    return take('}') && (seen & required) == required;
  }

  template <class Record, std::size_t N>
  bool read_array(Record& record, const std::array<FieldRule, N>& fields) {
    std::size_t count = 0;
    if (!take(']')) {
      do {
        if (count == N) return false;
        skip_space();
        if (!read_value(record, fields[count++].field)) return false;
      } while (take(','));
      if (!take(']')) return false;
    }
    for (; count < N; ++count) {
      if (fields[count].required) return false;
    }
    return true;
  }

  bool keep(Field field, std::string_view text) const { return !keep_ || keep_(field, text); }

  bool read_value(RunRecord& record, Field field) {
    switch (field) {
      case Field::Ts:
        return read_text(record.ts) && keep(field, record.ts);
      case Field::Repo:
        if (literal("null")) {
          record.repo.reset();
          return true;
        }
        return read_text(record.repo.emplace()) && keep(field, *record.repo);
      case Field::Head:
        return read_text(record.head) && keep(field, record.head);
      case Field::Files:
        return read_count(record.files);
      case Field::TotalMs:
        return read_count(record.total_ms);
      case Field::VenvAutoActivated:
        return read_flag(record.venv_auto_activated);
      case Field::Steps:
        return read_steps(record.steps);
      case Field::Kind:
        return read_text(record.kind) && keep(field, record.kind);
      case Field::Cached:
        return read_count(record.cached);
      default:
        return false;
    }
  }

  bool read_value(StepRecord& step, Field field) {
    switch (field) {
      case Field::Name:
        return read_text(step.name);
      case Field::Phase:
        return read_text(step.phase);
      case Field::Ms:
        return read_count(step.ms);
      case Field::Exit:
        return read_exit(step.exit);
      case Field::TimedOut:
        return read_flag(step.timed_out);
      case Field::Project:
        return read_text(step.project);
      default:
        return false;
    }
  }

  bool read_steps(std::vector<StepRecord>& steps) {
    if (!at('[')) return false;
    ++p_;
    if (take(']')) return true;
    do {
      if (!read_record(steps.emplace_back(), STEP_FIELDS)) return false;
    } while (take(','));
    return take(']');
  }

  bool read_flag(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

  // An integer as a JSON reader yields one: no fraction or exponent, not even
  // "2.0", and within 64 bits; "-0" is the integer zero.
  bool read_integer(bool& negative, std::uint64_t& magnitude) {
    negative = at('-');
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    magnitude = 0;
    if (*p_ == '0') {
      ++p_;
    } else {
      for (; p_ != end_ && is_digit(*p_); ++p_) {
        const auto digit = static_cast<std::uint64_t>(*p_ - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
        magnitude = magnitude * 10 + digit;
      }
    }
    return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
  }

  bool read_count(std::uint64_t& out) {
    bool negative = false;
    if (!read_integer(negative, out)) return false;
    return !negative || out == 0;
  }

  bool read_exit(std::int32_t& out) {
    bool negative = false;
    std::uint64_t magnitude = 0;
    if (!read_integer(negative, magnitude)) return false;
    constexpr auto MAX = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    if (magnitude > (negative ? MAX + 1 : MAX)) return false;
    const auto value = static_cast<std::int64_t>(magnitude);
    out = static_cast<std::int32_t>(negative ? -value : value);
    return true;
  }

  bool read_hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      const char c = *p_;
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out << 4 | digit;
    }
    return true;
  }

  // The escape after a backslash, decoded onto `out`. A UTF-16 surrogate must
  // come in a pair, high then low, as a second \u escape.
  bool read_escape(std::string& out) {
    if (p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t code = 0;
    if (!read_hex4(code) || (code >= 0xDC00 && code <= 0xDFFF)) return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      std::uint32_t low = 0;
      if (!literal("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, code);
    return true;
  }

  // A JSON string, decoded. Runs without escapes are copied whole.
  bool read_text(std::string& out) {
    if (!at('"')) return false;
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      unsigned char high = 0;
      for (; p_ != end_; ++p_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        high |= c;
      }
      if (p_ == end_) return false;
      const std::string_view plain(run, static_cast<std::size_t>(p_ - run));
      if ((high & 0x80) && !is_valid_utf8(plain)) return false;
      out.append(plain);
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ != '\\') return false;  // a control character needs its escape
      ++p_;
      if (!read_escape(out)) return false;
    }
  }

  // A member's key and the colon after it. A key in plain ASCII, as keys
  // usually are, is looked at where it stands.
  bool read_key(std::string_view& key) {
    if (!at('"')) return false;
    const char* q = p_ + 1;
    while (q != end_ && *q != '"' && *q != '\\' && static_cast<unsigned char>(*q) >= 0x20 &&
           static_cast<unsigned char>(*q) < 0x80) {
      ++q;
    }
    if (q != end_ && *q == '"') {
      key = std::string_view(p_ + 1, static_cast<std::size_t>(q - p_ - 1));
      p_ = q + 1;
    } else {
      if (!read_text(scratch_)) return false;
      key = scratch_;
    }
    return take(':');
  }

  // A JSON number of any form. As JSON readers do, one that is too large for
  // a double is refused.
  bool skip_number() {
    const char* begin = p_;
    if (at('-')) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    }
    bool plain_integer = true;
    if (at('.')) {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      plain_integer = false;
    }
    if (at('e') || at('E')) {
      ++p_;
      if (at('+') || at('-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      plain_integer = false;
    }
    // No integer of up to 300 digits overflows a double.
    if (plain_integer && p_ - begin <= 300) return true;
    const std::string number(begin, p_);
    return std::isfinite(std::strtod(number.c_str(), nullptr));
  }

  bool skip_scalar() {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"':
        return read_text(scratch_);
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return skip_number();
    }
  }

  // Any JSON value, checked and passed over. Nesting has no limit: the open
  // containers are counted on a stack of their closing brackets, not by
  // recursion.
  bool skip_value() {
    std::string& open = nesting_;
    open.clear();
    for (;;) {
      skip_space();
      if (at('{') || at('[')) {
        const char close = *p_ == '{' ? '}' : ']';
        ++p_;
        if (take(close)) {
          // an empty container is a whole value
        } else {
          open += close;
          if (close == '}') {
            skip_space();
            std::string_view key;
            if (!read_key(key)) return false;
          }
          continue;
        }
      } else if (!skip_scalar()) {
        return false;
      }
      // After a value: close what ends here, then go on to the next member.
      for (;;) {
        if (open.empty()) return true;
        skip_space();
        if (at(open.back())) {
          ++p_;
          open.pop_back();
          continue;
        }
        if (!at(',')) return false;
        ++p_;
        if (open.back() == '}') {
          skip_space();
          std::string_view key;
          if (!read_key(key)) return false;
        }
        break;
      }
    }
  }

  const char* p_;
  const char* const end_;
  const KeepRow& keep_;
  std::string scratch_;  // keys with escapes, values that are passed over
  std::string nesting_;  // closing brackets of the containers skip_value is in
};

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

Result<std::string> format_run_record(const RunRecord& record) {
  if (!all_text_valid(record)) {
    return fail(Error{"cannot serialise the run record", {"a text field is not valid UTF-8"}});
  }
  std::string out;
  out.reserve(128 + record.steps.size() * 64);
  append_object(out, record, RUN_FIELDS);
  out += '\n';
  return out;
}

std::optional<RunRecord> parse_run_record(std::string_view line, const KeepRow& keep) {
  return RowReader(line, keep).read();
}

}  // namespace pondrik
