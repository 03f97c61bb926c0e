#include "runner.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "clock.hpp"
#include "file_bytes.hpp"
#include "files.hpp"
#include "glob.hpp"
#include "journal.hpp"
#include "machine_report.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "projects.hpp"
#include "report.hpp"
#include "step_memory.hpp"
#include "text.hpp"
#include "timing_log.hpp"
#include "transaction.hpp"

namespace pondrik {
namespace {

bool exists_here(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// What git gives a pre-push hook on standard input: a few lines, one per ref.
std::string standard_input_text() {
  auto text = read_all(0);
  return text ? std::move(*text) : std::string();
}

// What the work tree says of a file, read once per file and run.
class WorkTreeFacts final : public FileFacts {
 public:
  WorkTreeFacts(std::string root, FileBytes* bytes) : root_(std::move(root)), bytes_(bytes) {}
  bool binary(const std::string& path) override {
    auto [it, fresh] = binary_.try_emplace(path, false);
    if (!fresh) return it->second;
    // Only built-ins and text steps ask, and the built-ins read the whole
    // file next: a file of common size is read whole now, once. The bytes
    // the run's first look read serve as they are: a built-in looks at the
    // bytes it is about to change again, and leaves a binary file alone.
    constexpr std::size_t HEAD = 8000;
    constexpr std::size_t WHOLE = std::size_t{256} << 10;
    auto bytes = bytes_ ? bytes_->held(path) : nullptr;
    if (!bytes && bytes_) bytes = bytes_->bytes(path, WHOLE);
    if (bytes) {
      it->second = std::string_view(*bytes).substr(0, HEAD).find('\0') != std::string_view::npos;
    } else {
      const auto head = read_file_head(join_path(root_, path), HEAD);
      it->second = head && head->find('\0') != std::string::npos;
    }
    return it->second;
  }
  bool executable(const std::string& path) override {
    auto [it, fresh] = executable_.try_emplace(path, false);
    if (fresh) it->second = has_execute_bit(join_path(root_, path));
    return it->second;
  }

 private:
  std::string root_;
  FileBytes* bytes_;
  std::unordered_map<std::string, bool> binary_, executable_;
};

// The files `step` is given, or null when its patterns leave none and it does
// not run. `kept` holds the list when the patterns removed some.
const std::vector<std::string>* files_given(const Step& step, const std::vector<std::string>& files,
                                            std::vector<std::string>& kept, FileFacts* facts) {
  // Most steps take every file: the list is copied only once one is left out.
  kept.clear();
  const FileSelector selector(step, facts);
  std::size_t taken = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!selector.takes(files[i])) {
      if (taken == i) kept.assign(files.begin(), files.begin() + static_cast<long>(i));
      continue;
    }
    if (taken != i) kept.push_back(files[i]);
    ++taken;
  }
  if (taken == 0 && !files.empty()) {
    spdlog::debug("step `{}`: no file for it; not run", step.name);
    return nullptr;
  }
  if (taken == files.size()) return &files;
  return &kept;
}

// A check whose worker thread ended in a C++ exception instead of an outcome,
// in the published wording.
StepOutcome worker_exception_outcome(const std::string& name, std::string_view message) {
  StepOutcome o;
  o.name = name;
  o.output = fmt::format("pondrik: the thread running `{}` panicked: {}\n", name,
                         message.empty() ? "no message" : message);
  o.phase = Phase::Check;
  o.ending = StepOutcome::Ending::Lost;
  return o;
}

// A thread for one check's tool. `elsewhere`: started on another core than
// the one that starts it, where there is one, as that thread runs the
// built-ins next: a thread started beside a busy one can wait behind it on
// its core for milliseconds while another core idles, and moving the busy
// thread instead costs it a core that has gone to sleep, and its cache.
// Before anything else the new thread may run on every core again, and so
// may the tool it starts. A maker that only waits keeps its new thread on
// its own core, which is awake.
class CheckThread {
 public:
  CheckThread(std::function<void()> work, bool elsewhere) : work_(std::move(work)) {
    pthread_attr_t attr;
    if (const int rc = ::pthread_attr_init(&attr); rc != 0) {
      throw std::system_error(rc, std::generic_category(), "cannot start a thread");
    }
    if (elsewhere && ::sched_getaffinity(0, sizeof all_, &all_) == 0 && CPU_COUNT(&all_) > 1) {
      const int here = ::sched_getcpu();
      cpu_set_t others = all_;
      if (here >= 0 && CPU_ISSET(here, &others)) {
        CPU_CLR(here, &others);
        moved_ = ::pthread_attr_setaffinity_np(&attr, sizeof others, &others) == 0;
      }
    }
    int rc = ::pthread_create(&thread_, &attr, &CheckThread::start, this);
    ::pthread_attr_destroy(&attr);
    if (rc != 0 && moved_) {
      // A core set the system refuses (its cpuset changed meanwhile) is no
      // reason to leave a check unrun: the thread starts where it may.
      moved_ = false;
      rc = ::pthread_create(&thread_, nullptr, &CheckThread::start, this);
    }
    if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a thread");
  }
  ~CheckThread() { ::pthread_join(thread_, nullptr); }
  CheckThread(const CheckThread&) = delete;
  CheckThread& operator=(const CheckThread&) = delete;

 private:
  static void* start(void* self) {
    auto* t = static_cast<CheckThread*>(self);
    if (t->moved_) ::sched_setaffinity(0, sizeof t->all_, &t->all_);
    t->work_();
    return nullptr;
  }
  std::function<void()> work_;
  cpu_set_t all_{};
  bool moved_ = false;
  pthread_t thread_{};
};

StepOutcome answered_from_memory(const Step& step, Phase phase) {
  StepOutcome o;
  o.name = step.name;
  o.phase = phase;
  o.cached = true;
  return o;
}

}  // namespace

std::vector<StepOutcome> run_fixers(StepRunner& runner, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, Progress* progress,
                                    StepMemory* memory, FileFacts* facts, bool fail_fast) {
  std::vector<StepOutcome> outcomes;
  outcomes.reserve(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    // After a stop request the next fixer would only be killed again.
    if (runner.stop_requested()) break;
    // Built-in fixers that follow one another make one pass over the files;
    // with fail_fast each must end before the next may start.
    if (step.builtin && !fail_fast) {
      std::deque<std::vector<std::string>> kept_lists;
      std::vector<BuiltinRun> batch;
      for (; i < steps.size() && steps[i].builtin; ++i) {
        const auto* given = files_given(steps[i], files, kept_lists.emplace_back(), facts);
        if (given) batch.push_back({&steps[i], given});
      }
      --i;
      if (batch.empty()) continue;
      if (progress) {
        for (const auto& b : batch) progress->step_started(b.step->name);
      }
      auto done = runner.run_builtins(batch, Phase::Fix);
      for (std::size_t k = 0; k < batch.size(); ++k) {
        if (progress) progress->step_finished(batch[k].step->name);
        done[k].project = batch[k].step->project;
        done[k].given = *batch[k].files;
        if (memory) memory->unsettled(done[k].rewrote);
        outcomes.push_back(std::move(done[k]));
      }
      continue;
    }
    std::vector<std::string> kept;
    const auto* given = files_given(step, files, kept, facts);
    if (!given) continue;
    const auto key = memory ? memory->key_for(step, *given) : std::nullopt;
    if (key && memory->answered(step, *key)) {
      outcomes.push_back(answered_from_memory(step, Phase::Fix));
      outcomes.back().project = step.project;
      outcomes.back().given = *given;
      continue;
    }
    if (progress) progress->step_started(step.name);
    outcomes.push_back(runner.run(step, *given, Phase::Fix));
    outcomes.back().project = step.project;
    outcomes.back().given = *given;
    if (progress) progress->step_finished(step.name);
    // A fixer is remembered only when it succeeded and rewrote nothing: what
    // it rewrote is no longer the staged content later keys are made of.
    const StepOutcome& o = outcomes.back();
    if (memory) {
      memory->unsettled(o.rewrote);
      if (key && o.rewrote.empty() && succeeded(o)) memory->remember(step, *key);
    }
    if (fail_fast && !succeeded(o)) break;
  }
  return outcomes;
}

std::vector<StepOutcome> run_checks(StepRunner& runner, const std::vector<Step>& steps,
                                    const std::vector<std::string>& files, Progress* progress,
                                    StepMemory* memory, FileFacts* facts) {
  // Every check starts before any is waited for; results keep list order
  // whatever finishes first.
  std::vector<std::vector<std::string>> kept(steps.size());
  std::vector<const Step*> running;
  std::vector<const std::vector<std::string>*> given_to;
  std::vector<std::optional<CacheKey>> keys;
  std::vector<std::future<StepOutcome>> workers;
  workers.reserve(steps.size());
  // The built-in checks share one worker and one pass over the files; each
  // still gets its own outcome, in its place.
  std::vector<BuiltinRun> builtins;
  std::vector<std::promise<StepOutcome>> builtin_ends;
  builtin_ends.reserve(steps.size());
  std::vector<std::size_t> to_start;
  // Declared after the futures: each is joined before its future goes.
  std::vector<std::unique_ptr<CheckThread>> threads;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    const auto* given = files_given(step, files, kept[i], facts);
    if (!given) continue;
    running.push_back(&step);
    given_to.push_back(given);
    if (step.builtin) {
      keys.emplace_back();
      if (progress) progress->step_started(step.name);
      builtins.push_back({&step, given});
      workers.push_back(builtin_ends.emplace_back().get_future());
      continue;
    }
    keys.push_back(memory ? memory->key_for(step, *given) : std::nullopt);
    if (keys.back() && memory->answered(step, *keys.back())) {
      std::promise<StepOutcome> known;
      known.set_value(answered_from_memory(step, Phase::Check));
      workers.push_back(known.get_future());
      continue;
    }
    to_start.push_back(workers.size());
    workers.emplace_back();
  }
  // The tools: each in a worker of its own, in its place in the list.
  for (const std::size_t w : to_start) {
    const Step& step = *running[w];
    const auto* given = given_to[w];
    if (progress) progress->step_started(step.name);
    auto task =
        std::make_shared<std::packaged_task<StepOutcome()>>([&runner, &step, given, progress] {
          // Off the status line however the step ends.
          struct Finished {
            Progress* progress;
            const std::string& name;
            ~Finished() {
              if (progress) progress->step_finished(name);
            }
          } finished{progress, step.name};
          return runner.run(step, *given, Phase::Check);
        });
    workers[w] = task->get_future();
    try {
      threads.push_back(std::make_unique<CheckThread>([task] { (*task)(); }, !builtins.empty()));
    } catch (...) {
      if (progress) progress->step_finished(step.name);
      // No thread for this check: it ends without an outcome like a worker that threw.
      std::promise<StepOutcome> failed;
      failed.set_exception(std::current_exception());
      workers[w] = failed.get_future();
    }
  }
  // The built-ins run here, while the tools run: a thread of their own
  // would cost more to start than most of their work takes, and this one
  // would only wait.
  if (!builtins.empty()) {
    try {
      auto done = runner.run_builtins(builtins, Phase::Check);
      for (std::size_t k = 0; k < builtins.size(); ++k) {
        if (progress) progress->step_finished(builtins[k].step->name);
        builtin_ends[k].set_value(std::move(done[k]));
      }
    } catch (...) {
      for (std::size_t k = 0; k < builtins.size(); ++k) {
        if (progress) progress->step_finished(builtins[k].step->name);
        // Already given a value: only the ones after are left to fail.
        try {
          builtin_ends[k].set_exception(std::current_exception());
        } catch (const std::future_error&) {
        }
      }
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
    outcomes.back().project = running[i]->project;
    outcomes.back().given = *given_to[i];
    // Only a pass is remembered: a failure runs again and shows its output fresh.
    const StepOutcome& o = outcomes.back();
    if (keys[i] && !o.cached && succeeded(o)) memory->remember(*running[i], *keys[i]);
  }
  return outcomes;
}

Result<void> RunSink::finish(const RunResult& result) {
  if (!result.end.report.empty()) note(result.end.report);
  if (!result.end.verdict.empty()) return verdict(result.end.verdict);
  return {};
}

namespace {

// What the fixers changed in `changed`, one entry per set of fixers that
// rewrote the same files: fixers that took turns on one file cannot be told
// apart there. A file whose contents the tree cannot give has no diff.
std::vector<FixerDiff> fixer_diffs(const std::vector<StepOutcome>& outcomes,
                                   const std::vector<std::string>& changed, const WorkTree& tree) {
  std::vector<FixerDiff> diffs;
  for (const std::string& path : changed) {
    std::vector<std::string> fixers;
    for (const auto& o : outcomes) {
      if (o.phase == Phase::Fix &&
          std::find(o.rewrote.begin(), o.rewrote.end(), path) != o.rewrote.end()) {
        fixers.push_back(o.name);
      }
    }
    if (fixers.empty()) fixers.push_back("the fixers");
    const auto before = tree.content_before(path);
    const auto after = before ? tree.content_after(path) : std::nullopt;
    if (!before || !after) continue;
    std::string diff = unified_diff(path, *before, *after);
    if (diff.empty()) continue;
    auto entry = std::find_if(diffs.begin(), diffs.end(),
                              [&](const FixerDiff& d) { return d.fixers == fixers; });
    if (entry == diffs.end()) entry = diffs.insert(diffs.end(), FixerDiff{fixers, {}, {}});
    entry->files.push_back(path);
    entry->diff += diff;
  }
  return diffs;
}

// A stop ends the run with the shells' status for that signal.
int stopped(RunSink& sink, int signal, const Abandoned& abandoned) {
  spdlog::debug("stopped by signal {}", signal);
  sink.note(stopped_text(signal, abandoned));
  return 128 + signal;
}

}  // namespace

Result<int> run_phases(std::chrono::steady_clock::time_point started, const Config& config,
                       const ToolEnv& env, WorkTree& tree, StepRunner& runner, RunSink& sink,
                       StepMemory* memory, FileFacts* facts) {
  if (int sig = runner.stop_requested()) return stopped(sink, sig, {});
  const bool diff_wanted = sink.diff_wanted() && !config.fix.empty();
  if (diff_wanted) tree.keep_contents();
  if (auto r = tree.begin(); !r) return fail(r.error());
  if (!tree.left_out().empty()) sink.note(left_out_text(tree.left_out()));

  // A failure puts everything back first; one in putting it back goes on top.
  const auto abandon = [&](Error error) -> Result<int> {
    if (auto r = tree.abandon(); !r) error = r.error().context(error.render());
    return fail(std::move(error));
  };
  const auto stop = [&](int sig) -> Result<int> {
    auto left = tree.abandon();
    if (!left) return fail(left.error().context("cannot restore the work tree"));
    return stopped(sink, sig, *left);
  };

  if (int sig = runner.stop_requested()) return stop(sig);
  if (!config.fix.empty()) {
    if (auto r = tree.fixers_starting(); !r) return abandon(r.error());
  }
  Progress progress(started);
  std::vector<StepOutcome> outcomes =
      run_fixers(runner, config.fix, tree.files(), &progress, memory, facts, config.fail_fast);
  if (int sig = runner.stop_requested()) return stop(sig);
  if (auto r = tree.fixers_done(); !r) return abandon(r.error());
  if (int sig = runner.stop_requested()) return stop(sig);
  if (memory) {
    for (const auto& [path, content] : tree.restaged()) memory->restaged(path, content);
  }

  std::vector<StepOutcome> checks;
  const bool failed_fast =
      config.fail_fast && std::any_of(outcomes.begin(), outcomes.end(),
                                      [](const StepOutcome& o) { return !succeeded(o); });
  if (failed_fast) spdlog::debug("a fixer failed and fail_fast is set: no check runs");
  if (!tree.blocked() && !failed_fast) {
    runner.checks_starting(tree.files());
    checks = run_checks(runner, config.check, tree.files(), &progress, memory, facts);
  }
  progress.stop();
  if (int sig = runner.stop_requested()) return stop(sig);
  outcomes.insert(outcomes.end(), std::make_move_iterator(checks.begin()),
                  std::make_move_iterator(checks.end()));

  auto settled = tree.settle();
  if (!settled) return fail(settled.error());
  // A file the user saved during the checks is not a check's doing.
  for (auto& o : outcomes) {
    std::erase_if(o.rewrote, [&](const std::string& f) {
      const auto& saved = settled->put_back.changed;
      return o.phase == Phase::Check && std::find(saved.begin(), saved.end(), f) != saved.end();
    });
  }
  // The files are back; a commit whose git has gone gets no timing row.
  if (int sig = runner.stop_requested()) {
    Abandoned left;
    left.fixed = std::move(settled->fixed);
    return stopped(sink, sig, left);
  }
  const auto total = std::chrono::steady_clock::now() - started;

  sink.row(build_run_record(outcomes, tree.counted(), total, env.venv_auto_activated));
  if (memory) memory->save();
  // Other files than Python ones are counted as files.
  const bool python_only = std::all_of(tree.files().begin(), tree.files().end(),
                                       [](const std::string& f) { return is_python_path(f); });
  // A run by hand that only checked says so.
  std::string_view hook = sink.hook();
  if (hook == "run" && std::none_of(outcomes.begin(), outcomes.end(),
                                    [](const StepOutcome& o) { return o.phase == Phase::Fix; })) {
    hook = "checks";
  }
  RunEnd end = run_end(outcomes, *settled, tree.counted(), total, env, sink.colour(),
                       VerdictWords{hook, python_only ? "py file" : "file"});
  // A fixer's failure does not block on its own, a check reports it; with
  // fail_fast no check ran to do so, so the fixer's failure is the verdict.
  if (failed_fast && end.status == 0) {
    const auto first = std::find_if(outcomes.begin(), outcomes.end(),
                                    [](const StepOutcome& o) { return !succeeded(o); });
    end.status = 1;
    end.verdict.clear();
    end.report +=
        fmt::format("pondrik: {} failed and fail_fast is set: no check ran\n", first->name);
  }
  // The verdict names what PONDRIK_SKIP kept from running, so a skip is
  // never mistaken for a pass.
  if (!end.verdict.empty() && !config.skipped.empty() && end.verdict.ends_with('\n')) {
    end.verdict.insert(end.verdict.size() - 1,
                       fmt::format("; {} skipped", fmt::join(config.skipped, ", ")));
  }
  RunResult result{outcomes, end, {}, settled->fixed, tree.counted(), total};
  if (diff_wanted) {
    std::vector<std::string> changed = settled->fixed;
    if (changed.empty()) {
      for (const auto& [path, content] : tree.restaged()) changed.push_back(path);
    }
    result.diffs = fixer_diffs(outcomes, changed, tree);
  }
  if (auto w = sink.finish(result); !w) return fail(w.error());
  return end.status;
}

namespace {

// A run's texts to the standard streams, its row to the timing log.
class StandardSink final : public RunSink {
 public:
  StandardSink(const RepoInfo& repo, const Config& config, Output& out, std::string kind,
               std::string_view hook, const RunRequest& request, RunRequest::Format format)
      : repo_(repo),
        config_(config),
        out_(out),
        kind_(std::move(kind)),
        hook_(hook),
        request_(request),
        format_(format) {}
  std::string_view hook() const override { return hook_; }

  Result<void> verdict(std::string_view text) override { return out_.write(text); }
  void note(std::string_view text) override {
    if (!request_.json || request_.verbose) write_stderr(text);
  }
  bool colour() const override { return !request_.json && wants_colour(2); }
  bool diff_wanted() const override {
    if (request_.show_diff) return *request_.show_diff;
    return hook_ == "run";
  }

  // The programs found outside the virtualenv, by step name.
  void outside_venv(std::map<std::string, std::string> programs, std::string venv_shown) {
    outside_venv_ = std::move(programs);
    venv_shown_ = std::move(venv_shown);
  }

  // The head comes from the repository lookup, sparing a git call.
  void row(RunRecord record) override {
    const LogLocation log = locate_log(repo_.root, repo_.common_dir, config_.log);
    spdlog::debug("timing log: {}", display_path(log.path));
    record.ts = format_timestamp(now_unix_seconds());
    record.repo = log.repo_tag;
    record.head = repo_.head;
    record.kind = kind_;
    append_run_record(log.path, record);
  }

  Result<void> finish(const RunResult& result) override {
    const RunEnd& end = result.end;
    std::string notes = outside_venv_text(result.outcomes);
    if (request_.json) {
      if (request_.verbose) write_stderr(end.report + notes);
      return out_.write(json_report(run_report(result, end.report + notes)));
    }
    switch (format_) {
      case RunRequest::Format::Plain:
        note(end.report + notes);
        if (!end.verdict.empty()) {
          if (auto w = out_.write(end.verdict); !w) return w;
        }
        if (!result.diffs.empty())
          return out_.write(fixer_diffs_text(result.diffs, wants_colour(1)));
        return {};
      case RunRequest::Format::Github: {
        const RunReport run = run_report(result, end.report + notes);
        // The steps' blocks become the commands' groups; the rest stays a note.
        note(end.report.substr(end.blocks) + notes);
        if (auto w = out_.write(github_commands(run)); !w) return w;
        if (!end.verdict.empty()) {
          if (auto w = out_.write(end.verdict); !w) return w;
        }
        if (!result.diffs.empty()) {
          const std::string diffs = "::group::the fixers' diff\n" +
                                    fixer_diffs_text(result.diffs, false) + "::endgroup::\n";
          if (auto w = out_.write(diffs); !w) return w;
        }
        if (const char* summary = std::getenv("GITHUB_STEP_SUMMARY"); summary && *summary) {
          if (auto r = append_to_file(summary, github_summary(run)); !r) {
            write_stderr(fmt::format("pondrik: could not write the step summary {}: {}\n",
                                     display_path(summary), r.error().render()));
          }
        }
        return {};
      }
      case RunRequest::Format::Sarif:
        note(end.report + notes);
        if (!end.verdict.empty()) write_stderr(end.verdict);
        return out_.write(sarif_report(run_report(result, end.report + notes), repo_.root));
    }
    return {};
  }

 private:
  const RepoInfo& repo_;
  const Config& config_;
  Output& out_;
  std::string kind_;
  std::string_view hook_;
  const RunRequest& request_;
  RunRequest::Format format_;
  std::map<std::string, std::string> outside_venv_;
  std::string venv_shown_ = ".venv";

  // A tool from outside the virtualenv is not the version the project pinned.
  std::string outside_venv_text(const std::vector<StepOutcome>& outcomes) const {
    std::string text;
    for (const auto& o : outcomes) {
      const auto found = outside_venv_.find(o.name);
      if (found == outside_venv_.end() || o.cached) continue;
      text += fmt::format(
          "pondrik: {} ran {}, found on PATH outside {}: its version is not the project's\n",
          o.name, display_path(found->second), venv_shown_);
    }
    return text;
  }

  RunReport run_report(const RunResult& result, std::string report) const {
    RunReport run;
    run.kind = kind_.empty() ? "commit" : kind_;
    run.files = result.files;
    run.time_ms = whole_millis(result.total);
    run.exit_status = result.end.status;
    run.verdict = result.end.verdict;
    if (run.verdict.ends_with('\n')) run.verdict.pop_back();
    run.report = std::move(report);
    std::vector<std::string> configured;
    for (const auto* list : {&config_.fix, &config_.check}) {
      for (const Step& step : *list) configured.push_back(step.name);
    }
    run.steps =
        step_reports(result.outcomes, configured, config_.skipped, repo_.root, outside_venv_);
    run.diffs = result.diffs;
    run.fixed = result.fixed;
    return run;
  }
};

// What the verdict calls the run: the hook's name, or a run by hand over
// other files than a hook's.
std::string_view hook_name(const RunRequest& request) {
  switch (request.scope) {
    case RunRequest::Scope::AllFiles:
    case RunRequest::Scope::Files:
    case RunRequest::Scope::Range:
      return "run";
    default:
      return stage_name(request.stage);
  }
}

// The steps whose program is found on PATH past the virtualenv, by name.
std::map<std::string, std::string> programs_outside_venv(
    const std::string& root, const Config& config, const ToolEnv& env,
    const std::map<std::string, ToolEnv>& envs) {
  std::map<std::string, std::string> found;
  for (const auto* list : {&config.fix, &config.check}) {
    for (const Step& step : *list) {
      if (step.builtin || step.argv.empty()) continue;
      const auto own = envs.find(step.project);
      const ToolEnv& tools = own == envs.end() ? env : own->second;
      const std::string cwd = step.project.empty() ? root : join_path(root, step.project);
      if (auto program = program_outside_venv(step.argv.front(), cwd, tools)) {
        found.emplace(step.name, std::move(*program));
      }
    }
  }
  return found;
}

// The kind a run's row carries: none for a commit's, which older rows are.
std::string row_kind(const RunRequest& request) {
  switch (request.scope) {
    case RunRequest::Scope::Staged:
      return request.steps.empty() ? "" : "steps";
    case RunRequest::Scope::AllFiles:
      return "all-files";
    case RunRequest::Scope::Files:
      return "files";
    case RunRequest::Scope::Range:
      return "range";
    case RunRequest::Scope::Message:
      return "commit-msg";
    case RunRequest::Scope::Push:
      return "pre-push";
  }
  return "";
}

// The paths some step may be given. Only Python files, as with every step
// that does not say otherwise, keep git's own narrower queries.
PathFilter wanted_paths(const Config& config) {
  // Each project's patterns, read from its directory.
  std::map<std::string, std::vector<std::string>> patterns;
  bool python_only = true;
  bool every = false;
  for (const auto* list : {&config.fix, &config.check}) {
    for (const Step& step : *list) {
      auto& own = patterns[step.project];
      for (const auto& p : step.files) {
        if (p != "*.py" && p != "*.pyi") python_only = false;
        if (p == "*" && step.project.empty()) every = true;
        if (std::find(own.begin(), own.end(), p) == own.end()) own.push_back(p);
      }
    }
  }
  if (python_only) return is_python_path;
  if (every) return [](std::string_view) { return true; };
  return [patterns = std::move(patterns)](std::string_view path) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const auto& project) {
      const auto& [dir, globs] = project;
      if (!is_under(dir, path)) return false;
      const std::string_view seen = relative_to(dir, path);
      return std::find(globs.begin(), globs.end(), "*") != globs.end() || is_excluded(globs, seen);
    });
  };
}

// The names `pondrik run NAME` gives, as the steps are named: a project's
// step answers to its own name in every project, and to `dir: name` alone.
std::vector<std::string> named_steps(const Config& config, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    bool found = false;
    for (const auto* list : {&config.fix, &config.check}) {
      for (const Step& step : *list) {
        if (step.name != name && project_step_name(step.project, name) != step.name) continue;
        found = true;
        if (std::find(out.begin(), out.end(), step.name) == out.end()) out.push_back(step.name);
      }
    }
    if (!found) out.push_back(name);
  }
  return out;
}

// The work tree a request runs on; nothing when it has no file for a step.
Result<std::unique_ptr<WorkTree>> open_tree(const RepoInfo& repo, const RunRequest& request,
                                            const PathFilter& wanted) {
  using Scope = RunRequest::Scope;
  switch (request.scope) {
    case Scope::Staged:
      return open_commit_tree(repo, wanted);
    case Scope::AllFiles:
      return open_all_files_tree(repo, wanted);
    case Scope::Files:
      return open_files_tree(repo, request.paths, wanted);
    case Scope::Range:
      return open_range_tree(repo, request.from_ref, request.to_ref, wanted);
    case Scope::Message:
    case Scope::Push:
      break;
  }
  return nullptr;
}

// The steps of the run's stage; named steps are taken whatever their stage,
// which is the only way a manual one runs.
void keep_stage(Config& config, Stage stage, bool named) {
  if (named) return;
  for (auto* list : {&config.fix, &config.check}) {
    std::erase_if(*list, [&](const Step& step) { return !step.runs_at(stage); });
  }
}

}  // namespace

RunRequest::Format report_format(const RunRequest& request, std::string_view github_actions) {
  if (request.format) return *request.format;
  return github_actions == "true" ? RunRequest::Format::Github : RunRequest::Format::Plain;
}

Result<int> run_request(std::chrono::steady_clock::time_point started, const RepoInfo& repo,
                        const RunRequest& request, Output& out) {
  install_stop_handlers();
  // Held from before the index is read to the end of the run.
  auto lock = RunLock::acquire(repo.git_dir);
  if (!lock) return fail(lock.error());
  auto recovered = recover_journal(repo);
  if (!recovered) {
    // A refusal says all the user needs as it is.
    if (recovered.error().kind == ErrorKind::Refusal) return fail(recovered.error());
    return fail(recovered.error().context("cannot recover what a stopped run set aside"));
  }
  if (!recovered->empty()) write_stderr(*recovered);

  auto dirs = find_projects(repo.root, repo.git_dir);
  if (!dirs) return fail(dirs.error());
  if (!request.start.empty()) {
    if (auto only = project_at(*dirs, repo.root, request.start)) {
      spdlog::debug("started in the project {}: it alone runs", *only);
      *dirs = {*only};
    }
  }
  auto projects = load_projects(repo, *dirs);
  if (!projects) return fail(projects.error());
  Config* config = &projects->config;
  for (const auto& warning : config->warnings) write_stderr(fmt::format("pondrik: {}\n", warning));
  keep_stage(*config, request.stage, !request.steps.empty());
  if (auto kept = keep_named(config->fix, config->check, named_steps(*config, request.steps));
      !kept) {
    return fail(kept.error());
  }
  // A hook carried over with --keep-hooks is linked in the work tree install
  // ran in; a linked worktree has no such link, and the shim there cannot
  // know to miss it.
  if (repo.git_dir != repo.common_dir &&
      (request.scope == RunRequest::Scope::Staged || request.scope == RunRequest::Scope::Message ||
       request.scope == RunRequest::Scope::Push)) {
    const std::string local = fmt::format("hooks/{}.local", stage_name(request.stage));
    const std::string main_link = join_path(parent_directory(repo.common_dir), local);
    struct stat st {};
    if (::lstat(main_link.c_str(), &st) == 0 && !exists_here(join_path(repo.root, local))) {
      write_stderr(fmt::format(
          "pondrik: {}, carried over by `pondrik install --keep-hooks`, is not in this linked "
          "worktree, so it did not run\n",
          display_path(main_link)));
    }
  }
  auto guarded = guard_projects(repo, *projects, path_from_environment());
  if (!guarded) return fail(guarded.error());
  const ToolEnv* env = &projects->shown_env;
  if (request.scope == RunRequest::Scope::Message) {
    // The message is every commit-msg step's one file, whatever kind it
    // selects, and lies in no project.
    for (auto* list : {&config->fix, &config->check}) {
      for (Step& step : *list) {
        step.files = {"*"};
        step.exclude.clear();
        step.executable_only = false;
        step.nested_projects.clear();
        step.project.clear();
      }
    }
  }
  const PathFilter wanted = wanted_paths(*config);
  const char* actions = std::getenv("GITHUB_ACTIONS");
  const RunRequest::Format format = report_format(request, actions ? actions : "");

  // One run over one work tree: a push may send several ranges.
  // With nothing to run on, a run is silent; one asked for JSON still gets a
  // document, so that a reader never has to tell silence from a crash.
  const auto nothing_to_do = [&]() -> Result<int> {
    if (!request.json) return 0;
    RunReport empty;
    empty.kind = row_kind(request).empty() ? "commit" : row_kind(request);
    if (auto w = out.write(json_report(empty)); !w) return fail(w.error());
    return 0;
  };
  const auto run_on = [&](Result<std::unique_ptr<WorkTree>> tree) -> Result<int> {
    if (!tree) return fail(tree.error());
    if (!*tree) return nothing_to_do();
    if (const std::string note = (*tree)->note(); !note.empty()) write_stderr(note);
    if ((*tree)->counted() == 0) return nothing_to_do();

    // A remembered answer is keyed on the content the tools are given; only a
    // run that gives them staged content can name it.
    StepMemory memory;
    if (!cache_wanted()) {
      spdlog::debug("answers from memory are off (PONDRIK_CACHE)");
    } else if (!config->cache) {
      spdlog::debug("answers from memory are off (cache = false)");
    } else if (auto contents = (*tree)->contents()) {
      if (request.no_cache)
        spdlog::debug("every step runs (--no-cache); what passes is remembered");
      memory =
          StepMemory(repo.root, repo.common_dir, *env, std::move(*contents), !request.no_cache);
      memory.project_envs(projects->envs);
    }
    ToolRunner runner(repo.root, *env, run_lock_path(repo.git_dir));
    runner.project_envs(projects->envs);
    {
      std::vector<Step> steps = config->fix;
      steps.insert(steps.end(), config->check.begin(), config->check.end());
      runner.keep_warm(repo.common_dir, std::move(steps));
    }
    if (auto added = (*tree)->added()) runner.added_files(std::move(*added));
    StandardSink sink(repo, *config, out, row_kind(request), hook_name(request), request, format);
    sink.outside_venv(programs_outside_venv(repo.root, *config, *env, projects->envs),
                      env->venv_shown);
    FileBytes bytes(repo.root, run_lock_path(repo.git_dir));
    runner.file_bytes(&bytes);
    (*tree)->share_reads(&bytes);
    WorkTreeFacts facts(repo.root, &bytes);
    return run_phases(started, *config, *env, **tree, runner, sink, &memory, &facts);
  };

  switch (request.scope) {
    case RunRequest::Scope::Message:
      return run_on(open_message_tree(repo, request.paths.at(0)));
    case RunRequest::Scope::Push: {
      auto ranges = pushed_ranges(repo.root, standard_input_text());
      if (!ranges) return fail(ranges.error());
      int status = 0;
      for (const auto& [from, to] : *ranges) {
        auto r = run_on(open_range_tree(repo, from, to, wanted));
        if (!r) return r;
        status = std::max(status, *r);
        if (status > 1) break;  // stopped
      }
      return status;
    }
    default:
      return run_on(open_tree(repo, request, wanted));
  }
}

}  // namespace pondrik
