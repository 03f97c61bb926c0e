#include "glob.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pondrik {
namespace {

TEST(Glob, MatchesPathsLikeAGitignoreLine) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  } cases[] = {
      // No slash: a name at any depth, file or directory.
      {"*_pb2.py", "api_pb2.py", true},
      {"*_pb2.py", "pkg/deep/api_pb2.py", true},
      {"*_pb2.py", "pkg/api_pb2.pyi", false},
      {"migrations", "app/migrations/0001.py", true},
      {"migrations", "app/migrations.py", false},
      {"conftest.py", "conftest.py", true},
      // `*` and `?` stop at a slash.
      {"src/*.py", "src/a.py", true},
      {"src/*.py", "src/sub/a.py", false},
      {"src/?.py", "src/a.py", true},
      {"src/?.py", "src/ab.py", false},
      {"a?b.py", "a/b.py", false},
      {"*", "any/thing.py", true},
      // A slash anchors at the root; a leading one only anchors.
      {"src/a.py", "src/a.py", true},
      {"src/a.py", "lib/src/a.py", false},
      {"/setup.py", "setup.py", true},
      {"/setup.py", "pkg/setup.py", false},
      // `**` as a whole part: any number of directories, none included.
      {"tests/fixtures/**", "tests/fixtures/a.py", true},
      {"tests/fixtures/**", "tests/fixtures/x/y/z.py", true},
      {"tests/fixtures/**", "tests/fixtures.py", false},
      {"tests/fixtures/**", "src/tests/fixtures/a.py", false},
      {"**/gen/*.py", "gen/a.py", true},
      {"**/gen/*.py", "x/y/gen/a.py", true},
      {"**/gen/*.py", "x/gen/sub/a.py", false},
      {"a/**/b.py", "a/b.py", true},
      {"a/**/b.py", "a/x/y/b.py", true},
      {"a/**/b.py", "a/x/y/c.py", false},
      {"a/**/**/b.py", "a/b.py", true},
      {"**/*.pyi", "stubs/x.pyi", true},
      {"**", "a/b.py", true},
      {"x**y.py", "xay.py", true},  // inside a part, `**` is `*`
      {"x**y.py", "xa/y.py", false},
      // A directory named by the pattern covers everything below it.
      {"tests/fixtures", "tests/fixtures/a.py", true},
      {"tests/fix*", "tests/fixtures/deep/a.py", true},
      {"build/", "build/a.py", true},
      {"build/", "pkg/build/a.py", true},
      {"build/", "build", false},  // a trailing slash names directories only
      {"src/a.py/", "src/a.py", false},
      // Classes and escapes.
      {"test_[ab].py", "test_a.py", true},
      {"test_[ab].py", "test_c.py", false},
      {"test_[a-c].py", "test_b.py", true},
      {"test_[!a-c].py", "test_b.py", false},
      {"test_[^a-c].py", "test_d.py", true},
      {"[]x].py", "].py", true},
      {"[a-].py", "-.py", true},
      {"[ab", "[ab", true},  // an unclosed class is a literal bracket
      {"src/[!x]", "src/y/a.py", true},
      {"\\*.py", "*.py", true},
      {"\\*.py", "a.py", false},
      // Backtracking: the first star must give characters back.
      {"*a*b*.py", "xaybzab.py", true},
      {"*a*b*.py", "xaybz.pyb", false},
      {"", "a.py", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_matches(c.pattern, c.path), c.matches)
        << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(Glob, ExcludedWhenAnyPatternMatches) {
  const std::vector<std::string> patterns{"tests/fixtures/**", "*_pb2.py"};
  EXPECT_TRUE(is_excluded(patterns, "tests/fixtures/bad.py"));
  EXPECT_TRUE(is_excluded(patterns, "pkg/api_pb2.py"));
  EXPECT_FALSE(is_excluded(patterns, "pkg/api.py"));
  EXPECT_FALSE(is_excluded({}, "pkg/api.py"));
}

}  // namespace
}  // namespace pondrik
