/*
 * Exercises installing and uninstalling a git pre-commit hook, both through the real git binary
 * and through the text helpers behind it. The helpers are checked with tables of input and
 * expected result and touch no repository. The other tests share a fixture that creates an empty
 * repository, runs install_hook or uninstall_hook on it while keeping the printed line in memory,
 * and then looks at the files, their modes and the local git configuration. Each outcome is
 * therefore seen three ways: the rendered error, the printed text and the state left on disk.
 */
#include "install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "git.hpp"
#include "temp_dir.hpp"

namespace pondrik {
namespace {

namespace fs = std::filesystem;

// A fresh git repository for one test, removed afterwards.
class InstallHook : public ::testing::Test {
 protected:
  // A fatal assertion here makes GoogleTest skip the test body, so a test never runs against a
  // half-made repository.
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    // Symbolic links in the temporary path are resolved once, so root_ is the physical path that
    // the expected messages are built from.
    root_ = fs::canonical(tmp_.path()).string();
    auto r = run_git(root_, {"init", "-q"});
    ASSERT_TRUE(r) << r.error().render();
  }

  std::string path(const std::string& rel) const { return root_ + "/" + rel; }
  // Reads the bytes unchanged. A file that cannot be opened gives "", the same as an empty one.
  std::string read(const std::string& rel) const {
    std::ifstream f(path(rel), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Returns the permission bits without the file type, so 0100755 becomes 0755. stat follows
  // symbolic links. On failure the zeroed struct makes the result 0, and the failed expectation is
  // recorded without ending the test.
  mode_t mode(const std::string& rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(path(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }
  // Asks for the repository's own setting only, so a value in the user's global configuration
  // cannot change the result. The line feed git prints is kept, which is why the tests compare
  // with "hooks\n". A failed run, such as the one for a missing key, gives "<unset>".
  std::string hooks_path() const {
    auto r = run_git(root_, {"config", "--local", "--get", "core.hooksPath"});
    return r ? r->stdout_ : "<unset>";
  }

  // Runs install_hook; returns the rendered error, or "" on success.
  std::string install(std::string& printed) const {
    Output out(-1);  // one line fits the buffer, so nothing reaches the descriptor
    auto r = install_hook(root_, out);
    // Taken on failure as well as success, so a test can check that an error left nothing printed.
    printed = std::string(out.pending());
    return r ? "" : r.error().render();
  }

  std::string uninstall(std::string& printed) const {
    Output out(-1);
    auto r = uninstall_hook(root_, out);
    printed = std::string(out.pending());
    return r ? "" : r.error().render();
  }

  TempDir tmp_{"pondrik-install"};
  std::string root_;
};

TEST(HookShim, EveryVersionWeWroteIsOursAndNothingElse) {
  const std::string_view earliest = EARLIER_HOOK_SHIMS[0];
  EXPECT_EQ(earliest.size(), 136u);  // as the first releases wrote it
  // The match has to be exact: one extra line feed at the end, or the last byte missing, already
  // makes the content someone else's.
  struct Case {
    std::string content;
    bool ours;
  } cases[] = {
      {std::string(HOOK_SHIM), true},
      {std::string(earliest), true},
      {std::string(HOOK_SHIM) + "\n", false},
      {std::string(earliest.substr(0, earliest.size() - 1)), false},
      {"#!/bin/sh\nexec pondrik run\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_pondrik_shim(c.content), c.ours) << c.content;
  EXPECT_EQ(HOOK_SHIM.find('\r'), std::string_view::npos);
  EXPECT_EQ(HOOK_SHIM.find(" \n"), std::string_view::npos);
}

TEST(CarriedLinkName, OnlyOurOwnNameIsTaken) {
  // This is the name install itself writes to, so a carried link has to move aside. The others
  // keep their names unless, as in the third call, the name is in the list passed along.
  EXPECT_EQ(carried_link_name("pre-commit"), "pre-commit.local");
  EXPECT_EQ(carried_link_name("commit-msg"), "commit-msg");
  EXPECT_EQ(carried_link_name("commit-msg", {"commit-msg"}), "commit-msg.local");
  EXPECT_EQ(carried_link_name("pre-push"), "pre-push");
}

// Names are compared by whole path components, so neither "hook" nor "hooksmith" covers "hooks". A
// listed directory covers what lies below it, and its ancestors count too because a cone keeps the
// files directly inside them.
TEST(InSparseCone, HoldsForTheDirectoryItsAncestorsAndItsParents) {
  struct Case {
    std::vector<std::string> cone;
    std::string dir;
    bool in;
  } cases[] = {
      {{}, "", true},  // the top's own files are always there
      {{}, "hooks", false},
      {{"src"}, "hooks", false},
      {{"hooks"}, "hooks", true},
      {{"hooks/"}, "hooks", true},
      {{"src", "hooks/sub"}, "hooks", true},  // the files directly above a listed one
      {{"tools"}, "tools/hooks", true},
      {{"hooksmith"}, "hooks", false},
      {{"hook"}, "hooks", false},
      {{"tools/hooks"}, "tools", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_sparse_cone(c.cone, c.dir), c.in) << fmt::format("{} in {}", c.dir, c.cone.size());
  }
}

// A block is the header plus the /hooks/ lines directly after it; the first other line ends it. In
// the last row *.tmp does so, which leaves /hooks/y to the user, and the block is written again at
// the end with the new name last. A missing final line feed is added first, or the header would be
// glued to *.log.
TEST(CarriedLinks, AreRecordedInTheirOwnBlockAndRemovedWithIt) {
  const std::string header =
      "# carried over by `pondrik install --keep-hooks`; `pondrik uninstall` removes them\n";
  const std::string theirs = "# git ls-files --others --exclude-from=.git/info/exclude\n*.log\n";
  struct Case {
    std::string name, before;
    std::vector<std::string> added;
    std::string after;
  } cases[] = {
      {"a new file", "", {"commit-msg"}, header + "/hooks/commit-msg\n"},
      {"after the user's lines",
       theirs,
       {"commit-msg", "pre-commit.local"},
       theirs + header + "/hooks/commit-msg\n/hooks/pre-commit.local\n"},
      {"no final line feed", "*.log", {"pre-push"}, "*.log\n" + header + "/hooks/pre-push\n"},
      {"merged once",
       theirs + header + "/hooks/commit-msg\n",
       {"pre-push", "commit-msg"},
       theirs + header + "/hooks/commit-msg\n/hooks/pre-push\n"},
      {"the block moves to the end",
       header + "/hooks/commit-msg\n/hooks/x\n*.tmp\n/hooks/y\n",
       {"pre-push"},
       "*.tmp\n/hooks/y\n" + header + "/hooks/commit-msg\n/hooks/x\n/hooks/pre-push\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string with = with_carried_links(c.before, c.added);
    EXPECT_EQ(with, c.after);
    // Lines of the user's that merely look like ours stay theirs.
    std::vector<std::string> links = carried_links(c.before);
    // Builds the expected order: names already recorded come first, then the new ones without
    // repeats. With commit-msg recorded and pre-push, commit-msg added, that gives commit-msg,
    // pre-push.
    for (const auto& l : c.added) {
      if (std::find(links.begin(), links.end(), l) == links.end()) links.push_back(l);
    }
    EXPECT_EQ(carried_links(with), links);
    // Not compared with c.before, since some rows start with a block and one lacks its final line
    // feed. What must hold is that no block remains and that a second removal changes nothing.
    const std::string without = without_carried_links(with);
    EXPECT_TRUE(carried_links(without).empty());
    EXPECT_EQ(without_carried_links(without), without);
  }
  // The user's comment ends the block, so /hooks/c below it survives although it has the form of a
  // recorded link.
  EXPECT_EQ(without_carried_links(theirs + header + "/hooks/a\n/hooks/b\n# mine\n/hooks/c\n"),
            theirs + "# mine\n/hooks/c\n");
}

TEST_F(InstallHook, WritesTheShimAndSetsHooksPathIdempotently) {
  const std::string line =
      "installed " + root_ + "/hooks/pre-commit and set core.hooksPath=hooks\n";
  // The second pass meets its own shim and a hooksPath that is already set, and must give the same
  // line and state as the first.
  for (int i = 0; i < 2; ++i) {
    std::string printed;
    ASSERT_EQ(install(printed), "");
    EXPECT_EQ(printed, line);
    EXPECT_EQ(read("hooks/pre-commit"), HOOK_SHIM);
    EXPECT_EQ(mode("hooks/pre-commit"), 0755u);
    EXPECT_EQ(hooks_path(), "hooks\n");
  }
}

TEST_F(InstallHook, OverwritesAnExistingHookAndItsMode) {
  fs::create_directory(path("hooks"));
  // Longer than the shim, so a write that did not truncate the file would leave a tail for read()
  // to find. The temporary stream closes at the end of the statement, before the mode is changed.
  std::ofstream(path("hooks/pre-commit"))
      << "#!/bin/sh\necho a much longer old hook than the shim\n"
      << std::string(500, '#') << "\n";
  // A mode given when opening a file applies only if the file is created, so reaching 0755 from
  // here takes an explicit change. Git does not run a hook that lacks the execute bit.
  fs::permissions(path("hooks/pre-commit"), fs::perms(0644));
  std::string printed;
  ASSERT_EQ(install(printed), "");
  EXPECT_EQ(read("hooks/pre-commit"), HOOK_SHIM);
  EXPECT_EQ(mode("hooks/pre-commit"), 0755u);
}

// With umask 077 a directory requested as 0777 ends up 0700, and a file requested as 0755 would
// too. The shim must still come out as 0755, while the directory follows the umask.
TEST_F(InstallHook, CreatesUnderTheUmaskButTheShimIsAlways0755) {
  const mode_t old = ::umask(077);
  std::string printed;
  // Kept for a later check because a fatal assertion here would return from the test before the
  // umask is restored, and the umask belongs to the whole process.
  const std::string err = install(printed);
  ::umask(old);
  ASSERT_EQ(err, "");
  EXPECT_EQ(mode("hooks"), 0700u);
  EXPECT_EQ(mode("hooks/pre-commit"), 0755u);
}

TEST_F(InstallHook, HooksAsARegularFileCannotBeCreated) {
  std::ofstream(path("hooks")) << "x";
  std::string printed;
  EXPECT_EQ(install(printed), "cannot create " + root_ + "/hooks: File exists (os error 17)");
  EXPECT_EQ(printed, "");
  // The setting is written after the files, so a failure on the files leaves git's configuration
  // as it was.
  EXPECT_EQ(hooks_path(), "<unset>");
}

TEST_F(InstallHook, AShimPathThatIsADirectoryCannotBeWritten) {
  fs::create_directories(path("hooks/pre-commit"));
  std::string printed;
  EXPECT_EQ(install(printed),
            "cannot write " + root_ + "/hooks/pre-commit: Is a directory (os error 21)");
  EXPECT_EQ(printed, "");
  EXPECT_EQ(hooks_path(), "<unset>");
}

// The shim is written before git is called and is not rolled back when that call fails.
TEST_F(InstallHook, AGitConfigFailureLeavesTheShimInPlace) {
  // git refuses to write its configuration while the lock file exists.
  std::ofstream(path(".git/config.lock")) << "";
  std::string printed;
  const std::string err = install(printed);
  EXPECT_TRUE(err.starts_with("`git config core.hooksPath hooks` failed: ")) << err;
  // Only the word "lock" is looked for, because the rest of the message is git's own wording.
  EXPECT_NE(err.find("lock"), std::string::npos) << err;
  EXPECT_EQ(printed, "");
  EXPECT_EQ(read("hooks/pre-commit"), HOOK_SHIM);
  EXPECT_EQ(mode("hooks/pre-commit"), 0755u);
}

TEST_F(InstallHook, AFailedWriteSaysItCouldNotWriteToStdout) {
  Output out(-1);
  // Leaves 10 bytes free, too few for the installed line, so install_hook has to flush to
  // descriptor -1 and gets EBADF, which is 9.
  ASSERT_TRUE(out.write(std::string(Output::CAPACITY - 10, 'x')));
  auto r = install_hook(root_, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "cannot write to stdout: Bad file descriptor (os error 9)");
  // Printing is the last step, so the setting is already in place when the write fails.
  EXPECT_EQ(hooks_path(), "hooks\n");
}

// The text follows from the report alone. A hooksPath of exactly "hooks" is unset, or set back
// when the report names an earlier value; other values, "Hooks" included, are left alone. "nothing
// to undo" appears when no shim or link was removed and the setting was not changed.
TEST(UninstallText, SaysWhatWasDoneAndWhatWasLeftAlone) {
  using F = ShimFate;
  // Added in both rows where the shim is committed. Naming the path after -- limits the commit to
  // that file, so other staged changes stay out of it.
  const std::string how =
      "\n  to remove it for everyone: git rm -q hooks/pre-commit && git commit -m 'Remove the "
      "pondrik hook' -- hooks/pre-commit";
  struct Case {
    UninstallReport report;
    std::string text;
  } cases[] = {
      {{F::Removed, {}, "hooks"}, "removed hooks/pre-commit; unset core.hooksPath"},
      {{F::Removed, {}, std::nullopt}, "removed hooks/pre-commit"},
      {{F::Removed, {}, ".githooks"},
       "removed hooks/pre-commit; left core.hooksPath=.githooks alone"},
      {{F::NotOurs, {}, "hooks"},
       "left hooks/pre-commit alone: it is not pondrik's shim; unset core.hooksPath"},
      {{F::Absent, {}, "hooks"}, "unset core.hooksPath"},
      {{F::Absent, {}, std::nullopt},
       "nothing to undo: no hooks/pre-commit and core.hooksPath is not set"},
      {{F::NotOurs, {}, ".githooks"},
       "nothing to undo: hooks/pre-commit is not pondrik's shim and core.hooksPath is .githooks"},
      {{F::Absent, {}, "Hooks"},
       "nothing to undo: no hooks/pre-commit and core.hooksPath is Hooks"},
      {{F::Committed, {}, "hooks"},
       "left hooks/pre-commit in place: it is committed; unset core.hooksPath" + how},
      {{F::Committed, {}, std::nullopt},
       "nothing to undo: hooks/pre-commit is committed and core.hooksPath is not set" + how},
      {{F::Removed, {"hooks/commit-msg", "hooks/pre-commit.local"}, "hooks", ".husky"},
       "removed hooks/pre-commit; removed the links hooks/commit-msg, hooks/pre-commit.local; set "
       "core.hooksPath back to .husky"},
      {{F::Absent, {"hooks/pre-push"}, std::nullopt}, "removed the links hooks/pre-push"},
  };
  for (const auto& c : cases) EXPECT_EQ(uninstall_text(c.report), c.text);
}

using UninstallHook = InstallHook;

TEST_F(UninstallHook, UndoesOnlyWhatInstallDid) {
  const std::string edited = std::string(HOOK_SHIM) + "exit 0\n";
  // Differs from the shim in one letter and not in length, so comparing sizes would not be enough.
  // The index is size() - 2 because the last byte is the line feed.
  std::string same_size(HOOK_SHIM);
  same_size[same_size.size() - 2] = 'x';  // `exec "$bin" rux`
  struct Case {
    std::string name;
    std::optional<std::string> shim;  // content written to hooks/pre-commit
    std::optional<std::string> hooks_path;
    std::string line;
    bool shim_stays;
    std::string hooks_path_after;
  } cases[] = {
      {"installed", std::string(HOOK_SHIM), "hooks",
       "removed hooks/pre-commit; unset core.hooksPath", false, "<unset>"},
      {"installed by an earlier version", std::string(EARLIER_HOOK_SHIMS[0]), "hooks",
       "removed hooks/pre-commit; unset core.hooksPath", false, "<unset>"},
      {"hooksPath elsewhere", std::string(HOOK_SHIM), ".githooks",
       "removed hooks/pre-commit; left core.hooksPath=.githooks alone", false, ".githooks\n"},
      {"shim edited", edited, "hooks",
       "left hooks/pre-commit alone: it is not pondrik's shim; unset core.hooksPath", true,
       "<unset>"},
      {"shim of the same size", same_size, "hooks",
       "left hooks/pre-commit alone: it is not pondrik's shim; unset core.hooksPath", true,
       "<unset>"},
      {"nothing installed", std::nullopt, std::nullopt,
       "nothing to undo: no hooks/pre-commit and core.hooksPath is not set", false, "<unset>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows share one repository, so each starts by clearing what the previous one left. The
    // result of the git call is ignored because unsetting a key that is not there fails, as it
    // does on the first row.
    fs::remove_all(path("hooks"));
    run_git(root_, {"config", "--local", "--unset-all", "core.hooksPath"});
    if (c.shim) {
      fs::create_directories(path("hooks"));
      // Written directly rather than by install, so the file has no execute bit; the rows that
      // expect removal therefore depend on its content, not its mode.
      std::ofstream(path("hooks/pre-commit"), std::ios::binary) << *c.shim;
    }
    if (c.hooks_path) {
      ASSERT_TRUE(run_git(root_, {"config", "core.hooksPath", *c.hooks_path}));
    }

    std::string printed;
    ASSERT_EQ(uninstall(printed), "");
    EXPECT_EQ(printed, c.line + "\n");
    EXPECT_EQ(fs::exists(path("hooks/pre-commit")), c.shim_stays);
    // A shim that stays must also keep its bytes.
    if (c.shim_stays) {
      EXPECT_EQ(read("hooks/pre-commit"), *c.shim);
    }
    EXPECT_EQ(hooks_path(), c.hooks_path_after);
  }
}

TEST_F(UninstallHook, AfterInstallTheSecondRunHasNothingToUndo) {
  std::string printed;
  ASSERT_EQ(install(printed), "");
  ASSERT_EQ(uninstall(printed), "");
  EXPECT_EQ(printed, "removed hooks/pre-commit; unset core.hooksPath\n");
  ASSERT_EQ(uninstall(printed), "");
  EXPECT_EQ(printed, "nothing to undo: no hooks/pre-commit and core.hooksPath is not set\n");
  // The directory stays behind even though install created it and it is now empty.
  EXPECT_TRUE(fs::is_directory(path("hooks")));
}

TEST_F(UninstallHook, LeavesWhatOnlyLooksLikeTheShim) {
  fs::create_directories(path("elsewhere"));
  std::ofstream(path("elsewhere/pre-commit"), std::ios::binary) << HOOK_SHIM;
  fs::create_directories(path("hooks"));
  // The target holds the exact shim text, so this passes only if the link itself is examined
  // rather than the file it leads to.
  fs::create_symlink(path("elsewhere/pre-commit"), path("hooks/pre-commit"));
  std::string printed;
  ASSERT_EQ(uninstall(printed), "");
  EXPECT_EQ(printed,
            "nothing to undo: hooks/pre-commit is not pondrik's shim and "
            "core.hooksPath is not set\n");
  EXPECT_TRUE(fs::is_symlink(path("hooks/pre-commit")));

  // Removes the link, not its target, to free the name for a directory. That must also be reported
  // as not ours, without an error.
  fs::remove(path("hooks/pre-commit"));
  fs::create_directories(path("hooks/pre-commit"));
  ASSERT_EQ(uninstall(printed), "");
  EXPECT_EQ(printed,
            "nothing to undo: hooks/pre-commit is not pondrik's shim and "
            "core.hooksPath is not set\n");
  EXPECT_TRUE(fs::is_directory(path("hooks/pre-commit")));
}

TEST_F(UninstallHook, AGitConfigFailureIsAnErrorAndPrintsNothing) {
  std::string printed;
  ASSERT_EQ(install(printed), "");
  // Created only after install, which needs to write the same configuration file.
  std::ofstream(path(".git/config.lock")) << "";
  const std::string err = uninstall(printed);
  EXPECT_TRUE(err.starts_with("`git config --local --unset core.hooksPath` failed: ")) << err;
  // printed still held install's line before the call, so "" shows that uninstall itself printed
  // nothing.
  EXPECT_EQ(printed, "");
  fs::remove(path(".git/config.lock"));
  EXPECT_EQ(hooks_path(), "hooks\n");
}

}  // namespace
}  // namespace pondrik
