/*
 * Turns a program file into a string of its path, size and content hash, and keeps those hashes in
 * a small memo file to save rereading. The constructor loads the memo, identity answers from it or
 * hashes the file and adds an entry, and save writes the entries back. of_program builds on
 * identity to cover a script's interpreter too. Lookups change the entries without a lock, so one
 * object must not be used by several threads at once.
 */
#include "program_prints.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "content_hash.hpp"
#include "files.hpp"
#include "result_cache.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// A memo whose first line differs is ignored whole, so a change to the line format needs a new
// header here.
constexpr std::string_view MEMO_HEADER = "pondrik-programs 1";
// With 64 entries at most, this leaves about 4096 bytes a line.
constexpr std::size_t MAX_MEMO_BYTES = 256 * 1024;

// Everything that changes when the file is replaced or written: a program
// rebuilt in place keeps its inode, not its change time.
std::string status_of(const struct stat& st, std::string_view path) {
  // The path is part of the status, so two hard links to one inode get an entry each.
  return fmt::format("{} {} {} {}.{:09} {}.{:09} {}", st.st_dev, st.st_ino, st.st_size,
                     st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec,
                     path);
}

}  // namespace

std::string key_path(std::string_view root, std::string_view path) {
  if (root.empty() || !path.starts_with(root)) return std::string(path);
  std::string_view rest = path.substr(root.size());
  if (root.back() != '/') {
    // A shared prefix is not enough: with root "/a/repo", "/a/repo2/x" leaves "2/x" and is
    // returned whole, while "/a/repo/x" becomes "x".
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    while (rest.starts_with('/')) rest.remove_prefix(1);
  }
  // The root itself would leave an empty string, so it is shown as ".".
  return rest.empty() ? std::string(".") : std::string(rest);
}

std::vector<std::pair<std::string, std::string>> parse_program_memo(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> entries;
  if (!text.starts_with(MEMO_HEADER) || text.substr(MEMO_HEADER.size(), 1) != "\n") return entries;
  text.remove_prefix(MEMO_HEADER.size() + 1);
  for (std::string_view line : lines_of(text)) {
    const std::size_t tab = line.find('\t');
    // Both halves must be non-empty, and the first tab splits them; identity never stores a path
    // holding a tab.
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size()) continue;
    entries.emplace_back(std::string(line.substr(0, tab)), std::string(line.substr(tab + 1)));
    if (entries.size() == MAX_PROGRAM_MEMO) break;
  }
  return entries;
}

std::string format_program_memo(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out(MEMO_HEADER);
  out += '\n';
  for (const auto& [status, print] : entries) {
    out += status;
    out += '\t';
    out += print;
    out += '\n';
  }
  return out;
}

ProgramPrints::ProgramPrints(std::string root, std::string memo)
    : root_(std::move(root)), memo_(std::move(memo)) {
  auto text = read_file(memo_, MAX_MEMO_BYTES);
  if (!text || !*text) return;
  for (auto& [status, print] : parse_program_memo(**text)) {
    entries_.push_back(Entry{std::move(status), std::move(print)});
  }
}

std::optional<std::string> ProgramPrints::identity(const std::string& path) {
  // Only the result uses the shortened path; the memo matches on the path as given.
  const std::string shown = key_path(root_, path);
  // A path that would break a memo line is fingerprinted every time.
  const bool memoable = path.find_first_of("\t\n\r") == std::string::npos;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (memoable) {
    const std::string status = status_of(st, path);
    const auto found = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const Entry& e) { return e.status == status; });
    // A hit leaves the memo as it is, so an unchanged set of tools never
    // writes it.
    if (found != entries_.end()) return shown + " " + found->print;
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  // Refills st from the open descriptor, so the size and status describe the file that is hashed.
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto hash = content_hash_of_file(fd.get());
  if (!hash) return std::nullopt;
  std::string print = fmt::format("{} {}", st.st_size, *hash);
  // The status read before the bytes: a write meanwhile changes it, so the
  // next run reads the file again rather than trust this fingerprint.
  if (memoable) {
    entries_.insert(entries_.begin(), Entry{status_of(st, path), print});
    // One entry went in at the front, so dropping one from the back restores the limit.
    if (entries_.size() > MAX_PROGRAM_MEMO) entries_.pop_back();
    changed_ = true;
  }
  return shown + " " + print;
}

std::vector<std::string> ProgramPrints::of_program(const std::string& program,
                                                   std::string_view search_path) {
  const auto named = [&](const std::string& path) {
    // An unreadable file still yields an entry, so its absence shows in the list.
    return identity(path).value_or(key_path(root_, path) + " unreadable");
  };
  std::vector<std::string> ids;
  ids.push_back(named(program));
  auto head = read_file_head(program, 256);
  if (!head) return ids;
  const auto words = shebang_words(*head);
  if (words.empty()) return ids;
  ids.push_back(named(words[0]));
  if (words.size() == 2) {
    auto found = find_executable(ProgramName{words[1]}, SearchPath{search_path}, WorkDir{});
    ids.push_back(found ? named(*found) : words[1] + " not found");
  }
  return ids;
}

void ProgramPrints::save() const {
  // An object without a memo path still fingerprints, but writes nothing.
  if (!changed_ || memo_.empty()) return;
  std::vector<std::pair<std::string, std::string>> entries;
  entries.reserve(entries_.size());
  for (const auto& e : entries_) entries.emplace_back(e.status, e.print);
  if (auto r = replace_file(memo_, format_program_memo(entries), 0644); !r) {
    spdlog::debug("cannot keep the programs' fingerprints: {}", r.error().render());
  }
}

}  // namespace pondrik
