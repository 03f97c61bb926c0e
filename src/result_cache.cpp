#include "result_cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <unordered_set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "content_hash.hpp"
#include "files.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

constexpr std::string_view HEADER = "pondrik cache 1\n";

// Each piece with its length first, so no two different lists serialise alike.
void add(std::string& out, std::string_view piece) {
  out += std::to_string(piece.size());
  out += ':';
  out += piece;
}

std::string fingerprint(std::initializer_list<const std::vector<std::string>*> lists,
                        std::initializer_list<std::string_view> pieces = {}) {
  std::string text;
  for (const auto* list : lists) {
    add(text, std::to_string(list->size()));
    for (const auto& item : *list) add(text, item);
  }
  for (const auto piece : pieces) add(text, piece);
  return content_hash(text);
}

std::string optional_text(const std::optional<std::uint64_t>& value) {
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
  key.parts[0] =
      fingerprint({&in.argv}, {in.pass_files ? "files" : "tree", optional_text(in.timeout_s),
                               optional_text(in.max_output_lines), in.version});
  key.parts[1] = fingerprint({&in.programs});
  key.parts[2] = fingerprint({&in.files});
  key.parts[3] = fingerprint({&in.config}, {in.tree});
  std::string all;
  for (const auto& part : key.parts) all += part;
  key.key = content_hash(all);
  return key;
}

std::optional<std::string> file_identity(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return fmt::format("{} {} {}.{:09} {}", path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
                     st.st_ino);
}

std::vector<std::string> shebang_words(std::string_view head) {
  std::vector<std::string> words;
  if (!head.starts_with("#!")) return words;
  head.remove_prefix(2);
  const std::size_t nl = head.find('\n');
  if (nl != std::string_view::npos) head = head.substr(0, nl);
  std::size_t pos = 0;
  while (pos < head.size() && words.size() < 2) {
    while (pos < head.size() && (head[pos] == ' ' || head[pos] == '\t' || head[pos] == '\r')) ++pos;
    std::size_t end = pos;
    while (end < head.size() && head[end] != ' ' && head[end] != '\t' && head[end] != '\r') ++end;
    if (end > pos) words.emplace_back(head.substr(pos, end - pos));
    pos = end;
  }
  // Only env's first argument names a program; any other is an option.
  if (words.size() == 2 && (!words[0].ends_with("/env") || words[1].starts_with('-'))) {
    words.pop_back();
  }
  return words;
}

std::vector<std::string> program_identities(const std::string& program, std::string_view path) {
  std::vector<std::string> ids;
  ids.push_back(file_identity(program).value_or(program + " unreadable"));
  auto head = read_file_head(program, 256);
  if (!head) return ids;
  const auto words = shebang_words(*head);
  if (words.empty()) return ids;
  ids.push_back(file_identity(words[0]).value_or(words[0] + " unreadable"));
  if (words.size() == 2) {
    auto found = find_executable(ProgramName{words[1]}, SearchPath{path}, WorkDir{});
    ids.push_back(found ? file_identity(*found).value_or(*found + " unreadable")
                        : words[1] + " not found");
  }
  return ids;
}

std::vector<std::string> config_fingerprints(const std::string& root,
                                             const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  const auto add_file = [&](const std::string& name) {
    auto bytes = read_file(join_path(root, name), std::size_t{64} << 20);
    if (!bytes) {
      out.push_back(name + " unreadable " + bytes.error().render());
    } else if (!*bytes) {
      out.push_back(name + " absent");
    } else {
      out.push_back(name + " " + content_hash(**bytes));
    }
  };
  for (const char* name : CONFIG_INPUTS) add_file(name);
  for (const auto& name : extra) add_file(name);
  return out;
}

std::vector<CacheEntry> parse_cache(std::string_view text) {
  std::vector<CacheEntry> entries;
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
    e.step = std::string(line.substr(at));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string format_cache(const std::vector<CacheEntry>& entries) {
  std::string out(HEADER);
  for (const auto& e : entries) {
    std::string step = e.step;
    std::replace(step.begin(), step.end(), '\n', ' ');
    out += fmt::format("{} {} {} {} {} {} {}\n", e.key, e.time, e.parts[0], e.parts[1], e.parts[2],
                       e.parts[3], step);
  }
  return out;
}

std::string miss_reason(const CacheKey& now, const CacheEntry* last) {
  if (!last) return "never passed before";
  static constexpr const char* WHAT[] = {
      "the command or its limits changed", "the program or its interpreter changed",
      "the files given changed", "the configuration or the tree changed"};
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < 4; ++i) {
    if (now.parts[i] != last->parts[i]) changed.emplace_back(WHAT[i]);
  }
  if (changed.empty()) return "not remembered";
  return fmt::format("{}", fmt::join(changed, "; "));
}

ResultCache ResultCache::load(const std::string& common_dir) {
  ResultCache cache;
  cache.path_ = join_path(common_dir, CACHE_FILE);
  auto text = read_file(cache.path_, MAX_CACHE_ENTRIES * 256 + 4096);
  if (text && *text) cache.entries_ = parse_cache(**text);
  return cache;
}

bool ResultCache::contains(const std::string& key) const {
  const auto same = [&](const CacheEntry& e) { return e.key == key; };
  return std::any_of(entries_.begin(), entries_.end(), same) ||
         std::any_of(added_.begin(), added_.end(), same);
}

const CacheEntry* ResultCache::last_for(std::string_view step) const {
  const CacheEntry* newest = nullptr;
  for (const auto* list : {&entries_, &added_}) {
    for (const auto& e : *list) {
      if (e.step == step && (!newest || e.time >= newest->time)) newest = &e;
    }
  }
  return newest;
}

void ResultCache::remember(std::string_view step, const CacheKey& key, std::int64_t now) {
  added_.push_back(CacheEntry{key.key, now, key.parts, std::string(step)});
}

Result<void> ResultCache::save() const {
  if (added_.empty()) return {};
  // Another run may have written since we read: keep its entries too.
  std::vector<CacheEntry> all;
  if (auto text = read_file(path_, MAX_CACHE_ENTRIES * 256 + 4096); text && *text) {
    all = parse_cache(**text);
  }
  all.insert(all.end(), added_.begin(), added_.end());
  // Newest first, one entry per key, then the oldest dropped past the bound.
  std::stable_sort(all.begin(), all.end(),
                   [](const CacheEntry& a, const CacheEntry& b) { return a.time > b.time; });
  std::unordered_set<std::string> seen;
  std::vector<CacheEntry> kept;
  for (auto& e : all) {
    if (kept.size() == MAX_CACHE_ENTRIES) break;
    if (seen.insert(e.key).second) kept.push_back(std::move(e));
  }
  std::reverse(kept.begin(), kept.end());
  if (auto w = replace_file(path_, format_cache(kept), 0644); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(path_))));
  }
  return {};
}

}  // namespace pondrik
