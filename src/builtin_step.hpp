#pragma once
// A built-in step, run inside pondrik on files in the work tree: no process
// starts, and what it finds is reported as a tool's output would be, one
// `path:line: message` per line.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "file_bytes.hpp"
#include "housekeeping.hpp"
#include "steps.hpp"

namespace pondrik {

// What the built-ins of one run ask of the repository beyond the files:
// each fact read from git at most once, when a built-in first needs it, and
// shared by the checks that run at once.
class CommitFactsReader {
 public:
  explicit CommitFactsReader(std::string root) : root_(std::move(root)) {}
  // The facts `id` needs, read if not yet; the others as far as read.
  Result<CommitFacts> for_builtin(std::string_view id, const Builtin& builtin);
  // What the run already knows: the files it covers that HEAD does not
  // have, enough for the size check without asking git.
  void preset_added(std::vector<std::string> paths);
  // A file's bytes as the checks see it: read once for all of them, since
  // nothing writes the files while the checks run. `fresh` forgets what was
  // read (the fixers are done and may have changed anything).
  std::shared_ptr<const std::string> checked_content(const std::string& path,
                                                     const std::string& full);
  void fresh();
  // The run's store of files read once, when it has one; the built-ins then
  // read through it.
  void use(FileBytes* bytes) { bytes_ = bytes; }
  FileBytes* file_bytes() const { return bytes_; }

 private:
  Result<void> read_added();
  std::string root_;
  std::mutex mutex_;
  bool branch_read_ = false, merging_read_ = false, paths_read_ = false, added_read_ = false;
  std::optional<std::vector<std::string>> preset_added_;
  std::mutex contents_mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> contents_;
  CommitFacts facts_;
  FileBytes* bytes_ = nullptr;
};

// One built-in step of a batch and the files it is given.
struct BuiltinRun {
  const Step* step;
  const std::vector<std::string>* files;
};

// Runs several built-in steps of one phase in one pass over their files: a
// file is looked at and read once for all of them. In the fix phase the
// fixers apply in the order given, each to what the one before left, and a
// file they changed is written once. One outcome per run, in order, each as
// `run_builtin_step` would give it.
std::vector<StepOutcome> run_builtin_steps(const std::string& root,
                                           const std::vector<BuiltinRun>& runs, Phase phase,
                                           CommitFactsReader& facts);

// Runs `step` (whose `builtin` is set) on `files` below `root`. A fixer
// writes what it fixed back in the fix phase; in the check phase the same
// built-in only reports, since checks never write. Ends like a tool: exit 1
// with its findings as output when it found something it did not fix.
StepOutcome run_builtin_step(const std::string& root, const Step& step,
                             const std::vector<std::string>& files, Phase phase,
                             CommitFactsReader& facts);

}  // namespace pondrik
