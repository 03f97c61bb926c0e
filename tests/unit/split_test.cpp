/*
 * Feeds whole command lines to split_command and compares either the words it returns or the
 * message it fails with. Three tables divide the work: lines that split, the characters that count
 * as white space, and lines that are refused. The cases show a splitter that knows quotes but
 * expands nothing: variables, globs and redirections come back as plain text.
 */
#include "split.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pondrik {
namespace {

using Words = std::vector<std::string>;

// Quotes group text without ending a word, so a"b c"d is the single word ab cd, and an empty pair
// still yields an empty word. A backslash is an ordinary character, inside quotes and out.
TEST(SplitCommand, SplitsIntoWords) {
  struct Case {
    std::string line;
    Words words;
  } cases[] = {
      {"ruff check --quiet --", {"ruff", "check", "--quiet", "--"}},
      {"  ruff\t\tcheck \n", {"ruff", "check"}},
      {"x", {"x"}},
      {"tool ''", {"tool", ""}},
      {"''", {""}},
      {"\"\" \"\"", {"", ""}},
      {"echo 'a\"b'", {"echo", "a\"b"}},
      {"a\"b c\"d", {"ab cd"}},
      {"--opt=\"a b\"c", {"--opt=a bc"}},
      {"'a'\"b\"c", {"abc"}},
      {"printf \"%s\\n\"", {"printf", "%s\\n"}},  // no escape character
      {"a\\ b", {"a\\", "b"}},
      {"'it\\'", {"it\\"}},
      {"cmd &", {"cmd", "&"}},
      {"a & & b", {"a", "&", "&", "b"}},
      {"echo $HOME ~ *.py > out < in `x` (y)",
       {"echo", "$HOME", "~", "*.py", ">", "out", "<", "in", "`x`", "(y)"}},
      {"my\" \"tool check", {"my tool", "check"}},
      {"caf\xC3\xA9 \xE2\x80\x8B", {"caf\xC3\xA9", "\xE2\x80\x8B"}},  // U+200B is not white space
  };
  // The assertion comes first because a failed split has no words to dereference.
  for (const auto& c : cases) {
    auto words = split_command(c.line);
    ASSERT_TRUE(words) << c.line << ": " << words.error().render();
    EXPECT_EQ(*words, c.words) << c.line;
  }
}

TEST(SplitCommand, SeparatesAtExactlyTheWhiteSpaceSet) {
  const char* white[] = {"\t",           "\n",           "\v",           "\f", "\r", " ",
                         "\xC2\x85",                                      // U+0085
                         "\xC2\xA0",                                      // U+00A0
                         "\xE1\x9A\x80",                                  // U+1680
                         "\xE2\x80\x80", "\xE2\x80\x85", "\xE2\x80\x8A",  // U+2000, U+2005, U+200A
                         "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",  // U+2028, U+2029, U+202F
                         "\xE2\x81\x9F",                                  // U+205F
                         "\xE3\x80\x80"};                                 // U+3000
  // The same separator splits when bare and is kept as text between quotes.
  for (const char* ws : white) {
    const std::string sep = ws;
    EXPECT_EQ(split_command("a" + sep + "b"), (Words{"a", "b"})) << sep;
    EXPECT_EQ(split_command("'a" + sep + "b'"), (Words{"a" + sep + "b"})) << sep;
  }
  // Near misses: U+200B differs from the separator U+200A only in its last byte, so a test on the
  // leading bytes alone would split here.
  const char* not_white[] = {
      "\x1F",         "\xC2\xAD",     "\xE1\xA0\x8E",   // U+00AD, U+180E
      "\xE2\x80\x8B", "\xE2\x81\xA0", "\xEF\xBB\xBF"};  // U+200B, U+2060, U+FEFF
  for (const char* other : not_white) {
    const std::string s = std::string("a") + other + "b";
    EXPECT_EQ(split_command(s), (Words{s})) << s;
  }
}

TEST(SplitCommand, RefusesShellOperatorsFirstThenQuotesThenEmptiness) {
  const auto refusal = [](const char* op) {
    return std::string("`") + op +
           "` needs a shell, and pondrik runs commands directly; split it into separate entries "
           "or wrap it in a script";
  };
  struct Case {
    std::string line;
    std::string error;
  } cases[] = {
      {"ruff check | tee out", refusal("|")},
      {"python -c 'print(1); print(2)'", refusal(";")},  // quotes do not protect
      {"a && b | c", refusal("|")},
      {"a;b&&c", refusal(";")},
      {"a&&b", refusal("&&")},
      {"a||b", refusal("|")},
      {"|", refusal("|")},
      {";", refusal(";")},
      {"'a && b", refusal("&&")},  // refused before the open quote is seen
      {"x 'open", "unbalanced quote"},
      {"\"", "unbalanced quote"},
      {"a'b\"", "unbalanced quote"},
      {"", "the command is empty"},
      {" \t\n\xC2\xA0\xE3\x80\x80", "the command is empty"},
  };
  // Position does not choose the operator that is reported: in `a && b | c` the pipe is named
  // although && stands earlier. A lone & is no operator here; the first test gets it back as a
  // word.
  for (const auto& c : cases) {
    auto words = split_command(c.line);
    ASSERT_FALSE(words) << c.line;
    EXPECT_EQ(words.error().message, c.error) << c.line;
    EXPECT_TRUE(words.error().causes.empty()) << c.line;
  }
}

}  // namespace
}  // namespace pondrik
