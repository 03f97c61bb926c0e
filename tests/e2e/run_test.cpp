// `pondrik run` end to end: scratch repositories, a fake .venv and small shell
// tools that record how they were called.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::pondrik;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

// A repository with a fake .venv whose tools append "NAME ARGS" to calls.log.
class Repo : public Scratch {
 public:
  // Leaves the repository without a commit, a config or an installed hook; each test adds what it
  // needs.
  Repo() {
    git_init();
    make_venv();
  }
  // Overwrites pyproject.toml, so a second call replaces the earlier steps instead of adding to
  // them. The file is not staged here.
  void config(const std::string& pondrik_table) {
    write("pyproject.toml", "[tool.pondrik]\n" + pondrik_table);
  }
  // A tool that records its call, then runs `body`.
  void recording_tool(const std::string& name, const std::string& body = "exit 0\n") {
    // Appends, so the log keeps the order of calls across steps and runs. `$*` joins the arguments
    // with spaces, so a name that contains a space could not be told from two names. The tool's
    // exit status is that of `body`.
    tool(name, "echo \"" + name + " $*\" >> \"$PWD/calls.log\"\n" + body);
  }
  // Work tree and index hold the same text afterwards; a test that needs them to differ writes the
  // file again. The `--` keeps git from reading the name as an option.
  void stage(const std::string& rel, const std::string& content) {
    write(rel, content);
    git({"add", "--", rel});
  }
  // No log reads as an empty string, so comparing with "" states that no recording tool has run.
  std::string calls() const { return exists("calls.log") ? read("calls.log") : ""; }
  // One JSON object per line and per logged run. A missing file reads as an empty string, which
  // tests use to show that a run left no row.
  std::string timings() const {
    return exists(".git/hook-timings.jsonl") ? read(".git/hook-timings.jsonl") : "";
  }
  // Without further arguments this is the run a commit makes, over the staged files. The cwd is
  // filled in on a local copy of the options.
  RunResult run(RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = path();
    return pondrik({"run"}, options);
  }
};

// Counts newlines, so text after the last one is not counted and an empty string has no lines.
std::size_t count_lines(const std::string& s) {
  return std::count(s.begin(), s.end(), '\n');
}

// Two ways of having nothing to do: an empty index, and an index with no Python in it. Both must
// be silent, call no tool and write no timing row, and the checks at the end cover both runs.
TEST(Run, NothingStagedDoesNothingAtAll) {
  Repo repo;
  repo.config("fix = [\"fixer\"]\ncheck = [\"checker\"]\n");
  repo.recording_tool("fixer");
  repo.recording_tool("checker");
  auto none = repo.run();
  EXPECT_EQ(none.exit, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "");

  repo.stage("README.md", "text\n");               // only non-Python files staged
  auto other = pondrik({}, {.cwd = repo.path()});  // a bare invocation is `run`
  EXPECT_EQ(other.exit, 0);
  EXPECT_EQ(other.out + other.err, "");
  EXPECT_EQ(repo.calls(), "");
  EXPECT_FALSE(repo.exists(".git/hook-timings.jsonl"));
}

// Follows one clean run through its three results: the verdict on standard output, the arguments
// the tools received, and the row in the timing log.
TEST(Run, CleanRunPrintsTheVerdictAndLogsARow) {
  Repo repo;
  // A plain command string names its step after the program, so `lint --strict` shows up as `lint`
  // in the verdict and `fixer --fix` as `fixer` in the log.
  repo.config("fix = [\"fixer --fix\"]\ncheck = [\"lint --strict\", \"types\"]\n");
  repo.recording_tool("fixer");
  repo.recording_tool("lint");
  repo.recording_tool("types");
  repo.stage("a.py", "x = 1\n");
  repo.stage("pkg/b.pyi", "y: int\n");

  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("pre-commit ok (2 py files, ")) << r.out;
  // The fixer changed nothing, so the verdict names the two checks and leaves it out.
  EXPECT_TRUE(r.out.ends_with(") (auto-activated .venv): lint, types passed\n")) << r.out;
  EXPECT_NE(r.out.find(", slowest: "), std::string::npos);
  // The files follow the step's own arguments directly; the fixer ran first.
  const std::string calls = repo.calls();
  // The fixer's line must come first, but the two checks are searched for without regard to order,
  // since checks run at the same time.
  EXPECT_TRUE(calls.starts_with("fixer --fix a.py pkg/b.pyi\n")) << calls;
  EXPECT_NE(calls.find("lint --strict a.py pkg/b.pyi\n"), std::string::npos);
  EXPECT_NE(calls.find("types a.py pkg/b.pyi\n"), std::string::npos);

  const std::string log = repo.timings();
  // ASSERT on a single row, so the searches below cannot find their fields spread over several.
  // The comma in `"files":2,` keeps a number such as 20 from matching.
  ASSERT_EQ(count_lines(log), 1u) << log;
  EXPECT_NE(log.find("\"files\":2,"), std::string::npos);
  EXPECT_NE(log.find("\"venv_auto_activated\":true,"), std::string::npos);
  EXPECT_NE(log.find("{\"name\":\"fixer\",\"phase\":\"fix\","), std::string::npos);
  EXPECT_NE(log.find("{\"name\":\"types\",\"phase\":\"check\","), std::string::npos);
  EXPECT_EQ(log.find("\"repo\""), std::string::npos);
}

// A staged Python file makes this a run even with no steps to execute, unlike the case with
// nothing staged: it prints a verdict and logs a row with an empty list of steps.
TEST(Run, BothListsEmptyStillLogsARunWithoutSteps) {
  Repo repo;
  repo.config("fix = []\ncheck = []\n");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("pre-commit ok (1 py file, ")) << r.out;
  // The time is closed by its bracket straight away: with no steps there is no slowest one to
  // name.
  EXPECT_TRUE(r.out.ends_with("s) (auto-activated .venv): no checks run\n")) << r.out;
  EXPECT_EQ(r.out.find("slowest"), std::string::npos);
  EXPECT_NE(repo.timings().find("\"steps\":[]}"), std::string::npos) << repo.timings();
}

// The index holds `x=1` and the work tree an edited line. Re-staging a.py without any fixer would
// pull that edit into the commit.
TEST(Run, EmptyFixListDoesNotRestage) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"lint\"]\n");
  repo.recording_tool("lint");
  repo.stage("a.py", "x=1\n");
  repo.write("a.py", "x = 1  # unstaged edit\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.git({"show", ":a.py"}), "x=1\n") << "the unstaged edit must stay unstaged";
  EXPECT_EQ(r.out.find("applied & staged"), std::string::npos);
}

// Reads the result back with `:a.py`, the copy in the index, because a fix that reached the work
// tree alone would be missing from the commit.
TEST(Run, FixersRewriteAndTheirWorkIsStaged) {
  Repo repo;
  repo.config("fix = [\"spacer\"]\ncheck = []\n");
  repo.tool("spacer", "for f in \"$@\"; do sed -i 's/x=1/x = 1/' \"$f\"; done\n");
  repo.stage("a.py", "x=1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.git({"show", ":a.py"}), "x = 1\n");
}

// The byte 0xFF cannot occur in UTF-8, so a name converted on the way would come out different.
// `lint` then fails on a file that does not exist, and `git show` would not find the path.
TEST(Run, NamesThatAreNotUtf8ReachTheToolsAndGitUnchanged) {
  Repo repo;
  repo.config("fix = [\"spacer\"]\ncheck = [\"lint\"]\n");
  repo.tool("spacer", "for f in \"$@\"; do sed -i 's/x=1/x = 1/' \"$f\"; done\n");
  repo.tool("lint", "for f in \"$@\"; do [ -e \"$f\" ] || exit 1; done\n");
  // The hex escape ends at the dot, which is no hex digit. A letter from a to f in that place
  // would become part of the escape.
  repo.stage("bad\xFF.py", "x=1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.git({"show", ":bad\xFF.py"}), "x = 1\n");
}

// A fixer that ran and failed does not stop the commit, and neither does one killed for its
// timeout; the check after them still decides. Compare the next test, where the fixer cannot be
// started at all.
TEST(Run, FixersThatFailOrTimeOutDoNotBlock) {
  Repo repo;
  // The second fixer has a name that differs from its program, which shows that the verdict, the
  // report and the log use `slow` and not `sleeper`.
  repo.config(
      "fix = [\"grumpy\", { name = \"slow\", cmd = \"sleeper\", timeout_s = 0 }]\n"
      "check = [\"lint\"]\n");
  repo.tool("grumpy", "echo complaining; exit 1\n");
  repo.tool("sleeper", "sleep 5\n");
  repo.recording_tool("lint");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  // Never called applied: named as failed, and what the fixer said is shown.
  EXPECT_TRUE(r.out.ends_with(": grumpy, slow failed; lint passed\n")) << r.out;
  EXPECT_NE(r.err.find("== grumpy failed ==\ncomplaining\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("== slow failed ==\npondrik: `slow` was killed after 0s"), std::string::npos)
      << r.err;
  // A killed step has no exit status of its own: the row holds -1 together with `timed_out`.
  EXPECT_NE(repo.timings().find("\"name\":\"slow\",\"phase\":\"fix\",\"ms\":"), std::string::npos);
  EXPECT_NE(repo.timings().find("\"exit\":-1,\"timed_out\":true}"), std::string::npos);
}

// A tool that is not installed blocks the commit, where a fixer that merely fails does not. The
// remaining steps still run, so one attempt shows their problems as well.
TEST(Run, AFixerThatCannotStartBlocksButEverythingElseRuns) {
  Repo repo;
  repo.config("fix = [\"missing-tool --x\", \"fixer\"]\ncheck = [\"lint\"]\n");
  repo.recording_tool("fixer");
  repo.recording_tool("lint");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  // The step is named without its `--x` argument, and the system's reason is passed on. Nothing
  // from `fixer` or `lint` appears, since both succeeded.
  EXPECT_EQ(r.err,
            "== missing-tool failed ==\n"
            "pondrik: cannot run `missing-tool`: No such file or directory (os error 2)\n");
  EXPECT_EQ(repo.calls(), "fixer a.py\nlint a.py\n");
  // A blocked run is logged like a clean one.
  EXPECT_EQ(count_lines(repo.timings()), 1u);
}

// Forces the checks to finish in the opposite order to the list, then expects the report in list
// order, with the fixer that could not start ahead of both.
TEST(Run, FailingStepsAreReportedInListOrderFixersFirst) {
  Repo repo;
  repo.config(
      "fix = [\"missing-fixer\"]\n"
      "check = [\"slow-fail\", \"ok\", \"fast-fail\"]\n");
  // The second failing check finishes before the first, which waits for it
  // (for at most ten seconds).
  repo.tool("slow-fail",
            "i=0\n"
            "while [ ! -e .git/fast-done ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
            "echo slow problem; echo on stderr >&2; exit 3\n");
  repo.tool("ok", "exit 0\n");
  // `printf` leaves the line without a newline, but the report below expects one, so the next
  // block or the shell's prompt starts on a line of its own. The marker is touched after printing,
  // to let `slow-fail` go on.
  repo.tool("fast-fail", "printf 'fast problem'; touch .git/fast-done; exit 1\n");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  // `ok` has no block, and the two streams of `slow-fail` are joined under one heading.
  EXPECT_EQ(r.err,
            "== missing-fixer failed ==\n"
            "pondrik: cannot run `missing-fixer`: No such file or directory (os error 2)\n"
            "== slow-fail failed ==\n"
            "slow problem\non stderr\n"
            "== fast-fail failed ==\n"
            "fast problem\n");
}

TEST(Run, ChecksRunAtTheSameTime) {
  Repo repo;
  // Three steps share the program `meet`, so each keeps its whole command as its name in the
  // verdict. Compare `lint --strict` above, which is cut to `lint` because no other step uses that
  // program.
  repo.config("fix = []\ncheck = [\"meet one\", \"meet two\", \"meet three\"]\n");
  // Each check announces itself, then waits for the other two. Run one after
  // another, the first would give up and fail.
  repo.tool("meet",
            "touch \"here-$1\"\n"
            "i=0\n"
            "while [ $i -lt 200 ]; do\n"
            "  [ -e here-one ] && [ -e here-two ] && [ -e here-three ] && exit 0\n"
            "  sleep 0.05; i=$((i+1))\n"
            "done\n"
            "echo alone; exit 1\n");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("meet one, meet two, meet three passed\n")) << r.out;
}

// Exit 1 for a check, where a fixer's timeout leaves the status at 0. What the tool printed before
// it was killed is kept, below the line that gives the reason.
TEST(Run, ACheckKilledForItsTimeoutFails) {
  Repo repo;
  repo.config("fix = []\ncheck = [{ name = \"hang\", cmd = \"sleeper\", timeout_s = 1 }]\n");
  repo.tool("sleeper", "echo started; sleep 30\n");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "== hang failed ==\npondrik: `hang` was killed after 1s\nstarted\n");
}

// .venv/bin at the front of PATH counts as activated, even with VIRTUAL_ENV unset, and the tools
// then get that environment unchanged. The second run has the usual PATH and shows what activation
// adds.
TEST(Run, ActivatedShellIsUsedAsItIs) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"envcheck\"]\n");
  // `${VIRTUAL_ENV-unset}` prints `unset` for a missing variable alone, so an empty one would be
  // noticed. The first `echo` truncates the log, so the second run's lines do not follow the
  // first's.
  repo.tool("envcheck",
            "echo \"PATH=$PATH\" > env.log; echo \"VENV=${VIRTUAL_ENV-unset}\" >> env.log\n");
  repo.stage("a.py", "x = 1\n");
  const std::string path = repo.path() + "/.venv/bin:" + std::getenv("PATH");
  // `nullopt` removes the variable, so a virtualenv active in the shell that started the tests
  // does not leak into the result.
  auto r = repo.run({.env = {{"PATH", path}, {"VIRTUAL_ENV", std::nullopt}}});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out.find("auto-activated"), std::string::npos) << r.out;
  EXPECT_EQ(repo.read("env.log"), "PATH=" + path + "\nVENV=unset\n");

  auto auto_run = repo.run({.env = {{"VIRTUAL_ENV", std::nullopt}}});
  EXPECT_NE(auto_run.out.find(" (auto-activated .venv): "), std::string::npos);
  // Activation puts .venv/bin in front of the old PATH and sets VIRTUAL_ENV, both as absolute
  // paths.
  EXPECT_EQ(repo.read("env.log"), "PATH=" + repo.path() + "/.venv/bin:" + std::getenv("PATH") +
                                      "\nVENV=" + repo.path() + "/.venv\n");
}

// Uses Scratch directly, because Repo would make the .venv. Nothing is staged, which otherwise
// ends in a silent success, so the virtualenv is looked for before the staged files decide
// anything.
TEST(Run, MissingVirtualenvRefusesEvenWithNothingStaged) {
  Scratch dir;
  dir.git_init();
  auto r = pondrik({"run"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pondrik: no virtualenv at " + dir.path() +
                       "/.venv\n"
                       "  create one, then install the tools the hook runs into it:\n"
                       "      python3 -m venv .venv\n");
}

// Exit 2 means pondrik could not do its job, as opposed to 1 for a step that blocks. Nothing is
// staged, so a broken configuration is reported even when there would be no work.
TEST(Run, BadConfigurationStopsTheRunWithExitTwo) {
  Repo repo;
  repo.write(".git/hooks.local.toml", "extend_check = [\"lint && true\"]\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err,
            "pondrik: .git/hooks.local.toml: cannot use command `lint && true`: `&&` needs a "
            "shell, and pondrik runs commands directly; split it into separate entries or wrap it "
            "in a script\n");
}

TEST(Run, SkippedChecksDoNotRun) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"lint\", \"types\"]\n");
  repo.recording_tool("lint");
  repo.recording_tool("types");
  repo.stage("a.py", "x = 1\n");
  // The list is split at commas and the spaces around names are dropped, so ` lint ` matches.
  // `other` names no step here and is passed over without an error.
  auto r = repo.run({.env = {{"PONDRIK_SKIP", " lint , other"}}});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(repo.calls(), "types a.py\n");
}

// Another git holding the index lock (a second commit at once) is one line
// naming the lock, and the fixer's rewrite is undone.
TEST(Run, RestageFailureIsAnErrorAndLogsNothing) {
  Repo repo;
  repo.config("fix = [\"locker\"]\ncheck = [\"lint\"]\n");
  // Creates git's lock before rewriting a.py, so the run reaches the re-staging with a changed
  // file and an index that git refuses to write.
  repo.tool("locker", "touch .git/index.lock; echo 'x = 2' > a.py\n");
  repo.recording_tool("lint");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err,
            "pondrik: cannot re-stage the files the fixers rewrote: another git process holds " +
                repo.path() +
                "/.git/index.lock; wait for it or remove the lock if none is running\n");
  // The rewrite is taken back from the work tree, which would otherwise differ from the index
  // after a failed commit. The checks are not started and no row is written.
  EXPECT_EQ(repo.read("a.py"), "x = 1\n");
  EXPECT_EQ(repo.calls(), "");
  EXPECT_EQ(repo.timings(), "");
}

// The log's parent directory cannot be created, since a plain file has its name. That costs one
// warning line, but a lost timing row must not turn a passing run into a failing one.
TEST(Run, UnwritableTimingLogWarnsButKeepsTheVerdict) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"lint\"]\nlog = \"blocked/t.jsonl\"\n");
  repo.recording_tool("lint");
  repo.write("blocked", "a file where a directory should be\n");
  repo.stage("a.py", "x = 1\n");
  auto r = repo.run();
  EXPECT_EQ(r.exit, 0);
  EXPECT_TRUE(r.out.starts_with("pre-commit ok ")) << r.out;
  EXPECT_TRUE(r.err.starts_with("pondrik: could not write the timing log: cannot create " +
                                repo.path() + "/blocked: "))
      << r.err;
  EXPECT_EQ(count_lines(r.err), 1u);
}

// Real commits through the installed shim.
TEST(Commit, HookBlocksABadCommitAndLetsACleanOneThrough) {
  // Installs the hook, then tries the same file twice through git: first with text the check
  // rejects, then with text it accepts.
  Repo repo;
  repo.config("fix = []\ncheck = [\"lint\"]\n");
  // `grep -l` prints the names of matching files, which becomes the report. The final `exit 0` is
  // needed because grep itself exits 1 when nothing matches, which would block the clean commit.
  repo.tool("lint", "grep -l BAD \"$@\" && exit 1; exit 0\n");
  ASSERT_EQ(pondrik({"install"}, {.cwd = repo.path()}).exit, 0);
  // pondrik from the repository's own .venv/bin.
  repo.write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);

  repo.stage("bad.py", "BAD = 1\n");
  auto blocked = harness::run({"git", "commit", "-qm", "bad"}, {.cwd = repo.path()});
  EXPECT_NE(blocked.exit, 0);
  EXPECT_NE(blocked.err.find("== lint failed ==\nbad.py\n"), std::string::npos) << blocked.err;
  // The repository has no commit yet, so HEAD resolves to nothing as long as the hook has held the
  // bad one back.
  auto head = harness::run({"git", "rev-parse", "--verify", "-q", "HEAD"}, {.cwd = repo.path()});
  EXPECT_NE(head.exit, 0) << "no commit was created";

  repo.stage("bad.py", "GOOD = 1\n");
  auto clean = harness::run({"git", "commit", "-qm", "good"}, {.cwd = repo.path()});
  EXPECT_EQ(clean.exit, 0) << clean.err;
  // git hands the hook's stdout on to its own stderr.
  EXPECT_TRUE(clean.err.starts_with("pre-commit ok (1 py file, ")) << clean.err;
  // One subject in the log: the blocked attempt left no commit behind.
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "good\n");
}

// Nothing puts pondrik into .venv/bin here, so the hook has to fall back to PATH.
TEST(Commit, ShimFindsPondrikOnPath) {
  Repo repo;
  repo.config("fix = []\ncheck = []\n");
  ASSERT_EQ(pondrik({"install"}, {.cwd = repo.path()}).exit, 0);
  // Cuts the path of the binary at its last slash, so /build/pondrik gives /build. It goes to the
  // front of PATH, ahead of an installed pondrik.
  const std::string bin_dir = harness::bin().substr(0, harness::bin().rfind('/'));
  repo.stage("a.py", "x = 1\n");
  auto r =
      harness::run({"git", "commit", "-qm", "one"},
                   {.cwd = repo.path(), .env = {{"PATH", bin_dir + ":" + std::getenv("PATH")}}});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("no checks run"), std::string::npos) << r.err;
}

// Exclusions come from three places and add up: the project's list, the local file's list, and
// each step's own. They limit what the tools are given, not what git commits.
TEST(Commit, ExcludedFilesAreNotGivenAndAStepLeftWithNoneDoesNotRun) {
  Repo repo;
  // app.py reaches `fmt` and `lint`. pkg/api_pb2.py reaches `lint` alone, because `*_pb2.py` also
  // matches below a directory. The fixture and scratch/try.py reach no step, and `*.py` leaves
  // `stubs` with nothing.
  repo.config(
      "exclude = [\"tests/fixtures/**\"]\n"
      "fix = [{ cmd = \"fmt\", exclude = [\"*_pb2.py\"] }]\n"
      "check = [\"lint\", { cmd = \"stubs\", exclude = [\"*.py\"] }]\n");
  repo.write(".git/hooks.local.toml", "exclude = [\"scratch/\"]\n");
  repo.recording_tool("fmt");
  repo.recording_tool("lint");
  repo.recording_tool("stubs");
  ASSERT_EQ(pondrik({"install"}, {.cwd = repo.path()}).exit, 0);
  repo.write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);

  repo.stage("app.py", "x = 1\n");
  repo.stage("pkg/api_pb2.py", "y = 2\n");
  repo.stage("tests/fixtures/broken.py", "z = (\n");
  repo.stage("scratch/try.py", "w = 3\n");
  auto r = harness::run({"git", "commit", "-qm", "one"}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  // `stubs` would get no file at all: it does not run, and nothing names it.
  EXPECT_EQ(repo.calls(), "fmt app.py\nlint app.py pkg/api_pb2.py\n");
  EXPECT_NE(r.err.find("): lint passed\n"), std::string::npos) << r.err;
  EXPECT_EQ(repo.timings().find("stubs"), std::string::npos) << repo.timings();
  // Backs up the line before it: finding no `stubs` would prove little if the log were empty.
  EXPECT_NE(repo.timings().find("\"name\":\"lint\""), std::string::npos) << repo.timings();
  // Excluded or not, every staged file is committed.
  EXPECT_EQ(repo.git({"show", "--name-only", "--format=", "HEAD"}),
            "app.py\npkg/api_pb2.py\nscratch/try.py\ntests/fixtures/broken.py\n");
}

// `run --all-files`: every tracked Python file, and git's index and HEAD as they were.
class AllFilesRepo : public Repo {
 public:
  // The base commit holds two Python files to be given to the tools, a text file, and a link.
  // Tests build on this set, so another tracked Python file here changes the file counts and call
  // lists they expect.
  AllFilesRepo() {
    config("fix = [\"fmt\"]\ncheck = [\"lint\"]\n");
    // The fixer rewrites UGLY; the check fails on BAD.
    recording_tool("fmt",
                   "for f; do grep -q UGLY \"$f\" && sed -i s/UGLY/pretty/ \"$f\"; done\nexit 0\n");
    // Prints the names of the files that contain BAD, and those names are the whole report. UGLY
    // does not make it fail, so a fixer's change and a check's failure can be tested apart.
    recording_tool("lint", "grep -l BAD \"$@\" && exit 1; exit 0\n");
    stage(".gitignore", "calls.log\n");
    stage("a.py", "x = 1\n");
    stage("pkg/b.pyi", "y: int\n");
    stage("notes.txt", "not Python\n");
    ::symlink("a.py", (path() + "/link.py").c_str());
    // The link is tracked, so leaving it out is a decision of the run. If it were given, a.py
    // would be handled twice under two names.
    git({"add", "link.py", "pyproject.toml"});
    git({"commit", "-qm", "base"});
    // Holds both markers and is not added to git, so giving it to the tools by mistake would
    // change a file and fail the check at once.
    write("untracked.py", "UGLY BAD\n");
  }
  // HEAD, the index and the staged changes, to compare before and after.
  std::string git_state() const {
    // `ls-files --stage` lists the object id of each entry, so a changed blob shows up even under
    // the same name. Edits in the work tree alone leave this string as it was.
    return git({"rev-parse", "HEAD"}) + git({"ls-files", "--stage"}) + git({"diff", "--cached"});
  }
  RunResult all_files() { return pondrik({"run", "--all-files"}, {.cwd = path()}); }
};

TEST(AllFiles, ACleanTreePassesOverEveryTrackedFile) {
  AllFilesRepo repo;
  // A staged change and a tracked file deleted from the work tree.
  repo.stage("c.py", "z = 3\n");
  repo.git({"commit", "-qm", "c"});
  // Staged and left uncommitted, so a run that stages or commits anything on its own would show up
  // in git_state.
  repo.stage("a.py", "x = 2\n");
  ASSERT_EQ(::unlink((repo.path() + "/c.py").c_str()), 0);
  const std::string before = repo.git_state();
  auto r = repo.all_files();
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("run ok (2 py files, ")) << r.out;
  EXPECT_TRUE(r.out.ends_with("): lint passed\n")) << r.out;
  // Neither the link, nor the deleted file, nor the untracked one.
  EXPECT_EQ(repo.calls(), "fmt a.py pkg/b.pyi\nlint a.py pkg/b.pyi\n");
  EXPECT_EQ(repo.git_state(), before);
  EXPECT_EQ(count_lines(repo.timings()), 1u);
}

TEST(AllFiles, FilesTheFixersChangeFailTheRunAndStayUnstaged) {
  AllFilesRepo repo;
  for (int i = 0; i < 5; ++i) repo.stage("ugly" + std::to_string(i) + ".py", "UGLY\n");
  repo.git({"commit", "-qm", "ugly"});
  const std::string before = repo.git_state();
  auto r = repo.all_files();
  // None of the files contains BAD, so `lint` passes and the failure is due to the fixer's changes
  // alone.
  EXPECT_EQ(r.exit, 1);
  // What they changed is shown after the verdict, as `git diff` shows it.
  EXPECT_TRUE(
      r.out.starts_with("pondrik: fmt changed 5 files:\ndiff --git a/ugly0.py b/ugly0.py\n"))
      << r.out;
  EXPECT_NE(r.out.find("diff --git a/ugly3.py b/ugly3.py\n--- a/ugly3.py\n+++ b/ugly3.py\n"
                       "@@ -1 +1 @@\n-UGLY\n+pretty\n"),
            std::string::npos);
  EXPECT_EQ(r.err,
            "pondrik: the fixers changed ugly0.py, ugly1.py, ugly2.py, ugly3.py and ugly4.py\n");
  EXPECT_EQ(repo.read("ugly3.py"), "pretty\n");
  EXPECT_EQ(repo.git_state(), before);
  // Compares the work tree with the index, so the list proves that the fixes were left unstaged.
  EXPECT_EQ(repo.git({"diff", "--name-only"}),
            "ugly0.py\nugly1.py\nugly2.py\nugly3.py\nugly4.py\n");
  EXPECT_EQ(count_lines(repo.timings()), 1u);

  // Many changed files still make one line.
  for (int i = 0; i < 40; ++i) repo.write("ugly" + std::to_string(i) + ".py", "UGLY\n");
  // There is no shell to expand the pattern; git matches it itself.
  repo.git({"add", "--", "ugly*.py"});
  repo.git({"commit", "-qm", "uglier"});
  auto many = repo.all_files();
  EXPECT_EQ(many.exit, 1);
  EXPECT_EQ(count_lines(many.err), 1u) << many.err;
  EXPECT_TRUE(many.err.ends_with(" more\n")) << many.err;
}

// Stopped like a commit's run: the tools end and no row is written, but the
// fixers' work stays, and the last line says so.
TEST(AllFiles, AStopEndsTheRunAndNamesWhatTheFixersChanged) {
  AllFilesRepo repo;
  // pondrik starts its tools directly, so it is the parent that `$PPID` names. The sleep keeps the
  // check alive when the signal arrives, so there is a running tool to end.
  repo.recording_tool("lint", "kill -INT $PPID; sleep 5\n");
  repo.stage("ugly.py", "UGLY\n");
  repo.git({"commit", "-qm", "ugly"});
  const std::string before = repo.git_state();
  auto r = repo.all_files();
  // 128 plus the signal's number, 2 for SIGINT, as shells report it. The check started after `fmt`
  // was done, which is why ugly.py is already rewritten and has to be named.
  EXPECT_EQ(r.exit, 130);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pondrik: stopped by signal 2; the fixers changed ugly.py\n");
  EXPECT_EQ(repo.read("ugly.py"), "pretty\n");
  EXPECT_EQ(repo.git_state(), before);
  EXPECT_EQ(repo.timings(), "");
}

TEST(AllFiles, AFailingCheckFailsTheRun) {
  AllFilesRepo repo;
  repo.stage("bad.py", "BAD = 1\n");
  repo.git({"commit", "-qm", "bad"});
  const std::string before = repo.git_state();
  auto r = repo.all_files();
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "== lint failed ==\nbad.py\n");
  EXPECT_EQ(repo.git_state(), before);
}

// A check that writes fails, and what it wrote is not the fixers'; a fixer
// that writes every file again with the same bytes changed nothing.
TEST(AllFiles, ACheckThatWritesFailsAndASameBytesRewriteIsNoChange) {
  AllFilesRepo repo;
  repo.config("fix = [\"fmt\", \"again\"]\ncheck = [\"lint\", \"speller\"]\n");
  // Replaces x with x, so sed writes the file anew with equal bytes. A run that went by
  // modification times would take that for a change.
  repo.tool("again", "sed -i 's/^x/x/' \"$@\"\n");
  repo.tool("speller", "sed -i 's/teh/the/' \"$@\"\n");
  // Ends after the speller: a change is put on the first check to end after
  // it, which with checks side by side is a guess, not knowledge.
  repo.recording_tool("lint", "sleep 0.3\ngrep -l BAD \"$@\" && exit 1; exit 0\n");
  repo.stage("typo.py", "# teh end\n");
  repo.git({"commit", "-qm", "typo"});
  auto r = repo.all_files();
  EXPECT_EQ(r.exit, 1);
  // `speller` itself exits 0. It fails for having written typo.py, and the message names it and
  // not the fixers.
  EXPECT_EQ(r.err,
            "== speller failed ==\npondrik: speller changed typo.py; a check must not write files: "
            "make it a fixer or drop its write option\n")
      << r.err;
  EXPECT_EQ(repo.read("typo.py"), "# the end\n");

  repo.config("fix = [\"again\"]\ncheck = [\"lint\"]\n");
  auto same = pondrik({"run", "--files", "a.py", "typo.py"}, {.cwd = repo.path()});
  // A rewrite that counted as a change would end with exit 1, as for any fixer's change in a run
  // by hand.
  EXPECT_EQ(same.exit, 0) << same.err;
  EXPECT_EQ(same.out.find("reformatted"), std::string::npos) << same.out;
}

// Focused runs: the files given, or a range's, like --all-files: the index
// never touched, and the fixers' work left in the work tree and named.
TEST(Focused, FilesAreTakenAsTheShellGivesThem) {
  AllFilesRepo repo;
  repo.write("pkg/new.py", "UGLY\n");
  repo.write("pkg/c.py", "z = 3\n");
  repo.git({"add", "pkg/c.py"});
  repo.git({"commit", "-qm", "c"});
  const std::string before = repo.git_state();
  // One command line and what it should lead to. `cwd` is below the repository's top, and `calls`
  // lists paths from the top, whatever directory the user stood in.
  struct Case {
    std::string cwd;
    std::vector<std::string> paths;
    std::string calls;  // of the fixer; the check is given the same
    int exit;
  } cases[] = {
      // Named files tracked or not, Python files only, in byte order.
      {"pkg", {"c.py", "../a.py", "../notes.txt"}, "a.py pkg/c.py", 0},
      {"", {"pkg/new.py"}, "pkg/new.py", 1},  // untracked, and the fixer rewrote it
      {"pkg", {".", "new.py"}, "pkg/b.pyi pkg/c.py pkg/new.py", 1},
      {"", {"pkg"}, "pkg/b.pyi pkg/c.py", 0},  // a directory: its tracked files
      {"", {repo.path() + "/a.py"}, "a.py", 0},
  };
  for (const auto& c : cases) {
    // The fixer may have made the file `pretty` in the case before, so UGLY is written again, and
    // the call log is removed to leave the calls of one case.
    repo.write("pkg/new.py", "UGLY\n");
    ::unlink((repo.path() + "/calls.log").c_str());
    std::vector<std::string> args = {"run", "--files"};
    args.insert(args.end(), c.paths.begin(), c.paths.end());
    auto r = pondrik(args, {.cwd = repo.path() + "/" + c.cwd});
    EXPECT_EQ(r.exit, c.exit) << c.calls << r.err;
    EXPECT_EQ(repo.calls(), "fmt " + c.calls + "\nlint " + c.calls + "\n") << r.err;
    if (c.exit == 1) {
      EXPECT_EQ(r.err, "pondrik: the fixers changed pkg/new.py\n");
      EXPECT_EQ(repo.read("pkg/new.py"), "pretty\n");
    }
    EXPECT_EQ(repo.git_state(), before);
  }
  // Each row says what the run was given; stats keeps them out of commits'.
  EXPECT_EQ(count_lines(repo.timings()), 5u);
  EXPECT_NE(repo.timings().find("\"kind\":\"files\"}\n"), std::string::npos);
  EXPECT_NE(pondrik({"stats"}, {.cwd = repo.path()}).out.find("no runs"), std::string::npos);
  EXPECT_NE(pondrik({"stats", "--all"}, {.cwd = repo.path()}).out.find("total run  5"),
            std::string::npos);

  // Nothing Python among them: nothing runs, and it says so.
  ::unlink((repo.path() + "/calls.log").c_str());
  auto none = pondrik({"run", "--files", "notes.txt"}, {.cwd = repo.path()});
  EXPECT_EQ(none.exit, 0);
  EXPECT_EQ(none.err, "pondrik: no Python file among the given paths; nothing to do\n");
  EXPECT_EQ(repo.calls(), "");
  // A path that is not there stops the run before anything runs.
  auto missing = pondrik({"run", "--files", "a.py", "nope.py"}, {.cwd = repo.path()});
  // a.py exists but is not processed: one bad path refuses the request as a whole, with exit 2,
  // and the call log stays empty.
  EXPECT_EQ(missing.exit, 2);
  EXPECT_EQ(missing.err,
            "pondrik: cannot run on nope.py: No such file or directory (os error 2)\n");
  EXPECT_EQ(repo.calls(), "");
}

TEST(Focused, ARangeRunsOnWhatTheBranchChanged) {
  AllFilesRepo repo;
  repo.git({"checkout", "-qb", "feature"});
  repo.stage("a.py", "x = 2\n");
  repo.stage("c.py", "UGLY\n");
  // Part of the branch's change, but there is no file left to hand to a tool, so it must be
  // missing from the calls below.
  repo.git({"rm", "-q", "pkg/b.pyi"});
  repo.stage("notes.txt", "changed\n");
  repo.git({"commit", "-qm", "feature"});
  // What main gained meanwhile is not the branch's change.
  repo.git({"checkout", "-q", "main"});
  // Exists on main alone. Comparing the two tips directly would list d.py as a difference, while
  // comparing from the point where they parted does not.
  repo.stage("d.py", "d = 4\n");
  repo.git({"commit", "-qm", "main moves on"});
  repo.git({"checkout", "-q", "feature"});
  const std::string before = repo.git_state();

  auto r = pondrik({"run", "--from-ref", "main", "--to-ref", "feature"}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 1);
  // Out of four changed paths two remain: pkg/b.pyi is deleted and notes.txt is not Python.
  EXPECT_EQ(repo.calls(), "fmt a.py c.py\nlint a.py c.py\n");
  EXPECT_EQ(r.err, "pondrik: the fixers changed c.py\n");
  EXPECT_EQ(repo.git_state(), before);
  EXPECT_NE(repo.timings().find("\"kind\":\"range\"}\n"), std::string::npos);

  // The tools see the work tree, which now differs from the range's end.
  auto again = pondrik({"run", "--from-ref", "main", "--to-ref", "HEAD"}, {.cwd = repo.path()});
  EXPECT_EQ(again.exit, 0) << again.err;
  EXPECT_EQ(again.err,
            "pondrik: the work tree differs from HEAD in c.py; the tools see the work tree\n");

  auto bad = pondrik({"run", "--from-ref", "nope", "--to-ref", "HEAD"}, {.cwd = repo.path()});
  EXPECT_EQ(bad.exit, 2);
  EXPECT_EQ(bad.err,
            "pondrik: cannot list the files changed from nope to HEAD: nope names no commit\n");
  // A range needs both ends: with one missing the command is refused instead of guessing the
  // other.
  auto half = pondrik({"run", "--from-ref", "main"}, {.cwd = repo.path()});
  EXPECT_EQ(half.exit, 2);
}

TEST(Focused, NamedStepsRunAloneOnWhatIsStaged) {
  Repo repo;
  repo.config("fix = [\"fmt\"]\ncheck = [\"lint\", \"types\"]\n");
  for (const char* t : {"fmt", "lint", "types"}) repo.recording_tool(t);
  repo.stage("a.py", "x = 1\n");
  // Named in the opposite order on purpose. The names select steps but do not order them: `fmt`
  // still runs before `types`, and `lint` is left out.
  auto r = pondrik({"run", "types", "fmt"}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.calls(), "fmt a.py\ntypes a.py\n");
  EXPECT_TRUE(r.out.ends_with("): types passed\n")) << r.out;
  EXPECT_NE(repo.timings().find("\"kind\":\"steps\"}\n"), std::string::npos);

  auto unknown = pondrik({"run", "black"}, {.cwd = repo.path()});
  EXPECT_EQ(unknown.exit, 2);
  EXPECT_EQ(unknown.err, "pondrik: no step is named `black`; the steps are: fmt, lint, types\n");
  // Still the two calls of the first run: an unknown name stops the command before a step starts.
  EXPECT_EQ(count_lines(repo.calls()), 2u);
}

}  // namespace
