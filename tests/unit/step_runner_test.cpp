#include "step_runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "error.hpp"
#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using Ending = StepOutcome::Ending;

// A scratch repository root with fake tools in .venv/bin.
class RunStep : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    root_ = tmp_.path();
    fs::create_directories(root_ + "/.venv/bin");
    env_.path = root_ + "/.venv/bin:/usr/bin:/bin";
  }

  // An executable shell script at `rel` under the root (a bare name goes to .venv/bin).
  void tool(const std::string& rel, const std::string& body) {
    const fs::path p =
        rel.find('/') == std::string::npos ? root_ + "/.venv/bin/" + rel : root_ + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root_ + "/" + rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  StepOutcome run(Step step, const std::vector<std::string>& files = {}) {
    if (step.name.empty()) step.name = step.argv.front();
    return run_step(root_, step, files, env_, Phase::Check);
  }

  TempDir tmp_{"pondrik-runner"};
  std::string root_;
  ToolEnv env_;
};

// Whether `pid` names a live process (a zombie awaiting a reaper counts as
// dead). A SIGKILL takes effect a moment after it is sent: allow a second.
bool alive(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto paren = line.rfind(')');
    if (paren != std::string::npos && line.substr(paren + 2, 1) == "Z") return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

Step step_of(std::vector<std::string> argv) {
  Step s;
  s.argv = std::move(argv);
  return s;
}

TEST_F(RunStep, RunsInRootWithToolEnvironmentAndFilesAfterOwnArguments) {
  tool("rec",
       R"sh(printf '%s\n' "$@" > args; printf '%s\n' "$PATH" "$VIRTUAL_ENV" "$(pwd -P)" > env)sh");
  env_.virtual_env = root_ + "/.venv";
  const auto outcome = run(step_of({"rec", "check", "--quiet"}), {"a.py", "pkg/b.py"});
  EXPECT_EQ(outcome.exit, 0);
  EXPECT_EQ(outcome.output, "");
  EXPECT_EQ(outcome.name, "rec");
  EXPECT_EQ(outcome.phase, Phase::Check);
  EXPECT_EQ(read("args"), "check\n--quiet\na.py\npkg/b.py\n");
  EXPECT_EQ(read("env"),
            env_.path + "\n" + root_ + "/.venv\n" + fs::canonical(root_).string() + "\n");
}

TEST_F(RunStep, AppendsFilesOnlyWhenAskedAndPresent) {
  tool("rec", R"(printf '%s\n' "$@" > args)");
  struct Case {
    bool pass_files;
    std::vector<std::string> files;
    std::string args;
  } cases[] = {
      {false, {"a.py"}, "x\n"},
      {true, {}, "x\n"},
      {true, {"a.py"}, "x\na.py\n"},
      // A name that looks like an option must not read as one.
      {true, {"-x.py", "--version.py", "a-b.py"}, "x\n./-x.py\n./--version.py\na-b.py\n"},
  };
  for (const auto& c : cases) {
    Step s = step_of({"rec", "x"});
    s.pass_files = c.pass_files;
    EXPECT_EQ(run(s, c.files).exit, 0);
    EXPECT_EQ(read("args"), c.args) << c.pass_files << " " << c.files.size();
  }
}

TEST_F(RunStep, LooksProgramsUpOnTheToolPathOnly) {
  tool("scripts/local", "echo local");
  const std::string not_found = os_error_text(ENOENT);
  struct Case {
    std::string word, path, output;
    Ending ending;
  } cases[] = {
      {"nosuchtool", env_.path, "pondrik: cannot run `nosuchtool`: " + not_found + "\n",
       Ending::CouldNotStart},
      // `true` is on our own PATH but not on the tool's.
      {"true", root_ + "/.venv/bin", "pondrik: cannot run `true`: " + not_found + "\n",
       Ending::CouldNotStart},
      {"scripts/local", "", "local\n", Ending::Exited},
      {"scripts/missing", env_.path, "pondrik: cannot run `scripts/missing`: " + not_found + "\n",
       Ending::CouldNotStart},
  };
  for (const auto& c : cases) {
    env_.path = c.path;
    const auto outcome = run(step_of({c.word}));
    EXPECT_EQ(outcome.output, c.output) << c.word;
    EXPECT_EQ(outcome.ending, c.ending) << c.word;
    EXPECT_EQ(outcome.exit, 0) << c.word;
  }
}

TEST_F(RunStep, MapsHowTheToolEndedToExit) {
  struct Case {
    std::string body;
    std::optional<seconds> timeout;
    int exit;
  } cases[] = {
      {"exit 0", {}, 0},
      {"exit 3", {}, 3},
      {"exit 255", {}, 255},
      // A tool's own 127 is its exit like any other, not a tool that could not start.
      {"exit 127", {}, 127},
      {"kill -TERM $$", {}, 143},
      {"kill -KILL $$", {}, 137},
      // With a limit the exit is found by polling; it must not read as a kill.
      {"exit 4", seconds(60), 4},
      {"kill -TERM $$", seconds(60), 143},
  };
  for (const auto& c : cases) {
    tool("t", c.body);
    Step s = step_of({"t"});
    s.timeout = c.timeout;
    const auto outcome = run(s);
    EXPECT_EQ(outcome.exit, c.exit) << c.body;
    EXPECT_EQ(outcome.ending, Ending::Exited) << c.body;
    EXPECT_EQ(outcome.output, "") << c.body;
  }
}

TEST_F(RunStep, PutsAllStdoutBeforeAllStderr) {
  tool("both", "echo e1 >&2; echo o1; echo e2 >&2; sleep 0.05; echo o2");
  EXPECT_EQ(run(step_of({"both"})).output, "o1\no2\ne1\ne2\n");
}

TEST_F(RunStep, DecodesEachStreamOnItsOwn) {
  // Half a character on each stream must not join into one.
  tool("bytes", R"(printf 'ok\377\n\303'; printf '\251' >&2)");
  EXPECT_EQ(run(step_of({"bytes"})).output, "ok\xEF\xBF\xBD\n\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(RunStep, DrainsBothPipesWhileTheToolRuns) {
  // Filling stderr first would deadlock a supervisor reading stdout to the end.
  tool("loud",
       "head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o");
  const auto outcome = run(step_of({"loud"}));
  EXPECT_EQ(outcome.exit, 0);
  ASSERT_EQ(outcome.output.size(), 2000000u);
  EXPECT_EQ(outcome.output.front(), 'o');
  EXPECT_EQ(outcome.output.back(), 'e');
}

TEST_F(RunStep, KillsAToolPastItsTimeoutKeepingWhatItPrinted) {
  tool("slow", "echo before; echo err-before >&2; exec sleep 10");
  Step s = step_of({"slow"});
  s.name = "slow step";
  s.timeout = seconds(1);
  const auto outcome = run(s);
  EXPECT_EQ(outcome.output, "pondrik: `slow step` was killed after 1s\nbefore\nerr-before\n");
  EXPECT_EQ(outcome.ending, Ending::TimedOut);
  EXPECT_GE(outcome.elapsed, seconds(1));
}

TEST_F(RunStep, ZeroSecondTimeoutKillsAtTheFirstTest) {
  tool("slow", "exec sleep 10");
  Step s = step_of({"slow"});
  s.timeout = seconds(0);
  const auto outcome = run(s);
  EXPECT_EQ(outcome.output, "pondrik: `slow` was killed after 0s\n");
  EXPECT_EQ(outcome.ending, Ending::TimedOut);
}

TEST_F(RunStep, KillDoesNotWaitForProcessesHoldingThePipes) {
  // The shell is killed; its `sleep` keeps both pipes open for 3 more seconds.
  tool("parent", "sleep 3");
  Step s = step_of({"parent"});
  s.timeout = seconds(0);
  const auto outcome = run(s);
  EXPECT_EQ(outcome.ending, Ending::TimedOut);
  EXPECT_LT(outcome.elapsed, seconds(2));
}

TEST_F(RunStep, HugeTimeoutNeitherOverflowsNorKillsEarly) {
  tool("quick", "echo hi");
  Step s = step_of({"quick"});
  s.timeout = seconds::max();
  const auto outcome = run(s);
  EXPECT_EQ(outcome.output, "hi\n");
  EXPECT_EQ(outcome.exit, 0);
  EXPECT_NE(outcome.ending, Ending::TimedOut);
}

TEST(DeadlineAfter, SaturatesInsteadOfOverflowing) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_EQ(deadline_after(now, seconds(5)), now + seconds(5));
  EXPECT_EQ(deadline_after(now, seconds(0)), now);
  EXPECT_EQ(deadline_after(now, seconds::max()), Clock::time_point::max());
  EXPECT_EQ(deadline_after(now, seconds(std::numeric_limits<std::int64_t>::max() / 1000000000)),
            Clock::time_point::max());
}

TEST_F(RunStep, SplitsAFileListTooLongForOneCommandLine) {
  // Every run records how many files it got and reports its own number on stdout.
  tool("rec", R"(echo $# >> counts; n=$(wc -l < counts); echo "run $n"; [ "$n" != 2 ] || exit 3)");
  std::vector<std::string> files;
  for (int i = 0; i < 40000; ++i) files.push_back(fmt::format("{:0>100}.py", i));
  const auto outcome = run(step_of({"rec"}), files);
  std::istringstream counts(read("counts"));
  std::size_t total = 0, runs = 0;
  for (std::size_t n; counts >> n; ++runs) total += n;
  EXPECT_EQ(total, files.size());
  EXPECT_GE(runs, 2u);
  // Outputs follow one another; the first non-zero exit is the step's.
  std::string expected;
  for (std::size_t i = 1; i <= runs; ++i) expected += fmt::format("run {}\n", i);
  EXPECT_EQ(outcome.output, expected);
  EXPECT_EQ(outcome.exit, 3);
}

TEST_F(RunStep, OneDeadlineCoversEveryBatch) {
  tool("slow", "sleep 0.4");
  Step s = step_of({"slow"});
  s.timeout = seconds(1);
  std::vector<std::string> files(40000, std::string(100, 'f') + ".py");
  const auto outcome = run(s, files);
  EXPECT_EQ(outcome.ending, Ending::TimedOut);
  EXPECT_LT(outcome.elapsed, seconds(2));
}

TEST_F(RunStep, TruncatesTheOutputIncludingOwnMessages) {
  tool("five", "printf '1\\n2\\r\\n3\\n4\\n5\\n'");
  Step s = step_of({"five"});
  s.max_output_lines = 2;
  EXPECT_EQ(run(s).output, "1\n2\n... (3 lines truncated)\n");

  Step missing = step_of({"nosuchtool"});
  missing.max_output_lines = 0;
  EXPECT_EQ(run(missing).output, "... (1 lines truncated)\n");
}

TEST_F(RunStep, TruncationCountsWhatTheCaptureDidNotKeep) {
  struct Case {
    std::string body;
    std::uint64_t n;
    std::string output;
  } cases[] = {
      {"seq 100000; echo err >&2", 2, "1\n2\n... (99999 lines truncated)\n"},
      {"echo o1; seq 5 >&2", 3, "o1\n1\n2\n... (3 lines truncated)\n"},
      // A last stdout line without newline runs into stderr's first line.
      {"printf a; printf 'b\\nc\\n' >&2", 1, "ab\n... (1 lines truncated)\n"},
      {"printf a; printf 'b\\nc' >&2", 2, "ab\nc"},
      {"seq 3; printf x >&2", 3, "1\n2\n3\n... (1 lines truncated)\n"},
      {"seq 3 >&2", 3, "1\n2\n3\n"},
  };
  for (const auto& c : cases) {
    tool("t", c.body);
    Step s = step_of({"t"});
    s.max_output_lines = c.n;
    EXPECT_EQ(run(s).output, c.output) << c.body;
  }
}

TEST_F(RunStep, AToolsBackgroundChildDoesNotHoldTheStep) {
  // The tool is done at once; what it left behind keeps stdout open for 30 s.
  tool("bg", "sleep 30 & echo $! > bgpid; echo done");
  const auto outcome = run(step_of({"bg"}));
  EXPECT_EQ(outcome.output,
            "pondrik: `bg` left a process running; stopped reading its output\ndone\n");
  EXPECT_EQ(outcome.exit, 0);
  EXPECT_LT(outcome.elapsed, seconds(2));
  EXPECT_FALSE(alive(std::stoi(read("bgpid"))));

  // Descendants that finish writing within the grace period are read in full.
  tool("late", "(sleep 0.05; echo late) & echo early");
  EXPECT_EQ(run(step_of({"late"})).output, "early\nlate\n");
}

TEST_F(RunStep, TimeoutKillsTheWholeGroup) {
  // The tool shrugs off SIGTERM and leaves a grandchild: neither may survive.
  tool("stubborn", "trap '' TERM; sleep 30 & echo $! > gcpid; echo $$ > pid; wait");
  Step s = step_of({"stubborn"});
  s.timeout = seconds(1);
  const auto outcome = run(s);
  EXPECT_EQ(outcome.ending, Ending::TimedOut);
  EXPECT_LT(outcome.elapsed, seconds(3));
  EXPECT_FALSE(alive(std::stoi(read("gcpid"))));
  EXPECT_FALSE(alive(std::stoi(read("pid"))));
}

TEST(TruncateCounted, KeepsOrCutsByLineCount) {
  struct Case {
    std::string in;
    std::uint64_t lines, n;
    std::string out;
  } cases[] = {
      {"", 0, 0, ""},
      {"a\nb\nc\nd\n", 4, 0, "... (4 lines truncated)\n"},
      {"a\nb\n", 2, 2, "a\nb\n"},                            // equal: untouched
      {"a\nb\nc", 3, 3, "a\nb\nc"},                          // a last line without newline
      {"a\nb\nc", 3, 2, "a\nb\n... (1 lines truncated)\n"},  // one less
      {"a\n\nb\n", 3, 1, "a\n... (2 lines truncated)\n"},    // empty lines count
      {"a\r\nb\r\nc\r\n", 3, 3, "a\r\nb\r\nc\r\n"},          // CRLF kept when untruncated
      {"a\r\nb\r\nc\r\n", 3, 2, "a\nb\n... (1 lines truncated)\n"},
      {"a\rb\nc\n", 2, 1, "a\rb\n... (1 lines truncated)\n"},  // a lone CR is no terminator
      {"x\ny\n", 2, UINT64_MAX, "x\ny\n"},
      // The capture kept two lines of 1000: the count says what was dropped.
      {"a\nb\n", 1000, 1, "a\n... (999 lines truncated)\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_counted(c.in, c.lines, c.n), c.out) << c.in << " n=" << c.n;
  }
}

TEST_F(RunStep, ReportsLosingTrackOfTheTool) {
  // With SIGCHLD ignored the kernel reaps children itself and waiting fails.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  tool("t", "exit 0");
  Step s = step_of({"t"});
  s.name = "the step";
  const auto outcome = run(s);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(outcome.output, "pondrik: lost track of `the step`: " + os_error_text(ECHILD) + "\n");
  EXPECT_EQ(outcome.ending, Ending::Lost);
}

TEST_F(RunStep, ConcurrentCallsShareNothing) {
  tool("say", R"(echo "$1"; echo "$1" >&2)");
  std::vector<StepOutcome> outcomes(4);
  std::vector<std::thread> workers;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    workers.emplace_back([&, i] { outcomes[i] = run(step_of({"say", std::to_string(i)})); });
  }
  for (auto& w : workers) w.join();
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    EXPECT_EQ(outcomes[i].output, fmt::format("{0}\n{0}\n", i));
  }
}

}  // namespace
}  // namespace pondrik
