/*
 * Moves unstaged edits out of the work tree and back by way of one patch file. SetAside::create
 * takes the diff, has write_durably put it on disk under a lock, then overwrites the files from
 * the index; put_back applies the patch and removes it. The lock's descriptor travels from
 * write_durably into the SetAside object, and recover_set_aside tests that same lock to tell a
 * live run's patch from an abandoned one.
 */
#include "unstaged.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "text.hpp"

namespace pondrik {
namespace {

// A rename survives a power cut only once the directory holding the name is flushed too; flushing
// the file itself does not cover it.
Result<void> sync_directory(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid() || ::fsync(fd.get()) != 0) return fail(os_error(errno));
  return {};
}

// Only a patch that is whole on disk ever carries the final name: a run killed
// while writing leaves a temporary file that nothing reads.
Result<Fd> write_durably(const std::string& dir, const std::string& path,
                         const std::string& bytes) {
  const std::string temporary = path + ".tmp";
  Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid())
    return fail(os_error(fmt::format("cannot write {}", display_path(temporary)), errno));
  if (auto w = write_all(fd.get(), bytes); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(temporary))));
  }
  // Flushed before the rename, or a crash could leave the final name on a file whose bytes never
  // arrived.
  if (::fsync(fd.get()) != 0) {
    return fail(os_error(fmt::format("cannot write {}", display_path(temporary)), errno));
  }
  // Locked while still under the temporary name, so the patch never appears unlocked to another
  // run. The lock belongs to the open file, not its name, and so survives the rename.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return fail(os_error(fmt::format("cannot lock {}", display_path(temporary)), errno));
  }
  // Replaces any patch already there, so recover_set_aside has to have dealt with an old one
  // first.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(os_error(fmt::format("cannot rename {}", display_path(temporary)), errno));
  }
  if (auto s = sync_directory(dir); !s) {
    return fail(s.error().context(fmt::format("cannot write {}", display_path(path))));
  }
  return fd;
}

std::string patch_path_in(const RepoInfo& repo) {
  return join_path(repo.git_dir, PATCH_NAME);
}

}  // namespace

std::string apply_command(const std::string& patch_path) {
  return fmt::format("git apply --3way '{}'", display_path(patch_path));
}

Result<std::optional<SetAside>> SetAside::create(const RepoInfo& repo,
                                                 const std::vector<std::string>& files) {
  auto patch = unstaged_patch(repo.root, files);
  if (!patch) return fail(patch.error().context("cannot save the unstaged changes"));
  if (patch->empty()) return std::nullopt;
  SetAside aside;
  aside.root_ = repo.root;
  aside.path_ = patch_path_in(repo);
  aside.files_ = files;
  // Must succeed before checkout_from_index runs: from then on the patch is the sole copy of the
  // edits.
  auto fd = write_durably(repo.git_dir, aside.path_, *patch);
  if (!fd) return fail(fd.error().context("cannot save the unstaged changes"));
  aside.lock_ = std::move(*fd);
  if (auto reset = checkout_from_index(repo.root, files); !reset) {
    // The work tree may be half reset: put the changes back before reporting.
    if (auto back = aside.put_back(); !back || !*back) {
      return fail(reset.error().context(
          fmt::format("cannot set aside the unstaged changes; they are kept in {} ({})",
                      display_path(aside.path_), apply_command(aside.path_))));
    }
    return fail(reset.error().context("cannot set aside the unstaged changes"));
  }
  return std::optional<SetAside>(std::move(aside));
}

// An error means the patch could not be tried, false that it did not apply; both leave the file
// and the lock in place.
Result<bool> SetAside::put_back() {
  auto applied = apply_patch(root_, path_);
  if (!applied) return fail(applied.error());
  if (!*applied) return false;
  ::unlink(path_.c_str());
  // Released after the unlink, so no other run can find the patch by name and lock it in between.
  lock_.reset();
  return true;
}

Result<Recovery> recover_set_aside(const RepoInfo& repo) {
  const std::string path = patch_path_in(repo);
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return Recovery{};
    return fail(os_error(fmt::format("cannot read {}", display_path(path)), errno));
  }
  // The kernel drops a dead process's lock, so getting it here means that the run which wrote the
  // patch is gone.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(fmt::format(
          "another pondrik run in this work tree has set aside unstaged changes in {}; wait "
          "for it to finish",
          display_path(path)));
    }
    return fail(os_error(fmt::format("cannot lock {}", display_path(path)), errno));
  }
  auto applied = apply_patch(repo.root, path);
  if (!applied) return fail(applied.error().context("cannot put back the unstaged changes"));
  if (*applied) {
    ::unlink(path.c_str());
    return Recovery{};
  }
  return Recovery{true,
                  fmt::format("pondrik: an interrupted run left unstaged changes set aside in {}\n"
                              "  they no longer apply cleanly to the work tree; apply them with:\n"
                              "  {}\n"
                              "  then resolve any conflicts, delete the patch and commit again\n",
                              display_path(path), apply_command(path))};
}

}  // namespace pondrik
