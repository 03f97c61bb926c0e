#pragma once
// What a set of files looked like before a tool ran, so that afterwards we can
// tell which of them the tool rewrote without asking git.
//
// A file counts as changed when any of its status fields moved: device, inode,
// type and mode, size, modification or change time (nanoseconds). Timestamps
// come from a coarse kernel clock, so a file written shortly before the
// snapshot could be rewritten with the same size inside the same clock tick
// and look untouched. Those "racy" files (modified within RACY_WINDOW of the
// snapshot) also have their content hashed, and compared when the status fields
// alone say nothing changed.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pondrik {

struct FileState {
  bool exists = false;  // false when lstat failed
  dev_t dev = 0;
  ino_t ino = 0;
  mode_t mode = 0;
  off_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::optional<std::uint64_t> content_hash;  // only for racy files

  bool same_status(const FileState& other) const;
};

struct Snapshot {
  std::vector<std::string> files;  // relative to the root, as given
  std::vector<FileState> states;   // one per file, same order
};

// Wide enough for file systems that keep whole seconds only.
inline constexpr std::chrono::seconds RACY_WINDOW{2};

// The state of every file in `files` (relative to `root`); symbolic links are
// not followed.
Snapshot take_snapshot(const std::string& root, const std::vector<std::string>& files);

// The files whose state differs from the snapshot, in snapshot order. A file
// that vanished or appeared counts as changed.
std::vector<std::string> changed_files(const std::string& root, const Snapshot& snapshot);

}  // namespace pondrik
