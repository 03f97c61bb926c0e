// Reports for CI and agents, end to end: `--json` against its documented
// schema with every ending, GitHub's commands and step summary, a SARIF log
// against the published 2.1.0 schema, the fixers' diff after a real black,
// and a tool found outside the virtualenv.

#include <unistd.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.hpp"

using harness::pondrik;
using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;
using json = nlohmann::json;

namespace {

// PONDRIK_SOURCE_DIR is a macro the build has to define as a string. The schema paths below hang
// off it, since the schemas live in the source tree and not in a test's scratch directory.
const std::string SOURCE_DIR = PONDRIK_SOURCE_DIR;

// Scratch repository for tests that script their own tools. The constructor commits nothing: a
// test writes its config, tools and sources first, then calls commit_all so that `--all-files`
// finds them tracked.
class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
  }
  // Replaces the whole pyproject.toml. The text lands right under the `[tool.pondrik]` header, so
  // it has to start with that table's keys.
  void config(const std::string& table) { write("pyproject.toml", "[tool.pondrik]\n" + table); }
  // Takes whatever git does not ignore, so a file that must stay out of the commit is ignored
  // beforehand or written afterwards, as out.json is. `--no-verify` keeps a hook from judging the
  // setup itself.
  void commit_all() {
    git({"add", "-A"});
    git({"commit", "-qm", "init", "--no-verify"});
  }
  // Puts `run` in front of the arguments, so `run({"--json"})` executes `pondrik run --json`.
  // `options` is a copy: filling in an empty cwd here does not reach the caller, and a cwd the
  // caller chose is kept.
  RunResult run(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.cwd.empty()) options.cwd = path();
    std::vector<std::string> all{"run"};
    all.insert(all.end(), args.begin(), args.end());
    return pondrik(all, options);
  }
};

// Whether `document` (a file below the scratch directory) is valid against
// `schema`; the validator's complaint when not.
std::string schema_errors(const Scratch& s, const std::string& document,
                          const std::string& schema) {
  // `validator_for` picks the draft from the schema's own declaration, so one script serves both
  // the report's schema and SARIF's. It prints one line per violation and nothing for a valid
  // document, which is why callers compare the result with an empty string.
  s.write(
      "validate.py",
      "import json, sys\n"
      "import jsonschema\n"
      "schema = json.load(open(sys.argv[1]))\n"
      "doc = json.load(open(sys.argv[2]))\n"
      "cls = jsonschema.validators.validator_for(schema)\n"
      "errors = [f'{list(e.absolute_path)}: {e.message}' for e in cls(schema).iter_errors(doc)]\n"
      "if errors: print('\\n'.join(errors))\n");
  // `document` is joined to the scratch directory, while `schema` is passed on as given. The
  // interpreter is named by its full path, so jsonschema has to be installed for the system's
  // Python.
  auto r = harness::run({"/usr/bin/python3", s / "validate.py", schema, s / document});
  // The script exits 0 for an invalid document too, so a non-zero exit means it broke: no
  // jsonschema, or a file that is not JSON. Returning text here makes the caller's comparison with
  // "" fail instead of passing unchecked.
  if (r.exit != 0) return "validator failed: " + r.err;
  return r.out;
}

// A fixer, a failing lint with findings, a check that times out, one that
// cannot start, one that passes, and one PONDRIK_SKIP drops.
void every_ending(Repo& repo) {
  // The order matters: callers read steps by index, with the fixer at 0 and `lint` at 1. A timeout
  // of 0 seconds gives the timed-out ending without making the test wait for one.
  repo.config(
      "fix = [\"fmt\"]\n"
      "check = [\n"
      "  { cmd = \"lint\" },\n"
      "  { cmd = \"slow\", timeout_s = 0 },\n"
      "  { cmd = \"missing-tool\" },\n"
      "  { cmd = \"fine\" },\n"
      "  { cmd = \"skipped-one\" },\n"
      "]\n");
  // Writes the same line into each file it is given. a.py holds `x=1` and changes; `sub dir/b.py`
  // already holds `x = 1`, so its bytes stay the same and it must not count as rewritten.
  repo.tool("fmt", "for f; do printf 'x = 1\\n' > \"$f\"; done\n");
  // Prints the same three lines whatever files it gets, so it fails even after the fixer's work.
  // They cover a message with a second colon, a line that is no finding, and a finding on standard
  // error with a space in its path and no column.
  repo.tool("lint",
            "echo 'a.py:1:1: E1 first: with a colon'\necho 'not a finding'\n"
            "echo 'sub dir/b.py:2: W2 second' >&2\nexit 1\n");
  repo.tool("slow", "sleep 5\n");
  repo.tool("fine", "exit 0\n");
  // Passes if it does run, as in the tests here that set no PONDRIK_SKIP, so it adds no further
  // failure there.
  repo.tool("skipped-one", "exit 0\n");
  repo.write("a.py", "x=1\n");
  repo.write("sub dir/b.py", "x = 1\n");
  repo.commit_all();
}

// Checks the document twice over: against the schema for its shape, then field by field for values
// the schema cannot know, such as which step ended how.
TEST(Reports, JsonDocumentWithEveryEndingMatchesItsSchema) {
  Repo repo;
  every_ending(repo);
  auto r = repo.run({"--all-files", "--json"}, {.env = {{"PONDRIK_SKIP", "skipped-one"}}});
  EXPECT_EQ(r.exit, 1) << r.err;
  // Standard error keeps the human report only with -v.
  EXPECT_EQ(r.err, "");
  repo.write("out.json", r.out);
  EXPECT_EQ(schema_errors(repo, "out.json", SOURCE_DIR + "/doc/run-report.schema.json"), "")
      << r.out;
  const json doc = json::parse(r.out);
  std::map<std::string, std::string> endings;
  // Keyed by name, so the comparison below fails on a missing, extra or misnamed step but says
  // nothing about order. The lookups by index after it rely on the order: fixers first, then
  // checks as configured.
  for (const auto& step : doc["steps"]) endings[step["name"]] = step["ending"];
  EXPECT_EQ(endings, (std::map<std::string, std::string>{{"fmt", "passed"},
                                                         {"lint", "failed"},
                                                         {"slow", "timed out"},
                                                         {"missing-tool", "could not start"},
                                                         {"fine", "passed"},
                                                         {"skipped-one", "skipped"}}));
  const json& lint = doc["steps"][1];
  EXPECT_EQ(lint["findings"], json::parse(R"([
      {"path": "a.py", "line": 1, "column": 1, "level": "error", "code": "E1",
       "message": "E1 first: with a colon"},
      {"path": "sub dir/b.py", "line": 2, "column": null, "level": "error", "code": "W2",
       "message": "W2 second"}])"));
  // The raw output keeps what the findings leave out, and joins both streams in the order the tool
  // wrote them.
  EXPECT_EQ(lint["output"],
            "a.py:1:1: E1 first: with a colon\nnot a finding\nsub dir/b.py:2: W2 second\n");
  EXPECT_EQ(lint["files_given"], json::parse(R"(["a.py", "sub dir/b.py"])"));
  // Given and rewritten are separate facts: the tools got both files, but the bytes of a.py alone
  // changed, and the diff below has the same single file.
  EXPECT_EQ(doc["steps"][0]["files_rewritten"], json::parse(R"(["a.py"])"));
  EXPECT_EQ(doc["diffs"], json::parse(R"([{"fixers": ["fmt"], "files": ["a.py"],
      "diff": "diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -1 +1 @@\n-x=1\n+x = 1\n"}])"));
  EXPECT_EQ(doc["exit_status"], 1);
  // The fixer's work stays in the work tree, as in any run by hand.
  EXPECT_EQ(repo.read("a.py"), "x = 1\n");

  // This run has no PONDRIK_SKIP and finds a.py already fixed. `lint` still fails because its
  // output does not depend on the files.
  auto verbose = repo.run({"--all-files", "--json", "-v"});
  EXPECT_NE(verbose.err.find("== lint failed =="), std::string::npos) << verbose.err;
}

// Three runs: one with nothing staged, then two over the same staged file and configuration. The
// third has the same inputs as the second, so its check is answered from memory and reported as
// `cached`.
TEST(Reports, JsonOfACommitsRunNamesWhatWasRemembered) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"fine\"]\n");
  repo.tool("fine", "exit 0\n");
  repo.commit_all();
  // Nothing staged: still one document, with no step.
  auto none = repo.run({"--json"});
  EXPECT_EQ(none.exit, 0);
  EXPECT_EQ(json::parse(none.out)["steps"], json::array()) << none.out;
  // Staged after the empty run, so this is the one file the later runs see, and the verdict's
  // count of 1 follows from it.
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  auto first = repo.run({"--json"});
  auto second = repo.run({"--json"});
  EXPECT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(json::parse(first.out)["steps"][0]["ending"], "passed") << first.out;
  const json doc = json::parse(second.out);
  EXPECT_EQ(doc["steps"][0]["ending"], "cached") << second.out;
  // Compared by its beginning, because a duration that differs between runs follows the count. A
  // cached step still gives the ordinary commit verdict.
  EXPECT_TRUE(doc["verdict"].get<std::string>().starts_with("pre-commit ok (1 py file"));
  EXPECT_EQ(doc["kind"], "commit");
  // Written after both runs, so the report itself is not in the work tree while they compare their
  // inputs.
  repo.write("out.json", second.out);
  EXPECT_EQ(schema_errors(repo, "out.json", SOURCE_DIR + "/doc/run-report.schema.json"), "");
}

// The first word of the verdict depends on what was selected. With the fixer `keep` in the run it
// is `run ok`; with `fine` named alone no fixer takes part and it is `checks ok`.
TEST(Reports, RunsByHandSayRunOkOrChecksOk) {
  Repo repo;
  repo.config("fix = [\"keep\"]\ncheck = [\"fine\"]\n");
  repo.tool("keep", "exit 0\n");
  repo.tool("fine", "exit 0\n");
  repo.write("a.py", "x = 1\n");
  repo.commit_all();
  auto all = repo.run({"--all-files"});
  EXPECT_TRUE(all.out.starts_with("run ok (1 py file, ")) << all.out << all.err;
  auto files = repo.run({"fine", "--files", "a.py"});
  EXPECT_TRUE(files.out.starts_with("checks ok (1 py file, ")) << files.out << files.err;
  // From HEAD to HEAD nothing changed, so the range holds no file. That must end with success, not
  // an error.
  auto range = repo.run({"--from-ref", "HEAD", "--to-ref", "HEAD"});
  EXPECT_EQ(range.exit, 0) << range.err;
}

// The same three output lines are followed into three forms: workflow commands on standard output,
// a table in the summary file, and the plain report once `--format plain` is given.
TEST(Reports, GithubCommandsAndStepSummary) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"lint\", \"fine\"]\n");
  // The percent sign is there for the escaping. Workflow commands use `%` to introduce an escape,
  // so `100%` has to leave as `100%25`, while the summary table keeps it as written.
  repo.tool("lint",
            "echo 'a.py:1:1: E1 first, 100%'\necho 'plain text'\necho 'a.py:3: W2 second'\n"
            "exit 1\n");
  repo.tool("fine", "exit 0\n");
  repo.write("a.py", "x = 1\n");
  repo.commit_all();
  const std::string summary = repo / "summary.md";
  // No format is asked for on the command line: GITHUB_ACTIONS alone selects the commands, and
  // GITHUB_STEP_SUMMARY names the file for the table.
  auto r = repo.run({"--all-files"},
                    {.env = {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary}}});
  EXPECT_EQ(r.exit, 1);
  // An exact match, so it also shows that the passing `fine` gets no group, that a line which is
  // no finding goes through unchanged, and that `col` is left out rather than filled with a
  // made-up value for W2.
  EXPECT_EQ(r.out,
            "::group::lint failed\n"
            "::error file=a.py,line=1,col=1,title=lint::E1 first, 100%25\n"
            "plain text\n"
            "::error file=a.py,line=3,title=lint::W2 second\n"
            "::endgroup::\n");
  // The steps' blocks are the groups; standard error holds the rest alone.
  EXPECT_EQ(r.err.find("== lint failed =="), std::string::npos) << r.err;
  // Read before the plain run below, which is given the same summary path. A finding without a
  // column leaves its cell empty, so the table keeps its six columns.
  EXPECT_EQ(repo.read("summary.md"),
            "pondrik: blocked by `lint` failed\n"
            "\n"
            "| Step | File | Line | Column | Level | Message |\n"
            "|---|---|---|---|---|---|\n"
            "| lint | `a.py` | 1 | 1 | error | E1 first, 100% |\n"
            "| lint | `a.py` | 3 |  | error | W2 second |\n"
            "\n");

  // An explicit `--format` wins over GITHUB_ACTIONS, which is still set: standard output stays
  // empty and the report moves back to standard error.
  auto plain = repo.run({"--all-files", "--format", "plain"},
                        {.env = {{"GITHUB_ACTIONS", "true"}, {"GITHUB_STEP_SUMMARY", summary}}});
  EXPECT_EQ(plain.out, "");
  EXPECT_NE(plain.err.find("== lint failed ==\na.py:1:1: E1 first, 100%\n"), std::string::npos)
      << plain.err;
}

// The schema proves the log's shape, and the two searches below it prove what the schema would let
// pass: the encoded path and the region of a finding without a column.
TEST(Reports, SarifLogIsValidAgainstThePublishedSchema) {
  Repo repo;
  every_ending(repo);
  auto r = repo.run({"--all-files", "--format", "sarif"});
  EXPECT_EQ(r.exit, 1);
  repo.write("out.sarif", r.out);
  EXPECT_EQ(
      schema_errors(repo, "out.sarif", SOURCE_DIR + "/tests/e2e/schemas/sarif-schema-2.1.0.json"),
      "")
      << r.out;
  // SARIF gives locations as URIs, so the space in `sub dir` must be percent-encoded. The closing
  // brace right after `2` in the next search shows that no startColumn was added for W2.
  EXPECT_NE(r.out.find("\"uri\":\"sub%20dir/b.py\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"region\":{\"startLine\":2}"), std::string::npos);
  // The human report stays on standard error.
  EXPECT_NE(r.err.find("== lint failed =="), std::string::npos);
}

// With Debian's black in a real virtualenv.
class BlackProject : public Scratch {
 public:
  // `--system-site-packages` lets `python -m black` import the system's black from inside the
  // virtualenv. The checks are EXPECT because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  BlackProject() {
    git_init();
    auto venv = harness::run({"/usr/bin/python3", "-m", "venv", "--system-site-packages",
                              "--without-pip", path() + "/.venv"});
    EXPECT_EQ(venv.exit, 0) << venv.err;
    write(".gitignore", ".venv/\n");
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    write("pyproject.toml",
          "[tool.pondrik]\nfix = [{ name = \"black\", cmd = \"python -m black --quiet\" }]\n"
          "check = []\n");
    EXPECT_EQ(harness::pondrik({"install"}, {.cwd = path()}).exit, 0);
    // a.py is wrong by black's rules and b.py is right. With the hook already installed,
    // `--no-verify` is what lets the unformatted a.py into the first commit.
    write("a.py", "x=1\n");
    write("b.py", "y = 2\n");
    git({"add", "-A"});
    git({"commit", "-qm", "init", "--no-verify"});
  }
};

// Goes through two by-hand runs, a commit's run and a real commit. They differ in where the
// fixer's work ends up and whether the diff is printed.
TEST(Reports, TheFixersDiffAfterARealBlack) {
  BlackProject p;
  auto r = pondrik({"run", "--all-files"}, {.cwd = p.path()});
  // There are no checks, so the status comes from the fixer alone: a run by hand fails when a file
  // was changed.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(r.out,
            "pondrik: black changed 1 file:\n"
            "diff --git a/a.py b/a.py\n--- a/a.py\n+++ b/a.py\n@@ -1 +1 @@\n-x=1\n+x = 1\n");
  EXPECT_NE(r.err.find("pondrik: the fixers changed a.py"), std::string::npos) << r.err;
  // What `git diff` shows is what was printed.
  EXPECT_NE(p.git({"diff"}).find("-x=1\n+x = 1\n"), std::string::npos);

  // The first run left a.py formatted. Without putting the old text back, black would have nothing
  // to change and `--no-diff` would have nothing to hide.
  p.git({"checkout", "a.py"});
  auto quiet = pondrik({"run", "--all-files", "--no-diff"}, {.cwd = p.path()});
  EXPECT_EQ(quiet.exit, 1);
  EXPECT_EQ(quiet.out, "");

  // In a commit's run the diff is shown only when asked, and is what was staged.
  p.git({"checkout", "a.py"});
  p.write("b.py", "y=3\n");
  p.git({"add", "b.py"});
  auto staged = pondrik({"run", "--show-diff"}, {.cwd = p.path()});
  // Unlike the runs by hand above, a commit's run succeeds after a rewrite, because the fixed text
  // is staged for the commit.
  EXPECT_EQ(staged.exit, 0) << staged.err;
  EXPECT_NE(staged.out.find("pre-commit ok (1 py file, "), std::string::npos) << staged.out;
  // The old side is the staged `y=3`, not the `y = 2` in HEAD: the diff shows the fixer's work and
  // not the user's own change.
  EXPECT_NE(staged.out.find("diff --git a/b.py b/b.py\n--- a/b.py\n+++ b/b.py\n@@ -1 +1 @@\n"
                            "-y=3\n+y = 3\n"),
            std::string::npos)
      << staged.out;
  EXPECT_EQ(p.git({"show", ":b.py"}), "y = 3\n");
  auto hook = harness::run({"git", "commit", "-qm", "b"}, {.cwd = p.path()});
  EXPECT_EQ(hook.exit, 0) << hook.err;
  EXPECT_EQ((hook.out + hook.err).find("diff --git"), std::string::npos);
  EXPECT_EQ(p.git({"show", "HEAD:b.py"}), "y = 3\n");
}

// Four checks, two notices. `extlint` counts as Python by its `#!` line and `piped` by the
// virtualenv it lives in; `systool` is a plain shell script, and `fine` comes from the project's
// .venv.
TEST(Reports, APythonToolFoundOutsideTheVenvIsNamed) {
  Repo repo;
  repo.config("fix = []\ncheck = [\"extlint\", \"systool\", \"piped\", \"fine\"]\n");
  repo.tool("fine", "exit 0\n");
  repo.write("elsewhere/bin/extlint", "#!/usr/bin/env python3\nimport sys\n", 0755);
  // Not a Python tool: where it comes from is no concern of the project's.
  repo.write("elsewhere/bin/systool", "#!/bin/sh\nexit 0\n", 0755);
  // A program of another virtualenv, linked onto PATH as pipx does.
  repo.write("elsewhere/tools/venv/pyvenv.cfg", "home = /usr/bin\n");
  // A shell script on purpose: its first line does not point to Python, so the pyvenv.cfg above
  // its bin directory is what marks it.
  repo.write("elsewhere/tools/venv/bin/piped", "#!/bin/sh\nexit 0\n", 0755);
  ASSERT_EQ(::symlink((repo / "elsewhere/tools/venv/bin/piped").c_str(),
                      (repo / "elsewhere/bin/piped").c_str()),
            0);
  repo.write("a.py", "x = 1\n");
  repo.write(".gitignore", "elsewhere/\n");
  repo.commit_all();
  // `getenv` may return null, and building a std::string from null is undefined, hence the
  // fallback. The extra directory goes last, so programs found earlier on PATH keep their place.
  const char* path = std::getenv("PATH");
  const RunOptions options{
      .env = {{"PATH", std::string(path ? path : "") + ":" + repo / "elsewhere/bin"}}};
  auto r = repo.run({"--all-files"}, options);
  EXPECT_EQ(r.exit, 0) << r.err;
  // The whole of standard error is compared, so a notice about `systool` or `fine` would fail
  // here. `piped` is named by its link on PATH, not by the file behind it, and the notices leave
  // the exit status at 0.
  EXPECT_EQ(r.err, "pondrik: extlint ran " + repo / "elsewhere/bin/extlint" +
                       ", found on PATH outside .venv: its version is not the project's\n"
                       "pondrik: piped ran " +
                       repo / "elsewhere/bin/piped" +
                       ", found on PATH outside .venv: its version is not the project's\n");
  auto as_json = repo.run({"--all-files", "--json"}, options);
  const json doc = json::parse(as_json.out);
  EXPECT_EQ(doc["steps"][0]["outside_venv"], repo / "elsewhere/bin/extlint");
  EXPECT_TRUE(doc["steps"][1]["outside_venv"].is_null());
}

}  // namespace

namespace {

// The guide is asked before and after a failing run, to show that its section on the last run
// comes from a recorded run. The run's own result is ignored, since it is meant to fail.
TEST(Reports, GuideTriageNamesWhatFailedLastAndPointsAtJson) {
  Repo repo;
  every_ending(repo);
  auto before = pondrik({"guide", "triage"}, {.cwd = repo.path()});
  EXPECT_EQ(before.out.find("## The last run here"), std::string::npos);
  repo.run({"--all-files"});
  auto guide = pondrik({"guide", "triage"}, {.cwd = repo.path()});
  EXPECT_EQ(guide.exit, 0);
  // Starts in the middle of the line and leaves out the text before it. The steps that did not
  // pass come in configured order, each with its reason; `fine` is not among them.
  EXPECT_NE(guide.out.find(", `all-files`) failed in `lint` (exit 1), `slow` (timed out), "
                           "`missing-tool` (could not start).\n"),
            std::string::npos)
      << guide.out;
  EXPECT_NE(guide.out.find("`pondrik run --json`"), std::string::npos);
}

}  // namespace

namespace {

// Debian's flake8 and mypy, in the top project and in one below it: what
// agents read is where the findings are, from the top.
TEST(Reports, RealToolsFindingsAreNamedFromTheTop) {
  Scratch p;
  p.git_init();
  auto venv = harness::run(
      {"/usr/bin/python3", "-m", "venv", "--system-site-packages", "--without-pip", p / ".venv"});
  ASSERT_EQ(venv.exit, 0) << venv.err;
  p.write(".gitignore", ".venv/\n.mypy_cache/\n");
  // Two tables make two projects, and steps of the lower one carry its directory in their name,
  // `api: flake8`. Without that prefix the two flake8 steps would collide in the map below.
  p.write("pyproject.toml",
          "[tool.pondrik]\nfix = []\ncheck = [\n"
          "  { name = \"flake8\", cmd = \"python -m flake8\" },\n"
          "  { name = \"mypy\", cmd = \"python -m mypy --no-incremental\" },\n]\n");
  p.write(
      "api/pyproject.toml",
      "[tool.pondrik]\nfix = []\ncheck = [{ name = \"flake8\", cmd = \"python -m flake8\" }]\n");
  p.write("a.py", "import os\nx: int = 'a'\n");
  p.write("api/b.py", "import sys\n");
  p.git({"add", "-A"});
  p.git({"commit", "-qm", "init", "--no-verify"});
  auto r = pondrik({"run", "--all-files", "--json"}, {.cwd = p.path()});
  EXPECT_EQ(r.exit, 1) << r.err;
  const json doc = json::parse(r.out);
  std::map<std::string, json> findings;
  for (const auto& step : doc["steps"]) findings[step["name"]] = step["findings"];
  EXPECT_EQ(findings["flake8"], json::parse(R"([{"path": "a.py", "line": 1, "column": 1,
      "level": "error", "code": "F401", "message": "F401 'os' imported but unused"}])"));
  // The path is `api/b.py` from the top, even though the step belongs to the project in `api`. The
  // top project's flake8 lists a.py alone, so nothing is reported twice.
  EXPECT_EQ(findings["api: flake8"], json::parse(R"([{"path": "api/b.py", "line": 1,
      "column": 1, "level": "error", "code": "F401",
      "message": "F401 'sys' imported but unused"}])"));
  // ASSERT, because the lines below index the first element. Path, line and code are compared
  // rather than mypy's full message.
  ASSERT_EQ(findings["mypy"].size(), 1u) << r.out;
  EXPECT_EQ(findings["mypy"][0]["path"], "a.py");
  EXPECT_EQ(findings["mypy"][0]["line"], 2);
  EXPECT_EQ(findings["mypy"][0]["code"], "assignment");
}

}  // namespace
