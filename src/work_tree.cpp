/*
 * Decides which files a run works on and wraps them in a tree that the run drives through begin,
 * the fixers and then settle or abandon. One kind hands the staged files to a Transaction, which
 * sets the unstaged changes aside and restores them; the other works on the files in place and
 * finds what was rewritten by comparing with a snapshot taken at begin. Each opener lists the
 * files for one way of running. Some return a null tree, without an error, when there is nothing
 * to do. A caller that wants contents for a diff must call keep_contents() before begin(), because
 * begin() either gives the staged list away or does the reading itself.
 */
#include "work_tree.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <typeinfo>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "journal.hpp"
#include "snapshot.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

// Tools see exactly what will be committed: the unstaged changes are set
// aside through the checks and put back at the end.
class CommitTree final : public WorkTree {
 public:
  // The count is taken here because begin() moves the Python list out of staged_. It reads
  // staged_, not the moved-from parameter, which works because staged_ is declared before counted_
  // and so is initialised first.
  CommitTree(RepoInfo repo, StagedState staged)
      : repo_(std::move(repo)), staged_(std::move(staged)), counted_(staged_.python.size()) {}

  std::size_t counted() const override { return counted_; }
  // A file with no object in HEAD is new in this commit. The answer comes from the staged list, so
  // it has to be asked for before begin() gives that list to the transaction.
  std::optional<std::vector<std::string>> added() const override {
    std::vector<std::string> paths;
    for (const auto& f : staged_.python) {
      if (f.head_object.empty()) paths.push_back(f.path);
    }
    return paths;
  }

  // tx_ is filled only on success. The methods below dereference it unchecked, so none of those
  // may be called before begin() has succeeded.
  Result<void> begin() override {
    auto begun = Transaction::begin(repo_, std::move(staged_.python));
    if (!begun) return fail(begun.error());
    tx_.emplace(std::move(*begun));
    return {};
  }

  const std::vector<std::string>& files() const override { return tx_->files(); }
  const std::vector<std::string>& left_out() const override { return tx_->left_out(); }

  // The reader is borrowed, not owned. It has to be set before fixers_starting(), which passes it
  // to the transaction; without this call a null pointer is passed.
  void share_reads(FileReader* bytes) override { bytes_ = bytes; }
  Result<void> fixers_starting() override {
    if (auto r = tx_->fixers_starting(bytes_); !r) {
      return fail(r.error().context("cannot set aside the unstaged changes"));
    }
    return {};
  }

  Result<void> fixers_done() override {
    if (auto r = tx_->fixers_done(); !r) {
      return fail(r.error().context("cannot re-stage the files the fixers rewrote"));
    }
    return {};
  }

  bool blocked() const override { return !tx_->saved().empty(); }

  // staged_.changes is still whole here, since begin() moves only the Python list. Whether
  // anything is left to commit is worked out before finish() puts the unstaged changes back.
  Result<Settled> settle() override {
    Settled settled;
    // `--amend` and `--allow-empty` record such a commit on purpose.
    settled.nothing_left = tx_->nothing_left(staged_.changes) && !running_commit_may_be_empty();
    auto back = tx_->finish();
    if (!back) return fail(kept_note(back.error(), "cannot put back the unstaged changes"));
    settled.put_back = std::move(*back);
    return settled;
  }

  // The result is filled by position, so this list must follow the order in which Abandoned
  // declares its fields; the fourth is left empty. The transaction stays in tx_ after abort()
  // because its findings are still read from it.
  Result<Abandoned> abandon() override {
    auto left = tx_->abort();
    if (!left) return fail(kept_note(left.error(), "the work tree is not restored"));
    return Abandoned{std::move(*left),  tx_->found(),    tx_->kept(), {},
                     tx_->fixed_kept(), tx_->fixed_dir()};
  }

  // Maps each path to its mode and object joined by a space, the same form restaged() gives, so
  // the two can be compared entry by entry. It reads the staged list and so belongs before
  // begin().
  std::optional<std::map<std::string, std::string>> contents() const override {
    std::map<std::string, std::string> objects;
    for (const auto& f : staged_.python) objects.emplace(f.path, f.mode + " " + f.object);
    return objects;
  }

  // A commit's fixers work on the staged content and their work is staged:
  // both sides are blobs, whatever the work tree holds besides.
  void keep_contents() override {
    // The staged list goes to the transaction at begin.
    for (const auto& f : staged_.python) staged_objects_.emplace(f.path, f.object);
  }
  // Gives nothing when keep_contents() was not called, when the path was not staged, or when the
  // blob cannot be read. A read error is not reported: the file merely has no earlier content to
  // show.
  std::optional<std::string> content_before(const std::string& path) const override {
    const auto found = staged_objects_.find(path);
    if (found == staged_objects_.end()) return std::nullopt;
    auto bytes = blob_content(repo_.root, found->second);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  // Only files staged again after the fixers have an entry here; for one they left alone the
  // result is empty, not its unchanged content.
  std::optional<std::string> content_after(const std::string& path) const override {
    for (const auto& [restaged, object] : tx_->restaged()) {
      if (restaged != path) continue;
      auto bytes = blob_content(repo_.root, object);
      if (!bytes) return std::nullopt;
      return std::move(*bytes);
    }
    return std::nullopt;
  }

  // The transaction's restaged list holds only paths and new objects, so the mode is looked up in
  // its staged list. A path missing from that list is dropped.
  std::map<std::string, std::string> restaged() const override {
    std::map<std::string, std::string> now;
    const auto& staged = tx_->staged();
    for (const auto& [path, object] : tx_->restaged()) {
      const auto found = std::find_if(staged.begin(), staged.end(),
                                      [&](const StagedFile& f) { return f.path == path; });
      if (found != staged.end()) now.emplace(path, found->mode + " " + object);
    }
    return now;
  }

 private:
  RepoInfo repo_;
  StagedState staged_;  // the Python files go to the transaction
  std::size_t counted_;
  // Empty until begin() succeeds.
  std::optional<Transaction> tx_;
  FileReader* bytes_ = nullptr;
  std::map<std::string, std::string> staged_objects_;  // path to object, when kept

  // When the work tree cannot be put back, the error says where the user's
  // bytes are.
  Error kept_note(const Error& cause, std::string context) const {
    // The directory is named only if it exists at this moment, so the message never sends the user
    // to a place that is not there. The cause is kept in either case.
    const std::string dir = tx_->journal_dir();
    if (!dir.empty() && is_directory(dir)) {
      context += fmt::format(
          " (your unstaged changes are kept in {}; the next commit or `pondrik run` puts them "
          "back)",
          display_path(dir));
    }
    return cause.context(std::move(context));
  }
};

// The fixers write the work tree and nothing puts it back: what they rewrote
// is named instead, so that CI catches unformatted code.
class ListedTree final : public WorkTree {
 public:
  ListedTree(std::string root, std::string clock_file, std::vector<std::string> files,
             std::string note = {})
      : root_(std::move(root)),
        clock_file_(std::move(clock_file)),
        files_(std::move(files)),
        note_(std::move(note)) {}

  std::string note() const override { return note_; }

  std::size_t counted() const override { return files_.size(); }

  Result<void> begin() override {
    // What the files hold before the fixers run, to name those they rewrite.
    before_ = take_snapshot(root_, files_, clock_file_, bytes_);
    if (keep_) {
      // Bounded, so that a whole-tree run over a huge repository cannot take
      // all memory for a diff: past the bound a file has no diff.
      std::size_t kept = 0;
      // The limit for each read is what remains of the shared bound: after 200 MiB kept, the next
      // file may take 56 MiB. A file that yields no bytes is skipped and spends nothing, so a
      // later, smaller one can still be kept. Stopping at the bound also keeps the unsigned
      // subtraction from being asked for more.
      for (const auto& f : files_) {
        auto bytes = read_file(join_path(root_, f), MAX_KEPT_BYTES - kept);
        if (!bytes || !*bytes) continue;
        kept += (*bytes)->size();
        contents_.emplace(f, std::move(**bytes));
        if (kept >= MAX_KEPT_BYTES) break;
      }
    }
    return {};
  }

  // Only sets a flag; the reading happens in begin(), so a later call has no effect.
  void keep_contents() override { keep_ = true; }
  std::optional<std::string> content_before(const std::string& path) const override {
    const auto found = contents_.find(path);
    if (found == contents_.end()) return std::nullopt;
    return found->second;
  }
  // Reads the work tree at the time of the call, so it also shows what a check changed after the
  // fixers. The bound applies to each file here, not to their sum.
  std::optional<std::string> content_after(const std::string& path) const override {
    auto bytes = read_file(join_path(root_, path), MAX_KEPT_BYTES);
    if (!bytes || !*bytes) return std::nullopt;
    return std::move(**bytes);
  }

  const std::vector<std::string>& files() const override { return files_; }
  const std::vector<std::string>& left_out() const override { return none_; }
  void share_reads(FileReader* bytes) override { bytes_ = bytes; }
  Result<void> fixers_starting() override { return {}; }
  Result<void> fixers_done() override {
    // What changes from here on is a check's doing, not the fixers'.
    fixed_ = changed_files(before_);
    return {};
  }

  // Reports the list frozen by fixers_done(); it is empty if that was never called.
  Result<Settled> settle() override {
    Settled settled;
    settled.fixed = fixed_;
    return settled;
  }

  // Compares with the snapshot afresh instead of using fixed_, since a run can be abandoned before
  // fixers_done() has filled it.
  Result<Abandoned> abandon() override {
    Abandoned abandoned;
    abandoned.fixed = changed_files(before_);
    return abandoned;
  }

 private:
  std::string root_;
  std::string clock_file_;
  FileReader* bytes_ = nullptr;
  std::vector<std::string> files_;
  // Stays empty: left_out() returns a reference and needs an object that outlives the call.
  std::vector<std::string> none_;
  std::string note_;
  Snapshot before_;
  std::vector<std::string> fixed_;
  // 256 MiB, that is 268435456 bytes.
  static constexpr std::size_t MAX_KEPT_BYTES = std::size_t{256} << 20;
  bool keep_ = false;
  std::map<std::string, std::string> contents_;
};

}  // namespace

// A null tree is a success that means nothing to do, so callers must test the pointer as well as
// the result. An empty repo.head, a repository with no commit yet, is passed on to staged_files as
// false.
Result<std::unique_ptr<WorkTree>> open_commit_tree(const RepoInfo& repo, const PathFilter& wanted) {
  auto staged = staged_files(repo.root, !repo.head.empty(), wanted);
  if (!staged) return fail(staged.error());
  if (staged->python.empty()) {
    spdlog::debug("no staged file for any step; nothing to do");
    return nullptr;
  }
  return std::make_unique<CommitTree>(repo, std::move(*staged));
}

Result<std::unique_ptr<WorkTree>> open_all_files_tree(const RepoInfo& repo,
                                                      const PathFilter& wanted) {
  auto files = tracked_python_files(repo.root, wanted);
  if (!files) return fail(files.error());
  if (files->empty()) {
    spdlog::debug("no tracked file for any step; nothing to do");
    return nullptr;
  }
  // The run lock's path also serves as the clock file that begin() gives to take_snapshot.
  return std::make_unique<ListedTree>(repo.root, run_lock_path(repo.git_dir), std::move(*files));
}

Result<std::unique_ptr<WorkTree>> open_files_tree(const RepoInfo& repo,
                                                  const std::vector<std::string>& paths,
                                                  const PathFilter& wanted) {
  auto cwd = current_directory();
  if (!cwd) return fail(cwd.error());
  // The added slash keeps a sibling directory from counting as inside: with the root /src/app,
  // /src/app2 is outside. From outside the repository, relative paths are taken from its root.
  const bool inside = *cwd == repo.root || cwd->starts_with(repo.root + "/");
  const std::string from = inside ? *cwd : repo.root;
  // Every path is checked before any file is looked for, so one missing path fails the whole run
  // with its own name in the error.
  for (const std::string& path : paths) {
    const std::string full = path.starts_with('/') ? path : join_path(from, path);
    if (const auto err = missing(full)) {
      return fail(os_error(fmt::format("cannot run on {}", display_path(path)), *err));
    }
  }
  auto files = python_files_at(repo.root, from, paths, wanted);
  if (!files) return fail(files.error().context("cannot find the files to run on"));
  std::string note;
  // Unlike the commit and all-files openers, an empty list still yields a tree, whose note tells
  // the user why nothing ran.
  if (files->empty()) {
    // This compares the type of the callable held, not its address: a plain function with the
    // signature of is_python_path gets the first wording, while a lambda has its own type and gets
    // the second.
    note = wanted.target_type() == typeid(&is_python_path)
               ? "pondrik: no Python file among the given paths; nothing to do\n"
               : "pondrik: no file any step takes among the given paths; nothing to do\n";
  }
  return std::make_unique<ListedTree>(repo.root, run_lock_path(repo.git_dir), std::move(*files),
                                      std::move(note));
}

Result<std::unique_ptr<WorkTree>> open_range_tree(const RepoInfo& repo, const std::string& from,
                                                  const std::string& to, const PathFilter& wanted) {
  auto files = changed_python_files(repo.root, from, to, wanted);
  if (!files) {
    return fail(files.error().context(
        fmt::format("cannot list the files changed from {} to {}", from, to)));
  }
  if (files->empty()) return nullptr;
  // The range only selects the files; the tools read them from the work tree. Where that differs
  // from the end of the range, the note says so, and the run goes on.
  auto differing = differing_from(repo.root, to, *files);
  if (!differing) return fail(differing.error());
  std::string note;
  if (!differing->empty()) {
    note =
        fmt::format("pondrik: the work tree differs from {} in {}; the tools see the work tree\n",
                    to, file_list_text(*differing, 72));
  }
  return std::make_unique<ListedTree>(repo.root, run_lock_path(repo.git_dir), std::move(*files),
                                      std::move(note));
}

Result<std::unique_ptr<WorkTree>> open_message_tree(const RepoInfo& repo,
                                                    const std::string& message_file) {
  auto cwd = current_directory();
  if (!cwd) return fail(cwd.error());
  // A relative message path is taken from the current directory, not from the repository root.
  const std::filesystem::path full = std::filesystem::path(message_file).is_absolute()
                                         ? std::filesystem::path(message_file)
                                         : std::filesystem::path(*cwd) / message_file;
  if (const auto err = missing(full.string())) {
    return fail(os_error(fmt::format("cannot read {}", display_path(message_file)), *err));
  }
  // Relative to the top, as every file a step is given; a linked worktree's
  // message lies outside it, above.
  const std::string shown = full.lexically_normal().lexically_relative(repo.root).string();
  return std::make_unique<ListedTree>(repo.root, run_lock_path(repo.git_dir),
                                      std::vector<std::string>{shown});
}

}  // namespace pondrik
