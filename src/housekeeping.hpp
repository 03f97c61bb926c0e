#pragma once
// The housekeeping built-ins: whitespace and line-ending fixers and the usual
// checks on any staged file (syntax of YAML, TOML and JSON, merge-conflict
// markers, large files, private keys, shebangs, symlinks, a regular
// expression), and the checks on the commit as a whole (case conflicts, new
// submodules, a protected branch). They run inside pondrik, without a process,
// under the ids and with the options of the hooks people already configure,
// so a migrated hook keeps its meaning.
//
// Pure: the caller reads the files and asks git; these functions only judge
// the bytes and facts they are given.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pondrik {

// A regular expression in Python's `re` syntax as near as PCRE2 reads it
// (named groups, look-behind, inline flags), matched on bytes as a bytes
// pattern is: `\w` and case folding are ASCII only. Compiled once, shared
// read-only by every thread.
class Regex {
 public:
  struct Options {
    bool ignore_case = false;
    bool multiline = false;  // `^` and `$` at every line's start and end
  };
  // Fails with "invalid regular expression `{}`: {what} at offset {n}".
  static Result<Regex> compile(std::string_view pattern, Options options);

  // The first match in `text` at or after `from`, as [begin, end) offsets.
  struct Match {
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  // Fails only when the matcher gives up (a pattern that backtracks without
  // end): never a silent "no match".
  Result<std::optional<Match>> search(std::string_view text, std::size_t from = 0) const;
  // Whether a match starts at the beginning of `text`, as Python's re.match.
  Result<bool> matches_at_start(std::string_view text) const;

  // Bytes one of which every match holds (a byte, or both cases of a letter),
  // or none when no single byte is known to be needed: text without any of
  // them cannot match.
  std::string_view required_bytes() const;
  // A second such set, when the pattern names two (its first and its last
  // byte, say `p` and `(` of `print\(`): a match holds one of each set.
  std::string_view also_required_bytes() const;

  const std::string& pattern() const { return pattern_; }

  struct Compiled;

 private:
  std::string pattern_;
  std::shared_ptr<const Compiled> compiled_;
};

enum class BuiltinId {
  TrailingWhitespace,
  EndOfFileFixer,
  MixedLineEnding,
  FixByteOrderMarker,
  CheckYaml,
  CheckToml,
  CheckJson,
  CheckMergeConflict,
  CheckAddedLargeFiles,
  CheckCaseConflict,
  DetectPrivateKey,
  CheckExecutablesHaveShebangs,
  CheckShebangScriptsAreExecutable,
  CheckSymlinks,
  ForbidNewSubmodules,
  NoCommitToBranch,
  Pygrep,
};

enum class LineEnding { Lf, Crlf, Cr };

// A built-in as configured: its id and its options, validated.
struct Builtin {
  BuiltinId id = BuiltinId::TrailingWhitespace;

  // trailing-whitespace: the characters stripped (space, tab, vertical tab
  // and form feed when not given), and the extensions (without the dot,
  // lower case; "*" for every file) whose lines keep two trailing spaces as a
  // Markdown line break.
  std::string strip_chars = " \t\v\f";
  std::vector<std::string> markdown_exts{};

  // mixed-line-ending: nothing for `--fix=auto` (the most common ending
  // wins), the one ending every line gets, and whether it only reports.
  std::optional<LineEnding> fix_to{};
  bool report_only = false;

  // check-yaml
  bool allow_multiple_documents = false;
  bool unsafe = false;  // syntax only: any tag is accepted

  // check-merge-conflict: report even when no merge is in progress.
  bool assume_in_merge = false;

  // check-added-large-files
  std::uint64_t max_kb = 500;
  bool enforce_all = false;

  // no-commit-to-branch
  std::vector<std::string> branches{};
  std::vector<Regex> branch_patterns{};

  // pygrep: the pattern, compiled with the two flags; `multiline` also
  // matches it over the whole text rather than each line, and `negate` makes
  // a file without any match the finding.
  std::optional<Regex> regex{};
  bool ignore_case = false;
  bool multiline = false;
  bool negate = false;
};

// The ids, in the order the errors and the guide list them.
std::span<const std::string_view> builtin_ids();
bool is_builtin_id(std::string_view id);
std::string_view builtin_name(BuiltinId id);

// `args` is the hook's args list verbatim (`--fix=lf`, `--maxkb=600`,
// `--branch main`, ...); `pattern` is pygrep's regular expression and given to
// no other. Each error is one line: "unknown built-in `x`; built-ins are: ...",
// an unknown or invalid option, a missing value, an invalid regular expression.
Result<Builtin> parse_builtin(std::string_view id, const std::vector<std::string>& args,
                              std::optional<std::string> pattern = {});

// A fixer (it may rewrite files: trailing-whitespace, end-of-file-fixer,
// mixed-line-ending unless `--fix=no`, fix-byte-order-marker) rather than a
// check.
bool rewrites_files(const Builtin& builtin);
// Whether it judges the commit as a whole (run_builtin_on_commit) rather than
// each file (run_builtin_on_file).
bool runs_on_commit(const Builtin& builtin);
// Whether binary files are to be given to it: only check-added-large-files
// wants them, as large files mostly are binary. Every other per-file built-in
// ignores a binary file it is given.
bool takes_binary_files(const Builtin& builtin);

// What the caller knows about one staged file.
struct BuiltinFile {
  std::string path{};  // relative to the repository top, '/'-separated
  // The staged bytes (for a symlink: its target), held by the caller for
  // as long as the rule runs.
  std::string_view content{};
  // The staged blob's size when known without its bytes (git's batch check):
  // check-added-large-files then needs no content.
  std::optional<std::uint64_t> size{};
  bool executable = false;    // index mode 100755
  bool symlink = false;       // index mode 120000
  bool added = false;         // new in this commit (not in HEAD)
  bool target_exists = true;  // symlink only: whether the target resolves in the work tree
  // Whether `content` looks binary (see looks_binary), when the caller has
  // looked already: several built-ins take the same file.
  std::optional<bool> binary{};
};

// What holds for the whole commit.
struct CommitFacts {
  std::string branch{};  // empty when HEAD is detached
  // A merge is being concluded (MERGE_HEAD exists): merge-conflict markers are
  // looked for only then, unless `--assume-in-merge`, since a reStructuredText
  // heading underlined with exactly seven `=` reads as one.
  bool merging = false;
  std::vector<std::string> all_paths{};  // every path the commit's tree will hold
  std::vector<std::string> added_paths{};
  std::vector<std::string> added_submodules{};
};

struct BuiltinResult {
  // Each one line, as a tool prints it: "path:line: message", or "path:
  // message" when no line applies.
  std::vector<std::string> findings{};
  // A fixer's new content, when it changed anything.
  std::optional<std::string> rewritten{};
};

// Git's judgement of binary content: a NUL byte in the first 8000 bytes.
bool looks_binary(std::string_view content);

BuiltinResult run_builtin_on_file(const Builtin& builtin, const BuiltinFile& file,
                                  const CommitFacts& commit);
std::vector<std::string> run_builtin_on_commit(const Builtin& builtin, const CommitFacts& commit);

}  // namespace pondrik
