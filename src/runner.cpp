#include "runner.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "config.hpp"
#include "git.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "snapshot.hpp"
#include "text.hpp"
#include "timing_log.hpp"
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

std::vector<StepOutcome> run_fixers(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress) {
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (const Step& step : steps) {
    std::vector<std::string> kept;
    const auto* given = files_given(step, files, kept);
    if (!given) continue;
    if (progress) progress->step_started(step.name);
    outcomes.push_back(run_step(root, step, *given, env, Phase::Fix));
    if (progress) progress->step_finished(step.name);
  }
  return outcomes;
}

std::vector<StepOutcome> run_checks(const std::string& root, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, const ToolEnv& env,
                                    Progress* progress) {
  // Every check starts before any is waited for; results keep list order
  // whatever finishes first.
  std::vector<std::vector<std::string>> kept(steps.size());
  std::vector<const Step*> running;
  std::vector<std::future<StepOutcome>> workers;
  workers.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto* given = files_given(step, files, kept[i]);
    if (!given) continue;
    running.push_back(&step);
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
      outcomes.push_back(panicked(running[i]->name, e.what()));
    } catch (...) {
      outcomes.push_back(panicked(running[i]->name, "no message"));
    }
  }
  return outcomes;
}

bool is_failing(const StepOutcome& outcome) {
  if (outcome.phase == Phase::Fix) return outcome.exit == 127;
  return outcome.timed_out || outcome.exit != 0;
}

std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                         std::string_view fixes_done) {
  std::string slowest;
  if (!outcomes.empty()) {
    const StepOutcome* max = &outcomes.front();
    // Among equal durations the later step wins.
    for (const auto& o : outcomes) {
      if (o.elapsed >= max->elapsed) max = &o;
    }
    slowest = fmt::format(", slowest: {} {}", max->name, seconds_text(max->elapsed));
  }
  std::vector<std::string_view> fixes, checks;
  for (const auto& o : outcomes) (o.phase == Phase::Fix ? fixes : checks).push_back(o.name);
  std::string parts;
  if (!fixes.empty()) parts = fmt::format("{} {}; ", fmt::join(fixes, ", "), fixes_done);
  if (checks.empty()) {
    parts += "no checks run";
  } else {
    parts += fmt::format("{} passed", fmt::join(checks, ", "));
  }
  return fmt::format("pre-commit ok ({} py files, {}{}){}: {}", files, seconds_text(total), slowest,
                     venv_auto_activated ? " (auto-activated .venv)" : "", parts);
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

Result<int> run_hook(std::chrono::steady_clock::time_point started, const std::string& root,
                     Output& out) {
  auto config = load_config(root);
  if (!config) return fail(config.error());

  auto env = venv_guard(root, path_from_environment());
  if (!env) {
    write_stderr(env.error() + "\n");
    return 1;
  }

  auto files = staged_python_files(root);
  if (!files) return fail(files.error());
  if (files->empty()) {
    spdlog::debug("no staged Python files; nothing to do");
    return 0;
  }

  Progress progress(started);
  std::vector<StepOutcome> outcomes = run_fixers(root, config->fix, *files, *env, &progress);
  if (!config->fix.empty()) {
    if (auto staged = restage(root, *files); !staged) {
      return fail(staged.error().context("cannot re-stage the files the fixers rewrote"));
    }
  }
  std::vector<StepOutcome> checks = run_checks(root, config->check, *files, *env, &progress);
  progress.stop();
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));
  const auto total = std::chrono::steady_clock::now() - started;

  append_run_record(root, *config, files->size(), outcomes, env->venv_auto_activated, total);

  std::vector<const StepOutcome*> failing;
  for (const auto& o : outcomes) {
    if (is_failing(o)) failing.push_back(&o);
  }
  if (failing.empty()) {
    if (auto w = out.write(verdict_line(files->size(), total, outcomes, env->venv_auto_activated) +
                           "\n");
        !w) {
      return fail(w.error());
    }
    return 0;
  }
  write_stderr(failure_report(failing, wants_colour(2)));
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

Result<int> run_all_files(std::chrono::steady_clock::time_point started, const std::string& root,
                          Output& out) {
  auto config = load_config(root);
  if (!config) return fail(config.error());

  auto env = venv_guard(root, path_from_environment());
  if (!env) {
    write_stderr(env.error() + "\n");
    return 1;
  }

  auto files = tracked_python_files(root);
  if (!files) return fail(files.error());
  if (files->empty()) {
    spdlog::debug("no tracked Python files; nothing to do");
    return 0;
  }

  // What the files hold before the fixers run, to name those they rewrite.
  const Snapshot before = take_snapshot(root, *files);
  Progress progress(started);
  std::vector<StepOutcome> outcomes = run_fixers(root, config->fix, *files, *env, &progress);
  std::vector<StepOutcome> checks = run_checks(root, config->check, *files, *env, &progress);
  progress.stop();
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));
  const auto total = std::chrono::steady_clock::now() - started;
  const std::vector<std::string> changed = changed_files(root, before);

  append_run_record(root, *config, files->size(), outcomes, env->venv_auto_activated, total);

  std::vector<const StepOutcome*> failing;
  for (const auto& o : outcomes) {
    if (is_failing(o)) failing.push_back(&o);
  }
  if (failing.empty() && changed.empty()) {
    const std::string verdict =
        verdict_line(files->size(), total, outcomes, env->venv_auto_activated, "changed nothing");
    if (auto w = out.write(verdict + "\n"); !w) return fail(w.error());
    return 0;
  }
  std::string report = failure_report(failing, wants_colour(2));
  if (!changed.empty()) {
    report += fmt::format("pondrik: the fixers changed {}\n", file_list_text(changed, 72));
  }
  write_stderr(report);
  return 1;
}

}  // namespace pondrik
