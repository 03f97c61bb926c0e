#include "builtin_step.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files.hpp"
#include "git.hpp"
#include "housekeeping.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> nul_list(const GitOutput& out) {
  std::vector<std::string> items;
  for (const std::string_view item : split_ended(out.stdout_, '\0')) items.emplace_back(item);
  return items;
}

// The symbolic links added or changed in the index.
Result<std::vector<std::string>> staged_symlinks(const std::string& root) {
  const bool has_head = run_git(root, {"rev-parse", "--verify", "--quiet", "HEAD"}).has_value();
  auto out = has_head ? run_git(root, {"--no-optional-locks", "diff-index", "--cached", "--raw",
                                       "-z", "--no-renames", "--diff-filter=AM", "HEAD", "--"})
                      : run_git(root, {"--no-optional-locks", "ls-files", "--stage", "-z"});
  if (!out) return fail(out.error());
  std::vector<std::string> links;
  const auto fields = nul_list(*out);
  if (has_head) {
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
      if (fields[i].size() > 14 && fields[i].substr(8, 6) == "120000")
        links.push_back(fields[i + 1]);
    }
  } else {
    for (const auto& entry : fields) {
      const std::size_t tab = entry.find('\t');
      if (entry.starts_with("120000") && tab != std::string::npos)
        links.push_back(entry.substr(tab + 1));
    }
  }
  return links;
}

StepOutcome ended(StepOutcome outcome, const std::vector<std::string>& findings,
                  Clock::time_point started) {
  for (const auto& line : findings) {
    outcome.output += line;
    outcome.output += '\n';
  }
  outcome.output = utf8_lossy(outcome.output);
  outcome.exit = findings.empty() ? 0 : 1;
  outcome.elapsed = Clock::now() - started;
  spdlog::debug("step `{}`: built-in, {} finding(s) after {:.4f}s", outcome.name, findings.size(),
                std::chrono::duration<double>(outcome.elapsed).count());
  return outcome;
}

}  // namespace

Result<void> CommitFactsReader::read_added() {
  if (added_read_) return {};
  added_read_ = true;
  const bool has_head = run_git(root_, {"rev-parse", "--verify", "--quiet", "HEAD"}).has_value();
  if (!has_head) {
    auto all = run_git(root_, {"--no-optional-locks", "ls-files", "-z"});
    if (!all) return fail(all.error());
    facts_.added_paths = nul_list(*all);
    return {};
  }
  auto added = run_git(root_, {"--no-optional-locks", "diff-index", "--cached", "--raw", "-z",
                               "--no-renames", "--diff-filter=A", "HEAD", "--"});
  if (!added) return fail(added.error());
  const auto fields = nul_list(*added);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    facts_.added_paths.push_back(fields[i + 1]);
    // ":000000 160000 ..." is a submodule added.
    if (fields[i].size() > 14 && fields[i].substr(8, 6) == "160000") {
      facts_.added_submodules.push_back(fields[i + 1]);
    }
  }
  return {};
}

std::shared_ptr<const std::string> CommitFactsReader::checked_content(const std::string& path,
                                                                      const std::string& full) {
  {
    std::lock_guard lock(contents_mutex_);
    if (auto found = contents_.find(path); found != contents_.end()) return found->second;
  }
  // Read outside the lock: two checks asking at once read it twice, no more.
  auto content = read_file(full, std::size_t{1} << 30);
  if (!content || !*content) return nullptr;
  auto shared = std::make_shared<const std::string>(std::move(**content));
  std::lock_guard lock(contents_mutex_);
  return contents_.try_emplace(path, std::move(shared)).first->second;
}

void CommitFactsReader::fresh() {
  std::lock_guard lock(contents_mutex_);
  contents_.clear();
}

void CommitFactsReader::preset_added(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  preset_added_ = std::move(paths);
}

Result<CommitFacts> CommitFactsReader::for_builtin(std::string_view id, const Builtin& builtin) {
  // Most built-ins need nothing of the commit: they never wait on one that does.
  static constexpr std::string_view NEEDS[] = {"check-merge-conflict", "no-commit-to-branch",
                                               "check-case-conflict", "check-added-large-files",
                                               "forbid-new-submodules"};
  if (std::find(std::begin(NEEDS), std::end(NEEDS), id) == std::end(NEEDS)) return CommitFacts{};
  std::lock_guard lock(mutex_);
  if (id == "check-merge-conflict" && !merging_read_) {
    merging_read_ = true;
    std::string git_dir = join_path(root_, ".git");
    if (!is_directory(git_dir)) {
      auto dir = run_git(root_, {"rev-parse", "--path-format=absolute", "--git-dir"});
      if (!dir) return fail(dir.error());
      git_dir = std::string(trim_white_space(dir->stdout_));
    }
    facts_.merging = merge_in_progress(git_dir);
  }
  if (id == "no-commit-to-branch" && !branch_read_) {
    branch_read_ = true;
    auto branch = run_git(root_, {"symbolic-ref", "--quiet", "--short", "HEAD"});
    if (branch) facts_.branch = std::string(trim_white_space(branch->stdout_));
  }
  if (id == "check-case-conflict" && !paths_read_) {
    paths_read_ = true;
    auto all = run_git(root_, {"--no-optional-locks", "ls-files", "-z"});
    if (!all) return fail(all.error());
    facts_.all_paths = nul_list(*all);
  }
  const bool every_size = id == "check-added-large-files" && builtin.enforce_all;
  if (id == "check-added-large-files" && !every_size && preset_added_ && !added_read_) {
    CommitFacts facts = facts_;
    facts.added_paths = *preset_added_;
    return facts;
  }
  if ((id == "check-added-large-files" && !every_size) || id == "check-case-conflict" ||
      id == "forbid-new-submodules") {
    if (auto r = read_added(); !r) return fail(r.error());
  }
  return facts_;
}

namespace {

// One built-in of a batch, prepared: its rule, the commit's facts it needs,
// and the files it takes. Read only once the files are gone through.
struct Prepared {
  std::size_t index = 0;  // in the batch
  const Step* step = nullptr;
  Builtin builtin{};
  CommitFacts commit{};
  std::vector<std::string> links{};  // check-symlinks: the staged links, its own files
  const std::vector<std::string>* paths = nullptr;
  // Each of the batch's files' position in `paths` (NOT_TAKEN when it is not
  // there), by the file's place in the batch's list; null when the step's
  // list is the batch's list itself.
  const std::vector<std::size_t>* position = nullptr;
  std::unordered_set<std::string_view> added{};
  bool fixes = false;
  bool sizes_only = false;  // needs a file's size, never its bytes
  Clock::duration spent{};  // preparing
};

// What one step found in some of the files, each by the file's position in
// the step's own list.
struct Found {
  std::vector<std::pair<std::size_t, std::string>> findings{};
  std::vector<std::pair<std::size_t, std::string>> rewrote{};
  Clock::duration spent{};
};

// Parses the step's built-in and reads the facts it needs; a step that
// needs no file (or cannot start) ends here, in `done`.
std::optional<Prepared> prepare(const std::string& root, const Step& step,
                                const std::vector<std::string>& files, Phase phase,
                                CommitFactsReader& facts, StepOutcome& done) {
  const auto started = Clock::now();
  done.name = step.name;
  done.phase = phase;
  const auto could_not_start = [&](std::string why) -> std::optional<Prepared> {
    done.ending = StepOutcome::Ending::CouldNotStart;
    done = ended(std::move(done), {std::move(why)}, started);
    return std::nullopt;
  };
  auto builtin = parse_builtin(*step.builtin, step.args, step.pattern);
  if (!builtin) return could_not_start(builtin.error().render());
  // The commit's facts are read only by the built-ins that judge it, and by
  // the ones whose rule depends on them (a merge, an added file).
  auto read = facts.for_builtin(*step.builtin, *builtin);
  if (!read) return could_not_start(read.error().render());
  if (runs_on_commit(*builtin)) {
    done = ended(std::move(done), run_builtin_on_commit(*builtin, *read), started);
    return std::nullopt;
  }
  Prepared p;
  p.step = &step;
  p.builtin = std::move(*builtin);
  p.commit = std::move(*read);
  // Symbolic links are no file a step is given (the run covers regular
  // files): this one asks git for the staged ones itself.
  if (*step.builtin == "check-symlinks") {
    auto staged = staged_symlinks(root);
    if (!staged) return could_not_start(staged.error().render());
    p.links = std::move(*staged);
  }
  p.paths = &files;
  p.fixes = phase == Phase::Fix && rewrites_files(p.builtin);
  p.sizes_only = *step.builtin == "check-added-large-files";
  if (p.sizes_only) p.added.insert(p.commit.added_paths.begin(), p.commit.added_paths.end());
  p.spent = Clock::now() - started;
  return p;
}

// The bytes of a file as the batch's steps see it: for the checks, shared
// with the other checks of the run; for the fixers, as it is now.
std::shared_ptr<const std::string> content_of(const std::string& path, const std::string& full,
                                              const FileState& now, Phase phase,
                                              CommitFactsReader& facts) {
  if (FileBytes* store = facts.file_bytes()) {
    if (auto bytes = store->bytes(path, now)) return bytes;
  }
  if (phase == Phase::Check) return facts.checked_content(path, full);
  auto read = read_file(full, std::size_t{1} << 30);
  if (!read || !*read) return nullptr;
  return std::make_shared<const std::string>(std::move(**read));
}

struct Taker {
  std::size_t step;
  std::size_t at;  // the file's position in the step's list
};

// What the steps found in one file, kept apart until the file is done: a
// file looked at again starts over.
struct FileFound {
  std::vector<std::pair<std::size_t, std::string>> findings{};  // by step
  std::vector<std::size_t> rewrote{};                           // steps
  std::vector<Clock::duration> spent{};                         // by taker
};

// Runs the steps in `taking` over one file. With `seen`, the bytes and the
// status the run's last look found stand for the file, as nothing but the
// user writes it between two of pondrik's own looks; such a file is looked
// at again before anything is written to it, and when it moved meanwhile,
// the answer is null and the caller starts over without `seen`.
std::optional<FileFound> run_over_file(const std::string& root, const std::vector<Prepared>& steps,
                                       const std::vector<Taker>& taking, std::string_view path,
                                       bool needs_bytes, const FileBytes::Seen* seen, Phase phase,
                                       CommitFactsReader& facts) {
  FileFound out;
  out.spent.resize(taking.size());
  const auto looked = Clock::now();
  const std::string full = join_path(root, path);
  FileState state;
  if (seen) {
    state = seen->state;
  } else {
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return out;
    state = status_of(st);
  }
  BuiltinFile file;
  // What `file.content` looks at: the bytes as read, then what the last
  // fixer made of them.
  std::shared_ptr<const std::string> read;
  std::string fixed;
  file.path = std::string(path);
  file.executable = (state.mode & S_IXUSR) != 0;
  file.symlink = S_ISLNK(state.mode);
  bool unreadable = false;
  if (file.symlink) {
    file.target_exists = ::access(full.c_str(), F_OK) == 0;
  } else if (seen) {
    read = seen->bytes;
    file.content = *read;
  } else if (needs_bytes) {
    read = content_of(file.path, full, state, phase, facts);
    if (read) {
      file.content = *read;
    } else {
      unreadable = true;
    }
  }
  if (read) file.binary = looks_binary(file.content);
  // Looking and reading are put on the first step that needed the file.
  out.spent.front() += Clock::now() - looked;
  std::optional<std::size_t> last_writer;
  for (std::size_t k = 0; k < taking.size(); ++k) {
    const Taker& t = taking[k];
    const auto started = Clock::now();
    const Prepared& p = steps[t.step];
    if (unreadable && !p.sizes_only && !file.symlink) {
      out.findings.emplace_back(k, fmt::format("{}: cannot be read", path));
      continue;
    }
    file.added = p.added.contains(path);
    file.size.reset();
    if (p.sizes_only && !file.symlink) file.size = static_cast<std::uint64_t>(state.size);
    BuiltinResult result = run_builtin_on_file(p.builtin, file, p.commit);
    if (p.fixes && result.rewritten) {
      // Fixed: the rewrite is the answer, and the verdict names it. The
      // next fixer works on what this one left.
      fixed = std::move(*result.rewritten);
      file.content = fixed;
      file.binary = looks_binary(file.content);
      out.rewrote.push_back(k);
      last_writer = k;
    } else {
      for (auto& finding : result.findings) out.findings.emplace_back(k, std::move(finding));
    }
    out.spent[k] += Clock::now() - started;
  }
  if (!last_writer) return out;
  // The fixers' work lands in one write, on the file as it was read.
  const auto writing = Clock::now();
  if (seen && !status_of(full).same_status(state)) return std::nullopt;
  if (FileBytes* store = facts.file_bytes()) store->forget(file.path);
  if (auto r = replace_file(full, file.content, state.mode & 07777); !r) {
    out.rewrote.clear();
    out.findings.emplace_back(*last_writer, fmt::format("{}: {}", path, r.error().render()));
  }
  out.spent[*last_writer] += Clock::now() - writing;
  return out;
}

constexpr std::size_t NOT_TAKEN = static_cast<std::size_t>(-1);

// Runs the prepared steps over some of `every` (the batch's files), each
// named by its place there, in one pass: what each step found, in the steps'
// order.
std::vector<Found> run_over_files(const std::string& root, const std::vector<Prepared>& steps,
                                  const std::vector<std::string_view>& every,
                                  std::span<const std::size_t> files, Phase phase,
                                  CommitFactsReader& facts) {
  std::vector<Found> found(steps.size());
  std::vector<Taker> taking;
  FileBytes* store = facts.file_bytes();
  for (const std::size_t e : files) {
    const std::string_view path = every[e];
    taking.clear();
    bool needs_bytes = false;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::size_t at = steps[i].position ? (*steps[i].position)[e] : e;
      if (at == NOT_TAKEN) continue;
      taking.push_back({i, at});
      needs_bytes = needs_bytes || !steps[i].sizes_only;
    }
    if (taking.empty()) continue;
    // A look at every file costs a system call each: the run's last look
    // serves, as long as nothing is written on its word alone.
    std::optional<FileBytes::Seen> seen;
    if (store) seen = store->last_seen(std::string(path));
    auto done = run_over_file(root, steps, taking, path, needs_bytes, seen ? &*seen : nullptr,
                              phase, facts);
    if (!done) done = run_over_file(root, steps, taking, path, needs_bytes, nullptr, phase, facts);
    for (auto& [k, line] : done->findings) {
      found[taking[k].step].findings.emplace_back(taking[k].at, std::move(line));
    }
    for (const std::size_t k : done->rewrote) {
      found[taking[k].step].rewrote.emplace_back(taking[k].at, std::string(path));
    }
    for (std::size_t k = 0; k < taking.size(); ++k) found[taking[k].step].spent += done->spent[k];
  }
  return found;
}

// Each file is one piece of work of its own (the fixers of a batch apply in
// order within a file, never across files): a large batch of fixers is
// shared out among the cores. The checks are not: the tools' checks run
// beside them, and more threads would only take the cores from the tools.
std::vector<Found> run_over_all_files(const std::string& root, std::vector<Prepared>& steps,
                                      Phase phase, CommitFactsReader& facts) {
  // The batch's files: those of the first step's list, then any other
  // step's that are not among them. Steps are mostly given the run's whole
  // list, one and the same, in git's order (so without a path twice): that
  // list is the batch's as it is, and a list is mapped once.
  std::vector<std::string_view> every;
  std::vector<const std::vector<std::string>*> lists;
  for (const auto& p : steps) {
    if (std::find(lists.begin(), lists.end(), p.paths) == lists.end()) lists.push_back(p.paths);
  }
  const auto ascending = [](const std::vector<std::string>& list) {
    return std::adjacent_find(list.begin(), list.end(), std::greater_equal<>()) == list.end();
  };
  std::deque<std::vector<std::size_t>> positions;  // of each list, when mapped
  if (lists.size() == 1 && ascending(*lists.front())) {
    every.assign(lists.front()->begin(), lists.front()->end());
  } else {
    std::unordered_map<std::string_view, std::size_t> place;
    for (const auto* list : lists) {
      for (const std::string_view path : *list) {
        if (place.try_emplace(path, every.size()).second) every.push_back(path);
      }
    }
    for (const auto* list : lists) {
      auto& at = positions.emplace_back(every.size(), NOT_TAKEN);
      // The first place a path is listed, as a tool would be given it.
      for (std::size_t i = list->size(); i-- > 0;) at[place.at((*list)[i])] = i;
    }
  }
  for (auto& p : steps) {
    const auto l =
        static_cast<std::size_t>(std::find(lists.begin(), lists.end(), p.paths) - lists.begin());
    p.position = positions.empty() ? nullptr : &positions[l];
  }
  // A part of fewer files costs less to run here than a thread to start: on a
  // virtual machine a thread can take half a millisecond to start running,
  // which is the work of about a hundred files.
  constexpr std::size_t FILES_PER_PART = 256;
  const bool shared_out = phase == Phase::Fix && every.size() >= 2 * FILES_PER_PART;
  const std::size_t parts =
      shared_out ? std::clamp<std::size_t>(every.size() / FILES_PER_PART, 1,
                                           std::max(1u, std::thread::hardware_concurrency()))
                 : 1;
  // Dealt out in turn, so that files of one kind (and one cost: all the
  // YAML files sort together) are shared out too.
  std::vector<std::vector<std::size_t>> dealt(parts);
  for (std::size_t e = 0; e < every.size(); ++e) dealt[e % parts].push_back(e);
  if (parts == 1) return run_over_files(root, steps, every, dealt[0], phase, facts);
  std::vector<std::future<std::vector<Found>>> others;
  for (std::size_t part = 1; part < parts; ++part) {
    const std::span<const std::size_t> mine(dealt[part]);
    try {
      others.push_back(std::async(std::launch::async, [&, mine] {
        return run_over_files(root, steps, every, mine, phase, facts);
      }));
    } catch (const std::system_error&) {
      // No thread to spare: this part runs here.
      std::promise<std::vector<Found>> here;
      here.set_value(run_over_files(root, steps, every, mine, phase, facts));
      others.push_back(here.get_future());
    }
  }
  std::vector<Found> found = run_over_files(root, steps, every, dealt[0], phase, facts);
  for (auto& other : others) {
    auto more = other.get();
    for (std::size_t i = 0; i < found.size(); ++i) {
      for (auto& f : more[i].findings) found[i].findings.push_back(std::move(f));
      for (auto& w : more[i].rewrote) found[i].rewrote.push_back(std::move(w));
      found[i].spent += more[i].spent;
    }
  }
  return found;
}

}  // namespace

std::vector<StepOutcome> run_builtin_steps(const std::string& root,
                                           const std::vector<BuiltinRun>& runs, Phase phase,
                                           CommitFactsReader& facts) {
  std::vector<StepOutcome> outcomes(runs.size());
  std::vector<Prepared> prepared;
  prepared.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    auto p = prepare(root, *runs[i].step, *runs[i].files, phase, facts, outcomes[i]);
    if (!p) continue;
    p->index = i;
    prepared.push_back(std::move(*p));
    // Its own list once it is in place (reserved above: it stays there).
    if (*runs[i].step->builtin == "check-symlinks") prepared.back().paths = &prepared.back().links;
  }
  auto found = run_over_all_files(root, prepared, phase, facts);
  // In the order of the step's files, as a tool would print them.
  const auto by_position = [](const auto& a, const auto& b) { return a.first < b.first; };
  for (std::size_t i = 0; i < prepared.size(); ++i) {
    Found& f = found[i];
    StepOutcome& o = outcomes[prepared[i].index];
    std::stable_sort(f.rewrote.begin(), f.rewrote.end(), by_position);
    for (auto& [at, path] : f.rewrote) o.rewrote.push_back(std::move(path));
    std::stable_sort(f.findings.begin(), f.findings.end(), by_position);
    std::vector<std::string> lines;
    lines.reserve(f.findings.size());
    for (auto& [at, line] : f.findings) lines.push_back(std::move(line));
    o = ended(std::move(o), lines, Clock::now() - prepared[i].spent - f.spent);
  }
  return outcomes;
}

StepOutcome run_builtin_step(const std::string& root, const Step& step,
                             const std::vector<std::string>& files, Phase phase,
                             CommitFactsReader& facts) {
  return std::move(run_builtin_steps(root, {{&step, &files}}, phase, facts).front());
}

}  // namespace pondrik
