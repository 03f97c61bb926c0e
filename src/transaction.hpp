#pragma once
// The work-tree transaction of one run: the staged files' unstaged changes are
// set aside so the tools see exactly what will be committed, the fixers'
// rewrites are staged, and the user's bytes come back merged with them.
//
// Every state is recoverable. Before the work tree is touched, a full copy of
// each set-aside file goes into the journal with the fingerprints of what
// pondrik will put there; a work-tree file only ever changes by the rename of
// a whole file; every write first checks that the file still holds what
// pondrik last put there. A run killed at any point leaves a journal that the
// next run settles from the bytes alone.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"
#include "git.hpp"
#include "journal.hpp"
#include "line_merge.hpp"
#include "snapshot.hpp"

namespace pondrik {

// Called at each point of the transaction where a stop could land, with the
// point's name; tests stop the transaction there.
using TransactionSeam = std::function<void(std::string_view point)>;

// Lines (1-based, first and last, in the user's version) where the fixers and
// the user's unstaged changes both changed the same lines.
struct Conflict {
  std::string path;
  std::vector<std::pair<std::size_t, std::size_t>> lines;  // empty: not mergeable by lines
};

// "a.py (lines 4-6), b.py (line 2)".
std::string conflicts_text(const std::vector<Conflict>& conflicts);

// How the run ended for the set-aside files.
struct PutBack {
  // Both changed the same lines: nothing was merged and everything, files and
  // index, is as it was before the run.
  std::vector<Conflict> conflicts;
  // Written by someone else while the run went on (a save that carries the
  // user's unstaged changes): left as found, and their set-aside bytes kept
  // in `kept`.
  std::vector<std::string> changed;
  // Changed by something else (a check that writes) in a way that cannot be
  // merged with the user's changes: the user's bytes are back, and what was
  // found is kept in `kept`.
  std::vector<std::string> found;
  std::string kept;
  // The files whose fixers' version stays staged.
  std::vector<std::string> staged;
};

// Where the index pondrik must update lives, and whether it outlives the run.
struct IndexFiles {
  // The index the hook was handed (GIT_INDEX_FILE), absolute; empty for git's
  // own.
  std::string hook;
  // git's own index: what the hook sees is what stays afterwards. False for
  // the temporary index of `commit -a`, `commit -- path` and the like, which
  // git throws away when the commit does not happen.
  bool persistent = true;
  // A partial commit's real index, which git has locked and will keep: a
  // fixer's rewrite must reach it too. Empty when there is none.
  std::string also;
};
IndexFiles index_files(const RepoInfo& repo);

class Transaction {
 public:
  Transaction(Transaction&&) = default;
  Transaction& operator=(Transaction&&) = default;

  // Sets aside every staged file whose work tree does not hold its staged
  // content (unstaged changes, a file moved away, one git is told not to look
  // at) and puts the staged content in its place.
  static Result<Transaction> begin(const RepoInfo& repo, std::vector<StagedFile> staged,
                                   TransactionSeam seam = {});

  // The files the tools are given, and the staged entries they come from.
  const std::vector<std::string>& files() const { return files_; }
  const std::vector<StagedFile>& staged() const { return staged_; }
  // Staged files the tools cannot be given: a directory or a link stands in
  // the work tree where the staged file belongs.
  const std::vector<std::string>& left_out() const { return left_out_; }

  // Call before the first fixer runs.
  // `bytes`, when given, is the run's store of files read once.
  Result<void> fixers_starting(FileReader* bytes = nullptr);
  // Stages what the fixers rewrote; nothing rewritten costs no git call. A
  // set-aside file that now carries the user's unstaged changes was saved
  // meanwhile, not fixed: it is left out, and the commit cannot go on.
  Result<void> fixers_done();
  // Files saved while the fixers ran; the run ends without the checks.
  const std::vector<std::string>& saved() const { return saved_; }
  // The files the fixers rewrote (after fixers_done), and the objects now
  // staged for them.
  const std::vector<std::string>& rewritten() const { return rewritten_; }
  const std::map<std::string, std::string>& restaged() const { return restaged_; }
  // Whether, after the fixers, the commit would hold no change at all:
  // `changes` staged changes in all, every one of them a Python file that the
  // fixers turned back into what HEAD has, and no merge being concluded.
  bool nothing_left(std::size_t changes) const;

  // Puts the user's bytes back, merged with the fixers' rewrite.
  Result<PutBack> finish();
  // Puts everything back as it was before the run: the work tree always, the
  // index only when it outlives the run. Returns the files left alone because
  // someone else wrote them meanwhile (their bytes kept, see kept()).
  Result<std::vector<std::string>> abort();
  const std::string& kept() const { return kept_; }
  // Where the user's set-aside bytes are while the run is not over; empty
  // when nothing is set aside.
  std::string journal_dir() const { return journal_ ? journal_->dir() : std::string(); }
  // Set-aside files a stopped fixer had written: the user's bytes are back,
  // and what the fixer left is kept too.
  const std::vector<std::string>& found() const { return found_; }
  // Files staged whole that a fixer had rewritten: their staged content is
  // back, and what the fixer left (with anything saved meanwhile) is kept in
  // `fixed_dir()`, under the same paths.
  const std::vector<std::string>& fixed_kept() const { return fixed_kept_; }
  std::string fixed_dir() const;

 private:
  Transaction() = default;
  void at(std::string_view point) const {
    if (seam_) seam_(point);
  }
  Result<void> write_users(std::size_t i);
  // The user's bytes of entry i as a checkout would write them.
  Result<const std::string*> users_form(std::size_t i);
  // The user's changes to the staged content and the changes `other` made to
  // it, side by side; nothing when they are not lines.
  struct Versions;
  Result<std::optional<Versions>> versions(std::size_t i, const std::string& other);
  // Whether `other` (in entry i's file) carries the user's unstaged changes.
  Result<bool> carries_users(std::size_t i, const std::string& other);
  // The user's bytes of entry i with what `other` changed of the staged
  // content, in the user's form; or the conflict.
  Result<std::variant<std::string, Conflict>> merged_with_users(std::size_t i,
                                                                const std::string& other);
  std::string scratch_path(std::size_t i, std::string_view what) const;
  // Keeps what a file staged whole holds before its staged content goes back.
  Result<void> keep_fixed(const std::string& path, const std::string& bytes);
  Result<void> settle_journal(const std::vector<std::string>& foreign);
  Result<void> restore_index();

  RepoInfo repo_;
  IndexFiles index_;
  std::vector<StagedFile> staged_;
  std::vector<std::string> files_;
  std::vector<std::string> left_out_;
  TransactionSeam seam_;

  std::optional<Journal> journal_;
  std::vector<JournalEntry> entries_;
  std::vector<std::string> staged_form_;           // per entry: the staged content as written
  std::vector<std::string> copies_;                // per entry: the user's bytes
  std::vector<std::size_t> entry_staged_;          // per entry: its place in staged_
  std::vector<std::optional<std::string>> forms_;  // per entry: users_form, once asked
  // Per entry: the user's changes in checkout form, once asked; nothing
  // inside when they are not lines.
  std::vector<std::optional<std::optional<std::vector<LineChange>>>> users_changes_;

  std::optional<Snapshot> snapshot_;
  bool fixers_seen_ = false;
  std::vector<std::string> rewritten_;
  std::map<std::string, std::string> fixed_hash_;  // path -> fingerprint after the fixers
  std::map<std::string, std::string> restaged_;    // path -> object now staged
  IndexMarks marks_;                               // of the restaged entries
  bool index_written_ = false;
  std::string kept_;
  std::vector<std::string> found_;
  std::vector<std::string> saved_;
  std::vector<std::string> fixed_kept_;
  std::string fixed_dir_;  // a kept directory of its own when there is no journal
};

// The note for set-aside files a stopped fixer had rewritten.
std::string found_text(const std::vector<std::string>& files, const std::string& kept);

// Settles a journal a stopped run left behind: a file that already holds the
// user's bytes is done, one that holds what pondrik put there gets the user's
// bytes back, and one that someone else wrote since is left alone with the
// user's bytes kept and a command that puts them back. Returns a note of what
// it did, empty when there was nothing to do; a journal the user must settle
// (one that cannot be read, a file written since) is a refusal that says what
// happened and the commands to run.
Result<std::string> recover_journal(const RepoInfo& repo);

// A path quoted for a POSIX shell.
std::string shell_quote(std::string_view text);

}  // namespace pondrik
