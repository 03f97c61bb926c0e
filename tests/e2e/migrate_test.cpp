// `pondrik migrate` as someone leaving pre-commit uses it: print the table, write
// it into pyproject.toml, then commit through the hook it configures.

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::pondrik;
using harness::Scratch;

namespace {

// A fresh git repository with a .venv for one test. The tests that commit write the config first
// and migrate it, then put recording tools into .venv and call install(), since the commit runs
// its hooks from what those steps left behind.
class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
    root = git({"rev-parse", "--show-toplevel"});
    // git ends its answer with a line feed, which would break each message that root is joined
    // into. pop_back needs a non-empty string, so the rev-parse has to have printed something. git
    // resolves symbolic links, so root can be spelled differently from path().
    root.pop_back();
  }
  // ASSERT_EQ leaves install() alone on failure, not the test that called it. The script written
  // into .venv hands its arguments, quoted so that spaces survive, to the binary under test; it
  // needs mode 0755 to be run.
  void install() {
    ASSERT_EQ(pondrik({"install"}, {.cwd = path()}).exit, 0);
    write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  }
  // Works on its own copy of the arguments and puts the subcommand in front: {"--write"} runs as
  // `migrate --write`.
  harness::RunResult migrate(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "migrate");
    return pondrik(args, {.cwd = path()});
  }
  std::string root;  // as git names it, and so pondrik's messages
};

// One hook for each outcome: check-ast can't be carried over, black becomes a fixer, and the local
// lint hook becomes a check. TABLE, NOTES and COMMENTS are derived from this text, so a change
// here has to be made there too.
const std::string PRE_COMMIT = R"(exclude: ^generated/
repos:
  - repo: https://github.com/pre-commit/pre-commit-hooks
    rev: v4.5.0
    hooks:
      - id: check-ast
  - repo: https://github.com/psf/black
    rev: 24.2.0
    hooks:
      - id: black
  - repo: local
    hooks:
      - id: lint
        entry: flake8
        language: system
        args: [--max-line-length=100]
)";

const std::string TABLE = R"([tool.pondrik]
fix = [
  "black",
]
check = [
  { name = "lint", cmd = "flake8 --max-line-length=100" },
]
exclude = ["generated/**"]
)";

// The rev 24.2.0 of black becomes the pin black==24.2.0. lint has language: system, so no install
// line is expected for flake8.
const std::string NOTES = R"(# pondrik's configuration for the hooks of .pre-commit-config.yaml.
# Install the tools into .venv:
#   uv add --dev black==24.2.0
# Not carried over:
#   check-ast: not one of pondrik's built-ins
)";

// What --write puts above the table, so the file says what was left behind.
const std::string COMMENTS = R"(# pondrik's configuration for the hooks of .pre-commit-config.yaml.
# Not carried over:
#   check-ast: not one of pondrik's built-ins
)";

TEST(Migrate, PrintsTheTableAndWritesNothing) {
  Repo repo;
  repo.write(".pre-commit-config.yaml", PRE_COMMIT);
  auto r = repo.migrate();
  EXPECT_EQ(r.exit, 0) << r.err;
  // The notes are all # lines, so the whole of standard output can be pasted into a TOML file as
  // it is.
  EXPECT_EQ(r.out, NOTES + TABLE);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(repo.exists("pyproject.toml"));
}

TEST(Migrate, WrittenTableRunsThroughARealCommit) {
  Repo repo;
  repo.write(".pre-commit-config.yaml", PRE_COMMIT);
  // No final line feed, and another tool's table: both stay as they were.
  const std::string before = "[project]\nname = \"demo\"\n\n[tool.black]\nline-length = 100";
  repo.write("pyproject.toml", before);

  auto r = repo.migrate({"--write"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // With --write the table goes to the file, and standard output keeps the notes, install command
  // included, followed by the path written to.
  EXPECT_EQ(r.out, NOTES + "added [tool.pondrik] to " + repo.root + "/pyproject.toml\n");
  // The old text ends in the middle of a line, so the first line feed ends `line-length = 100` and
  // the second makes the blank line before the comments.
  EXPECT_EQ(repo.read("pyproject.toml"), before + "\n\n" + COMMENTS + TABLE);

  // The tools as the table names them, out of .venv: black rewrites, flake8
  // records what it was given.
  repo.tool("black", "for f; do echo '# formatted' >> \"$f\"; done\n");
  // The record goes under .git so that git doesn't see it as an untracked file, which would spoil
  // the status check at the end.
  repo.tool("flake8", "echo \"$@\" > \"$PWD/.git/flake8-args\"\n");
  repo.install();
  repo.write("app.py", "x = 1\n");
  repo.write("generated/api.py", "y = 2\n");
  repo.git({"add", "-A"});
  auto commit = harness::run({"git", "commit", "-qm", "first"}, {.cwd = repo.path()});
  ASSERT_EQ(commit.exit, 0) << commit.err;

  EXPECT_EQ(repo.git({"show", "HEAD:app.py"}), "x = 1\n# formatted\n");
  EXPECT_EQ(repo.git({"show", "HEAD:generated/api.py"}), "y = 2\n");
  // The option comes from the table and the path from the hook. generated/api.py is staged too,
  // and is missing here because of the exclude.
  EXPECT_EQ(repo.read(".git/flake8-args"), "--max-line-length=100 app.py\n");
  // An empty status means the fix is in the working tree as well as in the commit, with nothing
  // left half staged.
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// Needs the runner's built-ins, file kinds and commit-msg stage, and `install`
// wiring the commit-msg hook.
TEST(Migrate, EveryKindOfHookRunsThroughRealCommits) {
  Repo repo;
  repo.write(".pre-commit-config.yaml", R"(repos:
  - repo: https://github.com/pre-commit/pre-commit-hooks
    rev: v4.6.0
    hooks:
      - id: trailing-whitespace
      - id: end-of-file-fixer
      - id: check-yaml
      - id: debug-statements
  - repo: local
    hooks:
      - id: no-print
        language: pygrep
        entry: '\bprint\('
        types: [python]
      - id: conventional-commit
        language: pygrep
        entry: '^(feat|fix|docs)(\(.*\))?: '
        args: [--negate]
        stages: [commit-msg]
  - repo: https://github.com/PyCQA/flake8
    rev: 7.0.0
    hooks:
      - id: flake8
)");
  auto r = repo.migrate({"--write"});
  ASSERT_EQ(r.exit, 0) << r.err;
  // The searched text runs across the line break, so it also checks that this note is the last one
  // and that the table header follows it directly.
  EXPECT_NE(repo.read("pyproject.toml")
                .find("#   debug-statements: not one of pondrik's built-ins\n[tool.pondrik]\n"),
            std::string::npos);
  repo.tool("flake8", "echo \"$@\" > \"$PWD/.git/flake8-args\"\n");
  repo.install();
  // Returns the result without checking it, as both the commit that must pass and those that must
  // be blocked go through here.
  auto commit = [&](const std::string& message) {
    return harness::run({"git", "commit", "-qm", message}, {.cwd = repo.path()});
  };

  // The fixers rewrite Python, Markdown and YAML alike; flake8 sees Python only.
  repo.write("app.py", "x = 1   \n");
  // Two trailing spaces and no final line feed: it takes both fixers to get to the "hello\n"
  // expected in HEAD.
  repo.write("notes.md", "hello  ");
  repo.write("conf.yaml", "a: 1\n");
  repo.git({"add", "-A"});
  auto first = commit("feat: add the app");
  ASSERT_EQ(first.exit, 0) << first.err;
  EXPECT_EQ(repo.git({"show", "HEAD:app.py"}), "x = 1\n");
  EXPECT_EQ(repo.git({"show", "HEAD:notes.md"}), "hello\n");
  EXPECT_EQ(repo.read(".git/flake8-args"), "app.py\n");
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");

  // Broken YAML, a print call and a message out of form each block the commit.
  const std::string head = repo.git({"rev-parse", "HEAD"});
  // Each row breaks one rule and keeps the others, so a block can be put down to that rule: an
  // unclosed list with a good message, a print call with a good message, then a clean file with a
  // message that has no feat, fix or docs prefix.
  const struct {
    const char* path;
    const char* content;
    const char* message;
  } blocked[] = {
      {"bad.yaml", "a: [\n", "fix: the config"},
      {"debug.py", "print(1)\n", "fix: debugging"},
      {"ok.py", "y = 2\n", "wip"},
  };
  for (const auto& b : blocked) {
    SCOPED_TRACE(b.path);
    repo.write(b.path, b.content);
    repo.git({"add", b.path});
    EXPECT_NE(commit(b.message).exit, 0);
    EXPECT_EQ(repo.git({"rev-parse", "HEAD"}), head);
    // The file has to leave both the index and the disk, or it would block the next row's commit
    // and hide whether that row's own rule works. --cached leaves the disk copy, hence the unlink.
    repo.git({"rm", "-q", "--cached", b.path});
    ::unlink((repo / b.path).c_str());
  }
}

TEST(Migrate, RefusesASecondTableAndKeepsTheFile) {
  Repo repo;
  repo.write(".pre-commit-config.yaml", PRE_COMMIT);
  // TOML doesn't allow a table to be defined twice, so appending a second [tool.pondrik] would
  // make the file unreadable.
  const std::string before = "[tool.pondrik]\ncheck = [\"mypy\"]\n";
  repo.write("pyproject.toml", before);

  auto r = repo.migrate({"--write"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "pondrik: cannot add [tool.pondrik] to " + repo.root +
                       "/pyproject.toml: it already has a [tool.pondrik] table; run `pondrik "
                       "migrate` without --write and merge the table by hand\n");
  EXPECT_EQ(repo.read("pyproject.toml"), before);
}

TEST(Migrate, MalformedConfigurationNamesTheLineAndWritesNothing) {
  Repo repo;
  repo.write(".pre-commit-config.yaml",
             "repos:\n  - repo: local\n    hooks:\n      - id: x\n        args: [a, b\n");
  auto r = repo.migrate({"--write"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  const std::string start =
      "pondrik: cannot parse " + repo.root + "/.pre-commit-config.yaml: line 6, column ";
  EXPECT_TRUE(r.err.starts_with(start)) << r.err;
  // The first line feed is also the last character, so the error is a single line. The starts_with
  // check covers empty output, for which both sides here would be npos.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(repo.exists("pyproject.toml"));

  ::unlink((repo / ".pre-commit-config.yaml").c_str());
  auto missing = repo.migrate();
  EXPECT_EQ(missing.exit, 2);
  EXPECT_EQ(missing.err, "pondrik: cannot read " + repo.root +
                             "/.pre-commit-config.yaml: No such file or directory (os error 2)\n");
}

TEST(Migrate, WritesThroughALinkAndKeepsTheMode) {
  Repo repo;
  repo.write(".pre-commit-config.yaml", PRE_COMMIT);
  repo.write("config/pyproject.toml", "[project]\nname = \"demo\"\n", 0640);
  // A relative link target is resolved from the directory of the link, here the top of the
  // repository.
  ASSERT_EQ(::symlink("config/pyproject.toml", (repo / "pyproject.toml").c_str()), 0);

  auto r = repo.migrate({"--write"});
  ASSERT_EQ(r.exit, 0) << r.err;
  struct stat st {};
  // lstat looks at the link itself, stat below at the file it points to. Replacing the link by a
  // new regular file would fail the first check.
  ASSERT_EQ(::lstat((repo / "pyproject.toml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(::stat((repo / "config/pyproject.toml").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions, so 0640 can be compared directly.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // This file ended with a line feed, so one more is enough for the blank line.
  EXPECT_EQ(repo.read("config/pyproject.toml"),
            "[project]\nname = \"demo\"\n\n" + COMMENTS + TABLE);
}

TEST(Migrate, HelpListsIt) {
  auto help = pondrik({"--help"});
  EXPECT_NE(help.out.find("  migrate "), std::string::npos);
  // Also fails if the guide entry is missing, since npos is not less than any position.
  EXPECT_LT(help.out.find("  guide "), help.out.find("  migrate "));
  auto own = pondrik({"help", "migrate"});
  EXPECT_EQ(own.exit, 0);
  EXPECT_NE(own.out.find("--write"), std::string::npos);
  EXPECT_EQ(pondrik({"migrate", "--write", "--write"}).exit, 2);
}

}  // namespace

namespace {

// A hook that only looked at one project's files becomes a step of that
// project, which is where its files now go.
TEST(Migrate, AHookOfOneProjectsFilesBecomesItsStep) {
  Repo repo;
  repo.write("api/pyproject.toml", "[tool.pondrik]\ncheck = []\n");
  repo.git({"add", "api/pyproject.toml"});
  repo.write(".pre-commit-config.yaml", R"(repos:
  - repo: local
    hooks:
      - id: api-lint
        entry: flake8
        language: system
        files: ^api/
        exclude: ^api/gen/
      - id: lint
        entry: flake8
        language: system
)");
  auto r = repo.migrate({"--write"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("# Became steps of the project api (their files are all there): api-lint\n"),
            std::string::npos)
      << r.out;
  const std::string marker = "# Add to the [tool.pondrik] table of api/pyproject.toml:\n";
  const auto at = r.out.find(marker);
  ASSERT_NE(at, std::string::npos) << r.out;
  // Takes everything from the marker to the end of the output. It is written out below as api's
  // whole pyproject.toml, so the table has to be the last thing printed.
  const std::string api_table = r.out.substr(at + marker.size());
  EXPECT_NE(api_table.find("files = [\"**\"]"), std::string::npos) << api_table;
  EXPECT_NE(api_table.find("exclude = [\"gen/**\"]"), std::string::npos) << api_table;
  EXPECT_EQ(repo.read("pyproject.toml").find("api-lint"), std::string::npos)
      << "the top's table does not hold it";

  // Merged by hand, as the output says: the step runs in api, on its files.
  repo.write("api/pyproject.toml", api_table);
  // Cutting root off the working directory leaves /api in the project and nothing at the top. The
  // log path is absolute and appended to, because flake8 runs from two directories.
  repo.tool("flake8", "echo \"${PWD#" + repo.root + "} $*\" >> \"" + repo.root + "/.git/args\"\n");
  // The leading line feed lets the search for "\n t.py\n" match even when the top's call is the
  // first one recorded.
  repo.write(".git/args", "\n");
  repo.install();
  repo.write("api/a.py", "a = 1\n");
  repo.write("api/gen/g.py", "g = 1\n");
  repo.write("t.py", "t = 1\n");
  repo.git({"add", "-A"});
  auto commit = harness::run({"git", "commit", "-qm", "first"}, {.cwd = repo.path()});
  ASSERT_EQ(commit.exit, 0) << commit.err;
  // Every file under api/, as pre-commit gave it, from api/; the top's
  // lint is given the top's files alone.
  const std::string args = repo.read(".git/args");
  // gen/g.py is excluded, while pyproject.toml is there because `**` takes files of all kinds.
  EXPECT_NE(args.find("/api a.py pyproject.toml\n"), std::string::npos) << args;
  EXPECT_NE(args.find("\n t.py\n"), std::string::npos) << args;
}

}  // namespace
