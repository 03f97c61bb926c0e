#include "housekeeping.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace pondrik {
namespace {

using Lines = std::vector<std::string>;

Builtin parsed(std::string_view id, const std::vector<std::string>& args,
               std::optional<std::string> pattern = {}) {
  auto b = parse_builtin(id, args, std::move(pattern));
  EXPECT_TRUE(b.has_value()) << id << ": " << b.error().message;
  return b ? std::move(*b) : Builtin{};
}

// One built-in on one file: what it reports and what it writes.
struct FileCase {
  const char* id;
  std::vector<std::string> args;
  std::string path;
  std::string content;
  Lines findings;
  std::optional<std::string> rewritten;
};

void expect_cases(const std::vector<FileCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.id << " on " << testing::PrintToString(c.content));
    const auto b = parsed(c.id, c.args);
    const auto result = run_builtin_on_file(b, {.path = c.path, .content = c.content}, {});
    EXPECT_EQ(result.findings, c.findings);
    EXPECT_EQ(result.rewritten, c.rewritten);
  }
}

TEST(Housekeeping, TrailingWhitespaceStripsLineEndsAndKeepsEndings) {
  expect_cases({
      {"trailing-whitespace", {}, "a.py", "a\nb\n", {}, std::nullopt},
      {"trailing-whitespace",
       {},
       "a.py",
       "a \nb\t\nc\n",
       {"a.py:1: trailing whitespace", "a.py:2: trailing whitespace"},
       "a\nb\nc\n"},
      // The line ending is not white space to strip: CRLF stays CRLF.
      {"trailing-whitespace",
       {},
       "a.py",
       "a  \r\nb\r\n",
       {"a.py:1: trailing whitespace"},
       "a\r\nb\r\n"},
      {"trailing-whitespace",
       {},
       "a.py",
       "x\n   \n\f\n",
       {"a.py:2: trailing whitespace", "a.py:3: trailing whitespace"},
       "x\n\n\n"},
      // The last line without its newline.
      {"trailing-whitespace", {}, "a.py", "a\nb \t", {"a.py:2: trailing whitespace"}, "a\nb"},
      // Markdown: two trailing spaces after text are a line break, kept; more
      // are cut to two; a blank line loses them all.
      {"trailing-whitespace",
       {"--markdown-linebreak-ext=md,markdown"},
       "docs/README.md",
       "break  \nwide    \n  \ntab\t  \n",
       {"docs/README.md:2: trailing whitespace", "docs/README.md:3: trailing whitespace",
        "docs/README.md:4: trailing whitespace"},
       "break  \nwide  \n\ntab  \n"},
      {"trailing-whitespace",
       {"--markdown-linebreak-ext", ".MD"},
       "N.md",
       "x  \n",
       {},
       std::nullopt},
      {"trailing-whitespace",
       {"--markdown-linebreak-ext=md"},
       "a.py",
       "x  \n",
       {"a.py:1: trailing whitespace"},
       "x\n"},
      {"trailing-whitespace", {"--markdown-linebreak-ext=*"}, "notes", "x  \n", {}, std::nullopt},
      // --chars names what is stripped, and only that.
      {"trailing-whitespace",
       {"--chars= "},
       "a.py",
       "a\t \nb\t\n",
       {"a.py:1: trailing whitespace"},
       "a\t\nb\t\n"},
  });
}

// Files are first looked at many bytes at a time: a blank is found wherever
// it falls, before either ending and at the very end.
TEST(Housekeeping, TrailingWhitespaceIsFoundWhereverItFalls) {
  const auto b = parsed("trailing-whitespace", {});
  for (std::size_t k = 0; k < 40; ++k) {
    const std::string pad(k, 'x');
    for (const std::string blank : {" ", "\t", "\v", "\f"}) {
      for (const auto& [text, line, fixed] : std::vector<std::tuple<std::string, int, std::string>>{
               {pad + blank + "\nyy\n", 1, pad + "\nyy\n"},
               {"a\n" + pad + blank + "\r\nyy\n", 2, "a\n" + pad + "\r\nyy\n"},
               {pad + "\n" + pad + blank, 2, pad + "\n" + pad},
               {pad + "\n" + pad + "\n", 0, ""},
               {pad + blank + "y\n", 0, ""},
           }) {
        SCOPED_TRACE(testing::PrintToString(text));
        const auto result = run_builtin_on_file(b, {.path = "a.txt", .content = text}, {});
        if (line == 0) {
          EXPECT_TRUE(result.findings.empty());
          EXPECT_FALSE(result.rewritten.has_value());
        } else {
          EXPECT_EQ(result.findings,
                    Lines{"a.txt:" + std::to_string(line) + ": trailing whitespace"});
          EXPECT_EQ(result.rewritten, fixed);
        }
      }
    }
  }
}

TEST(Housekeeping, EndOfFileFixerLeavesExactlyOneNewline) {
  expect_cases({
      {"end-of-file-fixer", {}, "a.py", "", {}, std::nullopt},
      {"end-of-file-fixer", {}, "a.py", "a\n", {}, std::nullopt},
      {"end-of-file-fixer", {}, "a.py", "a\r\n", {}, std::nullopt},
      {"end-of-file-fixer", {}, "a.py", "a", {"a.py: no newline at end of file"}, "a\n"},
      // A CRLF file gets a CRLF.
      {"end-of-file-fixer",
       {},
       "a.py",
       "a\r\nb",
       {"a.py: no newline at end of file"},
       "a\r\nb\r\n"},
      {"end-of-file-fixer",
       {},
       "a.py",
       "a\nb\n\n\n",
       {"a.py:3: blank lines at end of file"},
       "a\nb\n"},
      {"end-of-file-fixer",
       {},
       "a.py",
       "a\r\n\r\n",
       {"a.py:2: blank lines at end of file"},
       "a\r\n"},
      {"end-of-file-fixer", {}, "a.py", "\n\r\n\n", {"a.py: holds only line endings"}, ""},
      // Trailing blanks on the last line are another built-in's business.
      {"end-of-file-fixer", {}, "a.py", "a\n  \n", {}, std::nullopt},
  });
}

TEST(Housekeeping, MixedLineEndingUnifiesOrReports) {
  expect_cases({
      {"mixed-line-ending", {}, "a.py", "a\nb\n", {}, std::nullopt},
      {"mixed-line-ending", {}, "a.py", "a\r\nb\r\n", {}, std::nullopt},
      // auto: the most common ending wins; a tie goes to LF.
      {"mixed-line-ending",
       {},
       "a.py",
       "a\r\nb\r\nc\n",
       {"a.py: mixed line endings (LF 1, CRLF 2), fixed to CRLF"},
       "a\r\nb\r\nc\r\n"},
      {"mixed-line-ending",
       {"--fix=auto"},
       "a.py",
       "a\nb\r\n",
       {"a.py: mixed line endings (LF 1, CRLF 1), fixed to LF"},
       "a\nb\n"},
      {"mixed-line-ending",
       {},
       "a.py",
       "a\rb\rc\n",
       {"a.py: mixed line endings (LF 1, CR 2), fixed to CR"},
       "a\rb\rc\r"},
      // A named ending is forced on a file that is not mixed too.
      {"mixed-line-ending",
       {"--fix", "lf"},
       "a.py",
       "a\r\nb\r\n",
       {"a.py: other line endings (CRLF 2), fixed to LF"},
       "a\nb\n"},
      {"mixed-line-ending",
       {"-f", "crlf"},
       "a.py",
       "a\nb\r\n",
       {"a.py: mixed line endings (LF 1, CRLF 1), fixed to CRLF"},
       "a\r\nb\r\n"},
      {"mixed-line-ending", {"--fix=crlf"}, "a.py", "no ending", {}, std::nullopt},
      {"mixed-line-ending",
       {"--fix=no"},
       "a.py",
       "a\nb\r\n",
       {"a.py: mixed line endings (LF 1, CRLF 1)"},
       std::nullopt},
  });
}

TEST(Housekeeping, ByteOrderMarkIsDropped) {
  expect_cases({
      {"fix-byte-order-marker", {}, "a.py", "a\n", {}, std::nullopt},
      {"fix-byte-order-marker",
       {},
       "a.py",
       "\xEF\xBB\xBF"
       "a\n",
       {"a.py:1: starts with a UTF-8 byte-order mark"},
       "a\n"},
  });
}

TEST(Housekeeping, TextBuiltinsLeaveBinaryFilesAndSymlinksAlone) {
  const std::string binary("a \r\n\0\xEF\xBB\xBF \n\n\n", 13);
  for (const auto id : builtin_ids()) {
    if (id == "pygrep") continue;
    const auto b = parsed(id, {});
    if (runs_on_commit(b) || takes_binary_files(b) || id == "check-symlinks") continue;
    SCOPED_TRACE(id);
    const auto result = run_builtin_on_file(b, {.path = "x.yaml", .content = binary}, {});
    EXPECT_TRUE(result.findings.empty());
    EXPECT_FALSE(result.rewritten);
    // A symlink's content is its target, which no fixer may touch.
    const auto link = run_builtin_on_file(
        b, {.path = "x.yaml", .content = "target \r", .executable = true, .symlink = true}, {});
    EXPECT_TRUE(link.findings.empty());
    EXPECT_FALSE(link.rewritten);
  }
  const auto grep = parsed("pygrep", {}, "a");
  EXPECT_TRUE(run_builtin_on_file(grep, {.path = "x", .content = binary}, {}).findings.empty());
}

// One check on one file, with the facts a caller gives.
struct CheckCase {
  const char* id;
  std::vector<std::string> args;
  BuiltinFile file;
  Lines findings;
  std::optional<std::string> pattern{};
  bool merging = false;
};

void expect_checks(const std::vector<CheckCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.id << " on " << c.file.path << " " << testing::PrintToString(c.file.content));
    const auto b = parsed(c.id, c.args, c.pattern);
    const auto result = run_builtin_on_file(b, c.file, {.merging = c.merging});
    EXPECT_EQ(result.findings, c.findings);
    EXPECT_FALSE(result.rewritten);
  }
}

TEST(Housekeeping, CheckYamlReportsSyntaxDuplicateKeysAndUnsafeTags) {
  std::string many_keys;
  for (int k = 0; k < 20; ++k) many_keys += "k" + std::to_string(k) + ": 1\n";
  expect_checks({
      {"check-yaml", {}, {.path = "x.yaml", .content = "a: 1\nb: [1, 2]\nc: {d: e}\n"}, {}},
      {"check-yaml", {}, {.path = "x.yaml", .content = ""}, {}},
      {"check-yaml", {}, {.path = "x.yaml", .content = "a: {x: 1}\nb: {x: 2}\n"}, {}},
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "a: [1, 2\nb: 3\n"},
       {"x.yaml:2: did not find expected ',' or ']' while parsing a flow sequence started on line "
        "1"}},
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "a: 1\n  b: 2\n"},
       {"x.yaml:2: mapping values are not allowed in this context"}},
      // Bytes that are no UTF-8 are placed on their line.
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "a: 1\nb: \xff\n"},
       {"x.yaml:2: invalid leading UTF-8 octet #xFF"}},
      {"check-yaml", {}, {.path = "x.yaml", .content = "? ~\n: 1\n? ~\n: 2\n"}, {}},
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "a: 1\nb:\n  c: 2\na: 3\n"},
       {"x.yaml:4: duplicate key `a` (first on line 1)"}},
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "base: &b {x: 1}\nc:\n  <<: *b\n  y: 2\n"},
       {}},
      // A large mapping is looked up by key; the keys of a mapping inside it
      // are its own.
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = many_keys + "inner:\n  k3: 1\n  k3: 2\nk3: 9\nk19: 0\n"},
       {"x.yaml:23: duplicate key `k3` (first on line 22)",
        "x.yaml:24: duplicate key `k3` (first on line 4)",
        "x.yaml:25: duplicate key `k19` (first on line 20)"}},
      // Tags a safe loader knows pass; others need `--unsafe`.
      {"check-yaml", {}, {.path = "x.yaml", .content = "a: !!str 1\nb: !!binary aGk=\n"}, {}},
      {"check-yaml",
       {},
       {.path = "t.yaml", .content = "a: 1\nb: !Ref x\n"},
       {"t.yaml:2: could not determine a constructor for the tag '!Ref'"}},
      {"check-yaml", {"--unsafe"}, {.path = "t.yaml", .content = "b: !Ref x\nb: 2\n"}, {}},
      {"check-yaml",
       {},
       {.path = "x.yaml", .content = "---\na: 1\n---\nb: 2\n"},
       {"x.yaml:3: expected a single document in the stream, but found another document"}},
      {"check-yaml", {"-m"}, {.path = "x.yaml", .content = "---\na: 1\n---\nb: 2\n"}, {}},
      {"check-yaml",
       {"--allow-multiple-documents"},
       {.path = "x.yaml", .content = "a: 1\n---\na: 2\n"},
       {}},
  });
}

TEST(Housekeeping, CheckTomlAndJsonReportSyntaxWithTheLine) {
  expect_checks({
      {"check-toml", {}, {.path = "p.toml", .content = "[a]\nb = 1\n"}, {}},
      {"check-toml",
       {},
       {.path = "p.toml", .content = "a = 1\nb = \n"},
       {"p.toml:2: Error while parsing key-value pair: expected value, saw '\\n'"}},
      {"check-toml",
       {},
       {.path = "p.toml", .content = "a = 1\na = 2\n"},
       {"p.toml:2: Error while parsing key-value pair: cannot redefine existing integer 'a'"}},
      {"check-json", {}, {.path = "x.json", .content = R"({"a": 1, "b": [1, {"c": null}]})"}, {}},
      {"check-json",
       {},
       {.path = "x.json", .content = "{\"a\": {\"b\": 1}, \"c\": {\"b\": 2}}"},
       {}},
      {"check-json",
       {},
       {.path = "x.json", .content = "{\"a\": 1,\n \"b\": 2,\n \"a\": 3}"},
       {"x.json:3: duplicate key `a` (first on line 1)"}},
      {"check-json",
       {},
       {.path = "x.json", .content = "{\n\"a\": tru\n}"},
       {"x.json:2: syntax error while parsing value - invalid literal; last read: '\"a\": "
        "tru<U+000A>'"}},
      {"check-json",
       {},
       {.path = "x.json", .content = "{\"a\": 1,}"},
       {"x.json:1: syntax error while parsing object key - unexpected '}'; expected string "
        "literal"}},
      {"check-json",
       {},
       {.path = "x.json", .content = ""},
       {"x.json:1: syntax error while parsing value - unexpected end of input; expected '[', '{', "
        "or a literal"}},
  });
}

TEST(Housekeeping, CheckMergeConflictLooksOnlyInAMerge) {
  const std::string conflict = "<<<<<<< HEAD\na\n=======\nb\n>>>>>>> topic\n";
  const std::string heading = "Changes\n=======\n";
  expect_checks({
      {"check-merge-conflict",
       {},
       {.path = "a.py", .content = conflict},
       {"a.py:1: merge conflict marker `<<<<<<<`", "a.py:3: merge conflict marker `=======`",
        "a.py:5: merge conflict marker `>>>>>>>`"},
       std::nullopt,
       true},
      {"check-merge-conflict", {}, {.path = "a.rst", .content = heading}, {}},
      {"check-merge-conflict",
       {"--assume-in-merge"},
       {.path = "a.rst", .content = "x\r\n=======\r\n"},
       {"a.rst:2: merge conflict marker `=======`"}},
      // Near misses are text.
      {"check-merge-conflict",
       {"--assume-in-merge"},
       {.path = "a.rst", .content = "========\n<<<<<<<\n>>>>>>>x\n ======= \n"},
       {}},
  });
}

TEST(Housekeeping, CheckAddedLargeFilesCountsKilobytesOfAddedFiles) {
  const std::string kb600(600 * 1024, 'x');
  const std::string exactly500(500 * 1024, '\0');
  expect_checks({
      {"check-added-large-files",
       {},
       {.path = "big.bin", .content = kb600, .added = true},
       {"big.bin: 600 KB is over 500 KB"}},
      {"check-added-large-files",
       {},
       {.path = "big.bin", .content = exactly500, .added = true},
       {}},
      // A byte over is a whole KB over, and binary bytes count like any.
      {"check-added-large-files",
       {},
       {.path = "b", .size = 500 * 1024 + 1, .added = true},
       {"b: 501 KB is over 500 KB"}},
      {"check-added-large-files", {}, {.path = "big.bin", .content = kb600}, {}},
      {"check-added-large-files",
       {"--enforce-all"},
       {.path = "big.bin", .content = kb600},
       {"big.bin: 600 KB is over 500 KB"}},
      {"check-added-large-files",
       {"--maxkb=600"},
       {.path = "big.bin", .content = kb600, .added = true},
       {}},
      {"check-added-large-files",
       {"--maxkb", "10"},
       {.path = "b", .size = 20000, .added = true},
       {"b: 20 KB is over 10 KB"}},
  });
}

TEST(Housekeeping, DetectPrivateKeyFindsTheUsualMarkers) {
  expect_checks({
      {"detect-private-key", {}, {.path = "k", .content = "-----BEGIN PUBLIC KEY-----\nMII\n"}, {}},
      {"detect-private-key",
       {},
       {.path = "id_rsa", .content = "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"},
       {"id_rsa:1: private key (BEGIN RSA PRIVATE KEY)"}},
      {"detect-private-key",
       {},
       {.path = "conf.py",
        .content = "KEY = '''\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n'''\n"
                   "# -----BEGIN PRIVATE KEY-----\n"},
       {"conf.py:2: private key (BEGIN OPENSSH PRIVATE KEY)",
        "conf.py:5: private key (BEGIN PRIVATE KEY)"}},
      {"detect-private-key",
       {},
       {.path = "k.ppk", .content = "PuTTY-User-Key-File-3: ssh-ed25519\n"},
       {"k.ppk:1: private key (PuTTY-User-Key-File-3)"}},
      {"detect-private-key",
       {},
       {.path = "k.asc", .content = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"},
       {"k.asc:1: private key (BEGIN PGP PRIVATE KEY BLOCK)"}},
  });
}

TEST(Housekeeping, ShebangsAndExecutableBitsAgree) {
  expect_checks({
      {"check-executables-have-shebangs",
       {},
       {.path = "run", .content = "#!/bin/sh\n", .executable = true},
       {}},
      {"check-executables-have-shebangs",
       {},
       {.path = "run", .content = "echo hi\n", .executable = true},
       {"run: executable but has no shebang (`#!`)"}},
      {"check-executables-have-shebangs", {}, {.path = "x.py", .content = "x = 1\n"}, {}},
      {"check-shebang-scripts-are-executable",
       {},
       {.path = "s.py", .content = "#!/usr/bin/env python3\n"},
       {"s.py: has a shebang (`#!`) but is not executable"}},
      {"check-shebang-scripts-are-executable",
       {},
       {.path = "s.py", .content = "#!/usr/bin/env python3\n", .executable = true},
       {}},
      {"check-shebang-scripts-are-executable", {}, {.path = "s.py", .content = "# #!\n"}, {}},
  });
}

TEST(Housekeeping, CheckSymlinksReportsOnlyBrokenOnes) {
  expect_checks({
      {"check-symlinks", {}, {.path = "l", .content = "a/b", .symlink = true}, {}},
      {"check-symlinks",
       {},
       {.path = "docs/l", .content = "../gone", .symlink = true, .target_exists = false},
       {"docs/l: broken symlink to `../gone`"}},
      {"check-symlinks", {}, {.path = "f", .content = "../gone", .target_exists = false}, {}},
  });
}

TEST(Housekeeping, PygrepReportsMatchingLinesLikeGrep) {
  const std::string code = "import os\nprint(os.sep)  \nx = 1\nprint('done')\n";
  expect_checks({
      {"pygrep",
       {},
       {.path = "a.py", .content = code},
       {"a.py:2: print(os.sep)  ", "a.py:4: print('done')"},
       R"(print\()"},
      {"pygrep", {}, {.path = "a.py", .content = "x\n"}, {}, R"(print\()"},
      // Python's syntax: named groups, look-behind.
      {"pygrep",
       {},
       {.path = "a.py", .content = code},
       {"a.py:4: print('done')"},
       R"((?P<q>['"])done(?P=q))"},
      {"pygrep",
       {},
       {.path = "a.py", .content = "self.print(1)\nprint(2)\n"},
       {"a.py:2: print(2)"},
       R"((?<!\.)print\()"},
      {"pygrep",
       {"--ignore-case"},
       {.path = "a.py", .content = "# ToDo: x\n"},
       {"a.py:1: # ToDo: x"},
       "todo"},
      {"pygrep", {}, {.path = "a.py", .content = "# ToDo: x\n"}, {}, "todo"},
      // Each line alone: `$` ends the line, and no match spans two lines.
      {"pygrep", {}, {.path = "a.py", .content = "a \r\nb\n"}, {}, " $"},
      {"pygrep", {}, {.path = "a.py", .content = "a \nb\n"}, {"a.py:1: a "}, " $"},
      {"pygrep", {}, {.path = "a.py", .content = "a\nb\n"}, {}, R"(a\sb)"},
      // Multiline: over the whole text, reported where each match starts.
      {"pygrep",
       {"--multiline"},
       {.path = "a.py", .content = "x\ndef f():\n    pass\n"},
       {"a.py:2: def f():"},
       R"(^def \w+\(\):\n\s+pass$)"},
      {"pygrep",
       {"--multiline"},
       {.path = "a.py", .content = "ab ab\nc\nab\n"},
       {"a.py:1: ab ab", "a.py:3: ab"},
       "ab"},
      // Negate: a file without any match is the finding.
      {"pygrep",
       {"--negate"},
       {.path = "a.py", .content = "x = 1\n"},
       {"a.py: no match for `^# SPDX`"},
       "^# SPDX"},
      {"pygrep",
       {"--negate"},
       {.path = "a.py", .content = "x\n# SPDX-License: MIT\n"},
       {},
       "^# SPDX"},
      {"pygrep",
       {"--negate", "--multiline", "-i"},
       {.path = "a.py", .content = "A\nB\n"},
       {},
       "a\nb"},
  });
}

// Lines are skipped on the bytes every match needs: whatever the pattern,
// the lines reported are exactly those the pattern finds something in.
TEST(Housekeeping, PygrepSkipsOnlyLinesThatCannotMatch) {
  const auto first_and_last = Regex::compile(R"(print\()", {});
  ASSERT_TRUE(first_and_last.has_value());
  EXPECT_EQ(first_and_last->required_bytes(), "(");
  EXPECT_EQ(first_and_last->also_required_bytes(), "p");
  const auto caseless = Regex::compile("todo", {.ignore_case = true});
  ASSERT_TRUE(caseless.has_value());
  EXPECT_EQ(caseless->required_bytes(), "oO");
  EXPECT_EQ(caseless->also_required_bytes(), "tT");
  const auto inline_caseless = Regex::compile("(?i)todo", {});
  ASSERT_TRUE(inline_caseless.has_value());
  EXPECT_EQ(inline_caseless->required_bytes(), "oO");

  const std::string text =
      "def f(x):\n    print(x)\n    sprint (x)\nprint\n(\nPRINT(1)\n# TODO later\n"
      "# todo\nx = t(o)\nprin(t)\nself.print(2)\nab\nba\n\ta\t\n";
  for (const char* pattern :
       {R"(print\()", "todo", R"((?<!\.)print\()", R"(p(?=rint))", "[pq]rint", "a|b", R"(t\(o\))",
        R"(\bprint\b)", "^x", R"(\t$)", "(?i)Print", "x.*x", "a(?i:B)c", "(*CR)(?i)t"}) {
    for (const bool ignore_case : {false, true}) {
      SCOPED_TRACE(testing::Message() << pattern << (ignore_case ? " (ignore case)" : ""));
      const auto regex = Regex::compile(pattern, {.ignore_case = ignore_case});
      ASSERT_TRUE(regex.has_value());
      Lines expected;
      std::size_t number = 0;
      for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t end = text.find('\n', pos) + 1;
        const std::string_view line = std::string_view(text).substr(pos, end - pos);
        ++number;
        pos = end;
        auto found = regex->search(line);
        ASSERT_TRUE(found.has_value());
        if (*found) {
          expected.push_back("a.py:" + std::to_string(number) + ": " +
                             std::string(line.substr(0, line.size() - 1)));
        }
      }
      const auto b = parsed(
          "pygrep", ignore_case ? std::vector<std::string>{"-i"} : std::vector<std::string>{},
          pattern);
      EXPECT_EQ(run_builtin_on_file(b, {.path = "a.py", .content = text}, {}).findings, expected);
    }
  }
}

TEST(Housekeeping, CaseConflictsInvolvingTheCommitAreReportedBothWays) {
  const auto b = parsed("check-case-conflict", {});
  struct Case {
    CommitFacts commit;
    Lines findings;
  } cases[] = {
      {{.all_paths = {"README.md", "src/a.py"}, .added_paths = {"src/b.py"}}, {}},
      {{.all_paths = {"README.md", "readme.md"}, .added_paths = {"readme.md"}},
       {"README.md: differs only in case from readme.md",
        "readme.md: differs only in case from README.md"}},
      // Directories count, the ones implied by paths included.
      {{.all_paths = {"Docs/a.md", "docs/b.md"}, .added_paths = {"docs/b.md"}},
       {"Docs: differs only in case from docs", "docs: differs only in case from Docs"}},
      {{.all_paths = {"lib"}, .added_paths = {"LIB/x.py"}},
       {"LIB: differs only in case from lib", "lib: differs only in case from LIB"}},
      // A conflict the commit does not touch is not this commit's to fix.
      {{.all_paths = {"A.py", "a.py", "b.py"}, .added_paths = {"b.py"}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run_builtin_on_commit(b, c.commit), c.findings);
  }
}

TEST(Housekeeping, CommitChecksJudgeBranchAndSubmodules) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    CommitFacts commit;
    Lines findings;
  } cases[] = {
      {"forbid-new-submodules",
       {},
       {.added_submodules = {"vendor/lib"}},
       {"vendor/lib: new submodule"}},
      {"forbid-new-submodules", {}, {.added_paths = {"vendor/x.py"}}, {}},
      {"no-commit-to-branch",
       {},
       {.branch = "main"},
       {"`main` is a protected branch: commit on another branch"}},
      {"no-commit-to-branch",
       {},
       {.branch = "master"},
       {"`master` is a protected branch: commit on another branch"}},
      {"no-commit-to-branch", {}, {.branch = "feature/x"}, {}},
      {"no-commit-to-branch", {}, {.branch = ""}, {}},  // detached
      // Named branches replace the default ones.
      {"no-commit-to-branch", {"--branch", "dev", "-b", "prod"}, {.branch = "main"}, {}},
      {"no-commit-to-branch",
       {"--branch=dev", "-b", "prod"},
       {.branch = "prod"},
       {"`prod` is a protected branch: commit on another branch"}},
      // Patterns match from the branch name's start, as Python's re.match.
      {"no-commit-to-branch",
       {"--pattern", "release/.*"},
       {.branch = "release/1.2"},
       {"`release/1.2` is a protected branch: commit on another branch"}},
      {"no-commit-to-branch", {"-p", "release/.*"}, {.branch = "old-release/1"}, {}},
      {"no-commit-to-branch",
       {"-p", "release/.*"},
       {.branch = "main"},
       {"`main` is a protected branch: commit on another branch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(run_builtin_on_commit(parsed(c.id, c.args), c.commit), c.findings);
  }
}

TEST(Housekeeping, KindsOfBuiltin) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    bool rewrites;
    bool on_commit;
  } cases[] = {
      {"trailing-whitespace", {}, true, false},   {"end-of-file-fixer", {}, true, false},
      {"mixed-line-ending", {}, true, false},     {"mixed-line-ending", {"--fix=no"}, false, false},
      {"fix-byte-order-marker", {}, true, false}, {"check-yaml", {}, false, false},
      {"check-case-conflict", {}, false, true},   {"forbid-new-submodules", {}, false, true},
      {"no-commit-to-branch", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto b = parsed(c.id, c.args);
    EXPECT_EQ(rewrites_files(b), c.rewrites);
    EXPECT_EQ(runs_on_commit(b), c.on_commit);
  }
  for (const auto id : builtin_ids()) EXPECT_TRUE(is_builtin_id(id));
  EXPECT_FALSE(is_builtin_id("check-ast"));
  EXPECT_EQ(builtin_name(parsed("check-json", {}).id), "check-json");
}

TEST(Housekeeping, BadConfigurationsFailWithOneLine) {
  struct Case {
    const char* id;
    std::vector<std::string> args;
    std::optional<std::string> pattern;
    std::string error;
  } cases[] = {
      {"check-ast",
       {},
       {},
       "unknown built-in `check-ast`; built-ins are: trailing-whitespace, end-of-file-fixer, "
       "mixed-line-ending, fix-byte-order-marker, check-yaml, check-toml, check-json, "
       "check-merge-conflict, check-added-large-files, check-case-conflict, detect-private-key, "
       "check-executables-have-shebangs, check-shebang-scripts-are-executable, check-symlinks, "
       "forbid-new-submodules, no-commit-to-branch, pygrep"},
      {"check-yaml",
       {"--strict"},
       {},
       "unknown option `--strict` for built-in `check-yaml`; its options are: "
       "--allow-multiple-documents, --unsafe"},
      {"check-yaml",
       {"unsafe"},
       {},
       "unknown option `unsafe` for built-in `check-yaml`; its options are: "
       "--allow-multiple-documents, --unsafe"},
      {"check-toml", {"--x"}, {}, "built-in `check-toml` takes no options, not `--x`"},
      {"mixed-line-ending", {"--fix=cr"}, {}, "`--fix` is one of auto, lf, crlf and no, not `cr`"},
      {"check-added-large-files",
       {"--maxkb=big"},
       {},
       "`--maxkb` takes a whole number of KB, not `big`"},
      {"check-added-large-files",
       {"--maxkb=-1"},
       {},
       "`--maxkb` takes a whole number of KB, not `-1`"},
      {"check-added-large-files",
       {"--maxkb"},
       {},
       "option `--maxkb` of built-in `check-added-large-files` needs a value"},
      {"check-added-large-files",
       {"--enforce-all=yes"},
       {},
       "option `--enforce-all` of built-in `check-added-large-files` takes no value, not `yes`"},
      {"trailing-whitespace",
       {"--markdown-linebreak-ext=docs/x.md"},
       {},
       "`--markdown-linebreak-ext` takes file extensions such as `md,markdown`, not `docs/x.md`"},
      {"trailing-whitespace", {"--chars="}, {}, "`--chars` needs at least one character"},
      {"pygrep", {"--negate"}, {}, "built-in `pygrep` needs a pattern"},
      {"pygrep",
       {},
       "print(",
       "invalid regular expression `print(`: missing closing "
       "parenthesis at offset 6"},
      {"check-json", {}, "x", "built-in `check-json` takes no pattern"},
      {"no-commit-to-branch",
       {"--pattern", "[a"},
       {},
       "invalid regular expression `[a`: missing terminating ] for character class at offset 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto b = parse_builtin(c.id, c.args, c.pattern);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message, c.error);
    EXPECT_TRUE(b.error().causes.empty());
  }
}

}  // namespace
}  // namespace pondrik
