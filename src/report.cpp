/*
 * Turns the outcomes of a run's steps and the state of the work tree into an exit status, the
 * texts to show and a row for the timing log. run_end makes the decisions: trouble putting the
 * work tree back comes first, then an emptied commit, then failing steps, and only a run with no
 * failing step and no files in `settled.fixed` gets a verdict line. The helpers build strings from
 * their arguments and keep no state, so the order of the notes is set by the order in which they
 * are appended.
 */
#include "report.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "clock.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using Ending = StepOutcome::Ending;

// Long lists of files are cut to keep a note on one line of this width.
constexpr std::size_t NOTE_WIDTH = 72;

std::string seconds_text(std::chrono::nanoseconds d) {
  // Whole seconds plus the fraction, rounded to tenths with ties to even on the
  // exact binary value, as fmt does.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  // The value is rounded as the double it becomes: 1.25 s is an exact tie and gives "1.2s", while
  // 0.35 s is stored slightly below 0.35 and gives "0.3s".
  const double secs = static_cast<double>(whole.count()) +
                      static_cast<double>((d - whole).count()) / 1'000'000'000.0;
  return fmt::format("{:.1f}s", secs);
}

// Fixers that ran but did not succeed: not blocking, but never called applied,
// and what they said is shown.
bool fixer_failed(const StepOutcome& o) {
  // Also true of a fixer that could not start or was lost, which is_failing counts as blocking
  // too; the two overlap on purpose of display, not of status.
  return o.phase == Phase::Fix && !succeeded(o);
}

// Files someone wrote while the run went on are never written over.
std::string changed_meanwhile_text(const std::vector<std::string>& files, const std::string& kept) {
  return fmt::format(
      "pondrik: {} changed while the hook ran and {} left as found\n"
      "  the unstaged changes you had before the commit are kept in {}\n",
      file_list_text(files, NOTE_WIDTH), files.size() == 1 ? "was" : "were", display_path(kept));
}

// Files a check changed that could not be merged with the user's unstaged
// changes.
std::string found_after_checks_text(const std::vector<std::string>& files,
                                    const std::string& kept) {
  return fmt::format(
      "pondrik: {} changed during the checks where you have unstaged changes; your version is "
      "back, and what was found is kept in {}\n",
      file_list_text(files, NOTE_WIDTH), display_path(kept));
}

// Why a run whose steps were done still cannot be committed; empty when it can.
std::string put_back_text(const PutBack& put_back) {
  // Conflicts outrank files changed meanwhile: both notes appear when both happened, but the
  // closing advice is then the one for conflicts. run_end takes any non-empty text from here as a
  // reason to end with status 1.
  if (!put_back.conflicts.empty()) {
    std::string text = fmt::format(
        "pondrik: the fixers rewrote lines you also changed without staging them: {}\n"
        "  nothing was committed and your files are as they were; stage those changes too, "
        "or set them aside with `git stash --keep-index`, then commit again\n",
        conflicts_text(put_back.conflicts));
    if (!put_back.changed.empty()) text += changed_meanwhile_text(put_back.changed, put_back.kept);
    return text;
  }
  if (!put_back.changed.empty()) {
    // The last line depends on whether the index took anything: with nothing staged the user is
    // only told to commit again, otherwise that the other files' fixed version is staged.
    return changed_meanwhile_text(put_back.changed, put_back.kept) +
           (put_back.staged.empty()
                ? "  nothing was committed; commit again to run the hook on what you saved\n"
                : "  nothing was committed; the fixers' version of the other files is staged\n");
  }
  return {};
}

// Each fixer's rewrites that the index now holds, for a run that fails.
std::string fixers_staged_text(const std::vector<StepOutcome>& outcomes,
                               const std::vector<std::string>& staged) {
  std::string text;
  for (const auto& o : outcomes) {
    if (o.phase != Phase::Fix) continue;
    std::vector<std::string> files;
    // Only rewrites that also appear in `staged` are named, so a fixer whose changes did not reach
    // the index gets no line. A file rewritten by two fixers is listed under both.
    for (const auto& f : o.rewrote) {
      if (std::find(staged.begin(), staged.end(), f) != staged.end()) files.push_back(f);
    }
    if (files.empty()) continue;
    text += fmt::format("pondrik: {} rewrote and staged {} file{}: {}\n", o.name, files.size(),
                        files.size() == 1 ? "" : "s", file_list_text(files, NOTE_WIDTH));
  }
  return text;
}

}  // namespace

bool shown_in_report(const StepOutcome& outcome) {
  return is_failing(outcome) || fixer_failed(outcome);
}

bool is_failing(const StepOutcome& outcome) {
  // A fixer that ran and exited non-zero or timed out does not block; it is shown through
  // fixer_failed instead.
  if (outcome.phase == Phase::Fix) {
    return outcome.ending == Ending::CouldNotStart || outcome.ending == Ending::Lost;
  }
  return !succeeded(outcome);
}

std::string verdict_line(std::size_t files, std::chrono::nanoseconds total,
                         const std::vector<StepOutcome>& outcomes, bool venv_auto_activated,
                         std::string_view venv_shown, VerdictWords words) {
  std::string slowest;
  const StepOutcome* max = nullptr;
  // Among equal durations the later step wins; one answered from memory did
  // not run, so it is never the slowest.
  for (const auto& o : outcomes) {
    // When every step was cached `max` stays null and the "slowest" part is left out.
    if (!o.cached && (!max || o.elapsed >= max->elapsed)) max = &o;
  }
  if (max) slowest = fmt::format(", slowest: {} {}", max->name, seconds_text(max->elapsed));
  std::vector<std::string_view> failed, checks, remembered;
  std::vector<std::string> fixes;
  for (const auto& o : outcomes) {
    // The order of the branches matters: a fixer that failed after rewriting files is listed as
    // failed and never as having reformatted them, and one that changed nothing falls through
    // unnamed.
    if (o.phase == Phase::Check && o.cached) {
      remembered.push_back(o.name);
    } else if (o.phase == Phase::Check) {
      // The ending of a check is not looked at here, so each one is called passed. The caller must
      // have ruled out failing steps first, as run_end does.
      checks.push_back(o.name);
    } else if (fixer_failed(o)) {
      failed.push_back(o.name);
    } else if (const std::size_t n = o.rewrote.size(); n > 0) {
      fixes.push_back(fmt::format("{} reformatted {} file{}", o.name, n, n == 1 ? "" : "s"));
    }
  }
  std::string parts;
  // The pieces are joined with "; ", for example "fmt reformatted 2 files; lint passed; types
  // passed, cached".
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
  // A whole line reads "pre-commit ok (3 py files, 1.2s, slowest: lint 0.9s): lint passed".
  return fmt::format("{} ok ({} {}{}, {}{}){}: {}", words.hook, files, words.file,
                     files == 1 ? "" : "s", seconds_text(total), slowest,
                     venv_auto_activated ? fmt::format(" (auto-activated {})", venv_shown) : "",
                     parts);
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
    // Output that does not end its last line gets a newline so that the next header starts on its
    // own line; empty output adds no blank line.
    if (!o->output.empty() && o->output.back() != '\n') report += '\n';
    // Rewriting files is a fixer's job, so the note is for checks only.
    if (o->phase == Phase::Check && !o->rewrote.empty()) {
      report += fmt::format(
          "pondrik: {} changed {}; a check must not write files: make it a fixer or drop its "
          "write option\n",
          o->name, file_list_text(o->rewrote, NOTE_WIDTH));
    }
  }
  return report;
}

std::string left_out_text(const std::vector<std::string>& files) {
  return fmt::format("pondrik: not given to the tools (not a file in the work tree): {}\n",
                     file_list_text(files, NOTE_WIDTH));
}

std::string stopped_text(int signal, const Abandoned& abandoned) {
  std::string text;
  // Each note is independent and may be absent; the line naming the signal is added last in both
  // endings below.
  if (!abandoned.changed.empty()) text += changed_meanwhile_text(abandoned.changed, abandoned.kept);
  if (!abandoned.found.empty()) text += found_text(abandoned.found, abandoned.kept);
  if (!abandoned.fixed_kept.empty()) {
    text += fmt::format(
        "pondrik: what the fixers had made of {} (and anything saved there meanwhile) is kept "
        "in {}\n",
        file_list_text(abandoned.fixed_kept, NOTE_WIDTH), display_path(abandoned.fixed_dir));
  }
  // `fixed` decides the wording: only when it is empty may the text say that the work tree is as
  // it was.
  if (abandoned.fixed.empty()) {
    return text +
           fmt::format("pondrik: stopped by signal {}; the work tree is as it was\n", signal);
  }
  return text + fmt::format("pondrik: stopped by signal {}; the fixers changed {}\n", signal,
                            file_list_text(abandoned.fixed, NOTE_WIDTH));
}

RunEnd run_end(const std::vector<StepOutcome>& outcomes, const Settled& settled, std::size_t files,
               std::chrono::nanoseconds total, const ToolEnv& env, bool colour,
               VerdictWords words) {
  // This return skips the step reports altogether, so the output of a failing step is not shown;
  // `blocks` is 0 because the report holds no step's block.
  if (std::string text = put_back_text(settled.put_back); !text.empty()) {
    return RunEnd{
        1, std::move(text) + fixers_staged_text(outcomes, settled.put_back.staged), {}, 0};
  }
  std::string found;
  // Held back until the step blocks are measured. On its own this note does not change the status.
  if (!settled.put_back.found.empty()) {
    found = found_after_checks_text(settled.put_back.found, settled.put_back.kept);
  }
  std::vector<const StepOutcome*> failing, shown;
  for (const auto& o : outcomes) {
    // `failing` decides the status, `shown` decides what is printed. A failed fixer that does not
    // block is only in `shown`.
    if (is_failing(o)) failing.push_back(&o);
    if (is_failing(o) || fixer_failed(o)) shown.push_back(&o);
  }
  // A failing step takes precedence over an emptied commit, since its output is what the user
  // needs to see.
  if (failing.empty() && settled.nothing_left) {
    return RunEnd{
        1, "pondrik: the fixers undid every staged change; nothing is left to commit\n", {}, 0};
  }
  RunEnd end{0, failure_report(shown, colour), {}, 0};
  // Measured before anything else is appended, so the first `blocks` bytes of the report are
  // exactly the steps' blocks.
  end.blocks = end.report.size();
  end.report += found;
  // Whatever went wrong, the index already holds what the fixers did.
  if (!shown.empty()) end.report += fixers_staged_text(outcomes, settled.put_back.staged);
  // A failed but non-blocking fixer ends here with status 0 and both texts: its output in the
  // report and the verdict line.
  if (failing.empty() && settled.fixed.empty()) {
    end.verdict =
        verdict_line(files, total, outcomes, env.venv_auto_activated, env.venv_shown, words) + "\n";
    return end;
  }
  // Reached by a failing step, but also by a run whose checks all passed while `settled.fixed`
  // names files; there is no verdict in either case.
  end.status = 1;
  if (!settled.fixed.empty()) {
    end.report +=
        fmt::format("pondrik: the fixers changed {}\n", file_list_text(settled.fixed, NOTE_WIDTH));
  }
  return end;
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
    if (outcome.cached) {
      // Cached steps leave no row of their own, so this count is their only trace in the record.
      ++record.cached;
      continue;
    }
    // A project's step is named on its own; the row says whose it is.
    std::string_view name = outcome.name;
    const std::string prefix = outcome.project + ": ";
    // Undoes project_step_name: "libs/a: lint" with project "libs/a" becomes "lint". The project
    // is tested for emptiness because the prefix would otherwise be a bare ": ".
    if (!outcome.project.empty() && name.starts_with(prefix)) name.remove_prefix(prefix.size());
    record.steps.push_back(StepRecord{std::string(name), std::string(phase_name(outcome.phase)),
                                      whole_millis(outcome.elapsed), logged_exit(outcome),
                                      outcome.ending == Ending::TimedOut, outcome.project});
  }
  return record;
}

}  // namespace pondrik
