/*
 * Checks that a run record is written as one line of JSON and that the reader takes back such
 * lines, in any valid layout, while refusing malformed ones. Rows pass through format_run_record
 * and parse_run_record: fixed texts pin the exact bytes, round trips pin the values, and mutated
 * rows compare the reader with a general JSON library. The reader takes two forms, an object with
 * named keys and an array whose positions carry the meaning. A refused row comes back as an empty
 * optional, so one bad field loses the whole row.
 */
#include "run_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "log_rows.hpp"

namespace pondrik {
namespace {

TEST(RunRecord, WritesRowsByteForByte) {
  RunRecord r = sample_record();
  // Optional parts are written when they say something: the sample's row has no repo, kind or
  // cached key, and timed_out appears just on the step that did time out.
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
  // The byte 0xFF cannot occur in UTF-8, so the name has no JSON form; the writer returns an error
  // instead of a damaged row.
  bad.steps[0].name = "\xFF";
  ASSERT_FALSE(format_run_record(bad));
  EXPECT_EQ(format_run_record(bad).error().message, "cannot serialise the run record");
}

// A run that was not a commit's says what it was given, last, so that rows
// without it, the older ones, read as commits' in either form.
TEST(RunRecord, TheKindOfRunIsWrittenLastAndOnlyWhenThereIsOne) {
  RunRecord r = sample_record();
  r.steps.clear();
  r.kind = "all-files";
  const std::string line = format_run_record(r).value();
  EXPECT_TRUE(line.ends_with(R"("steps":[],"kind":"all-files"})"
                             "\n"))
      << line;
  EXPECT_EQ(parse_run_record(line), r);
  r.kind.clear();
  EXPECT_EQ(format_run_record(r).value().find("kind"), std::string::npos);
  // In the array form the kind is the eighth element. Left out, it reads as empty, but a value
  // that is not a string, like the 7 below, refuses the row.
  EXPECT_EQ(parse_run_record(R"(["t",null,"h",1,2,false,[],"range"])")->kind, "range");
  EXPECT_EQ(parse_run_record(R"(["t",null,"h",1,2,false,[]])")->kind, "");
  EXPECT_FALSE(parse_run_record(R"(["t",null,"h",1,2,false,[],7])"));
}

// How many steps memory answered comes after the kind, only when some were.
TEST(RunRecord, TheCountOfAnsweredStepsIsWrittenLastAndOnlyWhenThereAreSome) {
  RunRecord r = sample_record();
  r.steps.clear();
  r.cached = 3;
  const std::string line = format_run_record(r).value();
  EXPECT_TRUE(line.ends_with(R"("steps":[],"cached":3})"
                             "\n"))
      << line;
  EXPECT_EQ(parse_run_record(line), r);
  r.kind = "files";
  EXPECT_EQ(parse_run_record(format_run_record(r).value()), r);
  // The count sits in ninth place, so a row without a kind still needs an empty string in the
  // eighth to reach it.
  EXPECT_EQ(parse_run_record(R"(["t",null,"h",1,2,false,[],"",4])")->cached, 4u);
  EXPECT_EQ(parse_run_record(R"(["t",null,"h",1,2,false,[]])")->cached, 0u);
  EXPECT_FALSE(parse_run_record(R"({"ts":"t","head":"h","files":1,"total_ms":2,)"
                                R"("venv_auto_activated":false,"steps":[],"cached":"3"})"));
  r.cached = 0;
  EXPECT_EQ(format_run_record(r).value().find("cached"), std::string::npos);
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
  // Supplies five fields before `middle`, which brings its own leading comma, so each case shows
  // just the part under test. Whatever `middle` adds stays inside the outer object.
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
      // Any JSON layout: white space anywhere between tokens, escapes in keys.
      {" { \"ts\" :\"t\" ,\n\"head\"\t: \"h\", \"files\": 1, \"total_ms\": 2, "
       "\"venv_auto_activated\": false, \"steps\": [ [ \"a\" , \"fix\" , 1 , 0 ] ] } ",
       true},
      {R"({"t\u0073":"t","head":"h","files":1,"total_ms":2,"venv_auto_activated":false,"steps":[]})",
       true},
      {row(",\"steps\":[],\"t\\u0073\":\"again\""), false},
      {row(",\"steps\":[],\"x\":" + std::string(5000, '[') + std::string(5000, ']')), true},
      {row(",\"steps\":[],\"x\":" + std::string(5000, '[') + std::string(4999, ']')), false},
      {row(",\"steps\":[],\"x\":[-1.5e-3,0,1E+2,-0.0,1e-400,\"\\/\"]"), true},
      {row(",\"steps\":[],\"x\":1e400"), false},  // beyond a double, as JSON readers refuse
      {row(",\"steps\":[],\"x\":01"), false},
      {row(",\"steps\":[],\"x\":1."), false},
      {row(",\"steps\":[],\"x\":.5"), false},
      {row(",\"steps\":[],\"x\":-"), false},
      {row(",\"steps\":[],\"x\":tru"), false},
      {row(",\"steps\":[],\"x\":[1,]"), false},
      {row(",\"steps\":[],\"x\":{\"a\":1,}"), false},
      {row(",\"steps\":[],\"x\":{\"a\"}"), false},
      {row(",\"steps\":[],\"x\":\"\\ud83d\\ude00\""), true},
      {row(",\"steps\":[],\"x\":\"\\ud83d\""), false},  // a high surrogate alone
      {row(",\"steps\":[],\"x\":\"\\ude00\""), false},  // a low surrogate alone
      {row(",\"steps\":[],\"x\":\"\\ud83d\\u0041\""), false},
      {row(",\"steps\":[],\"x\":\"\\x\""), false},
      {row(",\"steps\":[],\"x\":\"\\u12\""), false},
      {row(",\"steps\":[],\"x\":\"a\tb\""), false},   // a raw tab in a string
      {row(",\"steps\":[],\"x\":\"\xC3(\""), false},  // not UTF-8
      {row(",\"steps\":[],\"x\":\"caf\xC3\xA9\""), true},
      {row(",\"steps\":[]") + std::string(1, '\0'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_run_record(c.line).has_value(), c.valid) << c.line;
  }

  // The array form in full: ts, repo, head, files, total_ms, venv_auto_activated and steps, and
  // within a step name, phase, ms, exit and timed_out. A null repo reads as NONE.
  const auto parsed = parse_run_record(R"(["t",null,"h",1,2,true,[["a","fix",5,-1,true]]])");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (RunRecord{"t", NONE, "h", 1, 2, true, {{"a", "fix", 5, -1, true}}}));
}

// Another writer's layout reads to the same values as the writer's own form.
TEST(RunRecord, ReadsAnyLayoutToTheSameValues) {
  // Keys come out of the writer's order, one step is an object and the other an array. The ts
  // inside host belongs to an unknown value, so it does not count as a repeat.
  const std::string line =
      "\t{ \"steps\" : [ { \"exit\" : -3 , \"ms\" : 0 , \"phase\" : \"fix\" , \"n\\u0061me\" : "
      "\"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\/ \\b\\f\\n\\r\\t\\u0000\" } , [ \"b\" , \"check\" "
      ", "
      "7 , 2147483647 , true ] ] , \"repo\" : null , \"venv_auto_activated\" : true , \"total_ms\" "
      ": 18446744073709551615 , \"files\" : -0 , \"head\" : \"\\u00E9\" , \"ts\" : "
      "\"2025-03-04T09:12:45Z\" , \"host\" : { \"ts\" : [ ] } }\r\n ";
  const RunRecord expected{
      "2025-03-04T09:12:45Z",
      NONE,
      "\xC3\xA9",
      0,
      18446744073709551615ULL,
      true,
      {{std::string("caf\xC3\xA9 \xF0\x9F\x98\x80 \"q\" / \b\f\n\r\t\0", 23), "fix", 0, -3, false},
       {"b", "check", 7, 2147483647, true}}};
  EXPECT_EQ(parse_run_record(line), expected);
}

// Stats gives up on a row as soon as a field of the run rules it out.
TEST(RunRecord, StopsReadingWhenKeepTurnsTheRowDown) {
  std::vector<std::pair<Field, std::string>> asked;
  // Builds a callback that logs each question and gives a fixed reply. `answer` is copied because
  // the callback outlives this call; `asked` lives in the test body and can be held by reference.
  const auto ask = [&](bool answer) {
    return KeepRow([&asked, answer](Field field, std::string_view text) {
      asked.emplace_back(field, text);
      return answer;
    });
  };
  const std::string row = format_run_record(sample_record()).value();
  RunRecord tagged = sample_record();
  tagged.repo = "app";
  const std::string spaced_escaped =
      R"({ "head": "h", "t\u0073": "2025-03-04T09:12:45\u005a", "files": 1, "total_ms": 2, )"
      R"("venv_auto_activated": false, "steps": [], "repo": "a\u0070p" })";

  EXPECT_EQ(parse_run_record(row, ask(true)), sample_record());
  EXPECT_EQ(asked, (std::vector<std::pair<Field, std::string>>{{Field::Ts, "2025-03-04T09:12:45Z"},
                                                               {Field::Head, "4f1c2ab"}}));
  asked.clear();
  EXPECT_TRUE(parse_run_record(spaced_escaped, ask(true)));
  EXPECT_EQ(asked,
            (std::vector<std::pair<Field, std::string>>{
                {Field::Head, "h"}, {Field::Ts, "2025-03-04T09:12:45Z"}, {Field::Repo, "app"}}));
  asked.clear();
  // A refusal at the first question ends the reading, so head and repo are not asked about though
  // the row has both.
  EXPECT_EQ(parse_run_record(format_run_record(tagged).value(), ask(false)), std::nullopt);
  EXPECT_EQ(asked,
            (std::vector<std::pair<Field, std::string>>{{Field::Ts, "2025-03-04T09:12:45Z"}}));
}

// The reader must read exactly the JSON a general library reads, to the same
// values. Mutated rows in several layouts probe every byte; each line is also
// put inside a row as the value of an unknown key, which reads exactly when
// the line is one JSON value.
TEST(RunRecord, AgreesWithAJsonLibrary) {
  RunRecord r = sample_record();
  r.repo = "caf\xC3\xA9";
  r.steps.push_back({"a\"b\\", "check", 0, -2147483648, false});
  std::vector<std::string> rows;
  for (const RunRecord& variant : {sample_record(), r}) {
    std::string line = format_run_record(variant).value();
    line.pop_back();
    rows.push_back(line);
  }
  rows.push_back(
      R"({ "ts": "t", "head": "\u00e9\ud83d\ude00", "files": 0, )"
      R"("total_ms": 18446744073709551615, "venv_auto_activated": true, )"
      R"("steps": [{"name": "", "phase": "", "ms": 0, "exit": 2147483647}], "x": [1.5e3, null]})");
  rows.push_back(
      R"(["t",null,"h",1,2,false,[["a","fix",1,-1,true],{"exit":0,"ms":3,"phase":"","name":"n"}]])");
  // Chosen to disturb structure, numbers and text: brackets and separators, digits and signs, a
  // control byte, half a UTF-8 character, a lone surrogate, and a ts key that can repeat one
  // already there.
  const std::string insertions[] = {
      " ", "0", "-", ".0", "e1", "\\",   "\"",   ",",    "}",       "]",       "{",
      "[", ":", "x", "1",  "9",  "\x01", "\xC3", "null", "\\u0041", "\\ud800", "\"ts\":\"t\","};
  // Completes the object that `check` opens with the unknown key x. The required fields come after
  // the line, so the reader must find exactly where that value ends before it can reach them.
  const std::string tail =
      R"(,"ts":"t","head":"h","files":1,"total_ms":2,"venv_auto_activated":false,"steps":[]})";
  std::size_t lines = 0, accepted = 0;
  // An ASSERT in here returns from the lambda alone, so the loops go on with the next line after a
  // failure.
  const auto check = [&](const std::string& line) {
    ++lines;
    const library::Reading reference = library::read(line);
    const auto row = parse_run_record(line);
    // Whatever the reader accepts must match the library's row. The other way round there is one
    // allowance: the library may still give a row when a key repeats, while the reader refuses it,
    // so that difference is let through.
    if (row) {
      ASSERT_EQ(row, reference.row) << line;
    } else if (!reference.repeated_keys) {
      ASSERT_EQ(reference.row, std::nullopt) << line;
    }
    accepted += row.has_value();
    // Inside x the line need not be a row, just one JSON value, so this compares plain syntax
    // checking even for lines that are refused as rows.
    ASSERT_EQ(parse_run_record("{\"x\":" + line + tail).has_value(), reference.json) << line;
  };
  for (const auto& row : rows) {
    check(row);
    // Runs one past the last byte so that insertions also happen at the end; removing and
    // replacing need a byte at i, hence the inner test.
    for (std::size_t i = 0; i <= row.size(); ++i) {
      if (i < row.size()) {
        check(row.substr(0, i) + row.substr(i + 1));  // one byte removed
        for (const char with : {'0', '9', '"', '\\', '-', ' ', '}'}) {
          std::string replaced = row;
          replaced[i] = with;
          check(replaced);
        }
      }
      for (const auto& insert : insertions) check(row.substr(0, i) + insert + row.substr(i));
      // Added as a char because the literal "\0" would count as an empty string and insert
      // nothing.
      check(row.substr(0, i) + '\0' + row.substr(i));
    }
  }
  EXPECT_GT(accepted, rows.size());  // some mutations stay valid rows (digits, white space)
  EXPECT_GT(lines, 10000u);
}

}  // namespace
}  // namespace pondrik
