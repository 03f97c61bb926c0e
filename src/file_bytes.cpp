/*
 * Keeps a mutex-guarded map of file contents by root-relative path, each entry tied to the status
 * it was read under. A lookup answers from the map while that status still matches and is not racy
 * against the first-read stamp; otherwise it drops the entry and reads the file with the mutex
 * released.
 */
#include "file_bytes.hpp"

#include <sys/stat.h>

#include "files.hpp"

namespace pondrik {

std::shared_ptr<const std::string> FileBytes::bytes(const std::string& path,
                                                    std::size_t max_bytes) {
  return bytes(path, status_of(join_path(root_, path)), max_bytes);
}

std::shared_ptr<const std::string> FileBytes::bytes(const std::string& path, const FileState& now,
                                                    std::size_t max_bytes) {
  if (!now.exists || !S_ISREG(now.mode)) return nullptr;
  if (now.size < 0 || static_cast<std::size_t>(now.size) > max_bytes) return nullptr;
  {
    std::lock_guard lock(mutex_);
    // The stamp comes before any file is read: a file changed after it can
    // never pass for one read before.
    if (!first_read_) first_read_ = snapshot_time(clock_file_);
    if (auto found = held_.find(path); found != held_.end()) {
      if (found->second.state.same_status(now) && !is_racy(found->second.state, *first_read_)) {
        return found->second.bytes;
      }
      held_bytes_ -= found->second.bytes->size();
      // Dropped before the new read, so if that fails, held and last_seen find nothing old.
      held_.erase(found);
    }
  }
  auto read = read_plain_file(join_path(root_, path));
  // Checked again on what was read, since the file may have been replaced or grown after its
  // status was taken.
  if (!read || read->kind != FileContent::Kind::Regular || read->bytes.size() > max_bytes) {
    return nullptr;
  }
  auto shared = std::make_shared<const std::string>(std::move(read->bytes));
  // Held under the status seen before the read: a change during it moves
  // the status, and the next ask reads again.
  std::lock_guard lock(mutex_);
  // Nothing is evicted to make room: with 62 MiB held, a 3 MiB file is returned but not kept.
  if (shared->size() <= MAX_FILE && held_bytes_ + shared->size() <= MAX_HELD) {
    // Another thread may have added this path during the unlocked read; its entry then stays, and
    // the size is counted once.
    const auto [it, fresh] = held_.try_emplace(path, Held{now, shared});
    if (fresh) held_bytes_ += shared->size();
  }
  return shared;
}

std::shared_ptr<const std::string> FileBytes::held(const std::string& path) {
  std::lock_guard lock(mutex_);
  const auto found = held_.find(path);
  return found == held_.end() ? nullptr : found->second.bytes;
}

std::optional<FileBytes::Seen> FileBytes::last_seen(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (!first_read_) return std::nullopt;
  const auto found = held_.find(path);
  if (found == held_.end() || is_racy(found->second.state, *first_read_)) return std::nullopt;
  return Seen{found->second.state, found->second.bytes};
}

void FileBytes::forget(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (auto found = held_.find(path); found != held_.end()) {
    // Subtracted before the erase, which invalidates the iterator; callers still sharing the bytes
    // keep them.
    held_bytes_ -= found->second.bytes->size();
    held_.erase(found);
  }
}

}  // namespace pondrik
