#pragma once
// What a set of files looked like at one moment, so that afterwards we can
// tell which of them a tool rewrote without asking git.
//
// Content decides: a file counts as changed when its bytes, its type or its
// permission bits differ, never because a tool wrote the same bytes again
// (`sed -i`, a formatter that rewrites every file it is given). The first
// snapshot reads every file; a later one reads only the files whose status
// fields moved (device, inode, type and mode, size, modification or change
// time), and those that were "racy": timestamps come from a coarse clock, so
// a file changed shortly before a snapshot could be rewritten with the same
// size inside the same clock tick and look untouched.
//
// Which files are racy is read off the file system's own clock: a snapshot
// first stamps a file of ours (its change time set to now), and every later
// change on that file system gets a change time at least that stamp, whatever
// the file system's granularity and whoever's clock it keeps (a file server's
// included). A file whose change time is below the stamp can therefore not be
// rewritten without its change time moving. Files on another device, or a
// snapshot that could not stamp, fall back on our own clock and a window wide
// enough for file systems that keep whole seconds only.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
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
  // Of a regular file's bytes; none for anything else, or a file that could
  // not be read.
  std::optional<std::uint64_t> content_hash;

  bool same_status(const FileState& other) const;
};

// When a snapshot was taken.
struct SnapshotTime {
  std::int64_t local_ns = 0;  // our real-time clock
  // The change time the stamped file got, and its device; nothing when no
  // file could be stamped.
  struct Stamp {
    dev_t dev = 0;
    std::int64_t ctime_ns = 0;
  };
  std::optional<Stamp> stamp;
};

// Where a snapshot may take a file's bytes from instead of reading the file
// itself (the run's files read once, see file_bytes.hpp).
class FileReader {
 public:
  virtual ~FileReader() = default;
  // The bytes of `file` (relative to the root) whose status is `now`; null
  // when the reader cannot give them and the caller reads the file itself.
  virtual std::shared_ptr<const std::string> read_bytes(const std::string& file,
                                                        const FileState& now) = 0;
};

// The status of the file at `path` (not following a symbolic link), or of
// one already looked at; `exists` is false when lstat failed.
FileState status_of(const std::string& path);
FileState status_of(const struct stat& st);

// Now, stamped on `clock_file` when one is given and can be stamped (see
// above): files looked at after it can be judged racy or not against it.
SnapshotTime snapshot_time(const std::string& clock_file);

// The window around our own clock, for files the stamp says nothing about.
inline constexpr std::chrono::seconds RACY_WINDOW{2};

// Whether a file in `state` could still be rewritten after a snapshot taken
// at `taken` with every status field staying the same.
bool is_racy(const FileState& state, const SnapshotTime& taken);

struct Snapshot {
  std::string root;
  std::string clock_file;          // stamped by each snapshot; empty: none
  std::vector<std::string> files;  // relative to the root, as given
  std::vector<FileState> states;   // one per file, same order
  SnapshotTime taken;
};

// The state and content of every file in `files` (relative to `root`);
// symbolic links are not followed. `clock_file` is a file of ours on the same
// file system as the files, which the snapshot stamps first (see above);
// empty, or one that cannot be stamped, leaves our own clock alone to judge.
// `reader`, when given, is where the snapshot reads the files through.
Snapshot take_snapshot(const std::string& root, const std::vector<std::string>& files,
                       const std::string& clock_file = {}, FileReader* reader = nullptr);

// The same files now, reading only those that may have changed since
// `before`: it can serve as the `before` of the next comparison.
Snapshot snapshot_after(const Snapshot& before, FileReader* reader = nullptr);

// The files whose content, type or permissions differ between two snapshots
// of the same files, in snapshot order. A file that vanished or appeared
// counts as changed.
std::vector<std::string> changed_between(const Snapshot& before, const Snapshot& after);

// The files whose state differs now from the snapshot, in snapshot order.
std::vector<std::string> changed_files(const Snapshot& snapshot);

}  // namespace pondrik
