// Answers from memory: a check that passed on exactly the same input is not
// run again, and nothing else is ever answered from memory.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::RunResult;
using harness::Scratch;

namespace {

// A repository whose tools leave a line in calls.log each time they start, so a test can tell a
// step that ran from one answered from memory. The usual course is to stage a file, call run() or
// commit(), and compare calls() with the tools expected.
class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    // Each tool records that it ran; `lint` fails on a file holding `bad`.
    tool("fmt", "echo fmt >> \"$PWD/calls.log\"\n");
    // Stops at the first file that holds `bad` and exits 1. Given no files, the loop does nothing
    // and the tool succeeds.
    tool("lint",
         "echo lint >> \"$PWD/calls.log\"\n"
         "for f; do if grep -q bad \"$f\"; then echo \"$f: bad\"; exit 1; fi; done\n");
    // calls.log is ignored as well, or the tools' own record would be an untracked file in the
    // tree they are run on.
    write(".gitignore", ".venv/\ncalls.log\n");
    config("fix = [\"fmt\"]\ncheck = [\"lint\"]\n");
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    git({"add", ".gitignore", "pyproject.toml", "hooks"});
    // The hook is passed over, so the set-up neither starts a tool nor puts an answer into memory.
    git({"commit", "-qm", "init", "--no-verify"});
  }
  // Replaces the whole pyproject.toml and does not stage it, so a test can change the
  // configuration in the work tree alone.
  void config(const std::string& table) { write("pyproject.toml", "[tool.pondrik]\n" + table); }
  // Reading also deletes the log, so each call covers what ran since the one before. A bare
  // calls() in a test throws away the record of the preparation.
  std::string calls() {
    const std::string text = exists("calls.log") ? read("calls.log") : "";
    ::unlink((path() + "/calls.log").c_str());
    return text;
  }
  RunResult run(std::map<std::string, std::optional<std::string>> env = {}) const {
    return harness::pondrik({"run"}, {.cwd = path(), .env = std::move(env)});
  }
  RunResult commit() const {
    return harness::run({"git", "commit", "-qm", "change"}, {.cwd = path()});
  }
};

// The run by hand fills the memory and the commit, with the same staged content, is answered from
// it. The hook and the command line therefore have to arrive at the same keys.
TEST(Cache, AfterACleanRunTheCommitStartsNoToolAgain) {
  Repo repo;
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  auto first = repo.run();
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(repo.calls(), "fmt\nlint\n");
  auto commit = repo.commit();
  ASSERT_EQ(commit.exit, 0) << commit.err;
  EXPECT_EQ(repo.calls(), "") << "no tool ran for the commit";
  EXPECT_NE(commit.err.find("): lint passed, cached\n"), std::string::npos) << commit.err;
  EXPECT_EQ(commit.err.find("slowest"), std::string::npos) << "no step ran" << commit.err;
  EXPECT_EQ(repo.git({"show", "HEAD:a.py"}), "x = 1\n");
  // The row lists only the steps that ran.
  const std::string log = repo.read(".git/hook-timings.jsonl");
  // The log ends in a newline, so the search goes back from the character before it to the last
  // opening brace. That is the start of the last row as long as the row holds no inner object,
  // which fits the empty steps expected here.
  const std::string last = log.substr(log.rfind('{', log.size() - 2));
  // The two cached steps are fmt and lint: fixers are answered from memory too.
  EXPECT_NE(last.find("\"steps\":[],\"cached\":2}"), std::string::npos) << last;
  // stats counts it apart from the runs that started a tool.
  auto stats = harness::pondrik({"stats"}, {.cwd = repo.path()});
  EXPECT_NE(stats.out.find("1 of 2 runs answered wholly from memory"), std::string::npos)
      << stats.out;
}

// The cases run in order on one repository and build on each other, so moving one can break those
// after it. Where a case first changes the configuration or tools, it runs once and drops the log,
// so that its last write alone explains the next miss.
TEST(Cache, EachChangeOfInputRunsTheToolAgain) {
  Repo repo;
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  repo.calls();
  const struct {
    const char* what;
    std::function<void(Repo&)> change;
  } cases[] = {
      {"the staged content",
       [](Repo& r) {
         r.write("a.py", "x = 2\n");
         r.git({"add", "a.py"});
       }},
      {"a file added to the set",
       [](Repo& r) {
         r.write("b.py", "y = 1\n");
         r.git({"add", "b.py"});
       }},
      {"pyproject.toml edited, not staged",
       [](Repo& r) { r.config("fix = [\"fmt\"]\ncheck = [\"lint\"]\n# edited\n"); }},
      {"the program file touched",
       [](Repo& r) { r.tool("lint", "echo lint >> \"$PWD/calls.log\"\n# v2\n"); }},
      {"a cache_inputs file",
       [](Repo& r) {
         r.config(
             "fix = [\"fmt\"]\ncheck = [{ cmd = \"lint\", cache_inputs = [\"rules.txt\"] }]\n");
         r.run();
         r.calls();
         // The file did not exist during the run just before, so its appearing has to count as a
         // change of input.
         r.write("rules.txt", "strict\n");
       }},
      {"a file in a cache_inputs directory",
       [](Repo& r) {
         r.write("rules/a.txt", "1\n");
         r.config("fix = [\"fmt\"]\ncheck = [{ cmd = \"lint\", cache_inputs = [\"rules/\"] }]\n");
         r.run();
         r.calls();
         // One directory deeper than the file already there: a cache_inputs directory covers what
         // lies below it at any depth.
         r.write("rules/deep/b.txt", "2\n");
       }},
      {"a file a cache_inputs pattern matches",
       [](Repo& r) {
         r.config(
             "fix = [\"fmt\"]\ncheck = [{ cmd = \"lint\", cache_inputs = [\"conf/*.ini\"] }]\n");
         r.run();
         r.calls();
         // The pattern matched nothing when the answer was stored; now it matches one file.
         r.write("conf/x.ini", "[x]\n");
       }},
      {"a configuration file in a directory above a file given",
       [](Repo& r) {
         // Back to the plain steps, so that no cache_inputs entry can account for the miss.
         r.config("fix = [\"fmt\"]\ncheck = [\"lint\"]\n");
         r.write("pkg/sub/b.py", "y = 1\n");
         r.git({"add", "pkg/sub/b.py"});
         r.run();
         r.calls();
         // Two levels: the file given is pkg/sub/b.py and the configuration appears in pkg,
         // neither beside the file nor at the top. It is not staged either.
         r.write("pkg/pyproject.toml", "[tool.black]\nline-length = 40\n");
       }},
      {"a pylintrc beside the file", [](Repo& r) { r.write("pkg/sub/pylintrc", "[MAIN]\n"); }},
      {"a git-ignored Python file a tree step reads",
       [](Repo& r) {
         // The tool is called tree but logs `lint`, because the loop below looks for that word
         // whichever tool the case uses.
         r.tool("tree", "echo lint >> \"$PWD/calls.log\"\n");
         r.config("fix = [\"fmt\"]\ncheck = [{ cmd = \"tree\", pass_files = false }]\n");
         // build/ is ignored before `git add -A`, so gen.py does not enter the index and git's
         // view of the tree stays the same when it changes.
         r.write(".gitignore", ".venv/\ncalls.log\nbuild/\n");
         r.write("build/gen.py", "x = 1\n");
         r.git({"add", "-A"});
         r.run();
         r.calls();
         r.write("build/gen.py", "x = 2\n");
       }},
      {"a plugin installed into the virtualenv",
       [](Repo& r) {
         // An environment is laid out by hand: pyvenv.cfg marks it as one, and each *.dist-info
         // directory stands for an installed distribution.
         r.write(".venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
         r.write(".venv/lib/python3.11/site-packages/flake8-7.0.0.dist-info/RECORD", "x\n");
         r.run();
         r.calls();
         r.write(".venv/lib/python3.11/site-packages/flake8_bugbear-24.2.6.dist-info/RECORD",
                 "bugbear.py,,\n");
       }},
      {"a library upgraded in the virtualenv",
       [](Repo& r) {
         // An upgrade as it looks on disk: the new version's directory appears and the old one
         // goes. The 7.0.0 directory comes from the case before, so this one depends on it.
         const std::string site = ".venv/lib/python3.11/site-packages/";
         r.write(site + "flake8-7.0.1.dist-info/RECORD", "x\n");
         std::filesystem::remove_all(r / (site + "flake8-7.0.0.dist-info"));
       }},
      {"a plugin installed into the environment the program sits in, not the active one",
       [](Repo& r) {
         // A second environment under tools/, with the program in its bin directory. The plugin is
         // added there while .venv stays as it was, so a key made from the active environment
         // alone would not change.
         r.write("tools/env/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
         r.write("tools/env/lib/python3.11/site-packages/pylint-3.0.0.dist-info/RECORD", "x\n");
         r.write("tools/env/bin/lint", "#!/bin/sh\necho lint >> \"$PWD/calls.log\"\n", 0755);
         r.write(".gitignore", ".venv/\ncalls.log\nbuild/\ntools/\n");
         r.config("fix = [\"fmt\"]\ncheck = [\"tools/env/bin/lint\"]\n");
         r.git({"add", "-A"});
         r.run();
         r.calls();
         r.write("tools/env/lib/python3.11/site-packages/pylint_django-2.5.dist-info/RECORD",
                 "x\n");
       }},
      {"a module a type checker may import, changed in the index",
       [](Repo& r) {
         r.tool("mypy", "echo lint >> \"$PWD/calls.log\"\n");
         r.config("fix = [\"fmt\"]\ncheck = [\"mypy\"]\n");
         r.git({"add", "-A"});  // a clean work tree: the whole tree can be keyed
         r.write("callee.py", "def f(x: int) -> int: ...\n");
         r.git({"add", "callee.py"});
         // The path after -- commits callee.py by itself and leaves the other staged files staged.
         // So callee.py is not among the files of the run, and its change can be noticed only
         // through the tree as a whole.
         r.git({"commit", "-qm", "callee", "--no-verify", "--", "callee.py"});
         r.run();
         r.calls();
         r.write("callee.py", "def f(x: str) -> int: ...\n");
         r.git({"add", "callee.py"});
         r.git({"commit", "-qm", "callee", "--no-verify", "--", "callee.py"});
       }},
      {"a module a step said to read the tree may import, changed in the index",
       [](Repo& r) {
         // The same situation with a tool whose name says nothing about imports: here the step
         // declares by reads = "tree" that it looks beyond its files.
         r.config("fix = [\"fmt\"]\ncheck = [{ cmd = \"lint\", reads = \"tree\" }]\n");
         r.git({"add", "-A"});
         r.run();
         r.calls();
         r.write("callee.py", "def f(x: bytes) -> int: ...\n");
         r.git({"add", "callee.py"});
         r.git({"commit", "-qm", "callee", "--no-verify", "--", "callee.py"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.change(repo);
    auto r = repo.run();
    EXPECT_EQ(r.exit, 0) << r.err;
    // Looks for lint alone, since the fixer may or may not be answered from memory, depending on
    // what the case changed.
    EXPECT_NE(repo.calls().find("lint"), std::string::npos);
    // And unchanged, it is remembered again.
    EXPECT_EQ(repo.run().exit, 0);
    // This second run also leaves an answer for the present state, which is why cases that change
    // just one thing need no preparation of their own.
    EXPECT_EQ(repo.calls(), "");
  }
}

// Keys hold paths relative to the repository and contents, not inodes or
// times: a second clone with the same tools and files is answered by the
// first one's memory.
TEST(Cache, AnotherCloneOfTheSameFilesAndToolsKeysAlike) {
  Repo repo;
  const std::string site = ".venv/lib/python3.11/site-packages/";
  repo.write(".venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
  repo.write(site + "flake8-7.0.0.dist-info/RECORD", "flake8/__init__.py,,\n");
  repo.write("pkg/a.py", "x = 1\n");
  repo.write("pkg/setup.cfg", "[flake8]\n");
  repo.git({"add", "pkg"});
  repo.git({"commit", "-qm", "pkg", "--no-verify"});
  // Staged but not committed, so a clone gets x = 1 from HEAD and the same edit has to be made
  // there again.
  repo.write("pkg/a.py", "x = 2\n");
  repo.git({"add", "pkg/a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  EXPECT_EQ(repo.calls(), "fmt\nlint\n");

  Scratch other;
  const std::string clone = other.path() + "/elsewhere";
  harness::run({"git", "clone", "-q", repo.path(), clone});
  // The same tools, copied: new inodes and times, the same bytes.
  harness::run({"cp", "-r", repo / ".venv", clone + "/.venv"});
  ::unlink((clone + "/.venv/bin/pondrik").c_str());
  ::symlink(harness::bin().c_str(), (clone + "/.venv/bin/pondrik").c_str());
  // The memory lies inside .git, which a clone does not bring along, so it is copied by hand.
  harness::run({"cp", repo / ".git/pondrik-cache", clone + "/.git/pondrik-cache"});
  std::ofstream(clone + "/pkg/a.py") << "x = 2\n";
  harness::run({"git", "add", "pkg/a.py"}, {.cwd = clone});
  auto r = harness::pondrik({"-v", "run"}, {.cwd = clone});
  EXPECT_EQ(r.exit, 0) << r.err;
  // calls.log is ignored by git and so not part of the clone. If it exists, a tool ran there.
  EXPECT_FALSE(std::filesystem::exists(clone + "/calls.log")) << r.err;
  EXPECT_NE(r.err.find("step `lint`: answered from memory"), std::string::npos) << r.err;

  // And a program replaced by other bytes of the same size and time is new.
  const std::string lint = clone + "/.venv/bin/lint";
  // Kept so that the time can be set back after the program is rewritten.
  const auto before = std::filesystem::last_write_time(lint);
  std::string body = other.read("elsewhere/.venv/bin/lint");
  // The final newline becomes a space. The write below adds a newline again and the resize cuts it
  // off, so one byte differs, the size is the same and the script still runs.
  body.back() = ' ';
  std::ofstream(lint, std::ios::binary | std::ios::trunc) << body << '\n';
  std::filesystem::resize_file(lint, body.size());
  std::filesystem::last_write_time(lint, before);
  ASSERT_EQ(harness::pondrik({"run"}, {.cwd = clone}).exit, 0);
  EXPECT_TRUE(std::filesystem::exists(clone + "/calls.log"));
}

TEST(Cache, AMissNamesWhatTheVirtualenvInstalled) {
  Repo repo;
  const std::string site = ".venv/lib/python3.11/site-packages/";
  repo.write(".venv/pyvenv.cfg", "home = /usr/bin\nversion = 3.11.2\n");
  repo.write(site + "flake8-7.0.0.dist-info/RECORD", "flake8/__init__.py,,\n");
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  // The directory is spelled flake8_bugbear, while the message is expected to give the name with a
  // hyphen, followed by the version from the directory name.
  repo.write(site + "flake8_bugbear-24.2.6.dist-info/RECORD", "bugbear.py,,\n");
  auto r = harness::pondrik({"-v", "run"}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("what its environment has installed changed (flake8-bugbear 24.2.6 "
                       "installed)"),
            std::string::npos)
      << r.err;
}

TEST(Cache, AMissNamesTheConfigurationFileThatChanged) {
  Repo repo;
  repo.write("pkg/a.py", "x = 1\n");
  repo.git({"add", "pkg/a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  // Neither staged nor present in the first run. The message is expected to call it changed and to
  // give its path from the top of the repository.
  repo.write("pkg/pyproject.toml", "[tool.black]\nline-length = 40\n");
  auto r = harness::pondrik({"-v", "run"}, {.cwd = repo.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.err.find("step `lint`: runs: pkg/pyproject.toml changed\n"), std::string::npos)
      << r.err;
}

TEST(Cache, AFailureIsNeverRememberedAndTheSwitchesTurnItOff) {
  Repo repo;
  repo.write("a.py", "bad = 1\n");
  repo.git({"add", "a.py"});
  // The expected calls of two identical runs: first both tools, then lint alone, because its
  // failure was not stored.
  for (const char* calls : {"fmt\nlint\n", "lint\n"}) {
    auto r = repo.run();
    EXPECT_EQ(r.exit, 1);
    EXPECT_NE(r.err.find("a.py: bad"), std::string::npos) << r.err;
    // The fixer succeeded and changed nothing: it is remembered; the check is not.
    EXPECT_EQ(repo.calls(), calls);
  }
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  repo.calls();
  // A passing answer for this exact input is already stored, so both tools starting again shows
  // that each spelling turns the memory off, capitals included.
  for (const char* off : {"0", "false", "Off", "no"}) {
    EXPECT_EQ(repo.run({{"PONDRIK_CACHE", off}}).exit, 0);
    EXPECT_EQ(repo.calls(), "fmt\nlint\n") << off;
  }
  EXPECT_EQ(harness::pondrik({"run", "--no-cache"}, {.cwd = repo.path()}).exit, 0);
  EXPECT_EQ(repo.calls(), "fmt\nlint\n");
  // What passed under --no-cache is remembered: the commit after it runs nothing.
  repo.write("a.py", "x = 3\n");
  repo.git({"add", "a.py"});
  EXPECT_EQ(harness::pondrik({"run", "--no-cache"}, {.cwd = repo.path()}).exit, 0);
  EXPECT_EQ(repo.calls(), "fmt\nlint\n");
  EXPECT_EQ(repo.run().exit, 0);
  EXPECT_EQ(repo.calls(), "");
  // The run just before was answered from memory with the same files, so this setting is the one
  // thing that can make the tools start.
  repo.write(".git/hooks.local.toml", "cache = false\n");
  EXPECT_EQ(repo.run().exit, 0);
  EXPECT_EQ(repo.calls(), "fmt\nlint\n");
}

TEST(Cache, ADamagedCacheFileIsOnlyAMiss) {
  Repo repo;
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  ASSERT_EQ(repo.run().exit, 0);
  repo.calls();
  // Kept in a variable because the runs in the loop may write the file anew; each damaged form is
  // made from this good copy.
  const std::string good = repo.read(".git/pondrik-cache");
  for (const std::string& damage :
       {std::string("garbage"), good.substr(0, good.size() / 2), std::string(good.size(), '\0')}) {
    repo.write(".git/pondrik-cache", damage);
    auto r = repo.run();
    EXPECT_EQ(r.exit, 0) << r.err;
    // Damage is not reported to the user either: the run works as if nothing were remembered.
    EXPECT_EQ(r.err.find("pondrik:"), std::string::npos) << r.err;
    EXPECT_EQ(repo.calls(), "fmt\nlint\n");
  }
}

TEST(Cache, TwoRunsAtOnceBothFinishAndTheNextIsAnswered) {
  Repo repo;
  // The sleep keeps each run busy long enough for the two to overlap, so that both are likely to
  // store their answers at about the same time.
  repo.tool("lint", "echo lint >> \"$PWD/calls.log\"\nsleep 0.2\n");
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  RunResult a, b;
  // Each thread writes to its own result, and the results are read after both joins, so the test
  // itself needs no lock.
  std::thread first([&] { a = repo.run(); });
  std::thread second([&] { b = repo.run(); });
  first.join();
  second.join();
  EXPECT_EQ(a.exit, 0) << a.err;
  EXPECT_EQ(b.exit, 0) << b.err;
  // What the two runs logged is dropped uncompared, because it depends on their timing. What
  // matters is that the file they both wrote can answer the next run.
  repo.calls();
  EXPECT_EQ(repo.run().exit, 0);
  EXPECT_EQ(repo.calls(), "");
}

}  // namespace
