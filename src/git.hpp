#pragma once
// The only place that knows git's command lines.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "error.hpp"
#include "line_merge.hpp"

namespace pondrik {

struct GitOutput {
  std::string stdout_;  // bytes
  std::string stderr_;  // bytes
};

// What one git call is given beyond its arguments.
struct GitCall {
  std::string input;                                     // standard input (bytes); empty: /dev/null
  std::vector<std::pair<std::string, std::string>> env;  // set on top of ours
};

// Runs `git ARGS...` in `cwd` with the program's environment.
Result<GitOutput> run_git(const std::string& cwd, const std::vector<std::string>& args,
                          const GitCall& call = {});

// The bytes of the blob `object`.
Result<std::string> blob_content(const std::string& root, const std::string& object);

// Where git keeps a work tree's data. In a linked worktree or a submodule the
// per-worktree git directory and the common one differ, and `.git` is a file.
struct RepoInfo {
  std::string root;        // top of the work tree
  std::string git_dir;     // per-worktree git directory (absolute)
  std::string common_dir;  // shared git directory (absolute)
  std::string head;        // short name of HEAD; empty before the first commit
};

// One `git rev-parse` for the work tree that contains `start`.
Result<RepoInfo> locate_repo(const std::string& start);

// One staged entry of the index, as git reported it.
struct StagedFile {
  std::string path;         // relative to the root, raw bytes
  std::string mode;         // index mode, e.g. "100644"
  std::string object;       // index object name
  std::string head_object;  // the object in HEAD; empty for a file HEAD does not have
  // The work tree holds something else: other content, or no regular file.
  bool unstaged = false;
};

// Which paths a run looks at: those some step may be given (the Python files
// when no step says otherwise).
using PathFilter = std::function<bool(std::string_view)>;
bool is_python_path(std::string_view path);

struct StagedState {
  // The staged .py and .pyi regular files (added or modified: never symbolic
  // links or submodules), in git's order.
  std::vector<StagedFile> python;
  // Every staged change, of any kind and any file, so the caller can tell
  // whether anything but those files is being committed.
  std::size_t changes = 0;
};

// What is staged, and for the Python files whether the work tree holds their
// staged content. The work tree is judged by its content alone, hashed as
// `git add` would store it, so the cost follows what is staged rather than
// the size of the repository, and a mark that tells git not to look at a
// file changes nothing. `has_head` false: before the first commit, where
// everything in the index is staged.
Result<StagedState> staged_files(const std::string& root, bool has_head,
                                 const PathFilter& wanted = is_python_path);

// The pieces of staged_files, exposed for tests: `git diff-index --cached
// --raw -z`, or `ls-files --stage -z` before the first commit.
StagedState parse_staged_changes(std::string_view raw, const PathFilter& wanted = is_python_path);
StagedState parse_initial_index(std::string_view stage, const PathFilter& wanted = is_python_path);

// Index entries marked --assume-unchanged or --skip-worktree. An entry written
// anew carries no mark, so whoever rewrites one puts its mark back.
struct IndexMarks {
  std::vector<std::string> assume_unchanged;
  std::vector<std::string> skip_worktree;
};
// The marks of `paths` in the index git uses.
Result<IndexMarks> index_marks(const std::string& root, const std::vector<std::string>& paths);
// The marks `git ls-files -v -t -z` reports, for `paths` only.
IndexMarks parse_index_marks(std::string_view tags, const std::vector<std::string>& paths);

// Tracked .py and .pyi files that are regular files in the index and present
// in the work tree, relative to the root, in git's order, as raw bytes: no
// symbolic link, no submodule, each name once even in a merge with conflicts.
Result<std::vector<std::string>> tracked_python_files(const std::string& root,
                                                      const PathFilter& wanted = is_python_path);

// An index entry to write: mode, object and path.
struct IndexEntry {
  std::string mode;
  std::string object;
  std::string path;
};

// Puts the given entries into the index exactly. `index_file`, when given, is
// the index to update instead of the one git would use. Entries that were
// marked --assume-unchanged or --skip-worktree get their mark back.
Result<void> set_index_entries(const std::string& root, const std::vector<IndexEntry>& entries,
                               const std::string& index_file = {},
                               const std::vector<std::string>& assume_unchanged = {},
                               const std::vector<std::string>& skip_worktree = {});

// The object names the work-tree content of `files` (relative to the root)
// gets, through the clean filters and line-ending rules their attributes
// name, in order; with `Store::Yes` the objects are stored too. The index is
// not touched.
enum class Store { No, Yes };
Result<std::vector<std::string>> hash_files(const std::string& root,
                                            const std::vector<std::string>& files,
                                            Store store = Store::Yes);

// The content of each object as a checkout of it at its path would write it,
// with smudge filters and line-ending rules applied. Reads no index, takes no
// lock: safe when the git that runs the hook has already gone.
Result<std::vector<std::string>> worktree_contents(const std::string& root,
                                                   const std::vector<IndexEntry>& entries);

// Stores the bytes of `file` as git stores the work-tree file at `path`
// (relative to the root): through the clean filter and line-ending rules its
// attributes name. Returns the object's name.
Result<std::string> store_as(const std::string& root, const std::string& file,
                             const std::string& path);

// The lines `to` changed from `from` (two files, anywhere), as `git diff
// -U0` finds them; nothing when git sees binary content rather than lines.
Result<std::optional<std::vector<LineChange>>> line_changes(const std::string& root,
                                                            const std::string& from,
                                                            const std::string& to);
// Its reading of git's output, exposed for tests.
std::optional<std::vector<LineChange>> parse_line_changes(std::string_view diff);

// Whether a `git commit` with these arguments (the program's name first)
// records a commit even when it holds no change: `--amend` and
// `--allow-empty`, as git's own option parser reads them.
bool commit_may_be_empty(const std::vector<std::string>& argv);
// The same for the `git commit` whose hook this process is, found among its
// parent processes; false when there is none.
bool running_commit_may_be_empty();

// What a tool that reads the whole work tree sees, as far as git can say:
// every index entry, or nothing when the work tree also holds changes the
// index does not (an unstaged edit, an untracked file), whose bytes a
// fingerprint of the index would not cover.
Result<std::optional<std::string>> clean_tree_entries(const std::string& root);

// What git ignores in the work tree, relative to the root: files, and each
// wholly ignored directory once, ending in '/'.
Result<std::vector<std::string>> ignored_paths(const std::string& root);

// The tracked files named pyproject.toml, at the top and below, relative to
// the root: never a submodule's, nor an untracked or ignored one. With the
// work tree's git directory `git_dir`, an index that holds no such path below
// the top answers without git (the top's is then listed whether tracked or
// not: it is the top's configuration either way).
Result<std::vector<std::string>> tracked_pyprojects(const std::string& root,
                                                    const std::string& git_dir = {});

// Whether the index (GIT_INDEX_FILE when set, as in a hook) may hold a path
// ending in `/name`: false only when its bytes show that none does.
bool index_may_hold_nested(const std::string& root, const std::string& git_dir,
                           std::string_view name);

// Whether a merge is being concluded: its commit has more than one parent, so
// it is never empty even when the tree equals HEAD's.
bool merge_in_progress(const std::string& git_dir);

// The .py and .pyi files among `paths`, taken from `cwd` (in the work tree
// at `root`) as a shell gives them, that are regular files in the work tree;
// relative to the root, each once. A file named is taken tracked or not; a
// directory stands for the tracked files under it. A path outside the
// repository is an error.
Result<std::vector<std::string>> python_files_at(const std::string& root, const std::string& cwd,
                                                 const std::vector<std::string>& paths,
                                                 const PathFilter& wanted = is_python_path);

// The .py and .pyi files that `to` adds or changes since the point where it
// left `from` (a pull request's range), that are regular files in the work
// tree; relative to the root, in byte order.
Result<std::vector<std::string>> changed_python_files(const std::string& root,
                                                      const std::string& from,
                                                      const std::string& to,
                                                      const PathFilter& wanted = is_python_path);

// Which of `files` the work tree holds otherwise than commit `ref` does.
Result<std::vector<std::string>> differing_from(const std::string& root, const std::string& ref,
                                                const std::vector<std::string>& files);

// One line git gives its pre-push hook: "<local ref> <local object> <remote
// ref> <remote object>"; an object of zeros is a ref that does not exist on
// that side.
struct PushedRef {
  std::string local_object;
  std::string remote_object;
};
std::vector<PushedRef> parse_pushed_refs(std::string_view text);

// The ranges (from, to) whose files a push sends: from what the remote has
// to what is pushed; for a new branch, from the parent of its first commit
// that no remote-tracking branch holds. Deletions send nothing.
Result<std::vector<std::pair<std::string, std::string>>> pushed_ranges(const std::string& root,
                                                                       std::string_view text);

}  // namespace pondrik
