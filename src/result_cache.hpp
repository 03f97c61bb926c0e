#pragma once
// What pondrik remembers of steps that succeeded, so the same check on the
// same input is not run twice: a `pondrik run` until clean, then the commit's
// hook on the very same content.
//
// A key is a fingerprint of everything the tool can see that pondrik knows
// of: its command line and limits, the program file and the interpreter its
// `#!` line names by their bytes (program_prints.hpp), what the environment
// has installed (installed.hpp), the files it is given (path, mode,
// staged object), the bytes of the configuration files tools read at the top
// of the repository, for a step that reads the whole tree that tree, and
// pondrik's version. Fingerprints are XXH3-128 (see content_hash.hpp): the
// cache holds one's own results, so nothing here needs to resist a crafted
// collision, and 128 bits keep accidental ones out of reach.
//
// The store is one small file in the clone's common git directory, read once
// per run, kept to the newest MAX_CACHE_ENTRIES entries and replaced whole;
// any line that does not read is dropped, which costs a miss, never a wrong
// hit or an error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace pondrik {

inline constexpr const char* CACHE_FILE = "pondrik-cache";
inline constexpr std::size_t MAX_CACHE_ENTRIES = 4096;

// The configuration files tools commonly read at the top of a repository.
// Tools look for them beside each file they are given and in every directory
// above it, so each of those directories counts.
inline constexpr const char* CONFIG_INPUTS[] = {
    "pyproject.toml", "setup.cfg", "tox.ini",   ".flake8",     ".ruff.toml",
    "ruff.toml",      "mypy.ini",  ".mypy.ini", ".isort.cfg",  ".editorconfig",
    "pylintrc",       ".pylintrc", ".bandit",   ".pydocstyle", ".gitattributes",
};
// A line of the store is never longer: a step's name is cut to fit, so the
// number of entries and the size of the file bound each other.
inline constexpr std::size_t MAX_CACHE_LINE = 512;
inline constexpr std::size_t MAX_CACHE_BYTES = MAX_CACHE_ENTRIES * MAX_CACHE_LINE + 64;

// Everything one run of a step can see, as pondrik knows it.
struct CacheInputs {
  std::string version;  // pondrik's
  // The program's resolved path first (relative to the repository when
  // inside it, so clones key alike), then every argument.
  std::vector<std::string> argv;
  bool pass_files = true;
  // "key=value" of each step key that changes what the tool is asked (the
  // rows of the step-key table marked `keyed`).
  std::vector<std::string> settings;
  std::optional<std::uint64_t> timeout_s;
  std::optional<std::uint64_t> max_output_lines;
  std::vector<std::string> programs;  // identities: the program file, its interpreter
  std::vector<std::string> files;     // "mode object path" of each file given, in order
  std::vector<std::string> config;    // "path fingerprint-or-absent" of each configuration input
  std::string tree;                   // for a step given no files: the whole tree, else empty
};

// The key and, beside it, the fingerprint of each kind of input, so that a
// miss can say what changed.
struct CacheKey {
  std::string key;
  std::array<std::string, 4> parts;  // command, programs, files, configuration and tree
  // Each configuration input that is there, as "path short-fingerprint", so a
  // miss can name the file that changed.
  std::vector<std::string> config_inputs{};
};
CacheKey cache_key(const CacheInputs& inputs);

// The interpreter a script's first bytes name (`#!/usr/bin/python3 -u` names
// /usr/bin/python3), and for `#!/usr/bin/env NAME` also NAME; empty when the
// file is no script.
std::vector<std::string> shebang_words(std::string_view head);

// The directories whose configuration a tool given `files` may read: the
// top ("") and each file's directory and every one between, once each, in
// order.
std::vector<std::string> config_directories(const std::vector<std::string>& files);

// The files `inputs` (a step's `cache_inputs`) name below `root`: a file as
// it is (present or not), a directory as every file below it, a pattern as
// every file it matches, each once, in byte order. A directory that cannot be
// read is an error: nothing it holds could be seen.
Result<std::vector<std::string>> expand_inputs(const std::string& root,
                                               const std::vector<std::string>& inputs);

// "path fingerprint" of each configuration input the tool may read, the
// common ones in each of `dirs` and then `extra`, or "path absent": the bytes
// in the work tree, which is what the tool reads. A file there that cannot be
// read is an error.
Result<std::vector<std::string>> config_fingerprints(const std::string& root,
                                                     const std::vector<std::string>& dirs,
                                                     const std::vector<std::string>& extra);

// "path fingerprint" of each Python file among `ignored` (as ignored_paths
// gives them: files, and directories searched below), leaving out
// virtualenvs and tools' caches, which hold no code of the project: a tool
// given the whole tree may read the rest (`flake8 .` reads `build/gen.py`).
Result<std::vector<std::string>> ignored_python_files(const std::string& root,
                                                      const std::vector<std::string>& ignored);

// Whether the step's program reads every module of the project whatever
// files it is given (a type checker, pylint), by its name or `python -m`.
bool reads_whole_tree(const std::vector<std::string>& argv);

struct CacheEntry {
  std::string key;
  std::int64_t time = 0;  // unix seconds
  std::array<std::string, 4> parts;
  std::string step;  // the step's name
  // The short fingerprints of the configuration inputs that were there (see
  // CacheKey); nothing for a line written before they were kept, or when
  // they did not fit the line.
  std::optional<std::vector<std::string>> config_prints{};
};

// The file's lines and back; malformed lines are dropped.
std::vector<CacheEntry> parse_cache(std::string_view text);
std::string format_cache(const std::vector<CacheEntry>& entries);

// Why `now` misses, given the newest entry for the same step (if any).
std::string miss_reason(const CacheKey& now, const CacheEntry* last);

// Where remembered successes live. Today that is one file in the clone's git
// directory (ResultCache); a store shared between machines is one more
// implementation of these four calls: keys hold no path outside the
// repository, no inode and no time, so they mean the same thing there.
class ResultStore {
 public:
  virtual ~ResultStore() = default;
  virtual bool contains(const std::string& key) const = 0;
  // The newest entry remembered for the step, for a miss's reason.
  virtual const CacheEntry* last_for(std::string_view step) const = 0;
  virtual void remember(std::string_view step, const CacheKey& key, std::int64_t now) = 0;
  // Keeps what this run remembered; a failure costs later misses only.
  virtual Result<void> save() const = 0;
};

class ResultCache final : public ResultStore {
 public:
  // Reads the store; a missing or damaged one is an empty cache.
  static ResultCache load(const std::string& common_dir);

  bool contains(const std::string& key) const override;
  const CacheEntry* last_for(std::string_view step) const override;
  void remember(std::string_view step, const CacheKey& key, std::int64_t now) override;
  // Writes what this run remembered, merged with what another run wrote
  // meanwhile, the newest entries kept; nothing when nothing was added.
  Result<void> save() const override;

 private:
  std::string path_;
  std::vector<CacheEntry> entries_;
  std::vector<CacheEntry> added_;
};

}  // namespace pondrik
