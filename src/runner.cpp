#include "runner.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "config.hpp"
#include "git.hpp"
#include "process.hpp"
#include "snapshot.hpp"
#include "text.hpp"
#include "timing_log.hpp"
#include "unstaged.hpp"
#include "venv.hpp"

namespace pondrik {
namespace {

using Clock = std::chrono::steady_clock;

bool is_ascii(std::string_view chunk) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= chunk.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, chunk.data() + i, 8);
    bits |= word;
  }
  for (; i < chunk.size(); ++i) bits |= static_cast<unsigned char>(chunk[i]);
  return (bits & 0x8080808080808080u) == 0;
}

// What one pipe has delivered so far. The reader appends and run_step copies;
// after a kill the reader is left running, so each side holds a reference.
class Capture {
 public:
  void append(std::string_view chunk) {
    // Checked here, while the tool is still writing, so that the usual all-ASCII
    // output needs no validation pass at the end.
    const bool chunk_ascii = is_ascii(chunk);
    std::lock_guard lock(mutex_);
    if (bytes_.capacity() - bytes_.size() < chunk.size()) {
      // Growing fourfold rather than twofold: on a loud tool, copying and
      // faulting in ever larger buffers costs more than the reads themselves.
      bytes_.reserve(std::max<std::size_t>(bytes_.capacity() * 4, 65536));
    }
    bytes_.append(chunk);
    ascii_ = ascii_ && chunk_ascii;
  }

  // The bytes so far as text; `take` empties the buffer instead of copying it.
  std::string text(bool take) {
    std::string bytes;
    bool ascii;
    {
      std::lock_guard lock(mutex_);
      bytes = take ? std::exchange(bytes_, {}) : bytes_;
      ascii = ascii_;
    }
    if (ascii || is_valid_utf8(bytes)) return bytes;
    return utf8_lossy(bytes);
  }

 private:
  std::mutex mutex_;
  std::string bytes_;
  bool ascii_ = true;
};

std::thread start_reader(Fd fd, std::shared_ptr<Capture> capture) {
  return std::thread([fd = std::move(fd), capture = std::move(capture)]() mutable {
    drain(fd.get(), [&](std::string_view chunk) { capture->append(chunk); });
    fd.reset();
  });
}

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

struct Ending {
  enum class Kind { Exited, TimedOut, Lost } kind = Kind::Exited;
  int status = 0;     // raw wait status, for Exited
  std::string error;  // operating-system text, for Lost
};

Ending lost(const Error& error) {
  return {Ending::Kind::Lost, 0, error.render()};
}

Ending wait_without_limit(pid_t pid) {
  auto status = wait_child(pid);
  if (!status) return lost(status.error());
  return {Ending::Kind::Exited, *status, {}};
}

// Exit is tested before the deadline, so a tool that has already ended is never
// reported as killed.
Ending wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    auto status = try_wait_child(pid);
    if (!status) return lost(status.error());
    if (*status) return {Ending::Kind::Exited, **status, {}};
    if (Clock::now() >= deadline) {
      kill_and_reap(pid);
      return {Ending::Kind::TimedOut, 0, {}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void run_child(const std::string& root, const Step& step, const std::vector<std::string>& files,
               const ToolEnv& env, StepOutcome& outcome) {
  const std::string& word = step.argv.front();
  auto program = find_executable(word, env.path, root);
  if (!program) {
    outcome.output =
        fmt::format("pondrik: cannot run `{}`: {}\n", word, os_error_text(program.error()));
    outcome.exit = 127;
    return;
  }

  SpawnRequest request;
  request.program = std::move(*program);
  request.argv = step.argv;
  if (step.pass_files) request.argv.insert(request.argv.end(), files.begin(), files.end());
  request.cwd = root;
  request.env.emplace_back("PATH", env.path);
  if (env.virtual_env) request.env.emplace_back("VIRTUAL_ENV", *env.virtual_env);
  spdlog::debug("step `{}`: {}", step.name, fmt::join(request.argv, " "));

  auto child = spawn(request);
  if (!child) {
    outcome.output = fmt::format("pondrik: cannot run `{}`: {}\n", word, child.error().render());
    outcome.exit = 127;
    return;
  }

  auto out = std::make_shared<Capture>();
  auto err = std::make_shared<Capture>();
  std::thread out_reader = start_reader(std::move(child->out), out);
  std::thread err_reader = start_reader(std::move(child->err), err);

  const Ending ending = step.timeout
                            ? wait_until(child->pid, deadline_after(Clock::now(), *step.timeout))
                            : wait_without_limit(child->pid);

  std::string text;
  if (ending.kind == Ending::Kind::Exited) {
    out_reader.join();
    err_reader.join();
    text = out->text(true);
    text += err->text(true);
  } else {
    // A process the tool started may still hold the pipes open: take what has
    // arrived and let the readers finish on their own.
    out_reader.detach();
    err_reader.detach();
    text = out->text(false);
    text += err->text(false);
  }

  switch (ending.kind) {
    case Ending::Kind::Exited:
      outcome.output = std::move(text);
      outcome.exit = exit_value(ending.status);
      break;
    case Ending::Kind::TimedOut:
      outcome.output = fmt::format("pondrik: `{}` was killed after {}s\n{}", step.name,
                                   step.timeout->count(), text);
      outcome.exit = -1;
      outcome.timed_out = true;
      break;
    case Ending::Kind::Lost:
      outcome.output =
          fmt::format("pondrik: lost track of `{}`: {}\n{}", step.name, ending.error, text);
      outcome.exit = 127;
      break;
  }
}

}  // namespace

StepOutcome run_step(const std::string& root, const Step& step,
                     const std::vector<std::string>& files, const ToolEnv& env, Phase phase) {
  const auto started = Clock::now();
  StepOutcome outcome;
  outcome.name = step.name;
  outcome.phase = phase;
  run_child(root, step, files, env, outcome);
  outcome.elapsed = Clock::now() - started;
  if (step.max_output_lines) {
    outcome.output = truncate_output(std::move(outcome.output), *step.max_output_lines);
  }
  spdlog::debug("step `{}`: exit {}{} after {:.3f}s", step.name, outcome.exit,
                outcome.timed_out ? " (timed out)" : "",
                std::chrono::duration<double>(outcome.elapsed).count());
  return outcome;
}

std::string truncate_output(std::string text, std::uint64_t max_lines) {
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  if (lines <= max_lines) return text;

  // Every kept line ends in a newline: only the last line of all can lack one.
  std::string kept;
  std::size_t pos = 0;
  for (std::uint64_t i = 0; i < max_lines; ++i) {
    const std::size_t newline = text.find('\n', pos);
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

StepOutcome panicked(const std::string& name, std::string_view message) {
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

std::vector<StepOutcome> run_fixers(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env) {
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (const Step& step : steps) {
    // After a stop request the next fixer would only be killed again.
    if (stop_requested()) break;
    outcomes.push_back(run_step(root, step, files, env, Phase::Fix));
  }
  return outcomes;
}

std::vector<StepOutcome> run_checks(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env) {
  // Every check starts before any is waited for; results keep list order
  // whatever finishes first.
  std::vector<std::future<StepOutcome>> workers;
  workers.reserve(steps.size());
  for (const Step& step : steps) {
    try {
      workers.push_back(std::async(std::launch::async, [&root, &step, &files, &env] {
        return run_step(root, step, files, env, Phase::Check);
      }));
    } catch (...) {
      // No thread for this check: it ends without an outcome like a worker that threw.
      std::promise<StepOutcome> failed;
      failed.set_exception(std::current_exception());
      workers.push_back(failed.get_future());
    }
  }
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (std::size_t i = 0; i < workers.size(); ++i) {
    try {
      outcomes.push_back(workers[i].get());
    } catch (const std::exception& e) {
      outcomes.push_back(panicked(steps[i].name, e.what()));
    } catch (...) {
      outcomes.push_back(panicked(steps[i].name, "no message"));
    }
  }
  return outcomes;
}

bool is_failing(const StepOutcome& outcome) {
  if (outcome.phase == Phase::Fix) return outcome.exit == 127;
  return outcome.timed_out || outcome.exit != 0;
}

std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated) {
  std::string slowest;
  if (!outcomes.empty()) {
    const StepOutcome* max = &outcomes.front();
    // Among equal durations the later step wins.
    for (const auto& o : outcomes) {
      if (o.elapsed >= max->elapsed) max = &o;
    }
    slowest = fmt::format(", slowest: {} {}", max->name, seconds_text(max->elapsed));
  }
  std::vector<std::string_view> failed, fixes, checks;
  for (const auto& o : outcomes) {
    if (o.phase == Phase::Check) {
      checks.push_back(o.name);
    } else if (o.exit != 0 || o.timed_out) {
      failed.push_back(o.name);
    } else {
      fixes.push_back(o.name);
    }
  }
  std::string parts;
  if (!failed.empty()) parts = fmt::format("{} failed; ", fmt::join(failed, ", "));
  if (!fixes.empty()) parts += fmt::format("{} applied & staged; ", fmt::join(fixes, ", "));
  if (checks.empty()) {
    parts += "no checks run";
  } else {
    parts += fmt::format("{} passed", fmt::join(checks, ", "));
  }
  return fmt::format("pre-commit ok ({} py files, {}{}){}: {}", files, seconds_text(total), slowest,
                     venv_auto_activated ? " (auto-activated .venv)" : "", parts);
}

std::string failure_report(const std::vector<const StepOutcome*>& failing) {
  std::string report;
  for (const StepOutcome* o : failing) {
    report += fmt::format("== {} failed ==\n", o->name);
    report += o->output;
    if (!o->output.empty() && o->output.back() != '\n') report += '\n';
  }
  return report;
}

namespace {

// In a `git commit -- path` (or --only) git hands the hook a temporary index
// that becomes the commit, and has already locked and prepared the real index
// it will keep afterwards: a fixer's rewrite must reach both, or the file shows
// as changed against the commit it just made. Empty when git uses one index.
std::string partial_commit_index(const RepoInfo& repo) {
  const char* given = std::getenv("GIT_INDEX_FILE");
  if (!given || !*given) return {};
  const std::string locked = join_path(repo.git_dir, "index.lock");
  char* a = ::realpath(given, nullptr);
  char* b = ::realpath(locked.c_str(), nullptr);
  const bool other = a && b && std::string_view(a) != std::string_view(b);
  std::free(a);
  std::free(b);
  return other ? locked : std::string();
}

// Where the run stands with the work tree and the index, so that a stop, a
// conflict or an error can put everything back as it was before the run.
class WorkTreeGuard {
 public:
  WorkTreeGuard(const RepoInfo& repo, const std::vector<StagedFile>& staged)
      : repo_(repo), staged_(staged), real_index_(partial_commit_index(repo)) {}

  Result<void> set_aside(const std::vector<std::string>& files) {
    if (files.empty()) return {};
    auto aside = SetAside::create(repo_, files);
    if (!aside) return fail(aside.error());
    if (*aside) aside_.emplace(std::move(**aside));
    return {};
  }

  void snapshot(const std::vector<std::string>& files) {
    snapshot_ = take_snapshot(repo_.root, files);
  }

  // Stages what the fixers rewrote; nothing rewritten costs no git call.
  Result<void> restage_rewritten() {
    rewritten_ = rewritten_now();
    if (rewritten_.empty()) return {};
    spdlog::debug("fixers rewrote {}", name_files(rewritten_));
    if (auto r = restage(repo_.root, rewritten_); !r) return r;
    restaged_ = true;
    if (!real_index_.empty()) return restage(repo_.root, rewritten_, real_index_);
    return {};
  }

  // Puts the unstaged changes back on top of the fixers' work. False when they
  // conflict with it; everything is then as it was before the run.
  Result<bool> put_back() {
    if (!aside_) return true;
    auto back = aside_->put_back();
    if (!back) return fail(back.error());
    if (*back) {
      aside_.reset();
      return true;
    }
    if (auto r = restore(); !r) return fail(r.error());
    return false;
  }

  // The index entries and the work tree exactly as they were before the run.
  Result<void> restore() {
    if (rewritten_.empty()) rewritten_ = rewritten_now();
    std::vector<std::string> reset = rewritten_;
    if (aside_) reset.insert(reset.end(), aside_->files().begin(), aside_->files().end());
    if (restaged_) {
      std::vector<StagedFile> entries;
      for (const auto& f : staged_) {
        if (std::find(rewritten_.begin(), rewritten_.end(), f.path) != rewritten_.end()) {
          entries.push_back(f);
        }
      }
      if (auto r = restore_index_entries(repo_.root, entries); !r) return r;
      if (!real_index_.empty()) {
        if (auto r = restore_index_entries(repo_.root, entries, real_index_); !r) return r;
      }
      restaged_ = false;
    }
    if (!reset.empty()) {
      if (auto r = checkout_from_index(repo_.root, reset); !r) return r;
    }
    if (aside_) {
      auto back = aside_->put_back();
      if (!back) return fail(back.error());
      if (!*back) {
        return fail(fmt::format("the unstaged changes do not apply; they are kept in {} ({})",
                                display_path(aside_->patch_path()),
                                apply_command(aside_->patch_path())));
      }
      aside_.reset();
    }
    return {};
  }

  // The files whose unstaged changes collide with the fixers' rewrite.
  std::vector<std::string> conflicting() const {
    std::vector<std::string> both;
    if (!aside_) return both;
    for (const auto& f : aside_->files()) {
      if (std::find(rewritten_.begin(), rewritten_.end(), f) != rewritten_.end()) both.push_back(f);
    }
    return both.empty() ? aside_->files() : both;
  }

 private:
  // Rewritten regular files only: a file a fixer deleted or replaced is left
  // for the user to see, never staged as a deletion.
  std::vector<std::string> rewritten_now() const {
    if (!snapshot_) return {};
    std::vector<std::string> files;
    for (auto& f : changed_files(repo_.root, *snapshot_)) {
      struct stat st;
      if (::lstat(join_path(repo_.root, f).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        files.push_back(std::move(f));
      }
    }
    return files;
  }

  const RepoInfo& repo_;
  const std::vector<StagedFile>& staged_;
  std::string real_index_;
  std::optional<SetAside> aside_;
  std::optional<Snapshot> snapshot_;
  std::vector<std::string> rewritten_;
  bool restaged_ = false;
};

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

}  // namespace

Result<int> run_hook(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                     Output& out) {
  install_stop_handlers();
  const std::string& root = repo.root;
  // A killed run's set-aside changes come back before anything else happens.
  auto recovered = recover_set_aside(repo);
  if (!recovered) return fail(recovered.error());
  if (recovered->blocked) {
    write_stderr(recovered->message);
    return 1;
  }

  auto config = load_config(root, repo.common_dir);
  if (!config) return fail(config.error());

  auto env = venv_guard(root, path_from_environment());
  if (!env) {
    write_stderr(env.error() + "\n");
    return 1;
  }

  auto staged = staged_files(root);
  if (!staged) return fail(staged.error());
  if (staged->empty()) {
    spdlog::debug("no staged Python files; nothing to do");
    return 0;
  }
  std::vector<std::string> files, partial;
  files.reserve(staged->size());
  for (const auto& f : *staged) {
    files.push_back(f.path);
    if (f.unstaged) partial.push_back(f.path);
  }
  if (int sig = stop_requested()) return stopped(sig);

  // Tools see exactly what will be committed: the unstaged changes are set
  // aside through the checks and put back at the end.
  WorkTreeGuard guard(repo, *staged);
  const bool any_step = !config->fix.empty() || !config->check.empty();
  if (any_step) {
    if (auto r = guard.set_aside(partial); !r) return fail(r.error());
  }
  const auto abandon = [&](Error error) -> Result<int> {
    if (auto r = guard.restore(); !r) error = r.error().context(error.render());
    return fail(std::move(error));
  };
  const auto stop = [&](int sig) -> Result<int> {
    if (auto r = guard.restore(); !r)
      return fail(r.error().context("cannot restore the work tree"));
    return stopped(sig);
  };

  if (!config->fix.empty()) guard.snapshot(files);
  std::vector<StepOutcome> outcomes = run_fixers(root, config->fix, files, *env);
  if (int sig = stop_requested()) return stop(sig);
  if (!config->fix.empty()) {
    if (auto staged_now = guard.restage_rewritten(); !staged_now) {
      return abandon(staged_now.error().context("cannot re-stage the files the fixers rewrote"));
    }
  }
  if (int sig = stop_requested()) return stop(sig);

  std::vector<StepOutcome> checks = run_checks(root, config->check, files, *env);
  if (int sig = stop_requested()) return stop(sig);
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));

  std::vector<std::string> conflicting = guard.conflicting();
  auto back = guard.put_back();
  if (!back) return fail(back.error().context("cannot put back the unstaged changes"));
  // The files are back; a commit whose git has gone gets no timing row.
  if (int sig = stop_requested()) return stopped(sig);
  const auto total = std::chrono::steady_clock::now() - started;

  append_run_record(root, *config, files.size(), outcomes, env->venv_auto_activated, total,
                    repo.head);

  if (!*back) {
    write_stderr(fmt::format(
        "pondrik: the fixers rewrote lines you also changed without staging them: {}\n"
        "  nothing was committed and your files are as they were; stage those changes too, "
        "or set them aside with `git stash --keep-index`, then commit again\n",
        name_files(conflicting)));
    return 1;
  }

  std::vector<const StepOutcome*> failing, shown;
  for (const auto& o : outcomes) {
    if (is_failing(o)) failing.push_back(&o);
    if (is_failing(o) || fixer_failed(o)) shown.push_back(&o);
  }
  if (failing.empty()) {
    if (!shown.empty()) write_stderr(failure_report(shown));
    if (auto w =
            out.write(verdict_line(files.size(), total, outcomes, env->venv_auto_activated) + "\n");
        !w) {
      return fail(w.error());
    }
    return 0;
  }
  write_stderr(failure_report(shown));
  return 1;
}

}  // namespace pondrik
