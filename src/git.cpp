#include "git.hpp"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ranges>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "process.hpp"
#include "text.hpp"

namespace pondrik {

namespace {

// Where to look for git. With PATH unset, the system's default search path, as
// the shell uses: searching an empty PATH would mean the working directory, and
// running a `git` file that a repository happens to hold.
std::string git_search_path() {
  if (const char* path = std::getenv("PATH")) return path;
  std::string fallback(256, '\0');
  const std::size_t n = ::confstr(_CS_PATH, fallback.data(), fallback.size());
  if (n == 0 || n > fallback.size()) return "/bin:/usr/bin";
  fallback.resize(n - 1);
  return fallback;
}

}  // namespace

Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args) {
  const std::string shown = fmt::format("{}", fmt::join(args, " "));
  const auto started = std::chrono::steady_clock::now();

  auto program = find_executable(ProgramName{"git"}, SearchPath{git_search_path()}, WorkDir{cwd},
                                 PathEntries::AbsoluteOnly);
  if (!program) return fail(os_error(fmt::format("cannot run `git {}`", shown), program.error()));
  SpawnRequest request;
  request.program = std::move(*program);
  request.argv.reserve(args.size() + 1);
  request.argv.push_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = cwd;

  auto captured = run_captured(request);
  if (spdlog::should_log(spdlog::level::debug)) {
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    spdlog::debug("git {} in {} took {:.1f} ms", shown, display_path(cwd), ms.count());
  }
  if (!captured) return fail(captured.error().context(fmt::format("cannot run `git {}`", shown)));
  if (!decode_wait_status(captured->status).success()) {
    const std::string err = utf8_lossy(captured->err);
    return fail(fmt::format("`git {}` failed: {}", shown, trim_white_space(err)));
  }
  return GitOutput{captured->status, std::move(captured->out), std::move(captured->err)};
}

Result<std::string> repo_root(const std::string& start) {
  auto out = run_git(start, {"rev-parse", "--show-toplevel"});
  if (!out) return fail(out.error());
  const std::string text = utf8_lossy(out->stdout_);
  const std::string_view root = trim_white_space(text);
  if (root.empty()) {
    return fail(fmt::format("git did not report a repository root for {}", display_path(start)));
  }
  return std::string(root);
}

Result<std::vector<std::string>> staged_python_files(const std::string& root) {
  auto out = run_git(
      root, {"diff", "--cached", "--name-only", "-z", "--diff-filter=ACMR", "--", "*.py", "*.pyi"});
  if (!out) return fail(out.error());
  // The names stay the bytes git printed: decoded, a name that is not UTF-8
  // would no longer name the file, for the tools or for `git add`. They are
  // only ever shown through display_path.
  const std::string& text = out->stdout_;
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) files.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return files;
}

Result<std::vector<std::string>> tracked_python_files(const std::string& root) {
  // --stage shows each entry's mode: "<mode> <object> <stage>\t<name>".
  auto out = run_git(root, {"ls-files", "--stage", "-z", "--", "*.py", "*.pyi"});
  if (!out) return fail(out.error());
  std::vector<std::string> files;
  for (const auto part : std::views::split(std::string_view(out->stdout_), '\0')) {
    const std::string_view entry(part.begin(), part.end());
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    // 100644 and 100755 are files; 120000 is a link, 160000 a submodule.
    if (!entry.starts_with("100")) continue;
    const std::string_view name = entry.substr(tab + 1);
    // The stages of one conflicted file come one after the other.
    if (!files.empty() && files.back() == name) continue;
    files.emplace_back(name);
  }
  // A file deleted but not yet staged as such is nothing to look at.
  std::erase_if(files, [&](const std::string& name) {
    struct stat st;
    return ::lstat(join_path(root, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode);
  });
  return files;
}

Result<void> restage(const std::string& root, const std::vector<std::string>& files) {
  std::vector<std::string> args{"add", "--"};
  args.insert(args.end(), files.begin(), files.end());
  auto out = run_git(root, args);
  if (!out) return fail(out.error());
  return {};
}

std::string short_head(const std::string& root) {
  auto out = run_git(root, {"rev-parse", "--short", "HEAD"});
  if (!out) return {};
  const std::string text = utf8_lossy(out->stdout_);
  return std::string(trim_white_space(text));
}

}  // namespace pondrik
