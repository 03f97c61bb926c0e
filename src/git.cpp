#include "git.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ranges>
#include <string_view>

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

// Standard input for git as an anonymous in-memory file: the whole list is
// there before git starts, so no thread has to feed a pipe.
Result<Fd> input_file(std::string_view bytes) {
  Fd fd(::memfd_create("pondrik-git-input", MFD_CLOEXEC));
  if (!fd.valid()) return fail(os_error(errno));
  if (auto w = write_all(fd.get(), bytes); !w) return fail(w.error());
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return fail(os_error(errno));
  return fd;
}

// git's several-line complaint about a lock file another process holds, as one
// line that names the lock; empty when the failure is something else.
std::string lock_held_message(std::string_view err) {
  constexpr std::string_view opening = "Unable to create '";
  constexpr std::string_view closing = "': File exists";
  const std::size_t start = err.find(opening);
  if (start == std::string_view::npos) return {};
  const std::size_t end = err.find(closing, start + opening.size());
  if (end == std::string_view::npos) return {};
  const std::string_view lock = err.substr(start + opening.size(), end - start - opening.size());
  return fmt::format(
      "another git process holds {}; wait for it or remove the lock if none is running",
      display_path(lock));
}

// NUL-terminated paths, as `--stdin -z` and `--pathspec-file-nul` read them.
std::string nul_list(const std::vector<std::string>& files) {
  std::string list;
  for (const auto& f : files) {
    list += f;
    list += '\0';
  }
  return list;
}

std::vector<std::pair<std::string, std::string>> index_env(const std::string& index_file) {
  if (index_file.empty()) return {};
  return {{"GIT_INDEX_FILE", index_file}};
}

// Groups of paths whose total size keeps one argument list far below the
// system's limit, for the commands that only take paths as arguments.
std::vector<std::vector<std::string>> batches(const std::vector<std::string>& files) {
  constexpr std::size_t LIMIT = 64 * 1024;
  std::vector<std::vector<std::string>> out;
  std::size_t used = LIMIT;
  for (const auto& f : files) {
    if (used + f.size() + 1 > LIMIT) {
      out.emplace_back();
      used = 0;
    }
    out.back().push_back(f);
    used += f.size() + 1;
  }
  return out;
}

// The command as shown in messages: a long list of paths is cut short, so an
// error stays one readable line however many files a commit holds.
std::string shown_command(const std::vector<std::string>& args) {
  constexpr std::size_t SHOWN = 16;
  if (args.size() <= SHOWN) return fmt::format("{}", fmt::join(args, " "));
  return fmt::format("{} ... ({} more)", fmt::join(args.begin(), args.begin() + SHOWN, " "),
                     args.size() - SHOWN);
}

}  // namespace

namespace {

// Starts git and collects what it printed, whatever its exit status; failing
// only when git could not be run at all.
Result<Captured> capture_git(const std::string& cwd, const std::vector<std::string>& args,
                             const GitCall& call, const std::string& shown) {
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
  request.env = call.env;
  Fd input;
  if (!call.input.empty()) {
    auto fd = input_file(call.input);
    if (!fd) return fail(fd.error().context(fmt::format("cannot run `git {}`", shown)));
    input = std::move(*fd);
    request.stdin_fd = input.get();
  }

  auto captured = run_captured(request);
  if (spdlog::should_log(spdlog::level::debug)) {
    const auto ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started);
    spdlog::debug("git {} in {} took {:.1f} ms", shown, display_path(cwd), ms.count());
  }
  if (!captured) return fail(captured.error().context(fmt::format("cannot run `git {}`", shown)));
  return captured;
}

}  // namespace

Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args,
                          const GitCall& call) {
  const std::string shown = shown_command(args);
  auto captured = capture_git(cwd, args, call, shown);
  if (!captured) return fail(captured.error());
  if (!decode_wait_status(captured->status).success()) {
    const std::string err = utf8_lossy(captured->err);
    if (std::string lock = lock_held_message(err); !lock.empty()) return fail(lock);
    return fail(fmt::format("`git {}` failed: {}", shown, trim_white_space(err)));
  }
  return GitOutput{captured->status, std::move(captured->out), std::move(captured->err)};
}

Result<RepoInfo> locate_repo(const std::string& start) {
  const std::vector<std::string> args{"rev-parse", "--path-format=absolute", "--show-toplevel",
                                      "--git-dir", "--git-common-dir",       "--short",
                                      "HEAD"};
  auto captured = capture_git(start, args, {}, shown_command(args));
  if (!captured) return fail(captured.error());
  // Before the first commit git prints the three directories and then fails
  // on HEAD alone: that is a repository with no head yet, not an error.
  std::vector<std::string> lines;
  const std::string text = utf8_lossy(captured->out);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    lines.emplace_back(trim_white_space(std::string_view(text).substr(pos, nl - pos)));
    pos = nl + 1;
  }
  const bool ok = decode_wait_status(captured->status).success();
  if (lines.size() < 3 || (ok && lines.size() < 4)) {
    const std::string err = utf8_lossy(captured->err);
    if (!ok) {
      return fail(fmt::format("`git {}` failed: {}", fmt::join(args, " "), trim_white_space(err)));
    }
    return fail(fmt::format("git did not report a repository root for {}", display_path(start)));
  }
  if (lines[0].empty()) {
    return fail(fmt::format("git did not report a repository root for {}", display_path(start)));
  }
  RepoInfo info{lines[0], lines[1], lines[2], ok ? lines[3] : std::string()};
  return info;
}

Result<std::string> repo_root(const std::string& start) {
  auto info = locate_repo(start);
  if (!info) return fail(info.error());
  return std::move(info->root);
}

std::vector<StagedFile> parse_staged_status(std::string_view text) {
  std::vector<StagedFile> files;
  std::size_t pos = 0;
  const auto next_record = [&]() -> std::string_view {
    std::size_t end = text.find('\0', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view record = text.substr(pos, end - pos);
    pos = end + 1;
    return record;
  };
  while (pos < text.size()) {
    const std::string_view record = next_record();
    if (record.size() < 2) continue;
    const char kind = record[0];
    if (kind == '2') next_record();  // the original path of a rename or copy
    if (kind != '1' && kind != '2') continue;
    // "1 XY sub mH mI mW hH hI path" and "2 XY sub mH mI mW hH hI Xscore path"
    const std::size_t fields = kind == '1' ? 8 : 9;
    std::vector<std::string_view> field;
    std::size_t at = 0;
    while (field.size() < fields) {
      const std::size_t space = record.find(' ', at);
      if (space == std::string_view::npos) break;
      field.push_back(record.substr(at, space - at));
      at = space + 1;
    }
    if (field.size() < fields || field[1].size() != 2) continue;
    const std::string_view path = record.substr(at);
    const char x = field[1][0];
    const char y = field[1][1];
    const std::string_view index_mode = field[4];
    const bool staged = x == 'A' || x == 'C' || x == 'M' || x == 'R';
    const bool regular = index_mode == "100644" || index_mode == "100755";
    const bool python = path.ends_with(".py") || path.ends_with(".pyi");
    if (!staged || !regular || field[2] != "N..." || !python) continue;
    files.push_back(
        StagedFile{std::string(path), std::string(index_mode), std::string(field[7]), y != '.'});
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
  std::erase_if(files,
                [&](const std::string& name) { return !is_plain_file(join_path(root, name)); });
  return files;
}

Result<std::vector<StagedFile>> staged_files(const std::string& root) {
  // No optional locks: a status inside a commit must not rewrite the index git
  // is about to commit. Submodules are never handed to tools, so their work
  // trees need not be looked at either.
  auto out = run_git(root, {"--no-optional-locks", "status", "--porcelain=v2", "-z",
                            "--untracked-files=no", "--ignore-submodules=all", "--no-renames"});
  if (!out) return fail(out.error());
  // The names stay the bytes git printed: decoded, a name that is not UTF-8
  // would no longer name the file, for the tools or for git. They are only
  // ever shown through display_path.
  return parse_staged_status(out->stdout_);
}

Result<std::vector<std::string>> staged_python_files(const std::string& root) {
  auto staged = staged_files(root);
  if (!staged) return fail(staged.error());
  std::vector<std::string> names;
  names.reserve(staged->size());
  for (auto& f : *staged) names.push_back(std::move(f.path));
  return names;
}

Result<void> restage(const std::string& root, const std::vector<std::string>& files,
                     const std::string& index_file) {
  auto out =
      run_git(root, {"update-index", "-z", "--stdin"}, {nul_list(files), index_env(index_file)});
  if (!out) return fail(out.error());
  return {};
}

Result<void> restore_index_entries(const std::string& root, const std::vector<StagedFile>& entries,
                                   const std::string& index_file) {
  std::string info;
  for (const auto& e : entries) {
    info += fmt::format("{} {}\t", e.mode, e.object);
    info += e.path;
    info += '\0';
  }
  auto out = run_git(root, {"update-index", "-z", "--index-info"},
                     {std::move(info), index_env(index_file)});
  if (!out) return fail(out.error());
  return {};
}

Result<std::string> unstaged_patch(const std::string& root, const std::vector<std::string>& files) {
  // Plumbing, with every setting that could change the patch's form pinned, so
  // that `git apply` takes it back whatever the user's configuration says.
  std::string patch;
  for (const auto& batch : batches(files)) {
    std::vector<std::string> args{"--literal-pathspecs",
                                  "diff-files",
                                  "-p",
                                  "--binary",
                                  "--full-index",
                                  "--no-color",
                                  "--no-ext-diff",
                                  "--no-textconv",
                                  "--ignore-submodules=all",
                                  "--src-prefix=a/",
                                  "--dst-prefix=b/",
                                  "--"};
    args.insert(args.end(), batch.begin(), batch.end());
    auto out = run_git(root, args);
    if (!out) return fail(out.error());
    patch += out->stdout_;
  }
  return patch;
}

Result<void> checkout_from_index(const std::string& root, const std::vector<std::string>& files) {
  auto out = run_git(root, {"checkout-index", "-f", "-z", "--stdin"}, {nul_list(files), {}});
  if (!out) return fail(out.error());
  return {};
}

Result<bool> apply_patch(const std::string& root, const std::string& patch_path) {
  auto out = run_git(root, {"apply", "--whitespace=nowarn", "--", patch_path});
  if (out) return true;
  // Any refusal means the patch does not fit; only a git that did not run is
  // an error of ours.
  if (out.error().message.starts_with("cannot run")) return fail(out.error());
  spdlog::debug("{}", out.error().render());
  return false;
}

std::string short_head(const std::string& root) {
  auto out = run_git(root, {"rev-parse", "--short", "HEAD"});
  if (!out) return {};
  const std::string text = utf8_lossy(out->stdout_);
  return std::string(trim_white_space(text));
}

}  // namespace pondrik
