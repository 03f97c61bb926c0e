#include "transaction.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "content_hash.hpp"
#include "files.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

bool same_file(const std::string& a, const std::string& b) {
  char* x = ::realpath(a.c_str(), nullptr);
  char* y = ::realpath(b.c_str(), nullptr);
  const bool result = x && y && std::string_view(x) == std::string_view(y);
  std::free(x);
  std::free(y);
  return result;
}

// The fingerprint of what `path` holds now: empty for no regular file.
Result<std::string> current_hash(const std::string& path, bool& other) {
  auto now = read_plain_file(path);
  if (!now) return fail(now.error().context(fmt::format("cannot read {}", display_path(path))));
  other = now->kind == FileContent::Kind::Other;
  if (now->kind != FileContent::Kind::Regular) return std::string();
  return content_hash(now->bytes);
}

Result<void> write_content(const std::string& path, const std::string& bytes, mode_t mode) {
  if (auto w = replace_file(path, bytes, mode); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(path))));
  }
  return {};
}

Result<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error(fmt::format("cannot remove {}", display_path(path)), errno));
  }
  return {};
}

}  // namespace

std::string found_text(const std::vector<std::string>& files, const std::string& kept) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(display_path(f));
  return fmt::format(
      "pondrik: a fixer was stopped while it worked on {}; your own version is back, and what "
      "was found in its place is kept in {}\n",
      fmt::join(names, ", "), display_path(kept));
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string conflicts_text(const std::vector<Conflict>& conflicts) {
  std::vector<std::string> parts;
  for (const auto& c : conflicts) {
    std::vector<std::string> spans;
    for (const auto& [a, b] : c.lines) {
      spans.push_back(a == b ? fmt::format("{}", a) : fmt::format("{}-{}", a, b));
    }
    if (spans.empty()) {
      parts.push_back(fmt::format("{} (cannot be merged line by line)", display_path(c.path)));
    } else {
      const bool one = spans.size() == 1 && c.lines.front().first == c.lines.front().second;
      parts.push_back(fmt::format("{} ({} {})", display_path(c.path), one ? "line" : "lines",
                                  fmt::join(spans, ", ")));
    }
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

IndexFiles index_files(const RepoInfo& repo) {
  IndexFiles files;
  const char* given = std::getenv("GIT_INDEX_FILE");
  if (!given || !*given) return files;
  std::string index = given;
  if (!index.starts_with('/')) index = join_path(repo.root, index);
  files.hook = index;
  // git names the indexes it throws away when the commit does not happen as
  // lock files: `<index>.lock` for `commit -a`, `next-index-<pid>.lock` for
  // `commit -- path`. Any other (its own, or a caller's GIT_INDEX_FILE) is
  // the one the caller keeps.
  files.persistent = !index.ends_with(".lock");
  if (!files.persistent) {
    // In a `git commit -- path` (or --only) git hands the hook a temporary
    // index that becomes the commit, and has already locked and prepared the
    // real index it keeps afterwards.
    const std::string locked = join_path(repo.git_dir, "index.lock");
    if (is_regular_file(locked) && !same_file(index, locked)) files.also = locked;
  }
  return files;
}

Result<Transaction> Transaction::begin(const RepoInfo& repo, std::vector<StagedFile> staged,
                                       TransactionSeam seam) {
  Transaction t;
  t.repo_ = repo;
  t.index_ = index_files(repo);
  t.staged_ = std::move(staged);
  t.seam_ = std::move(seam);

  std::vector<std::size_t> candidates;
  std::vector<FileContent> users;
  for (std::size_t i = 0; i < t.staged_.size(); ++i) {
    const StagedFile& f = t.staged_[i];
    if (!f.unstaged) continue;
    const std::string path = join_path(repo.root, f.path);
    auto user = read_plain_file(path);
    if (!user) {
      return fail(user.error().context(fmt::format("cannot read {}", display_path(path))));
    }
    if (user->kind == FileContent::Kind::Other) {
      t.left_out_.push_back(f.path);
      continue;
    }
    candidates.push_back(i);
    users.push_back(std::move(*user));
  }
  for (const auto& f : t.staged_) {
    if (std::find(t.left_out_.begin(), t.left_out_.end(), f.path) == t.left_out_.end()) {
      t.files_.push_back(f.path);
    }
  }
  if (candidates.empty()) return t;

  std::vector<IndexEntry> wanted;
  for (const std::size_t i : candidates) {
    wanted.push_back(IndexEntry{t.staged_[i].mode, t.staged_[i].object, t.staged_[i].path});
  }
  auto forms = worktree_contents(repo.root, wanted);
  if (!forms) return fail(forms.error().context("cannot read the staged content"));

  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const StagedFile& f = t.staged_[candidates[k]];
    FileContent& user = users[k];
    // Only looks modified (a touched file): nothing to set aside.
    if (user.kind == FileContent::Kind::Regular && user.bytes == (*forms)[k]) continue;
    JournalEntry e;
    e.path = f.path;
    e.user_absent = user.kind == FileContent::Kind::Missing;
    e.user_mode = e.user_absent ? new_file_mode(f.mode == "100755") : user.mode;
    if (!e.user_absent) e.user_hash = content_hash(user.bytes);
    e.ours.push_back(content_hash((*forms)[k]));
    t.entries_.push_back(std::move(e));
    t.entry_staged_.push_back(candidates[k]);
    t.staged_form_.push_back(std::move((*forms)[k]));
    t.copies_.push_back(std::move(user.bytes));
  }
  if (t.entries_.empty()) return t;
  t.forms_.resize(t.entries_.size());
  t.users_changes_.resize(t.entries_.size());

  t.journal_.emplace(repo.git_dir);
  if (auto j = t.journal_->create(t.entries_, t.copies_); !j) {
    // Nothing in the work tree was touched yet.
    [[maybe_unused]] auto removed = t.journal_->remove();
    return fail(j.error().context("cannot set aside the unstaged changes"));
  }
  spdlog::debug("set aside {} file(s) in {}", t.entries_.size(), display_path(t.journal_->dir()));
  t.at("journal written");
  for (std::size_t i = 0; i < t.entries_.size(); ++i) {
    const JournalEntry& e = t.entries_[i];
    const std::string path = join_path(repo.root, e.path);
    bool other = false;
    auto now = current_hash(path, other);
    if (!now) return fail(now.error());
    const bool users = e.user_absent ? !other && now->empty() : !other && *now == e.user_hash;
    Result<void> w;
    if (!users) {
      // Saved again since we read it: take nothing from under the user.
      w = fail(fmt::format("{} changed while its unstaged changes were being set aside",
                           display_path(e.path)));
    } else {
      w = write_content(path, t.staged_form_[i], e.user_mode);
    }
    if (!w) {
      Error error = w.error().context("cannot set aside the unstaged changes");
      if (auto back = t.abort(); !back) error = back.error().context(error.render());
      return fail(std::move(error));
    }
    t.at("file set aside");
  }
  return t;
}

Result<void> Transaction::fixers_starting(FileReader* bytes) {
  snapshot_ = take_snapshot(repo_.root, files_, run_lock_path(repo_.git_dir), bytes);
  fixers_seen_ = true;
  if (!journal_) return {};
  // Whatever a stopped fixer leaves in a set-aside file must not be mistaken
  // for a save of the user's, nor kept in its place.
  for (auto& e : entries_) e.fixing = true;
  return journal_->update(entries_);
}

Result<void> Transaction::fixers_done() {
  if (!snapshot_) return {};
  rewritten_.clear();
  // Rewritten regular files only: a file a fixer deleted or replaced is left
  // for the user to see, never staged as a deletion.
  std::vector<std::string> changed;
  for (auto& f : changed_files(*snapshot_)) {
    if (is_plain_file(join_path(repo_.root, f))) changed.push_back(std::move(f));
  }
  // Judged before anything is recorded: until the journal says otherwise, a
  // stop takes whatever is in a set-aside file for a stopped fixer's work.
  std::map<std::size_t, std::string> fixed;  // entry -> fingerprint of its rewrite
  for (const auto& path : changed) {
    auto now = read_plain_file(join_path(repo_.root, path));
    if (!now) return fail(now.error());
    const std::string h = content_hash(now->bytes);
    const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                    [&](const JournalEntry& e) { return e.path == path; });
    if (entry != entries_.end()) {
      const auto i = static_cast<std::size_t>(entry - entries_.begin());
      if (!entry->user_absent) {
        // A fixer works from the staged content and never brings back the
        // user's unstaged changes: a file that holds them was saved meanwhile.
        auto saved = carries_users(i, now->bytes);
        if (!saved) return fail(saved.error());
        if (*saved) {
          saved_.push_back(path);
          continue;
        }
      }
      fixed[i] = h;
    }
    fixed_hash_[path] = h;
    rewritten_.push_back(path);
  }
  if (!rewritten_.empty()) spdlog::debug("fixers rewrote {}", fmt::join(rewritten_, ", "));
  if (!saved_.empty()) spdlog::debug("saved meanwhile: {}", fmt::join(saved_, ", "));
  bool journal_changed = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    JournalEntry& e = entries_[i];
    journal_changed = journal_changed || e.fixing;
    e.fixing = false;
    const auto found = fixed.find(i);
    if (found != fixed.end() &&
        std::find(e.ours.begin(), e.ours.end(), found->second) == e.ours.end()) {
      e.ours.push_back(found->second);
      journal_changed = true;
    }
  }
  // What the fixers made counts as ours before anything else happens, so a
  // stop from here on puts the user's bytes back over it.
  if (journal_changed) {
    if (auto u = journal_->update(entries_); !u) return fail(u.error());
  }
  at("fixes recorded");
  if (rewritten_.empty()) return {};

  auto objects = hash_files(repo_.root, rewritten_);
  if (!objects) return fail(objects.error());
  // Asked before the index is written: the new entries lose their marks.
  auto marks = index_marks(repo_.root, rewritten_);
  if (!marks) return fail(marks.error());
  marks_ = std::move(*marks);
  std::vector<IndexEntry> entries;
  for (std::size_t i = 0; i < rewritten_.size(); ++i) {
    const auto found = std::find_if(staged_.begin(), staged_.end(),
                                    [&](const StagedFile& f) { return f.path == rewritten_[i]; });
    const std::string mode = found != staged_.end() ? found->mode : "100644";
    entries.push_back(IndexEntry{mode, (*objects)[i], rewritten_[i]});
    restaged_[rewritten_[i]] = (*objects)[i];
  }
  const auto& assume = marks_.assume_unchanged;
  const auto& skip = marks_.skip_worktree;
  // A temporary index git has already deleted means git has gone: writing it
  // would leave an index, or a lock that blocks every later git command.
  if (!index_.persistent && !is_regular_file(index_.hook)) {
    return fail("git has gone: its index for this commit no longer exists");
  }
  // update-index writes a new index and renames it into place: a failure
  // leaves the old one, so there is nothing to restore until it succeeded.
  if (auto r = set_index_entries(repo_.root, entries, {}, assume, skip); !r) return r;
  index_written_ = true;
  if (!index_.also.empty() && is_regular_file(index_.also)) {
    if (auto r = set_index_entries(repo_.root, entries, index_.also, assume, skip); !r) return r;
  }
  at("restaged");
  return {};
}

bool Transaction::nothing_left(std::size_t changes) const {
  if (changes != staged_.size() || staged_.empty() || merge_in_progress(repo_.git_dir))
    return false;
  for (const auto& f : staged_) {
    const auto found = restaged_.find(f.path);
    const std::string& now = found == restaged_.end() ? f.object : found->second;
    if (f.head_object.empty() || now != f.head_object) return false;
  }
  return true;
}

Result<void> Transaction::write_users(std::size_t i) {
  const JournalEntry& e = entries_[i];
  const std::string path = join_path(repo_.root, e.path);
  if (e.user_absent) return remove_file(path);
  return write_content(path, copies_[i], e.user_mode);
}

Result<void> Transaction::settle_journal(const std::vector<std::string>& foreign) {
  if (!journal_) return {};
  if (foreign.empty() && found_.empty() && fixed_kept_.empty()) {
    auto r = journal_->remove();
    journal_.reset();
    return r;
  }
  auto kept = journal_->keep();
  if (!kept) return fail(kept.error());
  kept_ = *kept;
  if (!fixed_kept_.empty()) fixed_dir_ = join_path(kept_, "fixed");
  journal_.reset();
  return {};
}

// The journal's scratch file for entry i: what a comparison reads.
std::string Transaction::scratch_path(std::size_t i, std::string_view what) const {
  return join_path(journal_->dir(), fmt::format("{}.{}", i, what));
}

Result<const std::string*> Transaction::users_form(std::size_t i) {
  if (!forms_[i]) {
    const StagedFile& f = staged_[entry_staged_[i]];
    auto object = store_as(repo_.root, journal_->copy_path(i), f.path);
    if (!object) return fail(object.error());
    auto form = worktree_contents(repo_.root, {IndexEntry{f.mode, *object, f.path}});
    if (!form) return fail(form.error());
    forms_[i] = std::move(form->front());
  }
  return &*forms_[i];
}

struct Transaction::Versions {
  std::string_view base, mine, other;  // the staged content, the user's, the other
  std::vector<LineChange> mine_changes, other_changes;
};

Result<std::optional<Transaction::Versions>> Transaction::versions(std::size_t i,
                                                                   const std::string& other) {
  const auto written = [&](std::string_view what, std::string_view bytes) -> Result<std::string> {
    const std::string path = scratch_path(i, what);
    if (auto w = replace_file(path, bytes, 0600); !w) {
      return fail(w.error().context(fmt::format("cannot write {}", display_path(path))));
    }
    return path;
  };
  auto form = users_form(i);
  if (!form) return fail(form.error());
  auto base = written("base", staged_form_[i]);
  if (!base) return fail(base.error());
  if (!users_changes_[i]) {
    auto mine = written("form", **form);
    if (!mine) return fail(mine.error());
    auto changes = line_changes(repo_.root, *base, *mine);
    if (!changes) return fail(changes.error());
    users_changes_[i] = std::move(*changes);
  }
  auto theirs = written("other", other);
  if (!theirs) return fail(theirs.error());
  auto changes = line_changes(repo_.root, *base, *theirs);
  if (!changes) return fail(changes.error());
  if (!*users_changes_[i] || !*changes) return std::optional<Versions>();
  return std::optional<Versions>(
      Versions{staged_form_[i], **form, other, **users_changes_[i], std::move(**changes)});
}

Result<bool> Transaction::carries_users(std::size_t i, const std::string& other) {
  auto v = versions(i, other);
  if (!v) return fail(v.error());
  // Not lines: nothing tells a save from a rewrite, so nothing is staged.
  if (!*v) return true;
  return holds_changes(split_lines((*v)->base), {split_lines((*v)->mine), (*v)->mine_changes},
                       {split_lines((*v)->other), (*v)->other_changes});
}

Result<std::variant<std::string, Conflict>> Transaction::merged_with_users(
    std::size_t i, const std::string& other) {
  const std::string& path = entries_[i].path;
  auto v = versions(i, other);
  if (!v) return fail(v.error());
  if (!*v) return Conflict{path, {}};
  // In checkout form on every side, so that line ends and filtered bytes
  // count as no change. A line the user still has that a fixer deleted
  // (an import the unstaged code uses) stays in the work tree.
  LineMerge merged =
      merge_lines(split_lines((*v)->base), {split_lines((*v)->mine), (*v)->mine_changes},
                  {split_lines((*v)->other), (*v)->other_changes}, {.keep_their_deletions = true});
  if (!merged.conflicts.empty()) return Conflict{path, std::move(merged.conflicts)};
  const std::string& users = copies_[i];
  if ((*v)->mine == users) return std::move(merged.merged);

  // Back to the user's form: their own bytes wherever the merge left their
  // lines, the merged lines elsewhere, with the user's line ends.
  const std::string form((*v)->mine);
  const std::string result_path = scratch_path(i, "merged");
  if (auto w = replace_file(result_path, merged.merged, 0600); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(result_path))));
  }
  auto to_merged = line_changes(repo_.root, scratch_path(i, "form"), result_path);
  if (!to_merged) return fail(to_merged.error());
  std::string result = merged.merged;
  const auto user_lines = split_lines(users);
  if (!*to_merged) {
    // Not lines: the merge as it is.
  } else if (user_lines.size() == split_lines(form).size()) {
    // A conversion line by line (line ends, blanks a filter strips): the
    // user's line i is the converted line i.
    result =
        merge_lines(user_lines, {user_lines, {}}, {split_lines(merged.merged), **to_merged}).merged;
  } else {
    auto from_form = line_changes(repo_.root, scratch_path(i, "form"), journal_->copy_path(i));
    if (!from_form) return fail(from_form.error());
    if (*from_form) {
      result = merge_lines(split_lines(form), {user_lines, **from_form},
                           {split_lines(merged.merged), **to_merged}, {.theirs_wins = true})
                   .merged;
    }
  }
  return with_line_ends_of(result, users);
}

std::string Transaction::fixed_dir() const {
  return fixed_dir_.empty() ? (journal_ ? join_path(journal_->dir(), "fixed") : std::string())
                            : fixed_dir_;
}

Result<void> Transaction::keep_fixed(const std::string& path, const std::string& bytes) {
  if (!journal_ && fixed_dir_.empty()) {
    auto dir = new_kept_dir(repo_.git_dir);
    if (!dir) return fail(dir.error());
    fixed_dir_ = *dir;
  }
  const std::string target = join_path(fixed_dir(), path);
  if (auto d = create_directories(parent_directory(target)); !d) {
    return fail(d.error().context(fmt::format("cannot create {}", display_path(target))));
  }
  if (auto w = replace_file(target, bytes, 0600, true); !w) {
    return fail(w.error().context(fmt::format("cannot write {}", display_path(target))));
  }
  fixed_kept_.push_back(path);
  return {};
}

Result<PutBack> Transaction::finish() {
  PutBack result;
  struct Plan {
    enum { Nothing, Users, Remove, Merged } action = Nothing;
    std::string merged;
    std::string seen;  // the fingerprint the file had when the plan was made
  };
  std::vector<Plan> plans(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const JournalEntry& e = entries_[i];
    const std::string path = join_path(repo_.root, e.path);
    auto now = read_plain_file(path);
    if (!now) return fail(now.error().context(fmt::format("cannot read {}", display_path(path))));
    const std::string h = now->kind == FileContent::Kind::Regular ? content_hash(now->bytes) : "";
    plans[i].seen = h;
    FileVerdict verdict =
        now->kind == FileContent::Kind::Other ? FileVerdict::Foreign : judge_file(e, h);
    // The fixers are done: nothing unknown is theirs any more.
    if (verdict == FileVerdict::FixersWrote) verdict = FileVerdict::Foreign;
    const bool saved = std::find(saved_.begin(), saved_.end(), e.path) != saved_.end();
    if (verdict == FileVerdict::Foreign && !saved && !e.user_absent &&
        now->kind == FileContent::Kind::Regular) {
      // Changed during the checks: a save carries the user's unstaged
      // changes; anything else (a check that writes) is merged with them as
      // a fixer's rewrite is, or kept.
      auto carries = carries_users(i, now->bytes);
      if (!carries) return fail(carries.error());
      if (!*carries) {
        auto merged = merged_with_users(i, now->bytes);
        if (!merged) return fail(merged.error());
        if (auto* text = std::get_if<std::string>(&*merged)) {
          plans[i].action = Plan::Merged;
          plans[i].merged = std::move(*text);
        } else {
          // What was found goes to the kept copy; the user's bytes come back.
          if (auto w = replace_file(journal_->found_path(i), now->bytes, 0600, true); !w) {
            return fail(w.error());
          }
          result.found.push_back(e.path);
          plans[i].action = Plan::Users;
        }
        continue;
      }
    }
    if (verdict == FileVerdict::Foreign) {
      result.changed.push_back(e.path);
      continue;
    }
    if (verdict != FileVerdict::Ours) continue;
    if (e.user_absent) {
      plans[i].action = Plan::Remove;
    } else if (h == e.ours.front()) {
      plans[i].action = Plan::Users;  // the fixers left it alone
    } else {
      // Both changed the staged content: merge them line by line.
      auto merged = merged_with_users(i, now->bytes);
      if (!merged) return fail(merged.error());
      if (auto* conflict = std::get_if<Conflict>(&*merged)) {
        result.conflicts.push_back(std::move(*conflict));
        continue;
      }
      plans[i].action = Plan::Merged;
      plans[i].merged = std::move(std::get<std::string>(*merged));
    }
  }
  if (!result.conflicts.empty()) {
    auto left = abort();
    if (!left) return fail(left.error());
    result.changed = std::move(*left);
    result.found.clear();
    result.kept = kept_;
    return result;
  }

  bool recorded = false;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (plans[i].action == Plan::Merged) {
      entries_[i].final_hash = content_hash(plans[i].merged);
      recorded = true;
    }
  }
  if (recorded) {
    if (auto u = journal_->update(entries_); !u) return fail(u.error());
  }
  at("merge recorded");
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const Plan& plan = plans[i];
    if (plan.action == Plan::Nothing) continue;
    const std::string path = join_path(repo_.root, entries_[i].path);
    bool other = false;
    auto now = current_hash(path, other);
    if (!now) return fail(now.error());
    if (other || *now != plan.seen) {
      result.changed.push_back(entries_[i].path);
      continue;
    }
    Result<void> w;
    switch (plan.action) {
      case Plan::Users:
        w = write_users(i);
        break;
      case Plan::Remove:
        w = remove_file(path);
        break;
      case Plan::Merged:
        w = write_content(path, plan.merged, entries_[i].user_mode);
        break;
      case Plan::Nothing:
        break;
    }
    if (!w) return fail(w.error());
    at("file put back");
  }
  found_ = result.found;
  if (auto s = settle_journal(result.changed); !s) return fail(s.error());
  result.kept = kept_;
  for (const auto& [path, object] : restaged_) result.staged.push_back(path);
  return result;
}

Result<void> Transaction::restore_index() {
  // A temporary index dies with the commit; writing it after git has gone
  // would only leave an index or a lock behind.
  if (!index_written_ || !index_.persistent) return {};
  std::vector<IndexEntry> entries;
  for (const auto& f : staged_) {
    if (restaged_.contains(f.path)) entries.push_back(IndexEntry{f.mode, f.object, f.path});
  }
  if (auto r =
          set_index_entries(repo_.root, entries, {}, marks_.assume_unchanged, marks_.skip_worktree);
      !r) {
    return r;
  }
  index_written_ = false;
  return {};
}

Result<std::vector<std::string>> Transaction::abort() {
  std::vector<std::string> foreign;
  if (auto r = restore_index(); !r) return fail(r.error().context("cannot restore the index"));

  // The user's bytes back in every set-aside file that still holds ours.
  std::set<std::string> journaled;
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const JournalEntry& e = entries_[i];
    journaled.insert(e.path);
    bool other = false;
    auto now = current_hash(join_path(repo_.root, e.path), other);
    if (!now) return fail(now.error());
    const FileVerdict verdict = other ? FileVerdict::Foreign : judge_file(e, *now);
    if (verdict == FileVerdict::Foreign) {
      foreign.push_back(e.path);
    } else if (verdict == FileVerdict::FixersWrote) {
      auto bytes = read_plain_file(join_path(repo_.root, e.path));
      if (!bytes) return fail(bytes.error());
      if (auto w = replace_file(journal_->found_path(i), bytes->bytes, 0600, true); !w) {
        return fail(w.error());
      }
      found_.push_back(e.path);
      if (auto w = write_users(i); !w) return fail(w.error());
    } else if (verdict == FileVerdict::Ours) {
      if (auto w = write_users(i); !w) return fail(w.error());
    }
  }

  // Files staged whole that a fixer rewrote get their staged content back,
  // read from the object store: no index is needed for it.
  std::vector<std::string> changed;
  if (snapshot_) {
    for (auto& f : changed_files(*snapshot_)) {
      if (!journaled.contains(f) && is_plain_file(join_path(repo_.root, f))) {
        changed.push_back(std::move(f));
      }
    }
  }
  if (!changed.empty()) {
    std::vector<IndexEntry> wanted;
    for (const auto& path : changed) {
      const auto found = std::find_if(staged_.begin(), staged_.end(),
                                      [&](const StagedFile& s) { return s.path == path; });
      if (found != staged_.end()) wanted.push_back(IndexEntry{found->mode, found->object, path});
    }
    auto forms = worktree_contents(repo_.root, wanted);
    if (!forms) return fail(forms.error());
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      const std::string path = join_path(repo_.root, wanted[i].path);
      auto now = read_plain_file(path);
      if (!now) return fail(now.error());
      const auto fixed = fixed_hash_.find(wanted[i].path);
      // Compare before writing: only what a fixer made is replaced, and
      // kept first, since a save during the fixer looks the same.
      const std::string h = content_hash(now->bytes);
      if (fixed != fixed_hash_.end() && fixed->second != h) continue;
      if (h == content_hash((*forms)[i])) continue;
      if (auto k = keep_fixed(wanted[i].path, now->bytes); !k) return fail(k.error());
      if (auto w = write_content(path, (*forms)[i], now->mode); !w) return fail(w.error());
    }
  }
  if (auto s = settle_journal(foreign); !s) return fail(s.error());
  return foreign;
}

Result<std::string> recover_journal(const RepoInfo& repo) {
  Journal journal(repo.git_dir);
  if (!journal.exists()) return std::string();
  auto entries = journal.read();
  if (!entries) {
    // A manifest that cannot be read is never acted on: all of it is kept.
    auto kept = journal.keep();
    if (!kept) return fail(kept.error());
    return refuse(fmt::format(
        "a stopped run left a journal that cannot be read ({})\n"
        "  it is kept in {}: the .copy files there are your unstaged versions of the files it had "
        "set aside",
        entries.error().render(), display_path(*kept)));
  }
  if (!*entries) {
    // A run that never touched the work tree.
    if (auto r = journal.remove(); !r) return fail(r.error());
    return std::string();
  }
  std::vector<std::size_t> foreign;
  std::vector<std::string> found;
  for (std::size_t i = 0; i < (*entries)->size(); ++i) {
    const JournalEntry& e = (**entries)[i];
    const std::string path = join_path(repo.root, e.path);
    remove_stray_temporaries(path);
    bool other = false;
    auto now = current_hash(path, other);
    if (!now) return fail(now.error());
    const FileVerdict verdict = other ? FileVerdict::Foreign : judge_file(e, *now);
    if (verdict == FileVerdict::Foreign) {
      foreign.push_back(i);
      continue;
    }
    if (verdict == FileVerdict::FixersWrote) {
      auto bytes = read_plain_file(path);
      if (!bytes) return fail(bytes.error());
      if (auto w = replace_file(journal.found_path(i), bytes->bytes, 0600, true); !w) {
        return fail(w.error());
      }
      found.push_back(e.path);
    } else if (verdict != FileVerdict::Ours) {
      continue;
    }
    spdlog::debug("putting back {} from the journal", display_path(e.path));
    if (e.user_absent) {
      if (auto r = remove_file(path); !r) return fail(r.error());
      continue;
    }
    auto copy = read_file(journal.copy_path(i), std::size_t{1} << 34);
    if (!copy || !*copy || content_hash(**copy) != e.user_hash) {
      foreign.push_back(i);  // the copy itself is not what was saved
      continue;
    }
    if (auto w = write_content(path, **copy, e.user_mode); !w) return fail(w.error());
  }
  if (foreign.empty() && found.empty()) {
    if (auto r = journal.remove(); !r) return fail(r.error());
    return std::string();
  }
  auto kept = journal.keep();
  if (!kept) return fail(kept.error());
  if (foreign.empty()) return found_text(found, *kept);
  std::vector<std::string> names, commands;
  for (const std::size_t i : foreign) {
    const JournalEntry& e = (**entries)[i];
    names.push_back(display_path(e.path));
    const std::string target = join_path(repo.root, e.path);
    // Run whenever the user likes, the command keeps what the file holds
    // then: cp and mv move it aside to a numbered backup first.
    commands.push_back(e.user_absent
                           ? fmt::format("mv --backup=numbered {} {}", shell_quote(target),
                                         shell_quote(join_path(*kept, fmt::format("{}.since", i))))
                           : fmt::format("cp --backup=numbered {} {}",
                                         shell_quote(join_path(*kept, fmt::format("{}.copy", i))),
                                         shell_quote(target)));
  }
  return refuse(fmt::format(
      "a stopped run had set aside your unstaged changes to {}, and the file has been written "
      "since\n"
      "  it was left as it is; your own version is kept in {}\n"
      "  to put it back (what the file holds then is kept beside it, as FILE.~1~):\n  {}",
      fmt::join(names, ", "), display_path(*kept), fmt::join(commands, "\n  ")));
}

}  // namespace pondrik
