// Several projects in one repository: each directory whose pyproject.toml
// has a [tool.pondrik] table runs its own steps, in its own directory, with
// the nearest .venv, on the files it is the deepest project of.

#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::RunResult;
using harness::Scratch;

namespace {

// A recording tool: where it ran, with which VIRTUAL_ENV and arguments, into
// the top's calls.log; `lint` fails on a file longer than the line length its
// project gives it, naming the file as it was given.
std::string recorder(const std::string& name, const std::string& top) {
  // For example, api-fmt run in api on a.py logs `api-fmt /api .venv a.py`. At the top the
  // directory part is empty, which leaves two spaces in a row, as in `top-fmt  .venv top.py`; the
  // tests rely on that to tell the top's calls from a project's.
  return "echo \"" + name + " ${PWD#" + top +
         "} $(basename \"$VIRTUAL_ENV\" 2>/dev/null) $*\" >> " + top + "/calls.log\n";
}

// A repository whose top is already a project, with a line limit of 100, its own .venv and the
// hook installed. Tests add projects with project() and venv(), commit those with --no-verify so
// that no tool runs, then stage the files of interest, call commit() or run pondrik by hand, and
// read from calls() which tools ran where.
class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    // Keeps the tools and the log out of `git add .` and out of the status output that tests
    // expect to be empty.
    write(".gitignore", ".venv/\ncalls.log\n");
    venv("", "top");
    write("pyproject.toml", "[tool.pondrik]\nfix = [\"fmt\"]\ncheck = [\"lint --max=100\"]\n");
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    // EXPECT_EQ because the ASSERT macros return from the function, which a constructor doesn't
    // allow.
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    git({"add", "."});
    // Skipping the hook keeps this commit out of calls.log and out of the timings that the stats
    // test reads.
    git({"commit", "-qm", "init", "--no-verify"});
  }
  // A .venv at `dir` whose tools record under the label `label`.
  void venv(const std::string& dir, const std::string& label) const {
    // An empty dir stands for the top; joining it like the others would give the path a leading
    // slash.
    const std::string at = dir.empty() ? ".venv/bin/" : dir + "/.venv/bin/";
    write(at + "python", "#!/bin/sh\nexit 0\n", 0755);
    write(at + "activate", "# activate\n");
    // Records its call first, then strips trailing spaces in place, so "x = 1   " becomes "x = 1".
    // A file without them keeps its content.
    write(at + "fmt",
          "#!/bin/sh\n" + recorder(label + "-fmt", path()) +
              "for f; do sed -i 's/ *$//' \"$f\"; done\n",
          0755);
    // The first argument has to be --max=N: the prefix is cut off to get N, and shift leaves the
    // files. wc -L gives the length of the longest line, and the first file over N ends the run
    // with exit 1. Without files the loop does nothing and lint passes.
    write(at + "lint",
          "#!/bin/sh\n" + recorder(label + "-lint", path()) +
              "max=${1#--max=}; shift\n"
              "for f; do if [ $(wc -L < \"$f\") -gt $max ]; then echo \"$f:1: too long\"; "
              "exit 1; fi; done\n",
          0755);
  }
  // Writes the configuration without staging it, and makes no .venv. A test that wants the project
  // to have its own tools calls venv() with the same dir.
  void project(const std::string& dir, int line_length) const {
    write(dir + "/pyproject.toml",
          "[project]\nname = \"" + dir +
              "\"\n\n[tool.pondrik]\nfix = [\"fmt\"]\ncheck = [\"lint --max=" +
              std::to_string(line_length) + "\"]\n");
  }
  // Reads the log and deletes it, so each call returns what ran since the one before, or an empty
  // string if nothing did. Keep the result in a variable when checking it more than once.
  std::string calls() const {
    const std::string text = exists("calls.log") ? read("calls.log") : "";
    ::unlink((path() + "/calls.log").c_str());
    return text;
  }
  // Commits what is staged and leaves the exit code to the caller, as some tests expect a failure.
  RunResult commit() const { return harness::run({"git", "commit", "-qm", "c"}, {.cwd = path()}); }
};

// The line is 5 + 53 + 1 = 59 characters long: too long for a limit of 50, fine for 79 and 100.
const std::string LINE_60 = "x = '" + std::string(53, 'a') + "'\n";

TEST(Projects, OneCommitRunsEachProjectInItsDirectoryWithItsOwnVenv) {
  Repo repo;
  repo.project("api", 50);
  repo.venv("api", "api");
  repo.project("lib", 79);
  repo.venv("lib", "lib");
  repo.git({"add", "."});
  // The project files go in beforehand, so the commit under test holds three source files, one for
  // each project.
  repo.git({"commit", "-qm", "projects", "--no-verify"});
  repo.write("top.py", LINE_60);
  repo.write("lib/src/l.py", LINE_60);
  // The trailing spaces make this the one file that a fixer changes, hence "reformatted 1 file"
  // for api alone in the summary.
  repo.write("api/a.py", "x = 1   \n");
  repo.git({"add", "."});

  auto c = repo.commit();
  ASSERT_EQ(c.exit, 0) << c.err;
  // The top's steps go by their bare name and the others get their project in front. The fixers of
  // the top and of lib changed nothing, and so are not mentioned.
  EXPECT_NE(c.err.find("(auto-activated .venv, api/.venv, lib/.venv): api: fmt reformatted 1 "
                       "file; lint, api: lint, lib: lint passed\n"),
            std::string::npos)
      << c.err;
  // Each tool from its own .venv, in its own directory, on its own files
  // relative to it: fixers project by project, then the checks.
  const std::string calls = repo.calls();
  for (const char* line :
       {"top-fmt  .venv top.py\n", "api-fmt /api .venv a.py\n", "lib-fmt /lib .venv src/l.py\n",
        "top-lint  .venv --max=100 top.py\n", "api-lint /api .venv --max=50 a.py\n",
        "lib-lint /lib .venv --max=79 src/l.py\n"}) {
    EXPECT_NE(calls.find(line), std::string::npos) << line << "in\n" << calls;
  }
  // These two comparisons pin the top's fixer before api's, and lib's fixer before the first
  // check. Checks have to come after the fixers to judge the fixed content.
  EXPECT_LT(calls.find("top-fmt"), calls.find("api-fmt"));
  EXPECT_LT(calls.find("lib-fmt"), calls.find("top-lint"));
  EXPECT_EQ(repo.git({"show", "HEAD:lib/src/l.py"}), LINE_60);
  EXPECT_EQ(repo.git({"show", "HEAD:api/a.py"}), "x = 1\n");
  // The fix has to reach the working tree as well as the commit; otherwise the status below would
  // show api/a.py as modified.
  EXPECT_EQ(repo.read("api/a.py"), "x = 1\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

TEST(Projects, AFailingCheckBlocksAndNamesItsProjectAndTheFileFromTheTop) {
  Repo repo;
  repo.project("api", 50);
  repo.venv("api", "api");
  repo.git({"add", "."});
  repo.git({"commit", "-qm", "projects", "--no-verify"});
  repo.write("api/pkg/a.py", LINE_60);
  repo.write("top.py", LINE_60);  // fine at the top's 100
  repo.git({"add", "."});

  auto c = repo.commit();
  EXPECT_EQ(c.exit, 1);
  // lint runs inside api and prints `pkg/a.py:1: too long`. The expected text has api/ in front,
  // so the path can be opened from the top.
  EXPECT_NE(c.err.find("== api: lint failed ==\napi/pkg/a.py:1: too long\n"), std::string::npos)
      << c.err;
  // A failure of the top's own lint would have no project in its header. top.py holds the same
  // line and passes there.
  EXPECT_EQ(c.err.find("== lint failed"), std::string::npos) << c.err;
  // The two are the constructor's commit and the one that added the project.
  EXPECT_EQ(repo.git({"rev-list", "--count", "HEAD"}), "2\n") << "nothing committed";
  // A blocked commit leaves both files staged, ready for another try.
  EXPECT_EQ(repo.git({"diff", "--cached", "--name-only"}), "api/pkg/a.py\ntop.py\n");
  EXPECT_EQ(repo.read("api/pkg/a.py"), LINE_60);
}

TEST(Projects, AProjectWithoutAVenvUsesTheTopOne) {
  Repo repo;
  repo.project("svc", 50);
  repo.git({"add", "."});
  repo.git({"commit", "-qm", "projects", "--no-verify"});
  repo.write("svc/s.py", "y = 2\n");
  repo.git({"add", "."});

  auto c = repo.commit();
  ASSERT_EQ(c.exit, 0) << c.err;
  const std::string calls = repo.calls();
  // The label top with the directory /svc shows the top's tool working inside the project, and
  // --max=50 below shows that it still gets the project's own settings.
  EXPECT_NE(calls.find("top-fmt /svc .venv s.py\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("top-lint /svc .venv --max=50 s.py\n"), std::string::npos) << calls;
  // Two spaces after the name mean a run at the top itself.
  EXPECT_EQ(calls.find("top-lint  "), std::string::npos) << "no top file staged: " << calls;
  EXPECT_EQ(repo.git({"show", "HEAD:svc/s.py"}), "y = 2\n");
}

TEST(Projects, NestedProjectsGiveEachFileToTheDeepestOnly) {
  Repo repo;
  repo.project("outer", 79);
  repo.project("outer/inner", 79);
  repo.git({"add", "."});
  repo.git({"commit", "-qm", "projects", "--no-verify"});
  repo.write("outer/o.py", "o = 1\n");
  repo.write("outer/inner/i.py", "i = 1\n");
  // outer/innerish starts with the same characters as outer/inner but is another directory, so
  // n.py belongs to outer. Matching by plain string prefix would give it to the wrong project.
  repo.write("outer/innerish/n.py", "n = 1\n");
  repo.git({"add", "."});

  auto c = repo.commit();
  ASSERT_EQ(c.exit, 0) << c.err;
  const std::string calls = repo.calls();
  // Both files of outer come in a single call, with paths relative to outer, and i.py is not among
  // them.
  EXPECT_NE(calls.find("top-lint /outer .venv --max=79 innerish/n.py o.py\n"), std::string::npos)
      << calls;
  EXPECT_NE(calls.find("top-lint /outer/inner .venv --max=79 i.py\n"), std::string::npos) << calls;
}

TEST(Projects, ARunByHandCoversTheProjectItStartsIn) {
  Repo repo;
  repo.project("api", 50);
  repo.project("lib", 79);
  repo.git({"add", "."});
  repo.git({"commit", "-qm", "projects", "--no-verify"});
  repo.write("api/a.py", "a = 1\n");
  repo.write("lib/l.py", "l = 1\n");
  repo.write("t.py", "t = 1\n");
  repo.git({"add", "."});

  // ran and not_ran are pieces of text looked for in the log. "=100 " can come from the top's lint
  // alone, as the projects have limits of 50 and 79.
  const struct {
    const char* where;
    std::vector<std::string> args;
    std::vector<std::string> ran, not_ran;
  } cases[] = {
      {"api/", {"run"}, {"/api .venv --max=50 a.py"}, {"/lib", "=100 "}},
      {"api/", {"run", "--all-files"}, {"/api .venv --max=50 a.py"}, {"/lib", "=100 "}},
      {"api/", {"run", "--root", "..", "--files", "a.py"}, {"/api .venv --max=50 a.py"}, {"/lib"}},
      {"",
       {"run"},
       {"/api .venv --max=50 a.py", "/lib .venv --max=79 l.py", " --max=100 t.py"},
       {}},
      // A step is named by its own name in every project, or by one project's.
      {"",
       {"run", "fmt"},
       {"-fmt /api .venv a.py", "-fmt /lib .venv l.py", "-fmt  .venv t.py"},
       {"lint"}},
      {"", {"run", "api: lint"}, {"/api .venv --max=50 a.py"}, {"fmt", "/lib", "=100 "}},
  };
  for (const auto& c : cases) {
    // Each case runs its tools, none answered from the one before.
    auto r = harness::pondrik(c.args, {.cwd = repo / c.where, .env = {{"PONDRIK_CACHE", "0"}}});
    EXPECT_EQ(r.exit, 0) << c.where << r.err;
    // Reading also empties the log, so a case can't be satisfied by the calls of an earlier one.
    const std::string calls = repo.calls();
    for (const auto& s : c.ran) EXPECT_NE(calls.find(s), std::string::npos) << s << calls;
    for (const auto& s : c.not_ran) EXPECT_EQ(calls.find(s), std::string::npos) << s << calls;
  }
}

}  // namespace

namespace {

TEST(Projects, ARememberedAnswerIsEachProjectsOwn) {
  Repo repo;
  // Alike in all but their directory: a tool given no files reads its tree
  // from there.
  for (const char* dir : {"api", "lib"}) {
    // There is no name in these tables, unlike those project() writes, so the two files are
    // identical. With pass_files = false the command line is the same too, which leaves the
    // directory as the difference.
    repo.write(std::string(dir) + "/pyproject.toml",
               "[tool.pondrik]\nfix = []\ncheck = [{ cmd = \"lint --max=79\", pass_files = false "
               "}]\n");
  }
  repo.write("api/a.py", "a = 1\n");
  repo.write("lib/l.py", "l = 1\n");
  repo.git({"add", "."});
  ASSERT_EQ(harness::pondrik({"run"}, {.cwd = repo / "api"}).exit, 0);
  // Besides checking that api's lint ran, this empties the log; without it the last check of the
  // test would find this earlier call.
  EXPECT_NE(repo.calls().find("top-lint /api "), std::string::npos);

  auto c = repo.commit();
  ASSERT_EQ(c.exit, 0) << c.err;
  // api's step is answered from the run above, while lib's identical command has to run. The
  // searched text starts in the middle of the summary, at the end of the steps that did run.
  EXPECT_NE(c.err.find("lint passed; api: lint passed, cached\n"), std::string::npos) << c.err;
  const std::string calls = repo.calls();
  EXPECT_NE(calls.find("top-lint /lib "), std::string::npos) << calls;
  EXPECT_EQ(calls.find("top-lint /api "), std::string::npos) << calls;
}

}  // namespace

namespace {

TEST(Projects, StatsKeepsProjectsApartAndReadsOlderRowsAsTheTops) {
  Repo repo;
  // A row from before there were projects: a top's step, with no project.
  repo.write("t.py", "t = 1\n");
  repo.git({"add", "t.py"});
  ASSERT_EQ(repo.commit().exit, 0);
  // The project is added after the first commit, so the log starts with a row for the top alone
  // and ends with one that has both.
  repo.project("api", 79);
  repo.write("api/a.py", "a = 1\n");
  repo.write("t.py", "t = 2\n");
  repo.git({"add", "."});
  ASSERT_EQ(repo.commit().exit, 0);

  const std::string log = repo.read(".git/hook-timings.jsonl");
  // Goes to the last "steps" key and back to the nearest brace before it, which opens the last
  // row. That holds as long as no nested object comes before "steps" in a row.
  const std::string last = log.substr(log.rfind('{', log.rfind("\"steps\"")));
  EXPECT_NE(last.find("{\"name\":\"lint\",\"phase\":\"check\""), std::string::npos) << last;
  // The closing brace in the searched text means project is the last field of its step.
  EXPECT_NE(last.find("\"project\":\"api\"}"), std::string::npos) << last;
  EXPECT_EQ(log.substr(0, log.find('\n')).find("project"), std::string::npos);

  const struct {
    std::vector<std::string> args;
    std::vector<std::string> rows, not_rows;
  } cases[] = {
      {{"stats", "--json"}, {"\"lint\"", "\"api: lint\"", "\"api: fmt\""}, {}},
      {{"stats", "--json", "--project", "api/"}, {"\"api: lint\""}, {"\"lint\""}},
      {{"stats", "--json", "--project", "."}, {"\"lint\""}, {"\"api: lint\""}},
  };
  for (const auto& c : cases) {
    auto r = harness::pondrik(c.args, {.cwd = repo.path()});
    ASSERT_EQ(r.exit, 0) << r.err;
    for (const auto& s : c.rows) EXPECT_NE(r.out.find(s), std::string::npos) << s << r.out;
    for (const auto& s : c.not_rows) EXPECT_EQ(r.out.find(s), std::string::npos) << s << r.out;
  }
  // The top's lint ran in both runs, api's in one.
  auto top = harness::pondrik({"stats", "--json", "--project", "."}, {.cwd = repo.path()});
  EXPECT_NE(top.out.find("\"runs\": 2"), std::string::npos) << top.out;
}

}  // namespace

namespace {

TEST(Projects, GuideListsTheProjectsAtTheTop) {
  Repo repo;
  // Has to run before the projects are added, to see the guide of a repository with the top alone.
  auto alone = harness::pondrik({"guide"}, {.cwd = repo.path()});
  EXPECT_EQ(alone.out.find("## Projects here"), std::string::npos) << "the top alone is no list";
  repo.project("api", 79);
  repo.project("lib/core", 79);
  // Staging is enough here: the new projects are listed without having been committed.
  repo.git({"add", "."});
  auto g = harness::pondrik({"guide"}, {.cwd = repo.path()});
  ASSERT_EQ(g.exit, 0) << g.err;
  // The three are the top, api and lib/core. lib has no table of its own, so it is neither counted
  // nor listed.
  EXPECT_NE(g.out.find("3 directories have a [tool.pondrik] table"), std::string::npos) << g.out;
  EXPECT_NE(g.out.find("- `.` (the top)\n- `api`: its steps are `api: NAME`\n- `lib/core`: its "
                       "steps are `lib/core: NAME`\n"),
            std::string::npos)
      << g.out;
}

}  // namespace
