// `pondrik stats` through the binary: where it finds the log, what it prints,
// and how it fails.

#include <gtest/gtest.h>

#include <ctime>

#include "harness.hpp"

using harness::Scratch;

namespace {

// Formats in UTC through gmtime, which is what makes the literal Z suffix true; the 20 characters
// and terminator fit the buffer.
std::string stamp(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// One log line with a single lint step taking half the total, rounded down: 300 gives 150, 5 gives
// 2. repo_field is pasted in raw, so it must bring its own leading comma. The closing newline lets
// rows be joined with +.
std::string row(std::time_t t, int total, const std::string& repo_field = "") {
  return "{\"ts\":\"" + stamp(t) + "\"" + repo_field +
         ",\"head\":\"abc\",\"files\":1,\"total_ms\":" + std::to_string(total) +
         ",\"venv_auto_activated\":false,\"steps\":[{\"name\":\"lint\",\"phase\":\"fix\",\"ms\":" +
         std::to_string(total / 2) + ",\"exit\":0}]}\n";
}

harness::RunResult stats(const Scratch& dir, std::vector<std::string> args,
                         harness::RunOptions options = {}) {
  // The root and subcommand go ahead of the test's own flags. args is a copy, so the case table
  // stays unchanged.
  args.insert(args.begin(), {"--root", dir.path(), "stats"});
  return harness::pondrik(args, options);
}

// A missing log counts as an empty one: exit 0 and nothing on stderr, in text and JSON alike.
TEST(StatsCommand, NoLogMeansNoRuns) {
  Scratch dir;
  dir.git_init();
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{}, "no runs in the last 30 days\n"},
      {{"--repo", "app", "--days", "1"}, "no runs for app in the last 1 days\n"},
      {{"--json"},
       "{\n  \"days\": 30,\n  \"runs\": 0,\n  \"total\": {\n    \"n\": 0,\n    \"p50\": 0,\n"
       "    \"p95\": 0,\n    \"max\": 0\n  },\n  \"steps\": []\n}\n"},
  };
  for (const auto& c : cases) {
    const auto r = stats(dir, c.args);
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(StatsCommand, SummarisesTheWindowOfTheDefaultLog) {
  Scratch dir;
  dir.git_init();
  const std::time_t now = std::time(nullptr);
  // Only the 100 and 300 rows count: the first is 40 days old, outside the 30-day default, and the
  // two malformed lines are skipped without an error. With two values p50 is the lower and p95 the
  // higher.
  dir.write(".git/hook-timings.jsonl", row(now - 40 * 86400, 9000) + "garbage\n" +
                                           row(now - 60, 100) + row(now - 3600, 300) +
                                           "{\"ts\":\"not-a-date\"}\n");
  const auto r = stats(dir, {});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "step       n  p50  p95  max\n"
            "lint       2   50  150  150\n"
            "\n"
            "total run  2  100  300  300\n");
}

TEST(StatsCommand, FollowsTheConfiguredLogAndItsRepositoryTag) {
  Scratch dir;
  dir.git_init();
  dir.write("pyproject.toml", "[tool.pondrik]\nlog = \"~/pooled/t.jsonl\"\n");
  const std::time_t now = std::time(nullptr);
  // A pooled log may hold rows another program wrote, in its own JSON layout.
  const std::string foreign = "{\"repo\": \"app\", \"steps\": [], \"ts\": \"" + stamp(now) +
                              "\", \"head\": \"\", \"files\": 0, \"total_ms\": 80, "
                              "\"venv_auto_activated\": false}\n";
  dir.write("home/pooled/t.jsonl", row(now, 10, ",\"repo\":\"app\"") +
                                       row(now, 20, ",\"repo\":\"apps\"") + row(now, 40) + foreign);
  // The ~ in the configured log path resolves through HOME, so the child must see the scratch
  // home.
  const harness::RunOptions home{.env = {{"HOME", dir / "home"}}};
  const auto all = stats(dir, {"--json"}, home);
  EXPECT_EQ(all.exit, 0) << all.err;
  EXPECT_NE(all.out.find("\"runs\": 4,"), std::string::npos) << all.out;

  // The tag must match whole: "apps" and the untagged row drop out, leaving totals 10 and 80. The
  // foreign row has no steps, so lint counts one run.
  const auto app = stats(dir, {"--repo", "app"}, home);
  EXPECT_EQ(app.exit, 0) << app.err;
  EXPECT_EQ(app.out,
            "step       n  p50  p95  max\n"
            "lint       1    5    5    5\n"
            "\n"
            "total run  2   10   80   80\n");
}

TEST(StatsCommand, AnUnreadableLogEndsWithStatusTwo) {
  Scratch dir;
  dir.git_init();
  // The lone E9 byte is not valid UTF-8. Unlike a malformed line, it fails the whole read, and the
  // good row before it prints nothing.
  dir.write(".git/hook-timings.jsonl", row(std::time(nullptr), 5) + "caf\xE9\n");
  const auto r = stats(dir, {});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.out, "");
  // rfind from position 0 tests for a prefix, leaving the reason after the path open.
  EXPECT_EQ(r.err.rfind("pondrik: cannot read " + dir.path() + "/.git/hook-timings.jsonl: ", 0), 0u)
      << r.err;
}

}  // namespace
