#include "snapshot.hpp"

#include <sys/stat.h>

#include <ctime>
#include <functional>
#include <string_view>

#include "files.hpp"

namespace pondrik {
namespace {

std::int64_t nanoseconds(const timespec& ts) {
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Regular files only: reading a FIFO or a device could block or never end.
std::optional<std::uint64_t> content_hash(const std::string& root, const std::string& file,
                                          const FileState& state, FileReader* reader) {
  if (!state.exists || !S_ISREG(state.mode)) return std::nullopt;
  if (reader) {
    if (auto held = reader->read_bytes(file, state)) return std::hash<std::string_view>{}(*held);
  }
  auto content = read_plain_file(join_path(root, file));
  if (!content || content->kind != FileContent::Kind::Regular) return std::nullopt;
  return std::hash<std::string_view>{}(content->bytes);
}

}  // namespace

FileState status_of(const struct stat& st) {
  FileState state;
  state.exists = true;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  state.mode = st.st_mode;
  state.size = st.st_size;
  state.mtime_ns = nanoseconds(st.st_mtim);
  state.ctime_ns = nanoseconds(st.st_ctim);
  return state;
}

FileState status_of(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return {};
  return status_of(st);
}

SnapshotTime snapshot_time(const std::string& clock_file) {
  SnapshotTime taken;
  // The stamp comes before any file is looked at: a file changed after its
  // status was read must not be judged against a later stamp.
  if (!clock_file.empty()) {
    if (auto stamp = stamp_file(clock_file)) {
      taken.stamp = SnapshotTime::Stamp{stamp->dev, nanoseconds(stamp->ctime)};
    }
  }
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  taken.local_ns = nanoseconds(ts);
  return taken;
}

bool FileState::same_status(const FileState& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return dev == other.dev && ino == other.ino && mode == other.mode && size == other.size &&
         mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

bool is_racy(const FileState& state, const SnapshotTime& taken) {
  if (!state.exists) return false;
  // Every change sets the change time, whatever the modification time was set
  // to: below the stamp, a rewrite would give it a value it does not have.
  if (taken.stamp && taken.stamp->dev == state.dev) return state.ctime_ns >= taken.stamp->ctime_ns;
  const std::int64_t since =
      taken.local_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(RACY_WINDOW).count();
  return state.mtime_ns >= since || state.ctime_ns >= since;
}

Snapshot take_snapshot(const std::string& root, const std::vector<std::string>& files,
                       const std::string& clock_file, FileReader* reader) {
  Snapshot snapshot;
  snapshot.root = root;
  snapshot.clock_file = clock_file;
  snapshot.files = files;
  snapshot.taken = snapshot_time(clock_file);
  snapshot.states.reserve(files.size());
  for (const std::string& file : files) {
    const std::string path = join_path(root, file);
    FileState state = status_of(path);
    state.content_hash = content_hash(root, file, state, reader);
    snapshot.states.push_back(state);
  }
  return snapshot;
}

Snapshot snapshot_after(const Snapshot& before, FileReader* reader) {
  Snapshot after;
  after.root = before.root;
  after.clock_file = before.clock_file;
  after.files = before.files;
  after.taken = snapshot_time(before.clock_file);
  after.states.reserve(before.files.size());
  for (std::size_t i = 0; i < before.files.size(); ++i) {
    const std::string path = join_path(before.root, before.files[i]);
    const FileState& then = before.states[i];
    FileState state = status_of(path);
    if (then.content_hash && state.same_status(then) && !is_racy(then, before.taken)) {
      // Its status could not have stayed the same through a rewrite.
      state.content_hash = then.content_hash;
    } else {
      state.content_hash = content_hash(before.root, before.files[i], state, reader);
    }
    after.states.push_back(state);
  }
  return after;
}

std::vector<std::string> changed_between(const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < before.files.size(); ++i) {
    const FileState& then = before.states[i];
    const FileState& now = after.states[i];
    bool differs = then.exists != now.exists || (then.exists && then.mode != now.mode);
    if (!differs && then.exists) {
      // Bytes where both have them; the status alone where one could not be read.
      differs = then.content_hash && now.content_hash ? then.content_hash != now.content_hash
                                                      : !then.same_status(now);
    }
    if (differs) changed.push_back(before.files[i]);
  }
  return changed;
}

std::vector<std::string> changed_files(const Snapshot& snapshot) {
  return changed_between(snapshot, snapshot_after(snapshot));
}

}  // namespace pondrik
