#include "runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <iterator>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "clock.hpp"
#include "config.hpp"
#include "git.hpp"
#include "journal.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "snapshot.hpp"
#include "step_memory.hpp"
#include "text.hpp"
#include "timing_log.hpp"
#include "transaction.hpp"
#include "venv.hpp"

namespace pondrik {
namespace {

using Clock = std::chrono::steady_clock;

// A step's output as it builds up, batch after batch: the text kept so far and
// the line count of everything, kept or not, so truncation stays exact when
// the capture kept only the first lines.
class StepText {
 public:
  void add(std::string_view message) {
    if (message.empty()) return;
    newlines_ += static_cast<std::uint64_t>(std::count(message.begin(), message.end(), '\n'));
    ends_in_newline_ = message.back() == '\n';
    empty_ = false;
    text_.append(message);
  }

  void add(StreamCapture&& stream) {
    if (stream.size == 0) return;
    newlines_ += stream.newlines;
    ends_in_newline_ = stream.ends_in_newline;
    empty_ = false;
    // Decoded one stream at a time, so half a character on each never joins.
    std::string text = stream.ascii || is_valid_utf8(stream.bytes) ? std::move(stream.bytes)
                                                                   : utf8_lossy(stream.bytes);
    if (text_.empty()) {
      text_ = std::move(text);
    } else {
      text_ += text;
    }
  }

  std::uint64_t lines() const { return newlines_ + (empty_ || ends_in_newline_ ? 0 : 1); }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::uint64_t newlines_ = 0;
  bool ends_in_newline_ = false;
  bool empty_ = true;
};

std::int32_t exit_value(int status) {
  const ExitStatus decoded = decode_wait_status(status);
  switch (decoded.kind) {
    case ExitStatus::Kind::Exited:
      return decoded.code;
    case ExitStatus::Kind::Signaled:
      return 128 + decoded.code;
    case ExitStatus::Kind::Other:
      break;
  }
  return 127;
}

// How a step's batches end, worst first: a timeout, a tool that could not
// start or be followed, then the first non-zero exit.
struct StepEnding {
  std::int32_t exit = 0;
  bool timed_out = false;
  bool cannot_start = false;

  void add(std::int32_t batch_exit) {
    if (exit == 0) exit = batch_exit;
  }
  // A tool that could not be started, or that we lost track of.
  void failed() {
    cannot_start = true;
    add(127);
  }
  std::int32_t value() const { return timed_out ? -1 : cannot_start ? 127 : exit; }
  // A batch after a timeout would have no time left, and after a failed start
  // the next would fail the same way.
  bool stop() const { return timed_out || cannot_start; }
};

// Runs one batch of the step and adds its output and ending to the step's.
void run_batch(const Step& step, SpawnRequest request, const Limits& limits, StepText& text,
               StepEnding& ending) {
  const std::string& word = step.argv.front();
  spdlog::debug("step `{}`: {}", step.name, fmt::join(request.argv, " "));
  auto run = run_supervised(request, limits);
  if (!run) {
    text.add(fmt::format("pondrik: cannot run `{}`: {}\n", word, run.error().render()));
    ending.failed();
    return;
  }
  switch (run->ending) {
    case Supervised::Ending::Exited:
      if (run->left_running) {
        text.add(fmt::format("pondrik: `{}` left a process running; stopped reading its output\n",
                             step.name));
      }
      ending.add(exit_value(run->status));
      break;
    case Supervised::Ending::TimedOut:
      text.add(
          fmt::format("pondrik: `{}` was killed after {}s\n", step.name, step.timeout->count()));
      ending.timed_out = true;
      break;
    case Supervised::Ending::Lost:
      text.add(fmt::format("pondrik: lost track of `{}`: {}\n", step.name, run->error));
      ending.failed();
      break;
  }
  text.add(std::move(run->out));
  text.add(std::move(run->err));
}

// A file name as a tool must see it: one that begins with `-` would be read
// as an option.
std::string file_argument(const std::string& file) {
  return file.starts_with('-') ? "./" + file : file;
}

void run_child(const std::string& root, const Step& step, const std::vector<std::string>& files,
               const ToolEnv& env, StepText& text, StepEnding& ending) {
  const std::string& word = step.argv.front();
  auto program = find_executable(ProgramName{word}, SearchPath{env.path}, WorkDir{root});
  if (!program) {
    text.add(fmt::format("pondrik: cannot run `{}`: {}\n", word, program.error().render()));
    ending.failed();
    return;
  }

  SpawnRequest request;
  request.program = std::move(*program);
  request.argv = step.argv;
  request.cwd = root;
  request.env.emplace_back("PATH", env.path);
  if (env.virtual_env) request.env.emplace_back("VIRTUAL_ENV", *env.virtual_env);
  request.own_group = true;

  Limits limits;
  limits.max_lines = step.max_output_lines;
  if (step.timeout) limits.deadline = deadline_after(Clock::now(), *step.timeout);

  if (!step.pass_files || files.empty()) {
    run_batch(step, std::move(request), limits, text, ending);
    return;
  }
  std::vector<std::string> arguments;
  arguments.reserve(files.size());
  for (const auto& file : files) arguments.push_back(file_argument(file));
  // As xargs does: as many runs as the system's argument limit requires, one
  // after another, under the one deadline.
  for (const auto& [first, last] : split_into_batches(arguments, argument_room(request))) {
    SpawnRequest batch = request;
    batch.argv.insert(batch.argv.end(), std::make_move_iterator(arguments.begin() + first),
                      std::make_move_iterator(arguments.begin() + last));
    run_batch(step, std::move(batch), limits, text, ending);
    if (ending.stop() || stop_requested()) break;
  }
}

}  // namespace

StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase) {
  const auto started = Clock::now();
  StepOutcome outcome;
  outcome.name = step.name;
  outcome.phase = phase;
  StepText text;
  StepEnding ending;
  run_child(root, step, files, env, text, ending);
  outcome.elapsed = Clock::now() - started;
  outcome.exit = ending.value();
  outcome.timed_out = ending.timed_out;
  const std::uint64_t lines = text.lines();
  outcome.output = step.max_output_lines
                       ? truncate_counted(text.take(), lines, *step.max_output_lines)
                       : text.take();
  spdlog::debug("step `{}`: exit {}{} after {:.3f}s", step.name, outcome.exit,
                outcome.timed_out ? " (timed out)" : "",
                std::chrono::duration<double>(outcome.elapsed).count());
  return outcome;
}

std::string truncate_output(std::string text, std::uint64_t max_lines) {
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return truncate_counted(std::move(text), lines, max_lines);
}

std::string truncate_counted(std::string text, std::uint64_t lines, std::uint64_t max_lines) {
  if (lines <= max_lines) return text;

  // Every kept line ends in a newline: only the last line of all can lack one.
  std::string kept;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < max_lines && pos < text.size(); ++i) {
    std::size_t newline = text.find('\n', pos);
    if (newline == std::string::npos) newline = text.size();
    std::string_view line(text.data() + pos, newline - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    kept.append(line);
    kept += '\n';
    pos = newline + 1;
  }
  return fmt::format("{}... ({} lines truncated)\n", kept, lines - max_lines);
}

Clock::time_point deadline_after(Clock::time_point now, std::chrono::seconds timeout) {
  if (timeout <= std::chrono::seconds::zero()) return now;
  const auto room =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
  if (timeout >= room) return Clock::time_point::max();
  return now + timeout;
}

namespace {

std::string seconds_text(std::chrono::nanoseconds d) {
  // Whole seconds plus the fraction, rounded to tenths with ties to even on the
  // exact binary value, as fmt does.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const double secs = static_cast<double>(whole.count()) +
                      static_cast<double>((d - whole).count()) / 1'000'000'000.0;
  return fmt::format("{:.1f}s", secs);
}

// A check whose worker thread ended in a C++ exception instead of an outcome.
// The published text says "panicked" for it; wrappers and agents match the
// texts pondrik prints, so it stays word for word.
StepOutcome worker_exception_outcome(const std::string& name, std::string_view message) {
  StepOutcome o;
  o.name = name;
  o.output = fmt::format("pondrik: the thread running `{}` panicked: {}\n", name,
                         message.empty() ? "no message" : message);
  o.exit = 127;
  o.phase = Phase::Check;
  return o;
}

}  // namespace

// ---- The hook run ----

namespace {

// The files `step` is given, or null when its patterns leave none and it does
// not run. `kept` holds the list when the patterns removed some.
const std::vector<std::string>* files_given(const Step& step, const std::vector<std::string>& files,
                                            std::vector<std::string>& kept) {
  if (!step.pass_files || step.exclude.empty()) return &files;
  kept = files_for_step(step, files);
  if (kept.empty() && !files.empty()) {
    spdlog::debug("step `{}`: every file excluded; not run", step.name);
    return nullptr;
  }
  return &kept;
}

}  // namespace

namespace {

StepOutcome answered_from_memory(const Step& step, Phase phase) {
  StepOutcome o;
  o.name = step.name;
  o.phase = phase;
  o.cached = true;
  return o;
}

}  // namespace

std::vector<StepOutcome> run_fixers(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress, StepMemory* memory) {
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (const Step& step : steps) {
    // After a stop request the next fixer would only be killed again.
    if (stop_requested()) break;
    std::vector<std::string> kept;
    const auto* given = files_given(step, files, kept);
    if (!given) continue;
    const auto key = memory ? memory->key_for(step, *given) : std::nullopt;
    if (key && memory->answered(step, *key)) {
      outcomes.push_back(answered_from_memory(step, Phase::Fix));
      continue;
    }
    // A fixer is remembered only when it succeeded and rewrote nothing; what
    // it rewrote is no longer the staged content later keys are made of.
    // The verdict names what each fixer rewrote.
    const Snapshot before = take_snapshot(root, *given);
    if (progress) progress->step_started(step.name);
    outcomes.push_back(run_step(root, step, *given, env, Phase::Fix));
    if (progress) progress->step_finished(step.name);
    const auto changed = changed_files(root, before);
    StepOutcome& o = outcomes.back();
    o.rewrote = changed.size();
    if (memory) {
      memory->unsettled(changed);
      if (key && changed.empty() && o.exit == 0 && !o.timed_out) memory->remember(step, *key);
    }
  }
  return outcomes;
}

std::vector<StepOutcome> run_checks(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress, StepMemory* memory) {
  // Every check starts before any is waited for; results keep list order
  // whatever finishes first.
  std::vector<std::vector<std::string>> kept(steps.size());
  std::vector<const Step*> running;
  std::vector<std::optional<CacheKey>> keys;
  std::vector<std::future<StepOutcome>> workers;
  workers.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto* given = files_given(step, files, kept[i]);
    if (!given) continue;
    running.push_back(&step);
    keys.push_back(memory ? memory->key_for(step, *given) : std::nullopt);
    if (keys.back() && memory->answered(step, *keys.back())) {
      std::promise<StepOutcome> known;
      known.set_value(answered_from_memory(step, Phase::Check));
      workers.push_back(known.get_future());
      continue;
    }
    if (progress) progress->step_started(step.name);
    try {
      workers.push_back(std::async(std::launch::async, [&root, &step, given, &env, progress] {
        // Off the status line however run_step ends.
        struct Finished {
          Progress* progress;
          const std::string& name;
          ~Finished() {
            if (progress) progress->step_finished(name);
          }
        } finished{progress, step.name};
        return run_step(root, step, *given, env, Phase::Check);
      }));
    } catch (...) {
      if (progress) progress->step_finished(step.name);
      // No thread for this check: it ends without an outcome like a worker that threw.
      std::promise<StepOutcome> failed;
      failed.set_exception(std::current_exception());
      workers.push_back(failed.get_future());
    }
  }
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(workers.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    try {
      outcomes.push_back(workers[i].get());
    } catch (const std::exception& e) {
      outcomes.push_back(worker_exception_outcome(running[i]->name, e.what()));
    } catch (...) {
      outcomes.push_back(worker_exception_outcome(running[i]->name, "no message"));
    }
    const StepOutcome& o = outcomes.back();
    // Only a pass is remembered: a failure runs again and shows its output fresh.
    if (keys[i] && !o.cached && o.exit == 0 && !o.timed_out)
      memory->remember(*running[i], *keys[i]);
  }
  return outcomes;
}

RunRecord build_run_record(const std::vector<StepOutcome>& outcomes, std::uint64_t files,
                           std::chrono::nanoseconds total, bool venv_auto_activated) {
  RunRecord record;
  record.files = files;
  record.total_ms = whole_millis(total);
  record.venv_auto_activated = venv_auto_activated;
  record.steps.reserve(outcomes.size());
  for (const auto& outcome : outcomes) {
    // A step answered from memory is not a run of the tool: its timings
    // would pull the tool's percentiles down.
    if (outcome.cached) continue;
    record.steps.push_back(StepRecord{outcome.name, std::string(phase_name(outcome.phase)),
                                      whole_millis(outcome.elapsed), outcome.exit,
                                      outcome.timed_out});
  }
  return record;
}

bool is_failing(const StepOutcome& outcome) {
  if (outcome.phase == Phase::Fix) return outcome.exit == 127;
  return outcome.timed_out || outcome.exit != 0;
}

std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                         std::string_view venv_shown) {
  std::string slowest;
  if (!outcomes.empty()) {
    const StepOutcome* max = &outcomes.front();
    // Among equal durations the later step wins.
    for (const auto& o : outcomes) {
      if (o.elapsed >= max->elapsed) max = &o;
    }
    slowest = fmt::format(", slowest: {} {}", max->name, seconds_text(max->elapsed));
  }
  std::vector<std::string_view> failed, checks, remembered;
  std::vector<std::string> fixes;
  for (const auto& o : outcomes) {
    if (o.phase == Phase::Check && o.cached) {
      remembered.push_back(o.name);
    } else if (o.phase == Phase::Check) {
      checks.push_back(o.name);
    } else if (o.exit != 0 || o.timed_out) {
      failed.push_back(o.name);
    } else if (o.rewrote > 0) {
      fixes.push_back(
          fmt::format("{} reformatted {} file{}", o.name, o.rewrote, o.rewrote == 1 ? "" : "s"));
    }
  }
  std::string parts;
  if (!failed.empty()) parts = fmt::format("{} failed; ", fmt::join(failed, ", "));
  if (!fixes.empty()) parts += fmt::format("{}; ", fmt::join(fixes, ", "));
  if (checks.empty() && remembered.empty()) {
    parts += "no checks run";
  } else if (remembered.empty()) {
    parts += fmt::format("{} passed", fmt::join(checks, ", "));
  } else if (checks.empty()) {
    parts += fmt::format("{} passed, cached", fmt::join(remembered, ", "));
  } else {
    parts += fmt::format("{} passed; {} passed, cached", fmt::join(checks, ", "),
                         fmt::join(remembered, ", "));
  }
  return fmt::format(
      "pre-commit ok ({} py file{}, {}{}){}: {}", files, files == 1 ? "" : "s", seconds_text(total),
      slowest, venv_auto_activated ? fmt::format(" (auto-activated {})", venv_shown) : "", parts);
}

std::string failure_report(const std::vector<const StepOutcome*>& failing, bool colour) {
  std::string report;
  for (const StepOutcome* o : failing) {
    if (colour) {
      report += fmt::format("\x1b[1;31m== {} failed ==\x1b[0m\n", o->name);
    } else {
      report += fmt::format("== {} failed ==\n", o->name);
    }
    report += o->output;
    if (!o->output.empty() && o->output.back() != '\n') report += '\n';
  }
  return report;
}

namespace {

// Files someone wrote while the run went on are never written over.
std::string changed_meanwhile_text(const std::vector<std::string>& files, const std::string& kept) {
  return fmt::format(
      "pondrik: {} changed while the hook ran and {} left as found\n"
      "  the unstaged changes you had before the commit are kept in {}\n",
      file_list_text(files, 72), files.size() == 1 ? "was" : "were", display_path(kept));
}

// A stop ends the run with the shells' status for that signal.
int stopped(int signal) {
  spdlog::debug("stopped by signal {}", signal);
  write_stderr(fmt::format("pondrik: stopped by signal {}; the work tree is as it was\n", signal));
  return 128 + signal;
}

// Fixers that ran but did not succeed: not blocking, but never called applied,
// and what they said is shown.
bool fixer_failed(const StepOutcome& o) {
  return o.phase == Phase::Fix && (o.exit != 0 || o.timed_out);
}

// Appends the run's row; the head comes from the repository lookup, sparing a
// git call.
void log_run(const RepoInfo& repo, const Config& config, std::size_t files,
             const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
             std::chrono::nanoseconds total) {
  const LogLocation log = locate_log(repo.root, repo.common_dir, config.log);
  spdlog::debug("timing log: {}", display_path(log.path));
  RunRecord record = build_run_record(outcomes, files, total, venv_auto_activated);
  record.ts = format_timestamp(now_unix_seconds());
  record.repo = log.repo_tag;
  record.head = repo.head;
  append_run_record(log.path, record);
}

// What every run needs before it looks at files: the configuration and the
// tools' environment.
struct Prepared {
  Config config;
  ToolEnv env;
};
Result<Prepared> prepare(const RepoInfo& repo) {
  auto config = load_config(repo.root, repo.common_dir);
  if (!config) return fail(config.error());
  auto env = venv_guard(repo.root, path_from_environment());
  if (!env) return fail(env.error());
  return Prepared{std::move(*config), std::move(*env)};
}

}  // namespace

namespace {

// One run per work tree, held from before the index is read to the end; what
// a stopped run set aside comes back before anything else happens.
Result<RunLock> take_work_tree(const RepoInfo& repo) {
  auto lock = RunLock::acquire(repo.git_dir);
  if (!lock) return fail(lock.error());
  auto recovered = recover_journal(repo);
  if (!recovered) {
    // A refusal says all the user needs as it is.
    if (recovered.error().kind == ErrorKind::Refusal) return fail(recovered.error());
    return fail(recovered.error().context("cannot recover what a stopped run set aside"));
  }
  if (!recovered->empty()) write_stderr(*recovered);
  return lock;
}

}  // namespace

Result<int> run_hook(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                     Output& out, bool use_cache) {
  install_stop_handlers();
  const std::string& root = repo.root;
  auto lock = take_work_tree(repo);
  if (!lock) return fail(lock.error());

  auto prepared = prepare(repo);
  if (!prepared) return fail(prepared.error());
  auto& [config, env] = *prepared;

  auto staged = staged_files(root, !repo.head.empty());
  if (!staged) return fail(staged.error());
  if (staged->python.empty()) {
    spdlog::debug("no staged Python files; nothing to do");
    return 0;
  }
  const std::size_t staged_count = staged->python.size();
  if (int sig = stop_requested()) return stopped(sig);

  // Tools see exactly what will be committed: the unstaged changes are set
  // aside through the checks and put back at the end.
  auto begun = Transaction::begin(repo, std::move(staged->python));
  if (!begun) return fail(begun.error());
  Transaction& tx = *begun;
  const std::vector<std::string>& files = tx.files();
  if (!tx.left_out().empty()) {
    write_stderr(fmt::format("pondrik: not given to the tools (not a file in the work tree): {}\n",
                             file_list_text(tx.left_out(), 72)));
  }
  // When the work tree cannot be put back, say where the user's bytes are.
  const auto kept_note = [&](const Error& cause, std::string context) {
    const std::string dir = tx.journal_dir();
    if (!dir.empty() && is_directory(dir)) {
      context += fmt::format(
          " (your unstaged changes are kept in {}; the next commit or `pondrik run` puts them "
          "back)",
          display_path(dir));
    }
    return cause.context(std::move(context));
  };
  const auto abandon = [&](Error error) -> Result<int> {
    if (auto r = tx.abort(); !r) error = kept_note(r.error(), error.render());
    return fail(std::move(error));
  };
  const auto stop = [&](int sig) -> Result<int> {
    auto left = tx.abort();
    if (!left) return fail(kept_note(left.error(), "cannot restore the work tree"));
    if (!left->empty()) write_stderr(changed_meanwhile_text(*left, tx.kept()));
    if (!tx.found().empty()) write_stderr(found_text(tx.found(), tx.kept()));
    return stopped(sig);
  };

  // Every tool is given the staged content: that is what a remembered
  // answer is keyed on.
  StepMemory memory;
  if (use_cache && config.cache) {
    std::map<std::string, std::string> objects;
    for (const auto& f : tx.staged()) objects.emplace(f.path, f.mode + " " + f.object);
    memory = StepMemory(root, repo.common_dir, env, std::move(objects));
  }
  if (!config.fix.empty()) {
    if (auto r = tx.fixers_starting(); !r)
      return abandon(r.error().context("cannot set aside the unstaged changes"));
  }
  Progress progress(started);
  std::vector<StepOutcome> outcomes = run_fixers(root, config.fix, files, env, &progress, &memory);
  if (int sig = stop_requested()) return stop(sig);
  if (auto staged_now = tx.fixers_done(); !staged_now) {
    return abandon(staged_now.error().context("cannot re-stage the files the fixers rewrote"));
  }
  if (int sig = stop_requested()) return stop(sig);
  for (const auto& [path, object] : tx.restaged()) {
    const auto found = std::find_if(tx.staged().begin(), tx.staged().end(),
                                    [&](const StagedFile& f) { return f.path == path; });
    if (found != tx.staged().end()) memory.restaged(path, found->mode + " " + object);
  }

  std::vector<StepOutcome> checks = run_checks(root, config.check, files, env, &progress, &memory);
  progress.stop();
  if (int sig = stop_requested()) return stop(sig);
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));

  const bool nothing_left = tx.nothing_left(staged->changes);
  auto back = tx.finish();
  if (!back) return fail(kept_note(back.error(), "cannot put back the unstaged changes"));
  // The files are back; a commit whose git has gone gets no timing row.
  if (int sig = stop_requested()) return stopped(sig);
  const auto total = std::chrono::steady_clock::now() - started;

  log_run(repo, config, staged_count, outcomes, env.venv_auto_activated, total);
  memory.save();

  if (!back->conflicts.empty()) {
    write_stderr(fmt::format(
        "pondrik: the fixers rewrote lines you also changed without staging them: {}\n"
        "  nothing was committed and your files are as they were; stage those changes too, "
        "or set them aside with `git stash --keep-index`, then commit again\n",
        conflicts_text(back->conflicts)));
    if (!back->changed.empty()) write_stderr(changed_meanwhile_text(back->changed, back->kept));
    return 1;
  }
  if (!back->changed.empty()) {
    write_stderr(changed_meanwhile_text(back->changed, back->kept) +
                 "  nothing was committed; the fixers' version is staged\n");
    return 1;
  }

  std::vector<const StepOutcome*> failing, shown;
  for (const auto& o : outcomes) {
    if (is_failing(o)) failing.push_back(&o);
    if (is_failing(o) || fixer_failed(o)) shown.push_back(&o);
  }
  if (failing.empty() && nothing_left) {
    write_stderr("pondrik: the fixers undid every staged change; nothing is left to commit\n");
    return 1;
  }
  if (failing.empty()) {
    if (!shown.empty()) write_stderr(failure_report(shown, wants_colour(2)));
    if (auto w = out.write(
            verdict_line(staged_count, total, outcomes, env.venv_auto_activated, env.venv_shown) +
            "\n");
        !w) {
      return fail(w.error());
    }
    return 0;
  }
  write_stderr(failure_report(shown, wants_colour(2)));
  return 1;
}

std::string file_list_text(const std::vector<std::string>& files, std::size_t width) {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& f : files) names.push_back(display_path(f));
  const auto joined = [&](std::size_t shown) {
    if (shown == names.size()) {
      if (shown <= 1) return shown ? names.front() : std::string();
      return fmt::format("{} and {}", fmt::join(names.begin(), names.end() - 1, ", "),
                         names.back());
    }
    return fmt::format("{} and {} more", fmt::join(names.begin(), names.begin() + shown, ", "),
                       names.size() - shown);
  };
  std::string text = joined(names.size());
  // At least one name, then as many as keep the line within its width.
  for (std::size_t shown = names.size(); shown > 1 && scalar_count(text) > width;) {
    text = joined(--shown);
  }
  return text;
}

Result<int> run_all_files(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                          Output& out) {
  const std::string& root = repo.root;
  // The fixers write the work tree: never beside a commit's run, and never
  // over what a stopped one set aside.
  auto lock = take_work_tree(repo);
  if (!lock) return fail(lock.error());
  auto prepared = prepare(repo);
  if (!prepared) return fail(prepared.error());
  auto& [config, env] = *prepared;

  auto files = tracked_python_files(root);
  if (!files) return fail(files.error());
  if (files->empty()) {
    spdlog::debug("no tracked Python files; nothing to do");
    return 0;
  }

  // What the files hold before the fixers run, to name those they rewrite.
  const Snapshot before = take_snapshot(root, *files);
  Progress progress(started);
  std::vector<StepOutcome> outcomes = run_fixers(root, config.fix, *files, env, &progress);
  std::vector<StepOutcome> checks = run_checks(root, config.check, *files, env, &progress);
  progress.stop();
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));
  const auto total = std::chrono::steady_clock::now() - started;
  const std::vector<std::string> changed = changed_files(root, before);

  log_run(repo, config, files->size(), outcomes, env.venv_auto_activated, total);

  std::vector<const StepOutcome*> failing, shown;
  for (const auto& o : outcomes) {
    if (is_failing(o)) failing.push_back(&o);
    if (is_failing(o) || fixer_failed(o)) shown.push_back(&o);
  }
  std::string report = failure_report(shown, wants_colour(2));
  if (failing.empty() && changed.empty()) {
    if (!report.empty()) write_stderr(report);
    const std::string verdict =
        verdict_line(files->size(), total, outcomes, env.venv_auto_activated, env.venv_shown);
    if (auto w = out.write(verdict + "\n"); !w) return fail(w.error());
    return 0;
  }
  if (!changed.empty()) {
    report += fmt::format("pondrik: the fixers changed {}\n", file_list_text(changed, 72));
  }
  write_stderr(report);
  return 1;
}

}  // namespace pondrik
