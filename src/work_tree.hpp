#pragma once
// What a run does to the work tree around its steps, one kind of run each: a
// commit sets the unstaged changes aside, stages what the fixers rewrote and
// puts the user's bytes back; `run --all-files` changes nothing but names what
// the fixers rewrote.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "git.hpp"
#include "transaction.hpp"

namespace pondrik {

// How the work tree came out of a run that went to its end.
struct Settled {
  // The user's unstaged changes back in place: lines that both they and the
  // fixers changed, and files written by someone else meanwhile.
  PutBack put_back;
  // The commit would hold no change at all: the fixers undid every one.
  bool nothing_left = false;
  // Files the fixers rewrote and the run left as they are: a run that stages
  // nothing names them and fails.
  std::vector<std::string> fixed;
};

// How it came out of a stopped run.
struct Abandoned {
  // Written by someone else meanwhile and left as found.
  std::vector<std::string> changed;
  // Set-aside files a stopped fixer had written: the user's bytes are back.
  std::vector<std::string> found;
  // Where the user's bytes of `changed` and what was found in `found` are kept.
  std::string kept;
  // Files the fixers rewrote and the run left as they are.
  std::vector<std::string> fixed;
  // Files the fixers rewrote that have their content from before the run
  // back, and where what they held is kept, under the same paths.
  std::vector<std::string> fixed_kept;
  std::string fixed_dir;
};

// The pipeline's one way to the work tree, the index and git around the
// steps, so that its tests can run on a fake. Calls come in this order: begin,
// fixers_starting (only when there are fixers), fixers_done, settle; abandon
// in place of any after begin.
class WorkTree {
 public:
  virtual ~WorkTree() = default;
  // How many files the run covers, as the verdict and the timing row count them.
  virtual std::size_t counted() const = 0;
  // Makes the work tree ready for the steps; nothing in it changed before.
  virtual Result<void> begin() = 0;
  // After begin: the files the steps are given, and those of the run that no
  // step can be given.
  virtual const std::vector<std::string>& files() const = 0;
  virtual const std::vector<std::string>& left_out() const = 0;
  // Around the fix phase: fixers_done keeps what the fixers did.
  virtual Result<void> fixers_starting() = 0;
  // The run's store of files read once, for the snapshots to read through.
  virtual void share_reads(FileReader* bytes) { (void)bytes; }
  virtual Result<void> fixers_done() = 0;
  // After fixers_done: the run cannot end in a commit whatever the checks
  // say (a file was saved while the fixers ran), so they do not run.
  virtual bool blocked() const { return false; }
  // After the checks: puts back what begin set aside.
  virtual Result<Settled> settle() = 0;
  // After a stop or a failure: puts back everything as it was before begin.
  virtual Result<Abandoned> abandon() = 0;

  // Before begin: each file the steps will be given, mapped to "mode object"
  // of the content they see, when the run can name it (a commit's staged
  // content); nothing otherwise. Remembered answers are keyed on it.
  virtual std::optional<std::map<std::string, std::string>> contents() const {
    return std::nullopt;
  }
  // Before begin: the files of the run HEAD does not have, when the run
  // knows (a commit's); nothing otherwise.
  virtual std::optional<std::vector<std::string>> added() const { return std::nullopt; }
  // After fixers_done: the files whose content changed, mapped as above.
  virtual std::map<std::string, std::string> restaged() const { return {}; }

  // Before begin: keep what the files hold before the fixers run, so that
  // what they changed can be shown as a diff.
  virtual void keep_contents() {}
  // After fixers_done, for a file the fixers rewrote: what it held before and
  // after them, when the run can tell; nothing otherwise.
  virtual std::optional<std::string> content_before(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }
  virtual std::optional<std::string> content_after(const std::string& path) const {
    (void)path;
    return std::nullopt;
  }

  // Before begin: what the user should know of the files the run was given
  // (lines for standard error), or nothing.
  virtual std::string note() const { return {}; }
};

// Each kind of run covers the files `wanted` takes: those some step may be
// given, the Python files unless the steps say otherwise.

// A commit's: the staged files, exactly as staged. Nothing when none is
// staged.
Result<std::unique_ptr<WorkTree>> open_commit_tree(const RepoInfo& repo,
                                                   const PathFilter& wanted = is_python_path);

// `run --all-files`'s: every tracked Python file, the index never touched.
// Nothing when there is none.
Result<std::unique_ptr<WorkTree>> open_all_files_tree(const RepoInfo& repo,
                                                      const PathFilter& wanted = is_python_path);

// `run --files`'s: the Python files among `paths`, taken from the current
// directory as a shell gives them (from the top of the work tree when the
// current directory is outside it); a directory stands for the files under
// it. A path that is not there is an error. No Python file among them is an
// empty tree that says so.
Result<std::unique_ptr<WorkTree>> open_files_tree(const RepoInfo& repo,
                                                  const std::vector<std::string>& paths,
                                                  const PathFilter& wanted = is_python_path);

// `run --from-ref --to-ref`'s: the Python files `to` added or changed since it
// left `from`, as the work tree holds them (which it says when that differs
// from `to`). Nothing when there is none.
Result<std::unique_ptr<WorkTree>> open_range_tree(const RepoInfo& repo, const std::string& from,
                                                  const std::string& to,
                                                  const PathFilter& wanted = is_python_path);

// git's commit-msg hook's: the message file, for the steps of that stage. A
// fixer may rewrite it; nothing is staged.
Result<std::unique_ptr<WorkTree>> open_message_tree(const RepoInfo& repo,
                                                    const std::string& message_file);

}  // namespace pondrik
