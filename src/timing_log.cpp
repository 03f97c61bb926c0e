#include "timing_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "fd.hpp"
#include "git.hpp"
#include "output.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// ---- Paths -------------------------------------------------------------------

// The usual joining rule: an absolute `rest` replaces `base`.
std::string join_or_replace(std::string_view base, std::string_view rest) {
  if (rest.starts_with('/')) return std::string(rest);
  return join_path(base, rest);
}

struct Components {
  bool absolute = false;
  std::vector<std::string_view> names;  // no empty and no "." components
};

Components split_path(std::string_view path) {
  Components c;
  c.absolute = !path.empty() && path[0] == '/';
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(pos, end - pos);
    if (!name.empty() && name != ".") c.names.push_back(name);
    pos = end + 1;
  }
  return c;
}

std::string normalise(std::string_view path) {
  const Components c = split_path(path);
  std::vector<std::string_view> kept;
  for (const std::string_view name : c.names) {
    if (name == ".." && !kept.empty() && kept.back() != "..") {
      kept.pop_back();
    } else {
      kept.push_back(name);
    }
  }
  std::string out = c.absolute ? "/" : "";
  for (const std::string_view name : kept) {
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
  }
  return out;
}

std::string parent_directory(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// ---- Writing -----------------------------------------------------------------

void append_step(std::string& out, const StepRecord& step) {
  out += "{\"name\":";
  append_json_string(out, step.name);
  out += ",\"phase\":";
  append_json_string(out, step.phase);
  fmt::format_to(std::back_inserter(out), ",\"ms\":{},\"exit\":{}", step.ms, step.exit);
  if (step.timed_out) out += ",\"timed_out\":true";
  out += '}';
}

// Raw bytes that are not UTF-8 would make the whole log unreadable for stats.
bool all_text_valid(const RunRecord& record) {
  if (!is_valid_utf8(record.ts) || !is_valid_utf8(record.head)) return false;
  if (record.repo && !is_valid_utf8(*record.repo)) return false;
  for (const auto& step : record.steps) {
    if (!is_valid_utf8(step.name) || !is_valid_utf8(step.phase)) return false;
  }
  return true;
}

// ---- Reading -----------------------------------------------------------------

// UTF-8 check of a whole file; ASCII, the common case, is skipped 32 bytes at
// a time.
bool valid_utf8_text(std::string_view text) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    if (end - p >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, p, 32);
      if (((words[0] | words[1] | words[2] | words[3]) & HIGH_BITS) == 0) {
        p += 32;
        continue;
      }
    }
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    // A run of non-ASCII bytes holds whole sequences or is invalid either way.
    const char* run_end = p;
    while (run_end < end && static_cast<unsigned char>(*run_end) >= 0x80) ++run_end;
    if (!is_valid_utf8(std::string_view(p, static_cast<std::size_t>(run_end - p)))) return false;
    p = run_end;
  }
  return true;
}

using json = nlohmann::json;

// Run fields first, then step fields, in declared order: array forms count
// positions through the same list.
enum class Field : unsigned {
  Ts,
  Repo,
  Head,
  Files,
  TotalMs,
  Venv,
  Steps,
  Name,
  Phase,
  Ms,
  Exit,
  TimedOut,
  Ignore,
  Invalid,
};
constexpr unsigned bit(Field f) {
  return 1u << static_cast<unsigned>(f);
}

// Builds one RunRecord from SAX events, refusing anything but the exact shapes
// of a row: a returned false stops the parse and the line is skipped.
class RowReader {
 public:
  explicit RowReader(RunRecord& record) : record_(record) {}

  bool done() const { return done_; }

  bool null() {
    if (skip_) return true;
    const Field f = take_field();
    if (f == Field::Repo) {
      record_.repo.reset();
      return true;
    }
    return f == Field::Ignore;
  }
  bool boolean(bool value) {
    if (skip_) return true;
    switch (take_field()) {
      case Field::Venv:
        record_.venv_auto_activated = value;
        return true;
      case Field::TimedOut:
        step().timed_out = value;
        return true;
      case Field::Ignore:
        return true;
      default:
        return false;
    }
  }
  bool number_unsigned(json::number_unsigned_t value) {
    if (skip_) return true;
    switch (take_field()) {
      case Field::Files:
        record_.files = value;
        return true;
      case Field::TotalMs:
        record_.total_ms = value;
        return true;
      case Field::Ms:
        step().ms = value;
        return true;
      case Field::Exit:
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          return false;
        }
        step().exit = static_cast<std::int32_t>(value);
        return true;
      case Field::Ignore:
        return true;
      default:
        return false;
    }
  }
  bool number_integer(json::number_integer_t value) {
    // Only "-..." reaches here; "-0" is still the integer zero.
    if (skip_) return true;
    const Field f = take_field();
    if (f == Field::Ignore) return true;
    if (f == Field::Exit) {
      if (value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        return false;
      }
      step().exit = static_cast<std::int32_t>(value);
      return true;
    }
    if (value != 0) return false;
    return number_unsigned_for(f);
  }
  bool number_float(json::number_float_t, const json::string_t&) {
    if (skip_) return true;
    return take_field() == Field::Ignore;
  }
  bool string(json::string_t& value) {
    if (skip_) return true;
    switch (take_field()) {
      case Field::Ts:
        record_.ts = std::move(value);
        return true;
      case Field::Repo:
        record_.repo = std::move(value);
        return true;
      case Field::Head:
        record_.head = std::move(value);
        return true;
      case Field::Name:
        step().name = std::move(value);
        return true;
      case Field::Phase:
        step().phase = std::move(value);
        return true;
      case Field::Ignore:
        return true;
      default:
        return false;
    }
  }
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name) {
    if (skip_) return true;
    Frame& frame = frames_.back();
    const Field f = frame.kind == Kind::Run ? run_field(name) : step_field(name);
    pending_ = f;
    if (f == Field::Ignore) return true;
    if (frame.seen & bit(f)) return false;  // a field given twice
    frame.seen |= bit(f);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class Kind { Run, RunArray, Steps, Step, StepArray };
  struct Frame {
    Kind kind;
    unsigned seen = 0;      // objects: bits of the fields given so far
    unsigned position = 0;  // arrays: index of the next value
  };

  static constexpr unsigned RUN_REQUIRED = bit(Field::Ts) | bit(Field::Head) | bit(Field::Files) |
                                           bit(Field::TotalMs) | bit(Field::Venv) |
                                           bit(Field::Steps);
  static constexpr unsigned STEP_REQUIRED =
      bit(Field::Name) | bit(Field::Phase) | bit(Field::Ms) | bit(Field::Exit);

  static Field run_field(std::string_view name) {
    if (name == "ts") return Field::Ts;
    if (name == "repo") return Field::Repo;
    if (name == "head") return Field::Head;
    if (name == "files") return Field::Files;
    if (name == "total_ms") return Field::TotalMs;
    if (name == "venv_auto_activated") return Field::Venv;
    if (name == "steps") return Field::Steps;
    return Field::Ignore;
  }
  static Field step_field(std::string_view name) {
    if (name == "name") return Field::Name;
    if (name == "phase") return Field::Phase;
    if (name == "ms") return Field::Ms;
    if (name == "exit") return Field::Exit;
    if (name == "timed_out") return Field::TimedOut;
    return Field::Ignore;
  }

  StepRecord& step() { return record_.steps.back(); }

  // The field the next value fills, from the pending key or the array position.
  Field take_field() {
    if (frames_.empty()) return Field::Invalid;  // a bare scalar is no row
    Frame& frame = frames_.back();
    switch (frame.kind) {
      case Kind::Run:
      case Kind::Step:
        return pending_;
      case Kind::RunArray:
        return frame.position < 7 ? static_cast<Field>(frame.position++) : Field::Invalid;
      case Kind::StepArray:
        return frame.position < 5 ? static_cast<Field>(7 + frame.position++) : Field::Invalid;
      case Kind::Steps:
        return Field::Invalid;  // steps holds records only
    }
    return Field::Invalid;
  }

  bool number_unsigned_for(Field f) {
    switch (f) {
      case Field::Files:
        record_.files = 0;
        return true;
      case Field::TotalMs:
        record_.total_ms = 0;
        return true;
      case Field::Ms:
        step().ms = 0;
        return true;
      default:
        return false;
    }
  }

  bool open(bool array) {
    if (skip_) {
      ++skip_;
      return true;
    }
    if (done_) return false;
    if (frames_.empty()) {
      frames_.push_back({array ? Kind::RunArray : Kind::Run});
      return true;
    }
    if (frames_.back().kind == Kind::Steps) {
      record_.steps.emplace_back();
      frames_.push_back({array ? Kind::StepArray : Kind::Step});
      return true;
    }
    switch (take_field()) {
      case Field::Steps:
        if (!array) return false;
        frames_.push_back({Kind::Steps});
        return true;
      case Field::Ignore:
        skip_ = 1;
        return true;
      default:
        return false;
    }
  }

  bool close() {
    if (skip_) {
      --skip_;
      return true;
    }
    const Frame frame = frames_.back();
    frames_.pop_back();
    switch (frame.kind) {
      case Kind::Run:
        if ((frame.seen & RUN_REQUIRED) != RUN_REQUIRED) return false;
        break;
      case Kind::RunArray:
        if (frame.position != 7) return false;
        break;
      case Kind::Step:
        return (frame.seen & STEP_REQUIRED) == STEP_REQUIRED;
      case Kind::StepArray:
        return frame.position >= 4;
      case Kind::Steps:
        return true;
    }
    done_ = true;
    return true;
  }

  RunRecord& record_;
  std::vector<Frame> frames_;
  Field pending_ = Field::Invalid;
  std::size_t skip_ = 0;  // depth inside a value that is being ignored
  bool done_ = false;
};

// Recognises a row in exactly the form format_run_record writes and nothing
// else: no white space, keys in field order, strings without escapes, integers
// in their shortest form. Parsing a long log is dominated by such rows, and
// matching them byte by byte is several times faster than a general JSON
// parse. It never rejects a line; whatever it does not recognise goes to the
// full parser, so it may only accept lines that parser accepts, with the same
// values.
class WrittenRowMatcher {
 public:
  explicit WrittenRowMatcher(std::string_view line) : s_(line) {}

  std::optional<RunRecord> match() {
    RunRecord r;
    if (!literal("{\"ts\":") || !string(r.ts)) return std::nullopt;
    if (literal(",\"repo\":") && !string(r.repo.emplace())) return std::nullopt;
    if (!literal(",\"head\":") || !string(r.head)) return std::nullopt;
    if (!literal(",\"files\":") || !unsigned_number(r.files)) return std::nullopt;
    if (!literal(",\"total_ms\":") || !unsigned_number(r.total_ms)) return std::nullopt;
    if (!literal(",\"venv_auto_activated\":") || !boolean(r.venv_auto_activated)) {
      return std::nullopt;
    }
    if (!literal(",\"steps\":[")) return std::nullopt;
    if (!literal("]")) {
      do {
        StepRecord& step = r.steps.emplace_back();
        if (!literal("{\"name\":") || !string(step.name)) return std::nullopt;
        if (!literal(",\"phase\":") || !string(step.phase)) return std::nullopt;
        if (!literal(",\"ms\":") || !unsigned_number(step.ms)) return std::nullopt;
        if (!literal(",\"exit\":") || !exit_number(step.exit)) return std::nullopt;
        step.timed_out = literal(",\"timed_out\":true");
        if (!literal("}")) return std::nullopt;
      } while (literal(","));
      if (!literal("]")) return std::nullopt;
    }
    if (!literal("}") || pos_ != s_.size()) return std::nullopt;
    return r;
  }

 private:
  bool literal(std::string_view text) {
    if (s_.substr(pos_, text.size()) != text) return false;
    pos_ += text.size();
    return true;
  }

  bool string(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"') return false;
    const std::size_t begin = ++pos_;
    bool ascii = true;
    for (; pos_ < s_.size(); ++pos_) {
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
      if (c >= 0x80) ascii = false;
    }
    if (pos_ == s_.size()) return false;
    const std::string_view text = s_.substr(begin, pos_ - begin);
    if (!ascii && !is_valid_utf8(text)) return false;
    out.assign(text);
    ++pos_;
    return true;
  }

  // Digits without a redundant leading zero; what follows is checked by the
  // next literal, so a fraction or an exponent never matches.
  bool unsigned_number(std::uint64_t& out) {
    if (pos_ >= s_.size() || s_[pos_] < '0' || s_[pos_] > '9') return false;
    if (s_[pos_] == '0') {
      ++pos_;
      out = 0;
      return true;
    }
    std::uint64_t value = 0;
    for (; pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; ++pos_) {
      const auto digit = static_cast<std::uint64_t>(s_[pos_] - '0');
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return false;
      value = value * 10 + digit;
    }
    out = value;
    return true;
  }

  bool exit_number(std::int32_t& out) {
    const bool negative = literal("-");
    std::uint64_t magnitude = 0;
    if (!unsigned_number(magnitude)) return false;
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    if (magnitude > limit || (negative && magnitude == 0)) return false;
    out = static_cast<std::int32_t>(negative ? -static_cast<std::int64_t>(magnitude)
                                             : static_cast<std::int64_t>(magnitude));
    return true;
  }

  bool boolean(bool& out) {
    if (literal("true")) {
      out = true;
      return true;
    }
    out = false;
    return literal("false");
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

LogLocation resolve_log_path(const std::string& root, const std::optional<std::string>& log,
                             const std::optional<std::string>& home) {
  std::string value = log ? *log : std::string(DEFAULT_LOG_PATH);
  if (home) {
    if (value == "~") {
      value = *home;
    } else if (value.starts_with("~/")) {
      value = join_or_replace(*home, std::string_view(value).substr(2));
    }
  }
  if (!value.starts_with('/')) value = join_path(root, value);

  LogLocation location{normalise(value), std::nullopt};
  const Components root_parts = split_path(root);
  const Components path_parts = split_path(location.path);
  const bool inside =
      root_parts.absolute == path_parts.absolute &&
      root_parts.names.size() <= path_parts.names.size() &&
      std::equal(root_parts.names.begin(), root_parts.names.end(), path_parts.names.begin());
  if (!inside && !root_parts.names.empty() && root_parts.names.back() != "..") {
    location.repo_tag = utf8_lossy(root_parts.names.back());
  }
  return location;
}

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
  out += "{\"ts\":";
  append_json_string(out, record.ts);
  if (record.repo) {
    out += ",\"repo\":";
    append_json_string(out, *record.repo);
  }
  out += ",\"head\":";
  append_json_string(out, record.head);
  fmt::format_to(std::back_inserter(out),
                 ",\"files\":{},\"total_ms\":{},\"venv_auto_activated\":{}", record.files,
                 record.total_ms, record.venv_auto_activated);
  out += ",\"steps\":[";
  for (std::size_t i = 0; i < record.steps.size(); ++i) {
    if (i) out += ',';
    append_step(out, record.steps[i]);
  }
  out += "]}\n";
  return out;
}

Result<void> append_log_line(const std::string& path, std::string_view line) {
  const std::string dir = parent_directory(path);
  if (auto r = create_directories(dir); !r) {
    return fail(std::move(r.error()).context(fmt::format("cannot create {}", display_path(dir))));
  }
  Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(fmt::format("cannot open {}", display_path(path)), errno));
  // One request for the whole line: O_APPEND places it at the end in one piece.
  if (auto r = write_all(fd.get(), line); !r) {
    return fail(
        std::move(r.error()).context(fmt::format("cannot write to {}", display_path(path))));
  }
  return {};
}

void append_run_record(const std::string& root, const Config& config, std::uint64_t files,
                       const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                       std::chrono::nanoseconds total, const std::optional<std::string>& head) {
  const char* home = std::getenv("HOME");
  const LogLocation location =
      resolve_log_path(root, config.log, home ? std::optional<std::string>(home) : std::nullopt);
  spdlog::debug("timing log: {}", display_path(location.path));

  RunRecord record;
  record.ts = format_timestamp(now_unix_seconds());
  record.repo = location.repo_tag;
  record.head = head ? *head : short_head(root);
  record.files = files;
  record.total_ms = whole_millis(total);
  record.venv_auto_activated = venv_auto_activated;
  record.steps.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    record.steps.push_back(StepRecord{outcome.name, std::string(phase_name(outcome.phase)),
                                      whole_millis(outcome.elapsed), outcome.exit,
                                      outcome.timed_out});
  }

  const auto line = format_run_record(record);
  const auto written = line ? append_log_line(location.path, *line) : fail(line.error());
  if (!written) {
    write_stderr(
        fmt::format("pondrik: could not write the timing log: {}\n", written.error().render()));
    return;
  }
  spdlog::debug("appended a row to the timing log");
}

Result<void> read_log_lines(const std::string& path,
                            const std::function<void(std::string_view)>& visit, std::size_t chunk) {
  const auto cannot_read = [&](Error cause) {
    return fail(std::move(cause).context(fmt::format("cannot read {}", display_path(path))));
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return {};
    return cannot_read(os_error(errno));
  }
  // Whole lines are handed on as soon as they are in; the unfinished last one
  // moves to the front and the buffer grows only for a line longer than it.
  std::size_t capacity = std::max<std::size_t>(chunk, 1);
  auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
  std::size_t pending = 0;
  const auto hand_on = [&](std::string_view lines) -> bool {
    // A line feed never sits inside a UTF-8 sequence, so pieces that end at
    // one check exactly as the whole file would.
    if (!valid_utf8_text(lines)) return false;
    for_each_log_line(lines, visit);
    return true;
  };
  const Error not_utf8{"stream did not contain valid UTF-8", {}};
  for (;;) {
    if (pending == capacity) {
      auto bigger = std::make_unique_for_overwrite<char[]>(capacity * 2);
      std::memcpy(bigger.get(), buffer.get(), pending);
      buffer = std::move(bigger);
      capacity *= 2;
    }
    const ssize_t n = ::read(fd.get(), buffer.get() + pending, capacity - pending);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(os_error(errno));
    if (n == 0) break;
    const std::size_t filled = pending + static_cast<std::size_t>(n);
    const std::string_view text(buffer.get(), filled);
    const std::size_t last_newline = text.rfind('\n');
    if (last_newline == std::string_view::npos) {
      pending = filled;
      continue;
    }
    if (!hand_on(text.substr(0, last_newline + 1))) return cannot_read(not_utf8);
    pending = filled - last_newline - 1;
    std::memmove(buffer.get(), buffer.get() + last_newline + 1, pending);
  }
  if (!hand_on(std::string_view(buffer.get(), pending))) return cannot_read(not_utf8);
  return {};
}

std::optional<RunRecord> parse_run_record(std::string_view line) {
  if (auto record = WrittenRowMatcher(line).match()) return record;
  return parse_run_record_in_full(line);
}

std::optional<RunRecord> parse_run_record_in_full(std::string_view line) {
  // nlohmann's lexer skips a byte-order mark; a row is JSON white space and one
  // value, nothing else.
  if (line.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  RunRecord record;
  RowReader reader(record);
  const bool parsed = json::sax_parse(line.data(), line.data() + line.size(), &reader);
  if (!parsed || !reader.done()) return std::nullopt;
  return record;
}

Result<std::vector<RunRecord>> load_run_records(const std::string& path) {
  std::vector<RunRecord> records;
  auto read = read_log_lines(path, [&](std::string_view line) {
    if (auto record = parse_run_record(line)) records.push_back(std::move(*record));
  });
  if (!read) return fail(std::move(read.error()));
  return records;
}

}  // namespace pondrik
