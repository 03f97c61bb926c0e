#include "install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "config.hpp"
#include "files.hpp"
#include "git.hpp"
#include "journal.hpp"
#include "text.hpp"
#include "transaction.hpp"

namespace pondrik {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view SHIM_REL = "hooks/pre-commit";
constexpr std::string_view LOCAL_PRE_COMMIT = "pre-commit.local";

// Heads the lines of .git/info/exclude that install wrote; the lines below it
// that start with `/hooks/` are the links it made.
constexpr std::string_view CARRIED_HEADER =
    "# carried over by `pondrik install --keep-hooks`; `pondrik uninstall` removes them";
constexpr std::string_view CARRIED_PREFIX = "/hooks/";

// Larger than any shim install ever wrote: such a file is not read at all.
constexpr std::size_t MAX_SHIM_BYTES = 4096;

// Where `install --force` keeps the core.hooksPath it replaced, for uninstall.
constexpr std::string_view REPLACED_KEY = "pondrik.replacedHooksPath";

// Whole files only, written aside and renamed over the old one: the user's own
// lines are in .git/info/exclude too, and a failure half-way must never leave
// a file cut short.
Result<void> write_whole(const std::string& path, std::string_view content, mode_t mode) {
  if (auto r = replace_file(path, content, mode); !r) {
    return fail(std::move(r.error()).context(fmt::format("cannot write {}", display_path(path))));
  }
  return {};
}

// A path as a user would type it from the top of the work tree: relative when
// it lies below, absolute otherwise.
std::string shown_from(const std::string& root, const std::string& path) {
  const fs::path rel = fs::path(path).lexically_relative(fs::path(root));
  if (rel.empty() || *rel.begin() == "..") return display_path(path);
  return display_path(rel.string());
}

bool same_place(const std::string& a, const std::string& b) {
  const auto normal = [](const std::string& p) {
    std::string n = fs::path(p).lexically_normal().string();
    while (n.size() > 1 && n.ends_with('/')) n.pop_back();
    return n;
  };
  return normal(a) == normal(b);
}

std::string trimmed(std::string_view bytes) {
  const std::string text = utf8_lossy(bytes);
  return std::string(trim_white_space(text));
}

// The lines git printed, each trimmed.
std::vector<std::string> trimmed_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (const std::string_view line : lines_of(text)) lines.push_back(trimmed(line));
  return lines;
}

// ---- What install finds before it changes anything ----

struct HooksBefore {
  std::string scope;       // where core.hooksPath was set ("local", "global", ...)
  std::string hooks_path;  // its value; empty when unset
  bool ours = false;       // it already names `hooks` at the top of the work tree
  std::string common_dir;  // the git directory all worktrees share
  std::string dir;         // the hooks git ran until now, and stops running
};

Result<HooksBefore> hooks_before(const std::string& root) {
  auto setting =
      run_git(root, {"config", "--show-scope", "--default", "", "--get", "core.hooksPath"});
  if (!setting) return fail(setting.error());
  auto paths = run_git(
      root, {"rev-parse", "--path-format=absolute", "--git-common-dir", "--git-path", "hooks"});
  if (!paths) return fail(paths.error());

  HooksBefore before;
  const std::string line = trimmed(setting->stdout_);
  const std::size_t tab = line.find('\t');
  before.scope = line.substr(0, tab);
  before.hooks_path = tab == std::string::npos ? "" : trimmed(line.substr(tab + 1));
  const auto dirs = trimmed_lines(paths->stdout_);
  if (dirs.size() < 2) {
    return fail(fmt::format("git did not report the hooks directory of {}", display_path(root)));
  }
  before.common_dir = dirs[0];
  before.ours = !before.hooks_path.empty() && same_place(dirs[1], root + "/hooks");
  // Set to `hooks` already, install switched git's own directory off earlier.
  before.dir =
      before.hooks_path.empty() || before.ours ? join_path(before.common_dir, "hooks") : dirs[1];
  return before;
}

// Whether the link at `link` already leads to `target`.
bool links_to(const std::string& link, const std::string& target) {
  std::error_code ec;
  return fs::is_symlink(fs::symlink_status(link, ec)) && fs::equivalent(link, target, ec);
}

// The hooks in `dir` that git ran and that core.hooksPath=hooks stops: executable
// files other than git's samples, other than our own shim, and not already
// linked into `root`/hooks by an earlier --keep-hooks. Sorted by name.
std::vector<std::string> active_hooks(const std::string& root, const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string path = it->path().string();
    if (name.ends_with(".sample") || !has_execute_bit(path)) continue;
    if (auto content = read_file(path, MAX_SHIM_BYTES);
        content && *content && is_pondrik_shim(**content))
      continue;
    if (links_to(join_path(root, "hooks/" + carried_link_name(name)), path) ||
        links_to(join_path(root, "hooks/" + name + ".local"), path)) {
      continue;
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Whether hooks/ is cut out of this sparse checkout. Only cone mode is read:
// there the rule is plain directories, which git itself writes.
Result<bool> outside_sparse_cone(const std::string& root) {
  const auto flag = [&](const char* key) -> Result<bool> {
    auto r = run_git(root, {"config", "--type=bool", "--default", "false", "--get", key});
    if (!r) return fail(r.error());
    return trimmed(r->stdout_) == "true";
  };
  auto sparse = flag("core.sparseCheckout");
  if (!sparse || !*sparse) return sparse;
  auto cone = flag("core.sparseCheckoutCone");
  if (!cone || !*cone) return cone;
  auto list = run_git(root, {"sparse-checkout", "list"});
  if (!list) return fail(list.error());
  return !in_sparse_cone(trimmed_lines(list->stdout_), "hooks");
}

// ---- Carrying hooks over ----

struct Carried {
  std::vector<std::string> kept;     // "{old} as {link}" for each hook linked
  std::vector<std::string> blocked;  // hooks whose link name is taken
};

Result<Carried> carry_over(const std::string& root, const HooksBefore& before,
                           const std::vector<std::string>& names,
                           const std::vector<std::string>& shimmed) {
  Carried carried;
  std::vector<std::string> links;
  const fs::path hook_dir = fs::path(root) / "hooks";
  for (const auto& name : names) {
    const std::string link = carried_link_name(name, shimmed);
    const std::string at = (hook_dir / link).string();
    const std::string target = join_path(before.dir, name);
    const std::string shown_old = shown_from(root, target);
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0) {
      carried.blocked.push_back(
          fmt::format("{} (hooks/{} is already there)", shown_old, display_path(link)));
      continue;
    }
    // Relative, so the link still holds when the clone is moved.
    const std::string relative = fs::path(target).lexically_relative(hook_dir).string();
    if (::symlink(relative.c_str(), at.c_str()) != 0) {
      return fail(
          os_error(fmt::format("cannot link {} to {}", display_path(at), shown_old), errno));
    }
    links.push_back(link);
    carried.kept.push_back(fmt::format("{} as hooks/{}", shown_old, display_path(link)));
  }
  if (links.empty()) return carried;

  const std::string info = join_path(before.common_dir, "info");
  const std::string exclude = join_path(info, "exclude");
  if (auto r = create_directories(info); !r)
    return fail(std::move(r.error()).context(fmt::format("cannot create {}", display_path(info))));
  auto text = read_file(exclude, MAX_CONFIG_FILE_BYTES);
  if (!text)
    return fail(
        std::move(text.error()).context(fmt::format("cannot read {}", display_path(exclude))));
  if (auto r =
          write_whole(exclude, with_carried_links(text->value_or(""), links), new_file_mode(false));
      !r)
    return fail(r.error());
  return carried;
}

// ---- Uninstall ----

// Whether hooks/pre-commit is a shim install wrote, or nothing when there is
// none. Read only when it could be ours: a small regular file.
Result<std::optional<bool>> holds_our_shim(const std::string& shim) {
  struct stat st {};
  if (::lstat(shim.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<bool>();
    return fail(os_error(fmt::format("cannot read {}", display_path(shim)), errno));
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > MAX_SHIM_BYTES) return false;

  auto content = read_plain_file(shim);
  if (!content) {
    return fail(
        std::move(content.error()).context(fmt::format("cannot read {}", display_path(shim))));
  }
  return content->kind == FileContent::Kind::Regular && is_pondrik_shim(content->bytes);
}

// A committed shim stays: deleting it would go into the next `git commit -a`
// and take the hook away from everyone.
// The other hooks' shims go with it when they are ours and not committed.
void remove_stage_shims(const std::string& root) {
  for (const auto hook : STAGE_HOOKS) {
    const std::string rel = fmt::format("hooks/{}", hook);
    const std::string at = join_path(root, rel);
    auto ours = holds_our_shim(at);
    if (!ours || !*ours || !**ours) continue;
    auto tracked = run_git(root, {"ls-files", "--", rel});
    if (!tracked || !tracked->stdout_.empty()) continue;
    ::unlink(at.c_str());
  }
}

Result<ShimFate> remove_our_shim(const std::string& root) {
  remove_stage_shims(root);
  const std::string shim = root + "/" + std::string(SHIM_REL);
  auto ours = holds_our_shim(shim);
  if (!ours) return fail(ours.error());
  if (!*ours) return ShimFate::Absent;
  if (!**ours) return ShimFate::NotOurs;

  auto tracked = run_git(root, {"ls-files", "--", std::string(SHIM_REL)});
  if (!tracked) return fail(tracked.error());
  if (!tracked->stdout_.empty()) return ShimFate::Committed;
  if (::unlink(shim.c_str()) != 0)
    return fail(os_error(fmt::format("cannot remove {}", display_path(shim)), errno));
  return ShimFate::Removed;
}

// Every work tree of the clone, the main one first: they share core.hooksPath,
// so a link left in any of them would only show up in its `git status`.
Result<std::vector<std::string>> work_trees(const std::string& root) {
  auto listed = run_git(root, {"worktree", "list", "--porcelain", "-z"});
  if (!listed) return fail(listed.error());
  std::vector<std::string> trees;
  constexpr std::string_view prefix = "worktree ";
  for (const std::string_view field : split_ended(listed->stdout_, '\0')) {
    if (field.starts_with(prefix)) trees.emplace_back(field.substr(prefix.size()));
  }
  return trees;
}

// Removes the links that install carried over, in every work tree, and their
// record; the hooks they led to never moved, so git finds them again.
Result<std::vector<std::string>> remove_carried_links(const std::string& root) {
  auto common = run_git(root, {"rev-parse", "--path-format=absolute", "--git-common-dir"});
  if (!common) return fail(common.error());
  const std::string exclude = join_path(trimmed(common->stdout_), "info/exclude");
  auto text = read_file(exclude, MAX_CONFIG_FILE_BYTES);
  if (!text)
    return fail(
        std::move(text.error()).context(fmt::format("cannot read {}", display_path(exclude))));
  if (!*text) return std::vector<std::string>{};
  const std::vector<std::string> links = carried_links(**text);
  if (links.empty()) return std::vector<std::string>{};

  auto trees = work_trees(root);
  if (!trees) return fail(trees.error());
  std::vector<std::string> removed;
  for (const auto& tree : *trees) {
    for (const auto& link : links) {
      const std::string at = join_path(tree, "hooks/" + link);
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
      if (::unlink(at.c_str()) != 0)
        return fail(os_error(fmt::format("cannot remove {}", display_path(at)), errno));
      removed.push_back(shown_from(root, at));
    }
  }
  if (auto r = write_whole(exclude, without_carried_links(**text), new_file_mode(false)); !r)
    return fail(r.error());
  return removed;
}

// A local value only: that is where install wrote it. Empty counts as unset.
Result<std::optional<std::string>> local_value(const std::string& root, const std::string& key) {
  auto out = run_git(root, {"config", "--local", "--default", "", "--get", key});
  if (!out) return fail(out.error());
  std::string value = trimmed(out->stdout_);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string joined(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// The hooks the configuration's steps run at, besides pre-commit; none when
// it cannot be read (the commit's own run will say why).
std::vector<std::string> stages_in_use(const std::string& root, const std::string& common_dir) {
  std::vector<std::string> used;
  auto config = load_config(root, common_dir);
  if (!config) return used;
  for (const auto* list : {&config->fix, &config->check}) {
    for (const Step& step : *list) {
      for (const Stage stage : step.stages) {
        const std::string name(stage_name(stage));
        if (std::find(used.begin(), used.end(), name) == used.end()) used.push_back(name);
      }
    }
  }
  return used;
}

}  // namespace

bool is_pre_commit_framework_hook(std::string_view content) {
  // The header its installer writes names the project's site, and the body
  // calls its module; either is enough.
  return content.find("pre-commit.com") != std::string_view::npos ||
         content.find("-m pre_commit") != std::string_view::npos ||
         content.find("hook-impl") != std::string_view::npos;
}

std::string hook_shim(std::string_view hook) {
  std::string shim(HOOK_SHIM);
  if (hook == "pre-commit") return shim;
  const auto swap = [&](std::string_view from, const std::string& to) {
    shim.replace(shim.find(from), from.size(), to);
  };
  swap("hooks/pre-commit.local", fmt::format("hooks/{}.local", hook));
  // git gives commit-msg the message file; pre-push's refs come on stdin.
  swap("exec \"$bin\" run\n",
       hook == "commit-msg"
           ? std::string("exec \"$bin\" run --hook commit-msg --message-file \"$1\"\n")
           : fmt::format("exec \"$bin\" run --hook {}\n", hook));
  return shim;
}

bool is_pondrik_shim(std::string_view content) {
  if (content == HOOK_SHIM) return true;
  for (const auto hook : STAGE_HOOKS) {
    if (content == hook_shim(hook)) return true;
  }
  return std::find(std::begin(EARLIER_HOOK_SHIMS), std::end(EARLIER_HOOK_SHIMS), content) !=
         std::end(EARLIER_HOOK_SHIMS);
}

std::string carried_link_name(std::string_view hook, const std::vector<std::string>& shimmed) {
  if (hook == "pre-commit") return std::string(LOCAL_PRE_COMMIT);
  if (std::find(shimmed.begin(), shimmed.end(), hook) != shimmed.end()) {
    return fmt::format("{}.local", hook);
  }
  return std::string(hook);
}

bool in_sparse_cone(const std::vector<std::string>& cone, std::string_view dir) {
  if (dir.empty()) return true;  // the top's own files are always there
  for (std::string_view listed : cone) {
    while (listed.ends_with('/')) listed.remove_suffix(1);
    if (listed.starts_with('/')) listed.remove_prefix(1);
    if (listed == dir) return true;
    // Below a listed directory everything is there; in a directory above
    // one, the files directly in it are.
    if (dir.starts_with(listed) && dir[listed.size()] == '/') return true;
    if (listed.starts_with(dir) && listed[dir.size()] == '/') return true;
  }
  return false;
}

std::vector<std::string> carried_links(std::string_view exclude) {
  std::vector<std::string> links;
  bool in_block = false;
  for (const auto& line : trimmed_lines(exclude)) {
    if (line == CARRIED_HEADER) {
      in_block = true;
    } else if (in_block && line.starts_with(CARRIED_PREFIX)) {
      links.push_back(line.substr(CARRIED_PREFIX.size()));
    } else {
      in_block = false;
    }
  }
  return links;
}

std::string without_carried_links(std::string_view exclude) {
  std::string rest;
  bool in_block = false;
  for (const std::string_view raw : lines_of(exclude)) {
    const std::string line = trimmed(raw);
    if (line == CARRIED_HEADER) {
      in_block = true;
      continue;
    }
    if (in_block && line.starts_with(CARRIED_PREFIX)) continue;
    in_block = false;
    rest += raw;
    // Every line keeps its own ending: the last may have none.
    if (raw.data() + raw.size() != exclude.data() + exclude.size()) rest += '\n';
  }
  return rest;
}

std::string with_carried_links(std::string_view exclude, const std::vector<std::string>& links) {
  std::vector<std::string> all = carried_links(exclude);
  for (const auto& link : links) {
    if (std::find(all.begin(), all.end(), link) == all.end()) all.push_back(link);
  }
  std::string text = without_carried_links(exclude);
  if (!text.empty() && !text.ends_with('\n')) text += '\n';
  text += CARRIED_HEADER;
  text += '\n';
  for (const auto& link : all) text += fmt::format("{}{}\n", CARRIED_PREFIX, link);
  return text;
}

Result<void> install_hook(const std::string& root, Output& out, const InstallOptions& options) {
  // The root as git reported it, so the line shows the path a user would type.
  const std::string hook_dir = root + "/hooks";
  const std::string shim = hook_dir + "/pre-commit";

  auto before = hooks_before(root);
  if (!before) return fail(before.error());
  const bool replacing = !before->hooks_path.empty() && !before->ours;
  if (replacing && !options.force) {
    const std::string scope =
        before->scope == "local" ? "" : fmt::format(" ({} config)", before->scope);
    return fail(fmt::format(
        "core.hooksPath already points at {}{}, probably another hook manager's: "
        "`pondrik install --force` points it at hooks instead, and `pondrik uninstall` puts it "
        "back",
        display_path(before->hooks_path), scope));
  }
  const std::vector<std::string> active = active_hooks(root, before->dir);
  auto outside_cone = outside_sparse_cone(root);
  if (!outside_cone) return fail(outside_cone.error());

  if (auto r = create_directories(hook_dir); !r) {
    return fail(
        std::move(r.error()).context(fmt::format("cannot create {}", display_path(hook_dir))));
  }
  if (auto r = write_whole(shim, HOOK_SHIM, 0755); !r) return r;
  // Every other hook the steps use gets its shim too (which runs a hook of
  // one's own of that name, carried as <name>.local); a hook with no step
  // would cost each commit a start of pondrik, so it gets none.
  std::vector<std::string> wired;
  const auto used = stages_in_use(root, before->common_dir);
  for (const auto hook : STAGE_HOOKS) {
    if (std::find(used.begin(), used.end(), hook) == used.end()) continue;
    const std::string at = join_path(hook_dir, std::string(hook));
    if (auto existing = read_file(at, MAX_SHIM_BYTES);
        existing && *existing && !is_pondrik_shim(**existing)) {
      write_stderr(fmt::format("pondrik: hooks/{} is not pondrik's; left as it is\n", hook));
      continue;
    }
    if (auto r = write_whole(at, hook_shim(hook), 0755); !r) return r;
    wired.push_back(std::string(hook));
  }
  Carried carried;
  if (options.keep_hooks && !active.empty()) {
    auto r = carry_over(root, *before, active, wired);
    if (!r) return fail(r.error());
    carried = std::move(*r);
  }
  // Only a local value can be put back; a global one comes back by itself
  // once uninstall unsets ours.
  if (replacing && before->scope == "local") {
    if (auto r = run_git(root, {"config", std::string(REPLACED_KEY), before->hooks_path}); !r)
      return fail(r.error());
  }
  if (auto r = run_git(root, {"config", "core.hooksPath", "hooks"}); !r) return fail(r.error());

  std::string text =
      fmt::format("installed {} and set core.hooksPath={}\n", display_path(shim), "hooks");
  if (!wired.empty()) text += fmt::format("also wired: {}\n", joined(wired));
  if (!carried.kept.empty()) text += fmt::format("kept running: {}\n", joined(carried.kept));
  if (auto r = out.write(text); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));

  // Notes, not errors: the hook is installed either way.
  std::vector<std::string> off;
  for (const auto& name : active) {
    const std::string path = join_path(before->dir, name);
    // pre-commit's own hook runs the configuration migrate carries over:
    // keeping it would run every hook twice.
    if (auto content = read_file(path, MAX_CONFIG_FILE_BYTES);
        content && *content && is_pre_commit_framework_hook(**content)) {
      write_stderr(fmt::format(
          "pondrik: {} is pre-commit's own hook; `pondrik migrate` carries its "
          ".pre-commit-config.yaml over to [tool.pondrik], so it no longer needs to run\n",
          shown_from(root, path)));
      continue;
    }
    if (!options.keep_hooks) off.push_back(shown_from(root, path));
  }
  if (!off.empty()) {
    write_stderr(fmt::format(
        "pondrik: git runs hooks from hooks/ only now, so these no longer run: {}\n"
        "  `pondrik install --keep-hooks` links them into hooks/ so they keep running\n",
        joined(off)));
  }
  if (!carried.blocked.empty()) {
    write_stderr(fmt::format("pondrik: not carried over, their place in hooks/ is taken: {}\n",
                             joined(carried.blocked)));
  }
  if (*outside_cone) {
    write_stderr(
        "pondrik: hooks/ is outside this sparse checkout's cone: once the shim is committed, git "
        "leaves it out of the work tree and the hook never runs\n"
        "  add it to the cone: git sparse-checkout add hooks\n");
  }
  return {};
}

std::string uninstall_text(const UninstallReport& report) {
  const bool removed = report.shim == ShimFate::Removed;
  const bool unset = report.hooks_path == "hooks";
  std::string how_to_remove;
  if (report.shim == ShimFate::Committed) {
    how_to_remove = fmt::format(
        "\n  to remove it for everyone: git rm -q {0} && git commit -m 'Remove the pondrik hook' "
        "-- {0}",
        SHIM_REL);
  }

  if (!removed && !unset && report.unlinked.empty()) {
    const std::string shim =
        report.shim == ShimFate::NotOurs     ? fmt::format("{} is not pondrik's shim", SHIM_REL)
        : report.shim == ShimFate::Committed ? fmt::format("{} is committed", SHIM_REL)
                                             : fmt::format("no {}", SHIM_REL);
    const std::string hooks_path = report.hooks_path
                                       ? fmt::format("core.hooksPath is {}", *report.hooks_path)
                                       : std::string("core.hooksPath is not set");
    return fmt::format("nothing to undo: {} and {}{}", shim, hooks_path, how_to_remove);
  }

  std::vector<std::string> parts;
  if (removed) parts.push_back(fmt::format("removed {}", SHIM_REL));
  if (report.shim == ShimFate::Committed)
    parts.push_back(fmt::format("left {} in place: it is committed", SHIM_REL));
  if (report.shim == ShimFate::NotOurs)
    parts.push_back(fmt::format("left {} alone: it is not pondrik's shim", SHIM_REL));
  if (!report.unlinked.empty())
    parts.push_back(fmt::format("removed the links {}", joined(report.unlinked)));
  if (unset && report.restored)
    parts.push_back(fmt::format("set core.hooksPath back to {}", *report.restored));
  if (unset && !report.restored) parts.push_back("unset core.hooksPath");
  if (report.hooks_path && !unset)
    parts.push_back(fmt::format("left core.hooksPath={} alone", *report.hooks_path));
  return fmt::format("{}{}", fmt::join(parts, "; "), how_to_remove);
}

Result<void> uninstall_hook(const std::string& root, Output& out) {
  UninstallReport report;
  auto shim = remove_our_shim(root);
  if (!shim) return fail(shim.error());
  report.shim = *shim;

  auto unlinked = remove_carried_links(root);
  if (!unlinked) return fail(unlinked.error());
  report.unlinked = std::move(*unlinked);

  auto hooks_path = local_value(root, "core.hooksPath");
  if (!hooks_path) return fail(hooks_path.error());
  report.hooks_path = *hooks_path;
  if (report.hooks_path == "hooks") {
    auto replaced = local_value(root, std::string(REPLACED_KEY));
    if (!replaced) return fail(replaced.error());
    if (*replaced) {
      if (auto r = run_git(root, {"config", "core.hooksPath", **replaced}); !r)
        return fail(r.error());
      if (auto r = run_git(root, {"config", "--local", "--unset", std::string(REPLACED_KEY)}); !r)
        return fail(r.error());
      report.restored = *replaced;
    } else if (auto r = run_git(root, {"config", "--local", "--unset", "core.hooksPath"}); !r) {
      return fail(r.error());
    }
  }

  if (auto r = out.write(uninstall_text(report) + "\n"); !r)
    return fail(std::move(r.error()).context("cannot write to stdout"));
  return {};
}

Result<void> uninstall_command(const RepoInfo& repo, Output& out) {
  std::optional<Error> refusal;
  {
    auto lock = RunLock::acquire(repo.git_dir);
    if (!lock) return fail(lock.error());
    auto recovered = recover_journal(repo);
    if (!recovered) {
      if (recovered.error().kind != ErrorKind::Refusal) {
        return fail(recovered.error().context("cannot recover what a stopped run set aside"));
      }
      // The journal is already kept where the text says: nothing is lost by
      // uninstalling first, and the text is then the last thing said.
      refusal = std::move(recovered.error());
    } else if (!recovered->empty()) {
      write_stderr(*recovered);
    }
  }
  if (auto r = uninstall_hook(repo.root, out); !r) return r;
  if (refusal) return fail(std::move(*refusal));
  return {};
}

}  // namespace pondrik
