#include "install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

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

constexpr std::string_view SHIM_REL = "hooks/pre-commit";

// Reads the shim only when it could be ours: a regular file of the shim's size.
Result<ShimFate> remove_our_shim(const std::string& shim) {
  struct stat st {};
  if (::lstat(shim.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return ShimFate::Absent;
    return fail(os_error(fmt::format("cannot read {}", display_path(shim)), errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != HOOK_SHIM.size())
    return ShimFate::NotOurs;

  const std::string context = fmt::format("cannot read {}", display_path(shim));
  Fd fd(::open(shim.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return fail(os_error(context, errno));
  auto content = read_all(fd.get());
  if (!content) return fail(std::move(content.error()).context(context));
  if (*content != HOOK_SHIM) return ShimFate::NotOurs;

  if (::unlink(shim.c_str()) != 0)
    return fail(os_error(fmt::format("cannot remove {}", display_path(shim)), errno));
  return ShimFate::Removed;
}

// The local value only: that is where install wrote it. Empty counts as unset.
Result<std::optional<std::string>> local_hooks_path(const std::string& root) {
  auto out = run_git(root, {"config", "--local", "--default", "", "--get", "core.hooksPath"});
  if (!out) return fail(out.error());
  const std::string text = utf8_lossy(out->stdout_);
  const std::string_view value = trim_white_space(text);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string uninstall_line(const UninstallReport& report) {
  const bool removed = report.shim == ShimFate::Removed;
  const bool unset = report.hooks_path == "hooks";
  if (removed && unset) return fmt::format("removed {} and unset core.hooksPath", SHIM_REL);

  if (!removed && !unset) {
    const std::string shim = report.shim == ShimFate::NotOurs
                                 ? fmt::format("{} is not pondrik's shim", SHIM_REL)
                                 : fmt::format("no {}", SHIM_REL);
    const std::string hooks_path = report.hooks_path
                                       ? fmt::format("core.hooksPath is {}", *report.hooks_path)
                                       : std::string("core.hooksPath is not set");
    return fmt::format("nothing to undo: {} and {}", shim, hooks_path);
  }

  std::vector<std::string> parts;
  if (removed) parts.push_back(fmt::format("removed {}", SHIM_REL));
  if (report.shim == ShimFate::NotOurs)
    parts.push_back(fmt::format("left {} alone: it is not pondrik's shim", SHIM_REL));
  if (unset) parts.push_back("unset core.hooksPath");
  if (report.hooks_path && !unset)
    parts.push_back(fmt::format("left core.hooksPath={} alone", *report.hooks_path));
  return fmt::format("{}", fmt::join(parts, "; "));
}

Result<void> uninstall_hook(const std::string& root, Output& out) {
  UninstallReport report;
  auto shim = remove_our_shim(root + "/" + std::string(SHIM_REL));
  if (!shim) return fail(shim.error());
  report.shim = *shim;

  auto hooks_path = local_hooks_path(root);
  if (!hooks_path) return fail(hooks_path.error());
  report.hooks_path = *hooks_path;
  if (report.hooks_path == "hooks") {
    if (auto r = run_git(root, {"config", "--local", "--unset", "core.hooksPath"}); !r)
      return fail(r.error());
  }

  if (auto r = out.write(uninstall_line(report) + "\n"); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));
  return {};
}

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
