// Real `git commit`s through the installed hook: what HEAD, the index and the
// work tree hold afterwards, and that nothing the user wrote is ever lost.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness.hpp"
#include "line_merge.hpp"

// Builds throwaway repositories with pondrik's hook installed, commits in them with real git, and
// compares HEAD, the index, the work tree and the hook's messages with what the user staged and
// left unstaged. Repo supplies the setup and shell scripts that act as fixer and check; a table of
// Case entries covers commits that run to their end. For kills, stops and saves in mid-run,
// Background starts the commit in its own process group, and the tools talk to the test through
// marker files under .git. A test must wait for the marker before it acts, or it acts too early.
extern char** environ;

using harness::RunResult;
using harness::Scratch;

namespace {

// A fixer that rewrites a line `x = 1` to `x = 100`, idempotent and touching only the
// files it changes, as real formatters are.
constexpr const char* FIXER =
    "for f; do\n"
    "  if grep -q '^x = 1[[:space:]]*$' \"$f\"; then\n"
    "    sed -i 's/^x = 1\\([[:space:]]*\\)$/x = 100\\1/' \"$f\"\n"
    "  fi\n"
    "done\n";

// A Scratch directory that is a git repository with one commit, `init`, and the hook installed.
// The tools live in .venv, which is ignored, so they do not show up as files to commit. Commit
// counts in the tests start from that first commit: after a baseline commit, "2\n" means that the
// commit under test added none.
class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
    ::symlink(harness::bin().c_str(), (path() + "/.venv/bin/pondrik").c_str());
    tool("fixer", FIXER);
    // Appends its arguments to lint.log in the directory it runs in, one line per call, so a test
    // can tell both which files a check was given and how often it ran.
    tool("lint", "echo \"lint $*\" >> \"$PWD/lint.log\"\n");
    write(".gitignore", ".venv/\nlint.log\n");
    config("fix = [\"fixer\"]\ncheck = [\"lint\"]\n");
    auto r = harness::pondrik({"install"}, {.cwd = path()});
    EXPECT_EQ(r.exit, 0) << r.err;
    git({"add", ".gitignore", "pyproject.toml", "hooks"});
    git({"commit", "-qm", "init"});
  }
  // Replaces pyproject.toml in the work tree without staging it. The cases that call it after the
  // constructor expect the next commit to run the new tools, so the hook has to read the work
  // tree's version.
  void config(const std::string& table) { write("pyproject.toml", "[tool.pondrik]\n" + table); }
  RunResult commit(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> argv{"git", "commit", "-m", "change"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return harness::run(argv, {.cwd = path()});
  }
  // Stages `content` without touching the work tree.
  void stage_only(const std::string& rel, const std::string& content) const {
    // The scratch file lies under .git so that it stays out of `git status`, and its name matches
    // no `*.py` attribute, so a filter set up for Python files does not alter the bytes being
    // stored.
    write(".git/blob", content);
    // hash-object prints the id and a newline, 41 characters for SHA-1; the size() - 1 below cuts
    // the newline off, giving the mode, id and path that --cacheinfo takes in one argument.
    const std::string id = git({"hash-object", "-w", ".git/blob"});
    git({"update-index", "--add", "--cacheinfo",
         "100644," + id.substr(0, id.size() - 1) + "," + rel});
  }
  // Reads the blob as stored in the commit, so neither a smudge filter nor a line-ending
  // conversion changes what a test compares.
  std::string head(const std::string& rel) const { return git({"show", "HEAD:" + rel}); }
  std::string index(const std::string& rel) const { return git({"show", ":" + rel}); }
  std::string lint_calls() const { return exists("lint.log") ? read("lint.log") : ""; }
  std::string commits() const { return git({"rev-list", "--count", "HEAD"}); }
};

const std::string TEN = "a = 0\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n";
const std::string TEN_FIRST =
    "x = 1\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n";
const std::string TEN_FIXED =
    "x = 100\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n";

TEST(Commit, StagedHunkIsFixedAndCommittedAndTheUnstagedOneStaysUnstaged) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  // --no-verify keeps the hook out of the baseline commit, so HEAD holds TEN as written and no
  // lint call is logged for it.
  repo.git({"commit", "-qm", "a", "--no-verify"});
  repo.write("a.py", TEN_FIRST + "y = 2\n");
  repo.stage_only("a.py", TEN_FIRST);
  auto r = repo.commit();
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.head("a.py"), TEN_FIXED);
  EXPECT_EQ(repo.git({"diff", "--cached"}), "");
  EXPECT_EQ(repo.read("a.py"), TEN_FIXED + "y = 2\n");
  EXPECT_EQ(repo.lint_calls(), "lint a.py\n");
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
}

TEST(Commit, UnstagedEditOnTheLineTheFixerRewritesBlocksAndChangesNothing) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  const std::string mine = "x = 1  # mine\n" + TEN.substr(6) + "y = 2\n";
  repo.write("a.py", mine);
  repo.stage_only("a.py", TEN_FIRST);
  const std::string index_before = repo.git({"ls-files", "-s", "a.py"});
  auto r = repo.commit();
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.err.find("pondrik: the fixers rewrote lines you also changed without staging them: "
                       "a.py (line 1)\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(repo.commits(), "2\n");
  EXPECT_EQ(repo.git({"ls-files", "-s", "a.py"}), index_before);
  EXPECT_EQ(repo.read("a.py"), mine);
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
}

// Commits that share one shape: prepare, commit, then check HEAD, the index
// and the work tree.
struct Case {
  const char* what;
  std::function<void(Repo&)> prepare;
  std::vector<std::string> args;
  std::function<void(Repo&, const RunResult&)> check;
  // The status `git commit` must end with. Entries that expect a blocked commit give 1 as their
  // last initialiser; the others rely on this default.
  int exit = 0;
};

// HEAD holds TEN, the index `staged`, and the work tree `mine`.
void partially_staged(Repo& r, const std::string& staged, const std::string& mine) {
  r.write("a.py", TEN);
  r.git({"add", "a.py"});
  // Commits everything staged so far, so a .gitattributes that a case added before the call
  // becomes part of the baseline and not of the commit under test.
  r.git({"commit", "-qm", "a", "--no-verify"});
  r.write("a.py", mine);
  r.stage_only("a.py", staged);
}

std::string crlf(const std::string& text) {
  std::string out;
  for (char c : text) {
    // Puts a carriage return before each newline. The input must have bare newlines, since text
    // that already has CRLF would get a second carriage return.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

const std::string TEN_SECOND =
    "a = 0\nb = 5\nc = 0\nd = 0\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n";

// HEAD holds what the fixer makes of the staged change.
void undone_by_the_fixer(Repo& r) {
  // HEAD has `x = 100` and the index `x = 1`. The fixer turns the staged version back into what
  // HEAD holds, so the commit under test has no change left to record.
  r.write("a.py", "x = 100\n");
  r.git({"add", "a.py"});
  r.git({"commit", "-qm", "a", "--no-verify"});
  r.write("a.py", "x = 1\n");
  r.git({"add", "a.py"});
}

// The staged TEN_FIRST with an unstaged edit on line 10.
const std::string MINE = TEN_FIRST.substr(0, TEN_FIRST.size() - 6) + "j = 9\n";  // line 10 too

TEST(Commit, EveryKindOfCommitHoldsWhatWasStaged) {
  const Case cases[] = {
      {"a fixer that changes nothing keeps the partial staging",
       [](Repo& r) {
         r.write("a.py", "a = 0\n");
         r.git({"add", "a.py"});
         r.write("a.py", "a = 0\nb = 0\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "a = 0\n");
         EXPECT_EQ(r.read("a.py"), "a = 0\nb = 0\n");
         EXPECT_NE(r.git({"diff"}).find("+b = 0"), std::string::npos);
       }},
      {"a check that writes a file staged whole fails, and its change stays unstaged",
       [](Repo& r) {
         // A check that edits: it turns `b = 0` into `b = 1`, a line the fixer does not touch, so
         // the two tools' changes can be told apart afterwards.
         r.tool("writer", "sed -i 's/^b = 0$/b = 1/' \"$@\"\n");
         r.config("fix = [\"fixer\"]\ncheck = [\"writer\"]\n");
         r.write("a.py", TEN_FIRST);
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_NE(c.err.find("pondrik: writer changed a.py; a check must not write files: make "
                              "it a fixer or drop its write option\n"),
                   std::string::npos)
             << c.err;
         EXPECT_NE(c.err.find("pondrik: fixer rewrote and staged 1 file: a.py\n"),
                   std::string::npos)
             << c.err;
         EXPECT_EQ(r.commits(), "1\n");
         EXPECT_EQ(r.index("a.py"), TEN_FIXED);
         // substr(14) drops the first two lines of TEN_FIXED, 8 bytes for `x = 100` and 6 for `b =
         // 0`, each with its newline; the check's `b = 1` takes its place in the work tree but not
         // in the index.
         EXPECT_EQ(r.read("a.py"), "x = 100\nb = 1\n" + TEN_FIXED.substr(14));
       },
       1},
      {"a check that writes a partially staged file leaves the user's edit in place",
       [](Repo& r) {
         r.tool("writer", "sed -i 's/^b = 0$/b = 1/' \"$@\"\n");
         r.config("fix = [\"fixer\"]\ncheck = [\"writer\"]\n");
         partially_staged(r, TEN_FIRST, TEN_FIRST + "y = 2\n");
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_NE(c.err.find("writer changed a.py"), std::string::npos) << c.err;
         EXPECT_EQ(c.err.find("changed while the hook ran"), std::string::npos) << c.err;
         EXPECT_EQ(r.commits(), "2\n");
         EXPECT_EQ(r.index("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"), "x = 100\nb = 1\n" + TEN_FIXED.substr(14) + "y = 2\n");
       },
       1},
      {"CRLF under core.autocrlf=input: a fixer on line 1 and an edit on line 10 merge",
       [](Repo& r) {
         r.git({"config", "core.autocrlf", "input"});
         partially_staged(r, TEN_FIRST, crlf(MINE));
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"), crlf("x = 100\n" + MINE.substr(6)));
       }},
      {"LF in the work tree under eol=crlf",
       [](Repo& r) {
         r.write(".gitattributes", "*.py text eol=crlf\n");
         r.git({"add", ".gitattributes"});
         // eol=crlf asks git to check Python files out with CRLF, yet the file on disk has LF. A
         // put-back that went through git's own checkout conversion would turn the user's lines
         // into CRLF.
         partially_staged(r, TEN_FIRST, MINE);
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"), "x = 100\n" + MINE.substr(6));
       }},
      {"trailing blanks a clean filter strips stay in the work tree",
       [](Repo& r) {
         r.git({"config", "filter.strip.clean", "sed 's/[[:space:]]*$//'"});
         r.git({"config", "filter.strip.smudge", "cat"});
         r.write(".gitattributes", "*.py filter=strip\n");
         r.git({"add", ".gitattributes"});
         std::string blanks;
         // split_lines leaves the newline on each line, so the last character is cut before two
         // blanks and a new newline are added. The clean filter strips those blanks, which makes
         // them work-tree bytes that the index does not hold.
         for (const auto line : pondrik::split_lines(MINE)) {
           blanks += std::string(line.substr(0, line.size() - 1)) + "  \n";
         }
         partially_staged(r, TEN_FIRST, blanks);
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         const std::string now = r.read("a.py");
         EXPECT_EQ(now.substr(0, 8), "x = 100\n");
         EXPECT_EQ(now.substr(8),
                   "b = 0  \nc = 0  \nd = 0  \ne = 0  \nf = 0  \ng = 0  \nh = 0  "
                   "\ni = 0  \nj = 9  \n");
       }},
      {"a fixer's line and the user's edit on the next line merge",
       [](Repo& r) {
         const std::string staged = "a = 0\nb = 0\nc = 0\nd = 0\nx = 1\nf = 0\n";
         r.write("a.py", "a = 0\nb = 0\nc = 0\nd = 0\ne = 0\nf = 0\n");
         r.git({"add", "a.py"});
         r.git({"commit", "-qm", "a", "--no-verify"});
         r.write("a.py", "a = 0\nb = 0\nc = 0\nd = 0\nx = 1\nf = 6\n");
         r.stage_only("a.py", staged);
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "a = 0\nb = 0\nc = 0\nd = 0\nx = 100\nf = 0\n");
         EXPECT_EQ(r.read("a.py"), "a = 0\nb = 0\nc = 0\nd = 0\nx = 100\nf = 6\n");
       }},
      {"an import a fixer drops stays for the unstaged code that uses it",
       [](Repo& r) {
         r.tool("fixer", "sed -i '/^import re$/d' \"$@\"\n");
         r.write("a.py", "import os\n");
         r.git({"add", "a.py"});
         r.git({"commit", "-qm", "a", "--no-verify"});
         r.write("a.py", "import re\nimport os\nz = 1\ny = re.compile('a')\n");
         r.stage_only("a.py", "import re\nimport os\nz = 1\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "import os\nz = 1\n");
         EXPECT_EQ(r.read("a.py"), "import re\nimport os\nz = 1\ny = re.compile('a')\n");
       }},
      {"a fixer that writes every file again changed nothing",
       [](Repo& r) {
         // Replaces `b` with `b`: sed -i writes a new file with the same bytes. A changed time
         // stamp or inode must not count as a rewrite; the content decides.
         r.tool("fixer", "sed -i 's/^b/b/' \"$@\"\n");
         r.write("a.py", "b = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_EQ(c.err.find("reformatted"), std::string::npos) << c.err;
         EXPECT_EQ(r.head("a.py"), "b = 1\n");
       }},
      {"a fixer that rewrites and fails: the report says what it staged",
       [](Repo& r) {
         // Does its whole rewrite and then exits with 1. The default exit of 0 for this entry
         // means that a fixer's failure is reported without blocking the commit.
         r.tool("fixer", std::string(FIXER) + "exit 1\n");
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_NE(c.err.find("== fixer failed ==\n"), std::string::npos) << c.err;
         EXPECT_NE(c.err.find("pondrik: fixer rewrote and staged 1 file: a.py\n"),
                   std::string::npos)
             << c.err;
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
       }},
      {"--amend after the fixers undo the staged change",
       undone_by_the_fixer,
       {"--amend"},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.commits(), "2\n");
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_EQ(r.git({"log", "-1", "--format=%s"}), "change\n");
       }},
      {"--allow-empty after the fixers undo the staged change",
       undone_by_the_fixer,
       {"--allow-empty"},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.commits(), "3\n");
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
       }},
      {"a name that looks like a pattern stays a name",
       [](Repo& r) {
         r.write("[ab].py", "x = 1\n");
         r.git({"add", "[ab].py"});
         // Created after the `git add`, so that the pattern `[ab].py` cannot have picked it up
         // there. If the hook passed the name on as a pathspec pattern, b.py would be staged with
         // it.
         r.write("b.py", "x = 1\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("[ab].py"), "x = 100\n");
         EXPECT_EQ(r.git({"ls-files", "b.py"}), "");
         EXPECT_EQ(r.read("b.py"), "x = 1\n");
         EXPECT_EQ(r.lint_calls(), "lint [ab].py\n");
       }},
      {"a staged symlink is never handed to a tool",
       [](Repo& r) {
         // Has the line the fixer looks for, so a tool that followed the link would change a file
         // outside the repository. It lies beside the scratch directory, which is why the check
         // step removes it by hand.
         r.write("../outside-target.py", "x = 1\n");
         ::symlink((r.path() + "/../outside-target.py").c_str(), (r / "linked.py").c_str());
         r.write("real.py", "x = 1\n");
         r.git({"add", "linked.py", "real.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_EQ(r.read("../outside-target.py"), "x = 1\n");
         EXPECT_EQ(r.lint_calls(), "lint real.py\n");
         EXPECT_NE(c.err.find("(1 py file,"), std::string::npos) << c.err;
         ::unlink((r.path() + "/../outside-target.py").c_str());
       }},
      {"a staged file moved away stays staged and is committed",
       [](Repo& r) {
         r.write("m.py", "k = 1\n");
         r.git({"add", "m.py"});
         std::rename((r / "m.py").c_str(), (r / "moved.txt").c_str());
       },
       {},
       [](Repo& r, const RunResult&) {
         // The index alone still has the file. The hook must take it from there and must not read
         // the missing path as a deletion, nor bring m.py back into the work tree.
         EXPECT_EQ(r.head("m.py"), "k = 1\n");
         EXPECT_EQ(r.index("m.py"), "k = 1\n");
         EXPECT_FALSE(r.exists("m.py"));
       }},
      {"a force-added file under an ignored directory",
       [](Repo& r) {
         r.write(".gitignore", ".venv/\nlint.log\ngen/\n");
         r.write("gen/m.py", "x = 1\n");
         r.git({"add", "-f", "gen/m.py", ".gitignore"});
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("gen/m.py"), "x = 100\n");
         EXPECT_EQ(r.git({"status", "--porcelain"}), "");
       }},
      {"git commit -- path leaves the real index in step",
       [](Repo& r) {
         r.write("a.py", "x = 1\n");
         r.write("other.py", "o = 1\n");
         r.git({"add", "other.py"});
         // -N makes the path known to git without staging its content, so `git commit -- a.py`
         // accepts it. For such a commit git gives the hook a temporary index, so the fix has to
         // reach the real index as well, or status would show a.py as changed.
         r.git({"add", "-N", "a.py"});
       },
       {"--", "a.py"},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_EQ(r.git({"status", "--porcelain", "--", "a.py"}), "");
         EXPECT_EQ(r.git({"status", "--porcelain", "--", "other.py"}), "A  other.py\n");
       }},
      {"git commit -a",
       [](Repo& r) {
         r.write("a.py", "a = 0\n");
         r.git({"add", "a.py"});
         r.git({"commit", "-qm", "a", "--no-verify"});
         r.write("a.py", "x = 1\n");
       },
       {"-a"},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_EQ(r.git({"status", "--porcelain"}), "");
       }},
      {"--amend",
       [](Repo& r) {
         r.write("a.py", "a = 0\n");
         r.git({"add", "a.py"});
         r.git({"commit", "-qm", "a", "--no-verify"});
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
       },
       {"--amend"},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_EQ(r.commits(), "2\n");
         EXPECT_EQ(r.git({"status", "--porcelain"}), "");
       }},
      {"an intent-to-add file is not staged content",
       [](Repo& r) {
         r.write("new.py", "x = 1\n");
         r.git({"add", "-N", "new.py"});
         r.write("a.py", "a = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.read("new.py"), "x = 1\n");
         EXPECT_EQ(r.lint_calls(), "lint a.py\n");
         // The blank before `A` is the mark of an intent-to-add entry: the hook neither staged the
         // file's content nor dropped the entry.
         EXPECT_EQ(r.git({"status", "--porcelain", "--", "new.py"}), " A new.py\n");
       }},
      {"CRLF content keeps its bytes",
       [](Repo& r) {
         r.write("w.py", "a = 0\r\nb = 0\r\nc = 0\r\nd = 0\r\n");
         r.git({"add", "w.py"});
         r.git({"commit", "-qm", "w", "--no-verify"});
         r.write("w.py", "x = 1\r\nb = 0\r\nc = 0\r\nd = 0\r\n");
         r.git({"add", "w.py"});
         // The repository itself holds CRLF here, with no conversion set up. The fixer's pattern
         // lets whitespace follow the 1 and puts it back, so the carriage return after `x = 1` is
         // still there after `x = 100`.
         r.write("w.py", "x = 1\r\nb = 0\r\nc = 0\r\nd = 0\r\ne = 0\r\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("w.py"), "x = 100\r\nb = 0\r\nc = 0\r\nd = 0\r\n");
         EXPECT_EQ(r.read("w.py"), "x = 100\r\nb = 0\r\nc = 0\r\nd = 0\r\ne = 0\r\n");
       }},
      {"a failing fixer is named as failed and does not block",
       [](Repo& r) {
         r.config("fix = [\"broken\", \"fixer\"]\ncheck = [\"lint\"]\n");
         r.tool("broken", "echo 'no such option: --line-lenght' >&2; exit 2\n");
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         // The report lists the tools in configuration order, and the second fixer still ran and
         // rewrote the file after the first one had failed.
         EXPECT_NE(c.err.find(": broken failed; fixer reformatted 1 file; lint passed\n"),
                   std::string::npos)
             << c.err;
         EXPECT_NE(c.err.find("== broken failed ==\nno such option: --line-lenght\n"),
                   std::string::npos)
             << c.err;
       }},
      {"a staged file moved away gets the fixers' rewrite in the index only",
       [](Repo& r) {
         r.write("m.py", "x = 1\n");
         r.git({"add", "m.py"});
         ::unlink((r / "m.py").c_str());
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_EQ(r.head("m.py"), "x = 100\n");
         EXPECT_FALSE(r.exists("m.py"));
         EXPECT_NE(c.err.find("fixer reformatted 1 file"), std::string::npos) << c.err;
       }},
      // Status fields alone can miss a rewrite of the same size in the same
      // file, which is what the staged content pondrik has just put in place
      // and a file just saved are most exposed to.
      {"a same-size rewrite in place of a set-aside file is staged and named",
       [](Repo& r) {
         r.config("fix = [\"inplace\"]\ncheck = [\"lint\"]\n");
         // Copies the new text back into the same file, so unlike sed -i it keeps the inode, and
         // `x = 9` is as long as `x = 1`. Size and inode tell nothing; the content has to be
         // compared.
         r.tool("inplace",
                "for f; do sed 's/^x = 1$/x = 9/' \"$f\" > \"$f.new\"; "
                "cat \"$f.new\" > \"$f\"; rm \"$f.new\"; done\n");
         partially_staged(r, TEN_FIRST, TEN_FIRST + "y = 2\n");
       },
       {},
       [](Repo& r, const RunResult& c) {
         const std::string fixed = "x = 9\n" + TEN_FIRST.substr(6);
         EXPECT_EQ(r.head("a.py"), fixed);
         EXPECT_EQ(r.read("a.py"), fixed + "y = 2\n");
         EXPECT_NE(c.err.find("inplace reformatted 1 file"), std::string::npos) << c.err;
       }},
      {"a same-size rewrite in place of a file just saved is staged and named",
       [](Repo& r) {
         r.config("fix = [\"inplace\"]\ncheck = [\"lint\"]\n");
         r.tool("inplace",
                "for f; do sed 's/^x = 1$/x = 9/' \"$f\" > \"$f.new\"; "
                "cat \"$f.new\" > \"$f\"; rm \"$f.new\"; done\n");
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_EQ(r.head("a.py"), "x = 9\n");
         EXPECT_EQ(r.read("a.py"), "x = 9\n");
         EXPECT_NE(c.err.find("inplace reformatted 1 file"), std::string::npos) << c.err;
       }},
      {"a fixer change three lines from an unstaged edit is merged",
       [](Repo& r) {
         partially_staged(r, TEN_FIRST,
                          "x = 1\nb = 0\nc = 0\nd = 4\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"),
                   "x = 100\nb = 0\nc = 0\nd = 4\ne = 0\nf = 0\ng = 0\nh = 0\ni = 0\nj = 0\n");
       }},
      {"a file under -diff is merged by lines all the same",
       [](Repo& r) {
         r.write(".gitattributes", "*.py -diff\n");
         r.git({"add", ".gitattributes"});
         // `-diff` makes git treat the file as binary when it makes a diff, so a patch taken from
         // plain `git diff` would have no lines to merge.
         partially_staged(r, TEN_FIRST, TEN_FIRST + "y = 2\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"), TEN_FIXED + "y = 2\n");
       }},
      {"bytes only the work tree has survive a clean filter",
       [](Repo& r) {
         r.write(".gitattributes", "*.py filter=local\n");
         r.git({"config", "filter.local.clean", "sed '/# local$/d'"});
         r.git({"config", "filter.local.smudge", "cat"});
         r.git({"add", ".gitattributes"});
         // The clean filter deletes lines ending in `# local`, so git sees `y = 2` as the unstaged
         // change and does not see the token line at all. Restoring from git's view of the file
         // would lose it.
         partially_staged(r, TEN_FIRST, TEN_FIRST + "token = 'abc'  # local\ny = 2\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_FIXED);
         EXPECT_EQ(r.read("a.py"), TEN_FIXED + "token = 'abc'  # local\ny = 2\n");
       }},
      {"CRLF in the work tree under core.autocrlf=input keeps every line ending",
       [](Repo& r) {
         r.git({"config", "core.autocrlf", "input"});
         partially_staged(r, TEN_SECOND, crlf(TEN_SECOND + "y = 2\n"));
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_SECOND);
         EXPECT_EQ(r.read("a.py"), crlf(TEN_SECOND + "y = 2\n"));
       }},
      {"LF in the work tree under eol=crlf keeps every line ending",
       [](Repo& r) {
         r.write(".gitattributes", "*.py text eol=crlf\n");
         r.git({"add", ".gitattributes"});
         partially_staged(r, TEN_SECOND, TEN_SECOND + "y = 2\n");
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), TEN_SECOND);
         EXPECT_EQ(r.read("a.py"), TEN_SECOND + "y = 2\n");
       }},
      {"an --assume-unchanged file is fixed, committed and keeps its mark",
       [](Repo& r) {
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
         r.git({"update-index", "--assume-unchanged", "a.py"});
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_EQ(r.read("a.py"), "x = 100\n");
         // The lower-case h is how `ls-files -v` shows assume-unchanged; a re-staging that lost
         // the mark would show H.
         EXPECT_EQ(r.git({"ls-files", "-v", "a.py"}), "h a.py\n");
       }},
      {"a --skip-worktree file absent from the work tree is fixed in the index only",
       [](Repo& r) {
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
         r.git({"update-index", "--skip-worktree", "a.py"});
         ::unlink((r / "a.py").c_str());
       },
       {},
       [](Repo& r, const RunResult&) {
         EXPECT_EQ(r.head("a.py"), "x = 100\n");
         EXPECT_FALSE(r.exists("a.py"));
         EXPECT_EQ(r.git({"ls-files", "-v", "a.py"}), "S a.py\n");
       }},
      {"the fixers undoing the only staged change block an empty commit",
       [](Repo& r) {
         r.write("a.py", "x = 100\n");
         r.git({"add", "a.py"});
         r.git({"commit", "-qm", "a", "--no-verify"});
         r.write("a.py", "x = 1\n");
         r.git({"add", "a.py"});
       },
       {},
       [](Repo& r, const RunResult& c) {
         EXPECT_NE(c.err.find("pondrik: the fixers undid every staged change; nothing is left to "
                              "commit\n"),
                   std::string::npos)
             << c.err;
         EXPECT_EQ(r.commits(), "2\n");
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Repo repo;
    c.prepare(repo);
    auto r = repo.commit(c.args);
    ASSERT_EQ(r.exit, c.exit) << r.err;
    c.check(repo, r);
    // Holds for blocked commits too: a journal left here would mean that the run had not finished
    // putting the work tree back.
    EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
  }
}

// A script that builds a commit in an index of its own (GIT_INDEX_FILE):
// when the commit is blocked, that index is as it was, like git's own.
TEST(Commit, ACallersOwnIndexIsPutBackWhenTheCommitIsBlocked) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.write("b.py", "b = 0\n");
  repo.git({"add", "a.py", "b.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  const std::string alt = repo / ".git/alt-index";
  // The git commands that build the index and the commit under test all need this environment.
  // stage_only goes through Repo::git without it, which is why the staging is written out below.
  const harness::RunOptions in_alt{.cwd = repo.path(), .env = {{"GIT_INDEX_FILE", alt}}};
  // Fills the new index from HEAD; otherwise it would start empty and the commit would drop the
  // files not added to it.
  ASSERT_EQ(harness::run({"git", "read-tree", "HEAD"}, in_alt).exit, 0);
  repo.write("b.py", "x = 1\n");
  repo.write(".git/blob", TEN_FIRST);
  const std::string id = repo.git({"hash-object", "-w", ".git/blob"});
  ASSERT_EQ(harness::run({"git", "update-index", "--add", "--cacheinfo",
                          "100644," + id.substr(0, 40) + ",a.py"},
                         in_alt)
                .exit,
            0);
  ASSERT_EQ(harness::run({"git", "add", "b.py"}, in_alt).exit, 0);
  const std::string mine = "x = 1  # mine\n" + TEN.substr(6);  // the fixer's line
  repo.write("a.py", mine);
  const std::string before = harness::run({"git", "ls-files", "-s"}, in_alt).out;

  auto r = harness::run({"git", "commit", "-m", "alt"}, in_alt);
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_NE(r.err.find("a.py (line 1)"), std::string::npos) << r.err;
  EXPECT_EQ(harness::run({"git", "ls-files", "-s"}, in_alt).out, before);
  EXPECT_EQ(repo.read("a.py"), mine);
  EXPECT_EQ(repo.read("b.py"), "x = 1\n");
  EXPECT_EQ(repo.commits(), "2\n");
}

TEST(Commit, MergeCommitAfterAConflict) {
  Repo repo;
  repo.write("a.py", "a = 0\n");
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  repo.git({"checkout", "-qb", "side"});
  repo.write("a.py", "a = 1\n");
  repo.git({"commit", "-qam", "side", "--no-verify"});
  repo.git({"checkout", "-q", "main"});
  repo.write("a.py", "a = 2\n");
  repo.git({"commit", "-qam", "main", "--no-verify"});
  // Expected to stop with a conflict, as both branches changed the one line, so its status is not
  // checked. It leaves the merge unfinished, and the commit below then gets two parents.
  harness::run({"git", "merge", "-q", "side"}, {.cwd = repo.path()});
  repo.write("a.py", "x = 1\n");
  repo.git({"add", "a.py"});
  auto r = harness::run({"git", "commit", "--no-edit"}, {.cwd = repo.path()});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(repo.head("a.py"), "x = 100\n");
  // Three SHA-1 ids of 40 characters, each followed by a blank or the newline: the commit and its
  // two parents, 123 characters in all.
  EXPECT_EQ(repo.git({"rev-list", "--parents", "-n1", "HEAD"}).size(), 3 * 41u);
  EXPECT_EQ(repo.git({"status", "--porcelain"}), "");
}

// A commit started in the background, so the test can signal it mid-run.
class Background {
 public:
  // Its standard error goes to `err`, when given.
  Background(const std::string& cwd, const std::vector<std::string>& argv,
             const std::string& err = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // File actions run in the order they are added, so `err` is opened before the change of
    // directory below; a relative path would be taken from the test's own directory.
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // A process group of its own, as a shell gives each job, so the test can
    // signal the whole job as a terminal does.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // 0 makes the child's pid its group id as well. signal_group relies on this when it negates
    // the pid, and group_alive when it compares the two.
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    // posix_spawnp wants char*, though it does not write to the strings. The pointers lead into
    // argv, which outlives the call, and the list must end with a null pointer.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // To every process of the job: git, the hook and what they started.
  void signal_group(int sig) const { ::kill(-pid_, sig); }
  // Reaps git and gives its status as a shell would: the exit code, or 128 plus the signal, such
  // as 137 for SIGKILL. Call it once for each object, since the pid is gone afterwards. It says
  // nothing about the hook, which may still be running.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Waits, for at most ten seconds, until every process of the job has ended:
  // what a stop makes the hook do on its way out, it has done by then.
  void wait_for_the_group() const {
    for (int i = 0; i < 2000 && group_alive(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  // Whether a process of the job is still running (ended ones waiting to be
  // reaped do not count).
  bool group_alive() const {
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      // Entries that are not processes have no such file, and a process can end between the
      // listing and the read; both are passed over.
      if (!std::getline(stat, line)) continue;
      // The command name stands in parentheses and may itself contain blanks or `)`, so parsing
      // starts after the last one. In `42 (sh) S 7 40`, paren + 2 points at `S`, followed by the
      // parent 7 and the group 40.
      const auto paren = line.rfind(')');
      if (paren == std::string::npos) continue;
      std::istringstream fields(line.substr(paren + 2));
      char state = 0;
      pid_t parent = 0, group = 0;
      if (fields >> state >> parent >> group && group == pid_ && state != 'Z') return true;
    }
    return false;
  }

  pid_t pid_ = -1;
};

// Waits until the file exists and holds a pid, for at most ten seconds.
pid_t pid_from(const Repo& repo, const std::string& rel) {
  for (int i = 0; i < 1000; ++i) {
    if (repo.exists(rel)) {
      const std::string text = repo.read(rel);
      // The shell creates the file before echo writes to it, so an empty file is not an answer
      // yet; the newline shows that the whole number has arrived.
      if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no pid in " << rel;
  // Callers must check for a value above 0 before they use it: kill with -1 would signal every
  // process the user may signal.
  return -1;
}

// SIGKILL leaves the hook no chance to tidy up, so everything rests on the journal it wrote
// before. The next commit has to put the unstaged bytes back and then go on as usual with the
// index as it was staged.
TEST(Commit, KilledDuringAFixerTheNextCommitPutsTheChangesBack) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  // Sleeps only while .git/hold exists, and tells the test who runs it.
  repo.tool("fixer",
            std::string("[ -e .git/hold ] && { echo $PPID > .git/hook.pid; sleep 5; exit 0; }\n") +
                FIXER);
  repo.write(".git/hold", "");
  repo.write("a.py", TEN_FIRST + "y = 2\n");
  repo.stage_only("a.py", TEN_FIRST);

  Background first(repo.path(), {"git", "commit", "-m", "first"});
  // $PPID in the tool is the process that started it, the hook, and not git; killing git instead
  // would leave the hook running.
  const pid_t hook = pid_from(repo, ".git/hook.pid");
  ASSERT_GT(hook, 0);
  ::kill(hook, SIGKILL);
  EXPECT_NE(first.wait(), 0);
  EXPECT_EQ(repo.commits(), "2\n");
  EXPECT_TRUE(repo.exists(".git/pondrik-journal"));
  EXPECT_EQ(repo.read("a.py"), TEN_FIRST) << "the unstaged change is set aside";

  ::unlink((repo / ".git/hold").c_str());
  auto second = repo.commit();
  ASSERT_EQ(second.exit, 0) << second.err;
  EXPECT_EQ(repo.head("a.py"), TEN_FIXED);
  EXPECT_EQ(repo.read("a.py"), TEN_FIXED + "y = 2\n");
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
}

// A run killed while the user's bytes were set aside, after which the file
// was written by someone else: nothing is written over it, the user's bytes
// are kept, and the printed command puts them back.
TEST(Commit, LeftBehindJournalOverAFileWrittenSinceKeepsTheBytesAndNamesTheCommand) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  // Killed during the checks, when what the fixers made is on record.
  repo.tool("lint", "[ -e .git/hold ] && { echo $PPID > .git/hook.pid; sleep 5; }\nexit 0\n");
  repo.write(".git/hold", "");
  const std::string mine = TEN_FIRST + "y = 2\n";
  repo.write("a.py", mine);
  repo.stage_only("a.py", TEN_FIRST);
  Background first(repo.path(), {"git", "commit", "-m", "first"});
  const pid_t hook = pid_from(repo, ".git/hook.pid");
  ASSERT_GT(hook, 0);
  ::kill(hook, SIGKILL);
  first.wait();
  ::unlink((repo / ".git/hold").c_str());
  repo.write("a.py", "z = 3\n");  // an editor saved over it meanwhile

  auto r = repo.commit();
  // The run stops to report and does not commit. The journal is gone all the same, so the copy the
  // message names is then the one that holds the user's bytes.
  EXPECT_EQ(r.exit, 1) << r.err;
  EXPECT_EQ(repo.read("a.py"), "z = 3\n");
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
  const std::size_t at = r.err.find("  cp --backup=numbered '");
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::string command = r.err.substr(at + 2, r.err.find('\n', at) - at - 2);
  // The user goes on working before running it: what they wrote since is
  // kept beside the file, even when the command runs twice.
  repo.write("a.py", "z = 3\nw = 4\n");
  auto cp = harness::run({"sh", "-c", command}, {.cwd = repo.path()});
  ASSERT_EQ(cp.exit, 0) << command << cp.err;
  EXPECT_EQ(repo.read("a.py"), mine);
  // GNU cp names numbered backups `.~1~`, `.~2~` and so on. The second run moves the restored text
  // to `.~2~`, leaving the first backup with the user's later work.
  EXPECT_EQ(repo.read("a.py.~1~"), "z = 3\nw = 4\n");
  ASSERT_EQ(harness::run({"sh", "-c", command}, {.cwd = repo.path()}).exit, 0);
  EXPECT_EQ(repo.read("a.py.~1~"), "z = 3\nw = 4\n");
  EXPECT_EQ(repo.read("a.py.~2~"), mine);
  EXPECT_EQ(repo.read("a.py"), mine);
  // Nothing blocks the next commit.
  auto next = repo.commit();
  EXPECT_EQ(next.exit, 0) << next.err;
  // The killed run had staged the fixers' version; the user's own is unstaged.
  EXPECT_EQ(repo.head("a.py"), TEN_FIXED);
  EXPECT_EQ(repo.read("a.py"), mine);
}

// SIGINT goes to the hook alone, in the middle of a check, when the fixers are done. Unlike after
// SIGKILL, the hook itself must put the index and the work tree back before it ends, leaving no
// journal for a later run.
TEST(Commit, InterruptedDuringTheChecksRestoresTheWorkTreeAndLogsNothing) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  repo.tool("lint", "echo $PPID > .git/hook.pid; sleep 3\n");
  const std::string mine = TEN_FIRST + "y = 2\n";
  repo.write("a.py", mine);
  repo.stage_only("a.py", TEN_FIRST);
  const std::string index_before = repo.git({"ls-files", "-s", "a.py"});

  Background commit(repo.path(), {"git", "commit", "-m", "interrupted"});
  const pid_t hook = pid_from(repo, ".git/hook.pid");
  ASSERT_GT(hook, 0);
  ::kill(hook, SIGINT);
  EXPECT_NE(commit.wait(), 0);
  EXPECT_EQ(repo.commits(), "2\n");
  EXPECT_EQ(repo.read("a.py"), mine);
  EXPECT_EQ(repo.git({"ls-files", "-s", "a.py"}), index_before);
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
  EXPECT_FALSE(repo.exists(".git/hook-timings.jsonl"));
}

// Where git works, the hook works: a linked worktree and a submodule, whose
// `.git` is a file, commit through the same shim.
TEST(Commit, LinkedWorktreeAndSubmoduleCommitThroughTheHook) {
  Repo repo;
  repo.write(".git/info/exclude", "wt/\n");
  repo.git({"worktree", "add", "-q", "-b", "side", "wt"});
  ::symlink((repo / ".venv").c_str(), (repo / "wt/.venv").c_str());
  repo.write("wt/a.py", TEN_FIRST);
  repo.git({"-C", "wt", "add", "a.py"});
  repo.write("wt/a.py", TEN_FIRST + "y = 2\n");
  auto in_worktree = harness::run({"git", "commit", "-m", "wt"}, {.cwd = repo / "wt"});
  ASSERT_EQ(in_worktree.exit, 0) << in_worktree.err;
  EXPECT_EQ(repo.git({"show", "side:a.py"}), TEN_FIXED);
  EXPECT_EQ(repo.read("wt/a.py"), TEN_FIXED + "y = 2\n");
  // The log lies in the linked worktree, which shows that tools run in its root and not in that of
  // the main one.
  EXPECT_EQ(repo.read("wt/lint.log"), "lint a.py\n");

  Repo upstream;
  // git refuses to clone a submodule over the file transport by default, hence the setting for
  // this one command. Upstream is a whole Repo, so the submodule arrives with pyproject.toml and
  // the hooks already committed.
  repo.git({"-c", "protocol.file.allow=always", "submodule", "add", "-q", upstream.path(), "sub"});
  ::symlink((repo / ".venv").c_str(), (repo / "sub/.venv").c_str());
  auto installed = harness::pondrik({"install"}, {.cwd = repo / "sub"});
  ASSERT_EQ(installed.exit, 0) << installed.err;
  repo.write("sub/m.py", TEN_FIRST);
  repo.git({"-C", "sub", "add", "m.py"});
  repo.write("sub/m.py", TEN_FIRST + "keep = 1\n");
  auto in_submodule = harness::run({"git", "commit", "-m", "sub"}, {.cwd = repo / "sub"});
  ASSERT_EQ(in_submodule.exit, 0) << in_submodule.err;
  EXPECT_EQ(repo.git({"-C", "sub", "show", "HEAD:m.py"}), TEN_FIXED);
  EXPECT_EQ(repo.read("sub/m.py"), TEN_FIXED + "keep = 1\n");
  EXPECT_TRUE(repo.exists(".git/modules/sub")) << "the set-aside patch had its own git dir";
  EXPECT_FALSE(repo.exists(".git/modules/sub/pondrik-unstaged.patch"));

  // The superproject's commit of the submodule hands no tool the submodule.
  repo.git({"add", "sub", ".gitmodules"});
  repo.write("top.py", "t = 1\n");
  repo.git({"add", "top.py"});
  auto top = repo.commit();
  ASSERT_EQ(top.exit, 0) << top.err;
  EXPECT_NE(top.err.find("(1 py file,"), std::string::npos) << top.err;
  EXPECT_EQ(repo.lint_calls(), "lint top.py\n");
}

// 25,000 staged files with long names: no argument list grows with the commit
// on git's side. The tools take no file list here; splitting a tool's list into
// batches is step execution's business.
TEST(Commit, TwentyFiveThousandFilesWithLongNames) {
  Repo repo;
  repo.config(
      "fix = [{ name = \"one\", cmd = \"fix-one\", pass_files = false }]\n"
      "check = [{ name = \"lint\", cmd = \"lint\", pass_files = false }]\n");
  // Edits one file by its name, since pass_files is false. The path is repeated from `dir` below,
  // so the two lengths of 120 must stay equal.
  repo.tool("fix-one", "sed -i 's/^x = 1/x = 100/' " + std::string(120, 'd') + "/f7.py\n");
  const std::string dir = std::string(120, 'd');
  repo.write(dir + "/keep", "");
  // 25,000 names of up to 130 bytes come to about 3 MB, more than Linux usually allows for one
  // argument list, so handing them to git as arguments would fail.
  for (int i = 0; i < 25000; ++i) {
    std::ofstream(repo / (dir + "/f" + std::to_string(i) + ".py")) << "x = 1\n";
  }
  repo.git({"add", "--", dir});
  auto r = repo.commit();
  ASSERT_EQ(r.exit, 0) << r.err.substr(0, 2000);
  EXPECT_NE(r.err.find("(25000 py files"), std::string::npos) << r.err.substr(0, 2000);
  EXPECT_EQ(repo.head(dir + "/f7.py"), "x = 100\n");
  EXPECT_EQ(repo.head(dir + "/f8.py"), "x = 1\n");
  EXPECT_EQ(repo.git({"status", "--porcelain", "--", dir}), "");
}

// Stops that reach the whole `git commit` job, as Ctrl-C at a terminal, a
// closed terminal or an agent's timeout do, while a fixer has just rewritten
// the files: the next commit finds every byte the user had.
TEST(Commit, AStopToTheWholeJobLosesNothing) {
  // The cases differ in who stages: with -a or paths git does it itself, in an index it prepares
  // for the commit, while an empty `args` makes the test stage beforehand.
  const struct {
    const char* what;
    int signal;
    std::vector<std::string> args;
  } cases[] = {
      {"Ctrl-C during git commit -a", SIGINT, {"-a"}},
      {"Ctrl-C during git commit -- path", SIGINT, {"--", "a.py", "b.py"}},
      {"a closed terminal during git commit", SIGHUP, {}},
      {"SIGKILL of the whole job", SIGKILL, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo repo;
    repo.write("a.py", TEN);
    repo.write("b.py", TEN);
    repo.git({"add", "a.py", "b.py"});
    repo.git({"commit", "-qm", "a", "--no-verify"});
    // Rewrites first, then waits while .git/hold exists.
    repo.tool("fixer",
              std::string(FIXER) +
                  "[ -e .git/hold ] && { echo $PPID > .git/hook.pid; sleep 5; }\nexit 0\n");
    // Turns the waiting on. The rewrite comes before the wait, so when the pid appears the files
    // on disk already hold the fixer's text, and the signal finds the run with work to undo.
    repo.write(".git/hold", "");
    const std::string mine_a = TEN_FIRST + "y = 2\n";
    repo.write("a.py", mine_a);
    if (c.args.empty()) repo.stage_only("a.py", TEN_FIRST);
    const std::string mine_b = TEN_FIRST;
    repo.write("b.py", mine_b);
    if (c.args.empty()) repo.git({"add", "b.py"});
    const std::string index_before = repo.git({"ls-files", "-s"});

    std::vector<std::string> argv{"git", "commit", "-m", "stopped"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Background job(repo.path(), argv);
    ASSERT_GT(pid_from(repo, ".git/hook.pid"), 0);
    job.signal_group(c.signal);
    EXPECT_NE(job.wait(), 0);
    ::unlink((repo / ".git/hold").c_str());
    // Git can end before the hook does. Reading the files now would race with the hook, which may
    // still be putting them back.
    job.wait_for_the_group();
    // Whatever is left to settle, the next run settles.
    EXPECT_FALSE(repo.exists(".git/index.lock"));
    EXPECT_EQ(repo.commits(), "2\n");
    if (c.signal == SIGKILL) {
      // Nothing could run: the next run puts the user's bytes back first.
      EXPECT_TRUE(repo.exists(".git/pondrik-journal"));
      auto run = harness::pondrik({"run"}, {.cwd = repo.path()});
      EXPECT_EQ(run.exit, 0) << run.err;
      EXPECT_NE(run.err.find("pondrik: a fixer was stopped while it worked on a.py; your own "
                             "version is back"),
                std::string::npos)
          << run.err;
      EXPECT_EQ(repo.read("a.py"), TEN_FIXED + "y = 2\n");
      EXPECT_EQ(repo.index("a.py"), TEN_FIXED);
    } else {
      EXPECT_EQ(repo.read("a.py"), mine_a);
      EXPECT_EQ(repo.read("b.py"), mine_b);
      EXPECT_EQ(repo.git({"ls-files", "-s"}), index_before);
      EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
    }
    // -a stages whatever the stop left in the work tree, so if HEAD then has `y = 2` and both
    // fixes, no line of the user's was lost on the way.
    auto next = repo.commit({"-a"});
    ASSERT_EQ(next.exit, 0) << next.err;
    EXPECT_EQ(repo.head("a.py"), TEN_FIXED + "y = 2\n");
    EXPECT_EQ(repo.head("b.py"), TEN_FIXED);
    EXPECT_EQ(repo.git({"status", "--porcelain", "--untracked-files=no"}), "");
  }
}

// Two commits started together in one work tree, as an editor's commit button
// and a terminal do: one waits for the other, and the unstaged line is in the
// work tree exactly once afterwards.
TEST(Commit, TwoCommitsAtOnceKeepTheUnstagedLineOnce) {
  Repo repo;
  repo.write("a.py", TEN);
  repo.git({"add", "a.py"});
  repo.git({"commit", "-qm", "a", "--no-verify"});
  // The slow check keeps the first run going while the second starts, so their work on a.py would
  // overlap if nothing made one wait.
  repo.tool("lint", "sleep 0.3\n");
  const std::string mine = TEN_FIRST + "y = 2\n";
  repo.write("a.py", mine);
  repo.stage_only("a.py", TEN_FIRST);
  Background first(repo.path(), {"git", "commit", "-m", "first"});
  Background second(repo.path(), {"git", "commit", "-m", "second"});
  const int a = first.wait();
  const int b = second.wait();
  EXPECT_TRUE(a == 0 || b == 0) << a << " " << b;
  EXPECT_EQ(repo.head("a.py"), TEN_FIXED);
  EXPECT_EQ(repo.read("a.py"), TEN_FIXED + "y = 2\n");
  EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
}

// Waits, for at most ten seconds, until the file exists.
bool wait_for(const Repo& repo, const std::string& rel) {
  for (int i = 0; i < 1000 && !repo.exists(rel); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return repo.exists(rel);
}

// A tool that tells the test it runs (.git/NAME-running) and goes on only when
// the test says so (.git/NAME-go), so that the test can act in between.
std::string held(const std::string& name, const std::string& body) {
  // Both markers carry the tool's name, so a fixer and a check can be held apart from each other.
  // Once NAME-go exists it stays, and a later call of the tool goes straight on to `body`.
  return "echo $PPID > .git/" + name + "-running\nwhile [ ! -e .git/" + name +
         "-go ]; do sleep 0.01; done\n" + body;
}

// An editor's save: the whole buffer, written to a file beside it and renamed
// over it, or written in place.
void save(const Repo& repo, const std::string& rel, const std::string& buffer, bool rename) {
  if (!rename) {
    // Writing in place keeps the inode, and the temporary stream is closed at the end of the
    // statement, so the bytes are written out before the function returns.
    std::ofstream(repo / rel, std::ios::binary | std::ios::trunc) << buffer;
    return;
  }
  // The rename puts a new inode at the path, so the hook cannot count on the file it wrote there
  // still being the same one.
  repo.write(rel + ".swp", buffer);
  std::rename((repo / (rel + ".swp")).c_str(), (repo / rel).c_str());
}

// The directory a message names after "kept in ".
std::string kept_dir(const std::string& err) {
  // The directory runs from after the phrase to the end of its line, so the message must put
  // nothing behind it. An absent phrase gives an empty string, which makes the callers' checks
  // fail.
  const std::string lead = "kept in ";
  const std::size_t at = err.find(lead);
  if (at == std::string::npos) return "";
  return err.substr(at + lead.size(), err.find('\n', at) - at - lead.size());
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The user saves a partially staged file while a fixer or a check runs: the
// editor writes its buffer, their unstaged edit and a new line. Nothing they
// did not stage is committed, the save stays in the work tree, and the bytes
// set aside before the commit are kept where the message says.
TEST(Commit, ASaveWhileTheHookRunsIsNeverCommittedNorWrittenOver) {
  const struct {
    const char* what;
    bool during_fixer;
    std::string buffer;
    bool rename;
  } cases[] = {
      {"during the fixer, a line next to the unstaged edit", true, MINE + "n = 3\n", true},
      {"during the fixer, a line far from it, in place", true,
       MINE.substr(0, 24) + "n = 3\n" + MINE.substr(24), false},
      {"during the check", false, MINE + "n = 3\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Repo repo;
    repo.write("a.py", TEN);
    repo.git({"add", "a.py"});
    repo.git({"commit", "-qm", "a", "--no-verify"});
    if (c.during_fixer) {
      repo.tool("fixer", held("fixer", FIXER));
    } else {
      repo.tool("lint", held("lint", "exit 0\n"));
    }
    repo.write("a.py", MINE);
    repo.stage_only("a.py", TEN_FIRST);
    const std::string tool = c.during_fixer ? "fixer" : "lint";
    Background commit(repo.path(), {"git", "commit", "-m", "saved meanwhile"},
                      repo / ".git/commit.err");
    // Waiting for the marker places the save after the set-aside: once the tool has started, a.py
    // holds a version without the unstaged edit, and MINE exists as a copy.
    ASSERT_TRUE(wait_for(repo, ".git/" + tool + "-running"));
    save(repo, "a.py", c.buffer, c.rename);
    repo.write(".git/" + tool + "-go", "");
    EXPECT_EQ(commit.wait(), 1);
    const std::string err = repo.read(".git/commit.err");
    // The fixer, let go after the save, rewrites what it finds.
    std::string buffer = c.buffer;
    // The first 6 bytes are `x = 1` and its newline. During a check the fixers are already done,
    // so there the save keeps its `x = 1`.
    if (c.during_fixer) buffer.replace(0, 6, "x = 100\n");
    EXPECT_EQ(repo.read("a.py"), buffer);
    EXPECT_EQ(repo.commits(), "2\n");
    // The fixers' version of what was staged, never the save.
    EXPECT_EQ(repo.index("a.py"), c.during_fixer ? TEN_FIRST : TEN_FIXED);
    EXPECT_NE(err.find("a.py changed while the hook ran"), std::string::npos) << err;
    EXPECT_EQ(err.find("lint changed"), std::string::npos) << err;
    EXPECT_EQ(file_text(kept_dir(err) + "/0.copy"), MINE) << err;
    EXPECT_FALSE(repo.exists(".git/pondrik-journal"));
  }
}

// A save into a file staged whole while a fixer runs looks like the fixer's
// work; stopped afterwards, the run puts the staged content back and keeps
// what the file held where the message says.
TEST(Commit, StoppedAfterASaveDuringAFixerKeepsTheSave) {
  Repo repo;
  repo.tool("fixer", held("fixer", FIXER));
  // By the time a check runs the fixers are done, so the signal falls after the saved line has
  // been taken for part of the fix.
  repo.tool("lint", "echo $PPID > .git/hook.pid; sleep 5\n");
  repo.write("a.py", TEN_FIRST);
  repo.git({"add", "a.py"});
  const std::string index_before = repo.git({"ls-files", "-s", "a.py"});
  Background commit(repo.path(), {"git", "commit", "-m", "stopped"}, repo / ".git/commit.err");
  ASSERT_TRUE(wait_for(repo, ".git/fixer-running"));
  save(repo, "a.py", TEN_FIRST + "n = 3\n", true);
  repo.write(".git/fixer-go", "");
  const pid_t hook = pid_from(repo, ".git/hook.pid");
  ASSERT_GT(hook, 0);
  ::kill(hook, SIGINT);
  EXPECT_NE(commit.wait(), 0);
  commit.wait_for_the_group();
  const std::string err = repo.read(".git/commit.err");
  EXPECT_EQ(repo.read("a.py"), TEN_FIRST);
  EXPECT_EQ(repo.git({"ls-files", "-s", "a.py"}), index_before);
  const std::string kept = kept_dir(err);
  ASSERT_FALSE(kept.empty()) << err;
  EXPECT_EQ(file_text(kept + "/a.py"), TEN_FIXED + "n = 3\n") << err;
}

// A small file system of its own, filled up, for the disk-full cases; the test
// is skipped where mounting is not allowed.
class FullDisk {
 public:
  explicit FullDisk(const std::string& at) : at_(at) {
    ::mkdir(at.c_str(), 0755);
    // Mounting needs privileges, so the result is remembered: the test skips without it, and the
    // destructor unmounts only what was really mounted.
    mounted_ = harness::run({"mount", "-t", "tmpfs", "-o", "size=4m", "tmpfs", at}).exit == 0;
  }
  ~FullDisk() {
    // -l detaches the file system at once even if something still uses it, so the enclosing
    // directory can be removed afterwards.
    if (mounted_) harness::run({"umount", "-l", at_});
  }
  bool mounted() const { return mounted_; }
  // Fills the file system, then leaves `room` kilobytes free.
  void fill(int room) const {
    // dd writes until the disk is full and its error is thrown away; truncate then shortens the
    // file by `room` KB. With fill(64), 64 KB are free.
    harness::run({"sh", "-c",
                  "dd if=/dev/zero of=" + at_ + "/filler bs=64k 2>/dev/null; truncate -s -" +
                      std::to_string(room) + "K " + at_ + "/filler"});
  }
  void free() const { ::unlink((at_ + "/filler").c_str()); }

 private:
  std::string at_;
  bool mounted_ = false;
};

// A full disk while the user's bytes are copied aside, and while they are put
// back: the file is never left half-written, the run says where the bytes are,
// and once there is room again the next commit puts everything right.
TEST(Commit, AFullDiskNeverLeavesAFileHalfWritten) {
  Scratch outer;
  // Declared after `outer`, so it is destroyed first and the file system is unmounted before the
  // scratch directory goes away.
  FullDisk disk(outer / "fs");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string root = outer / "fs/repo";
  std::string body;
  // Makes the file far larger than the 64 KB left free, so a full copy of it cannot fit, while the
  // 4 MB disk has room for the repository itself.
  for (int i = 0; i < 12000; ++i) body += "pass  # line " + std::to_string(i) + "\n";
  const std::string head = "a = 0\n" + body, staged = "x = 1\n" + body;
  const std::string mine = staged + "y = 2\n";  // about 300 kB
  for (const bool during_put_back : {false, true}) {
    SCOPED_TRACE(during_put_back ? "during the put-back" : "during the journal write");
    harness::run({"rm", "-rf", root});
    ::mkdir(root.c_str(), 0755);
    const auto git = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"git", "-C", root});
      return harness::run(args);
    };
    git({"init", "-q", "-b", "main"});
    git({"config", "user.email", "t@example.com"});
    git({"config", "user.name", "T"});
    Scratch venv_home;  // the tools live outside the small file system
    venv_home.make_venv();
    ::symlink(harness::bin().c_str(), (venv_home / ".venv/bin/pondrik").c_str());
    // The fixer fills the disk after its rewrite, for the put-back case.
    venv_home.tool(
        "fixer", std::string(FIXER) +
                     (during_put_back ? "[ -e .git/fill ] && { dd if=/dev/zero of=../filler bs=64k "
                                        "2>/dev/null; truncate -s -64K ../filler; }\nexit 0\n"
                                      : ""));
    venv_home.tool("lint", "exit 0\n");
    ::symlink((venv_home / ".venv").c_str(), (root + "/.venv").c_str());
    harness::run({"sh", "-c", "printf '.venv\\n' > " + root + "/.gitignore"});
    harness::run({"sh", "-c",
                  "printf '[tool.pondrik]\\nfix = [\"fixer\"]\\ncheck = [\"lint\"]\\n' > " + root +
                      "/pyproject.toml"});
    ASSERT_EQ(harness::pondrik({"install"}, {.cwd = root}).exit, 0);
    std::ofstream(root + "/a.py") << head;
    git({"add", "-A"});
    git({"commit", "-qm", "init", "--no-verify"});
    std::ofstream(root + "/a.py") << staged;
    git({"add", "a.py"});
    std::ofstream(root + "/a.py") << mine;
    const std::string index_before = git({"ls-files", "-s"}).out;
    const auto read = [&] {
      std::ifstream in(root + "/a.py");
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };

    if (during_put_back) {
      // Marks the put-back case: the fixer sees the file and fills the disk itself, after the
      // user's bytes are set aside and its own rewrite is made. `../filler` from the repository
      // root is the same file that disk.free() removes.
      std::ofstream(root + "/.git/fill") << "";
    } else {
      disk.fill(64);
    }
    auto r = harness::run({"git", "commit", "-qm", "full"}, {.cwd = root});
    EXPECT_NE(r.exit, 0);
    EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    const std::string now = read();
    if (during_put_back) {
      // The fixers' whole rewrite, and the message names where the bytes are.
      EXPECT_EQ(now, "x = 100\n" + body);
      EXPECT_NE(r.err.find("your unstaged changes are kept in " + root + "/.git/pondrik-journal"),
                std::string::npos)
          << r.err;
    } else {
      EXPECT_EQ(now, mine);
      EXPECT_EQ(git({"ls-files", "-s"}).out, index_before);
      EXPECT_FALSE(outer.exists("fs/repo/.git/pondrik-journal"));
    }
    ::unlink((root + "/.git/fill").c_str());
    disk.free();
    auto next = harness::run({"git", "commit", "-qm", "room again"}, {.cwd = root});
    EXPECT_EQ(next.exit, 0) << next.err;
    EXPECT_EQ(git({"show", "HEAD:a.py"}).out, "x = 100\n" + body);
    const std::string after = read();
    EXPECT_EQ(after.substr(after.size() - 6), "y = 2\n");
    // `x = 100` is two bytes longer than `x = 1`, which accounts for the whole difference; a line
    // lost or put back twice would change the size further.
    EXPECT_EQ(after.size(), mine.size() + 2);  // x = 100, and the user's line
    EXPECT_FALSE(outer.exists("fs/repo/.git/pondrik-journal"));
  }
}

}  // namespace
