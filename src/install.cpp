#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "files.hpp"
#include "git.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

Result<void> write_shim(const std::string& shim) {
  const std::string context = fmt::format("cannot write {}", display_path(shim));
  Fd fd(::open(shim.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(os_error(context, errno));
  if (auto r = write_all(fd.get(), HOOK_SHIM); !r)
    return fail(std::move(r.error()).context(context));
  return {};
}

}  // namespace

Result<void> install_hook(const std::string& root, Output& out) {
  // The root as git reported it, so the line shows the path a user would type.
  const std::string hook_dir = root + "/hooks";
  const std::string shim = hook_dir + "/pre-commit";

  if (auto r = create_directories(hook_dir); !r) {
    return fail(
        std::move(r.error()).context(fmt::format("cannot create {}", display_path(hook_dir))));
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
