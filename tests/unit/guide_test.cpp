#include "guide.hpp"
#include "venv.hpp"

#include "temp_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace pondrik {
namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.created());
    dir_ = tmp_.path();
  }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  void write(const std::string& rel, const std::string& content) const {
    fs::create_directories(fs::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << content;
  }

  TempDir tmp_{"pondrik-guide"};
  std::string dir_;
};

TEST(GuideTexts, HaveTheirPublishedShape) {
  struct Case {
    Topic topic;
    std::string_view name;
    std::size_t bytes, lines;
  } cases[] = {
      {Topic::Setup, "setup", 3074, 69},
      {Topic::Triage, "triage", 2122, 43},
      {Topic::Tune, "tune", 6357, 98},
  };
  for (const auto& c : cases) {
    const std::string_view text = guide_text(c.topic);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(topic_name(c.topic), c.name);
    EXPECT_EQ(text.size(), c.bytes);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), c.lines);
    for (const char ch : text) {
      ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << int(ch);
    }
    EXPECT_EQ(text.find(" \n"), std::string_view::npos);
    // Ends with an empty line, a "next:" line and the final line feed.
    const std::size_t last = text.rfind('\n', text.size() - 2);
    ASSERT_NE(last, std::string_view::npos);
    EXPECT_TRUE(text.substr(last + 1).starts_with("next: ")) << text.substr(last + 1);
    EXPECT_EQ(text.substr(last - 1, 2), "\n\n");
  }
  EXPECT_TRUE(GUIDE_SETUP.starts_with("# Setup pondrik in this repository\n\n"));
  EXPECT_TRUE(GUIDE_TRIAGE.ends_with("\n\nnext: run `pondrik run`\n"));
  EXPECT_TRUE(GUIDE_TUNE.ends_with("\n\nnext: run `pondrik stats`\n"));
  for (const char* key :
       {"`cache`", "`cache_inputs`", "`reads`", "`PONDRIK_CACHE=0`", "--no-cache"}) {
    EXPECT_NE(GUIDE_TUNE.find(key), std::string_view::npos) << key;
  }
}

using MentionsProgram = ScratchDir;

TEST_F(MentionsProgram, CountsOnlyTextBeforeTheFirstHash) {
  struct Case {
    std::string content;
    bool mentions;
  } cases[] = {
      {"#!/bin/sh\nexec pondrik run\n", true},
      {"[ -x \"$root/.venv/bin/pondrik\" ] && exec x", true},
      {"exec pondrik run", true},  // no final line feed
      {"exec pondrik run\r\n", true},
      {"run # then pondrik\r\n", false},
      {"#!/usr/bin/env pondrik\n", false},
      {"#!/bin/sh\n# pondrik run\nexec ruff check\n", false},
      {"  # pondrik\n", false},
      {"exec Pondrik run\n", false},
      {"exec pond#rik run\n", false},
      {"exec pond\nrik\n", false},
      {"", false},
      {"exec pondrik run\n\xff\n", false},  // not UTF-8 as a whole
  };
  for (const auto& c : cases) {
    write("f", c.content);
    EXPECT_EQ(mentions_program(path("f")), c.mentions) << c.content;
  }
}

TEST_F(MentionsProgram, UnreadableFilesDoNotMention) {
  EXPECT_FALSE(mentions_program(path("missing")));
  fs::create_directory(path("dir"));
  EXPECT_FALSE(mentions_program(path("dir")));
  // A FIFO nobody writes to must not hang the command.
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(mentions_program(path("fifo")));
  if (::geteuid() != 0) {
    write("locked", "exec pondrik run\n");
    fs::permissions(path("locked"), fs::perms::none);
    EXPECT_FALSE(mentions_program(path("locked")));
  }
}

using DetectWiring = ScratchDir;

constexpr const char* SHIM = "#!/bin/sh\nexec pondrik run\n";
constexpr const char* COMMENT_ONLY = "#!/bin/sh\n# installed by pondrik\nexit 0\n";
constexpr const char* PYPROJECT = "[project]\nname = \"app\"\n\n[tool.pondrik]\n";

TEST_F(DetectWiring, FirstSourceThatHoldsWinsInItsOrder) {
  using W = WiringSource;
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<WiringSource> expected;
  } cases[] = {
      {{}, std::nullopt},
      {{{"hooks/pre-commit", SHIM}}, W::CommittedShim},
      {{{".git/hooks/pre-commit", SHIM}}, W::ClassicHook},
      {{{"pyproject.toml", PYPROJECT}}, W::RepoConfig},
      {{{".git/hooks.local.toml", ""}}, W::PersonalOverlay},
      {{{".git/hooks.local.toml", "not [ toml"}}, W::PersonalOverlay},
      {{{"hooks/pre-commit", SHIM},
        {".git/hooks/pre-commit", SHIM},
        {"pyproject.toml", PYPROJECT},
        {".git/hooks.local.toml", ""}},
       W::CommittedShim},
      {{{".git/hooks/pre-commit", SHIM}, {"pyproject.toml", PYPROJECT}}, W::ClassicHook},
      {{{"pyproject.toml", PYPROJECT}, {".git/hooks.local.toml", ""}}, W::RepoConfig},
      // A mention in a comment only leaves the decision to the later checks.
      {{{"hooks/pre-commit", COMMENT_ONLY}, {"pyproject.toml", PYPROJECT}}, W::RepoConfig},
      {{{"hooks/pre-commit", COMMENT_ONLY}, {".git/hooks/pre-commit", COMMENT_ONLY}}, std::nullopt},
      {{{"pyproject.toml", "[tool.other]\nx = 1\n"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& [rel, content] : cases[i].files) write(rel, content);
    EXPECT_EQ(detect_wiring(dir_), cases[i].expected) << "case " << i;
  }
}

// A linked worktree (relative gitdir, commondir) and a submodule (absolute
// gitdir, no commondir): `.git` is a file and the hooks and overlay live in the
// directory it leads to.
TEST_F(DetectWiring, FollowsAGitdirFile) {
  write("main/.git/worktrees/wt/commondir", "../..\n");
  write("wt/.git", "gitdir: ../main/.git/worktrees/wt\n");
  EXPECT_EQ(detect_wiring(path("wt")), std::nullopt);
  write("main/.git/hooks.local.toml", "");
  EXPECT_EQ(detect_wiring(path("wt")), WiringSource::PersonalOverlay);
  write("main/.git/hooks/pre-commit", SHIM);
  EXPECT_EQ(detect_wiring(path("wt")), WiringSource::ClassicHook);

  write("super/.git/modules/sub/hooks/pre-commit", SHIM);
  write("super/sub/.git", "gitdir: " + path("super/.git/modules/sub") + "\r\n");
  EXPECT_EQ(detect_wiring(path("super/sub")), WiringSource::ClassicHook);
  EXPECT_EQ(common_git_dir(path("super")), path("super/.git"));
}

TEST_F(DetectWiring, FindsThePondrikTableHoweverWritten) {
  struct Case {
    std::string toml;
    bool holds;
  } cases[] = {
      {"[tool.pondrik]\n", true},
      {"[tool.pondrik]\nfix = []\ncheck = [\"ruff check\"]\n", true},
      {"tool.pondrik.log = \"x.jsonl\"\n", true},
      {"tool = { pondrik = {} }\n", true},
      {"[tool]\npondrik = { log = \"x\" }\n", true},
      {"[tool.pondrik.nested]\n", true},
      {"", false},
      {"[tool]\n", false},
      {"[tool.other]\n", false},
      {"tool = 1\n", false},
      {"[tool]\npondrik = \"yes\"\n", false},
      {"[[tool.pondrik]]\n", false},  // an array of tables, not a table
      {"[tool.pondrik]\nlog = \n", false},
      {"[tool.pondrik]\nlog = \"x\"\n\n[other\n", false},
      {"[tool.pondrik]\n# caf\xe9\n", false},  // not UTF-8
      {"[Tool.Pondrik]\n", false},
  };
  for (const auto& c : cases) {
    write("pyproject.toml", c.toml);
    EXPECT_EQ(detect_wiring(dir_) == WiringSource::RepoConfig, c.holds) << c.toml;
  }
  fs::remove(path("pyproject.toml"));
  fs::create_directory(path("pyproject.toml"));
  EXPECT_EQ(detect_wiring(dir_), std::nullopt);
}

TEST_F(DetectWiring, OverlayCountsOnlyAsARegularFile) {
  fs::create_directories(path(".git/hooks.local.toml"));
  EXPECT_EQ(detect_wiring(dir_), std::nullopt);
  fs::remove(path(".git/hooks.local.toml"));

  fs::create_symlink(path("missing"), path(".git/hooks.local.toml"));
  EXPECT_EQ(detect_wiring(dir_), std::nullopt);
  write("overlay.toml", "");
  fs::remove(path(".git/hooks.local.toml"));
  fs::create_symlink(path("overlay.toml"), path(".git/hooks.local.toml"));
  EXPECT_EQ(detect_wiring(dir_), WiringSource::PersonalOverlay);
}

TEST_F(DetectWiring, LooksAtTheDirectoryAloneNeverItsParents) {
  write("hooks/pre-commit", SHIM);
  write("pyproject.toml", PYPROJECT);
  write(".git/hooks.local.toml", "");
  fs::create_directories(path("sub/pkg"));
  EXPECT_EQ(detect_wiring(path("sub")), std::nullopt);
  EXPECT_EQ(detect_wiring(path("sub/pkg")), std::nullopt);
  EXPECT_EQ(detect_wiring(path("missing")), std::nullopt);
}

using PrintGuide = ScratchDir;

std::string print(const std::string& dir, std::optional<Topic> topic) {
  Output out(-1);  // the text fits the buffer, so nothing reaches the descriptor
  auto r = print_guide(dir, topic, out);
  EXPECT_TRUE(r) << r.error().render();
  return std::string(out.pending());
}

TEST_F(PrintGuide, AGivenTopicLooksAtNoFile) {
  write("hooks/pre-commit", SHIM);
  for (const Topic t : {Topic::Setup, Topic::Triage, Topic::Tune}) {
    const std::string expected =
        "# pondrik guide: " + std::string(topic_name(t)) + "\n\n" + std::string(guide_text(t));
    EXPECT_EQ(print(dir_, t), expected);
    EXPECT_EQ(print(path("does/not/exist"), t), expected);
  }
}

TEST_F(PrintGuide, PicksTheTopicAndSaysWhy) {
  EXPECT_EQ(print(dir_, std::nullopt),
            "# pondrik guide: not configured here -> setup\n\n" + std::string(GUIDE_SETUP));

  struct Case {
    std::string rel, content, label;
  } cases[] = {
      {".git/hooks.local.toml", "", ".git/hooks.local.toml"},
      {"pyproject.toml", PYPROJECT, "pyproject.toml [tool.pondrik]"},
      {".git/hooks/pre-commit", SHIM, ".git/hooks/pre-commit"},
      {"hooks/pre-commit", SHIM, "hooks/pre-commit"},
  };
  // Each added source comes earlier in the order, so its label takes over.
  for (const auto& c : cases) {
    write(c.rel, c.content);
    EXPECT_EQ(print(dir_, std::nullopt), "# pondrik guide: configured via " + c.label +
                                             " -> triage\n\n" + std::string(GUIDE_TRIAGE));
  }
}

TEST_F(PrintGuide, AFailedWriteSaysItCouldNotWriteToStdout) {
  Output out(-1);
  ASSERT_TRUE(out.write(std::string(Output::CAPACITY - 100, 'x')));
  auto r = print_guide(dir_, Topic::Tune, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().render(), "cannot write to stdout: Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace pondrik
