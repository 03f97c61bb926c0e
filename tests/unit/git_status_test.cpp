// Reading `git status --porcelain=v2 -z` and naming files in one line.

#include <gtest/gtest.h>

#include "git.hpp"

namespace pondrik {
namespace {

std::string records(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& r : list) out += r + '\0';
  return out;
}

const std::string H = "1111111111111111111111111111111111111111";
const std::string I = "2222222222222222222222222222222222222222";

TEST(GitStatus, OnlyStagedPythonRegularFilesAreListed) {
  const std::string text = records({
      "1 M. N... 100644 100644 100644 " + H + " " + I + " staged.py",
      "1 MM N... 100644 100644 100644 " + H + " " + I + " both.pyi",
      "1 .M N... 100644 100644 100644 " + H + " " + I + " unstaged.py",
      "1 A. N... 000000 100755 100755 " + H + " " + I + " dir/with space.py",
      "1 .A N... 000000 000000 100644 " + H + " " + H + " intent.py",
      "1 A. N... 000000 120000 120000 " + H + " " + I + " link.py",
      "1 M. SC.. 160000 160000 160000 " + H + " " + I + " sub.py",
      "1 D. N... 100644 000000 000000 " + H + " " + H + " deleted.py",
      "1 AD N... 000000 100644 000000 " + H + " " + I + " moved away.py",
      "2 R. N... 100644 100644 100644 " + H + " " + I + " R100 new.py",
      "old.py",
      "1 M. N... 100644 100644 100644 " + H + " " + I + " notes.txt",
      "u UU N... 100644 100644 100644 100644 " + H + " " + H + " " + H + " conflict.py",
  });
  const auto files = parse_staged_status(text);
  std::vector<std::string> paths;
  std::vector<bool> unstaged;
  for (const auto& f : files) {
    paths.push_back(f.path);
    unstaged.push_back(f.unstaged);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"staged.py", "both.pyi", "dir/with space.py",
                                             "moved away.py", "new.py"}));
  EXPECT_EQ(unstaged, (std::vector<bool>{false, true, false, true, false}));
  ASSERT_FALSE(files.empty());
  EXPECT_EQ(files[0].mode, "100644");
  EXPECT_EQ(files[0].object, I);
  EXPECT_TRUE(parse_staged_status("").empty());
}

}  // namespace
}  // namespace pondrik
