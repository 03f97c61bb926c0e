// Malformed configuration files, the kind a typo or a generator leaves behind:
// every command ends in its own clear answer, never in a crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "harness.hpp"

using harness::pondrik;
using harness::Scratch;

namespace {

std::string deep_key() {
  std::string key = "a";
  for (int i = 1; i < 140000; ++i) key += ".a";
  return key + " = 1\n";
}

TEST(ConfigInput, BrokenPyprojectStopsRunStatsAndTheCommitButNotGuide) {
  Scratch repo;
  repo.git_init();
  repo.make_venv();
  ASSERT_EQ(pondrik({"install"}, {.cwd = repo.path()}).exit, 0);
  repo.write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  repo.write("a.py", "A = 1\n");
  repo.git({"add", "a.py"});

  const std::string prefix = "pondrik: cannot parse " + repo.path() + "/pyproject.toml: line ";
  for (const std::string& text :
       {std::string("[/"), std::string("a=[}"), std::string("g=1979-05-27T:"),
        std::string("i=1979-03-6s 0 "), std::string("a = \"\"\"\\\xc3\xa9\"\"\"\n"), deep_key()}) {
    SCOPED_TRACE(text.substr(0, 40));
    repo.write("pyproject.toml", text);
    for (const char* command : {"run", "stats"}) {
      auto r = pondrik({command}, {.cwd = repo.path()});
      EXPECT_EQ(r.exit, 2) << r.err;
      EXPECT_TRUE(r.err.starts_with(prefix)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }

    auto commit = harness::run({"git", "commit", "-qm", "x"}, {.cwd = repo.path()});
    EXPECT_NE(commit.exit, 0);
    EXPECT_NE(commit.err.find(prefix), std::string::npos) << commit.err;
    EXPECT_EQ(
        harness::run({"git", "rev-parse", "-q", "--verify", "HEAD"}, {.cwd = repo.path()}).exit, 1)
        << "no commit was made";

    // guide treats the file as absent: a directory holding only it is not set up.
    Scratch plain;
    plain.write("pyproject.toml", text);
    auto guide = pondrik({"guide"}, {.cwd = plain.path()});
    EXPECT_EQ(guide.exit, 0) << guide.err;
    EXPECT_TRUE(guide.out.starts_with("# pondrik guide: not configured here -> setup\n"))
        << guide.out.substr(0, 80);
    EXPECT_EQ(guide.err, "");
  }
}

}  // namespace
