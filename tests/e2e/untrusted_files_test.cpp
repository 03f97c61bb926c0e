// What a repository may hold that is not what pondrik expects: a FIFO or a
// device where a file should be, a log that ends in a torn row, a `git` file at
// its root. None of it may hang pondrik, lose a row or run the repository's code.

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "harness.hpp"

using harness::RunOptions;
using harness::RunResult;
using harness::Scratch;

namespace {

// A hang shows as exit 124 instead of stalling the suite.
RunResult bounded(std::vector<std::string> args, const Scratch& repo,
                  std::map<std::string, std::optional<std::string>> env = {}) {
  args.insert(args.begin(), {"timeout", "60", harness::bin()});
  return harness::run(args, {.cwd = repo.path(), .env = std::move(env)});
}

class Repo : public Scratch {
 public:
  Repo() {
    git_init();
    make_venv();
  }
  void stage(const std::string& rel, const std::string& content) {
    write(rel, content);
    git({"add", "--", rel});
  }
};

TEST(UntrustedFiles, AConfigurationFileThatIsNotAFileIsAClearError) {
  struct Case {
    std::string what;
    std::string file;  // relative to the repository
    std::function<void(const Repo&)> make;
  };
  const Case cases[] = {
      {"a FIFO pyproject.toml", "pyproject.toml",
       [](const Repo& r) { ASSERT_EQ(::mkfifo((r / "pyproject.toml").c_str(), 0644), 0); }},
      {"a FIFO overlay", ".git/hooks.local.toml",
       [](const Repo& r) { ASSERT_EQ(::mkfifo((r / ".git/hooks.local.toml").c_str(), 0644), 0); }},
      {"pyproject.toml -> /dev/zero", "pyproject.toml",
       [](const Repo& r) { std::filesystem::create_symlink("/dev/zero", r / "pyproject.toml"); }},
  };
  for (const auto& c : cases) {
    Repo repo;
    c.make(repo);
    repo.stage("a.py", "x = 1\n");
    const std::string expected =
        "pondrik: cannot read " + (repo / c.file) + ": not a regular file\n";
    for (const char* command : {"run", "stats"}) {
      const auto r = bounded({command}, repo);
      EXPECT_EQ(r.exit, 2) << c.what << " " << command;
      EXPECT_EQ(r.err, expected) << c.what << " " << command;
    }
  }
}

TEST(UntrustedFiles, ALogThatIsNotAFileCostsTheWarningOnly) {
  Repo repo;
  repo.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = []\nlog = \"t.fifo\"\n");
  ASSERT_EQ(::mkfifo((repo / "t.fifo").c_str(), 0644), 0);
  repo.stage("a.py", "x = 1\n");
  const auto run = bounded({"run"}, repo);
  EXPECT_EQ(run.exit, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("pre-commit ok ")) << run.out;
  EXPECT_TRUE(run.err.starts_with("pondrik: could not write the timing log: ")) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1);

  const auto stats = bounded({"stats"}, repo);
  EXPECT_EQ(stats.exit, 2);
  EXPECT_EQ(stats.err, "pondrik: cannot read " + (repo / "t.fifo") + ": not a regular file\n");

  repo.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = []\nlog = \"/dev/zero\"\n");
  const auto device = bounded({"run"}, repo);
  EXPECT_EQ(device.exit, 0);
  EXPECT_EQ(device.err,
            "pondrik: could not write the timing log: cannot write to /dev/zero: not a regular "
            "file\n");
}

// A full disk can leave part of a row without its line feed. The next row
// must start on a line of its own, through a real commit.
TEST(UntrustedFiles, ARowAfterATornOneStartsOnItsOwnLine) {
  Repo repo;
  repo.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = []\n");
  ASSERT_EQ(harness::pondrik({"install"}, {.cwd = repo.path()}).exit, 0);
  repo.write(".venv/bin/pondrik", "#!/bin/sh\nexec " + harness::bin() + " \"$@\"\n", 0755);
  const std::string torn = "{\"ts\":\"2099-01-01T00:00:00Z\",\"head\":\"abc\",\"fi";
  repo.write(".git/hook-timings.jsonl", torn);

  repo.stage("a.py", "x = 1\n");
  const auto commit = harness::run({"git", "commit", "-qm", "one"}, {.cwd = repo.path()});
  ASSERT_EQ(commit.exit, 0) << commit.err;
  EXPECT_EQ(repo.git({"log", "--format=%s"}), "one\n");

  const std::string log = repo.read(".git/hook-timings.jsonl");
  ASSERT_TRUE(log.starts_with(torn + "\n{\"ts\":")) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);
  const auto stats = harness::pondrik({"stats", "--json"}, {.cwd = repo.path()});
  EXPECT_EQ(stats.exit, 0) << stats.err;
  EXPECT_NE(stats.out.find("\"runs\": 1,"), std::string::npos) << stats.out;
}

// A freshly cloned repository may hold a file named `git`; an empty or
// relative PATH entry must not make pondrik run it.
TEST(UntrustedFiles, GitIsNeverTakenFromARelativePathEntry) {
  Repo repo;
  repo.write("git", "#!/bin/sh\ntouch \"$(dirname \"$0\")/RAN\"\nexit 1\n", 0755);
  repo.write("pyproject.toml", "[tool.pondrik]\nfix = []\ncheck = []\n");
  repo.git({"add", "git", "pyproject.toml"});
  repo.git({"commit", "-qm", "a git file"});
  repo.stage("a.py", "x = 1\n");
  const std::string path = std::getenv("PATH");
  for (const std::string& entries : {":" + path, ".:" + path, path + ":"}) {
    for (const char* command : {"run", "stats"}) {
      const auto r = bounded({command}, repo, {{"PATH", entries}});
      EXPECT_EQ(r.exit, 0) << command << " with PATH=" << entries << ": " << r.err;
      EXPECT_FALSE(repo.exists("RAN")) << command << " with PATH=" << entries;
    }
  }
}

}  // namespace
