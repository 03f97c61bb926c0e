// The run pipeline on a fake step runner and a fake work tree: the order of
// the phases, a stop between any two of them, failures of the work tree, and
// what each ending prints.

#include "runner.hpp"

#include <sched.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace pondrik {
namespace {

using Ending = StepOutcome::Ending;

// Everything the fakes did, in order, and the stop they share.
struct World {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<int> stop{0};
  // A call (a tree call or "run NAME") that raises SIGINT as it happens.
  std::string stop_at;

  void happened(const std::string& call) {
    std::lock_guard lock(mutex);
    calls.push_back(call);
    if (call == stop_at) stop = 2;
  }
};

class FakeRunner final : public StepRunner {
 public:
  explicit FakeRunner(World& world) : world_(world) {}

  // How the step called `name` ends; an unlisted one exits 0 silently.
  std::map<std::string, StepOutcome> endings;
  // Steps whose worker throws instead of returning an outcome.
  std::string throws;

  StepOutcome run(const Step& step, const std::vector<std::string>&, Phase phase) override {
    world_.happened("run " + step.name);
    if (step.name == throws) throw std::runtime_error("boom");
    StepOutcome o;
    if (auto found = endings.find(step.name); found != endings.end()) o = found->second;
    o.name = step.name;
    o.phase = phase;
    return o;
  }
  int stop_requested() const override { return world_.stop; }

 private:
  World& world_;
};

class FakeTree final : public WorkTree {
 public:
  explicit FakeTree(World& world) : world_(world) {}

  std::string fails_at;  // the call that fails
  std::string abandon_fails;
  Settled settled;
  Abandoned abandoned;
  std::vector<std::string> files_ = {"a.py", "b.py"};
  std::vector<std::string> left_out_;

  std::size_t counted() const override { return 3; }
  Result<void> begin() override { return call("begin"); }
  const std::vector<std::string>& files() const override { return files_; }
  const std::vector<std::string>& left_out() const override { return left_out_; }
  Result<void> fixers_starting() override { return call("fixers_starting"); }
  Result<void> fixers_done() override { return call("fixers_done"); }
  Result<Settled> settle() override {
    if (auto r = call("settle"); !r) return fail(r.error());
    return settled;
  }
  Result<Abandoned> abandon() override {
    world_.happened("abandon");
    if (!abandon_fails.empty()) return fail(abandon_fails);
    return abandoned;
  }

 private:
  Result<void> call(const std::string& name) {
    world_.happened(name);
    if (name == fails_at) return fail(name + " failed");
    return {};
  }
  World& world_;
};

class FakeSink final : public RunSink {
 public:
  std::string out, err;
  std::vector<RunRecord> rows;

  Result<void> verdict(std::string_view text) override {
    out += text;
    return {};
  }
  void note(std::string_view text) override { err += text; }
  void row(RunRecord record) override { rows.push_back(std::move(record)); }
  bool colour() const override { return false; }
};

Step step(std::string name) {
  Step s;
  s.name = std::move(name);
  s.argv = {"tool"};
  return s;
}

class Pipeline : public ::testing::Test {
 protected:
  Pipeline() {
    config_.fix = {step("f1"), step("f2")};
    config_.check = {step("c1"), step("c2")};
  }

  Result<int> run() {
    return run_phases(std::chrono::steady_clock::now(), config_, env_, tree_, runner_, sink_);
  }
  // The calls without the checks, whose order among themselves is free.
  std::vector<std::string> ordered_calls() {
    std::vector<std::string> calls;
    for (const auto& c : world_.calls) {
      if (c != "run c1" && c != "run c2") calls.push_back(c);
    }
    return calls;
  }

  World world_;
  FakeRunner runner_{world_};
  FakeTree tree_{world_};
  FakeSink sink_;
  Config config_;
  ToolEnv env_;
};

using Calls = std::vector<std::string>;

TEST_F(Pipeline, ACleanRunGoesThroughEveryPhaseInOrderAndEndsInTheVerdict) {
  auto status = run();
  ASSERT_TRUE(status) << status.error().render();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(world_.calls.size(), 8u);
  EXPECT_EQ(ordered_calls(),
            (Calls{"begin", "fixers_starting", "run f1", "run f2", "fixers_done", "settle"}));
  EXPECT_EQ(sink_.err, "");
  EXPECT_TRUE(sink_.out.starts_with("pre-commit ok (3 py files, ")) << sink_.out;
  EXPECT_TRUE(sink_.out.ends_with("): c1, c2 passed\n")) << sink_.out;
  ASSERT_EQ(sink_.rows.size(), 1u);
  EXPECT_EQ(sink_.rows[0].files, 3u);
  EXPECT_EQ(sink_.rows[0].steps.size(), 4u);
}

TEST_F(Pipeline, NoFixersMeansNothingIsSetAsideForThem) {
  config_.fix.clear();
  ASSERT_TRUE(run());
  EXPECT_EQ(ordered_calls(), (Calls{"begin", "fixers_done", "settle"}));
}

// Wherever a stop lands, the steps after it do not run, the work tree is put
// back when it still holds the run's changes, and no row is written.
TEST_F(Pipeline, AStopBetweenAnyTwoPhasesEndsTheRunThere) {
  const struct {
    std::string at;
    Calls calls;
  } cases[] = {
      {"begin", {"begin", "abandon"}},
      {"fixers_starting", {"begin", "fixers_starting", "abandon"}},
      {"run f1", {"begin", "fixers_starting", "run f1", "abandon"}},
      {"fixers_done", {"begin", "fixers_starting", "run f1", "run f2", "fixers_done", "abandon"}},
      {"run c1",
       {"begin", "fixers_starting", "run f1", "run f2", "fixers_done", "run c1", "abandon"}},
      // Past the settling the files are back: nothing is abandoned.
      {"settle",
       {"begin", "fixers_starting", "run f1", "run f2", "fixers_done", "run c1", "settle"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    World world;
    world.stop_at = c.at;
    FakeRunner runner(world);
    FakeTree tree(world);
    FakeSink sink;
    auto status = run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink);
    ASSERT_TRUE(status) << status.error().render();
    EXPECT_EQ(*status, 130);
    std::vector<std::string> calls;
    for (const auto& call : world.calls) {
      if (call != "run c2") calls.push_back(call);
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sink.err, "pondrik: stopped by signal 2; the work tree is as it was\n");
    EXPECT_EQ(sink.out, "");
    EXPECT_TRUE(sink.rows.empty());
  }
}

TEST_F(Pipeline, AStopBeforeTheWorkTreeIsTouchedLeavesItAlone) {
  world_.stop = 15;
  auto status = run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 143);
  EXPECT_TRUE(world_.calls.empty());
}

TEST_F(Pipeline, AStopSaysWhatBecameOfTheWorkTree) {
  world_.stop_at = "fixers_done";
  tree_.abandoned.changed = {"a.py"};
  tree_.abandoned.found = {"b.py"};
  tree_.abandoned.kept = "/r/.git/pondrik-kept/x";
  ASSERT_TRUE(run());
  EXPECT_EQ(sink_.err,
            "pondrik: a.py changed while the hook ran and was left as found\n"
            "  the unstaged changes you had before the commit are kept in /r/.git/pondrik-kept/x\n"
            "pondrik: a fixer was stopped while it worked on b.py; your own version is back, and "
            "what was found in its place is kept in /r/.git/pondrik-kept/x\n"
            "pondrik: stopped by signal 2; the work tree is as it was\n");

  // A run that keeps the fixers' work says so instead.
  World world;
  world.stop_at = "run c1";
  FakeRunner runner(world);
  FakeTree tree(world);
  tree.abandoned.fixed = {"a.py", "b.py"};
  FakeSink sink;
  ASSERT_TRUE(run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink));
  EXPECT_EQ(sink.err, "pondrik: stopped by signal 2; the fixers changed a.py and b.py\n");
}

TEST_F(Pipeline, AFailedRestagePutsEverythingBackAndEndsInAnError) {
  tree_.fails_at = "fixers_done";
  auto status = run();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), "fixers_done failed");
  EXPECT_EQ(ordered_calls(),
            (Calls{"begin", "fixers_starting", "run f1", "run f2", "fixers_done", "abandon"}));
  EXPECT_TRUE(sink_.rows.empty());
  EXPECT_EQ(sink_.out + sink_.err, "");

  // When putting back fails too, that comes first and the cause below it.
  World world;
  FakeRunner runner(world);
  FakeTree tree(world);
  tree.fails_at = "fixers_done";
  tree.abandon_fails = "cannot restore the index";
  status = run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink_);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().render(), "fixers_done failed: cannot restore the index");
}

TEST_F(Pipeline, FailuresBeforeAndAfterTheStepsAreErrors) {
  for (const std::string at : {"begin", "fixers_starting", "settle"}) {
    World world;
    FakeRunner runner(world);
    FakeTree tree(world);
    tree.fails_at = at;
    FakeSink sink;
    auto status = run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink);
    ASSERT_FALSE(status) << at;
    EXPECT_EQ(status.error().render(), at + " failed");
    // Only a failure while the run's changes are in the work tree abandons it.
    const bool abandoned = world.calls.back() == "abandon";
    EXPECT_EQ(abandoned, at == "fixers_starting") << at;
    EXPECT_TRUE(sink.rows.empty()) << at;
  }
}

TEST_F(Pipeline, AConflictBlocksTheCommitAloneButKeepsTheRow) {
  runner_.endings["c1"].exit = 1;  // not even shown: the conflict comes first
  tree_.settled.put_back.conflicts = {Conflict{"a.py", {{4, 6}}}};
  auto status = run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(sink_.err,
            "pondrik: the fixers rewrote lines you also changed without staging them: a.py "
            "(lines 4-6)\n"
            "  nothing was committed and your files are as they were; stage those changes too, or "
            "set them aside with `git stash --keep-index`, then commit again\n");
  EXPECT_EQ(sink_.out, "");
  EXPECT_EQ(sink_.rows.size(), 1u);
}

TEST_F(Pipeline, AFixerThatExits127ItselfIsAFailedFixerNotABlockingOne) {
  runner_.endings["f1"].exit = 127;
  runner_.endings["f1"].output = "f1: bad option\n";
  auto status = run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(sink_.err, "== f1 failed ==\nf1: bad option\n");
  EXPECT_TRUE(sink_.out.ends_with(": f1 failed; c1, c2 passed\n")) << sink_.out;
  EXPECT_EQ(sink_.rows.at(0).steps.at(0).exit, 127);

  // One that could not be started at all blocks the commit, after every step ran.
  World world;
  FakeRunner runner(world);
  runner.endings["f1"].ending = Ending::CouldNotStart;
  runner.endings["f1"].output = "pondrik: cannot run `tool`: nope\n";
  FakeTree tree(world);
  FakeSink sink;
  status = run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(world.calls.size(), 8u);
  EXPECT_EQ(sink.err, "== f1 failed ==\npondrik: cannot run `tool`: nope\n");
  EXPECT_EQ(sink.out, "");
}

TEST_F(Pipeline, ACheckWhoseWorkerThrowsFailsInItsPlace) {
  runner_.throws = "c1";
  runner_.endings["c2"].exit = 1;
  runner_.endings["c2"].output = "c2 says no";
  auto status = run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(sink_.err,
            "== c1 failed ==\npondrik: the thread running `c1` panicked: boom\n"
            "== c2 failed ==\nc2 says no\n");
  EXPECT_EQ(sink_.rows.at(0).steps.at(2).exit, 127);
}

TEST_F(Pipeline, WhatTheWorkTreeSaysAtTheEndCanBlockAPassingRun) {
  // The fixers undid every staged change: nothing is left to commit.
  tree_.settled.nothing_left = true;
  auto status = run();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(sink_.err,
            "pondrik: the fixers undid every staged change; nothing is left to commit\n");

  // Fixers that rewrote files a run does not stage fail it, after the report.
  World world;
  FakeRunner runner(world);
  runner.endings["c2"].exit = 1;
  FakeTree tree(world);
  tree.settled.fixed = {"a.py"};
  FakeSink sink;
  status = run_phases(std::chrono::steady_clock::now(), config_, env_, tree, runner, sink);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(sink.err, "== c2 failed ==\npondrik: the fixers changed a.py\n");

  // Unchanged, the same run passes and says so.
  World clean;
  FakeRunner quiet(clean);
  FakeTree untouched(clean);
  FakeSink passed;
  status = run_phases(std::chrono::steady_clock::now(), config_, env_, untouched, quiet, passed);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(passed.out.ends_with("): c1, c2 passed\n")) << passed.out;
}

TEST_F(Pipeline, StagedFilesNoToolCanBeGivenAreNamed) {
  tree_.left_out_ = {"link.py"};
  ASSERT_TRUE(run());
  EXPECT_EQ(sink_.err, "pondrik: not given to the tools (not a file in the work tree): link.py\n");
}

// A runner that notes the cores each thread that runs a step may use.
class CoreNotingRunner final : public StepRunner {
 public:
  cpu_set_t tool{}, builtins{};
  bool tool_noted = false, builtins_noted = false;
  StepOutcome run(const Step& step, const std::vector<std::string>&, Phase phase) override {
    tool_noted = ::sched_getaffinity(0, sizeof tool, &tool) == 0;
    StepOutcome o;
    o.name = step.name;
    o.phase = phase;
    return o;
  }
  std::vector<StepOutcome> run_builtins(const std::vector<BuiltinRun>& runs, Phase phase) override {
    builtins_noted = ::sched_getaffinity(0, sizeof builtins, &builtins) == 0;
    std::vector<StepOutcome> outcomes;
    for (const auto& r : runs) {
      StepOutcome o;
      o.name = r.step->name;
      o.phase = phase;
      outcomes.push_back(std::move(o));
    }
    return outcomes;
  }
  int stop_requested() const override { return 0; }
};

// A tool's thread starts away from the thread that runs the built-ins, but
// neither it (nor the tool it starts) nor the built-ins' thread is held to
// fewer cores than the run was given.
TEST(Checks, ToolsAndBuiltInsMayUseEveryCoreTheRunMay) {
  cpu_set_t before{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  CoreNotingRunner runner;
  Step builtin = step("trailing-whitespace");
  builtin.builtin = "trailing-whitespace";
  const auto outcomes = run_checks(runner, {step("lint"), builtin}, {"a.py"});
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].name, "lint");
  EXPECT_EQ(outcomes[1].name, "trailing-whitespace");
  ASSERT_TRUE(runner.tool_noted);
  ASSERT_TRUE(runner.builtins_noted);
  EXPECT_TRUE(CPU_EQUAL(&runner.tool, &before));
  EXPECT_TRUE(CPU_EQUAL(&runner.builtins, &before));
  cpu_set_t after{};
  ASSERT_EQ(::sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

}  // namespace
}  // namespace pondrik
