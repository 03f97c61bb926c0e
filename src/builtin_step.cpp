#include "builtin_step.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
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

std::optional<std::string> CommitFactsReader::checked_content(const std::string& path,
                                                              const std::string& full) {
  {
    std::lock_guard lock(contents_mutex_);
    if (auto found = contents_.find(path); found != contents_.end()) return found->second;
  }
  // Read outside the lock: two checks asking at once read it twice, no more.
  auto content = read_file(full, std::size_t{1} << 30);
  if (!content || !*content) return std::nullopt;
  std::lock_guard lock(contents_mutex_);
  return contents_.try_emplace(path, std::move(**content)).first->second;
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

StepOutcome run_builtin_step(const std::string& root, const Step& step,
                             const std::vector<std::string>& files, Phase phase,
                             CommitFactsReader& facts) {
  const auto started = Clock::now();
  StepOutcome outcome;
  outcome.name = step.name;
  outcome.phase = phase;
  auto builtin = parse_builtin(*step.builtin, step.args, step.pattern);
  if (!builtin) {
    outcome.ending = StepOutcome::Ending::CouldNotStart;
    return ended(std::move(outcome), {builtin.error().render()}, started);
  }
  // The commit's facts are read only by the built-ins that judge it, and by
  // the ones whose rule depends on them (a merge, an added file).
  auto read = facts.for_builtin(*step.builtin, *builtin);
  if (!read) {
    outcome.ending = StepOutcome::Ending::CouldNotStart;
    return ended(std::move(outcome), {read.error().render()}, started);
  }
  const CommitFacts commit = std::move(*read);
  if (runs_on_commit(*builtin)) {
    return ended(std::move(outcome), run_builtin_on_commit(*builtin, commit), started);
  }
  // Symbolic links are no file a step is given (the run covers regular
  // files): this one asks git for the staged ones itself.
  std::vector<std::string> links;
  if (*step.builtin == "check-symlinks") {
    auto staged = staged_symlinks(root);
    if (!staged) {
      outcome.ending = StepOutcome::Ending::CouldNotStart;
      return ended(std::move(outcome), {staged.error().render()}, started);
    }
    links = std::move(*staged);
  }
  const std::vector<std::string>& paths = *step.builtin == "check-symlinks" ? links : files;
  const bool fixes = phase == Phase::Fix && rewrites_files(*builtin);
  const std::unordered_set<std::string_view> added(commit.added_paths.begin(),
                                                   commit.added_paths.end());
  std::vector<std::string> findings;
  for (const auto& path : paths) {
    const std::string full = join_path(root, path);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    BuiltinFile file;
    file.path = path;
    file.executable = (st.st_mode & S_IXUSR) != 0;
    file.symlink = S_ISLNK(st.st_mode);
    file.added = added.contains(path);
    if (file.symlink) {
      file.target_exists = ::access(full.c_str(), F_OK) == 0;
    } else if (*step.builtin == "check-added-large-files") {
      file.size = static_cast<std::uint64_t>(st.st_size);
    } else {
      // A fixer reads the file as it is now; the checks share one read.
      std::optional<std::string> content;
      if (phase == Phase::Check) {
        content = facts.checked_content(path, full);
      } else if (auto read = read_file(full, std::size_t{1} << 30); read && *read) {
        content = std::move(**read);
      }
      if (!content) {
        findings.push_back(fmt::format("{}: cannot be read", path));
        continue;
      }
      file.content = std::move(*content);
    }
    BuiltinResult result = run_builtin_on_file(*builtin, file, commit);
    if (fixes && result.rewritten) {
      if (auto r = replace_file(full, *result.rewritten, st.st_mode & 07777); !r) {
        findings.push_back(fmt::format("{}: {}", path, r.error().render()));
      } else {
        outcome.rewrote.push_back(path);
      }
      // Fixed: the rewrite is the answer, and the verdict names it.
      continue;
    }
    findings.insert(findings.end(), result.findings.begin(), result.findings.end());
  }
  return ended(std::move(outcome), findings, started);
}

}  // namespace pondrik
