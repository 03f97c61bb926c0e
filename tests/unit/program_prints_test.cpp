#include "program_prints.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "temp_dir.hpp"

namespace pondrik {
namespace {

TEST(ProgramPrints, KeyPathsAreRelativeToTheRepositoryOnlyBelowIt) {
  const struct {
    const char* root;
    const char* path;
    const char* shown;
  } cases[] = {
      {"/w/app", "/w/app/.venv/bin/flake8", ".venv/bin/flake8"},
      {"/w/app/", "/w/app/.venv/bin/flake8", ".venv/bin/flake8"},
      {"/w/app", "/w/app", "."},
      {"/w/app", "/w/application/bin/x", "/w/application/bin/x"},  // a prefix, not a parent
      {"/w/app", "/usr/bin/python3", "/usr/bin/python3"},
      {"", "/usr/bin/python3", "/usr/bin/python3"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_path(c.root, c.path), c.shown) << c.path;
}

TEST(ProgramPrints, TheMemoReadsBackAndDropsDamagedLines) {
  const std::vector<std::pair<std::string, std::string>> entries{{"1 2 3 4.5 6.7 /a", "3 ab"},
                                                                 {"1 9 3 4.5 6.7 /b", "3 cd"}};
  EXPECT_EQ(parse_program_memo(format_program_memo(entries)), entries);
  EXPECT_TRUE(parse_program_memo("other header\n1 2\t3 ab\n").empty());
  EXPECT_EQ(parse_program_memo("pondrik-programs 1\nno tab\n\tx\ny\t\n1 2\t3 ab\n").size(), 1u);
}

// Two copies of one program in two clones are one program; other bytes of
// the same size are another, even at the same path.
TEST(ProgramPrints, AProgramIsItsBytesAndItsPathInTheRepository) {
  TempDir one{"pondrik-prints"}, two{"pondrik-prints"};
  for (const TempDir* dir : {&one, &two}) {
    std::ofstream(*dir / "tool") << "#!/bin/sh\necho 1\n";
  }
  ProgramPrints a(one.path(), one / "memo"), b(two.path(), two / "memo");
  const auto first = a.identity(one / "tool");
  ASSERT_TRUE(first);
  EXPECT_EQ(first, b.identity(two / "tool"));
  EXPECT_TRUE(first->starts_with("tool 17 ")) << *first;
  EXPECT_EQ(a.of_program(one / "tool", "").size(), 2u);  // and its interpreter
  a.save();
  // A fresh reader takes the fingerprint from the memo, and sees a change.
  ProgramPrints again(one.path(), one / "memo");
  EXPECT_EQ(again.identity(one / "tool"), first);
  std::ofstream(one / "tool", std::ios::trunc) << "#!/bin/sh\necho 2\n";
  const auto changed = again.identity(one / "tool");
  ASSERT_TRUE(changed);
  EXPECT_NE(changed, first);
  EXPECT_FALSE(a.identity(one / "missing"));
}

}  // namespace
}  // namespace pondrik
