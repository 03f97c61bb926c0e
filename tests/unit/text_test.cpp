/*
 * Checks the text helpers on small byte strings: lossy UTF-8 decoding with the matching validity
 * and ASCII tests, splitting into pieces or lines, and trimming of white space.
 */
#include "text.hpp"

#include <gtest/gtest.h>

namespace pondrik {
namespace {

TEST(Text, LossyDecodingReplacesEachInvalidSequence) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},  // truncated sequence: one replacement
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
    // Decoding leaves exactly the valid inputs unchanged, so the same table also gives the
    // expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, SplitKeepsEveryPieceAndSplitEndedDropsTheRestAfterTheLast) {
  using V = std::vector<std::string_view>;
  const struct {
    std::string_view text;
    V pieces, ended;
  } cases[] = {
      {"", V{""}, V{}},
      {":", V{"", ""}, V{""}},
      {"a", V{"a"}, V{"a"}},
      {"a:", V{"a", ""}, V{"a"}},
      {":/bin:", V{"", "/bin", ""}, V{"", "/bin"}},
      {"a::b", V{"a", "", "b"}, V{"a", "", "b"}},
      {"a::", V{"a", "", ""}, V{"a", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split(c.text, ':'), c.pieces) << c.text;
    // Here the separator ends a piece, so only the empty piece after the last one is dropped:
    // `a::` gives `a` and one empty piece, where split gives two. Empty text gives no pieces at
    // all.
    EXPECT_EQ(split_ended(c.text, ':'), c.ended) << c.text;
  }
  // Only the line feed is removed; a carriage return stays with its line.
  EXPECT_EQ(lines_of("one\r\ntwo\n"), (V{"one\r", "two"}));
}

TEST(Text, AsciiIsToldApartAtAnyPosition) {
  // The first and last byte of each eight-byte word, and a short tail.
  for (const std::size_t at : {0u, 7u, 8u, 15u, 16u, 18u}) {
    // Nineteen bytes are two full words and a tail of three.
    std::string text(19, 'a');
    EXPECT_TRUE(is_ascii(text));
    text[at] = '\xC3';
    EXPECT_FALSE(is_ascii(text)) << at;
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    // The lone lead byte becomes a three-byte replacement and its neighbours survive: 18 + 3 = 21.
    EXPECT_EQ(utf8_lossy(text).size(), 21u) << at;
  }
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t/work/app\n"), "/work/app");
  EXPECT_EQ(trim_white_space("\xC2\xA0x y\xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace pondrik
