#pragma once
// The bytes of a run's files, read once for everything in pondrik that reads
// them itself: the look for binary files, the built-in fixers and the
// built-in checks. Bytes read earlier are handed out again only while the
// file cannot have changed since: its status is the same, and it was not
// changed so close to the first read that a rewrite could have kept every
// status field (the snapshots' rule, see snapshot.hpp). Anything else is
// read again.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "snapshot.hpp"

namespace pondrik {

class FileBytes final : public FileReader {
 public:
  // Files above `max_file` bytes, or past `max_held` in all, are read each
  // time they are asked for and never held.
  static constexpr std::size_t MAX_FILE = std::size_t{4} << 20;
  static constexpr std::size_t MAX_HELD = std::size_t{64} << 20;

  // `root` is the work tree's top; `clock_file` is stamped once, before the
  // first file is read (empty: our own clock judges).
  FileBytes(std::string root, std::string clock_file)
      : root_(std::move(root)), clock_file_(std::move(clock_file)) {}

  // The bytes of `path` (relative to the root) as the file holds them now,
  // whose status the caller just took as `now`; null when it is no regular
  // file, cannot be read, or is larger than `max_bytes`.
  std::shared_ptr<const std::string> bytes(const std::string& path, const FileState& now,
                                           std::size_t max_bytes = MAX_FILE);
  // The same, looking at the file first.
  std::shared_ptr<const std::string> bytes(const std::string& path,
                                           std::size_t max_bytes = MAX_FILE);
  std::shared_ptr<const std::string> read_bytes(const std::string& file,
                                                const FileState& now) override {
    return bytes(file, now);
  }
  // The bytes last read of `path`, without looking whether the file changed
  // since; null when none are held. For a look that may be a moment late
  // (is the file binary?): whatever acts on the bytes asks `bytes`.
  std::shared_ptr<const std::string> held(const std::string& path);
  // The bytes last read of `path` with the status they were read under, as
  // the run's last look through this store found them; nothing when none
  // are held, or when the file could have been rewritten since without its
  // status moving. Every look through `bytes` refreshes what is held, so a
  // pass that comes right after one (the run's snapshots) need not look
  // again; whatever writes the file looks first.
  struct Seen {
    FileState state;
    std::shared_ptr<const std::string> bytes;
  };
  std::optional<Seen> last_seen(const std::string& path);
  // What pondrik itself just wrote to `path` is not what was read.
  void forget(const std::string& path);

 private:
  struct Held {
    FileState state;
    std::shared_ptr<const std::string> bytes;
  };
  std::string root_;
  std::string clock_file_;
  std::mutex mutex_;
  std::optional<SnapshotTime> first_read_;
  std::unordered_map<std::string, Held> held_;
  std::size_t held_bytes_ = 0;
};

}  // namespace pondrik
