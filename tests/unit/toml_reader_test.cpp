/*
 * Checks that TOML text always ends in a value or a one-line error, and that nesting is bounded
 * before it can exhaust the stack. Each text in the first test goes through parse_toml and then
 * through the callers built for real input: parse_pyproject, parse_overlay, and load_config on a
 * file written to disk, which must all agree on validity. The depth tests call find_too_deep
 * directly for positions, then parse_toml for the message made from one. Large inputs are built
 * with repeat, so expected columns are arithmetic on piece lengths and MAX_TOML_DEPTH.
 */
#include "toml_reader.hpp"

#include "config.hpp"
#include "guide.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

namespace pondrik {
namespace {

// The separator goes between pieces only, so repeat("k", 3, ".") is "k.k.k" and n one-letter parts
// take 2n - 1 characters. Zero times gives an empty string.
std::string repeat(std::string_view piece, std::size_t times, std::string_view sep = "") {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) {
    if (i) out += sep;
    out += piece;
  }
  return out;
}

// Inputs that once aborted the library (its assertions, a code point it thought
// unreachable, a stack overflow on deep keys): each ends in a value or in one
// line of error, through every way pondrik reads TOML.
TEST(TomlReader, InputsThatCrashedTheLibraryEndInAValueOrAnError) {
  const std::string deep_key = repeat("a", 140000, ".") + " = 1\n";
  const std::string deep_header = "[" + repeat("a", 140000, ".") + "]\n";
  struct Case {
    std::string name;
    std::string text;
    bool valid;
  } cases[] = {
      {"table header of one slash", "[/", false},
      {"array closed by a brace", "a=[}", false},
      {"date-time cut after T", "g=1979-05-27T:", false},
      {"date with a letter in the day", "i=1979-03-6s 0 ", false},
      {"non-ASCII bare key", "\xc3\xa9 = 1\n", true},
      {"non-ASCII after a value", "a = 1\xc3\xa9\n", false},
      {"non-ASCII after a line-ending backslash", "a = \"\"\"\\\n  \xc3\xa9lan\"\"\"\n", true},
      {"non-ASCII escaped in a multi-line string", "a = \"\"\"\\\xc3\xa9\"\"\"\n", false},
      {"byte-order mark inside a document", "a = 1 \xef\xbb\xbf\n", false},
      {"a key with a line break, defined twice", "\"a\\nb\" = 1\n\"a\\nb\" = 2\n", false},
      {"dotted key of 140,000 parts", deep_key, false},
      {"table header of 140,000 parts", deep_header, false},
      {"[tool.pondrik] after a deep key", deep_key + "[tool.pondrik]\ncheck = []\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = parse_toml(c.text);
    EXPECT_EQ(doc.has_value(), c.valid) << (doc ? "" : doc.error().message);
    if (!doc) {
      // The case whose key holds a line break shows why the newline is looked for: quoting that
      // key raw would split the message in two.
      EXPECT_TRUE(doc.error().message.starts_with("line ")) << doc.error().message;
      EXPECT_EQ(doc.error().message.find('\n'), std::string::npos) << doc.error().message;
    }
    EXPECT_EQ(parse_pyproject(c.text).has_value(), c.valid);
    EXPECT_EQ(parse_overlay(c.text).has_value(), c.valid);

    TempDir dir("pondrik-toml");
    std::ofstream(dir.path() + "/pyproject.toml", std::ios::binary) << c.text;
    EXPECT_EQ(detect_wiring(dir.path()), std::nullopt);
    auto config = load_config(dir.path(), dir.path() + "/.git");
    ASSERT_EQ(config.has_value(), c.valid);
    if (!c.valid) {
      // The message names the file alone, unlike parse_toml's own, which starts with the line.
      EXPECT_EQ(config.error().message, "cannot parse " + dir.path() + "/pyproject.toml");
    }
  }
}

TEST(TomlReader, AValidNonAsciiDocumentKeepsItsText) {
  // The backslash that ends the line swallows the break and the two spaces after it, so the value
  // starts at the accented letter.
  auto doc = parse_toml("\xc3\xa9 = \"\"\"\\\n  \xc3\xa9lan\"\"\"\n");
  ASSERT_TRUE(doc) << doc.error().message;
  EXPECT_EQ((*doc)["\xc3\xa9"].value_or(std::string()), "\xc3\xa9lan");
}

TEST(TomlReader, DepthIsBoundedWithoutCountingStringsCommentsOrFloats) {
  const std::size_t max = MAX_TOML_DEPTH;
  // The position expected is the character that opens the level too many. In a plain key that is a
  // dot: dot n stands at column 2n, so part max + 1 is reported at 2 * max. With quoted parts and
  // spaced dots each step is six columns, putting dot n at 6n - 1. For inline tables, "a" counts
  // one and each table 1 + 15, so the sixteenth passes 256 at its last part, 1 + 16 * 16 = 257;
  // the dot before that part is the 28th character of its key.
  struct Case {
    std::string name;
    std::string text;
    std::optional<TextPosition> deep;
  } cases[] = {
      {"the README's configuration",
       "[tool.pondrik]\nfix = [\"ruff check --fix --quiet\", \"ruff format --quiet\"]\n"
       "check = [\n  \"ruff check --quiet\",\n"
       "  { name = \"ty\", cmd = \"ty check\", timeout_s = 120, max_output_lines = 200 },\n]\n",
       std::nullopt},
      {"a key of the largest depth", repeat("k", max, ".") + " = 1\n", std::nullopt},
      {"a key one part deeper", repeat("k", max + 1, ".") + " = 1\n", TextPosition{1, 2 * max}},
      {"blanks and quoted parts count as parts",
       "x = 1\n" + repeat("\"k\"", max + 1, " . ") + " = 1\n", TextPosition{2, 6 * max - 1}},
      {"a header counts each part twice", "[" + repeat("t", max / 2, ".") + "]\n",
       TextPosition{1, max - 1}},
      {"a key adds to its header",
       "[" + repeat("t", 64, ".") + "]\n" + repeat("k", max - 128, ".") + " = 1\n",
       TextPosition{2, 2 * (max - 129)}},
      {"inline tables add up",
       "a = " + repeat("{ " + repeat("k", 15, ".") + " = ", 16) + "1" + repeat(" }", 16) + "\n",
       TextPosition{1, 4 + 15 * (2 + 29 + 3) + 2 + 28}},
      {"nested arrays", "a = " + repeat("[", max) + repeat("]", max) + "\n",
       TextPosition{1, 4 + max}},
      {"dots in strings and comments",
       "a = \"" + repeat(".", 1000) + "\"\nb = '" + repeat(".", 1000) + "' # " + repeat(".", 1000) +
           "\nc = \"\"\"\n\\\"" + repeat(".", 1000) +
           "\n\"\"\"\"\"\n"
           "d = '''" +
           repeat(".", 1000) + "'''''\n",
       std::nullopt},
      {"floats in an array", "a = [" + repeat("1.5", 1000, ", ") + "]\n", std::nullopt},
      {"sibling tables", repeat("[t.u.v]\nk.l.m = [{ a.b = 1 }]\n", 1000), std::nullopt},
      {"columns count code points", "\xc3\xa9\xc3\xa9 = 0\n" + repeat("k", max + 1, ".") + " = 1\n",
       TextPosition{2, 2 * max}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto deep = find_too_deep(c.text);
    ASSERT_EQ(deep.has_value(), c.deep.has_value());
    // A text within the bound has no position to compare.
    if (!deep) continue;
    EXPECT_EQ(deep->line, c.deep->line);
    EXPECT_EQ(deep->column, c.deep->column);
  }
}

TEST(TomlReader, TooDeepIsOneLineWithItsPosition) {
  // The 300 parts pass the bound at part 257, whose dot is the 256th and so stands at column 2 *
  // 256 = 512.
  auto doc = parse_toml("a = 1\n" + repeat("k", 300, ".") + " = 1\n");
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message,
            "line 2, column 512: tables and values nest deeper than 256 levels");
}

}  // namespace
}  // namespace pondrik
