/*
 * Checks how the Python a hook would run is found and when a repository's virtualenv is activated,
 * borrowed or refused. Lower-level tests cover the PATH search and the comparison with the venv's
 * own interpreter; venv_guard tests then build directory trees and look at the environment or the
 * error that comes back. The fixture gives each test a fresh root, and helpers place files there
 * by relative path. Other tests cover the advice printed when no venv exists and the project files
 * it is drawn from. Tests that change the working directory or PATH put them back, since both
 * belong to the whole process.
 */
#include "venv.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "step_runner.hpp"
#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

class Venv : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so no test builds its tree under a
    // root that was not created.
    ASSERT_TRUE(tmp_.created());
    root_ = tmp_.path();
    bin_ = root_ + "/.venv/bin";
  }

  // A file at `rel` under the root with the given permissions.
  void file(const std::string& rel, fs::perms perms = fs::perms::owner_all,
            const std::string& body = "#!/bin/sh\n") {
    // Permissions are set after the body is written, so a file may end up without the bits needed
    // to write it. A second call for the same path replaces the content, which the pyproject cases
    // rely on.
    const fs::path p = root_ + "/" + rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << body;
    fs::permissions(p, perms);
  }
  // A venv that the guard can activate: an interpreter and the activation marker.
  void make_venv() {
    // The interpreter needs its execute bit, while the marker is only readable and writable: it
    // has to exist, not to run.
    file(".venv/bin/python");
    file(".venv/bin/activate", fs::perms::owner_read | fs::perms::owner_write);
  }
  std::string at(const std::string& rel) const { return root_ + "/" + rel; }

  TempDir tmp_{"pondrik-venv"};
  std::string root_, bin_;
};

TEST_F(Venv, PythonOnPathTakesTheFirstExecutableRegularFile) {
  fs::create_directories(at("none"));
  fs::create_directories(at("dir/python"));
  file("plain/python", fs::perms::owner_read | fs::perms::owner_write);
  file("others/python", fs::perms::owner_read | fs::perms::others_exec);
  file("real/python");
  fs::create_directories(at("link"));
  fs::create_symlink(at("real/python"), at("link/python"));
  fs::create_symlink(at("nowhere"), at("dangling"));

  // In the first row, "none" holds no python, "dir" holds a directory of that name and "plain" a
  // file without an execute bit, so the search reaches "real". In the row with the dangling link,
  // the empty entry between the colons stands for the working directory, so the row needs the
  // tests to run where there is no executable "python". The slash ending "real/" is not doubled in
  // the result.
  struct Case {
    std::string path;
    std::optional<std::string> found;
  } cases[] = {
      {at("none") + ":" + at("dir") + ":" + at("plain") + ":" + at("real"), at("real/python")},
      {at("none") + ":" + at("dir") + ":" + at("plain"), std::nullopt},
      {at("others") + ":" + at("real"), at("others/python")},  // any execute bit will do
      {at("link") + ":" + at("real"), at("link/python")},      // links are followed
      {at("dangling") + "::" + at("real/") + ":", at("real/python")},
      {at("none"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(python_on_path(c.path), c.found) << c.path;
}

TEST_F(Venv, PythonOnPathTakesAnEmptyEntryAsTheWorkingDirectory) {
  file("cwd/python");
  const fs::path previous = fs::current_path();
  fs::current_path(at("cwd"));
  // Results are taken while the directory is changed and compared after it is restored. An empty
  // entry yields the bare name "python", with no "./" before it, whether it is the whole PATH or
  // its first entry.
  const auto empty = python_on_path("");
  const auto leading = python_on_path(":" + at("none"));
  fs::current_path(previous);
  EXPECT_EQ(empty, "python");
  EXPECT_EQ(leading, "python");
}

TEST_F(Venv, IsVenvPythonComparesComponentsThenCanonicalDirectories) {
  make_venv();
  const std::string expected = bin_ + "/python";
  fs::create_symlink(at(".venv"), at("alias"));
  file("other/python");
  fs::create_directories(at("shim"));
  fs::create_symlink(expected, at("shim/python"));

  // Only the directory is resolved through links, not the python inside it: "alias/bin" leads to
  // the venv's own bin and holds, while "shim" is a different directory although its python links
  // to the expected one. With "other" in front, the venv's bin further along does not help,
  // because the first python found is the one that would run.
  struct Case {
    std::string path;
    bool holds;
  } cases[] = {
      {bin_, true},
      {root_ + "//.venv/./bin/", true},
      {at("alias/bin"), true},  // a symbolically linked parent directory
      {at("shim"), false},      // a python elsewhere linking to ours is not ours
      {at("other") + ":" + bin_, false},
      {at("nothing"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_venv_python(c.path, expected), c.holds) << c.path;
}

TEST_F(Venv, AcceptsAnActivatedShellAsItIs) {
  file(".venv/bin/python");  // no activation marker: it is not looked at here
  const std::string path = bin_ + ":/usr/bin:/bin";
  const auto env = venv_guard(root_, path);
  ASSERT_TRUE(env.has_value()) << env.error().render();
  EXPECT_EQ(env->path, path);
  // Nothing was activated, so PATH comes back unchanged and there is no VIRTUAL_ENV value to hand
  // on.
  EXPECT_EQ(env->virtual_env, std::nullopt);
  EXPECT_FALSE(env->venv_auto_activated);
}

TEST_F(Venv, ActivatesTheVenvWhenPythonIsNotOnPath) {
  make_venv();
  // Activation puts the venv's bin and a colon before the old PATH. For an empty PATH this leaves
  // a trailing colon, an empty entry that still stands for the working directory, as the empty
  // PATH did.
  struct Case {
    std::string path, activated;
  } cases[] = {
      {"/usr/bin:/bin", bin_ + ":/usr/bin:/bin"}, {"", bin_ + ":"},  // PATH unset or empty
  };
  for (const auto& c : cases) {
    const auto env = venv_guard(root_, c.path);
    ASSERT_TRUE(env.has_value()) << env.error().render();
    EXPECT_EQ(env->path, c.activated);
    EXPECT_EQ(env->virtual_env, root_ + "/.venv");
    EXPECT_TRUE(env->venv_auto_activated);
  }
}

TEST_F(Venv, ToolsSeeTheActivatedVenv) {
  make_venv();
  file(".venv/bin/seen", fs::perms::owner_all,
       "#!/bin/sh\nprintf '%s\\n' \"$PATH\" \"$VIRTUAL_ENV\"\n");
  const auto env = venv_guard(root_, "/usr/bin:/bin");
  ASSERT_TRUE(env.has_value()) << env.error().render();
  Step step;
  step.name = "seen";
  // The program is named without a directory and exists only in the venv's bin, so running at all
  // depends on the activated PATH; its two output lines show what a tool inherits.
  step.argv = {"seen"};
  const auto outcome = run_step(root_, step, {}, *env, Phase::Fix);
  EXPECT_EQ(outcome.output, bin_ + ":/usr/bin:/bin\n" + root_ + "/.venv\n");
}

TEST_F(Venv, RefusesWithoutAVenv) {
  // The activation marker decides, even with an interpreter present.
  const std::string odd = root_ + "/odd\xFF";
  // The byte 0xFF is never valid in UTF-8. The directory is created under its raw name, but the
  // rendered error shows U+FFFD, the bytes EF BF BD, in its place.
  fs::create_directories(odd + "/.venv/bin");
  std::ofstream(odd + "/.venv/bin/python") << "";
  fs::permissions(odd + "/.venv/bin/python", fs::perms::owner_all);
  const auto env = venv_guard(odd, "/usr/bin:/bin");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().kind, ErrorKind::Refusal);
  EXPECT_EQ(env.error().render(),
            "no virtualenv at " + root_ +
                "/odd\xEF\xBF\xBD/.venv\n"
                "  create one, then install the tools the hook runs into it:\n"
                "      python3 -m venv .venv");
}

TEST(MissingVenvMessage, SuggestsWhatTheRepositoryUses) {
  const std::string pip = "python3 -m venv .venv && .venv/bin/pip install ";
  // The rows fix an order of preference. A uv.lock beats requirements and a dev extra;
  // requirements-dev.txt beats the dev extra; the extra beats plain requirements.txt, and so does
  // a dev group; with both extra and group, the extra wins. Each row sets at least two sources or
  // isolates the last one, so swapping two checks in missing_venv_message shows up here.
  struct Case {
    bool uv_lock;
    const char* requirements;  // none when null
    bool dev_extra, dev_group;
    std::string command;
  } cases[] = {
      {true, "requirements.txt", true, false, "uv sync"},
      {false, "requirements-dev.txt", true, false, pip + "-r requirements-dev.txt"},
      {false, "requirements.txt", true, false, pip + "-e '.[dev]'"},
      {false, "requirements.txt", false, true, "uv sync"},
      {false, "requirements.txt", false, false, pip + "-r requirements.txt"},
      {false, nullptr, true, true, pip + "-e '.[dev]'"},
  };
  for (const auto& c : cases) {
    ProjectFiles files;
    files.uv_lock = c.uv_lock;
    // A std::string must not be built from a null pointer, so a row without requirements leaves
    // the field as constructed.
    if (c.requirements) files.requirements = c.requirements;
    files.dev_extra = c.dev_extra;
    files.dev_group = c.dev_group;
    EXPECT_EQ(missing_venv_message("/r/.venv", files),
              "no virtualenv at /r/.venv\n"
              "  create one and install the tools the hook runs:\n"
              "      " +
                  c.command);
  }
  // With no hint from the project, the message stops at creating the venv and leaves the choice of
  // install command to the reader.
  EXPECT_EQ(missing_venv_message("/r/.venv", {}),
            "no virtualenv at /r/.venv\n"
            "  create one, then install the tools the hook runs into it:\n"
            "      python3 -m venv .venv");
}

TEST_F(Venv, ProjectFilesReadsTheLockTheRequirementsAndPyproject) {
  // The files pile up as the test goes on: requirements.txt is still there when
  // requirements/dev.txt appears, so the second result shows which one is preferred.
  EXPECT_FALSE(project_files(root_).uv_lock);
  file("requirements.txt");
  EXPECT_EQ(project_files(root_).requirements, "requirements.txt");
  file("requirements/dev.txt");
  EXPECT_EQ(project_files(root_).requirements, "requirements/dev.txt");
  fs::create_directories(at("uv.lock"));  // only a file counts
  EXPECT_FALSE(project_files(root_).uv_lock);

  // The presence of a "dev" key is what counts, even with an empty list and in inline form. A
  // syntax error later in the file discards the valid table before it, so the last row reports
  // neither.
  struct Case {
    std::string pyproject;
    bool dev_extra, dev_group;
  } cases[] = {
      {"[project.optional-dependencies]\ndev = [\"ruff\"]\n", true, false},
      {"[project.optional-dependencies]\ntest = [\"pytest\"]\n", false, false},
      {"[dependency-groups]\ndev = [\"ruff\"]\n", false, true},
      {"project = { optional-dependencies = { dev = [] } }\n", true, false},
      {"[project.optional-dependencies]\ndev = [\"ruff\"]\n[oops\n", false, false},
  };
  for (const auto& c : cases) {
    file("pyproject.toml", fs::perms::owner_all, c.pyproject);
    const ProjectFiles files = project_files(root_);
    EXPECT_EQ(files.dev_extra, c.dev_extra) << c.pyproject;
    EXPECT_EQ(files.dev_group, c.dev_group) << c.pyproject;
  }
}

// The layout `git worktree add ../wt` leaves: `.git` a file naming the
// worktree's own git directory, which names the common one in `commondir`.
TEST_F(Venv, ALinkedWorktreeWithoutAVenvUsesTheMainOne) {
  // The "../.." is relative to the directory holding commondir: from main/.git/worktrees/wt it
  // leads to main/.git, whose parent is the main worktree.
  file("main/.git/worktrees/wt/commondir", fs::perms::owner_all, "../..\n");
  file("wt/.git", fs::perms::owner_all, "gitdir: " + at("main/.git/worktrees/wt") + "\n");
  const std::string wt = at("wt");
  const std::string main_venv = at("main/.venv");
  // The path is returned although main/.venv does not exist yet; whether it can be used is decided
  // in venv_guard. For the main worktree itself, where .git is a directory, there is no other
  // worktree to borrow from.
  EXPECT_EQ(main_worktree_venv(wt), main_venv);
  EXPECT_EQ(main_worktree_venv(at("main")), std::nullopt);

  // Neither has one: the worktree's own is what is missing.
  auto missing = venv_guard(wt, "/usr/bin:/bin");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().render().starts_with("no virtualenv at " + wt + "/.venv\n"))
      << missing.error().render();

  file("main/.venv/bin/python");
  file("main/.venv/bin/activate");
  auto borrowed = venv_guard(wt, "/usr/bin:/bin");
  ASSERT_TRUE(borrowed.has_value()) << borrowed.error().render();
  EXPECT_EQ(borrowed->path, main_venv + "/bin:/usr/bin:/bin");
  EXPECT_EQ(borrowed->virtual_env, main_venv);
  EXPECT_TRUE(borrowed->venv_auto_activated);
  // The displayed path is relative to the linked worktree, whereas PATH and VIRTUAL_ENV get the
  // absolute one.
  EXPECT_EQ(borrowed->venv_shown, "../main/.venv");

  // A shell that activated the main worktree's venv is used as it is.
  auto activated = venv_guard(wt, main_venv + "/bin:/usr/bin");
  ASSERT_TRUE(activated.has_value()) << activated.error().render();
  EXPECT_EQ(activated->path, main_venv + "/bin:/usr/bin");
  EXPECT_FALSE(activated->venv_auto_activated);
  EXPECT_EQ(activated->venv_shown, "../main/.venv");

  // Its own, once it has one, wins.
  file("wt/.venv/bin/python");
  file("wt/.venv/bin/activate");
  auto own = venv_guard(wt, "/usr/bin:/bin");
  ASSERT_TRUE(own.has_value()) << own.error().render();
  // The main worktree's venv is still complete at this point, so this shows precedence and not
  // merely a fallback.
  EXPECT_EQ(own->virtual_env, wt + "/.venv");
  EXPECT_EQ(own->venv_shown, ".venv");
}

TEST_F(Venv, RefusesWhenTheVenvPythonCannotRun) {
  file(".venv/bin/activate");
  file(".venv/bin/python", fs::perms::owner_read | fs::perms::owner_write);
  file("other/python");
  // The marker is present but the venv's python has no execute bit, so even with its bin first on
  // PATH the search passes over it. It then finds the python in "other", or none at all, and the
  // error names whichever it was.
  struct Case {
    std::string path, found;
  } cases[] = {
      {at("other"), at("other/python")},
      {at("nothing"), "no python on PATH"},
  };
  for (const auto& c : cases) {
    const auto env = venv_guard(root_, c.path);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().kind, ErrorKind::Refusal);
    EXPECT_EQ(env.error().render(),
              root_ +
                  "/.venv exists but its python is not the one that would run\n"
                  "  expected: " +
                  bin_ + "/python\n  found:    " + c.found +
                  "\n"
                  "  the hook puts .venv/bin first on PATH; something there is "
                  "shadowing it");
  }
}

TEST_F(Venv, CannotActivateADirectoryWithAColon) {
  // PATH has no way to quote a colon, so this venv's bin would be read as two entries, one ending
  // in "/a" and one starting with "b/", neither of them the venv. Only the start of the error is
  // compared, since the python reported as found depends on what the machine has in /usr/bin.
  const std::string colon = root_ + "/a:b";
  fs::create_directories(colon + "/.venv/bin");
  std::ofstream(colon + "/.venv/bin/activate") << "";
  std::ofstream(colon + "/.venv/bin/python") << "";
  fs::permissions(colon + "/.venv/bin/python", fs::perms::owner_all);
  const auto env = venv_guard(colon, "/usr/bin");
  ASSERT_FALSE(env.has_value());
  EXPECT_TRUE(env.error().render().starts_with(colon + "/.venv exists but"))
      << env.error().render();
}

TEST(PathFromEnvironment, CountsUnsetAsEmpty) {
  // PATH is saved first and set again at the end, because later tests in the same process start
  // programs through it.
  const std::string saved = path_from_environment();
  ::setenv("PATH", "/x\xFF:/y", 1);
  EXPECT_EQ(path_from_environment(), "/x\xFF:/y");  // raw bytes, not decoded
  ::unsetenv("PATH");
  EXPECT_EQ(path_from_environment(), "");
  ::setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace pondrik
