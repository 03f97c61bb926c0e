/*
 * Checks where the timing log goes and when its rows need a repository tag. A table runs
 * configured paths and home directories through `resolve_log_path`, and a few separate calls cover
 * a linked worktree, whose git directory lies outside its root.
 */
#include "log_location.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace pondrik {
namespace {

const std::optional<std::string> NONE;

TEST(LogLocation, ResolvesTheLogPath) {
  const struct {
    const char* root;
    // Unset and empty differ. An unset log gives the default in the git directory, an empty one
    // the root itself. With no home `~` stays an ordinary name, while an empty home leaves a path
    // relative to the root.
    std::optional<std::string> log, home;
    const char* path;
    // The root's last part, expected when the resolved log lies outside the root. Whole path parts
    // are compared, so `/src/app-old` is not inside `/src/app`.
    std::optional<std::string> tag;
  } cases[] = {
      {"/work/app", NONE, "/home/dev", "/work/app/.git/hook-timings.jsonl", NONE},
      {"/work/app", "~/.cache/hook-timings.jsonl", "/home/dev",
       "/home/dev/.cache/hook-timings.jsonl", "app"},
      {"/work/app", "~", "/home/dev", "/home/dev", "app"},
      {"/work/app", "~/t.jsonl", NONE, "/work/app/~/t.jsonl", NONE},
      {"/work/app", "~user/x", "/home/dev", "/work/app/~user/x", NONE},
      {"/work/app", "~//abs/t.jsonl", "/home/dev", "/abs/t.jsonl", "app"},
      {"/work/app", "~/t.jsonl", "", "/work/app/t.jsonl", NONE},
      {"/work/app", "~/t.jsonl", "/home/dev/", "/home/dev/t.jsonl", "app"},
      {"/work/app", "timings/../t.jsonl", NONE, "/work/app/t.jsonl", NONE},
      {"/work/app", "../shared/t.jsonl", NONE, "/work/shared/t.jsonl", "app"},
      {"/work/app", "/srv/t/./a//b.jsonl", NONE, "/srv/t/a/b.jsonl", "app"},
      {"/src/app", "/src/app-old/t.jsonl", NONE, "/src/app-old/t.jsonl", "app"},
      {"/src/app", "/src/app/../app/x/t.jsonl", NONE, "/src/app/x/t.jsonl", NONE},
      {"/work/app", "/../../x", NONE, "/../../x", "app"},
      {"/work/app", "", NONE, "/work/app", NONE},
      {"/", "/var/t.jsonl", NONE, "/var/t.jsonl", NONE},
      {"/work/caf\xE9", "/t.jsonl", NONE, "/t.jsonl", "caf\xEF\xBF\xBD"},
  };
  // A linked worktree: the default log is the clone's, a relative one the
  // worktree's; both belong to the repository, so neither row carries a tag.
  const LogLocation shared = resolve_log_path("/work/wt", "/work/app/.git", NONE, NONE);
  EXPECT_EQ(shared.path, "/work/app/.git/hook-timings.jsonl");
  EXPECT_EQ(shared.repo_tag, NONE);
  const LogLocation own = resolve_log_path("/work/wt", "/work/app/.git", "t.jsonl", NONE);
  EXPECT_EQ(own.path, "/work/wt/t.jsonl");
  EXPECT_EQ(own.repo_tag, NONE);
  // The clone's working tree is outside this worktree, so sharing its git directory does not spare
  // the tag.
  EXPECT_EQ(resolve_log_path("/work/wt", "/work/app/.git", "/work/app/x.jsonl", NONE).repo_tag,
            "wt");
  for (const auto& c : cases) {
    const LogLocation location =
        resolve_log_path(c.root, std::string(c.root) + "/.git", c.log, c.home);
    EXPECT_EQ(location.path, c.path) << c.root << " " << c.log.value_or("(none)");
    EXPECT_EQ(location.repo_tag, c.tag) << c.root << " " << c.log.value_or("(none)");
  }
}

}  // namespace
}  // namespace pondrik
