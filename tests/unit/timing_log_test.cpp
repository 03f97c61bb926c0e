#include "timing_log.hpp"

#include "clock.hpp"
#include "temp_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pondrik {
namespace {

namespace fs = std::filesystem;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::optional<std::string> NONE;

TEST(TimingLog, ResolvesTheLogPath) {
  const struct {
    const char* root;
    std::optional<std::string> log, home;
    const char* path;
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
  for (const auto& c : cases) {
    const LogLocation location = resolve_log_path(c.root, c.log, c.home);
    EXPECT_EQ(location.path, c.path) << c.root << " " << c.log.value_or("(none)");
    EXPECT_EQ(location.repo_tag, c.tag) << c.root << " " << c.log.value_or("(none)");
  }
}

RunRecord sample_record() {
  RunRecord r;
  r.ts = "2025-03-04T09:12:45Z";
  r.head = "4f1c2ab";
  r.files = 2;
  r.total_ms = 1834;
  r.steps = {{"ruff fix", "fix", 112, 0, false},
             {"ruff format", "fix", 96, 0, false},
             {"ruff check", "check", 141, 0, false},
             {"ty check", "check", 1520, -1, true}};
  return r;
}

TEST(TimingLog, WritesRowsByteForByte) {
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

TEST(TimingLog, WrittenRowsReadBack) {
  RunRecord r = sample_record();
  EXPECT_EQ(parse_run_record(format_run_record(r).value()), r);
  r.repo = "caf\xC3\xA9 \"x\"";
  r.steps.push_back({"\x01\t\\", "fix", 18446744073709551615ULL, -2147483648, false});
  EXPECT_EQ(parse_run_record(format_run_record(r).value()), r);
}

TEST(TimingLog, AcceptsOnlyWellFormedRows) {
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

TEST(TimingLog, LoadsRowsInFileOrderSkippingBadLines) {
  TempDir dir{"pondrik-log"};
  const std::string a = format_run_record(sample_record()).value();
  RunRecord second = sample_record();
  second.head = "second";
  std::string b = format_run_record(second).value();
  b.insert(b.size() - 2, ",\"host\":\"a\"");
  const std::string c =
      R"({"ts":"t","repo":null,"head":"third","files":1,"total_ms":2,"venv_auto_activated":false,"steps":[]})"
      "\r\n";
  const std::string d = R"(["t","app","last",1,2,false,[]])";
  write_file(dir / "log", a + "\n" + R"({"ts":"x"})" + "\n" + b + c + d);
  const auto records = load_run_records(dir / "log");
  ASSERT_TRUE(records) << records.error().render();
  ASSERT_EQ(records->size(), 4u);
  EXPECT_EQ((*records)[0], sample_record());
  EXPECT_EQ((*records)[1].head, "second");
  EXPECT_EQ((*records)[2].head, "third");
  EXPECT_EQ((*records)[2].repo, NONE);
  EXPECT_EQ((*records)[3].repo, "app");

  EXPECT_EQ(load_run_records(dir / "missing")->size(), 0u);
  write_file(dir / "empty", "");
  EXPECT_EQ(load_run_records(dir / "empty")->size(), 0u);
}

TEST(TimingLog, InvalidUtf8OrAnUnreadableFileIsAnError) {
  TempDir dir{"pondrik-log"};
  const std::string row = format_run_record(sample_record()).value();
  // Invalid bytes placed after long ASCII runs and at the very end.
  for (const std::string& bad : {row + row + "\xC3(\n" + row, row + "\xFF", row + "\xE2\x82",
                                 std::string("\xED\xA0\x80\n") + row}) {
    write_file(dir / "bad", bad);
    const auto records = load_run_records(dir / "bad");
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().message, "cannot read " + (dir / "bad"));
  }
  write_file(dir / "good", row + "caf\xC3\xA9 \xF0\x9F\x98\x80\n" + row);
  EXPECT_EQ(load_run_records(dir / "good")->size(), 2u);

  const auto directory = load_run_records(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().render(),
            "cannot read " + dir.path() + ": Is a directory (os error 21)");
}

// Each child appends its rows as fast as it can; rows are long enough that a
// torn write would show.
TEST(TimingLog, ConcurrentAppendsNeverInterleave) {
  TempDir dir{"pondrik-log"};
  const std::string path = dir / "shared/t.jsonl";
  constexpr int PROCESSES = 8, ROWS = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < PROCESSES; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      RunRecord r = sample_record();
      r.head = std::string(p * 300 + 1, static_cast<char>('a' + p));
      bool ok = true;
      for (int i = 0; i < ROWS && ok; ++i) {
        r.files = static_cast<std::uint64_t>(i);
        ok = append_log_line(path, format_run_record(r).value()).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string text = read_file(path);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), PROCESSES * ROWS);
  const auto records = load_run_records(path);
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), static_cast<std::size_t>(PROCESSES * ROWS));
  std::vector<std::uint64_t> next(PROCESSES, 0);
  for (const auto& r : *records) {
    const int p = r.head[0] - 'a';
    ASSERT_EQ(r.head, std::string(p * 300 + 1, r.head[0]));
    EXPECT_EQ(r.files, next[p]++);  // each writer's rows keep their order
  }
}

TEST(TimingLog, CreatesTheDirectoryAndAppends) {
  TempDir dir{"pondrik-log"};
  const std::string path = dir / "a/b/c/t.jsonl";
  ASSERT_TRUE(append_log_line(path, "one\n"));
  ASSERT_TRUE(append_log_line(path, "two\n"));
  EXPECT_EQ(read_file(path), "one\ntwo\n");
}

TEST(TimingLog, ReportsWhyALogCannotBeWritten) {
  TempDir dir{"pondrik-log"};
  write_file(dir / "blocker", "keep");
  const auto blocked = append_log_line(dir / "blocker/sub/t.jsonl", "row\n");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message, "cannot create " + (dir / "blocker/sub"));
  EXPECT_EQ(read_file(dir / "blocker"), "keep");

  const auto is_dir = append_log_line(dir.path(), "row\n");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().render(),
            "cannot open " + dir.path() + ": Is a directory (os error 21)");

  if (::geteuid() != 0) {
    write_file(dir / "ro", "old\n");
    ::chmod((dir / "ro").c_str(), 0444);
    const auto read_only = append_log_line(dir / "ro", "row\n");
    ASSERT_FALSE(read_only);
    EXPECT_EQ(read_only.error().render(),
              "cannot open " + (dir / "ro") + ": Permission denied (os error 13)");
    EXPECT_EQ(read_file(dir / "ro"), "old\n");
  }
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Standard error of the calls made while it lives, captured in a file.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string finish() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

std::vector<StepOutcome> two_outcomes() {
  StepOutcome fix{"ruff fix", "", std::chrono::microseconds(2'999'600), 0, Phase::Fix, false};
  StepOutcome check{"ty check", "out", std::chrono::seconds(3), -1, Phase::Check, true};
  return {fix, check};
}

TEST(TimingLog, AppendsTheRunsRow) {
  TempDir dir{"pondrik-log"};  // not a git repository: head is empty
  Config config;
  config.log = dir / "elsewhere/t.jsonl";
  const std::string root = dir / "app";
  ::mkdir(root.c_str(), 0755);
  StderrCapture err(dir / "stderr");
  append_run_record(root, config, 3, two_outcomes(), true, std::chrono::milliseconds(3500));
  EXPECT_EQ(err.finish(), "");

  const auto records = load_run_records(dir / "elsewhere/t.jsonl");
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 1u);
  const RunRecord& r = records->front();
  EXPECT_EQ(r.repo, "app");
  EXPECT_EQ(r.head, "");
  EXPECT_EQ(r.files, 3u);
  EXPECT_EQ(r.total_ms, 3500u);
  EXPECT_TRUE(r.venv_auto_activated);
  EXPECT_EQ(r.steps, (std::vector<StepRecord>{{"ruff fix", "fix", 2999, 0, false},
                                              {"ty check", "check", 3000, -1, true}}));
  const auto t = parse_timestamp(r.ts);
  ASSERT_TRUE(t);
  EXPECT_LE(std::abs(*t - now_unix_seconds()), 5);
}

TEST(TimingLog, AnUnwritableLogCostsOneWarningLine) {
  TempDir dir{"pondrik-log"};
  write_file(dir / "blocker", "keep");
  const struct {
    std::string log, expected;
  } cases[] = {
      {dir.path(), "pondrik: could not write the timing log: cannot open " + dir.path() +
                       ": Is a directory (os error 21)\n"},
      {dir / "blocker/t.jsonl", "pondrik: could not write the timing log: cannot create " +
                                    (dir / "blocker") + ": File exists (os error 17)\n"},
  };
  for (const auto& c : cases) {
    Config config;
    config.log = c.log;
    StderrCapture err(dir / "stderr");
    append_run_record(dir.path(), config, 1, two_outcomes(), false, std::chrono::seconds(1));
    EXPECT_EQ(err.finish(), c.expected);
  }
  EXPECT_EQ(read_file(dir / "blocker"), "keep");
}

}  // namespace
}  // namespace pondrik

namespace pondrik {
namespace {

// Reading in pieces must see exactly the lines of the whole text, whatever
// the piece size, a line longer than a piece included.
TEST(TimingLog, ReadsInPiecesAsInOne) {
  TempDir dir{"pondrik-log"};
  const std::string text = "first\r\nsecond\n\n\r\n" + std::string(5000, 'x') + "\ncaf\xC3\xA9\n" +
                           "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\n\rlast";
  write_file(dir / "log", text);
  std::vector<std::string> whole;
  for_each_log_line(text, [&](std::string_view line) { whole.emplace_back(line); });
  for (const std::size_t chunk : {1, 2, 3, 7, 64, 4096, 1 << 20}) {
    std::vector<std::string> pieces;
    ASSERT_TRUE(read_log_lines(
        dir / "log", [&](std::string_view line) { pieces.emplace_back(line); }, chunk));
    EXPECT_EQ(pieces, whole) << chunk;
  }
  EXPECT_EQ(whole.size(), 8u);
  EXPECT_EQ(whole.back(), "\rlast");

  // An invalid byte is found wherever the pieces happen to end.
  write_file(dir / "bad", std::string(100, 'a') + "\n\xC3" + std::string(100, 'b'));
  for (const std::size_t chunk : {1, 3, 101, 102, 4096}) {
    EXPECT_FALSE(read_log_lines(
        dir / "bad", [](std::string_view) {}, chunk))
        << chunk;
  }
}

// Rows in the writer's own form take a shortcut past the JSON parser; it must
// give the parser's answer on every line it accepts. Mutated rows probe every
// byte of the form.
TEST(TimingLog, TheShortcutAgreesWithTheFullParser) {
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
