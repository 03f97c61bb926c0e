#include "run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_rows.hpp"

namespace pondrik {
namespace {

TEST(RunRecord, WritesRowsByteForByte) {
  RunRecord r = sample_record();
  EXPECT_EQ(format_run_record(r).value(),
            R"({"ts":"2025-03-04T09:12:45Z","head":"4f1c2ab","files":2,"total_ms":1834,)"
            R"("venv_auto_activated":false,"steps":[{"name":"ruff fix","phase":"fix","ms":112,)"
            R"("exit":0},{"name":"ruff format","phase":"fix","ms":96,"exit":0},{"name":"ruff )"
            R"(check","phase":"check","ms":141,"exit":0},{"name":"ty check","phase":"check",)"
            R"("ms":1520,"exit":-1,"timed_out":true}]})"
            "\n");

  RunRecord odd;
  odd.ts = "1970-01-01T00:00:00Z";
  odd.repo = "app";
  odd.venv_auto_activated = true;
  odd.steps = {{"say \"hi\"\tcaf\xC3\xA9 a/b\\c\x7f\x01\x1f\b\f\n\r", "check", 0, 127, false}};
  EXPECT_EQ(format_run_record(odd).value(),
            R"({"ts":"1970-01-01T00:00:00Z","repo":"app","head":"","files":0,"total_ms":0,)"
            R"("venv_auto_activated":true,"steps":[{"name":"say \"hi\"\tcafé a/b\\c)"
            "\x7f"
            R"(\u0001\u001f\b\f\n\r","phase":"check","ms":0,"exit":127}]})"
            "\n");

  RunRecord bad = sample_record();
  bad.steps[0].name = "\xFF";
  ASSERT_FALSE(format_run_record(bad));
  EXPECT_EQ(format_run_record(bad).error().message, "cannot serialise the run record");
}

TEST(RunRecord, WrittenRowsReadBack) {
  RunRecord r = sample_record();
  EXPECT_EQ(parse_run_record(format_run_record(r).value()), r);
  r.repo = "caf\xC3\xA9 \"x\"";
  r.steps.push_back({"\x01\t\\", "fix", 18446744073709551615ULL, -2147483648, false});
  EXPECT_EQ(parse_run_record(format_run_record(r).value()), r);
}

TEST(RunRecord, AcceptsOnlyWellFormedRows) {
  const std::string steps = R"([{"name":"a","phase":"fix","ms":1,"exit":0}])";
  const auto row = [&](const std::string& middle) {
    return R"({"ts":"t","head":"h","files":1,"total_ms":2,"venv_auto_activated":false)" + middle +
           "}";
  };
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {row(",\"steps\":" + steps), true},
      {"  \t" + row(",\"steps\":[]") + " \r\n ", true},
      {"\xEF\xBB\xBF" + row(",\"steps\":[]"), false},  // a byte-order mark is not white space
      {row(",\"steps\":[],\"host\":\"a\",\"x\":{\"y\":[1,2.5,null,{\"z\":true}]}"), true},
      {row(",\"steps\":[],\"x\":1,\"x\":2"), true},  // unknown keys may repeat
      {row(",\"steps\":[],\"repo\":null"), true},
      {row(",\"steps\":[],\"repo\":\"app\""), true},
      {row(",\"steps\":[[\"a\",\"lint\",1,-5]]"), true},
      {row(",\"steps\":[[\"a\",\"fix\",1,0,true]]"), true},
      {R"(["t",null,"h",1,2,false,[["a","fix",1,0]]])", true},
      {R"(["t","app","h",1,2,true,[{"name":"a","phase":"x","ms":0,"exit":2147483647}]])", true},
      {R"({"steps":[],"venv_auto_activated":true,"total_ms":0,"files":0,"head":"","ts":""})", true},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":-0,\"exit\":-0}]"), true},
      {"", false},
      {"   ", false},
      {R"({"ts":"x"})", false},
      {"not json", false},
      {"[]", false},
      {"7", false},
      {"\"x\"", false},
      {row(",\"steps\":[]") + " x", false},
      {row(",\"steps\":[]") + row(",\"steps\":[]"), false},
      {row(",\"steps\":[]"), true},
      {row(",\"steps\":[]").substr(0, 40), false},
      {row(",\"steps\":[],\"ts\":\"again\""), false},
      {row(",\"steps\":[],\"repo\":null,\"repo\":\"a\""), false},
      {row(",\"steps\":[],\"repo\":1"), false},
      {row(",\"steps\":{}"), false},
      {row(",\"steps\":[1]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1}]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1,\"exit\":0,\"ms\":2}]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1.0,\"exit\":0}]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1,\"exit\":2147483648}]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1,\"exit\":-2147483649}]"), false},
      {row(",\"steps\":[{\"name\":\"a\",\"phase\":\"fix\",\"ms\":1,\"exit\":0,\"timed_out\":1}]"),
       false},
      {row(",\"steps\":[[\"a\",\"fix\",1]]"), false},
      {row(",\"steps\":[[\"a\",\"fix\",1,0,false,1]]"), false},
      {R"(["t",null,"h",1,2,false])", false},
      {R"(["t",null,"h",1,2,false,[],1])", false},
      {R"(["t",1,"h",1,2,false,[]])", false},
      {R"({"ts":"t","head":"h","files":-1,"total_ms":2,"venv_auto_activated":false,"steps":[]})",
       false},
      {R"({"ts":"t","head":"h","files":2.0,"total_ms":2,"venv_auto_activated":false,"steps":[]})",
       false},
      {R"({"ts":"t","head":"h","files":1e3,"total_ms":2,"venv_auto_activated":false,"steps":[]})",
       false},
      {R"({"ts":"t","head":"h","files":1,"total_ms":18446744073709551616,)"
       R"("venv_auto_activated":false,"steps":[]})",
       false},
      {R"({"ts":"t","head":"h","files":1,"total_ms":2,"venv_auto_activated":0,"steps":[]})", false},
      {R"({"ts":1,"head":"h","files":1,"total_ms":2,"venv_auto_activated":false,"steps":[]})",
       false},
      {row(",\"steps\":[]") + "// comment", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_run_record(c.line).has_value(), c.valid) << c.line;
  }

  const auto parsed = parse_run_record(R"(["t",null,"h",1,2,true,[["a","fix",5,-1,true]]])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (RunRecord{"t", NONE, "h", 1, 2, true, {{"a", "fix", 5, -1, true}}}));
}

// Rows in the writer's own form take a shortcut past the JSON parser; it must
// give the parser's answer on every line it accepts. Mutated rows probe every
// byte of the form.
TEST(RunRecord, TheShortcutAgreesWithTheFullParser) {
  RunRecord r = sample_record();
  r.repo = "caf\xC3\xA9";
  r.steps.push_back({"a\"b", "check", 0, -2147483648, false});
  std::vector<std::string> rows;
  for (RunRecord variant : {sample_record(), r}) {
    std::string line = format_run_record(variant).value();
    line.pop_back();
    rows.push_back(line);
  }
  rows.push_back(R"({"ts":"t","head":"h","files":0,"total_ms":18446744073709551615,)"
                 R"("venv_auto_activated":true,"steps":[]})");
  rows.push_back(R"({"ts":"","head":"","files":1,"total_ms":2,"venv_auto_activated":false,)"
                 R"("steps":[{"name":"","phase":"","ms":0,"exit":2147483647}]})");
  const std::string insertions[] = {" ", "0", "-",    ".0",   "e1", "\\", "\"", ",",
                                    "}", "]", "\x01", "\xC3", "x",  "1",  "9"};
  std::size_t accepted = 0, lines = 0;
  const auto check = [&](const std::string& line) {
    ++lines;
    const auto full = parse_run_record_in_full(line);
    const auto either = parse_run_record(line);
    ASSERT_EQ(either, full) << line;
    accepted += full.has_value();
  };
  for (const auto& row : rows) {
    check(row);
    for (std::size_t i = 0; i <= row.size(); ++i) {
      if (i < row.size()) {
        check(row.substr(0, i) + row.substr(i + 1));  // one byte removed
        for (const char* with : {"0", "9", "\"", "\\", "-"}) {
          std::string replaced = row;
          replaced[i] = *with;
          check(replaced);
        }
      }
      for (const auto& insert : insertions) check(row.substr(0, i) + insert + row.substr(i));
    }
  }
  EXPECT_GT(accepted, rows.size());  // some mutations stay valid rows (digits, say)
  EXPECT_GT(lines, 5000u);
}

}  // namespace
}  // namespace pondrik
