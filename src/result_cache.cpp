/*
 * Remembers which steps passed on which inputs, so that the same inputs can be recognised later,
 * and says what differed when they are not. cache_key hashes a step's inputs into four parts and
 * one key over them; the functions that walk directories and hash files produce the kind of lines
 * it takes in. ResultCache is loaded from a text file, looks keys up, gathers new answers in
 * added_ and merges them with the file on save; without that call they are lost. Lists that end up
 * in a hash need a stable order, because a different order gives a different key.
 */
#include "result_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "content_hash.hpp"
#include "files.hpp"
#include "glob.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// parse_cache yields nothing for a file that starts otherwise, so changing this text discards all
// remembered answers. A change to the line format needs such a change.
constexpr std::string_view HEADER = "pondrik cache 1\n";

// Each piece with its length first, so no two different lists serialise alike.
void add(std::string& out, std::string_view piece) {
  // "ab", "c" becomes "2:ab1:c" and "a", "bc" becomes "1:a2:bc", where plain joining would give
  // "abc" for both.
  out += std::to_string(piece.size());
  out += ':';
  out += piece;
}

std::string fingerprint(std::initializer_list<const std::vector<std::string>*> lists,
                        std::initializer_list<std::string_view> pieces = {}) {
  std::string text;
  for (const auto* list : lists) {
    // The item count goes first, so an item that moves from the end of one list to the start of
    // the next also changes the hash.
    add(text, std::to_string(list->size()));
    for (const auto& item : *list) add(text, item);
  }
  for (const auto piece : pieces) add(text, piece);
  return content_hash(text);
}

std::string optional_text(const std::optional<std::uint64_t>& value) {
  // "-" is never the text of a number, so having no limit stays distinct from a limit of 0.
  return value ? std::to_string(*value) : "-";
}

bool is_hash(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

CacheKey cache_key(const CacheInputs& in) {
  CacheKey key;
  // The four parts stand in the order of the phrases in miss_reason, which picks its text by
  // index. Moving an input to another part means changing the phrases too.
  key.parts[0] = fingerprint({&in.argv, &in.settings},
                             {in.pass_files ? "files" : "tree", optional_text(in.timeout_s),
                              optional_text(in.max_output_lines), in.version});
  key.parts[1] = fingerprint({&in.programs});
  key.parts[2] = fingerprint({&in.files});
  key.parts[3] = fingerprint({&in.config}, {in.tree});
  for (const auto& line : in.config) {
    // An absent file still counts in the part hashed above; it just gets no print of its own, so
    // it is never named as present.
    if (line.ends_with(" absent")) continue;
    const std::size_t space = line.rfind(' ');
    // The short print hashes the whole line, name included, so two files with equal content have
    // different prints. The split is at the last space because the name may contain spaces itself.
    key.config_inputs.push_back(line.substr(0, space) + " " + content_hash(line).substr(0, 8));
  }
  std::string all;
  for (const auto& part : key.parts) all += part;
  key.key = content_hash(all);
  return key;
}

std::vector<std::string> shebang_words(std::string_view head) {
  std::vector<std::string> words;
  // An empty list means there is no interpreter line.
  if (!head.starts_with("#!")) return words;
  head.remove_prefix(2);
  const std::size_t nl = head.find('\n');
  if (nl != std::string_view::npos) head = head.substr(0, nl);
  std::size_t pos = 0;
  // Two words are enough: the interpreter and, behind env, the program. A carriage return counts
  // as a blank, so a line with a Windows ending gives clean words.
  while (pos < head.size() && words.size() < 2) {
    while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r')) ++pos;
    std::size_t end = pos;
    while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\r') ++end;
    if (end > pos) words.emplace_back(head.substr(pos, end - pos));
    pos = end;
  }
  // Only env's first argument names a program; any other is an option.
  if (words.size() == 2 && (!words[0].ends_with("/env") || words[1].starts_with('-'))) {
    // "#!/usr/bin/env python3" keeps both words; "#!/bin/sh -e" and "#!/usr/bin/env -S python3"
    // keep only the first.
    words.pop_back();
  }
  return words;
}

std::vector<std::string> config_directories(const std::vector<std::string>& files) {
  std::vector<std::string> dirs{""};
  std::unordered_set<std::string> seen{""};
  for (const auto& f : files) {
    std::vector<std::string> chain;
    // Walks upwards from the file: "a/b/c.py" gives "a/b", then "a". The test for slash > 0 also
    // keeps slash - 1 from wrapping round.
    for (std::size_t slash = f.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.rfind('/', slash - 1)) {
      std::string dir = f.substr(0, slash);
      // Holds because a chain is entered into `seen` as a whole: a known directory implies that
      // its parents are known.
      if (seen.contains(dir)) break;  // and every directory above it
      chain.push_back(std::move(dir));
    }
    // Reversed so that parents come before their children: "a/b/c.py" alone yields "", "a", "a/b".
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      seen.insert(*it);
      dirs.push_back(std::move(*it));
    }
  }
  return dirs;
}

namespace {

bool has_pattern(std::string_view input) {
  return input.find_first_of("*?[") != std::string_view::npos;
}

// Every regular file below `dir` (relative to the root), the git directory
// left out.
Result<void> files_below(const std::string& root, const std::string& dir,
                         std::vector<std::string>& out) {
  auto names = list_directory(join_path(root, dir));
  if (!names) {
    return fail(names.error().context(fmt::format("cannot read {}", display_path(dir))));
  }
  for (const auto& name : *names) {
    const std::string rel = dir.empty() ? name : dir + "/" + name;
    if (rel == ".git") continue;
    const std::string full = join_path(root, rel);
    struct stat st {};
    // An entry that vanished since the listing is passed over, unlike a directory that cannot be
    // listed, which is an error. lstat does not follow links, so symbolic links are neither listed
    // nor entered and cannot cause a loop.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = files_below(root, rel, out); !r) return r;
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(rel);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> expand_inputs(const std::string& root,
                                               const std::vector<std::string>& inputs) {
  std::vector<std::string> out;
  for (const auto& input : inputs) {
    // Brought to the form the walk produces, so that patterns and names compare equal: "./src/"
    // becomes "src".
    std::string name = input;
    while (name.starts_with("./")) name.erase(0, 2);
    while (name.size() > 1 && name.ends_with('/')) name.pop_back();
    if (has_pattern(name)) {
      // Walked from the deepest directory the pattern names outright.
      const std::size_t magic = name.find_first_of("*?[");
      const std::size_t slash = name.rfind('/', magic);
      const std::string base = slash == std::string::npos ? "" : name.substr(0, slash);
      std::vector<std::string> below;
      // A base directory that does not exist gives no matches rather than an error.
      if (base.empty() || is_directory(join_path(root, base))) {
        if (auto r = files_below(root, base, below); !r) return fail(r.error());
      }
      for (auto& f : below) {
        // The full pattern is matched against the path from the root, not against the part below
        // `base`.
        if (glob_matches(name, f)) out.push_back(std::move(f));
      }
    } else if (is_directory(join_path(root, name))) {
      if (auto r = files_below(root, name, out); !r) return fail(r.error());
    } else {
      // A plain name is kept even if nothing is there; config_fingerprints can then record it as
      // absent.
      out.push_back(name);
    }
  }
  // Makes the result independent of the order of the inputs and drops files that several inputs
  // cover.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::string>> config_fingerprints(const std::string& root,
                                                     const std::vector<std::string>& dirs,
                                                     const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const auto add_file = [&](const std::string& name) -> Result<void> {
    // The limit handed to read_file is 64 MiB (64 << 20 bytes).
    auto bytes = read_file(join_path(root, name), std::size_t{64} << 20);
    if (!bytes) {
      return fail(bytes.error().context(fmt::format("cannot read {}", display_path(name))));
    }
    // Absence is recorded too, so creating the file later changes the fingerprint. cache_key
    // recognises these lines by the ending " absent", so the two must agree.
    out.push_back(*bytes ? name + " " + content_hash(**bytes) : name + " absent");
    return {};
  };
  // The lines keep the order of `dirs` and CONFIG_INPUTS, with the extras last, and are not
  // sorted; callers have to pass both lists in a stable order.
  for (const auto& dir : dirs) {
    for (const char* name : CONFIG_INPUTS) {
      if (auto r = add_file(dir.empty() ? std::string(name) : dir + "/" + name); !r) {
        return fail(r.error());
      }
    }
  }
  for (const auto& name : extra) {
    if (auto r = add_file(name); !r) return fail(r.error());
  }
  return out;
}

namespace {

bool is_python_name(std::string_view name) {
  return name.ends_with(".py") || name.ends_with(".pyi");
}

// Directories that never hold the project's own code.
bool holds_no_project_code(const std::string& root, const std::string& dir) {
  static const std::unordered_set<std::string_view> caches{
      ".git",        "__pycache__", ".mypy_cache", ".pytest_cache", ".ruff_cache",
      ".hypothesis", ".tox",        ".nox",        "node_modules"};
  // Without a slash rfind gives npos, and npos + 1 is 0, so a top-level directory is compared by
  // its whole name.
  const std::string_view name = std::string_view(dir).substr(dir.rfind('/') + 1);
  // pyvenv.cfg marks a virtualenv whatever its directory is called.
  return caches.contains(name) || is_regular_file(join_path(root, dir + "/pyvenv.cfg"));
}

Result<void> python_below(const std::string& root, const std::string& dir,
                          std::vector<std::string>& out) {
  // Tested before listing, so an excluded directory is never read, and this applies to the
  // starting directory as well as to those found below it.
  if (holds_no_project_code(root, dir)) return {};
  auto names = list_directory(join_path(root, dir));
  if (!names) {
    return fail(names.error().context(fmt::format("cannot read {}", display_path(dir))));
  }
  for (const auto& name : *names) {
    const std::string rel = dir + "/" + name;
    struct stat st {};
    if (::lstat(join_path(root, rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (auto r = python_below(root, rel, out); !r) return r;
    } else if (S_ISREG(st.st_mode) && is_python_name(name)) {
      out.push_back(rel);
    }
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ignored_python_files(const std::string& root,
                                                      const std::vector<std::string>& ignored) {
  std::vector<std::string> files;
  for (const auto& path : ignored) {
    // A trailing slash stands for a whole directory. It is cut off before the walk, which adds its
    // own slash to each name.
    if (path.ends_with('/')) {
      if (auto r = python_below(root, path.substr(0, path.size() - 1), files); !r) {
        return fail(r.error());
      }
    } else if (is_python_name(path)) {
      files.push_back(path);
    }
  }
  // The order must not depend on how directories list their entries, as the resulting lines are
  // meant to be compared between runs.
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const auto& f : files) {
    auto bytes = read_file(join_path(root, f), std::size_t{64} << 20);
    if (!bytes) return fail(bytes.error().context(fmt::format("cannot read {}", display_path(f))));
    // A file deleted since it was listed becomes an "absent" line instead of an error.
    out.push_back(f + " " + (*bytes ? content_hash(**bytes) : std::string("absent")));
  }
  return out;
}

bool reads_whole_tree(const std::vector<std::string>& argv) {
  static const std::unordered_set<std::string_view> whole{"mypy",    "dmypy",  "pylint",
                                                          "pyright", "pytype", "pyre"};
  // Keeps what follows the last slash, or the whole word when there is none, so a tool called by
  // its full path is recognised too.
  const auto base = [](std::string_view word) { return word.substr(word.rfind('/') + 1); };
  if (argv.empty()) return false;
  if (whole.contains(base(argv[0]))) return true;
  const std::string_view program = base(argv[0]);
  // Covers "python3 -m mypy src": the interpreter may carry a version suffix, but -m has to be the
  // first argument and the module name has to match exactly.
  return program.starts_with("python") && argv.size() >= 3 && argv[1] == "-m" &&
         whole.contains(argv[2]);
}

std::vector<CacheEntry> parse_cache(std::string_view text) {
  std::vector<CacheEntry> entries;
  // A damaged file is no error: a wrong header gives an empty list, and below a malformed line is
  // skipped while the others are kept.
  if (!text.starts_with(HEADER)) return entries;
  text.remove_prefix(HEADER.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;  // a line cut short is dropped
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // "key time part part part part name"
    CacheEntry e;
    std::size_t at = 0;
    std::vector<std::string_view> words;
    // Takes six words that each end in a space; what remains is the step's name, which may
    // therefore contain spaces.
    while (words.size() < 6) {
      const std::size_t space = line.find(' ', at);
      if (space == std::string_view::npos) break;
      words.push_back(line.substr(at, space - at));
      at = space + 1;
    }
    if (words.size() < 6 || at >= line.size()) continue;
    if (!is_hash(words[0])) continue;
    if (std::from_chars(words[1].data(), words[1].data() + words[1].size(), e.time).ec !=
        std::errc()) {
      continue;
    }
    bool ok = true;
    for (std::size_t i = 0; i < 4; ++i) {
      ok = ok && is_hash(words[2 + i]);
      e.parts[i] = std::string(words[2 + i]);
    }
    if (!ok) continue;
    e.key = std::string(words[0]);
    std::string_view rest = line.substr(at);
    // An optional word sits before the name: "c:1a2b3c4d,5e6f7a8b lint" gives two prints and the
    // step "lint". Without it config_prints stays unset, which differs from a set but empty list,
    // written as "c:".
    if (rest.starts_with("c:")) {
      const std::size_t space = rest.find(' ');
      if (space == std::string_view::npos) continue;
      auto& prints = e.config_prints.emplace();
      for (std::string_view p = rest.substr(2, space - 2); !p.empty();) {
        const std::size_t comma = p.find(',');
        prints.emplace_back(p.substr(0, comma));
        p = comma == std::string_view::npos ? std::string_view() : p.substr(comma + 1);
      }
      rest.remove_prefix(space + 1);
      if (rest.empty()) continue;
    }
    e.step = std::string(rest);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string format_cache(const std::vector<CacheEntry>& entries) {
  std::string out(HEADER);
  for (const auto& e : entries) {
    std::string line = fmt::format("{} {} {} {} {} {} ", e.key, e.time, e.parts[0], e.parts[1],
                                   e.parts[2], e.parts[3]);
    // Which configuration inputs were there, when they leave the name room.
    if (e.config_prints) {
      std::string word = fmt::format("c:{} ", fmt::join(*e.config_prints, ","));
      // At least 32 bytes are left for the step's name. If the prints do not fit they are dropped
      // as a whole, and miss_reason falls back to its general phrase.
      if (line.size() + word.size() + 32 < MAX_CACHE_LINE) line += word;
    }
    std::string step = utf8_lossy(e.step.substr(0, MAX_CACHE_LINE - 1 - line.size()));
    // A newline in a name would split the entry into two lines when it is read back.
    std::replace(step.begin(), step.end(), '\n', ' ');
    line += step;
    // The name is only there to say why a step missed: cut, it still says.
    if (line.size() > MAX_CACHE_LINE - 1) line.resize(MAX_CACHE_LINE - 1);
    out += line;
    out += '\n';
  }
  return out;
}

std::string miss_reason(const CacheKey& now, const CacheEntry* last) {
  if (!last) return "never passed before";
  static constexpr const char* WHAT[] = {
      "the command or its limits changed",
      "the program, its interpreter or what its environment has installed changed",
      "the files given changed", "the configuration or the tree changed"};
  std::vector<std::string> changed;
  // The fourth part is handled apart, since the stored prints can tell which of its inputs
  // changed.
  for (std::size_t i = 0; i < 3; ++i) {
    if (now.parts[i] != last->parts[i]) changed.emplace_back(WHAT[i]);
  }
  if (now.parts[3] != last->parts[3]) {
    if (!last->config_prints) {
      changed.emplace_back(WHAT[3]);
    } else {
      // Name each input that is there now and was not, or not so, then.
      const auto& then = *last->config_prints;
      std::vector<std::string> named;
      std::size_t kept = 0;
      for (const auto& input : now.config_inputs) {
        const std::size_t space = input.rfind(' ');
        const std::string print = input.substr(space + 1);
        if (std::find(then.begin(), then.end(), print) != then.end()) {
          ++kept;
        } else {
          named.push_back(input.substr(0, space));
        }
      }
      if (!named.empty()) changed.push_back(fmt::format("{} changed", fmt::join(named, ", ")));
      // Each input there before and not now was changed (and is named) or removed.
      const bool removed = then.size() - kept > named.size();
      if (removed) changed.emplace_back("a configuration file was removed");
      // The part differs although its configuration inputs all match, which leaves the tree.
      if (named.empty() && !removed) changed.emplace_back("the tree changed");
    }
  }
  if (changed.empty()) return "not remembered";
  return fmt::format("{}", fmt::join(changed, "; "));
}

ResultCache ResultCache::load(const std::string& common_dir) {
  ResultCache cache;
  cache.path_ = join_path(common_dir, CACHE_FILE);
  // A longer file (written by hand, or by another version) is read as far as
  // the bound: its last line, cut, is dropped.
  if (auto text = read_file_head(cache.path_, MAX_CACHE_BYTES)) cache.entries_ = parse_cache(*text);
  return cache;
}

bool ResultCache::contains(const std::string& key) const {
  // Both lists are searched, so an answer remembered during this run counts before it is saved.
  const auto same = [&](const CacheEntry& e) { return e.key == key; };
  return std::any_of(entries_.begin(), entries_.end(), same) ||
         std::any_of(added_.begin(), added_.end(), same);
}

const CacheEntry* ResultCache::last_for(std::string_view step) const {
  const CacheEntry* newest = nullptr;
  for (const auto* list : {&entries_, &added_}) {
    for (const auto& e : *list) {
      // On equal times the later entry wins, and added_ comes second, so this run's answer beats a
      // stored one. The pointer returned goes into these vectors: a later remember() may
      // reallocate added_ and leave it dangling.
      if (e.step == step && (!newest || e.time >= newest->time)) newest = &e;
    }
  }
  return newest;
}

void ResultCache::remember(std::string_view step, const CacheKey& key, std::int64_t now) {
  std::vector<std::string> prints;
  // Keeps only the print behind the last space, as cache_key wrote it. The list is stored even
  // when empty, so a later miss can tell that no configuration file was there.
  for (const auto& input : key.config_inputs) prints.push_back(input.substr(input.rfind(' ') + 1));
  added_.push_back(CacheEntry{key.key, now, key.parts, std::string(step), std::move(prints)});
}

Result<void> ResultCache::save() const {
  // With nothing new the file is left untouched.
  if (added_.empty()) return {};
  // Another run may have written since we read: keep its entries too.
  std::vector<CacheEntry> all;
  if (auto text = read_file_head(path_, MAX_CACHE_BYTES)) all = parse_cache(*text);
  // This run's entries first, whatever the others' times say (a clock set
  // back must not evict every new answer), then the newest of the rest, one
  // entry per key, the oldest dropped past the bound.
  std::stable_sort(all.begin(), all.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.time > b.time; });
  // Taken in reverse so that the latest answer comes first, matching the newest-first order of the
  // rest.
  std::vector<CacheEntry> ordered(added_.rbegin(), added_.rend());
  ordered.insert(ordered.end(), std::make_move_iterator(all.begin()),
                 std::make_move_iterator(all.end()));
  std::unordered_set<std::string> seen;
  std::vector<CacheEntry> kept;
  for (auto& e : ordered) {
    if (kept.size() == MAX_CACHE_ENTRIES) break;
    // The first entry with a key wins, so a fresh answer replaces the stored one for the same
    // inputs. An entry is moved from only when it is kept.
    if (seen.insert(e.key).second) kept.push_back(std::move(e));
  }
  // The file is written oldest first, so after the next load the later of two entries with equal
  // times is the newer one, as last_for assumes.
  std::reverse(kept.begin(), kept.end());
  if (auto w = replace_file(path_, format_cache(kept), 0644); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(path_))));
  }
  return {};
}

}  // namespace pondrik
