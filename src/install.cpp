#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "fd.hpp"
#include "git.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// mkdir -p with 0777 before the umask; returns 0 or the errno of the failure.
int create_dir_all(const std::string& path) {
  if (path.empty() || path == "/") return 0;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == ENOENT) {
    std::string parent = path;
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    const std::size_t slash = parent.rfind('/');
    if (slash != std::string::npos) {
      parent.resize(slash == 0 ? 1 : slash);
      if (const int e = create_dir_all(parent); e != 0) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // Someone else may have made it meanwhile, or it was already there.
  if (is_directory(path)) return 0;
  return err;
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return -1;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<void> write_shim(const std::string& shim) {
  const std::string context = fmt::format("cannot write {}", display_path(shim));
  Fd fd(::open(shim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(context, errno));
  const int err = write_all(fd.get(), HOOK_SHIM);
  if (err > 0) return fail(os_error(context, err));
  if (err < 0) return fail(Error{context, {"failed to write whole buffer"}});
  return {};
}

}  // namespace

Result<void> install_hook(const std::string& root, Output& out) {
  // The root as git reported it, so the line shows the path a user would type.
  const std::string hook_dir = root + "/hooks";
  const std::string shim = hook_dir + "/pre-commit";

  if (const int err = create_dir_all(hook_dir); err != 0) {
    return fail(os_error(fmt::format("cannot create {}", display_path(hook_dir)), err));
  }
  if (auto r = write_shim(shim); !r) return r;
  if (::chmod(shim.c_str(), 0755) != 0) {
    return fail(os_error(fmt::format("cannot make {} executable", display_path(shim)), errno));
  }
  if (auto r = run_git(root, {"config", "core.hooksPath", "hooks"}); !r) return fail(r.error());

  const std::string line =
      fmt::format("installed {} and set core.hooksPath={}\n", display_path(shim), "hooks");
  if (auto r = out.write(line); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));
  return {};
}

}  // namespace pondrik
