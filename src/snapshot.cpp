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

FileState status_of(const std::string& path) {
  struct stat st;
  FileState state;
  if (::lstat(path.c_str(), &st) != 0) return state;
  state.exists = true;
  state.dev = st.st_dev;
  state.ino = st.st_ino;
  state.mode = st.st_mode;
  state.size = st.st_size;
  state.mtime_ns = nanoseconds(st.st_mtim);
  state.ctime_ns = nanoseconds(st.st_ctim);
  return state;
}

// Regular files only: reading a FIFO or a device could block or never end.
std::optional<std::uint64_t> content_hash(const std::string& path, const FileState& state) {
  if (!state.exists || !S_ISREG(state.mode)) return std::nullopt;
  auto content = read_plain_file(path);
  if (!content || content->kind != FileContent::Kind::Regular) return std::nullopt;
  return std::hash<std::string_view>{}(content->bytes);
}

std::int64_t now_ns() {
  timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return nanoseconds(ts);
}

}  // namespace

bool FileState::same_status(const FileState& other) const {
  if (exists != other.exists) return false;
  if (!exists) return true;
  return dev == other.dev && ino == other.ino && mode == other.mode && size == other.size &&
         mtime_ns == other.mtime_ns && ctime_ns == other.ctime_ns;
}

Snapshot take_snapshot(const std::string& root, const std::vector<std::string>& files) {
  Snapshot snapshot;
  snapshot.files = files;
  snapshot.states.reserve(files.size());
  const std::int64_t racy_since =
      now_ns() - std::chrono::duration_cast<std::chrono::nanoseconds>(RACY_WINDOW).count();
  for (const std::string& file : files) {
    const std::string path = join_path(root, file);
    FileState state = status_of(path);
    if (state.exists && state.mtime_ns >= racy_since) {
      state.content_hash = content_hash(path, state);
    }
    snapshot.states.push_back(state);
  }
  return snapshot;
}

std::vector<std::string> changed_files(const std::string& root, const Snapshot& snapshot) {
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < snapshot.files.size(); ++i) {
    const std::string path = join_path(root, snapshot.files[i]);
    const FileState& before = snapshot.states[i];
    const FileState now = status_of(path);
    bool differs = !before.same_status(now);
    if (!differs && before.content_hash) differs = content_hash(path, now) != before.content_hash;
    if (differs) changed.push_back(snapshot.files[i]);
  }
  return changed;
}

}  // namespace pondrik
