#include "git.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <typeinfo>
#include <unordered_set>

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

// How many bytes of paths a query names one by one, far below the system's
// limit: past it, a look at the whole tree costs no more.
constexpr std::size_t NARROW_QUERY_BYTES = 64 * 1024;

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
  if (!program) return fail(program.error().context(fmt::format("cannot run `git {}`", shown)));
  SpawnRequest request;
  request.program = std::move(*program);
  request.argv.reserve(args.size() + 1);
  request.argv.push_back("git");
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.cwd = cwd;
  request.env = call.env;
  // A git cut short leaves a lock or a half-done job behind: a Ctrl-C at the
  // terminal goes to pondrik, which finishes the git it started first.
  request.shielded = true;
  Fd input;
  if (!call.input.empty()) {
    // In memory, all there before git starts: no thread has to feed a pipe.
    auto fd = memory_file(call.input);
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
  return GitOutput{std::move(captured->out), std::move(captured->err)};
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
  for (const std::string_view line : lines_of(text)) lines.emplace_back(trim_white_space(line));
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

Result<std::vector<std::string>> tracked_python_files(const std::string& root,
                                                      const PathFilter& wanted) {
  // --stage shows each entry's mode: "<mode> <object> <stage>\t<name>". The
  // pathspec narrows what git prints when only Python files are wanted.
  std::vector<std::string> args{"ls-files", "--stage", "-z"};
  if (wanted.target_type() == typeid(&is_python_path)) {
    args.insert(args.end(), {"--", "*.py", "*.pyi"});
  }
  auto out = run_git(root, args);
  if (!out) return fail(out.error());
  std::vector<std::string> files;
  for (const std::string_view entry : split_ended(out->stdout_, '\0')) {
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos) continue;
    // 100644 and 100755 are files; 120000 is a link, 160000 a submodule.
    if (!entry.starts_with("100")) continue;
    const std::string_view name = entry.substr(tab + 1);
    // The stages of one conflicted file come one after the other.
    if (!files.empty() && files.back() == name) continue;
    if (!wanted(name)) continue;
    files.emplace_back(name);
  }
  // A file deleted but not yet staged as such is nothing to look at.
  std::erase_if(files,
                [&](const std::string& name) { return !is_plain_file(join_path(root, name)); });
  return files;
}

bool is_python_path(std::string_view path) {
  return path.ends_with(".py") || path.ends_with(".pyi");
}

namespace {

bool is_regular_mode(std::string_view mode) {
  return mode == "100644" || mode == "100755";
}

// The NUL-ended fields of git's -z output, taken in order; past the end,
// empty ones.
class Fields {
 public:
  explicit Fields(std::string_view text) : fields_(split_ended(text, '\0')) {}
  bool done() const { return next_ >= fields_.size(); }
  std::string_view next() { return done() ? std::string_view() : fields_[next_++]; }

 private:
  std::vector<std::string_view> fields_;
  std::size_t next_ = 0;
};

}  // namespace

StagedState parse_staged_changes(std::string_view raw, const PathFilter& wanted) {
  // ":<old mode> <new mode> <old object> <new object> <status>" then the path.
  StagedState state;
  Fields fields(raw);
  while (!fields.done()) {
    const std::string_view head = fields.next();
    if (head.empty()) continue;
    if (head.front() != ':') continue;
    const std::string_view path = fields.next();
    const std::vector<std::string_view> part = split(head.substr(1), ' ');
    if (part.size() < 5 || part[4].empty()) continue;
    ++state.changes;
    const char status = part[4].front();
    if ((status != 'A' && status != 'M') || !is_regular_mode(part[1]) || !wanted(path)) continue;
    StagedFile file;
    file.path = std::string(path);
    file.mode = std::string(part[1]);
    file.object = std::string(part[3]);
    if (status == 'M') file.head_object = std::string(part[2]);
    state.python.push_back(std::move(file));
  }
  return state;
}

StagedState parse_initial_index(std::string_view stage, const PathFilter& wanted) {
  // "<mode> <object> <stage>\t<path>"
  StagedState state;
  Fields fields(stage);
  while (!fields.done()) {
    const std::string_view entry = fields.next();
    const std::size_t tab = entry.find('\t');
    if (tab == std::string_view::npos || tab < 7) continue;
    const std::string_view path = entry.substr(tab + 1);
    // The stages of one conflicted file come one after the other.
    if (!state.python.empty() && state.python.back().path == path) continue;
    ++state.changes;
    const std::string_view mode = entry.substr(0, 6);
    const std::size_t space = entry.find(' ', 7);
    if (space == std::string_view::npos) continue;
    if (!is_regular_mode(mode) || !wanted(path) || entry.substr(space + 1, 1) != "0") continue;
    StagedFile file;
    file.path = std::string(path);
    file.mode = std::string(mode);
    file.object = std::string(entry.substr(7, space - 7));
    state.python.push_back(std::move(file));
  }
  return state;
}

namespace {

// How many paths a query names one by one at most: git matches every index
// entry against every path named, so past a few, one look at the whole index
// costs less.
constexpr std::size_t NARROW_QUERY_PATHS = 16;

}  // namespace

IndexMarks parse_index_marks(std::string_view tags, const std::vector<std::string>& paths) {
  // "<tag> <path>": S skip-worktree, and a lower-case tag for an
  // assume-unchanged entry (s for both).
  const std::unordered_set<std::string_view> asked(paths.begin(), paths.end());
  IndexMarks marks;
  Fields fields(tags);
  while (!fields.done()) {
    const std::string_view entry = fields.next();
    if (entry.size() < 3 || entry[1] != ' ') continue;
    const char tag = entry[0];
    const std::string_view path = entry.substr(2);
    if (!asked.contains(path)) continue;
    if (tag >= 'a' && tag <= 'z') marks.assume_unchanged.emplace_back(path);
    if (tag == 'S' || tag == 's') marks.skip_worktree.emplace_back(path);
  }
  return marks;
}

Result<IndexMarks> index_marks(const std::string& root, const std::vector<std::string>& paths) {
  if (paths.empty()) return IndexMarks{};
  std::vector<std::string> args{
      "--no-optional-locks", "--literal-pathspecs", "ls-files", "-v", "-t", "-z", "--"};
  if (paths.size() <= NARROW_QUERY_PATHS &&
      split_into_batches(paths, NARROW_QUERY_BYTES).size() == 1) {
    args.insert(args.end(), paths.begin(), paths.end());
  }
  auto tags = run_git(root, args);
  if (!tags) return fail(tags.error());
  return parse_index_marks(tags->stdout_, paths);
}

Result<StagedState> staged_files(const std::string& root, bool has_head, const PathFilter& wanted) {
  // No optional locks: a query inside a commit must not rewrite the index git
  // is about to commit. Files added with --intent-to-add are not staged content.
  auto listed = has_head ? run_git(root, {"--no-optional-locks", "diff-index", "--cached", "--raw",
                                          "-z", "--no-renames", "--ita-invisible-in-index",
                                          "--ignore-submodules=all", "HEAD", "--"})
                         : run_git(root, {"--no-optional-locks", "ls-files", "--stage", "-z"});
  if (!listed) return fail(listed.error());
  // The names stay the bytes git printed: decoded, a name that is not UTF-8
  // would no longer name the file, for the tools or for git. They are only
  // ever shown through display_path.
  StagedState state = has_head ? parse_staged_changes(listed->stdout_, wanted)
                               : parse_initial_index(listed->stdout_, wanted);

  // Hashing the files costs what reading them costs; asking git about the
  // work tree through the index costs a look at every entry under the
  // paths, and a scan of the whole index per path named.
  std::vector<std::string> plain;
  std::vector<StagedFile*> hashed;
  for (auto& f : state.python) {
    if (!is_plain_file(join_path(root, f.path))) {
      f.unstaged = true;
      continue;
    }
    plain.push_back(f.path);
    hashed.push_back(&f);
  }
  if (plain.empty()) return state;
  auto objects = hash_files(root, plain, Store::No);
  if (!objects) {
    // Gone or unreadable since it was looked at: the caller compares such a
    // file with its staged content itself, and finds out which it is.
    spdlog::debug("cannot hash the staged files: {}", objects.error().render());
    for (StagedFile* f : hashed) f->unstaged = true;
    return state;
  }
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    hashed[i]->unstaged = (*objects)[i] != hashed[i]->object;
  }
  return state;
}

Result<void> set_index_entries(const std::string& root, const std::vector<IndexEntry>& entries,
                               const std::string& index_file,
                               const std::vector<std::string>& assume_unchanged,
                               const std::vector<std::string>& skip_worktree) {
  if (entries.empty()) return {};
  std::string info;
  for (const auto& e : entries) {
    info += fmt::format("{} {}\t", e.mode, e.object);
    info += e.path;
    info += '\0';
  }
  auto out = run_git(root, {"update-index", "-z", "--index-info"},
                     {std::move(info), index_env(index_file)});
  if (!out) return fail(out.error());
  // A new entry carries no mark; the user's marks are theirs to keep.
  for (const auto& [flag, files] : {std::pair{"--assume-unchanged", &assume_unchanged},
                                    std::pair{"--skip-worktree", &skip_worktree}}) {
    if (files->empty()) continue;
    auto marked = run_git(root, {"update-index", "-z", flag, "--stdin"},
                          {nul_list(*files), index_env(index_file)});
    if (!marked) return fail(marked.error());
  }
  return {};
}

Result<std::string> blob_content(const std::string& root, const std::string& object) {
  auto out = run_git(root, {"cat-file", "blob", object});
  if (!out) return fail(out.error());
  return std::move(out->stdout_);
}

Result<std::vector<std::string>> hash_files(const std::string& root,
                                            const std::vector<std::string>& files, Store store) {
  std::vector<std::string> objects;
  objects.reserve(files.size());
  std::string list;
  for (const auto& f : files) {
    if (f.find('\n') != std::string::npos) continue;
    list += f;
    list += '\n';
  }
  std::vector<std::string> listed;
  if (!list.empty()) {
    std::vector<std::string> args{"hash-object", "--stdin-paths"};
    if (store == Store::Yes) args.insert(args.begin() + 1, "-w");
    auto out = run_git(root, args, {std::move(list), {}});
    if (!out) return fail(out.error());
    for (const std::string_view line : lines_of(out->stdout_)) {
      if (!line.empty()) listed.emplace_back(line);
    }
  }
  std::size_t next = 0;
  for (const auto& f : files) {
    if (f.find('\n') == std::string::npos) {
      if (next >= listed.size()) return fail("git hash-object answered for fewer files than asked");
      objects.push_back(listed[next++]);
      continue;
    }
    std::vector<std::string> args{"hash-object", "--", f};
    if (store == Store::Yes) args.insert(args.begin() + 1, "-w");
    auto out = run_git(root, args);
    if (!out) return fail(out.error());
    objects.emplace_back(trim_white_space(out->stdout_));
  }
  return objects;
}

Result<std::vector<std::string>> worktree_contents(const std::string& root,
                                                   const std::vector<IndexEntry>& entries) {
  // One call per file: in batch mode git announces the size of the object
  // before its filters ran, so the filtered bytes cannot be told apart.
  std::vector<std::string> contents;
  contents.reserve(entries.size());
  for (const auto& e : entries) {
    auto out = run_git(root, {"cat-file", "--filters", "--path=" + e.path, e.object});
    if (!out) return fail(out.error());
    contents.push_back(std::move(out->stdout_));
  }
  return contents;
}

Result<std::string> store_as(const std::string& root, const std::string& file,
                             const std::string& path) {
  auto out = run_git(root, {"hash-object", "-w", "--path=" + path, "--", file});
  if (!out) return fail(out.error());
  return std::string(trim_white_space(out->stdout_));
}

std::optional<std::vector<LineChange>> parse_line_changes(std::string_view diff) {
  std::vector<LineChange> changes;
  // "-start[,count]": a missing count is one line; with no lines, start is
  // the line after which the other's go.
  const auto range = [](std::string_view text, std::size_t& start, std::size_t& count) {
    const std::size_t comma = text.find(',');
    const std::string_view first = text.substr(0, comma);
    count = 1;
    if (std::from_chars(first.data(), first.data() + first.size(), start).ec != std::errc())
      return false;
    if (comma != std::string_view::npos) {
      const std::string_view second = text.substr(comma + 1);
      if (std::from_chars(second.data(), second.data() + second.size(), count).ec != std::errc())
        return false;
    }
    if (count > 0) {
      if (start == 0) return false;
      --start;
    }
    return true;
  };
  for (const std::string_view line : lines_of(diff)) {
    if (line.starts_with("Binary files ")) return std::nullopt;
    if (!line.starts_with("@@ -")) continue;
    const std::size_t plus = line.find(" +", 4);
    const std::size_t close = line.find(" @@", 4);
    if (plus == std::string_view::npos || close == std::string_view::npos || close < plus) continue;
    LineChange c;
    if (!range(line.substr(4, plus - 4), c.start, c.count) ||
        !range(line.substr(plus + 2, close - plus - 2), c.other_start, c.other_count)) {
      continue;
    }
    changes.push_back(c);
  }
  return changes;
}

Result<std::optional<std::vector<LineChange>>> line_changes(const std::string& root,
                                                            const std::string& from,
                                                            const std::string& to) {
  // Lines as they are: no driver, filter or rename of the user's may stand
  // between the bytes and the comparison.
  const std::vector<std::string> args{"diff",
                                      "--no-index",
                                      "--no-ext-diff",
                                      "--no-textconv",
                                      "--no-color",
                                      "--no-renames",
                                      "--unified=0",
                                      "--",
                                      from,
                                      to};
  const std::string shown = shown_command(args);
  auto captured = capture_git(root, args, {}, shown);
  if (!captured) return fail(captured.error());
  const ExitStatus status = decode_wait_status(captured->status);
  // 0: the same, 1: they differ, which it always says; a file it cannot
  // read is a 1 with nothing said.
  if (status.kind != ExitStatus::Kind::Exited || (status.code != 0 && status.code != 1) ||
      (status.code == 1 && captured->out.empty())) {
    return fail(
        fmt::format("`git {}` failed: {}", shown, trim_white_space(utf8_lossy(captured->err))));
  }
  return parse_line_changes(captured->out);
}

bool commit_may_be_empty(const std::vector<std::string>& argv) {
  // After the subcommand; git's options take their value in the same word
  // (--opt=value, -mvalue) or in the next one.
  static const std::set<std::string_view> long_with_value{
      "--message", "--file",   "--author",  "--date",     "--reuse-message", "--reedit-message",
      "--fixup",   "--squash", "--cleanup", "--template", "--trailer",       "--pathspec-from-file",
      "--gpg-sign"};
  constexpr std::string_view short_with_value = "mFcCt";
  bool amend = false, allow_empty = false;
  std::size_t i = 0;
  while (i < argv.size() && argv[i] != "commit") ++i;
  for (++i; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      // git takes any unambiguous start of a long option's name.
      if (arg.size() >= 4 && std::string_view("--amend").starts_with(arg)) amend = true;
      if (arg.size() >= 7 && std::string_view("--no-amend").starts_with(arg)) amend = false;
      if (arg == "--allow-empty") allow_empty = true;
      if (arg == "--no-allow-empty") allow_empty = false;
      if (long_with_value.contains(arg) && arg != "--gpg-sign") ++i;
      continue;
    }
    if (!arg.starts_with('-')) continue;
    // A cluster of short options: the first that takes a value takes the
    // rest of the word, or the next word.
    for (std::size_t k = 1; k < arg.size(); ++k) {
      if (short_with_value.find(arg[k]) == std::string_view::npos) continue;
      if (k + 1 == arg.size()) ++i;
      break;
    }
  }
  return amend || allow_empty;
}

bool running_commit_may_be_empty() {
  // The hook's shell, or git itself, is a parent; a wrapper may stand between.
  pid_t pid = ::getppid();
  for (int depth = 0; depth < 4 && pid > 1; ++depth) {
    auto cmdline = read_file(fmt::format("/proc/{}/cmdline", pid), 1 << 20);
    if (!cmdline || !*cmdline) return false;
    std::vector<std::string> argv;
    for (const std::string_view arg : split_ended(**cmdline, '\0')) argv.emplace_back(arg);
    if (!argv.empty()) {
      const std::string_view program = argv.front();
      const std::string_view name = program.substr(program.rfind('/') + 1);
      if ((name == "git" || name == "git-commit") &&
          std::find(argv.begin(), argv.end(), "commit") != argv.end()) {
        return commit_may_be_empty(argv);
      }
    }
    auto stat = read_file(fmt::format("/proc/{}/stat", pid), 1 << 16);
    if (!stat || !*stat) return false;
    // "pid (name) state ppid ...": the name may hold anything, even ")".
    const std::size_t paren = (*stat)->rfind(')');
    if (paren == std::string::npos) return false;
    const std::string_view rest = std::string_view(**stat).substr(paren + 1);
    const auto fields = split(trim_white_space(rest), ' ');
    if (fields.size() < 2) return false;
    int parent = 0;
    if (std::from_chars(fields[1].data(), fields[1].data() + fields[1].size(), parent).ec !=
        std::errc()) {
      return false;
    }
    pid = parent;
  }
  return false;
}

Result<std::optional<std::string>> clean_tree_entries(const std::string& root) {
  auto changed = run_git(
      root, {"--no-optional-locks", "diff-files", "--name-only", "-z", "--ignore-submodules=all"});
  if (!changed) return fail(changed.error());
  if (!changed->stdout_.empty()) return std::optional<std::string>();
  auto untracked = run_git(root, {"ls-files", "-z", "--others", "--exclude-standard"});
  if (!untracked) return fail(untracked.error());
  if (!untracked->stdout_.empty()) return std::optional<std::string>();
  auto entries = run_git(root, {"ls-files", "--stage", "-z"});
  if (!entries) return fail(entries.error());
  return std::optional<std::string>(std::move(entries->stdout_));
}

Result<std::vector<std::string>> ignored_paths(const std::string& root) {
  auto out = run_git(root, {"--no-optional-locks", "ls-files", "-z", "--others", "--ignored",
                            "--exclude-standard", "--directory"});
  if (!out) return fail(out.error());
  std::vector<std::string> paths;
  for (const std::string_view p : split_ended(out->stdout_, '\0')) paths.emplace_back(p);
  return paths;
}

bool index_may_hold_nested(const std::string& root, const std::string& git_dir,
                           std::string_view name) {
  if (git_dir.empty()) return true;
  // A split index keeps most entries in a shared file; only an ordinary one
  // holds every path.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(git_dir, ec)) {
    if (entry.path().filename().string().starts_with("sharedindex.")) return true;
  }
  if (ec) return true;
  const char* own = std::getenv("GIT_INDEX_FILE");
  const std::string index = own && *own ? (own[0] == '/' ? std::string(own) : join_path(root, own))
                                        : join_path(git_dir, "index");
  auto bytes = read_file(index, std::size_t{1} << 30);
  if (!bytes || !*bytes) return true;
  const std::string& b = **bytes;
  // Versions 2 and 3 keep each path whole, ended by a NUL; version 4 cuts the
  // prefix it shares with the path before it.
  if (b.size() < 12 || b.compare(0, 4, "DIRC") != 0) return true;
  const auto version = static_cast<unsigned char>(b[7]);
  if (b[4] != 0 || b[5] != 0 || b[6] != 0 || (version != 2 && version != 3)) return true;
  std::string needle = "/";
  needle.append(name);
  needle += '\0';
  return b.find(needle) != std::string::npos;
}

Result<std::vector<std::string>> tracked_pyprojects(const std::string& root,
                                                    const std::string& git_dir) {
  // Most repositories have none below the top: the index says so without a
  // process.
  if (!index_may_hold_nested(root, git_dir, "pyproject.toml")) {
    return std::vector<std::string>{"pyproject.toml"};
  }
  auto out = run_git(root, {"--no-optional-locks", "ls-files", "-z", "--", ":(glob)pyproject.toml",
                            ":(glob)**/pyproject.toml"});
  if (!out) return fail(out.error());
  std::vector<std::string> paths;
  for (const std::string_view p : split_ended(out->stdout_, '\0')) paths.emplace_back(p);
  return paths;
}

bool merge_in_progress(const std::string& git_dir) {
  return ::access(join_path(git_dir, "MERGE_HEAD").c_str(), F_OK) == 0;
}

namespace {

// The wanted files of a NUL-ended list, each once and in byte order, present
// as regular files in the work tree.
std::vector<std::string> present_python_files(const std::string& root, std::string_view listed,
                                              const PathFilter& wanted) {
  std::set<std::string_view> names;
  for (const std::string_view name : split_ended(listed, '\0')) {
    if (wanted(name)) names.insert(name);
  }
  std::vector<std::string> files;
  for (const std::string_view name : names) {
    if (is_plain_file(join_path(root, name))) files.emplace_back(name);
  }
  return files;
}

// A revision git can name a commit by, or an error that says which was not.
Result<void> verify_commit(const std::string& root, const std::string& ref) {
  auto out =
      run_git(root, {"rev-parse", "--verify", "--quiet", "--end-of-options", ref + "^{commit}"});
  if (!out) return fail(fmt::format("{} names no commit", ref));
  return {};
}

}  // namespace

Result<std::vector<std::string>> python_files_at(const std::string& root, const std::string& cwd,
                                                 const std::vector<std::string>& paths,
                                                 const PathFilter& wanted) {
  // A directory stands for the tracked files under it, not for a virtualenv
  // or a build left in it; a file named on its own is taken, tracked or not.
  std::vector<std::string> dirs, named;
  for (const std::string& path : paths) {
    (is_directory(path.starts_with('/') ? path : join_path(cwd, path)) ? dirs : named)
        .push_back(path);
  }
  std::string listed;
  for (auto* group : {&dirs, &named}) {
    if (group->empty()) continue;
    std::vector<std::string> args = {"--literal-pathspecs", "ls-files", "-z", "--full-name",
                                     "--cached"};
    if (group == &named) args.push_back("--others");
    args.push_back("--");
    args.insert(args.end(), group->begin(), group->end());
    auto out = run_git(cwd, args);
    if (!out) return fail(out.error());
    listed += out->stdout_;
  }
  return present_python_files(root, listed, wanted);
}

Result<std::vector<std::string>> changed_python_files(const std::string& root,
                                                      const std::string& from,
                                                      const std::string& to,
                                                      const PathFilter& wanted) {
  for (const std::string& ref : {from, to}) {
    if (auto r = verify_commit(root, ref); !r) return fail(r.error());
  }
  // The three-dot range diffs `to` against its merge base with `from`: what
  // the branch itself changed, not what `from` gained meanwhile.
  auto out = run_git(root, {"diff", "--name-only", "-z", "--no-ext-diff", "--no-textconv",
                            "--diff-filter=ACMR", from + "..." + to, "--"});
  if (!out) return fail(out.error());
  return present_python_files(root, out->stdout_, wanted);
}

Result<std::vector<std::string>> differing_from(const std::string& root, const std::string& ref,
                                                const std::vector<std::string>& files) {
  if (files.empty()) return std::vector<std::string>{};
  std::vector<std::string> args = {"--literal-pathspecs", "diff", "--name-only", "-z",
                                   "--no-ext-diff",       ref,    "--"};
  // A range can add tens of thousands of files: named one by one they would
  // pass the kernel's limit on a command line, so past a few the whole tree
  // is compared and the answer narrowed here.
  const bool named = files.size() <= NARROW_QUERY_PATHS &&
                     split_into_batches(files, NARROW_QUERY_BYTES).size() == 1;
  if (named) args.insert(args.end(), files.begin(), files.end());
  auto out = run_git(root, args);
  if (!out) return fail(out.error());
  const std::unordered_set<std::string_view> asked(files.begin(), files.end());
  std::vector<std::string> differing;
  for (const std::string_view name : split_ended(out->stdout_, '\0')) {
    if (named || asked.contains(name)) differing.emplace_back(name);
  }
  return differing;
}

std::vector<PushedRef> parse_pushed_refs(std::string_view text) {
  std::vector<PushedRef> refs;
  for (const std::string_view line : lines_of(text)) {
    const std::vector<std::string_view> words = split(trim_white_space(line), ' ');
    if (words.size() != 4) continue;
    refs.push_back(PushedRef{std::string(words[1]), std::string(words[3])});
  }
  return refs;
}

Result<std::vector<std::pair<std::string, std::string>>> pushed_ranges(const std::string& root,
                                                                       std::string_view text) {
  const auto zeros = [](std::string_view object) {
    return !object.empty() && object.find_first_not_of('0') == std::string_view::npos;
  };
  const auto known = [&](const std::string& object) {
    return run_git(root,
                   {"rev-parse", "--verify", "--quiet", "--end-of-options", object + "^{commit}"})
        .has_value();
  };
  std::vector<std::pair<std::string, std::string>> ranges;
  for (const PushedRef& ref : parse_pushed_refs(text)) {
    if (zeros(ref.local_object)) continue;  // a deletion sends no file
    if (!zeros(ref.remote_object) && known(ref.remote_object)) {
      ranges.emplace_back(ref.remote_object, ref.local_object);
      continue;
    }
    // A new branch: its own commits are those no remote-tracking branch holds.
    auto listed = run_git(
        root, {"rev-list", "--topo-order", "--reverse", ref.local_object, "--not", "--remotes"});
    if (!listed) return fail(listed.error());
    const auto commits = lines_of(listed->stdout_);
    if (commits.empty() || commits.front().empty()) continue;
    const std::string first(trim_white_space(commits.front()));
    if (known(first + "^")) {
      ranges.emplace_back(first + "^", ref.local_object);
    } else {
      spdlog::debug("{} shares no commit with any remote-tracking branch: no range to check",
                    ref.local_object);
    }
  }
  return ranges;
}

}  // namespace pondrik
