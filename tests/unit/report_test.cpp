// The verdict line, the failure report, what blocks a commit and the row.

#include <gtest/gtest.h>

#include "report.hpp"
#include "text.hpp"

namespace pondrik {
namespace {

using namespace std::chrono_literals;
using Ending = StepOutcome::Ending;

// The defaults describe a step that ran to its end, succeeded and printed nothing, so a test
// spells out only what differs.
StepOutcome outcome(std::string name, Phase phase, std::chrono::nanoseconds elapsed, int exit = 0,
                    std::string output = "", Ending ending = Ending::Exited) {
  StepOutcome o;
  o.name = std::move(name);
  o.output = std::move(output);
  o.elapsed = elapsed;
  o.exit = exit;
  o.phase = phase;
  o.ending = ending;
  return o;
}

// A successful fixer that took no time; the invented file names matter only for their number.
StepOutcome fixer(std::string name, std::size_t rewrote) {
  StepOutcome o = outcome(std::move(name), Phase::Fix, std::chrono::nanoseconds(0));
  for (std::size_t i = 0; i < rewrote; ++i) o.rewrote.push_back(std::to_string(i) + ".py");
  return o;
}

TEST(Verdict, TheDefaultRegistryExample) {
  // The total is passed in separately and isn't the sum of the steps, which here is 1289 ms
  // against 1430 ms. The slowest step may come from either phase.
  const std::vector<StepOutcome> outcomes = {
      outcome("ruff fix", Phase::Fix, 112ms), outcome("ruff format", Phase::Fix, 96ms),
      outcome("ruff check", Phase::Check, 141ms), outcome("ty check", Phase::Check, 940ms)};
  // Fixers that changed nothing are not named.
  EXPECT_EQ(
      verdict_line(2, 1430ms, outcomes, false),
      "pre-commit ok (2 py files, 1.4s, slowest: ty check 0.9s): ruff check, ty check passed");
}

TEST(Verdict, TheFixersThatRewroteFilesAreNamedWithHowMany) {
  // All three took zero time, so the last one, fix, is named slowest. isort rewrote nothing and is
  // left out of the list, though it still took part in that comparison.
  EXPECT_EQ(verdict_line(3, 0ns, {fixer("isort", 0), fixer("black", 2), fixer("fix", 1)}, false),
            "pre-commit ok (3 py files, 0.0s, slowest: fix 0.0s): black reformatted 2 files, fix "
            "reformatted 1 file; no checks run");
}

TEST(Verdict, PartsAndNotes) {
  // With no outcomes there is no slowest part. 50 ms shows as 0.1s because 0.05 is stored slightly
  // above the tie.
  EXPECT_EQ(verdict_line(1, 50ms, {}, false), "pre-commit ok (1 py file, 0.1s): no checks run");
  // The path of the activated environment goes between the timing part and the colon.
  EXPECT_EQ(verdict_line(3, 0ns, {fixer("fmt", 3)}, true, "../main/.venv"),
            "pre-commit ok (3 py files, 0.0s, slowest: fmt 0.0s) (auto-activated ../main/.venv): "
            "fmt reformatted 3 files; no checks run");
  EXPECT_EQ(verdict_line(1, 2s, {outcome("lint", Phase::Check, 1s)}, false),
            "pre-commit ok (1 py file, 2.0s, slowest: lint 1.0s): lint passed");
}

// A fixer that exited non-zero, was killed or timed out is never "applied".
TEST(Verdict, FixersThatDidNotSucceedAreNamedAsFailed) {
  // Failed fixers share one list in step order. The one called slow has exit 0 and is there for
  // its ending alone, while ruff format succeeded without rewriting and goes unmentioned.
  const std::vector<StepOutcome> outcomes = {
      outcome("black", Phase::Fix, 0ns, 2), outcome("ruff fix", Phase::Fix, 0ns, 1),
      outcome("slow", Phase::Fix, 0ns, 0, "", Ending::TimedOut),
      outcome("ruff format", Phase::Fix, 0ns), outcome("lint", Phase::Check, 0ns)};
  EXPECT_TRUE(verdict_line(1, 0ns, outcomes, false)
                  .ends_with(": black, ruff fix, slow failed; lint passed"));
  // The ending is a normal exit here, so the non-zero code by itself makes the fixer failed.
  EXPECT_TRUE(verdict_line(1, 0ns, {outcome("black", Phase::Fix, 0ns, 137)}, false)
                  .ends_with(": black failed; no checks run"));
}

TEST(Verdict, DurationsRoundToTenthsWithTiesToEven) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {{250ms, "0.2s"},
               {750ms, "0.8s"},
               {1949ms, "1.9s"},
               {1950ms, "1.9s"},  // 1.95 is a little below in binary
               {61s + 49ms, "61.0s"}};
  // 0.25 and 0.75 are exact in binary, so they are true ties and go to the even digit: 0.2 and
  // 0.8.
  for (const auto& c : cases) {
    EXPECT_EQ(verdict_line(1, c.d, {}, false),
              std::string("pre-commit ok (1 py file, ") + c.text + "): no checks run");
  }
}

TEST(Verdict, SlowestTieGoesToTheLaterStep) {
  const std::vector<StepOutcome> outcomes = {outcome("a", Phase::Fix, 300ms),
                                             outcome("b", Phase::Check, 300ms),
                                             outcome("c", Phase::Check, 100ms)};
  // a and b tie at 300 ms and b wins as the later; c comes later still but is shorter.
  EXPECT_NE(verdict_line(1, 1s, outcomes, false).find("slowest: b 0.3s"), std::string::npos);
}

// A fixer blocks only if it could not start or was lost, whatever its exit code or a timeout. A
// check passes only by exiting with 0, so a timed-out check blocks even with exit 0 recorded.
TEST(Verdict, WhatBlocksACommit) {
  struct Case {
    Phase phase;
    int exit;
    Ending ending;
    bool failing;
  } cases[] = {
      {Phase::Fix, 0, Ending::Exited, false},
      {Phase::Fix, 1, Ending::Exited, false},
      {Phase::Fix, 143, Ending::Exited, false},
      // A fixer's own 127 is a failed fixer; only one that never ran blocks.
      {Phase::Fix, 127, Ending::Exited, false},
      {Phase::Fix, 0, Ending::TimedOut, false},
      {Phase::Fix, 0, Ending::CouldNotStart, true},
      {Phase::Fix, 0, Ending::Lost, true},
      {Phase::Check, 0, Ending::Exited, false},
      {Phase::Check, 1, Ending::Exited, true},
      {Phase::Check, 127, Ending::Exited, true},
      {Phase::Check, 0, Ending::TimedOut, true},
      {Phase::Check, 0, Ending::CouldNotStart, true},
      {Phase::Check, 0, Ending::Lost, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_failing(outcome("s", c.phase, 0ns, c.exit, "", c.ending)), c.failing)
        << phase_name(c.phase) << " " << c.exit << " " << static_cast<int>(c.ending);
  }
}

TEST(Verdict, FailureReportBlocks) {
  const StepOutcome a = outcome("a", Phase::Fix, 0ns, 127, "pondrik: cannot run `a`: x\n");
  const StepOutcome b = outcome("b", Phase::Check, 0ns, 1, "no newline");
  const StepOutcome c = outcome("c", Phase::Check, 0ns, 1, "");
  // Output that lacks a final newline gets one, so the next header starts its own line; empty
  // output adds no blank line. The report takes pointers, so the outcomes must live through the
  // call.
  EXPECT_EQ(failure_report({&a, &b, &c}),
            "== a failed ==\npondrik: cannot run `a`: x\n== b failed ==\nno newline\n== c failed "
            "==\n");
}

// The row keeps the list order and each step's phase; times go down to whole
// milliseconds, never up; each ending keeps the exit the log has always had.
TEST(RunRecordOfARun, KeepsOrderPhasesWholeMillisecondsAndTheLoggedExits) {
  // 2,999,600 µs is 2999.6 ms and is logged as 2999. The exit given for a step that did not end
  // normally is replaced: 0 becomes -1 for the timeout, and 2 becomes 127 for the lost step.
  const RunRecord r =
      build_run_record({outcome("ruff fix", Phase::Fix, 2'999'600us),
                        outcome("ty check", Phase::Check, 3s, 0, "out", Ending::TimedOut),
                        outcome("own 127", Phase::Fix, 0ns, 127),
                        outcome("gone", Phase::Fix, 0ns, 0, "", Ending::CouldNotStart),
                        outcome("lost", Phase::Check, 0ns, 2, "", Ending::Lost)},
                       3, 3500ms, true);
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.total_ms, 3500u);
  EXPECT_TRUE(r.venv_auto_activated);
  // The last field is true only for the timed-out step, which tells its -1 apart from an exit
  // code.
  EXPECT_EQ(r.steps, (std::vector<StepRecord>{{"ruff fix", "fix", 2999, 0, false},
                                              {"ty check", "check", 3000, -1, true},
                                              {"own 127", "fix", 0, 127, false},
                                              {"gone", "fix", 0, 127, false},
                                              {"lost", "check", 0, 127, false}}));
}

TEST(Report, ColouredHeadersKeepTheOutputPlain) {
  const StepOutcome b = outcome("b", Phase::Check, 0ns, 1, "out");
  // The colour is reset before the header's newline, so it can't run into the step's output, and
  // the missing final newline is still added.
  EXPECT_EQ(failure_report({&b}, true), "\x1b[1;31m== b failed ==\x1b[0m\nout\n");
}

TEST(Report, ChangedFilesFitOneLine) {
  using Files = std::vector<std::string>;
  struct Case {
    Files files;
    std::size_t width;
    std::string text;
  } cases[] = {
      {{"a.py"}, 72, "a.py"},
      {{"a.py", "b.py"}, 72, "a.py and b.py"},
      {{"a.py", "b.py", "c.py"}, 72, "a.py, b.py and c.py"},
      {{"a.py", "b.py", "c.py"}, 14, "a.py and 2 more"},  // at least one name
      {{"a.py", "b.py", "c.py", "d.py"}, 22, "a.py, b.py and 2 more"},
      {{"a\xFF.py"}, 72, "a\xEF\xBF\xBD.py"},
  };
  // At width 22 the full list would need 25 characters, while two names and the count need 21. At
  // 14 even the shortest form takes 15 and is returned all the same, so the width is not a hard
  // limit. Bytes that aren't valid UTF-8 are shown as the replacement character.
  for (const auto& c : cases) EXPECT_EQ(file_list_text(c.files, c.width), c.text);
  Files many;
  // Three of these names with "and 119 more" take 62 characters; a fourth would need 79, over the
  // limit of 72.
  for (int i = 0; i < 122; ++i) many.push_back("pkg/module_" + std::to_string(i) + ".py");
  const std::string text = file_list_text(many, 72);
  EXPECT_LE(text.size(), 72u);
  EXPECT_TRUE(text.starts_with("pkg/module_0.py, pkg/module_1.py")) << text;
  EXPECT_TRUE(text.ends_with(" more")) << text;
}

TEST(Verdict, ChecksAnsweredFromMemoryAreMarked) {
  StepOutcome cached = outcome("flake8", Phase::Check, 0ns);
  cached.cached = true;
  // A cached check still counts as passed, so it must not turn into "no checks run".
  EXPECT_TRUE(verdict_line(1, 0ns, {cached}, false).ends_with(": flake8 passed, cached"));
  // Checks that really ran form their own group ahead of the cached ones, so the mark can't be
  // read as covering mypy.
  EXPECT_TRUE(verdict_line(1, 0ns, {outcome("mypy", Phase::Check, 0ns), cached}, false)
                  .ends_with(": mypy passed; flake8 passed, cached"));
}

}  // namespace
}  // namespace pondrik
