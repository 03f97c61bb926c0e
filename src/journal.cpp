/*
 * Turns the record of set-aside files into bytes and back, stores it under the git directory, and
 * decides from a file's hash what its content means. `create` writes the copies and then the
 * manifest from `encode_manifest`; `read` passes the bytes through `decode_manifest`, and the
 * entries it gives back are what `judge_file` compares hashes with. An entry's position in the
 * vector is its only link to its numbered files, so the order must not change once the copies are
 * written. A journal ends in `remove`, which deletes it, or `keep`, which moves it whole.
 */
#include "journal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <fmt/format.h>

#include "clock.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

constexpr std::string_view MANIFEST_HEADER = "pondrik journal 1\n";
constexpr std::string_view MANIFEST_END = "end\n";

// Fields end in NUL, so any path git can hold fits.
void put(std::string& out, std::string_view field) {
  out += field;
  out += '\0';
}

// The fields in order, then what follows the last one.
class Reader {
 public:
  // Splitting on NUL gives one piece more than there are NULs, so the last piece is whatever
  // follows the final field.
  explicit Reader(std::string_view text) : text_(text), pieces_(split(text, '\0')) {}
  std::optional<std::string_view> next() {
    // The last piece has no NUL after it: it is never a whole field.
    if (next_ + 1 >= pieces_.size()) return std::nullopt;
    return pieces_[next_++];
  }
  // The pieces are views into `text_`, so the distance between the two pointers is the offset of
  // the first unread byte.
  std::string_view rest() const {
    return text_.substr(static_cast<std::size_t>(pieces_[next_].data() - text_.data()));
  }

 private:
  std::string_view text_;
  std::vector<std::string_view> pieces_;
  std::size_t next_ = 0;
};

// Upper-case digits and the empty string are refused, so a field that may be empty needs its own
// test before this one.
bool is_hash(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string encode_manifest(const std::vector<JournalEntry>& entries) {
  std::string out(MANIFEST_HEADER);
  put(out, std::to_string(entries.size()));
  for (const auto& e : entries) {
    put(out, e.path);
    // Only the low twelve bits are written, in octal and without a leading zero: 0644 becomes
    // "644". The decoder refuses anything above 07777.
    put(out, e.user_absent ? "absent" : fmt::format("{:o}", e.user_mode & 07777));
    put(out, e.user_hash);
    std::string ours;
    for (const auto& h : e.ours) ours += (ours.empty() ? "" : " ") + h;
    put(out, ours);
    put(out, e.final_hash);
    put(out, e.fixing ? "fixing" : "");
  }
  out += MANIFEST_END;
  return out;
}

std::optional<std::vector<JournalEntry>> decode_manifest(std::string_view bytes) {
  if (!bytes.starts_with(MANIFEST_HEADER)) return std::nullopt;
  Reader reader(bytes.substr(MANIFEST_HEADER.size()));
  const auto count_text = reader.next();
  std::size_t count = 0;
  // Each entry takes at least six bytes for its NULs, so a count larger than the whole input can
  // only be damage and is refused before the loop.
  if (!count_text ||
      std::from_chars(count_text->data(), count_text->data() + count_text->size(), count).ec !=
          std::errc() ||
      count > bytes.size()) {
    return std::nullopt;
  }
  std::vector<JournalEntry> entries;
  for (std::size_t i = 0; i < count; ++i) {
    JournalEntry e;
    const auto path = reader.next();
    const auto mode = reader.next();
    const auto user = reader.next();
    const auto ours = reader.next();
    const auto final_hash = reader.next();
    const auto fixing = reader.next();
    // `next` does not advance once it has run out, so if the sixth field is there the five before
    // it are too. That makes this one test enough for every dereference below.
    if (!fixing || path->empty() || (!fixing->empty() && *fixing != "fixing")) return std::nullopt;
    e.fixing = !fixing->empty();
    e.path = std::string(*path);
    if (*mode == "absent") {
      e.user_absent = true;
      // A file the user never had can have no hash; the two fields together would contradict each
      // other.
      if (!user->empty()) return std::nullopt;
    } else {
      // The mode is read back in base 8, so "644" gives 0644 and a digit such as 9 in first place
      // is an error.
      unsigned value = 0;
      if (mode->empty() ||
          std::from_chars(mode->data(), mode->data() + mode->size(), value, 8).ec != std::errc() ||
          value > 07777 || !is_hash(*user)) {
        return std::nullopt;
      }
      e.user_mode = static_cast<mode_t>(value);
      e.user_hash = std::string(*user);
    }
    for (const std::string_view h : split_ended(*ours, ' ')) {
      if (!is_hash(h)) return std::nullopt;
      e.ours.emplace_back(h);
    }
    // Empty is allowed here: it means no merged result is recorded, and `judge_file` then skips
    // that comparison.
    if (!final_hash->empty() && !is_hash(*final_hash)) return std::nullopt;
    e.final_hash = std::string(*final_hash);
    entries.push_back(std::move(e));
  }
  // A manifest cut short by a full disk never reaches its last line.
  if (reader.rest() != MANIFEST_END) return std::nullopt;
  return entries;
}

// The order of the tests settles ties, since one content can match several hashes of an entry. The
// fixers' flag is looked at last, so it only matters for content that no recorded hash explains.
FileVerdict judge_file(const JournalEntry& entry, const std::string& current_hash) {
  if (current_hash.empty()) {
    // No file: the user's state only if the user had none; pondrik never
    // leaves a file it set aside missing.
    if (entry.user_absent) return FileVerdict::Users;
    return entry.fixing ? FileVerdict::FixersWrote : FileVerdict::Foreign;
  }
  // Tested first, so a merged result that happens to equal the user's bytes or an earlier content
  // counts as finished.
  if (!entry.final_hash.empty() && current_hash == entry.final_hash) return FileVerdict::Final;
  // Tested before `ours`: if pondrik once put the same bytes there, the user's content is in place
  // already and needs no restoring.
  if (!entry.user_absent && current_hash == entry.user_hash) return FileVerdict::Users;
  if (std::find(entry.ours.begin(), entry.ours.end(), current_hash) != entry.ours.end()) {
    return FileVerdict::Ours;
  }
  return entry.fixing ? FileVerdict::FixersWrote : FileVerdict::Foreign;
}

Journal::Journal(std::string git_dir)
    : git_dir_(std::move(git_dir)), dir_(join_path(git_dir_, JOURNAL_DIR)) {}

// `index` is the entry's place in the manifest. Reordering the entries would pair a path with
// another file's copy.
std::string Journal::copy_path(std::size_t index) const {
  return join_path(dir_, fmt::format("{}.copy", index));
}

std::string Journal::found_path(std::size_t index) const {
  return join_path(dir_, fmt::format("{}.found", index));
}

std::string Journal::base_path(std::size_t index) const {
  return join_path(dir_, fmt::format("{}.base", index));
}

bool Journal::exists() const {
  return is_directory(dir_);
}

// `copies` is indexed without a check, so it must reach as far as the last entry whose file
// existed; absent entries still take up a slot.
Result<void> Journal::create(const std::vector<JournalEntry>& entries,
                             const std::vector<std::string>& copies) {
  const auto context = [&](Error e) {
    return fail(e.context(fmt::format("cannot write {}", display_path(dir_))));
  };
  // A directory that is already there is used again, not treated as a failure.
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) return context(os_error(errno));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].user_absent) continue;
    // The copy is readable by its owner alone, whatever the mode of the user's file; that mode is
    // kept in the manifest.
    if (auto w = replace_file(copy_path(i), copies[i], 0600, true); !w) return context(w.error());
  }
  // Written after every copy, so in a new directory a manifest on disk means the copies it refers
  // to are there. Stopping earlier leaves a journal that `read` reports as nothing.
  if (auto w = replace_file(join_path(dir_, "manifest"), encode_manifest(entries), 0600, true);
      !w) {
    return context(w.error());
  }
  // The journal directory's own name is an entry in the git directory, and flushing the files
  // inside does not cover it.
  if (auto s = sync_directory(git_dir_); !s) return context(s.error());
  return {};
}

// The copies stay as `create` left them, so `entries` must keep the same files in the same order.
Result<void> Journal::update(const std::vector<JournalEntry>& entries) {
  if (auto w = replace_file(join_path(dir_, "manifest"), encode_manifest(entries), 0600, true);
      !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(dir_))));
  }
  return {};
}

Result<std::optional<std::vector<JournalEntry>>> Journal::read() const {
  const std::string path = join_path(dir_, "manifest");
  auto bytes = read_file(path, std::size_t{1} << 30);
  if (!bytes) return fail(bytes.error().context(fmt::format("cannot read {}", display_path(path))));
  // No manifest is an empty result and not an error, even when `exists` finds the directory.
  if (!*bytes) return std::optional<std::vector<JournalEntry>>();
  auto entries = decode_manifest(**bytes);
  // Damage is an error, so a caller cannot take it for a missing journal and go on.
  if (!entries) return fail(fmt::format("{} is damaged", display_path(path)));
  return entries;
}

Result<void> Journal::remove() {
  const std::string manifest = join_path(dir_, "manifest");
  // A manifest already gone is accepted, so a removal that stopped halfway can be run again.
  if (::unlink(manifest.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("cannot remove {}", display_path(manifest)), errno));
  }
  auto names = list_directory(dir_);
  if (!names) return fail(names.error().context(fmt::format("cannot read {}", display_path(dir_))));
  // Failures are not looked at here: a file that stays behind makes the `rmdir` below fail, and
  // that is reported.
  for (const auto& name : *names) ::unlink(join_path(dir_, name).c_str());
  if (::rmdir(dir_.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("cannot remove {}", display_path(dir_)), errno));
  }
  return {};
}

namespace {

// A name under `<git dir>/pondrik-kept/` (created) for now, free when looked at.
Result<std::string> free_kept_name(const std::string& git_dir) {
  const std::string kept = join_path(git_dir, KEPT_DIR);
  if (::mkdir(kept.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(os_error(fmt::format("cannot create {}", display_path(kept)), errno));
  }
  std::string stamp = format_timestamp(now_unix_seconds());
  std::replace(stamp.begin(), stamp.end(), ':', '-');
  std::string target = join_path(kept, stamp);
  // The first try is the bare stamp, then "-2", "-3" and so on, for several kept in the same
  // second. Another process can still take the name after this check.
  for (int n = 2; ::access(target.c_str(), F_OK) == 0; ++n) {
    target = join_path(kept, fmt::format("{}-{}", stamp, n));
  }
  return target;
}

}  // namespace

Result<std::string> Journal::keep() {
  auto target = free_kept_name(git_dir_);
  if (!target) return fail(target.error());
  // One rename carries the copies and the manifest together, so the journal is never split between
  // two places.
  if (::rename(dir_.c_str(), target->c_str()) != 0) {
    return fail(os_error(fmt::format("cannot move {}", display_path(dir_)), errno));
  }
  if (auto s = sync_directory(git_dir_); !s) return fail(s.error());
  return target;
}

Result<std::string> new_kept_dir(const std::string& git_dir) {
  for (;;) {
    auto target = free_kept_name(git_dir);
    if (!target) return fail(target.error());
    // `mkdir` is what claims the name: it fails with EEXIST if another process made it first, so
    // two callers cannot be given the same directory.
    if (::mkdir(target->c_str(), 0700) == 0) {
      if (auto s = sync_directory(join_path(git_dir, KEPT_DIR)); !s) return fail(s.error());
      return target;
    }
    // Taken since it was looked at: find the next.
    if (errno != EEXIST) {
      return fail(os_error(fmt::format("cannot create {}", display_path(*target)), errno));
    }
  }
}

std::string run_lock_path(const std::string& git_dir) {
  return join_path(git_dir, RUN_LOCK);
}

Result<RunLock> RunLock::acquire(const std::string& git_dir, std::chrono::milliseconds wait) {
  std::string path = run_lock_path(git_dir);
  auto lock = lock_file(path, wait);
  if (!lock) return fail(lock.error());
  // An invalid descriptor without an error means the lock is held elsewhere; real failures have
  // returned just above.
  if (!lock->fd.valid()) {
    // The holder's pid, written in the lock, names who to wait for.
    return fail(
        fmt::format("another pondrik run{} is working in this work tree; wait for it to finish",
                    lock->holder.empty() ? "" : fmt::format(" (process {})", lock->holder)));
  }
  // The descriptor moves into the object, whose destructor releases the lock, so the caller must
  // keep the result for as long as it works.
  return RunLock(std::move(path), std::move(lock->fd));
}

}  // namespace pondrik
