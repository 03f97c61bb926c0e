/*
 * Covers how a repository with several pyproject.toml files is divided into projects: finding
 * their directories, giving each file an owner, choosing a step's files, rewriting tool output and
 * skipping steps. Paths are written from the repository top, and the top project is the empty
 * string. The last test writes small index files by hand to see when the search for nested
 * projects can be ruled out.
 */
#include "projects.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "git.hpp"
#include "temp_dir.hpp"

#include "step_runner.hpp"
#include "steps.hpp"

namespace pondrik {
namespace {

TEST(Projects, CandidatesAreTheDirectoriesOfTrackedPyprojectsOutsideAVenv) {
  // The result is sorted and free of duplicates, and the file name must match whole, so
  // docs/mypyproject.toml adds nothing.
  EXPECT_EQ(project_candidates({"pyproject.toml", "packages/b/pyproject.toml", "api/pyproject.toml",
                                "api/.venv/lib/x/pyproject.toml", ".venv/pyproject.toml",
                                "docs/mypyproject.toml", "api/pyproject.toml"}),
            (std::vector<std::string>{"", "api", "packages/b"}));
}

TEST(Projects, AFileBelongsToTheDeepestProjectHoldingIt) {
  const std::vector<std::string> dirs{"", "api", "api/inner", "lib"};
  const struct {
    const char* path;
    std::optional<std::size_t> owner;
  } cases[] = {
      {"top.py", 0},    {"api/a.py", 1},     {"api/inner/i.py", 2}, {"api/innerish/n.py", 1},
      {"apix/a.py", 0}, {"lib/src/l.py", 3},
  };
  // Owners are indexes into dirs. A directory matches only up to a slash: api/innerish/n.py falls
  // to api, not api/inner, and apix/a.py to the top.
  for (const auto& c : cases) EXPECT_EQ(owning_project(dirs, c.path), c.owner) << c.path;
  // Without a top project in the list, a file outside every directory has no owner.
  EXPECT_EQ(owning_project({"api"}, "top.py"), std::nullopt);
}

TEST(Projects, AStepIsGivenItsProjectsFilesAndReadsItsPatternsFromThere) {
  Step step;
  step.project = "api";
  step.nested_projects = {"api/inner"};
  step.exclude = {"tests/**", "*_pb2.py"};
  const std::vector<std::string> files{"a.py",          "api/a.py",       "api/tests/t.py",
                                       "api/m_pb2.py",  "api/inner/i.py", "api/src/b.pyi",
                                       "api/readme.md", "tests/api/x.py"};
  EXPECT_EQ(files_for_step(step, files), (std::vector<std::string>{"api/a.py", "api/src/b.pyi"}));
  // An explicit pattern can pick files that aren't Python, but still only below the step's own
  // project.
  step.files = {"docs/**"};
  EXPECT_EQ(files_for_step(step, {"docs/a.md", "api/docs/b.md"}),
            (std::vector<std::string>{"api/docs/b.md"}));
}

TEST(Projects, AToolsPathsAreShownFromTheTop) {
  const std::vector<std::string> given{"api/a.py", "api/-x.py"};
  const struct {
    const char* output;
    const char* shown;
  } cases[] = {
      {"a.py:1:1: E501 too long\n", "api/a.py:1:1: E501 too long\n"},
      {"./-x.py:3: bad\nFound 1 error\n", "api/-x.py:3: bad\nFound 1 error\n"},
      {"b.py:1: not given\na.py", "b.py:1: not given\na.py"},
      {"  a.py:1: indented\n", "  a.py:1: indented\n"},
  };
  // A path is rewritten only at the start of a line, followed by a colon, and only if its file was
  // given to the tool. The ./ that shields a name beginning with a dash is dropped.
  for (const auto& c : cases) EXPECT_EQ(paths_from_top(c.output, "api", given), c.shown);
}

TEST(Projects, SkipNamesAStepInEveryProjectOrOneProjectsAlone) {
  const auto steps = [](std::vector<std::string> names) {
    Config c;
    for (auto& n : names) c.check.push_back(Step{.name = n, .argv = {n}});
    return c;
  };
  Config top = steps({"lint", "mypy"}), api = steps({"lint", "mypy"});
  std::vector<Config*> all{&top, &api};
  const std::vector<std::string> labels{"", "api"};
  // Both configs are edited in place through the pointers, while the skipped names and the warning
  // are gathered in the first one. The warning lists the steps as they stood before any was
  // removed.
  apply_skip(all, labels, "lint, api: mypy, nothing");
  ASSERT_EQ(top.check.size(), 1u);
  EXPECT_EQ(top.check[0].name, "mypy");
  EXPECT_TRUE(api.check.empty());
  EXPECT_EQ(top.skipped, (std::vector<std::string>{"lint", "api: mypy"}));
  ASSERT_EQ(top.warnings.size(), 1u);
  EXPECT_EQ(top.warnings[0],
            "PONDRIK_SKIP names no step: nothing; the steps are: lint, mypy, api: lint, api: mypy");
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Whether a nested pyproject.toml is possible is read off the index's bytes,
// and only a plain index of version 2 or 3 can say no.
TEST(Projects, TheIndexSaysWhenNoPyprojectLiesBelowTheTop) {
  using namespace std::string_literals;
  const TempDir dir("projects");
  const std::string git_dir = dir.path() + "/.git";
  std::filesystem::create_directories(git_dir);
  const auto index = [&](std::string version, std::string paths) {
    // The s suffix keeps the zero bytes, which a plain literal would lose at the first one. With
    // the single version byte they form a four-byte big-endian number.
    std::ofstream(git_dir + "/index", std::ios::binary) << "DIRC"
                                                        << "\0\0\0"s << version << paths;
  };
  const struct {
    std::string version, paths;
    bool may;
  } cases[] = {
      {"\2", "pyproject.toml\0\0src/a.py\0"s, false},
      {"\3", "api/pyproject.toml\0\0"s, true},
      {"\2", "api/mypyproject.toml\0"s, false},
      {"\2", "api/pyproject.toml.bak\0"s, false},
      {"\4", "pyproject.toml\0"s, true},
  };
  // A no needs the absence of a slash, the exact name and a closing NUL together, so
  // mypyproject.toml and pyproject.toml.bak don't count. Version 4 shortens paths against the
  // previous entry, so a name may not appear whole and the answer must stay yes.
  for (const auto& c : cases) {
    index(c.version, "\0\0\0\1"s + c.paths);
    EXPECT_EQ(index_may_hold_nested(dir.path(), git_dir, "pyproject.toml"), c.may) << c.paths;
  }
  // With a split index, entries may sit in the shared file, so the main index alone can't prove
  // there are none, even though it lists just src/a.py.
  std::ofstream(git_dir + "/sharedindex.0123") << "";
  index("\2", "\0\0\0\1src/a.py\0"s);
  EXPECT_TRUE(index_may_hold_nested(dir.path(), git_dir, "pyproject.toml")) << "split index";
}

}  // namespace
}  // namespace pondrik
