#pragma once
// The journal of a run that has set aside files in the work tree: for each
// file, a full copy of the user's bytes and the fingerprints of every content
// pondrik put there, flushed to disk before the work tree is touched. With it
// any run that comes after can tell, file by file and from the bytes alone,
// whether the user's content is in place, whether pondrik's is (and put the
// user's back), or whether someone else has written the file since.
//
// It lives in the per-worktree git directory: `pondrik-journal/` holds the
// copies and, written last, `manifest`. A journal without a manifest belongs
// to a run that never touched the work tree.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace pondrik {

inline constexpr const char* JOURNAL_DIR = "pondrik-journal";
inline constexpr const char* KEPT_DIR = "pondrik-kept";
inline constexpr const char* RUN_LOCK = "pondrik.lock";

struct JournalEntry {
  std::string path;          // relative to the root, raw bytes
  bool user_absent = false;  // the user had no file there
  mode_t user_mode = 0;      // permission bits of the user's file
  std::string user_hash;     // fingerprint of the user's bytes
  // Contents pondrik put in the file (the staged content, what the fixers
  // made of it): finding one of these means the user's bytes go back.
  std::vector<std::string> ours;
  // The merged result pondrik was writing last: finding it means that file
  // is done.
  std::string final_hash;
  // The fixers were running over the file: content none of the above is then
  // most likely what a fixer left when it was stopped.
  bool fixing = false;
};

// The manifest's bytes and back; nothing for anything that is not a whole
// manifest, so a damaged one is never acted on.
std::string encode_manifest(const std::vector<JournalEntry>& entries);
std::optional<std::vector<JournalEntry>> decode_manifest(std::string_view bytes);

// What a file holds compared with its journal entry.
enum class FileVerdict {
  Users,    // the user's bytes (or, for an absent file, no file)
  Ours,     // something pondrik put there: the user's bytes must go back
  Final,    // the merged result: nothing to do
  Foreign,  // none of these: someone wrote it since
  // None of these while the fixers were running: most likely a stopped
  // fixer's work, so the user's bytes go back and what was found is kept.
  FixersWrote,
};
// `current_hash` empty means no regular file is there.
FileVerdict judge_file(const JournalEntry& entry, const std::string& current_hash);

class Journal {
 public:
  explicit Journal(std::string git_dir);

  const std::string& dir() const { return dir_; }
  std::string copy_path(std::size_t index) const;
  // Where content found in a file is kept before the user's bytes go back.
  std::string found_path(std::size_t index) const;
  std::string base_path(std::size_t index) const;

  // Writes the copies (`copies[i]` for entry i; absent entries have none) and
  // then the manifest, each flushed to disk.
  Result<void> create(const std::vector<JournalEntry>& entries,
                      const std::vector<std::string>& copies);
  // Rewrites the manifest alone, durably and atomically.
  Result<void> update(const std::vector<JournalEntry>& entries);
  // The manifest as it is on disk: nothing when there is no journal.
  Result<std::optional<std::vector<JournalEntry>>> read() const;
  bool exists() const;
  // Removes the manifest first (after that no run acts on the journal),
  // then everything else.
  Result<void> remove();
  // Moves the whole journal to `<git dir>/pondrik-kept/<stamp>` for the user
  // to take from; returns where it went.
  Result<std::string> keep();

 private:
  std::string git_dir_;
  std::string dir_;
};

// A new, empty `<git dir>/pondrik-kept/<stamp>` for bytes to keep when there is
// no journal to keep them in.
Result<std::string> new_kept_dir(const std::string& git_dir);

// The run lock's file, there for the whole of a run: a snapshot stamps it to
// read the file system's clock (see snapshot.hpp).
std::string run_lock_path(const std::string& git_dir);

// One run per work tree: held from before the index is read to the end of the
// run, and its file removed at the end. A second run waits up to `wait`, then
// fails naming the process that holds it.
class RunLock {
 public:
  static Result<RunLock> acquire(const std::string& git_dir,
                                 std::chrono::milliseconds wait = std::chrono::seconds(10));

  RunLock(RunLock&& other) noexcept = default;
  RunLock& operator=(RunLock&& other) noexcept {
    if (this != &other) {
      release();
      path_ = std::move(other.path_);
      fd_ = std::move(other.fd_);
    }
    return *this;
  }
  ~RunLock() { release(); }

 private:
  RunLock(std::string path, Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  void release() { unlock_file(path_, fd_); }
  std::string path_;
  Fd fd_;
};

}  // namespace pondrik
