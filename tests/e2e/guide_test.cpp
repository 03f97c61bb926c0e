// `pondrik guide` as a person or an agent runs it.

#include "guide.hpp"

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::Scratch;

namespace {

// Builds the whole of stdout: header, blank line, then the text unchanged. Comparing for equality
// therefore also catches stray output.
std::string expected(std::string_view header, std::string_view text) {
  return std::string(header) + "\n\n" + std::string(text);
}

// A named topic must not depend on the directory: one root does not exist, the other holds a
// pre-commit hook that runs pondrik, and both give the same header without any "configured" note.
TEST(Guide, AGivenTopicPrintsItsTextAnywhere) {
  Scratch dir;
  dir.write("hooks/pre-commit", "exec pondrik run\n");
  const std::string missing = dir / "does/not/exist";
  struct Case {
    std::string word;
    std::string_view text;
  } cases[] = {
      {"setup", pondrik::GUIDE_SETUP},
      {"triage", pondrik::GUIDE_TRIAGE},
      {"tune", pondrik::GUIDE_TUNE},
  };
  for (const auto& c : cases) {
    for (const std::string& root : {missing, dir.path()}) {
      auto r = harness::pondrik({"--root", root, "guide", c.word});
      EXPECT_EQ(r.exit, 0) << r.err;
      EXPECT_EQ(r.out, expected("# pondrik guide: " + c.word, c.text));
      EXPECT_EQ(r.err, "");
    }
  }
}

TEST(Guide, AnEmptyDirectoryGetsTheSetupGuide) {
  Scratch dir;
  auto r = harness::pondrik({"guide"}, {.cwd = dir.path()});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, expected("# pondrik guide: not configured here -> setup", pondrik::GUIDE_SETUP));
  EXPECT_EQ(r.err, "");
}

TEST(Guide, AfterInstallTheTopDirectoryGetsTriageButASubdirectoryDoesNot) {
  Scratch dir;
  dir.git_init();
  dir.write("pkg/mod.py", "");
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = dir.path()}).exit, 0);

  auto top = harness::pondrik({"guide"}, {.cwd = dir.path()});
  EXPECT_EQ(top.exit, 0) << top.err;
  EXPECT_EQ(top.out, expected("# pondrik guide: configured via hooks/pre-commit -> triage",
                              pondrik::GUIDE_TRIAGE));

  // guide judges only the directory it is run in and does not climb to the repository's top,
  // unlike install.
  auto sub = harness::pondrik({"guide"}, {.cwd = dir / "pkg"});
  EXPECT_EQ(sub.exit, 0) << sub.err;
  EXPECT_EQ(sub.out,
            expected("# pondrik guide: not configured here -> setup", pondrik::GUIDE_SETUP));

  // The working directory is still pkg, so the triage answer shows that --root decides which
  // directory is judged.
  auto rooted = harness::pondrik({"--root", dir.path(), "guide"}, {.cwd = dir / "pkg"});
  EXPECT_TRUE(
      rooted.out.starts_with("# pondrik guide: configured via hooks/pre-commit -> triage\n"))
      << rooted.out;
}

TEST(Guide, StartsNoProcess) {
  Scratch dir;
  // Every program guide could think of running records that it was started.
  const std::string marker = dir / "started";
  for (const std::string name : {"git", "pondrik", "python", "ruff", "ty", "sh"}) {
    // Each stub appends its own path to the marker, so a failure shows which program was started.
    dir.write("bin/" + name, "#!/bin/sh\necho \"$0\" >> " + marker + "\n", 0755);
    // The same stubs go into .venv/bin one level above repo, to catch a lookup that goes through a
    // virtualenv instead of PATH.
    dir.tool(name, "echo \"$0\" >> " + marker + "\n");
  }
  // The configured check names one of the stubs, so running it would leave a trace.
  dir.write("repo/pyproject.toml", "[tool.pondrik]\ncheck = [\"ruff check\"]\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"guide"}, {"guide", "setup"}}) {
    // PATH is replaced, not extended: a program looked up there by name can only be a stub.
    auto r = harness::pondrik(args, {.cwd = dir / "repo", .env = {{"PATH", dir / "bin"}}});
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(dir.exists("started")) << dir.read("started");
}

}  // namespace
