/*
 * Implements a set of built-in commit checks and fixers behind one parsed settings value.
 * parse_builtin turns an id, its arguments and an optional pattern into a Builtin, compiling any
 * regular expression on the way, so that bad settings fail before a file is looked at.
 * run_builtin_on_file then dispatches on the id to one function per check, which appends
 * ready-to-print findings and, for fixers, the whole corrected content; nothing here writes to
 * disk. run_builtin_on_commit does the same for the three checks that judge the commit as a whole.
 * Regex wraps PCRE2: the compiled pattern is shared between copies, while the scratch memory for
 * matching belongs to each thread.
 */
#include "housekeeping.hpp"

// Has to come before the PCRE2 header, which uses it to map the generic pcre2_ names to the 8-bit
// library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <string.h>
#include <yaml.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "text.hpp"
#include "toml_reader.hpp"

namespace pondrik {

// ---------------------------------------------------------------------------
// Regular expressions

struct Regex::Compiled {
  // Owned by this struct and freed in its destructor. Regex holds the struct through a shared
  // pointer, so the code lives as long as the last copy of the Regex.
  pcre2_code* code = nullptr;
  // The machine code is made on the first search, once: a pattern compiled
  // only to see that it is valid (the configuration's check) never pays for
  // it, and a run pays for it where its checks run beside the tools.
  mutable std::once_flag jit_once;
  // Written only inside the call_once on jit_once and read after it, so threads sharing one
  // pattern need no further lock.
  mutable bool jit = false;
  // Every match contains at least one of these bytes. It holds one byte, or two when a letter may
  // match in either case, and is empty when the library knows of none.
  std::string required;
  // A second set under the same rule, filled only when it differs from the first. A text has to
  // hold a byte from both sets to be worth searching.
  std::string also_required;
  ~Compiled() { pcre2_code_free(code); }
};

namespace {

// A negative result means that the library has no complete text for the code, and then the bare
// number is shown instead.
std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return fmt::format("error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

// One match-data block per thread, reused for every search: allocating one per
// line would cost more than matching the line. One pair of offsets is all any
// caller reads, and it serves every pattern. The machine code's stack may grow
// to a megabyte, well past the library's default, so a pattern that backtracks
// deeply over a whole file still gets an answer.
struct ThreadMatcher {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  pcre2_jit_stack* stack = pcre2_jit_stack_create(32 * 1024, 1024 * 1024, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  // With a null callback the library takes the last argument as the stack itself, so each match
  // made with this context runs on this thread's own stack.
  ThreadMatcher() { pcre2_jit_stack_assign(context, nullptr, stack); }
  // The context refers to the stack, so it is released first.
  ~ThreadMatcher() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(stack);
    pcre2_match_data_free(data);
  }
};

// The block is created on a thread's first search and freed when that thread ends. Each search on
// the thread overwrites the last one's offsets, so callers have to copy them out before searching
// again.
ThreadMatcher& thread_matcher() {
  thread_local ThreadMatcher matcher;
  return matcher;
}

}  // namespace

// Compiles the pattern and derives from it the bytes that pygrep uses to skip lines. A pattern
// that does not compile comes back as an error with the library's message and the offset where it
// stopped. No machine code is made here; run_match does that on the first search.
Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  // Bytes, never UTF-8, whatever the pattern asks with (*UTF): a Python bytes
  // pattern's case folding is ASCII only, and required_bytes() relies on it.
  std::uint32_t flags = PCRE2_NEVER_UTF | PCRE2_NEVER_UCP;
  if (options.ignore_case) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  int error = 0;
  PCRE2_SIZE offset = 0;
  // The library refuses a null pointer even for an empty pattern.
  if (pattern.data() == nullptr) pattern = "";
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   flags, &error, &offset, nullptr);
  if (code == nullptr) {
    return fail(fmt::format("invalid regular expression `{}`: {} at offset {}", utf8_lossy(pattern),
                            pcre2_message(error), offset));
  }
  // From here on the shared struct owns the code, so no later return has to free it.
  auto compiled = std::make_shared<Compiled>();
  compiled->code = code;
  // The library may hold a unit caseless without saying: both cases, unless
  // nothing can make the pattern caseless (no flag, and no group or verb
  // that could set one inside it).
  const bool exact_case = !options.ignore_case && pattern.find("(?") == std::string_view::npos &&
                          pattern.find("(*") == std::string_view::npos;
  // Turns a unit into the set of bytes that could stand for it. For `k` this is "k" when the case
  // is certain and "kK" otherwise; a digit or sign always gives itself alone. A set thus never
  // holds more than two bytes, which pygrep's fixed-size table of places depends on.
  const auto both_cases = [exact_case](std::uint32_t unit) {
    const char c = static_cast<char>(unit);
    std::string bytes(1, c);
    if (exact_case) return bytes;
    if (c >= 'a' && c <= 'z') bytes.push_back(static_cast<char>(c - 'a' + 'A'));
    if (c >= 'A' && c <= 'Z') bytes.push_back(static_cast<char>(c - 'A' + 'a'));
    return bytes;
  };
  // Type 1 is the library's way of saying that a single definite unit is known. Other types carry
  // no unit, so they count as knowing nothing.
  const auto known_unit = [code](std::uint32_t what_type,
                                 std::uint32_t what_unit) -> std::optional<std::uint32_t> {
    std::uint32_t type = 0;
    std::uint32_t unit = 0;
    if (pcre2_pattern_info(code, what_type, &type) != 0 || type != 1) return std::nullopt;
    if (pcre2_pattern_info(code, what_unit, &unit) != 0) return std::nullopt;
    return unit;
  };
  // For `foo\d` the last known literal is `o` and the first is `f`, so the required set becomes
  // "o" and the second one "f".
  const auto last = known_unit(PCRE2_INFO_LASTCODETYPE, PCRE2_INFO_LASTCODEUNIT);
  const auto first = known_unit(PCRE2_INFO_FIRSTCODETYPE, PCRE2_INFO_FIRSTCODEUNIT);
  if (last) compiled->required = both_cases(*last);
  if (first) {
    std::string bytes = both_cases(*first);
    // With no last literal known, the first one takes the main place. The second set is therefore
    // never filled while the main one is empty, and pygrep needs to look at it only after the main
    // one.
    if (compiled->required.empty()) {
      compiled->required = std::move(bytes);
    } else if (bytes != compiled->required) {
      compiled->also_required = std::move(bytes);
    }
  }
  Regex regex;
  regex.pattern_ = std::string(pattern);
  regex.compiled_ = std::move(compiled);
  return regex;
}

namespace {

// The one place where matching happens. The result has three outcomes: an error when the library
// gives up, an empty optional when there is no match, and the begin and end offsets of the whole
// match otherwise. Those offsets count from the start of the text, not from `from`.
Result<std::optional<Regex::Match>> run_match(const Regex::Compiled& compiled,
                                              std::string_view pattern, std::string_view text,
                                              std::size_t from, std::uint32_t flags) {
  // Where the machine code cannot be made, the interpreter matches alike, slower.
  std::call_once(compiled.jit_once, [&compiled] {
    // Zero means success. After any other result the flag stays false, and the choice below takes
    // the interpreter for every search with this pattern.
    compiled.jit = pcre2_jit_compile(compiled.code, PCRE2_JIT_COMPLETE) == 0;
  });
  ThreadMatcher& m = thread_matcher();
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  // The machine code's own entry skips checks that cost as much as matching a
  // short line; it knows no per-call options, so anchoring goes the long way.
  const int rc =
      compiled.jit && flags == 0
          ? pcre2_jit_match(compiled.code, subject, text.size(), from, 0, m.data, m.context)
          : pcre2_match(compiled.code, subject, text.size(), from, flags, m.data, m.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  // Zero: a match whose groups did not fit the one pair; the whole match did.
  if (rc < 0) {
    return fail(
        fmt::format("regular expression `{}` gave up: {}", utf8_lossy(pattern), pcre2_message(rc)));
  }
  // The pointer leads into the thread's reused block, so the two numbers are copied into the Match
  // before another search can change them.
  const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(m.data);
  return Regex::Match{offsets[0], offsets[1]};
}

}  // namespace

// The whole text is handed over along with the offset, so a lookbehind or `\b` at `from` still
// sees the bytes before it. Passing a cut text instead would change what matches.
Result<std::optional<Regex::Match>> Regex::search(std::string_view text, std::size_t from) const {
  return run_match(*compiled_, pattern_, text, from, 0);
}

std::string_view Regex::required_bytes() const {
  return compiled_->required;
}

std::string_view Regex::also_required_bytes() const {
  return compiled_->also_required;
}

// The match has to begin at offset 0 but need not reach the end: `rel` matches `release/1`. An
// error from the library is passed on and does not count as a mismatch.
Result<bool> Regex::matches_at_start(std::string_view text) const {
  auto found = run_match(*compiled_, pattern_, text, 0, PCRE2_ANCHORED);
  if (!found) return fail(std::move(found).error());
  return found->has_value();
}

// ---------------------------------------------------------------------------
// Ids and options

namespace {

// The order is that of BuiltinId: builtin_name indexes this table with the enum's value, and
// parse_builtin casts a found position back to the enum. A new id goes in at the same place in
// both.
constexpr std::array<std::string_view, 17> IDS = {
    "trailing-whitespace",
    "end-of-file-fixer",
    "mixed-line-ending",
    "fix-byte-order-marker",
    "check-yaml",
    "check-toml",
    "check-json",
    "check-merge-conflict",
    "check-added-large-files",
    "check-case-conflict",
    "detect-private-key",
    "check-executables-have-shebangs",
    "check-shebang-scripts-are-executable",
    "check-symlinks",
    "forbid-new-submodules",
    "no-commit-to-branch",
    "pygrep",
};
// Catches an id added to one side only. It compares the length and not the order, so the order has
// to be kept by hand.
static_assert(IDS.size() == static_cast<std::size_t>(BuiltinId::Pygrep) + 1);

// What an option does, apart from how it is spelled. The tables below tie spellings to these
// values, and apply_option turns each value into a change of the Builtin.
enum class Opt {
  MarkdownExt,
  NoMarkdownExt,
  Chars,
  Fix,
  Multi,
  Unsafe,
  AssumeInMerge,
  MaxKb,
  EnforceAll,
  Branch,
  Pattern,
  IgnoreCase,
  Multiline,
  Negate,
};

// One accepted option of one built-in. Empty aliases are skipped when names are compared, so an
// empty argument cannot match one by accident.
struct OptionSpec {
  Opt opt;
  std::string_view name;   // the long form, as errors name the option
  std::string_view alias;  // another form the hook accepts, or empty
  std::string_view alias2;
  // When true, the value comes after `=` or as the next argument; when false, a value given with
  // `=` is an error.
  bool takes_value;
};

constexpr OptionSpec TRAILING_WHITESPACE_OPTIONS[] = {
    {Opt::MarkdownExt, "--markdown-linebreak-ext", "", "", true},
    {Opt::NoMarkdownExt, "--no-markdown-linebreak-ext", "", "", false},
    {Opt::Chars, "--chars", "", "", true},
};
constexpr OptionSpec MIXED_LINE_ENDING_OPTIONS[] = {
    {Opt::Fix, "--fix", "-f", "", true},
};
constexpr OptionSpec CHECK_YAML_OPTIONS[] = {
    {Opt::Multi, "--allow-multiple-documents", "-m", "--multi", false},
    {Opt::Unsafe, "--unsafe", "", "", false},
};
constexpr OptionSpec CHECK_MERGE_CONFLICT_OPTIONS[] = {
    {Opt::AssumeInMerge, "--assume-in-merge", "", "", false},
};
constexpr OptionSpec CHECK_ADDED_LARGE_FILES_OPTIONS[] = {
    {Opt::MaxKb, "--maxkb", "", "", true},
    {Opt::EnforceAll, "--enforce-all", "", "", false},
};
constexpr OptionSpec NO_COMMIT_TO_BRANCH_OPTIONS[] = {
    {Opt::Branch, "--branch", "-b", "", true},
    {Opt::Pattern, "--pattern", "-p", "", true},
};
constexpr OptionSpec PYGREP_OPTIONS[] = {
    {Opt::IgnoreCase, "--ignore-case", "-i", "", false},
    {Opt::Multiline, "--multiline", "", "", false},
    {Opt::Negate, "--negate", "", "", false},
};

// The spans point at constants with static lifetime, so they can be kept freely. A built-in
// without a case here gets an empty span, which parse_builtin reports as taking no options; a new
// option table needs its own case.
std::span<const OptionSpec> options_of(BuiltinId id) {
  switch (id) {
    case BuiltinId::TrailingWhitespace:
      return TRAILING_WHITESPACE_OPTIONS;
    case BuiltinId::MixedLineEnding:
      return MIXED_LINE_ENDING_OPTIONS;
    case BuiltinId::CheckYaml:
      return CHECK_YAML_OPTIONS;
    case BuiltinId::CheckMergeConflict:
      return CHECK_MERGE_CONFLICT_OPTIONS;
    case BuiltinId::CheckAddedLargeFiles:
      return CHECK_ADDED_LARGE_FILES_OPTIONS;
    case BuiltinId::NoCommitToBranch:
      return NO_COMMIT_TO_BRANCH_OPTIONS;
    case BuiltinId::Pygrep:
      return PYGREP_OPTIONS;
    default:
      return {};
  }
}

// For no-commit-to-branch this gives `--branch=..., --pattern=...`. Aliases are left out, so error
// messages show the long forms alone.
std::string option_list(std::span<const OptionSpec> specs) {
  std::string out;
  for (const auto& spec : specs) {
    if (!out.empty()) out += ", ";
    out += spec.name;
    if (spec.takes_value) out += "=...";
  }
  return out;
}

std::string join(std::span<const std::string_view> names) {
  std::string out;
  for (auto name : names) {
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Changes A to Z and leaves all other bytes as they are, so the length stays the same and UTF-8
// text stays intact. File extensions and the case-conflict check are folded with it, whatever the
// locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Applies one option to the Builtin being built. Options come in command-line order: branches,
// patterns and extensions add up, while the remaining valued options keep the last value given. On
// failure the Builtin may be half changed, but parse_builtin then drops it.
Result<void> apply_option(Builtin& b, Opt opt, std::string_view name, std::string_view value) {
  switch (opt) {
    case Opt::MarkdownExt:
      // `md,.Markdown` adds "md" and "markdown": one leading dot goes and the case is folded, as
      // is_markdown compares against a lower-case extension without its dot. `*` passes through
      // and stands for every file there.
      for (auto ext : split(value, ',')) {
        if (ext.starts_with('.')) ext.remove_prefix(1);
        if (ext.empty() || ext.find_first_of("/\\") != std::string_view::npos) {
          return fail(fmt::format("`{}` takes file extensions such as `md,markdown`, not `{}`",
                                  name, utf8_lossy(value)));
        }
        b.markdown_exts.push_back(ascii_lower(ext));
      }
      return {};
    case Opt::NoMarkdownExt:
      // Drops what was collected so far; a `--markdown-linebreak-ext` after it starts a new list.
      b.markdown_exts.clear();
      return {};
    case Opt::Chars:
      if (value.empty()) return fail(fmt::format("`{}` needs at least one character", name));
      b.strip_chars = std::string(value);
      return {};
    case Opt::Fix:
      // Both fields are reset first so that the last `--fix` wins: `--fix=no --fix=lf` ends with
      // LF as target and report_only false. With `auto` both stay reset, and the file's own most
      // common ending decides.
      b.fix_to.reset();
      b.report_only = false;
      if (value == "lf") {
        b.fix_to = LineEnding::Lf;
      } else if (value == "crlf") {
        b.fix_to = LineEnding::Crlf;
      } else if (value == "no") {
        b.report_only = true;
      } else if (value != "auto") {
        return fail(
            fmt::format("`{}` is one of auto, lf, crlf and no, not `{}`", name, utf8_lossy(value)));
      }
      return {};
    case Opt::Multi:
      b.allow_multiple_documents = true;
      return {};
    case Opt::Unsafe:
      b.unsafe = true;
      return {};
    case Opt::AssumeInMerge:
      b.assume_in_merge = true;
      return {};
    case Opt::MaxKb: {
      std::uint64_t kb = 0;
      // The number has to fill the whole value. `500KB` stops after three digits and is refused,
      // as are a sign, a leading space, an empty value and a number too large for 64 bits.
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), kb);
      if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) {
        return fail(
            fmt::format("`{}` takes a whole number of KB, not `{}`", name, utf8_lossy(value)));
      }
      b.max_kb = kb;
      return {};
    }
    case Opt::EnforceAll:
      b.enforce_all = true;
      return {};
    case Opt::Branch:
      b.branches.emplace_back(value);
      return {};
    case Opt::Pattern: {
      // Compiled without options, so a branch pattern is case-sensitive unless it sets a flag
      // inside itself. Compiling here makes a bad pattern an error of the settings, not of a later
      // commit.
      auto regex = Regex::compile(value, {});
      if (!regex) return fail(std::move(regex).error());
      b.branch_patterns.push_back(std::move(*regex));
      return {};
    }
    // pygrep's flags shape how its pattern compiles, which waits for every
    // argument to be read.
    case Opt::IgnoreCase:
      b.ignore_case = true;
      return {};
    case Opt::Multiline:
      b.multiline = true;
      return {};
    case Opt::Negate:
      b.negate = true;
      return {};
  }
  return {};
}

}  // namespace

std::span<const std::string_view> builtin_ids() {
  return IDS;
}

bool is_builtin_id(std::string_view id) {
  return std::find(IDS.begin(), IDS.end(), id) != IDS.end();
}

std::string_view builtin_name(BuiltinId id) {
  return IDS[static_cast<std::size_t>(id)];
}

// Builds a Builtin from its id and arguments. Each argument is split into name and value, looked
// up in the table for this id and applied; the first problem ends the parse with an error. The
// pattern belongs to pygrep, which must have one, and any other built-in refuses it.
Result<Builtin> parse_builtin(std::string_view id, const std::vector<std::string>& args,
                              std::optional<std::string> pattern) {
  const auto known = std::find(IDS.begin(), IDS.end(), id);
  if (known == IDS.end()) {
    return fail(fmt::format("unknown built-in `{}`; built-ins are: {}", utf8_lossy(id), join(IDS)));
  }
  Builtin b;
  // The position in IDS is the enum's value, as the two share one order.
  b.id = static_cast<BuiltinId>(known - IDS.begin());
  const auto specs = options_of(b.id);

  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only a long form is split at `=`. An argument such as `-b=main` is looked up whole and so is
    // unknown; short forms take their value from the next argument.
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
      }
    }
    const auto spec = std::find_if(specs.begin(), specs.end(), [&](const OptionSpec& s) {
      return name == s.name || (!s.alias.empty() && name == s.alias) ||
             (!s.alias2.empty() && name == s.alias2);
    });
    if (spec == specs.end()) {
      if (specs.empty()) {
        return fail(fmt::format("built-in `{}` takes no options, not `{}`", id, utf8_lossy(arg)));
      }
      return fail(fmt::format("unknown option `{}` for built-in `{}`; its options are: {}",
                              utf8_lossy(arg), id, option_list(specs)));
    }
    // `--maxkb=500` and `--maxkb 500` are the same. In the second form the next argument is taken
    // whatever it looks like, even when it starts with a dash, and the index moves past it.
    // `--maxkb=` does have a value, an empty one, which apply_option then judges.
    if (spec->takes_value && !value) {
      if (i + 1 == args.size()) {
        return fail(fmt::format("option `{}` of built-in `{}` needs a value", spec->name, id));
      }
      value = args[++i];
    } else if (!spec->takes_value && value) {
      return fail(fmt::format("option `{}` of built-in `{}` takes no value, not `{}`", spec->name,
                              id, utf8_lossy(*value)));
    }
    // The long name is passed on, so a message about a bad value names `--fix` even where `-f` was
    // typed.
    if (auto applied = apply_option(b, spec->opt, spec->name, value.value_or("")); !applied) {
      return fail(std::move(applied).error());
    }
  }

  // Has to wait until the loop is done, as `--ignore-case` or `--multiline` may come last and both
  // are fixed when the pattern is compiled.
  if (b.id == BuiltinId::Pygrep) {
    if (!pattern) return fail(std::string("built-in `pygrep` needs a pattern"));
    auto regex = Regex::compile(*pattern, {.ignore_case = b.ignore_case, .multiline = b.multiline});
    if (!regex) return fail(std::move(regex).error());
    b.regex = std::move(*regex);
  } else if (pattern) {
    return fail(fmt::format("built-in `{}` takes no pattern", id));
  }
  return b;
}

// Has to agree with the functions that set a rewritten content. mixed-line-ending counts only
// while it may fix, as `--fix=no` makes it report alone.
bool rewrites_files(const Builtin& b) {
  switch (b.id) {
    case BuiltinId::TrailingWhitespace:
    case BuiltinId::EndOfFileFixer:
    case BuiltinId::FixByteOrderMarker:
      return true;
    case BuiltinId::MixedLineEnding:
      return !b.report_only;
    default:
      return false;
  }
}

// These ids are answered by run_builtin_on_commit; run_builtin_on_file returns an empty result for
// them. An id added to one side has to be added to the other.
bool runs_on_commit(const Builtin& b) {
  return b.id == BuiltinId::CheckCaseConflict || b.id == BuiltinId::ForbidNewSubmodules ||
         b.id == BuiltinId::NoCommitToBranch;
}

// The size check needs no text, so it alone among the built-ins wants binary files as well.
bool takes_binary_files(const Builtin& b) {
  return b.id == BuiltinId::CheckAddedLargeFiles;
}

// A zero byte within the first 8000 bytes marks the content as binary. One that comes later goes
// unnoticed, which keeps the cost the same for a file of any size.
bool looks_binary(std::string_view content) {
  return memchr(content.data(), '\0', std::min<std::size_t>(content.size(), 8000)) != nullptr;
}

// ---------------------------------------------------------------------------
// Per-file built-ins

namespace {

// Findings take the form `path:line: message`; the overload below leaves out the line where the
// file as a whole is meant.
std::string at(const BuiltinFile& file, std::size_t line, std::string_view message) {
  return fmt::format("{}:{}: {}", display_path(file.path), line, message);
}
std::string at(const BuiltinFile& file, std::string_view message) {
  return fmt::format("{}: {}", display_path(file.path), message);
}

// The lines of `text` split at '\n' as a file read line by line gives them:
// each line's bytes (with its '\n'), its number from 1.
template <class F>
void for_each_line(std::string_view text, F&& f) {
  // Each line passed on has at least one byte, which merge_conflict relies on when it takes the
  // first one. "a\nb" gives "a\n" as 1 and "b" as 2, while "a\n" gives one line and no empty one
  // after it. The callback returns false to stop.
  std::size_t pos = 0;
  std::size_t number = 1;
  while (pos < text.size()) {
    const void* nl = memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    if (!f(text.substr(pos, end - pos), number)) return;
    pos = end;
    ++number;
  }
}

// The line without its ending ("\n", "\r\n", or a final "\r").
std::string_view without_ending(std::string_view line) {
  // The order matters: "x\r\n" loses the '\n' first and then the '\r' this uncovers. At most one
  // of each goes, so "x\r\r\n" becomes "x\r".
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + offset, '\n'));
}

// Looks at the last path component only, so a dot in a directory's name is no extension.
// `docs/README.MD` gives "md"; a name without a dot gives an empty extension, which just the `*`
// entry accepts.
bool is_markdown(const Builtin& b, std::string_view path) {
  if (b.markdown_exts.empty()) return false;
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  const std::string ext = dot == std::string_view::npos ? "" : ascii_lower(name.substr(dot + 1));
  return std::any_of(b.markdown_exts.begin(), b.markdown_exts.end(),
                     [&](const std::string& e) { return e == "*" || e == ext; });
}

constexpr std::string_view DEFAULT_BLANKS = " \t\v\f";

// Whether one of the default blanks comes right before a '\n' or '\r', or
// ends the text: without one, no line ends in a blank. Sixteen bytes at a
// time, as most files have no line to fix.
bool may_end_in_blank(std::string_view text) {
  using Bytes = unsigned char __attribute__((vector_size(16)));
  using Mask = signed char __attribute__((vector_size(16)));
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  // Collects the lanes of every step and is tested once at the end. A comparison sets a lane to
  // all ones where it holds, so any bit left in here means that a blank was found before a line
  // ending.
  Mask any{};
  std::size_t i = 0;
  // Each step compares 16 bytes with the 16 that follow them by one place, so it reads 17. Texts
  // shorter than that go straight to the byte loop below.
  for (; i + 17 <= n; i += 16) {
    Bytes here;
    Bytes next;
    // Copying into the vector allows a load from any address; `p + i + 1` is not aligned to 16
    // bytes.
    memcpy(&here, p + i, sizeof here);
    memcpy(&next, p + i + 1, sizeof next);
    any |= ((here == ' ') | (here == '\t') | (here == '\v') | (here == '\f')) &
           ((next == '\n') | (next == '\r'));
  }
  std::uint64_t lanes[2];
  memcpy(lanes, &any, sizeof lanes);
  if ((lanes[0] | lanes[1]) != 0) return true;
  const auto blank = [](unsigned char c) {
    return DEFAULT_BLANKS.find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Goes on where the vector steps ended, and the return after it tests the last byte alone, as
  // that has no successor. For "a \n" the blank at 1 is followed by '\n' and the answer is true.
  for (; i + 1 < n; ++i) {
    if (blank(p[i]) && (p[i + 1] == '\n' || p[i + 1] == '\r')) return true;
  }
  return n > 0 && blank(p[n - 1]);
}

// Finds lines that end in strippable characters and builds the fixed text from the pieces between
// them. Untouched lines are not copied one by one: `copied` marks how far the output has come, and
// a whole stretch is appended when the next line to fix turns up.
void trailing_whitespace(const Builtin& b, const BuiltinFile& file, BuiltinResult& result) {
  const std::string_view text = file.content;
  // The quick scan knows the default blanks alone, so its "no" can be relied on only when every
  // character to strip is one of them. Its "yes" may be wrong, for a blank before a lone '\r'
  // inside a line, and costs no more than the full pass.
  const bool default_blanks = std::all_of(b.strip_chars.begin(), b.strip_chars.end(), [](char c) {
    return DEFAULT_BLANKS.find(c) != std::string_view::npos;
  });
  if (default_blanks && !may_end_in_blank(text)) return;
  // Indexed through unsigned char, as a plain char may be negative for bytes from 0x80 up.
  std::array<bool, 256> strip{};
  for (const char c : b.strip_chars) strip[static_cast<unsigned char>(c)] = true;
  const auto strippable = [&](char c) { return strip[static_cast<unsigned char>(c)]; };
  const bool markdown = is_markdown(b, file.path);
  std::string out;
  std::size_t copied = 0;  // bytes of `text` already accounted for in `out`
  std::size_t number = 1;
  for (std::size_t pos = 0; pos < text.size(); ++number) {
    const void* nl = memchr(text.data() + pos, '\n', text.size() - pos);
    const std::size_t end =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : text.size();
    const std::string_view line = text.substr(pos, end - pos);
    pos = end;
    // Most lines end clean: one byte before the ending tells.
    const std::string_view body = without_ending(line);
    if (body.empty() || !strippable(body.back())) continue;
    // The number of bytes to keep. The last byte is already known to go, so the search starts one
    // before it; zero means that the line holds nothing else, and then the Markdown exception does
    // not apply.
    std::size_t keep = body.size() - 1;
    while (keep > 0 && strippable(body[keep - 1])) --keep;
    std::string_view tail;
    // Two trailing spaces after some text break a Markdown line: kept, and
    // only the excess goes.
    if (markdown && keep > 0 && body.ends_with("  ")) {
      // "text  " is left alone. "text   " has three blanks, so it is reported and becomes "text
      // ".
      if (body.size() - keep == 2) continue;
      tail = "  ";
    }
    result.findings.push_back(at(file, number, "trailing whitespace"));
    const std::size_t line_begin = static_cast<std::size_t>(line.data() - text.data());
    out.append(text.substr(copied, line_begin - copied));
    out.append(body.substr(0, keep));
    out.append(tail);
    // Puts back the line's own ending, so a CRLF file keeps its '\r'.
    out.append(line.substr(body.size()));
    copied = end;
  }
  if (result.findings.empty()) return;
  // The stretch after the last fixed line has not been copied yet; without this the rest of the
  // file would be lost.
  out.append(text.substr(copied));
  result.rewritten = std::move(out);
}

// Makes a file with content end in exactly one line ending. It has three cases: nothing but line
// endings (emptied), no ending at all (one added), and more than one (all but the first removed).
// An empty file is left as it is.
void end_of_file(const BuiltinFile& file, BuiltinResult& result) {
  const std::string_view text = file.content;
  if (text.empty()) return;
  std::size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
  if (end == 0) {
    result.findings.push_back(at(file, "holds only line endings"));
    result.rewritten = std::string();
    return;
  }
  const std::string_view trailing = text.substr(end);
  if (trailing.empty()) {
    // The ending the file already uses, so a CRLF file stays one.
    const auto last_nl = text.rfind('\n');
    // The test for `last_nl > 0` keeps the look at the byte before it inside the text. "a\r\nb"
    // gets "\r\n" added and "ab" gets "\n".
    const bool crlf = last_nl != std::string_view::npos && last_nl > 0 && text[last_nl - 1] == '\r';
    result.findings.push_back(at(file, "no newline at end of file"));
    result.rewritten = std::string(text) + (crlf ? "\r\n" : "\n");
    return;
  }
  const std::size_t one = trailing.starts_with("\r\n") ? 2 : 1;
  if (trailing.size() == one) return;
  result.findings.push_back(
      at(file, line_of_offset(text, end + one), "blank lines at end of file"));
  result.rewritten = std::string(text.substr(0, end + one));
}

// Both tables, the counts and LineEnding's values share one index: 0 for LF, 1 for CRLF, 2 for CR.
// The cast from `fix_to` to an index depends on it.
constexpr std::string_view ENDING_NAME[] = {"LF", "CRLF", "CR"};
constexpr std::string_view ENDING_BYTES[] = {"\n", "\r\n", "\r"};

// Counts the three kinds of ending, picks a target and rewrites each ending to it. The target is
// the forced one or, without one, the file's most common. A file that needs no change returns
// before any finding is made.
void mixed_line_ending(const Builtin& b, const BuiltinFile& file, BuiltinResult& result) {
  const std::string_view text = file.content;
  std::array<std::size_t, 3> count{};
  if (memchr(text.data(), '\r', text.size()) == nullptr) {
    // Most files hold no '\r' at all: their endings are LF, if any, and only
    // a forced other ending needs them counted.
    if (!b.fix_to || *b.fix_to == LineEnding::Lf) return;
    count[0] = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  } else {
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        ++count[0];
      } else if (text[i] == '\r') {
        if (i + 1 < text.size() && text[i + 1] == '\n') {
          // Steps over the '\n' of the pair, which would otherwise be counted again as an LF.
          ++count[1];
          ++i;
        } else {
          ++count[2];
        }
      }
    }
  }
  const int kinds = (count[0] > 0) + (count[1] > 0) + (count[2] > 0);
  std::string counts;
  for (std::size_t k = 0; k < 3; ++k) {
    if (count[k] == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("{} {}", ENDING_NAME[k], count[k]);
  }
  std::size_t target = 0;
  if (b.fix_to) {
    target = static_cast<std::size_t>(*b.fix_to);
    // With a forced ending there is nothing to do when the file has no endings or has that one
    // alone. A file wholly in another ending is fixed too, and reported as "other" instead of
    // "mixed".
    if (kinds == 0 || (kinds == 1 && count[target] > 0)) return;
  } else {
    if (kinds < 2) return;
    // The most common ending wins; on a tie LF, then CRLF.
    for (std::size_t k = 1; k < 3; ++k) {
      // The strict comparison is what settles a tie in favour of the earlier kind: with 3 LF and 3
      // CRLF the target stays LF.
      if (count[k] > count[target]) target = k;
    }
  }
  if (b.report_only) {
    result.findings.push_back(at(file, fmt::format("mixed line endings ({})", counts)));
    return;
  }
  result.findings.push_back(
      at(file, fmt::format("{} line endings ({}), fixed to {}", kinds > 1 ? "mixed" : "other",
                           counts, ENDING_NAME[target])));
  std::string out;
  // Enough for the worst case: turning LF or CR into CRLF adds one byte for each, and an ending
  // that is CRLF already cannot grow.
  out.reserve(text.size() + count[0] + count[2]);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      out += ENDING_BYTES[target];
    } else if (text[i] == '\r') {
      // Takes the pair as one ending, just as the count did, so that CRLF is replaced by one
      // target ending and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += ENDING_BYTES[target];
    } else {
      out += text[i];
    }
  }
  result.rewritten = std::move(out);
}

// Removes the three bytes of one leading mark and leaves the rest unchanged.
void byte_order_marker(const BuiltinFile& file, BuiltinResult& result) {
  constexpr std::string_view BOM = "\xEF\xBB\xBF";
  if (!file.content.starts_with(BOM)) return;
  result.findings.push_back(at(file, 1, "starts with a UTF-8 byte-order mark"));
  result.rewritten = file.content.substr(BOM.size());
}

// --- check-yaml

// The tags a safe loader builds values for; any other needs code of the
// application's (or Python's) to construct, which only `--unsafe` allows.
bool is_safe_yaml_tag(std::string_view tag) {
  // An absent tag arrives here as an empty view, and "!" alone asks for no particular type.
  if (tag.empty() || tag == "?" || tag == "!") return true;
  // The parser has already expanded the shorthand, so `!!str` arrives with this prefix.
  // `!!python/object` carries it too, but what follows is not in the list and it is refused.
  constexpr std::string_view CORE = "tag:yaml.org,2002:";
  if (!tag.starts_with(CORE)) return false;
  tag.remove_prefix(CORE.size());
  constexpr std::string_view KNOWN[] = {"null",      "bool", "int",   "float", "binary",
                                        "timestamp", "omap", "pairs", "set",   "str",
                                        "seq",       "map",  "merge"};
  return std::find(std::begin(KNOWN), std::end(KNOWN), tag) != std::end(KNOWN);
}

// Walks the parser's events: counts documents and, unless unsafe, flags
// unknown tags and keys given twice in one mapping, as loading would.
class YamlRules {
 public:
  YamlRules(const Builtin& b, const BuiltinFile& file, BuiltinResult& result)
      : b_(b), file_(file), result_(result) {}

  // Takes the events in stream order, as the key and value positions are worked out from that
  // order alone. Marks count lines from 0, hence the 1 added.
  void on(const yaml_event_t& event) {
    const std::size_t line = event.start_mark.line + 1;
    switch (event.type) {
      case YAML_DOCUMENT_START_EVENT:
        // The comparison with exactly 2 reports the stream once, however many documents follow.
        if (++documents_ == 2 && !b_.allow_multiple_documents) {
          report(line, "expected a single document in the stream, but found another document");
        }
        break;
      case YAML_ALIAS_EVENT:
        // An alias fills a key or value position like any other node, so it has to be passed on to
        // keep the alternation right. It has no text here to compare.
        node(line, {}, nullptr);
        break;
      case YAML_SCALAR_EVENT: {
        const auto& scalar = event.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(scalar.value), scalar.length);
        // A plain null is no key to compare, as a loader sees it.
        const bool null = scalar.plain_implicit && scalar.tag == nullptr && value.size() <= 4 &&
                          (value.empty() || value == "~" || value == "null" || value == "Null" ||
                           value == "NULL");
        node(line, text_of(scalar.tag), null ? nullptr : &value);
        break;
      }
      case YAML_SEQUENCE_START_EVENT:
        // Runs before the new frame is pushed: the collection is itself a key or value of its
        // parent, and node() looks at the innermost frame. The mapping case below follows the same
        // order.
        node(line, text_of(event.data.sequence_start.tag), nullptr);
        frames_.push_back({.keys_begin = keys_.size()});
        break;
      case YAML_MAPPING_START_EVENT:
        node(line, text_of(event.data.mapping_start.tag), nullptr);
        frames_.push_back({.map = true, .keys_begin = keys_.size()});
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT:
        if (!frames_.empty()) {
          // Drops the closed mapping's keys, so that those of the mapping around it are again the
          // last ones in the list.
          keys_.resize(frames_.back().keys_begin);
          frames_.pop_back();
        }
        break;
      default:
        break;
    }
  }

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // One open sequence or mapping. Sequences need a frame too: it keeps their items from being
  // taken for keys of the mapping around them.
  struct Frame {
    bool map = false;
    // Alternates with each node directly inside the mapping: key, value, key and so on. It has no
    // meaning for a sequence.
    bool at_key = true;
    std::size_t keys_begin = 0;  // where this mapping's keys start in keys_
    // Past a few keys, each key's line by its text; a few are compared one
    // by one, which costs less than hashing them.
    std::unique_ptr<std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>>
        index{};
  };
  struct Key {
    std::string text;
    std::size_t line;
  };
  static constexpr std::size_t INDEXED_FROM = 16;

  // The line of the earlier key of this mapping with the same text, or
  // nothing after adding this one.
  std::optional<std::size_t> add_key(Frame& frame, std::string_view text, std::size_t line) {
    if (frame.index) {
      // An existing entry is left alone, so a key given three times is reported twice, both times
      // with the line of its first use.
      const auto [found, added] = frame.index->try_emplace(std::string(text), line);
      if (!added) return found->second;
      return std::nullopt;
    }
    // Everything from `keys_begin` on belongs to this mapping, as mappings nested in it have
    // closed and removed theirs by the time its next key arrives.
    for (std::size_t i = frame.keys_begin; i < keys_.size(); ++i) {
      if (keys_[i].text == text) return keys_[i].line;
    }
    keys_.push_back({std::string(text), line});
    // The 16th distinct key moves all of them into a hash map, and the later ones go straight
    // there. The shared list is cut back to where this mapping began, so a nested mapping can
    // start its own keys at that point.
    if (keys_.size() - frame.keys_begin == INDEXED_FROM) {
      frame.index = std::make_unique<
          std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>>>();
      for (std::size_t i = frame.keys_begin; i < keys_.size(); ++i) {
        frame.index->try_emplace(std::move(keys_[i].text), keys_[i].line);
      }
      keys_.resize(frame.keys_begin);
    }
    return std::nullopt;
  }

  static std::string_view text_of(const yaml_char_t* tag) {
    return tag == nullptr ? std::string_view() : reinterpret_cast<const char*>(tag);
  }

  void report(std::size_t line, std::string_view message) {
    result_.findings.push_back(at(file_, line, message));
  }

  // A node begins: a key or a value when a mapping holds it.
  void node(std::size_t line, std::string_view tag, const std::string_view* scalar) {
    // With `--unsafe` neither tags nor duplicate keys are looked at, and since nothing else reads
    // `at_key` it need not be kept up. Documents are still counted in on().
    if (b_.unsafe) return;
    if (!is_safe_yaml_tag(tag)) {
      report(line,
             fmt::format("could not determine a constructor for the tag '{}'", utf8_lossy(tag)));
    }
    if (frames_.empty() || !frames_.back().map) return;
    Frame& frame = frames_.back();
    const bool key = frame.at_key;
    // Flips before the return below, so that values and keys without text move the position on as
    // well. Otherwise every later key of the mapping would be taken for a value.
    frame.at_key = !frame.at_key;
    // `<<` merges mappings and may be given more than once.
    if (!key || scalar == nullptr || *scalar == "<<") return;
    if (const auto first = add_key(frame, *scalar, line)) {
      report(line,
             fmt::format("duplicate key `{}` (first on line {})", utf8_lossy(*scalar), *first));
    }
  }

  // The three references are borrowed, so the objects have to outlive the walk; check_yaml keeps
  // both calls within one scope.
  const Builtin& b_;
  const BuiltinFile& file_;
  BuiltinResult& result_;
  std::size_t documents_ = 0;
  std::vector<Frame> frames_;
  // The keys of the open mappings not yet indexed, innermost last.
  std::vector<Key> keys_;
};

// The parser's complaint as one line: what went wrong, and in what.
std::string yaml_problem(const yaml_parser_t& parser, std::string_view content, std::size_t& line) {
  // Gives the message as its result and the line, counted from 1, through `line`. The two kinds of
  // error need different fields: a reader error has a byte offset from which the line is counted,
  // any other has a mark with the line in it.
  if (parser.error == YAML_READER_ERROR) {
    // Bytes that are no text have an offset, not a place.
    const std::size_t offset = std::min(parser.problem_offset, content.size());
    line = 1 + static_cast<std::size_t>(
                   std::count(content.begin(), content.begin() + static_cast<long>(offset), '\n'));
    // A negative value means that there is no offending byte or character to show. A value of 7 is
    // added as `#x07`.
    if (parser.problem_value >= 0) {
      return fmt::format("{} #x{:02X}", parser.problem ? parser.problem : "cannot be read",
                         parser.problem_value);
    }
    return parser.problem ? parser.problem : "cannot be read";
  }
  line = parser.problem_mark.line + 1;
  std::string message = parser.problem ? parser.problem : "cannot be parsed";
  if (parser.context) {
    message += fmt::format(" {} started on line {}", parser.context, parser.context_mark.line + 1);
  }
  return message;
}

// Pulls events from the parser one at a time and hands each to YamlRules. A syntax error ends the
// loop with one finding, and the findings made before it stay.
void check_yaml(const Builtin& b, const BuiltinFile& file, BuiltinResult& result) {
  yaml_parser_t parser;
  if (yaml_parser_initialize(&parser) == 0) {
    result.findings.push_back(at(file, "cannot be parsed: out of memory"));
    return;
  }
  // Frees the parser on each way out of the function, including the return on a syntax error.
  struct Release {
    yaml_parser_t* parser;
    ~Release() { yaml_parser_delete(parser); }
  } release{&parser};
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(file.content.data()),
                               file.content.size());
  YamlRules rules(b, file, result);
  for (;;) {
    yaml_event_t event;
    // A failed call yields no event, so there is none to delete; the parser itself holds the
    // details of the error.
    if (yaml_parser_parse(&parser, &event) == 0) {
      std::size_t line = 0;
      const std::string message = utf8_lossy(yaml_problem(parser, file.content, line));
      result.findings.push_back(at(file, line, message));
      return;
    }
    rules.on(event);
    // Read before the event is deleted, as deleting it clears its fields. The rules copy any key
    // text they keep, so nothing refers to the event afterwards.
    const bool end = event.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&event);
    if (end) return;
  }
}

// --- check-toml

void check_toml(const BuiltinFile& file, BuiltinResult& result) {
  auto parsed = parse_toml(file.content);
  if (parsed) return;
  // The reader's one line: "line L, column C: what".
  std::string_view message = parsed.error().message;
  std::size_t line = 0;
  if (message.starts_with("line ")) {
    if (std::from_chars(message.data() + 5, message.data() + message.size(), line).ec !=
        std::errc{}) {
      line = 0;
    }
    if (const auto colon = message.find(": "); colon != std::string_view::npos) {
      message.remove_prefix(colon + 2);
    }
  }
  const std::string text = utf8_lossy(message);
  result.findings.push_back(line > 0 ? at(file, line, text) : at(file, text));
}

// --- check-json

// A character iterator that remembers how far the parser has read, so a key's
// line is known when the key arrives.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `furthest` points to a variable outside the iterator. The parser may copy the iterator as it
  // likes; the copies all write to that one place.
  TrackingIterator(const char* p, const char** furthest) : p_(p), furthest_(furthest) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *furthest_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return p_ == other.p_; }

 private:
  const char* p_;
  const char** furthest_;
};

// Receives the parser's events without building a document. Each callback returns true to go on;
// only parse_error returns false. Duplicate keys are findings and not errors, so one run can
// report many of them.
class JsonChecker {
 public:
  using json = nlohmann::json;

  JsonChecker(const BuiltinFile& file, BuiltinResult& result)
      : file_(file), result_(result), furthest_(file.content.data()) {}

  // Has to be handed to the iterators before parsing starts, as key() works out its line from the
  // position they store here.
  const char** furthest() { return &furthest_; }

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // One map of keys for each open object, innermost last. The same key in an outer and an inner
    // object is thus no duplicate: `{"a":{"a":1}}` gives no finding.
    objects_.emplace_back();
    return true;
  }
  bool end_object() {
    objects_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }

  bool key(json::string_t& key) {
    // The parser has read up to the key's closing quote, and a JSON string
    // holds no raw line break: the line read so far is the key's.
    const std::size_t line = line_at(static_cast<std::size_t>(furthest_ - file_.content.data()));
    const auto [first, inserted] = objects_.back().try_emplace(key, line);
    if (!inserted) {
      result_.findings.push_back(
          at(file_, line,
             fmt::format("duplicate key `{}` (first on line {})", utf8_lossy(key), first->second)));
    }
    return true;
  }

  // Called at the first syntax error; returning false ends the parse, so a file gets at most one
  // such finding. The position counts characters read, which puts the last one read at `position -
  // 1`; zero is guarded against wrapping around.
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // The library's text is "[json.exception...] parse error at line L,
    // column C: what"; the line is ours to give.
    std::string_view what = e.what();
    if (const auto column = what.find(", column "); column != std::string_view::npos) {
      if (const auto colon = what.find(": ", column); colon != std::string_view::npos) {
        what.remove_prefix(colon + 2);
      }
    }
    result_.findings.push_back(
        at(file_, line_at(position > 0 ? position - 1 : 0), utf8_lossy(what)));
    return false;
  }

 private:
  // Counted on from where the last count stopped: offsets only grow.
  std::size_t line_at(std::size_t offset) {
    offset = std::min(offset, file_.content.size());
    // An offset at or before the last one counted gives the current line again, without
    // recounting. Each byte is therefore counted once in the whole run, however many keys there
    // are.
    if (offset > counted_) {
      line_ += static_cast<std::size_t>(
          std::count(file_.content.begin() + counted_, file_.content.begin() + offset, '\n'));
      counted_ = offset;
    }
    return line_;
  }

  const BuiltinFile& file_;
  BuiltinResult& result_;
  const char* furthest_;
  std::vector<std::unordered_map<std::string, std::size_t>> objects_;
  std::size_t counted_ = 0;
  std::size_t line_ = 1;
};

// The parser's return value is not needed, as the checker has by then recorded any error as a
// finding. The whole content has to be one JSON value: text after it or a comment is a syntax
// error.
void check_json(const BuiltinFile& file, BuiltinResult& result) {
  JsonChecker checker(file, result);
  const char* begin = file.content.data();
  const char* end = begin + file.content.size();
  nlohmann::json::sax_parse(TrackingIterator(begin, checker.furthest()),
                            TrackingIterator(end, checker.furthest()), &checker);
}

// --- check-merge-conflict

void merge_conflict(const BuiltinFile& file, BuiltinResult& result) {
  for_each_line(file.content, [&](std::string_view line, std::size_t number) {
    const char c = line.front();
    // Turns away nearly all lines by their first byte, before any longer comparison.
    if (c != '<' && c != '=' && c != '>') return true;
    std::string_view marker;
    if (line.starts_with("<<<<<<< ")) {
      marker = "<<<<<<<";
    } else if (line.starts_with(">>>>>>> ")) {
      marker = ">>>>>>>";
    } else if (line.starts_with("=======") &&
               (line.size() == 7 || line[7] == ' ' || line.substr(7) == "\n" ||
                line.substr(7) == "\r\n")) {
      // The middle marker has to stand alone or be followed by a space. A longer row such as
      // `========` does not count, so many underlined headings pass.
      marker = "=======";
    }
    if (!marker.empty()) {
      result.findings.push_back(
          at(file, number, fmt::format("merge conflict marker `{}`", marker)));
    }
    return true;
  });
}

// --- detect-private-key

constexpr std::string_view PRIVATE_KEY_MARKERS[] = {
    "BEGIN RSA PRIVATE KEY",
    "BEGIN DSA PRIVATE KEY",
    "BEGIN EC PRIVATE KEY",
    "BEGIN OPENSSH PRIVATE KEY",
    "BEGIN PRIVATE KEY",
    "BEGIN ENCRYPTED PRIVATE KEY",
    "BEGIN SSH2 ENCRYPTED PRIVATE KEY",
    "BEGIN PGP PRIVATE KEY BLOCK",
    "BEGIN OpenVPN Static key V1",
    "PuTTY-User-Key-File-2",
    "PuTTY-User-Key-File-3",
};

// Collects the place of each marker in the text and then reports them in file order. Markers are
// found anywhere in a line, not just at its start.
void private_key(const BuiltinFile& file, BuiltinResult& result) {
  const std::string_view text = file.content;
  // Every marker starts "BEGIN " or "PuTTY-": jumping from one 'B' or 'P' to
  // the next is quicker than searching for each marker.
  std::vector<std::pair<std::size_t, std::string_view>> hits;
  for (const char first : {'B', 'P'}) {
    for (const char* p = static_cast<const char*>(memchr(text.data(), first, text.size()));
         p != nullptr;) {
      const std::size_t pos = static_cast<std::size_t>(p - text.data());
      for (const auto marker : PRIVATE_KEY_MARKERS) {
        if (text.substr(pos).starts_with(marker)) hits.emplace_back(pos, marker);
      }
      // Goes on one byte further, so the length left shrinks by the same one byte.
      p = static_cast<const char*>(memchr(p + 1, first, text.size() - pos - 1));
    }
  }
  // The search for 'B' runs over the whole text before the one for 'P', so the hits have to be
  // sorted by offset to come out in line order.
  std::sort(hits.begin(), hits.end());
  for (const auto& [pos, marker] : hits) {
    result.findings.push_back(
        at(file, line_of_offset(text, pos), fmt::format("private key ({})", marker)));
  }
}

// --- pygrep

void pygrep(const Builtin& b, const BuiltinFile& file, BuiltinResult& result) {
  // parse_builtin refuses pygrep without a pattern, so the expression is there for any Builtin it
  // returned.
  const Regex& regex = *b.regex;
  const std::string_view text = file.content;
  bool matched = false;
  std::optional<Error> gave_up;
  const auto report = [&](std::string_view line, std::size_t number) {
    result.findings.push_back(at(file, number, utf8_lossy(without_ending(line))));
  };
  if (b.multiline) {
    // The pattern runs over the whole text; a match is reported at the line
    // it starts on, once per line.
    std::size_t from = 0;
    std::size_t counted = 0;
    std::size_t line = 1;
    std::size_t reported = 0;
    // Includes the position just past the last byte, where an empty match is still possible.
    while (from <= text.size()) {
      auto found = regex.search(text, from);
      if (!found) {
        gave_up = std::move(found).error();
        break;
      }
      if (!*found) break;
      matched = true;
      // One match already settles a negated check, so neither its line nor further matches are
      // needed.
      if (b.negate) break;
      const auto [begin, end] = **found;
      // Counts only the line breaks since the previous match, which is enough as matches come in
      // rising order.
      line +=
          static_cast<std::size_t>(std::count(text.begin() + counted, text.begin() + begin, '\n'));
      counted = begin;
      if (line != reported) {
        // Looks for the line break before the match to print the whole line. In "ab\ncd" a match
        // on `d` at 4 finds the break at 2, so the line starts at 3. A match at 0 is handled on
        // its own, as there is nothing before it.
        const auto line_begin = text.rfind('\n', begin == 0 ? 0 : begin - 1);
        const std::size_t start =
            begin == 0 || line_begin == std::string_view::npos ? 0 : line_begin + 1;
        const auto line_end = text.find('\n', begin);
        report(text.substr(start, line_end == std::string_view::npos ? line_end : line_end - start),
               line);
        reported = line;
      }
      from = end > begin ? end : begin + 1;  // an empty match steps on
    }
  } else {
    // Each line on its own, its '\n' included, as a file read line by line
    // gives it to the pattern. Only lines holding a byte every match needs
    // (and one of the second set, when there is one) are tried: most lines
    // of most files are skipped for a memchr.
    const std::string_view required = regex.required_bytes();
    const std::string_view also = regex.also_required_bytes();
    const auto find_from = [&](char c, std::size_t from) {
      const void* hit = memchr(text.data() + from, c, text.size() - from);
      return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                 : std::string_view::npos;
    };
    // Where the next byte of a set comes at or after `from`, each byte's
    // next place kept, as the search only moves on.
    struct Next {
      std::string_view bytes;
      // One place for each byte of the set; sets made by Regex::compile hold no more than two.
      std::array<std::size_t, 3> at{};
      bool looked = false;
    };
    const auto first_of = [&](Next& set, std::size_t from) {
      std::size_t first = std::string_view::npos;
      for (std::size_t k = 0; k < set.bytes.size(); ++k) {
        // A kept place at or after `from` is still the next one, so only a passed one is searched
        // for again. A byte that does not occur has npos, which is never below `from`, and so is
        // looked up just once.
        if (!set.looked || set.at[k] < from) set.at[k] = find_from(set.bytes[k], from);
        first = std::min(first, set.at[k]);
      }
      set.looked = true;
      return first;
    };
    // Finds where the line holding `at` begins. `from` has to be a line start itself, as it is the
    // answer when no line break lies between the two.
    const auto line_start = [&](std::size_t from, std::size_t at) {
      const void* nl = memrchr(text.data() + from, '\n', at - from);
      return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1 : from;
    };
    Next needed{required};
    Next second{also};
    std::size_t counted = 0;
    std::size_t number = 1;
    for (std::size_t pos = 0; pos < text.size();) {
      // Without a required byte each line is tried in turn; otherwise the search jumps straight to
      // the next line that holds one.
      const std::size_t candidate = required.empty() ? pos : first_of(needed, pos);
      if (candidate == std::string_view::npos) break;
      const std::size_t begin = line_start(pos, candidate);
      const void* end_nl = memchr(text.data() + candidate, '\n', text.size() - candidate);
      const std::size_t end =
          end_nl ? static_cast<std::size_t>(static_cast<const char*>(end_nl) - text.data()) + 1
                 : text.size();
      if (!also.empty()) {
        // The line needs a byte of the second set too: past it, the next
        // line that could match is the one holding the next such byte.
        const std::size_t other = first_of(second, begin);
        if (other == std::string_view::npos) break;
        if (other >= end) {
          pos = line_start(end, other);
          continue;
        }
      }
      // Moves on before the search, so that the `continue` for a line without a match cannot try
      // the same line again.
      pos = end;
      const std::string_view line = text.substr(begin, end - begin);
      auto found = regex.search(line);
      if (!found) {
        gave_up = std::move(found).error();
        break;
      }
      if (!*found) continue;
      matched = true;
      if (b.negate) break;
      // Line numbers are worked out for reported lines alone, by counting the breaks since the
      // last reported one. Skipped lines cost nothing here.
      for (const char* p = text.data() + counted;
           (p = static_cast<const char*>(memchr(p, '\n', text.data() + begin - p))); ++p) {
        ++number;
      }
      counted = begin;
      report(line, number);
    }
  }
  // Comes before the negated case: after a search that broke off, nobody can say that the pattern
  // has no match. Findings made before that point are kept.
  if (gave_up) {
    result.findings.push_back(at(file, gave_up->message));
  } else if (b.negate && !matched) {
    result.findings.push_back(
        at(file, fmt::format("no match for `{}`", utf8_lossy(regex.pattern()))));
  }
}

bool has_shebang(std::string_view text) {
  return text.starts_with("#!");
}

}  // namespace

// Runs one per-file built-in and returns its findings, with the rewritten content set only when a
// fixer changed something. The size and symlink checks come first, as they also apply to files
// that are not text; all others share the filter in the default branch.
BuiltinResult run_builtin_on_file(const Builtin& b, const BuiltinFile& file,
                                  const CommitFacts& commit) {
  BuiltinResult result;
  switch (b.id) {
    case BuiltinId::CheckAddedLargeFiles: {
      // Files that are already in the repository are left alone unless `--enforce-all` is given.
      if (!file.added && !b.enforce_all) break;
      const std::uint64_t size = file.size.value_or(file.content.size());
      // Rounds up to whole KB: 512000 bytes are 500 KB and pass a limit of 500, while 512001 bytes
      // count as 501 and are reported.
      const std::uint64_t kb = (size + 1023) / 1024;
      if (kb > b.max_kb) {
        result.findings.push_back(at(file, fmt::format("{} KB is over {} KB", kb, b.max_kb)));
      }
      break;
    }
    case BuiltinId::CheckSymlinks:
      // For a symlink the content is the path it points to, which is why it can be shown as the
      // target.
      if (file.symlink && !file.target_exists) {
        result.findings.push_back(
            at(file, fmt::format("broken symlink to `{}`", utf8_lossy(file.content))));
      }
      break;
    default:
      // The rest read text: a symlink's target and binary bytes are none.
      if (file.symlink || runs_on_commit(b) ||
          (file.binary ? *file.binary : looks_binary(file.content))) {
        break;
      }
      switch (b.id) {
        case BuiltinId::TrailingWhitespace:
          trailing_whitespace(b, file, result);
          break;
        case BuiltinId::EndOfFileFixer:
          end_of_file(file, result);
          break;
        case BuiltinId::MixedLineEnding:
          mixed_line_ending(b, file, result);
          break;
        case BuiltinId::FixByteOrderMarker:
          byte_order_marker(file, result);
          break;
        case BuiltinId::CheckYaml:
          check_yaml(b, file, result);
          break;
        case BuiltinId::CheckToml:
          check_toml(file, result);
          break;
        case BuiltinId::CheckJson:
          check_json(file, result);
          break;
        case BuiltinId::CheckMergeConflict:
          // Outside a merge a line of `=======` may well be ordinary text, such as the underline
          // of a heading, so the markers are searched for only during one or on request.
          if (commit.merging || b.assume_in_merge) merge_conflict(file, result);
          break;
        case BuiltinId::DetectPrivateKey:
          private_key(file, result);
          break;
        case BuiltinId::CheckExecutablesHaveShebangs:
          if (file.executable && !has_shebang(file.content)) {
            result.findings.push_back(at(file, "executable but has no shebang (`#!`)"));
          }
          break;
        case BuiltinId::CheckShebangScriptsAreExecutable:
          if (!file.executable && has_shebang(file.content)) {
            result.findings.push_back(at(file, "has a shebang (`#!`) but is not executable"));
          }
          break;
        case BuiltinId::Pygrep:
          pygrep(b, file, result);
          break;
        default:
          break;
      }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Whole-commit built-ins

namespace {

// Paths that differ only in case, directories included, where at least one
// of them comes with this commit: a case-insensitive file system (macOS,
// Windows) can hold only one of each such set.
std::vector<std::string> case_conflicts(const CommitFacts& commit) {
  // The folded names this commit brings, its added paths' directories too.
  std::unordered_set<std::string> brought;
  // Passes on each directory of the path and then the path itself: `a/b/c` gives `a`, `a/b` and
  // `a/b/c`. This way `Src/x` and `src/y` conflict through their directories although the files
  // differ.
  const auto each_name = [](std::string_view path, auto&& f) {
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
      f(path.substr(0, slash));
    }
    f(path);
  };
  for (const auto& path : commit.added_paths) {
    each_name(path, [&](std::string_view name) { brought.insert(ascii_lower(name)); });
  }
  if (brought.empty()) return {};
  // Maps a folded name to the spellings in use. The set keeps one entry for a directory shared by
  // many paths or a path found in both lists, and the sorted containers give the findings a fixed
  // order.
  std::map<std::string, std::set<std::string>> groups;
  std::string folded;
  const auto collect = [&](std::string_view name) {
    folded = ascii_lower(name);
    // Names that this commit does not bring are skipped, so a conflict that was there before is
    // not reported again.
    if (brought.contains(folded)) groups[folded].emplace(name);
  };
  for (const auto& path : commit.all_paths) each_name(path, collect);
  for (const auto& path : commit.added_paths) each_name(path, collect);
  std::vector<std::string> findings;
  for (const auto& [key, names] : groups) {
    // A single spelling is no conflict. For `README.md` and `readme.md` the loop below makes two
    // findings, each naming the other.
    if (names.size() < 2) continue;
    for (const auto& name : names) {
      std::string others;
      for (const auto& other : names) {
        if (other == name) continue;
        if (!others.empty()) others += ", ";
        others += display_path(other);
      }
      findings.push_back(
          fmt::format("{}: differs only in case from {}", display_path(name), others));
    }
  }
  return findings;
}

// Gives at most one finding: the branch is protected, or a pattern could not be matched to the
// end. An empty branch name gives none.
std::vector<std::string> protected_branch(const Builtin& b, const CommitFacts& commit) {
  if (commit.branch.empty()) return {};
  static const std::vector<std::string> DEFAULT_BRANCHES = {"main", "master"};
  // Naming a branch replaces the two defaults. Patterns do not: with `--pattern` alone, `main` and
  // `master` stay protected as well.
  const auto& branches = b.branches.empty() ? DEFAULT_BRANCHES : b.branches;
  bool hit = std::find(branches.begin(), branches.end(), commit.branch) != branches.end();
  for (const auto& pattern : b.branch_patterns) {
    if (hit) break;
    auto matched = pattern.matches_at_start(commit.branch);
    // A pattern on which the library gives up becomes a finding, so that the check does not pass
    // for want of an answer.
    if (!matched) return {matched.error().message};
    hit = *matched;
  }
  if (!hit) return {};
  return {fmt::format("`{}` is a protected branch: commit on another branch",
                      utf8_lossy(commit.branch))};
}

}  // namespace

// Answers for the ids that runs_on_commit names; any other id gives an empty list.
std::vector<std::string> run_builtin_on_commit(const Builtin& b, const CommitFacts& commit) {
  switch (b.id) {
    case BuiltinId::CheckCaseConflict:
      return case_conflicts(commit);
    case BuiltinId::ForbidNewSubmodules: {
      std::vector<std::string> findings;
      for (const auto& path : commit.added_submodules) {
        findings.push_back(fmt::format("{}: new submodule", display_path(path)));
      }
      return findings;
    }
    case BuiltinId::NoCommitToBranch:
      return protected_branch(b, commit);
    default:
      return {};
  }
}

}  // namespace pondrik
