#include "installed.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "content_hash.hpp"
#include "files.hpp"
#include "text.hpp"

namespace pondrik {

namespace {

// A RECORD lists every installed file; a large package's runs to a few MB.
constexpr std::size_t MAX_METADATA_BYTES = std::size_t{64} << 20;
constexpr std::size_t MAX_MEMO_BYTES = std::size_t{64} << 20;
// Directories remembered: one clone's environment and the system's, several
// linked worktrees' own, and room for a few that are gone.
constexpr std::size_t MEMO_SITES = 32;
// Whole environments remembered, so a miss can name what changed since.
constexpr std::size_t MEMO_ENVIRONMENTS = 8;

bool ends_with_nocase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - suffix.size(), [](char want, char c) {
    return (c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) == want;
  });
}

std::string_view trim_spaces(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// What says whether a directory, or an entry in one, is as it was.
struct Status {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  bool directory = false;

  bool same(const Status& o) const {
    return dev == o.dev && ino == o.ino && mtime_ns == o.mtime_ns && ctime_ns == o.ctime_ns;
  }
};

std::int64_t nanoseconds(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::optional<Status> status_of(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Status{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                nanoseconds(st.st_mtim), nanoseconds(st.st_ctim), S_ISDIR(st.st_mode)};
}

std::int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanoseconds(t);
}

// Changed so lately that an installer may still be writing inside it.
bool unsettled(const Status& s, std::int64_t now, std::chrono::nanoseconds settle) {
  const std::int64_t since = now - settle.count();
  return s.mtime_ns >= since || s.ctime_ns >= since;
}

bool is_path_file(std::string_view name) {
  return ends_with_nocase(name, ".pth") || ends_with_nocase(name, ".egg-link");
}

Result<std::optional<std::string>> read_metadata(const std::string& path) {
  auto bytes = read_file(path, MAX_METADATA_BYTES);
  if (!bytes) return fail(std::move(bytes.error()).context(fmt::format("cannot read {}", path)));
  return std::move(*bytes);
}

// Each named file's bytes, or its absence, in one fingerprint.
Result<std::string> files_fingerprint(const std::string& dir,
                                      std::initializer_list<std::string_view> names) {
  std::string text;
  for (const std::string_view name : names) {
    auto bytes = read_metadata(join_path(dir, name));
    if (!bytes) return fail(std::move(bytes.error()));
    text += *bytes ? fmt::format("{} {}\n", name, content_hash(**bytes))
                   : fmt::format("{} absent\n", name);
  }
  return content_hash(text);
}

// A wheel's RECORD names every file it installed with its sha256, METADATA and
// the entry points that register plugins among them, so its bytes alone say
// what the distribution is, down to a rebuilt wheel of the same version. An
// installer that writes no RECORD (some distributions' own packaging strips
// it) leaves METADATA, which holds the version and requirements, and the
// entry points. Legacy `.egg-info` directories record no hashes at all: their
// metadata, requirements, entry points and list of installed files are the
// best there is, and a bare `.egg-info` file is the metadata itself.
Result<std::string> distribution_fingerprint(const std::string& path, bool egg_info,
                                             bool directory) {
  if (!egg_info) {
    auto record = read_metadata(join_path(path, "RECORD"));
    if (!record) return fail(std::move(record.error()));
    if (*record) return content_hash("RECORD " + content_hash(**record));
    return files_fingerprint(path, {"METADATA", "entry_points.txt"});
  }
  if (!directory) {
    auto bytes = read_metadata(path);
    if (!bytes) return fail(std::move(bytes.error()));
    return content_hash("PKG-INFO " + content_hash(bytes->value_or("")));
  }
  return files_fingerprint(path,
                           {"PKG-INFO", "requires.txt", "entry_points.txt", "installed-files.txt"});
}

std::string directory_fingerprint(const std::vector<Distribution>& distributions,
                                  const std::vector<std::pair<std::string, std::string>>& paths) {
  std::string text;
  for (const auto& d : distributions) {
    text += fmt::format("dist {} {} {}\n", d.name, d.version, d.fingerprint);
  }
  for (const auto& [name, hash] : paths) text += fmt::format("path {} {}\n", name, hash);
  return content_hash(text);
}

// The path files' bytes, read every time: an editable install may rewrite
// one in place, which leaves the directory's status as it was.
Result<std::vector<std::pair<std::string, std::string>>> path_file_hashes(
    const std::string& dir, const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::string>> hashes;
  for (const auto& name : names) {
    auto bytes = read_metadata(join_path(dir, name));
    if (!bytes) return fail(std::move(bytes.error()));
    hashes.emplace_back(name, *bytes ? content_hash(**bytes) : "absent");
  }
  return hashes;
}

// The memo: what each directory held when it had a given status.
struct EntryMemo {
  std::string entry;
  Status status;
  std::string fingerprint;
};
struct SiteMemo {
  std::string path;
  Status status;
  std::vector<std::string> path_files;
  std::vector<EntryMemo> entries;
};
// One line of the memo whose digest matched, read no further than its kind
// and key until it is needed: most runs need one directory's line and none
// of the environments'.
struct MemoLine {
  std::string kind;  // "site" or "env"
  std::string key;   // the directory's path, or the environment's fingerprint
  std::string text;  // the whole line, newline included
};
struct Memo {
  std::vector<MemoLine> lines;
  bool whole = false;  // every line read: nothing to mend by writing it again

  const MemoLine* find(std::string_view kind, std::string_view key) const {
    for (const auto& line : lines) {
      if (line.kind == kind && line.key == key) return &line;
    }
    return nullptr;
  }
};

bool parse_number(std::string_view s, auto& out) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

bool parse_status(const std::vector<std::string_view>& f, std::size_t at, Status& s) {
  return parse_number(f[at], s.dev) && parse_number(f[at + 1], s.ino) &&
         parse_number(f[at + 2], s.mtime_ns) && parse_number(f[at + 3], s.ctime_ns);
}

void add_status(std::vector<std::string>& fields, const Status& s) {
  fields.push_back(std::to_string(s.dev));
  fields.push_back(std::to_string(s.ino));
  fields.push_back(std::to_string(s.mtime_ns));
  fields.push_back(std::to_string(s.ctime_ns));
}

// One memo line: "HASH<TAB>BODY", HASH being the fingerprint of BODY, so a
// line damaged in any way reads as no line at all. The body's fields are
// separated by tabs:
//   site DEV INO MTIME_NS CTIME_NS PATH N PATH_FILE... (ENTRY DEV INO MTIME_NS CTIME_NS FP)...
//   env FP (NAME VERSION FP)...
std::optional<std::string_view> verified_body(std::string_view line) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view body = line.substr(tab + 1);
  if (content_hash(body) != line.substr(0, tab)) return std::nullopt;
  return body;
}

// The `n`th tab-separated field of `body`, or nothing past its end.
std::optional<std::string_view> field(std::string_view body, std::size_t n) {
  for (; n > 0; --n) {
    const auto tab = body.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    body.remove_prefix(tab + 1);
  }
  return body.substr(0, body.find('\t'));
}

std::optional<SiteMemo> parse_site(const MemoLine& line) {
  const auto f = split(*verified_body(line.text), '\t');
  SiteMemo site;
  std::size_t count = 0;
  if (f.size() < 7 || !parse_status(f, 1, site.status) || !parse_number(f[6], count)) {
    return std::nullopt;
  }
  site.path = f[5];
  std::size_t at = 7;
  if (f.size() < at + count || (f.size() - at - count) % 6 != 0) return std::nullopt;
  for (std::size_t i = 0; i < count; ++i) site.path_files.emplace_back(f[at++]);
  for (; at < f.size(); at += 6) {
    EntryMemo e;
    e.entry = f[at];
    if (!parse_status(f, at + 1, e.status)) return std::nullopt;
    e.fingerprint = f[at + 5];
    site.entries.push_back(std::move(e));
  }
  return site;
}

std::optional<std::vector<Distribution>> parse_environment(const MemoLine& line) {
  const auto f = split(*verified_body(line.text), '\t');
  if (f.size() < 2 || (f.size() - 2) % 3 != 0) return std::nullopt;
  std::vector<Distribution> distributions;
  for (std::size_t at = 2; at < f.size(); at += 3) {
    distributions.push_back({std::string(f[at]), std::string(f[at + 1]), std::string(f[at + 2])});
  }
  return distributions;
}

Memo parse_memo(std::string_view text) {
  Memo memo;
  if (!text.starts_with(INSTALLED_MEMO_HEADER) ||
      text.substr(INSTALLED_MEMO_HEADER.size(), 1) != "\n") {
    return memo;
  }
  text.remove_prefix(INSTALLED_MEMO_HEADER.size() + 1);
  memo.whole = true;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const std::string_view line = text.substr(0, end == std::string_view::npos ? end : end + 1);
    text.remove_prefix(line.size());
    const auto body = verified_body(line);
    const auto kind = body ? field(*body, 0) : std::nullopt;
    std::optional<std::string_view> key;
    if (kind == "site") key = field(*body, 5);
    if (kind == "env") key = field(*body, 1);
    if (!key || !line.ends_with('\n')) {
      memo.whole = false;
      continue;
    }
    memo.lines.push_back({std::string(*kind), std::string(*key), std::string(line)});
  }
  return memo;
}

Memo load_memo(const std::string& path) {
  auto text = read_file(path, MAX_MEMO_BYTES);
  if (!text || !*text) return {};
  return parse_memo(**text);
}

// Nothing a listing or a path can hold may break a line apart; such a line
// is not written, and its directory is read again next time.
bool writable(std::string_view field) {
  return field.find_first_of("\t\n") == std::string_view::npos;
}

std::optional<std::string> memo_line(const std::vector<std::string>& fields) {
  std::string body;
  std::size_t size = 0;
  for (const auto& f : fields) size += f.size() + 1;
  body.reserve(size);
  for (const auto& f : fields) {
    if (!writable(f)) return std::nullopt;
    if (!body.empty()) body += '\t';
    body += f;
  }
  return content_hash(body) + "\t" + body + "\n";
}

std::optional<std::string> format_site(const SiteMemo& site) {
  std::vector<std::string> f{"site"};
  add_status(f, site.status);
  f.push_back(site.path);
  f.push_back(std::to_string(site.path_files.size()));
  f.insert(f.end(), site.path_files.begin(), site.path_files.end());
  for (const auto& e : site.entries) {
    f.push_back(e.entry);
    add_status(f, e.status);
    f.push_back(e.fingerprint);
  }
  return memo_line(f);
}

std::optional<std::string> format_environment(std::string_view fingerprint,
                                              const std::vector<Distribution>& distributions) {
  std::vector<std::string> f{"env", std::string(fingerprint)};
  for (const auto& d : distributions) {
    f.push_back(d.name);
    f.push_back(d.version);
    f.push_back(d.fingerprint);
  }
  return memo_line(f);
}

// Reads a directory whose status the memo does not hold, taking each
// distribution's fingerprint from `old` (the memo's last word on the same
// path) when its entry's own status is unchanged: an install then reads just
// what it added or replaced. `fresh` is what the memo should say now; `settled`
// turns false when something changed too lately to be trusted.
Result<SiteDirectory> read_site(const std::string& path, std::string shown, const SiteMemo* old,
                                SiteMemo& fresh, bool& settled, std::int64_t now,
                                std::chrono::nanoseconds settle) {
  SiteDirectory site{path, std::move(shown), {}, {}, {}};
  const auto before = status_of(path);
  if (!before) return site;  // nothing there, nothing importable
  auto names = list_directory(path);
  if (!names) return fail(std::move(names.error()).context(fmt::format("cannot list {}", path)));
  fresh.path = path;
  fresh.status = *before;
  if (unsettled(*before, now, settle)) settled = false;

  std::map<std::string_view, const EntryMemo*> known;
  if (old) {
    for (const auto& e : old->entries) known.emplace(e.entry, &e);
  }
  for (auto& found : parse_listing(*names)) {
    const std::string full = join_path(path, found.entry);
    const auto status = status_of(full);
    if (!status) {
      settled = false;  // removed while we read: the directory is changing
      continue;
    }
    if (unsettled(*status, now, settle)) settled = false;
    const auto memo = known.find(found.entry);
    if (memo != known.end() && memo->second->status.same(*status)) {
      found.distribution.fingerprint = memo->second->fingerprint;
    } else {
      auto fp = distribution_fingerprint(full, found.egg_info, status->directory);
      if (!fp) return fail(std::move(fp.error()));
      found.distribution.fingerprint = std::move(*fp);
    }
    fresh.entries.push_back({found.entry, *status, found.distribution.fingerprint});
    site.distributions.push_back(std::move(found.distribution));
  }
  for (const auto& name : *names) {
    if (is_path_file(name)) site.path_files.push_back(name);
  }
  std::sort(site.path_files.begin(), site.path_files.end());
  fresh.path_files = site.path_files;

  auto hashes = path_file_hashes(path, site.path_files);
  if (!hashes) return fail(std::move(hashes.error()));
  site.fingerprint = directory_fingerprint(site.distributions, *hashes);
  const auto after = status_of(path);
  if (!after || !after->same(*before)) settled = false;
  return site;
}

// A directory as the memo remembers it, its path files read again.
Result<SiteDirectory> remembered_site(const SiteMemo& memo, std::string shown) {
  SiteDirectory site{memo.path, std::move(shown), {}, memo.path_files, {}};
  std::vector<std::string> names;
  for (const auto& e : memo.entries) names.push_back(e.entry);
  std::map<std::string_view, std::string_view> fingerprints;
  for (const auto& e : memo.entries) fingerprints.emplace(e.entry, e.fingerprint);
  for (auto& found : parse_listing(names)) {
    found.distribution.fingerprint = fingerprints[found.entry];
    site.distributions.push_back(std::move(found.distribution));
  }
  auto hashes = path_file_hashes(memo.path, memo.path_files);
  if (!hashes) return fail(std::move(hashes.error()));
  site.fingerprint = directory_fingerprint(site.distributions, *hashes);
  return site;
}

std::string without_trailing_slashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The environment's own site-packages: `lib/<python>/site-packages` and the
// same under `lib64`, which is most often a link to `lib`.
std::vector<std::string> environment_sites(const std::string& env_root) {
  std::vector<std::string> sites;
  for (const char* lib : {"lib", "lib64"}) {
    auto names = list_directory(join_path(env_root, lib));
    if (!names) continue;
    std::sort(names->begin(), names->end());
    for (const auto& name : *names) {
      if (!name.starts_with("python") && !name.starts_with("pypy")) continue;
      sites.push_back(join_path(join_path(join_path(env_root, lib), name), "site-packages"));
    }
  }
  return sites;
}

}  // namespace

std::string normalize_distribution_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (const char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out += '-';
      in_run = true;
      continue;
    }
    in_run = false;
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return out;
}

std::vector<DistributionEntry> parse_listing(const std::vector<std::string>& names) {
  std::vector<DistributionEntry> found;
  for (const auto& entry : names) {
    bool egg_info = false;
    std::string_view stem = entry;
    if (ends_with_nocase(entry, ".dist-info")) {
      stem.remove_suffix(std::string_view(".dist-info").size());
    } else if (ends_with_nocase(entry, ".egg-info")) {
      stem.remove_suffix(std::string_view(".egg-info").size());
      egg_info = true;
    } else {
      continue;
    }
    if (stem.empty()) continue;
    // Installers write the name with every `-` made `_`, so the first `-`
    // ends it; an egg's name may go on with `-py3.11` and a platform after
    // the version.
    const auto dash = stem.find('-');
    std::string_view version;
    if (dash != std::string_view::npos) {
      version = stem.substr(dash + 1);
      version = version.substr(0, version.find('-'));
    }
    found.push_back({entry,
                     {normalize_distribution_name(stem.substr(0, dash)), std::string(version), {}},
                     egg_info});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return std::tie(a.distribution, a.entry) < std::tie(b.distribution, b.entry);
  });
  return found;
}

PyvenvConfig parse_pyvenv_cfg(std::string_view text) {
  PyvenvConfig cfg;
  std::string version_info;
  for (const std::string_view line : lines_of(text)) {
    const auto eq = line.find('=');
    if (eq != std::string_view::npos) {
      std::string key(trim_spaces(line.substr(0, eq)));
      std::transform(key.begin(), key.end(), key.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
      const std::string_view value = trim_spaces(line.substr(eq + 1));
      if (key == "command") continue;
      if (key == "home") cfg.home = value;
      if (key == "version") cfg.version = value;
      if (key == "version_info") version_info = value;
      if (key == "include-system-site-packages") {
        cfg.system_site_packages = value == "true" || value == "True" || value == "TRUE";
      }
    }
    cfg.identity += line;
    cfg.identity += '\n';
  }
  if (cfg.version.empty()) cfg.version = version_info;
  return cfg;
}

std::string python_minor_version(std::string_view version) {
  const auto first = version.find('.');
  if (first == std::string_view::npos || first == 0) return {};
  const auto second = version.find('.', first + 1);
  const std::string_view minor = version.substr(0, second);
  if (minor.size() == first + 1) return {};
  for (const char c : minor) {
    if (c != '.' && (c < '0' || c > '9')) return {};
  }
  return std::string(minor);
}

std::vector<std::string> system_site_candidates(const std::string& home, std::string_view minor) {
  const std::string prefix = parent_directory(without_trailing_slashes(home));
  const std::string python = fmt::format("python{}", minor);
  return {
      // Debian's, in the order its interpreter puts them on the path.
      join_path(prefix, fmt::format("local/lib/{}/dist-packages", python)),
      join_path(prefix, "lib/python3/dist-packages"),
      join_path(prefix, fmt::format("lib/{}/dist-packages", python)),
      // Every other build's: python.org, pyenv, uv's managed interpreters.
      join_path(prefix, fmt::format("lib/{}/site-packages", python)),
      join_path(prefix, fmt::format("lib64/{}/site-packages", python)),
  };
}

Result<SiteDirectory> read_site_directory(const std::string& path, std::string shown) {
  SiteMemo fresh;
  bool settled = true;
  return read_site(path, std::move(shown), nullptr, fresh, settled, 0, std::chrono::nanoseconds(0));
}

std::vector<Distribution> InstalledSet::distributions() const {
  std::vector<Distribution> all;
  for (const auto& d : directories) {
    all.insert(all.end(), d.distributions.begin(), d.distributions.end());
  }
  return all;
}

Result<InstalledSet> installed_in(const std::string& env_root_given, const std::string& memo_path,
                                  std::chrono::nanoseconds settle) {
  const std::string env_root = without_trailing_slashes(env_root_given);
  InstalledSet set;
  const std::string cfg_path = join_path(env_root, "pyvenv.cfg");
  auto cfg_text = read_file(cfg_path, MAX_CONFIG_FILE_BYTES);
  if (!cfg_text) {
    return fail(std::move(cfg_text.error()).context(fmt::format("cannot read {}", cfg_path)));
  }
  const PyvenvConfig cfg = parse_pyvenv_cfg(cfg_text->value_or(""));
  set.python_version = cfg.version;
  set.system_site_packages = cfg.system_site_packages;

  // Which directories, each once however many names lead to it.
  std::vector<std::string> paths = environment_sites(env_root);
  std::string minor = python_minor_version(cfg.version);
  if (minor.empty()) {
    for (const auto& p : paths) {
      const std::string dir = parent_directory(p);
      const std::string name = dir.substr(dir.rfind('/') + 1);
      if (name.starts_with("python")) minor = python_minor_version(name.substr(6));
      if (!minor.empty()) break;
    }
  }
  if (cfg.system_site_packages && !cfg.home.empty() && !minor.empty()) {
    for (auto& p : system_site_candidates(cfg.home, minor)) paths.push_back(std::move(p));
  }
  std::vector<std::pair<std::string, Status>> dirs;
  for (const auto& p : paths) {
    const auto status = status_of(p);
    if (!status || !status->directory) continue;
    const bool seen = std::any_of(dirs.begin(), dirs.end(), [&](const auto& d) {
      return d.second.dev == status->dev && d.second.ino == status->ino;
    });
    if (!seen) dirs.emplace_back(p, *status);
  }

  const Memo old = load_memo(memo_path);
  Memo memo;  // what the memo should hold after this run
  bool rewrite = !old.whole;
  const std::int64_t now = now_ns();
  std::string identity = cfg_text->has_value()
                             ? fmt::format("pyvenv.cfg {}\n", content_hash(cfg.identity))
                             : std::string("pyvenv.cfg absent\n");
  identity += fmt::format("python {}\n", cfg.version);
  for (const auto& [path, status] : dirs) {
    std::string shown = path.starts_with(env_root + "/") ? path.substr(env_root.size() + 1) : path;
    const MemoLine* line = old.find("site", path);
    const std::optional<SiteMemo> last = line ? parse_site(*line) : std::nullopt;
    if (line && !last) {
      line = nullptr;
      rewrite = true;
    }
    Result<SiteDirectory> site;
    if (last && last->status.same(status)) {
      site = remembered_site(*last, std::move(shown));
      memo.lines.push_back(*line);
    } else {
      SiteMemo fresh;
      bool settled = true;
      site =
          read_site(path, std::move(shown), last ? &*last : nullptr, fresh, settled, now, settle);
      std::optional<std::string> text = site && settled ? format_site(fresh) : std::nullopt;
      if (text) {
        memo.lines.push_back({"site", path, std::move(*text)});
        rewrite = true;
      } else if (line) {
        // Its entries' own statuses still spare re-reading what did not change.
        memo.lines.push_back(*line);
      }
    }
    if (!site) return fail(std::move(site.error()).context("cannot tell what is installed"));
    identity += fmt::format("dir {} {}\n", site->shown, site->fingerprint);
    set.directories.push_back(std::move(*site));
  }
  set.fingerprint = content_hash(identity);

  std::size_t sites = memo.lines.size();
  for (const auto& line : old.lines) {
    if (line.kind != "site" || memo.find("site", line.key)) continue;
    if (sites++ < MEMO_SITES) {
      memo.lines.push_back(line);
    } else {
      rewrite = true;
    }
  }
  // The newest environment goes first only when it is new, so that switching
  // back and forth between two does not rewrite the file on every run.
  std::size_t environments = 0;
  if (!old.find("env", set.fingerprint)) {
    // New since the newest one remembered: say what changed from it.
    for (const auto& line : old.lines) {
      if (line.kind != "env") continue;
      if (auto before = parse_environment(line)) {
        set.changes = installed_changes(*before, set.distributions());
      }
      break;
    }
    if (auto text = format_environment(set.fingerprint, set.distributions())) {
      memo.lines.push_back({"env", set.fingerprint, std::move(*text)});
      ++environments;
    }
    rewrite = true;
  }
  for (const auto& line : old.lines) {
    if (line.kind != "env") continue;
    if (environments++ < MEMO_ENVIRONMENTS) {
      memo.lines.push_back(line);
    } else {
      rewrite = true;
    }
  }
  if (rewrite) {
    std::string text = std::string(INSTALLED_MEMO_HEADER) + "\n";
    for (const auto& line : memo.lines) text += line.text;
    // A memo that cannot be written costs the next run a re-read, nothing more.
    (void)replace_file(memo_path, text, new_file_mode(false));
  }
  return set;
}

std::optional<std::vector<Distribution>> remembered_installed(const std::string& memo_path,
                                                              std::string_view fingerprint) {
  const Memo memo = load_memo(memo_path);
  const MemoLine* line = memo.find("env", fingerprint);
  if (!line) return std::nullopt;
  return parse_environment(*line);
}

std::vector<std::string> installed_changes(const std::vector<Distribution>& before,
                                           const std::vector<Distribution>& after) {
  std::map<std::string, std::pair<std::set<Distribution>, std::set<Distribution>>> by_name;
  for (const auto& d : before) by_name[d.name].first.insert(d);
  for (const auto& d : after) by_name[d.name].second.insert(d);
  std::vector<std::string> changes;
  for (const auto& [name, sides] : by_name) {
    const auto& [was, is] = sides;
    if (was == is) continue;
    const auto has_version = [](const std::set<Distribution>& s, const std::string& v) {
      return std::any_of(s.begin(), s.end(), [&](const Distribution& d) { return d.version == v; });
    };
    if (was.size() == 1 && is.size() == 1 && was.begin()->version != is.begin()->version) {
      changes.push_back(
          fmt::format("{} {} -> {}", name, was.begin()->version, is.begin()->version));
      continue;
    }
    for (const auto& d : is) {
      if (was.contains(d)) continue;
      changes.push_back(fmt::format("{} {} {}", name, d.version,
                                    has_version(was, d.version) ? "changed" : "installed"));
    }
    for (const auto& d : was) {
      if (!has_version(is, d.version))
        changes.push_back(fmt::format("{} {} removed", name, d.version));
    }
  }
  return changes;
}

}  // namespace pondrik
